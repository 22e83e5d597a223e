#!/usr/bin/python3
"""Viewer rendering speed, as ratios taken in one run.

A 24-bit 6000 x 4000 image:
  window  a 1920 x 1080 window at 100% (render_bench Render/Window100) against
          copying the same output bytes row by row with memcpy (Render/MemcpyRows);
  fit     the whole image fitted into 1920 x 1080 (1620 x 1080) with the default
          display filter, rfFastLinear (Render/Fit), against Pillow's Image.resize
          to the same size with BOX (what rfFastLinear does when shrinking: box
          averages) and BILINEAR; rfTriangle and rfBilinear for comparison.
Each time is the best of several runs; the machines are shared, so only ratios
taken in one run mean anything.

Usage: bench/render_vs_pillow.py [path/to/render_bench] [--runs=N]
Run with /usr/bin/python3 (Debian's, which has python3-pil).
"""

import json
import os
import subprocess
import sys
import tempfile

from PIL import Image

from peers import best_of



def main():
    runs = 5
    args = []
    for a in sys.argv[1:]:
        if a.startswith("--runs="):
            runs = int(a.split("=")[1])
        else:
            args.append(a)
    here = os.path.dirname(os.path.abspath(__file__))
    bench = args[0] if args else os.path.join(here, "..", "build-bench", "bench", "render_bench")
    if not os.access(bench, os.X_OK):
        sys.exit("no %s: build with -DBL_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release" % bench)
    out = subprocess.run([bench, "--benchmark_format=json", "--benchmark_repetitions=%d" % runs,
                          "--benchmark_min_time=0.05"], check=True, capture_output=True, text=True).stdout
    ours = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        name = b["run_name"].split("/")[1]
        ours[name] = min(ours.get(name, float("inf")), b["real_time"])

    tmp_root = "/dev/shm" if os.path.isdir("/dev/shm") else None
    with tempfile.TemporaryDirectory(dir=tmp_root) as tmp:
        ppm = os.path.join(tmp, "in.ppm")
        subprocess.run([bench, "--write-input=" + ppm], check=True)
        im = Image.open(ppm)
        im.load()
    w, h = im.size
    size = (1080 * w // h, 1080)
    pillow = {n: best_of(runs, lambda: im.resize(size, f))
              for n, f in (("BOX", Image.Resampling.BOX), ("BILINEAR", Image.Resampling.BILINEAR))}

    print("24-bit %d x %d" % (w, h))
    print("window 1920 x 1080 at 100%%: %.3f ms, memcpy of the rows %.3f ms, ratio %.2f"
          % (ours["Window100"], ours["MemcpyRows"], ours["Window100"] / ours["MemcpyRows"]))
    print("%-34s %9s %9s %9s %12s %12s" % ("fit %d x %d" % size, "ours ms", "BOX ms", "BILIN. ms",
                                           "ours/BOX", "ours/BILIN."))
    for label, key in (("rfFastLinear (default)", "Fit"), ("rfTriangle", "FitTriangle"),
                       ("rfBilinear (area)", "FitBilinear")):
        o = ours[key]
        print("%-34s %9.1f %9.1f %9.1f %12.2f %12.2f" % (label, o, pillow["BOX"], pillow["BILINEAR"],
                                                         o / pillow["BOX"], o / pillow["BILINEAR"]))


if __name__ == "__main__":
    main()
