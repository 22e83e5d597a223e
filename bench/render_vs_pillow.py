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

import os
import subprocess

from PIL import Image

from peers import bench_and_runs, best_of, our_times, scratch_dir



def main():
    bench, runs = bench_and_runs("render_bench")
    ours = our_times(bench, runs)

    with scratch_dir() as tmp:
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
