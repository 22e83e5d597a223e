#!/usr/bin/python3
"""SVG rendering against rsvg-convert in one run.

Makes a document of about 2 MB holding 10,000 paths (every path command,
absolute and relative, arcs, named, hexadecimal and rgb() fills, strokes,
opacity, fill-opacity, class rules, and nested groups with translate,
rotate, scale and matrix transforms), the same every run, and the document
doubled (its body twice in one root). Then, each the best of several runs:

1. ours rendering it at 2000 x 2000 as a whole process (svg_bench --once)
   against `rsvg-convert -w 2000 -h 2000` (output thrown away; it also
   encodes a PNG, which ours does not). Target: ours within 2x.
2. the parameters-only read (ParamsFromFile) against our render, both in
   process (svg_bench --render). Target: at least 5x faster.
3. the doubled document's time over the single one's, render and
   parameters. Target: at most 2.3x (parsing stays linear).

Usage: bench/svg_vs_rsvg.py [path/to/svg_bench] [--runs=N] [--keep=DIR]
Run with /usr/bin/python3.
"""

import os
import random
import shutil
import subprocess
import sys

from peers import bench_and_runs, bench_runs, best_of, scratch_dir

RSVG = "/usr/bin/rsvg-convert"
SIDE = 2000
PATHS = 10000
PER_GROUP = 40

COLOURS = ["red", "navy", "teal", "olive", "maroon", "steelblue", "darkorange", "orchid",
           "seagreen", "slategray", "gold", "crimson"]


def colour(rnd):
    kind = rnd.randrange(4)
    if kind == 0:
        return rnd.choice(COLOURS)
    if kind == 1:
        return "#%06x" % rnd.randrange(1 << 24)
    if kind == 2:
        return "rgb(%d,%d,%d)" % (rnd.randrange(256), rnd.randrange(256), rnd.randrange(256))
    return "#%03x" % rnd.randrange(1 << 12)


def num(rnd, lo, hi):
    return "%.2f" % rnd.uniform(lo, hi)


def path_data(rnd):
    """A closed or open figure of 8 to 14 segments near a random spot."""
    x, y = rnd.uniform(50, 950), rnd.uniform(50, 950)
    d = ["M%.2f %.2f" % (x, y)]
    for _ in range(rnd.randrange(5, 9)):
        c = rnd.choice("LlHhVvCcSsQqTtAa")
        s = lambda: num(rnd, -30, 30)
        if c in "Ll":
            d.append("%s%s,%s" % (c, num(rnd, x - 40, x + 40) if c == "L" else s(),
                                  num(rnd, y - 40, y + 40) if c == "L" else s()))
        elif c in "Hh":
            d.append("%s%s" % (c, num(rnd, x - 40, x + 40) if c == "H" else s()))
        elif c in "Vv":
            d.append("%s%s" % (c, num(rnd, y - 40, y + 40) if c == "V" else s()))
        elif c in "Cc":
            if c == "C":
                pts = [num(rnd, x - 40, x + 40) if i % 2 == 0 else num(rnd, y - 40, y + 40) for i in range(6)]
            else:
                pts = [s() for _ in range(6)]
            d.append("%s%s %s,%s %s,%s %s" % (c, *pts))
        elif c in "SsQq":
            if c.isupper():
                pts = [num(rnd, x - 40, x + 40) if i % 2 == 0 else num(rnd, y - 40, y + 40) for i in range(4)]
            else:
                pts = [s() for _ in range(4)]
            d.append("%s%s,%s %s,%s" % (c, *pts))
        elif c in "Tt":
            d.append("%s%s,%s" % (c, num(rnd, x - 40, x + 40) if c == "T" else s(),
                                  num(rnd, y - 40, y + 40) if c == "T" else s()))
        else:
            end = ("%s,%s" % (num(rnd, x - 40, x + 40), num(rnd, y - 40, y + 40))) if c == "A" \
                else "%s,%s" % (s(), s())
            d.append("%s%s,%s %d %d,%d %s" % (c, num(rnd, 5, 30), num(rnd, 5, 30), rnd.randrange(90),
                                               rnd.randrange(2), rnd.randrange(2), end))
    if rnd.random() < 0.6:
        d.append("Z")
    return " ".join(d)


def path_element(rnd):
    attrs = ['d="%s"' % path_data(rnd)]
    style = rnd.randrange(5)
    if style == 0:
        attrs.append('class="c%d"' % rnd.randrange(4))
    elif style == 1:
        attrs.append('style="fill:%s;stroke:%s;stroke-width:%s"' % (colour(rnd), colour(rnd), num(rnd, 0.5, 3)))
    else:
        attrs.append('fill="%s"' % (colour(rnd) if rnd.random() < 0.9 else "none"))
        if rnd.random() < 0.6:
            attrs.append('stroke="%s" stroke-width="%s"' % (colour(rnd), num(rnd, 0.5, 4)))
    # Element opacity costs a peer an offscreen layer per element; most
    # paths take fill-opacity instead.
    r = rnd.random()
    if r < 0.02:
        attrs.append('opacity="%s"' % num(rnd, 0.3, 1))
    elif r < 0.3:
        attrs.append('fill-opacity="%s"' % num(rnd, 0.3, 1))
    if rnd.random() < 0.2:
        attrs.append('fill-rule="evenodd"')
    return "<path %s/>" % " ".join(attrs)


