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

--goal [--load-bench=PATH] loads 6000 x 4000 photo-like pictures (plasma
with noise) saved by ImageMagick as opaque BC1 and as BC3 with an alpha ramp
through the I/O component (load_peak_bench, a whole load from the file as
the viewer does it), against Pillow's Image.open(...).load() of the same
file, both with their allocator on huge pages. Our CPU time is that of the
load program loading the picture after a 64 x 64 file of the same kind,
less the same program loading only the small file twice; Pillow's is its
process time around open and load. Rounds of both alternate (--runs=N,
default 5) and the medians are printed, with our load's peak memory growth
over the pixels it hands back (bitmap and alpha channel).

Usage: bench/dds_vs_imagemagick.py [path/to/dds_bench] [--runs=N] [--goal [--load-bench=PATH]]
Run with /usr/bin/python3 (Debian's, which has python3-pil).
"""

import json
import os
import subprocess
import sys

from PIL import Image

from peers import (HUGE_PAGES_ENV, bench_and_runs, bench_runs, best_of, photo_like, pillow_cpu_median,
                   plasma_noise_ppm, scratch_dir)

CONVERT = "/usr/bin/convert"
SIDE = 4096


def child_cpu_ms(cmd):
    """CPU time (all threads, user and system) in ms of one run of cmd, and
    its standard output."""
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, env=HUGE_PAGES_ENV)
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    if status != 0:
        sys.exit("%s failed" % " ".join(cmd))
    return (usage.ru_utime + usage.ru_stime) * 1000, out.decode()


def goal(load_bench, runs):
    with scratch_dir() as tmp:
        ppm = os.path.join(tmp, "plasma.ppm")
        plasma_noise_ppm(ppm)
        cases = []
        for name, compression, alpha in (("bc1-opaque", "dxt1", False), ("bc3-alpha", "dxt5", True)):
            big, small = os.path.join(tmp, name + ".dds"), os.path.join(tmp, name + "-64.dds")
            for path, size in ((big, None), (small, "64x64!")):
                cmd = [CONVERT, ppm]
                if size:
                    cmd += ["-resize", size]
                if alpha:
                    # A ramp from opaque at the top to clear at the bottom.
                    cmd += ["(", "+clone", "-fx", "1-j/h", ")", "-alpha", "off", "-compose", "copy_opacity",
                            "-composite"]
                else:
                    cmd += ["-alpha", "off"]
                cmd += ["-define", "dds:compression=" + compression, "-define", "dds:mipmaps=0", path]
                subprocess.run(cmd, check=True)
            cases.append((name, big, small))
        os.remove(ppm)
        print("6000 x 4000 DDS loads, %d rounds; CPU ms of all threads, medians" % runs)
        for name, big, small in cases:
            ours, peaks, pil = [], [], []
            for _ in range(runs):
                whole, out = child_cpu_ms([load_bench, big, small])
                base, _ = child_cpu_ms([load_bench, small, small])
                ours.append(whole - base)
                peaks.append(json.loads(out.strip().splitlines()[-1]))
                pil.append(pillow_cpu_median(big, "load", 1))

            def median(v):
                return sorted(v)[len(v) // 2]
            peak = sorted(peaks, key=lambda p: p["ratio"])[len(peaks) // 2]
            print("  %-11s %5.1f MB  ours %7.1f  Pillow %7.1f  ratio %.3f (target <= 1.0)   peak %.1f MB over "
                  "%.1f MB of pixels, %.3f (target <= 1.2)"
                  % (name, os.path.getsize(big) / 1e6, median(ours), median(pil), median(ours) / median(pil),
                     peak["growth"] / 1e6, peak["pixels"] / 1e6, peak["ratio"]))


def main():
    if "--goal" in sys.argv:
        runs = 5
        load_bench = "build-bench/bench/load_peak_bench"
        for a in sys.argv[1:]:
            if a.startswith("--runs="):
                runs = int(a.split("=", 1)[1])
            elif a.startswith("--load-bench="):
                load_bench = a.split("=", 1)[1]
        goal(load_bench, runs)
        return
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
