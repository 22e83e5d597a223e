#!/usr/bin/python3
"""Loading speed against reading the file and against Pillow, in the same run.

One 24-bit 6000 x 4000 file per format (BMP, binary PPM), written by our own
writer through load_bench --write-input:
  read          the whole file into a new buffer (the floor no loader goes below);
  reader        the format's reader through the dispatcher's 8192-byte buffered
                stream, into a new bitmap;
  LoadFromFile  the I/O component's whole road (detection, stream, reader);
  Pillow        Image.open(path).load().
Each time is the best of several runs, Pillow timed between two runs of ours.
The machines this runs on are shared, so only ratios taken in one run mean
anything. The file lies in /dev/shm when there is one, so that the disk does
not enter. Targets: LoadFromFile/read at most 2, Pillow/LoadFromFile above 1.

Usage: bench/load_vs_peers.py [--bench=PATH] [--runs=N]
Run with /usr/bin/python3 (Debian's, which has python3-pil). PATH defaults to
build-bench/bench/load_bench (cmake -DBL_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release).
"""

import json
import os
import subprocess
import sys
import tempfile

from PIL import Image

from peers import best_of

FORMATS = [("BMP", "bmp", ".bmp"), ("PPM", "ppm", ".ppm")]



def ours(bench, fmt, path, runs):
    out = subprocess.run(
        [bench, "--format=" + fmt, "--input=" + path, "--benchmark_format=json",
         "--benchmark_repetitions=%d" % runs, "--benchmark_min_time=0.01"],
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
    bench = os.path.join(here, "..", "build-bench", "bench", "load_bench")
    for a in sys.argv[1:]:
        if a.startswith("--runs="):
            runs = int(a.split("=", 1)[1])
        elif a.startswith("--bench="):
            bench = a.split("=", 1)[1]
    if not os.access(bench, os.X_OK):
        sys.exit("no %s: build with -DBL_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release" % bench)
    tmp_root = "/dev/shm" if os.path.isdir("/dev/shm") else None
    for label, fmt, ext in FORMATS:
        with tempfile.TemporaryDirectory(dir=tmp_root) as tmp:
            path = os.path.join(tmp, "in" + ext)
            subprocess.run([bench, "--format=" + fmt, "--write-input=" + path], check=True)
            with Image.open(path) as im:
                w, h = im.size
            pillow_load(path)  # warm the page cache and Pillow's imports
            ms = ours(bench, fmt, path, runs)
            pil = best_of(runs, lambda: pillow_load(path))
            again = ours(bench, fmt, path, runs)
            for k in ms:
                ms[k] = min(ms[k], again[k])
            print("%s, 24-bit %d x %d, %.1f MB; best of %d runs" % (label, w, h, os.path.getsize(path) / 1e6, runs))
            print("  %-26s %9s %8s %12s" % ("", "ms", "/ read", "Pillow/this"))
            read = ms["ReadFile"]
            for name, t in [("read file into memory", read), ("reader (buffered stream)", ms["Reader"]),
                            ("LoadFromFile", ms["LoadFromFile"]), ("Pillow open().load()", pil)]:
                print("  %-26s %9.1f %8.2f %12.2f" % (name, t, t / read, pil / t))


if __name__ == "__main__":
    main()
