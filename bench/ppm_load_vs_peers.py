#!/usr/bin/python3
"""Loading a 24-bit 6000 x 4000 binary PPM: ours against reading the file into
memory and against Pillow, on the same file in the same run.

  read    PNM/ReadIntoMemory of pnm_load_bench: a new buffer of the file's size
          filled by one read, the least any loader does;
  ours    PNM/Load of pnm_load_bench: ReadPXMStream into a new bitmap through the
          dispatcher's 8192-byte buffered file stream;
  Pillow  Image.open(path).load().
Each time is the best of several runs; the file lies in /dev/shm where there is
one. The machines this runs on are shared, so only ratios taken in one run mean
anything. Targets: ours/read at most 2, ours/Pillow below 1.

Usage: bench/ppm_load_vs_peers.py [path/to/pnm_load_bench] [--runs=N]
Run with /usr/bin/python3 (Debian's, which has python3-pil).
"""

import json
import os
import subprocess
import sys
import tempfile
import time

from PIL import Image


def best_of(runs, fn):
    best = float("inf")
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best * 1000


def ours(bench, ppm, runs):
    out = subprocess.run(
        [bench, "--input=" + ppm, "--benchmark_format=json", "--benchmark_repetitions=%d" % runs,
         "--benchmark_min_time=0.2"],
        check=True, capture_output=True, text=True).stdout
    result = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        name = b["run_name"].split("/")[1]
        result[name] = min(result.get(name, float("inf")), b["real_time"])
    return result


def pillow_load(ppm):
    with Image.open(ppm) as im:
        im.load()


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--runs")]
    runs = 5
    for a in sys.argv[1:]:
        if a.startswith("--runs"):
            runs = int(a.split("=")[1])
    here = os.path.dirname(os.path.abspath(__file__))
    bench = args[0] if args else os.path.join(here, "..", "build-bench", "bench", "pnm_load_bench")
    if not os.access(bench, os.X_OK):
        sys.exit("no %s: build with -DBL_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release" % bench)
    tmp_root = "/dev/shm" if os.path.isdir("/dev/shm") else None
    with tempfile.TemporaryDirectory(dir=tmp_root) as tmp:
        ppm = os.path.join(tmp, "in.ppm")
        subprocess.run([bench, "--write-input=" + ppm], check=True)
        # Alternate the two sides so that a busy spell hits both.
        times = {"ReadIntoMemory": [], "Load": [], "Pillow": []}
        for _ in range(2):
            for name, ms in ours(bench, ppm, runs).items():
                times[name].append(ms)
            times["Pillow"].append(best_of(runs, lambda: pillow_load(ppm)))
        size = os.path.getsize(ppm)

    read, load, pillow = (min(times[k]) for k in ("ReadIntoMemory", "Load", "Pillow"))
    print("24-bit 6000 x 4000 binary PPM, %.1f MB; best of %d runs, twice" % (size / 1e6, runs))
    print("%-28s %9s" % ("", "ms"))
    print("%-28s %9.1f" % ("read into memory", read))
    print("%-28s %9.1f" % ("ours (ReadPXMStream)", load))
    print("%-28s %9.1f" % ("Pillow open().load()", pillow))
    print("ours / read into memory: %.2f (target at most 2)" % (load / read))
    print("ours / Pillow:           %.2f (target below 1)" % (load / pillow))


if __name__ == "__main__":
    main()
