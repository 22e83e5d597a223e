#!/usr/bin/python3
"""JPEG 2000 speed against the reference decoder and ImageMagick in one run.

  decode   a 6000 x 4000 8-bit RGB JP2 (photo-like content), lossless and at
           ratio 20, both written by opj_compress: ours (the native reader
           from memory into a bitmap), the "decode time" that
           `opj_decompress -threads N` reports (N = the thread count our
           reader gives the library) and ImageMagick's `convert x.jp2 rgb:-`;
  params   ParamsFromFile of the 24 MP lossless file against a 1 MP one.
Each time is the best of several runs; the machines are shared, so only
ratios taken in one run mean anything.

Usage: bench/jpeg2000_vs_peers.py [path/to/jpeg2000_bench] [--runs=N]
Run with /usr/bin/python3 (Debian's, which has python3-pil).
"""

import json
import os
import re
import subprocess

from peers import bench_and_runs, best_of, photo_like, scratch_dir

CONVERT = "/usr/bin/convert"


def run_bench(bench, runs, *extra):
    cmd = [bench, "--benchmark_format=json", "--benchmark_repetitions=%d" % runs, "--benchmark_min_time=0.05"]
    out = subprocess.run(cmd + list(extra), check=True, capture_output=True, text=True).stdout
    times, threads = {}, 0
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        name = b["run_name"].replace("/real_time", "")
        t = b["real_time"] / (1000.0 if b.get("time_unit") == "us" else 1.0)
        times[name] = min(times.get(name, float("inf")), t)
        threads = int(b.get("library_threads", threads))
    return times, threads


def opj_decode_ms(path, threads, runs, tmp):
    best = float("inf")
    for _ in range(runs):
        out = subprocess.run(["opj_decompress", "-threads", str(threads), "-i", path,
                              "-o", os.path.join(tmp, "out.ppm")],
                             check=True, capture_output=True, text=True).stdout
        m = re.search(r"decode time: ([0-9.]+) ms", out)
        best = min(best, float(m.group(1)))
    return best


def main():
    bench, runs = bench_and_runs("jpeg2000_bench")
    with scratch_dir() as tmp:
        src = os.path.join(tmp, "photo.ppm")
        photo_like(6000, 4000).save(src)
        small = os.path.join(tmp, "small.ppm")
        photo_like(1000, 1000).save(small)
        files = {}
        for name, args, inp in [("lossless.jp2", [], src), ("r20.jp2", ["-r", "20"], src),
                                ("small.jp2", [], small)]:
            files[name] = os.path.join(tmp, name)
            subprocess.run(["opj_compress", "-i", inp, "-o", files[name]] + args, check=True,
                           capture_output=True)
        decode = ",".join(files[n] for n in ("lossless.jp2", "r20.jp2"))
        times, threads = run_bench(bench, runs, "--decode=" + decode,
                                   "--params=%s,%s" % (files["lossless.jp2"], files["small.jp2"]))
        print("decode, 6000 x 4000 RGB, %d threads (best of %d, ms)" % (threads, runs))
        for n in ("lossless.jp2", "r20.jp2"):
            ours = times["decode/" + n]
            opj = opj_decode_ms(files[n], threads, runs, tmp)
            im = best_of(max(1, runs // 2), lambda: subprocess.run(
                [CONVERT, files[n], "rgb:-"], check=True, stdout=subprocess.DEVNULL))
            print("  %-13s ours %8.1f  opj_decompress %8.1f  convert %8.1f   ours/opj %.3f  ours/convert %.3f"
                  % (n, ours, opj, im, ours / opj, ours / im))
        big, one = times["params/lossless.jp2"], times["params/small.jp2"]
        print("params (ms): 24 MP %.3f  1 MP %.3f   24 MP / 1 MP %.2f" % (big, one, big / one))


if __name__ == "__main__":
    main()
