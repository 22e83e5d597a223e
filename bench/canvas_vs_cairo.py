#!/usr/bin/python3
"""100,000 anti-aliased polygons through the drawing canvas against cairo
drawing them itself, all in one program (canvas_bench), so the ratios come
from one run on one machine. The target: the canvas within 1.3x of cairo.

Usage: bench/canvas_vs_cairo.py [path/to/canvas_bench] [--runs=N]
"""

from peers import bench_and_runs, our_times


def main():
    bench, runs = bench_and_runs("canvas_bench")
    t = our_times(bench, runs)
    cairo = t["Cairo"]
    print("100,000 polygons, filled and outlined, 2000 x 2000")
    print("%-34s %9s %9s" % ("", "ms", "/cairo"))
    for name, label in (("Canvas24", "canvas, 24-bit bitmap"), ("Canvas32", "canvas, 32-bit bitmap"),
                        ("Cairo", "cairo on its own surface")):
        print("%-34s %9.1f %9.2f" % (label, t[name], t[name] / cairo))


if __name__ == "__main__":
    main()
