#!/usr/bin/python3
"""How much the threads give the kernel resampler: Lanczos3 (and the other
kernel filters asked for) on the 24-bit 6000 x 4000 image of resample_bench,
shrunk to 1500 x 1000 and enlarged to 12000 x 8000, on 1 thread and on N.

The two thread counts run in turns (1, N, 1, N, ...), each turn a process of
its own taking the best of a few repetitions, and each side keeps its best
turn: a machine shared with others slows one side or the other for a while,
and turns spread that over both.

Usage: bench/resample_scaling.py [path/to/resample_bench] [--threads=N]
       [--turns=K] [--filters=Lanczos3,Bicubic,...]
Run with /usr/bin/python3.
"""

import os
import sys

from peers import bench_runs


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    threads, turns, filters = os.cpu_count() or 8, 4, ["Lanczos3"]
    for a in sys.argv[1:]:
        if a.startswith("--threads="):
            threads = int(a.split("=")[1])
        elif a.startswith("--turns="):
            turns = int(a.split("=")[1])
        elif a.startswith("--filters="):
            filters = a.split("=")[1].split(",")
    here = os.path.dirname(os.path.abspath(__file__))
    bench = args[0] if args else os.path.join(here, "..", "build-bench", "bench", "resample_bench")
    if not os.access(bench, os.X_OK):
        sys.exit("no %s: build with -DBL_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release" % bench)

    pattern = "--benchmark_filter=Resample/(%s)/" % "|".join(filters)
    best = {1: {}, threads: {}}
    for _ in range(turns):
        for n in (1, threads):
            times, _ = bench_runs(bench, 3, ["--threads=%d" % n, pattern])
            for name, ms in times.items():
                best[n][name] = min(best[n].get(name, float("inf")), ms)

    print("24-bit 6000 x 4000, best of %d turns of 3 runs each side" % turns)
    print("%-32s %10s %10s %8s" % ("benchmark", "1 thr ms", "%d thr ms" % threads, "ratio"))
    for name in sorted(best[1]):
        one, many = best[1][name], best[threads][name]
        print("%-32s %10.1f %10.1f %8.2f" % (name, one, many, one / many))


if __name__ == "__main__":
    main()
