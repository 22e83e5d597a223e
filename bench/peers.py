"""Timing helpers the peer-comparison scripts share."""

import json
import os
import subprocess
import sys
import tempfile
import time

from PIL import Image


def best_of(runs, fn):
    """The best of runs calls of fn, in milliseconds."""
    best = float("inf")
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best * 1000


def bench_and_runs(name, runs=5):
    """The benchmark program (the first argument, else build-bench/bench/NAME)
    and the number of runs (--runs=N); exits when the program is missing."""
    args = []
    for a in sys.argv[1:]:
        if a.startswith("--runs="):
            runs = int(a.split("=")[1])
        else:
            args.append(a)
    here = os.path.dirname(os.path.abspath(__file__))
    bench = args[0] if args else os.path.join(here, "..", "build-bench", "bench", name)
    if not os.access(bench, os.X_OK):
        sys.exit("no %s: build with -DBL_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release" % bench)
    return bench, runs


def our_times(bench, runs, *extra):
    """Runs the benchmark program: the best time in ms of each benchmark, by
    the part of its name after the first "/"."""
    cmd = [bench, "--benchmark_format=json", "--benchmark_repetitions=%d" % runs, "--benchmark_min_time=0.05"]
    out = subprocess.run(cmd + list(extra), check=True, capture_output=True, text=True).stdout
    times = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        name = b["run_name"].split("/")[1]
        times[name] = min(times.get(name, float("inf")), b["real_time"])
    return times


def bench_runs(bench, runs, args):
    """Runs the benchmark program with args: the best time of each benchmark
    (in its own unit, NaN when it only failed) and the last record of each,
    with its counters, both by the benchmark's full name."""
    out = subprocess.run([bench] + list(args) + ["--benchmark_format=json",
                                                 "--benchmark_repetitions=%d" % runs,
                                                 "--benchmark_min_time=0.05"],
                         check=True, capture_output=True, text=True).stdout
    best, records = {}, {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        name = b["run_name"]
        if b.get("error_occurred"):
            best.setdefault(name, float("nan"))
            continue
        if best.get(name) != best.get(name):  # a failed run before: NaN
            del best[name]
        best[name] = min(best.get(name, float("inf")), b["real_time"])
        records[name] = b
    return best, records


def scratch_dir():
    """A temporary folder, in memory where the system has /dev/shm."""
    return tempfile.TemporaryDirectory(dir="/dev/shm" if os.path.isdir("/dev/shm") else None)


def photo_like(w, h):
    """Smooth gradients with noise: codes and compresses like a photograph,
    not like a flat colour (Pillow image, RGB)."""
    import random
    from PIL import Image
    rnd = random.Random(7)
    small = Image.new("RGB", (w // 50, h // 50))
    small.putdata([(rnd.randrange(256), rnd.randrange(256), rnd.randrange(256))
                   for _ in range((w // 50) * (h // 50))])
    im = small.resize((w, h), Image.Resampling.BICUBIC)
    noise = Image.effect_noise((w, h), 12).convert("RGB")
    return Image.blend(im, noise, 0.15)


# ---- The goal measurement: CPU time of all threads, medians of 5, the
# peers' allocator on huge pages as ours is, on a 6000 x 4000 photo-like
# image (plasma plus noise) written by the peer tools.

HUGE_PAGES_ENV = dict(os.environ, GLIBC_TUNABLES="glibc.malloc.hugetlb=1")
PILLOW_CPU = """
import json, sys, time
from PIL import Image
path, how, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
def once():
    with Image.open(path) as im:
        if how == "rgb":
            im.convert("RGB")
        else:
            im.load()
once()
times = []
for _ in range(runs):
    t = time.process_time()
    once()
    times.append(time.process_time() - t)
print(json.dumps(times))
"""


def plasma_noise_ppm(path, w=6000, h=4000):
    """ImageMagick's plasma fractal with Gaussian noise, as binary PPM."""
    subprocess.run(["/usr/bin/convert", "-seed", "7", "-size", "%dx%d" % (w, h), "plasma:fractal",
                    "-attenuate", "0.5", "+noise", "Gaussian", "-depth", "8", "ppm:" + path], check=True)


def pillow_cpu_median(path, how, runs):
    """Median CPU time (all threads) in ms of Pillow opening path and
    converting to RGB (how "rgb") or loading it (how "load"), huge pages on."""
    out = subprocess.run(["/usr/bin/python3", "-c", PILLOW_CPU, path, how, str(runs)], check=True,
                         capture_output=True, text=True, env=HUGE_PAGES_ENV).stdout
    times = sorted(json.loads(out))
    return times[len(times) // 2] * 1000


def our_cpu_median(cmd, name, runs):
    """Median CPU time in ms of the benchmark whose name starts with name."""
    out = subprocess.run(cmd + ["--benchmark_format=json", "--benchmark_repetitions=%d" % runs,
                                "--benchmark_min_time=0.01", "--benchmark_filter=" + name],
                         check=True, capture_output=True, text=True).stdout
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median" and b["run_name"].startswith(name):
            return b["cpu_time"]
    sys.exit("no median of %s" % name)


def our_peak(cmd):
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def plasma_noise_saved(folder, path, prepare=None):
    """The plasma-with-noise image saved by Pillow to path (its format by the
    extension), after prepare(image) when given (e.g. a colour reduction)."""
    src = os.path.join(folder, "plasma-src.ppm")
    plasma_noise_ppm(src)
    with Image.open(src) as im:
        (prepare(im) if prepare else im).save(path)
    os.remove(src)


def print_cpu_goal(title, path, runs, ours_label, ours, peer_label, peer, peak, peak_target):
    """The lines of a goal run: CPU medians of ours and the peer with their
    ratio (target at most 1.0), and one load's peak growth over its pixels."""
    print("%s, %.1f MB; CPU ms, median of %d, all threads" % (title, os.path.getsize(path) / 1e6, runs))
    print("  ours %s %8.1f   %s %8.1f   ratio ours/peer %.3f (target <= 1.0)"
          % (ours_label, ours, peer_label, peer, ours / peer))
    print("  peak memory of one load: %.1f MB over %.1f MB of pixels, ratio %.3f (target <= %.2f)"
          % (peak["growth"] / 1e6, peak["pixels"] / 1e6, peak["ratio"], peak_target))
