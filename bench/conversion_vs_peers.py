#!/usr/bin/python3
"""Pixel-format conversion speed, as ratios taken in one run.

Five pairs on a 6000 x 4000 image (conversion_bench Pair24MP/...), each
against a memcpy of the larger of its input and output (Memcpy24MP/N, N bytes
per pixel) and against Pillow doing the same conversion on the same number of
pixels: Image.convert for 24 -> 8 gray ("L"), 24 -> 32 ("RGBA"), 32 -> 24 and
8 palette -> 24; Pillow has no 48-bit colour mode, so 48 -> 24 is its
"RGB;16L" unpacker (Image.frombytes), which takes the high bytes the same way.
Ours run with the settings' default threads, with every core (--threads=8)
and with one thread. Each time is the best of several runs; the machines are
shared, so only ratios taken in one run mean anything.

Usage: bench/conversion_vs_peers.py [path/to/conversion_bench] [--runs=N]
Run with /usr/bin/python3 (Debian's, which has python3-pil).
"""

import os

from PIL import Image

from peers import bench_and_runs, bench_runs, best_of

W, H = 6000, 4000

# (benchmark name, bytes per pixel of the larger side, label)
PAIRS = [
    ("24RGB_8g", 3, "24 -> 8 gray"),
    ("48RGB_24RGB", 6, "48 -> 24"),
    ("24RGB_32RGB", 4, "24 -> 32"),
    ("32RGB_24RGB", 4, "32 -> 24"),
    ("8p_24RGB", 3, "8 palette -> 24"),
]


def pillow_times(runs):
    rgb = Image.frombytes("RGB", (W, H), os.urandom(W * H * 3))
    rgba = Image.frombytes("RGBA", (W, H), os.urandom(W * H * 4))
    pal = Image.frombytes("P", (W, H), os.urandom(W * H))
    pal.putpalette(list(os.urandom(768)))
    rgb48 = os.urandom(W * H * 6)
    return {
        "24RGB_8g": best_of(runs, lambda: rgb.convert("L")),
        "48RGB_24RGB": best_of(runs, lambda: Image.frombytes("RGB", (W, H), rgb48, "raw", "RGB;16L")),
        "24RGB_32RGB": best_of(runs, lambda: rgb.convert("RGBA")),
        "32RGB_24RGB": best_of(runs, lambda: rgba.convert("RGB")),
        "8p_24RGB": best_of(runs, lambda: pal.convert("RGB")),
    }


def main():
    bench, runs = bench_and_runs("conversion_bench")
    flt = ["--benchmark_filter=Pair24MP|Memcpy24MP"]
    ours = {}
    for label, extra in (("default", []), ("8 threads", ["--threads=8"]), ("1 thread", ["--threads=1"])):
        best, _ = bench_runs(bench, runs, flt + extra)
        ours[label] = best
    pillow = pillow_times(runs)

    print("conversions, %d x %d (ms; ratios to a memcpy of the larger side and to Pillow)" % (W, H))
    print("%-16s %-10s %8s %8s %8s %8s" % ("pair", "threads", "ms", "memcpy", "/memcpy", "/Pillow"))
    for name, bpp, label in PAIRS:
        for threads, best in ours.items():
            ms = best["Pair24MP/" + name]
            copy = best["Memcpy24MP/%d" % bpp]
            print("%-16s %-10s %8.1f %8.1f %8.2f %8.2f" % (label, threads, ms, copy, ms / copy, ms / pillow[name]))
        print("%-16s %-10s %8.1f" % ("", "Pillow", pillow[name]))


if __name__ == "__main__":
    main()
