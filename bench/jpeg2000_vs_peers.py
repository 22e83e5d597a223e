#!/usr/bin/python3
"""JPEG 2000 speed and peak memory against OpenJPEG itself, in one run.

  decode   a 6000 x 4000 8-bit RGB JP2 written by opj_compress, lossless, at
           ratio 20, and at ratio 20 in tiles of 1024 x 1024: ours (the
           native reader from memory into a bitmap) against a bare OpenJPEG
           decode of the same bytes in the same program with the same thread
           count (jpeg2000_bench's opj/ benchmarks), at 1 and at N threads:
           medians of CPU time (all threads) and of wall time, the two
           interleaved at random. For reference also the "decode time" that
           `opj_decompress -threads N` reports and ImageMagick's
           `convert x.jp2 rgb:-` (best of a few runs, wall).
  peak     the growth of the peak of one load through the I/O component
           (load_peak_bench) over the bytes of the pixels handed back,
           beside the same figure of a bare OpenJPEG decode (what the library
           itself holds); both after a warm-up load of a small file.
  params   ParamsFromFile of the 24 MP lossless file against a 1 MP one.
The machines are shared: only ratios taken in one run mean anything.

Usage: bench/jpeg2000_vs_peers.py [path/to/jpeg2000_bench] [--runs=N] [--threads=N]
                                  [--source=PPM]
--source encodes the given 8-bit PPM (e.g. the plasma-with-noise picture of
load_peak_sweep.py) instead of the photo-like picture made here.
Run with /usr/bin/python3 (Debian's, which has python3-pil).
"""

import json
import os
import re
import statistics
import subprocess
import sys

from peers import best_of, photo_like, scratch_dir

CONVERT = "/usr/bin/convert"


def options():
    runs, threads, source, rest = 7, os.cpu_count() or 1, None, []
    for a in sys.argv[1:]:
        if a.startswith("--runs="):
            runs = int(a.split("=", 1)[1])
        elif a.startswith("--threads="):
            threads = int(a.split("=", 1)[1])
        elif a.startswith("--source="):
            source = a.split("=", 1)[1]
        else:
            rest.append(a)
    here = os.path.dirname(os.path.abspath(__file__))
    bench = rest[0] if rest else os.path.join(here, "..", "build-bench", "bench", "jpeg2000_bench")
    if not os.access(bench, os.X_OK):
        sys.exit("no %s: build with -DBL_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release" % bench)
    return bench, runs, threads, source


def medians(bench, runs, threads, files):
    """Median CPU and wall time in ms of decode/ and opj/ of each file."""
    cmd = [bench, "--threads=%d" % threads, "--decode=" + ",".join(files), "--benchmark_format=json",
           "--benchmark_repetitions=%d" % runs, "--benchmark_min_time=0.01",
           "--benchmark_enable_random_interleaving=true", "--benchmark_filter=^(decode|opj)/"]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    samples = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        name = b["run_name"].split("/process_time")[0].replace("/real_time", "")
        samples.setdefault(name, []).append((b["cpu_time"], b["real_time"]))
    return {n: (statistics.median(c for c, _ in s), statistics.median(w for _, w in s)) for n, s in samples.items()}


def opj_decompress_ms(path, threads, runs, tmp):
    best = float("inf")
    for _ in range(runs):
        out = subprocess.run(["opj_decompress", "-threads", str(threads), "-i", path,
                              "-o", os.path.join(tmp, "out.ppm")],
                             check=True, capture_output=True, text=True).stdout
        best = min(best, float(re.search(r"decode time: ([0-9.]+) ms", out).group(1)))
    return best


def peak(cmd):
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    bench, runs, threads, source = options()
    load_peak = os.path.join(os.path.dirname(bench), "load_peak_bench")
    with scratch_dir() as tmp:
        src = source
        if src is None:
            src = os.path.join(tmp, "photo.ppm")
            photo_like(6000, 4000).save(src)
        small = os.path.join(tmp, "small.ppm")
        photo_like(1000, 1000).save(small)
        warm_src = os.path.join(tmp, "warm.ppm")
        photo_like(64, 64).save(warm_src)
        # name, arguments of the big file, of its warm-up file
        kinds = [("lossless.jp2", [], []), ("r20.jp2", ["-r", "20"], ["-r", "20"]),
                 ("r20-tiled.jp2", ["-r", "20", "-t", "1024,1024"], ["-r", "20", "-t", "32,32"])]
        files, warm = {}, {}
        for name, args, warm_args in kinds:
            files[name] = os.path.join(tmp, name)
            warm[name] = os.path.join(tmp, "warm-" + name)
            for inp, out, extra in ((src, files[name], args), (warm_src, warm[name], warm_args)):
                subprocess.run(["opj_compress", "-i", inp, "-o", out] + extra, check=True, capture_output=True)
        files["small.jp2"] = os.path.join(tmp, "small.jp2")
        subprocess.run(["opj_compress", "-i", small, "-o", files["small.jp2"]], check=True, capture_output=True)

        names = [n for n, _, _ in kinds]
        print("decode, 6000 x 4000 RGB from memory; medians of %d, ms; ours against a bare OpenJPEG decode" % runs)
        for t in sorted({1, threads}):
            m = medians(bench, runs, t, [files[n] for n in names])
            print(" %d thread%s" % (t, "" if t == 1 else "s"))
            for n in names:
                (oc, ow), (bc, bw) = m["decode/" + n], m["opj/" + n]
                print("  %-14s CPU ours %7.1f opj %7.1f ratio %.3f   wall ours %7.1f opj %7.1f ratio %.3f"
                      % (n, oc, bc, oc / bc, ow, bw, ow / bw))
        print(" for reference, best of %d (wall ms): opj_decompress -threads %d, convert" % (max(1, runs // 2), threads))
        for n in names:
            opj = opj_decompress_ms(files[n], threads, max(1, runs // 2), tmp)
            im = best_of(max(1, runs // 3), lambda: subprocess.run(
                [CONVERT, files[n], "rgb:-"], check=True, stdout=subprocess.DEVNULL))
            print("  %-14s opj_decompress %8.1f  convert %8.1f" % (n, opj, im))

        print("peak growth of one load over its pixels (MB of 10^6 bytes)")
        for n in names:
            ours = peak([load_peak, files[n], warm[n]])
            bare = peak([bench, "--threads=%d" % threads, "--opj-peak=%s,%s" % (files[n], warm[n])])
            print("  %-14s ours %6.1f MB ratio %.3f   bare OpenJPEG %6.1f MB ratio %.3f   ours - OpenJPEG %+.3f"
                  % (n, ours["growth"] / 1e6, ours["ratio"], bare["growth"] / 1e6, bare["ratio"],
                     ours["ratio"] - bare["ratio"]))

        out = subprocess.run([bench, "--params=%s,%s" % (files["lossless.jp2"], files["small.jp2"]),
                              "--benchmark_format=json", "--benchmark_repetitions=%d" % runs,
                              "--benchmark_min_time=0.05"], check=True, capture_output=True, text=True).stdout
        best = {}
        for b in json.loads(out)["benchmarks"]:
            if b.get("run_type") == "iteration":
                best[b["run_name"]] = min(best.get(b["run_name"], float("inf")), b["real_time"])
        big, one = best["params/lossless.jp2"], best["params/small.jp2"]
        print("params (us): 24 MP %.1f  1 MP %.1f   24 MP / 1 MP %.2f" % (big, one, big / one))


if __name__ == "__main__":
    main()