def transform(rnd):
    kind = rnd.randrange(4)
    if kind == 0:
        return "translate(%s,%s)" % (num(rnd, -20, 20), num(rnd, -20, 20))
    if kind == 1:
        return "rotate(%s 500 500)" % num(rnd, -10, 10)
    if kind == 2:
        return "translate(500,500) scale(%s) translate(-500,-500)" % num(rnd, 0.9, 1.1)
    a = rnd.uniform(-0.05, 0.05)
    return "matrix(1,%.3f,%.3f,1,%s,%s)" % (a, -a, num(rnd, -10, 10), num(rnd, -10, 10))


def body(seed):
    """The paths in groups of PER_GROUP, every other group inside an outer one."""
    rnd = random.Random(seed)
    out = []
    for g in range(PATHS // PER_GROUP):
        outer = g % 2 == 0
        if outer:
            out.append('<g transform="%s" stroke-width="1">' % transform(rnd))
        out.append('<g transform="%s" fill="%s">' % (transform(rnd), colour(rnd)))
        out.extend(path_element(rnd) for _ in range(PER_GROUP))
        out.append("</g>")
        if outer:
            out.append("</g>")
    return "\n".join(out)


def document(copies):
    head = ('<svg xmlns="http://www.w3.org/2000/svg" width="1000" height="1000" viewBox="0 0 1000 1000">\n'
            "<title>bench</title>\n"
            "<style>.c0 { fill: crimson; stroke: navy } .c1 { fill: teal } "
            ".c2 { fill: none; stroke: olive; stroke-width: 2 } .c3 { fill: #abc }</style>\n"
            '<rect width="1000" height="1000" fill="white"/>\n')
    part = body(31)
    return head + "\n".join([part] * copies) + "\n</svg>\n"


def main():
    keep = None
    for a in list(sys.argv[1:]):
        if a.startswith("--keep="):
            keep = a.split("=", 1)[1]
            sys.argv.remove(a)
    bench, runs = bench_and_runs("svg_bench", runs=3)
    if not os.access(RSVG, os.X_OK):
        sys.exit("no %s (librsvg2-bin)" % RSVG)
    with scratch_dir() as tmp:
        single = os.path.join(tmp, "paths.svg")
        double = os.path.join(tmp, "paths2.svg")
        for name, copies in ((single, 1), (double, 2)):
            with open(name, "w", encoding="ascii", newline="\n") as f:
                f.write(document(copies))
        if keep:
            os.makedirs(keep, exist_ok=True)
            for name in (single, double):
                shutil.copy(name, keep)

        times = bench_runs(bench, runs, ["--render=%s,%s" % (single, double), "--size=%d" % SIDE])[0]
        render1, render2 = times["render/paths.svg"], times["render/paths2.svg"]
        params1, params2 = times["params/paths.svg"], times["params/paths2.svg"]

        print("%d paths, %.2f MB; doubled %.2f MB; rendered at %d x %d (best of %d, ms)" % (
            PATHS, os.path.getsize(single) / 1e6, os.path.getsize(double) / 1e6, SIDE, SIDE, runs))
        print("  %-12s %10s %10s %10s %10s %8s" % ("file", "render", "params", "ours proc", "rsvg", "ratio"))
        procs = {}
        for name, r, p in ((single, render1, params1), (double, render2, params2)):
            once = best_of(runs, lambda: subprocess.run(
                [bench, "--once=" + name, "--size=%d" % SIDE], check=True))
            rsvg = best_of(runs, lambda: subprocess.run(
                [RSVG, "-w", str(SIDE), "-h", str(SIDE), name], check=True, stdout=subprocess.DEVNULL))
            procs[name] = (once, rsvg)
            print("  %-12s %10.1f %10.1f %10.1f %10.1f %8.3f" % (
                os.path.basename(name), r, p, once, rsvg, once / rsvg))
        print("  (ratio: ours as a process / rsvg-convert; target <= 2)")
        print("render / params:   %6.2f   %6.2f   (target >= 5)" % (render1 / params1, render2 / params2))
        print("doubled / single:  render %.2f, params %.2f, ours proc %.2f, rsvg %.2f   (target <= 2.3)" % (
            render2 / render1, params2 / params1, procs[double][0] / procs[single][0],
            procs[double][1] / procs[single][1]))


if __name__ == "__main__":
    main()
