#!/usr/bin/python3
"""Resampling speed against Pillow and libvips on the same image in the same run.

A 24-bit 6000 x 4000 image goes to 1500 x 1000 and to 12000 x 8000 with
Lanczos3, bicubic and bilinear:
  ours    resample_bench (Google Benchmark), rfLanczos3 / rfBicubic / rfBilinear,
          plus rfMitchell and rfTriangle, the kernel filters nearest to the last two,
          and rfFastLinear against Pillow's BOX;
  Pillow  Image.resize with LANCZOS / BICUBIC / BILINEAR / BOX on the loaded image;
  vips    vips_reduce for the shrink and vips_resize for the enlargement, with the
          kernels lanczos3 / cubic / linear on the image held in memory, written
          to memory: the command
          line tool would add seconds of PPM parsing and file writing. Built
          from vips_resize_timing.c against libvips-dev.
Each time is the best of several runs. The machines this runs on are shared,
so only ratios taken in one run mean anything.

Usage: bench/resample_vs_peers.py [path/to/resample_bench] [--runs=N] [--threads=N]
(--threads sets our ImageProcMaxThreads; 1 compares with Pillow thread for thread)
Run with /usr/bin/python3 (Debian's, which has python3-pil).
"""

import json
import os
import subprocess
import sys
import tempfile

from PIL import Image

from peers import best_of

CASES = [  # (label, ours, Pillow filter, vips kernel)
    ("Lanczos3", "Lanczos3", Image.Resampling.LANCZOS, "lanczos3"),
    ("Bicubic", "Bicubic", Image.Resampling.BICUBIC, "cubic"),
    ("Bilinear", "Bilinear", Image.Resampling.BILINEAR, "linear"),
    ("Mitchell (kernel) vs bicubic", "Mitchell", Image.Resampling.BICUBIC, "cubic"),
    ("Triangle (kernel) vs bilinear", "Triangle", Image.Resampling.BILINEAR, "linear"),
    ("Fast linear vs box", "FastLinear", Image.Resampling.BOX, "linear"),
]
SIZES = [("down4", 0.25), ("up2", 2.0)]



def ours(bench, ppm, runs, threads):
    out = subprocess.run(
        [bench, "--input=" + ppm, "--benchmark_format=json", "--benchmark_repetitions=%d" % runs,
         "--benchmark_min_time=0.01"] + (["--threads=%d" % threads] if threads else []),
        check=True, capture_output=True, text=True).stdout
    result, threads = {}, 0
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        _, name, size = b["run_name"].split("/")[:3]
        result[(name, size)] = min(result.get((name, size), float("inf")), b["real_time"])
        threads = int(b.get("threads", threads))
    return result, threads


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    runs, threads = 3, 0
    for a in sys.argv[1:]:
        if a.startswith("--runs"):
            runs = int(a.split("=")[1])
        elif a.startswith("--threads"):
            threads = int(a.split("=")[1])
    here = os.path.dirname(os.path.abspath(__file__))
    bench = args[0] if args else os.path.join(here, "..", "build-bench", "bench", "resample_bench")
    if not os.access(bench, os.X_OK):
        sys.exit("no %s: build with -DBL_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release" % bench)
    tmp_root = "/dev/shm" if os.path.isdir("/dev/shm") else None
    with tempfile.TemporaryDirectory(dir=tmp_root) as tmp:
        ppm = os.path.join(tmp, "in.ppm")
        subprocess.run([bench, "--write-input=" + ppm], check=True)
        ours_ms, our_threads = ours(bench, ppm, runs, threads)

        im = Image.open(ppm)
        im.load()
        w, h = im.size
        pillow_ms = {}
        for label, name, pil, _ in CASES:
            for size, scale in SIZES:
                key = (pil, size)
                if key not in pillow_ms:
                    dst = (int(w * scale), int(h * scale))
                    pillow_ms[key] = best_of(runs, lambda: im.resize(dst, pil))
        del im

        timer = os.path.join(tmp, "vips_resize_timing")
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "vips"], check=True, capture_output=True,
                               text=True).stdout.split()
        subprocess.run(["cc", "-O2", "-std=c99", os.path.join(here, "vips_resize_timing.c"), "-o", timer] + flags,
                       check=True)
        pairs = []
        for _, _, _, kernel in CASES:
            for _, scale in SIZES:
                if (kernel, str(scale)) not in pairs:
                    pairs.append((kernel, str(scale)))
        out = subprocess.run([timer, ppm, str(runs)] + [a for p in pairs for a in p], check=True,
                             capture_output=True, text=True).stdout
        vips_ms, vips_threads = {}, 0
        for line in out.split("\n"):
            if line:
                kernel, scale, ms, threads = line.split()
                size = [n for n, s in SIZES if float(s) == float(scale)][0]
                vips_ms[(kernel, size)] = float(ms)
                vips_threads = int(threads)

    print("24-bit %d x %d; ours: kernel filters on %d threads, Pillow: 1 thread, vips: %d threads"
          % (w, h, our_threads, vips_threads))
    print("%-30s %-6s %9s %9s %9s %11s %11s" % ("filter", "size", "ours ms", "Pillow ms", "vips ms",
                                                "Pillow/ours", "vips/ours"))
    for label, name, pil, kernel in CASES:
        for size, _ in SIZES:
            o = ours_ms[(name, size)]
            p = pillow_ms[(pil, size)]
            v = vips_ms[(kernel, size)]
            print("%-30s %-6s %9.1f %9.1f %9.1f %11.2f %11.2f" % (label, size, o, p, v, p / o, v / o))


if __name__ == "__main__":
    main()
