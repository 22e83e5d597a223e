#!/usr/bin/python3
"""DirectDraw Surface decoding against ImageMagick in one run.

A photo-like 4096 x 4096 picture with a smooth alpha ramp is written by
ImageMagick as BC1 (DXT1) and BC3 (DXT5) without mips, and uncompressed
(32-bit A8R8G8B8) for reference. Each file's top picture is decoded by ours
(from memory and with the file read, in-process: dds_bench), by ours as a
whole process (dds_bench --once) and by `convert x.dds rgba:-` (a whole
process, output to /dev/null). The target: ours as a process faster than
ImageMagick's on BC1 and BC3.

Each time is the best of several runs; machines are shared, so only ratios
taken in one run mean anything.

Usage: bench/dds_vs_imagemagick.py [path/to/dds_bench] [--runs=N]
Run with /usr/bin/python3 (Debian's, which has python3-pil).
"""

import os
import subprocess

from PIL import Image

from peers import bench_and_runs, bench_runs, best_of, photo_like, scratch_dir

CONVERT = "/usr/bin/convert"
SIDE = 4096


def main():
    bench, runs = bench_and_runs("dds_bench")
    with scratch_dir() as tmp:
        png = os.path.join(tmp, "photo.png")
        im = photo_like(SIDE, SIDE).convert("RGBA")
        ramp = Image.linear_gradient("L").resize((SIDE, SIDE))
        im.putalpha(ramp)
        im.save(png, compress_level=1)
        files = []
        for name, compression in (("bc1.dds", "dxt1"), ("bc3.dds", "dxt5"), ("argb.dds", "none")):
            path = os.path.join(tmp, name)
            subprocess.run([CONVERT, png, "-define", "dds:compression=" + compression,
                            "-define", "dds:mipmaps=0", path], check=True)
            files.append(path)
        times = bench_runs(bench, runs, ["--decode=" + ",".join(files)])[0]
        print("top picture, %d x %d (best of %d, ms)" % (SIDE, SIDE, runs))
        print("  %-9s %9s %9s %9s %10s %10s %7s" % ("file", "decode", "file", "encode", "ours proc", "convert", "ratio"))
        for path in files:
            name = os.path.basename(path)
            once = best_of(runs, lambda: subprocess.run([bench, "--once=" + path], check=True))
            magick = best_of(max(1, runs // 2), lambda: subprocess.run(
                [CONVERT, path, "rgba:-"], check=True, stdout=subprocess.DEVNULL))
            print("  %-9s %9.1f %9.1f %9.1f %10.1f %10.1f %7.3f" % (
                name, times["decode/" + name], times["file/" + name], times["encode/" + name],
                once, magick, once / magick))
        print("  (ratio: ours as a process / convert; below 1 is faster)")


if __name__ == "__main__":
    main()
