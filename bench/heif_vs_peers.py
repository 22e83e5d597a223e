#!/usr/bin/python3
"""HEIF/AVIF decoding against heif-convert in one run.

A photo-like 4000 x 3000 picture is written by heif-enc as HEIC (HEVC,
default quality) and as AVIF. Each file's primary picture is decoded by ours
(the libheif module into BGR rows: in-process from memory and with the file
read, heif_bench; and as a whole process, heif_bench --once) and by
heif-convert as a whole process. heif-convert writes only JPEG, PNG or Y4M:
Y4M is the cheapest (raw planes, but without the conversion to RGB that we
do), PNG costs its compression on top (level as heif-convert sets it). The
target: ours as a process within 1.2 x of heif-convert to Y4M.

Each time is the best of several runs; machines are shared, so only ratios
taken in one run mean anything.

Usage: bench/heif_vs_peers.py [path/to/heif_bench] [--runs=N]
Run with /usr/bin/python3 (Debian's, which has python3-pil).
"""

import os
import subprocess

from peers import bench_and_runs, bench_runs, best_of, photo_like, scratch_dir

HEIF_ENC = "/usr/bin/heif-enc"
HEIF_CONVERT = "/usr/bin/heif-convert"
W, H = 4000, 3000


def main():
    bench, runs = bench_and_runs("heif_bench")
    with scratch_dir() as tmp:
        png = os.path.join(tmp, "photo.png")
        photo_like(W, H).save(png, compress_level=1)
        files = []
        for name, extra in (("photo.heic", []), ("photo.avif", ["-A"])):
            path = os.path.join(tmp, name)
            subprocess.run([HEIF_ENC] + extra + [png, "-o", path], check=True, stdout=subprocess.DEVNULL)
            files.append(path)
        times = bench_runs(bench, runs, ["--decode=" + ",".join(files)])[0]
        print("primary picture, %d x %d (best of %d, ms)" % (W, H, runs))
        print("  %-10s %8s %8s %10s %10s %10s %9s %9s" % (
            "file", "decode", "file", "ours proc", "conv y4m", "conv png", "ours/y4m", "ours/png"))
        for path in files:
            name = os.path.basename(path)
            once = best_of(runs, lambda: subprocess.run([bench, "--once=" + path], check=True))
            peer = {}
            for ext in ("y4m", "png"):
                out = os.path.join(tmp, "out." + ext)
                peer[ext] = best_of(max(1, runs // 2), lambda: subprocess.run(
                    [HEIF_CONVERT, "--quiet", path, out], check=True, stdout=subprocess.DEVNULL))
            print("  %-10s %8.1f %8.1f %10.1f %10.1f %10.1f %9.3f %9.3f" % (
                name, times["decode/" + name + "/real_time"] if "decode/" + name + "/real_time" in times
                else times["decode/" + name], times.get("file/" + name + "/real_time", times.get("file/" + name)),
                once, peer["y4m"], peer["png"], once / peer["y4m"], once / peer["png"]))
        print("  (ratios: ours as a process / heif-convert as a process; below 1 is faster)")


if __name__ == "__main__":
    main()
