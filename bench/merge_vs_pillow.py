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

import os
import subprocess

from PIL import Image

from peers import bench_and_runs, best_of, our_times, scratch_dir

W, H = 4000, 3000


def main():
    bench, runs = bench_and_runs("merge_bench")

    with scratch_dir() as tmp:
        subprocess.run([bench, "--write-input=" + tmp], check=True)
        with open(os.path.join(tmp, "src.rgba"), "rb") as f:
            src = Image.frombytes("RGBA", (W, H), f.read())
        with open(os.path.join(tmp, "dst.rgba"), "rb") as f:
            dst = Image.frombytes("RGBA", (W, H), f.read())

    threaded = min(our_times(bench, runs).values())
    single = min(our_times(bench, runs, "--threads=1").values())
    pillow = best_of(runs, lambda: Image.alpha_composite(dst, src))

    print("alpha over, %d x %d" % (W, H))
    print("%-32s %9s %9s" % ("", "ms", "/Pillow"))
    print("%-32s %9.1f %9.2f" % ("MergeWithAlpha (threads)", threaded, threaded / pillow))
    print("%-32s %9.1f %9.2f" % ("MergeWithAlpha (one thread)", single, single / pillow))
    print("%-32s %9.1f %9.2f" % ("Pillow Image.alpha_composite", pillow, 1.0))


if __name__ == "__main__":
    main()
