#!/usr/bin/python3
"""Alpha blending speed, as ratios taken in one run.

A 4000 x 3000 24-bit image with an alpha channel blended over a 24-bit image
of the same size: MergeWithAlpha (merge_bench Merge/AlphaOver) with the
library's threads and with one thread, against Pillow's Image.alpha_composite
on the same pixels (both as RGBA, the target opaque).
Each time is the best of several runs; the machines are shared, so only ratios
taken in one run mean anything.

Usage: bench/merge_vs_pillow.py [path/to/merge_bench] [--runs=N]
Run with /usr/bin/python3 (Debian's, which has python3-pil).
"""

import json
import os
import subprocess
import sys
import tempfile

from PIL import Image

from peers import best_of

W, H = 4000, 3000


def ours(bench, runs, threads):
    cmd = [bench, "--benchmark_format=json", "--benchmark_repetitions=%d" % runs, "--benchmark_min_time=0.05"]
    if threads:
        cmd.append("--threads=%d" % threads)
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return min(b["real_time"] for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration")


def main():
    runs = 5
    args = []
    for a in sys.argv[1:]:
        if a.startswith("--runs="):
            runs = int(a.split("=")[1])
        else:
            args.append(a)
    here = os.path.dirname(os.path.abspath(__file__))
    bench = args[0] if args else os.path.join(here, "..", "build-bench", "bench", "merge_bench")
    if not os.access(bench, os.X_OK):
        sys.exit("no %s: build with -DBL_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release" % bench)

    tmp_root = "/dev/shm" if os.path.isdir("/dev/shm") else None
    with tempfile.TemporaryDirectory(dir=tmp_root) as tmp:
        subprocess.run([bench, "--write-input=" + tmp], check=True)
        with open(os.path.join(tmp, "src.rgba"), "rb") as f:
            src = Image.frombytes("RGBA", (W, H), f.read())
        with open(os.path.join(tmp, "dst.rgba"), "rb") as f:
            dst = Image.frombytes("RGBA", (W, H), f.read())

    threaded = ours(bench, runs, 0)
    single = ours(bench, runs, 1)
    pillow = best_of(runs, lambda: Image.alpha_composite(dst, src))

    print("alpha over, %d x %d" % (W, H))
    print("%-32s %9s %9s" % ("", "ms", "/Pillow"))
    print("%-32s %9.1f %9.2f" % ("MergeWithAlpha (threads)", threaded, threaded / pillow))
    print("%-32s %9.1f %9.2f" % ("MergeWithAlpha (one thread)", single, single / pillow))
    print("%-32s %9.1f %9.2f" % ("Pillow Image.alpha_composite", pillow, 1.0))


if __name__ == "__main__":
    main()
