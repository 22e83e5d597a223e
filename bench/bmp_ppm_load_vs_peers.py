#!/usr/bin/python3
"""Loading speed against reading the file and against Pillow, in the same run.

One 24-bit 6000 x 4000 file per format, written by the format's bench program:
  read    the whole file into a new buffer (the floor no loader goes below);
  ours    the format's reader from a file stream into a new bitmap, and through
          the dispatcher's 8192-byte buffered stream;
  Pillow  Image.open(path).load().
Each time is the best of several runs. The machines this runs on are shared,
so only ratios taken in one run mean anything. The file lies in /dev/shm when
there is one, so that the disk does not enter.

Usage: bench/bmp_ppm_load_vs_peers.py [--bench-dir DIR] [--runs N]
Run with /usr/bin/python3 (Debian's, which has python3-pil). DIR defaults to
build-bench/bench (cmake -DBL_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release).
"""

import json
import os
import subprocess
import sys
import tempfile
import time

from PIL import Image

# (label, bench program, file extension)
FORMATS = [
    ("BMP", "bmp_load_bench", ".bmp"),
]


def best_of(runs, fn):
    best = float("inf")
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best * 1000


def ours(bench, path, runs):
    out = subprocess.run(
        [bench, "--input=" + path, "--benchmark_format=json", "--benchmark_repetitions=%d" % runs,
         "--benchmark_min_time=0.01"],
        check=True, capture_output=True, text=True).stdout
    result = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        if b.get("error_occurred"):
            sys.exit("%s: %s failed: %s" % (bench, b["run_name"], b.get("error_message", "")))
        name = b["run_name"].split("/")[0]
        result[name] = min(result.get(name, float("inf")), b["real_time"])
    return result


def pillow_load(path):
    with Image.open(path) as im:
        im.load()


def main():
    runs = 5
    here = os.path.dirname(os.path.abspath(__file__))
    bench_dir = os.path.join(here, "..", "build-bench", "bench")
    args = sys.argv[1:]
    i = 0
    while i < len(args):
        if args[i].startswith("--runs"):
            runs = int(args[i].split("=", 1)[1]) if "=" in args[i] else int(args[i + 1])
            i += 0 if "=" in args[i] else 1
        elif args[i].startswith("--bench-dir"):
            bench_dir = args[i].split("=", 1)[1] if "=" in args[i] else args[i + 1]
            i += 0 if "=" in args[i] else 1
        i += 1
    tmp_root = "/dev/shm" if os.path.isdir("/dev/shm") else None
    rows = []
    for label, program, ext in FORMATS:
        bench = os.path.join(bench_dir, program)
        if not os.access(bench, os.X_OK):
            sys.exit("no %s: build with -DBL_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release" % bench)
        with tempfile.TemporaryDirectory(dir=tmp_root) as tmp:
            path = os.path.join(tmp, "in" + ext)
            subprocess.run([bench, "--write-input=" + path], check=True)
            with Image.open(path) as im:
                size = im.size
            pillow_load(path)  # warm the page cache and Pillow's imports
            ms = ours(bench, path, runs)
            pil = best_of(runs, lambda: pillow_load(path))
            ms_again = ours(bench, path, runs)  # peers timed between two runs of ours
            for k in ms:
                ms[k] = min(ms[k], ms_again[k])
            rows.append((label, size, os.path.getsize(path), ms, pil))

    for label, (w, h), nbytes, ms, pil in rows:
        print("%s, 24-bit %d x %d, %.1f MB; best of %d runs" % (label, w, h, nbytes / 1e6, runs))
        print("  %-28s %9s %10s %11s" % ("", "ms", "/ read", "Pillow/this"))
        read = ms["ReadFile"]
        # Each bench program names its loads "Load<label>" and "Load<label>Buffered".
        for name, t in [("read file into memory", read), ("ours (file stream)", ms["Load" + label]),
                        ("ours (buffered stream)", ms["Load" + label + "Buffered"]),
                        ("Pillow open().load()", pil)]:
            print("  %-28s %9.1f %10.2f %11.2f" % (name, t, t / read, pil / t))


if __name__ == "__main__":
    main()
