#!/usr/bin/python3
"""SVG renders of a real icon theme against rsvg-convert, file by file.

Renders every SVG under the theme folder (default /usr/share/icons/Adwaita)
with ours (`svg_bench --dump`, one process for all files) and with
`rsvg-convert -a -w N -h N -b white`, both fitted into N x N over white
(a document that is not square keeps its shape), and counts
the files where more than 5 % of the pixels differ by more than 48 levels
in some channel.

Every file is rendered and compared; the goal holds for the files that use
only what our renderer draws. Files that use what it leaves out by design
are counted apart: gradients, clip paths, masks, filters, patterns, markers,
dashes, line caps and joins, stroke opacity, text anchors, skews, hidden
elements (display/visibility), embedded images, symbols, nested svg
elements and rounded corners above 3 units (drawn one size). The reason is the first
of these found in the file's text (the list OUTSIDE below); `-v` prints it.

Usage: bench/svg_icons_vs_rsvg.py [path/to/svg_bench] [--size=N (32)] [--root=DIR]
                                  [--jobs=N] [--keep=DIR] [-v]
Prints the counts over all files and over the files inside what we draw,
and the inside files over the threshold, worst first (with -v also the
outside ones and their reasons).
Run with /usr/bin/python3 (Pillow).
"""

import concurrent.futures
import os
import re
import shutil
import subprocess
import sys

from PIL import Image, ImageChops

from peers import scratch_dir

RSVG = "/usr/bin/rsvg-convert"
SHARE = 0.05   # a file fails when more than this share of its pixels ...
LEVELS = 48    # ... differ by more than this in some channel

# (reason, pattern over the file's text): the first match puts a file
# outside the comparison.
OUTSIDE = [
    ("gradient", r"<(linear|radial)Gradient\b"),
    ("clip path", r"<clipPath\b|clip-path\s*[=:]"),
    ("mask", r"<mask\b|\bmask\s*[=:]\s*[\"']?url"),
    ("filter", r"<filter\b|\bfilter\s*[=:]\s*[\"']?url"),
    ("pattern", r"<pattern\b"),
    ("marker", r"<marker\b|marker-(start|mid|end)\s*[=:]\s*[\"']?url|\bmarker\s*:\s*url"),
    ("dash", r"stroke-dasharray\s*[=:]\s*[\"']?\s*[0-9.]"),
    ("line cap or join", r"stroke-line(cap|join)\s*[=:]\s*[\"']?\s*(round|square|bevel)"),
    ("stroke opacity", r"stroke-opacity\s*[=:]\s*[\"']?\s*0*\.[0-9]|stroke-opacity\s*[=:]\s*[\"']?\s*0[\"';\s]"),
    ("text anchor", r"text-anchor\s*[=:]\s*[\"']?\s*(middle|end)"),
    ("skew", r"skew[XY]\s*\("),
    ("hidden", r"display\s*[=:]\s*[\"']?\s*none|visibility\s*[=:]\s*[\"']?\s*(hidden|collapse)"),
    ("image", r"<image\b"),
    ("symbol", r"<symbol\b"),
    ("nested svg", r"<svg\b[\s\S]*<svg\b"),
    # Rounded corners are drawn one size (5 x 5 pixels) whatever rx says.
    ("rounded corners", r"<rect\b[^>]*\srx\s*=\s*[\"']?\s*([4-9]|[1-9][0-9]|3\.[0-9]*[1-9])"),
]


def outside_reason(text):
    for reason, pattern in OUTSIDE:
        if re.search(pattern, text):
            return reason
    return None


def over_threshold(ours, ref):
    """The share of pixels whose largest channel difference exceeds LEVELS."""
    a = Image.open(ours).convert("RGB")
    b = Image.open(ref).convert("RGB")
    if a.size != b.size:
        # Sides rounded apart by a pixel: the common part is compared.
        if max(abs(a.size[0] - b.size[0]), abs(a.size[1] - b.size[1])) > 1:
            return 1.0
        box = (0, 0, min(a.size[0], b.size[0]), min(a.size[1], b.size[1]))
        a, b = a.crop(box), b.crop(box)
    r, g, bl = ImageChops.difference(a, b).split()
    worst = ImageChops.lighter(ImageChops.lighter(r, g), bl)
    hist = worst.histogram()
    return sum(hist[LEVELS + 1:]) / float(a.size[0] * a.size[1])


def rsvg(args):
    src, out, size = args
    r = subprocess.run([RSVG, "-a", "-w", str(size), "-h", str(size), "-b", "white", "-o", out, src],
                       capture_output=True)
    return r.returncode == 0 and os.path.exists(out)


def find_bench(args):
    if args:
        return args[0]
    here = os.path.dirname(os.path.abspath(__file__))
    for folder in ("build", "build-bench"):
        candidate = os.path.join(here, "..", folder, "bench", "svg_bench")
        if os.access(candidate, os.X_OK):
            return candidate
    sys.exit("no svg_bench: configure with -DBL_BUILD_BENCH=ON and build the target svg_bench")


def main():
    size, root, jobs, keep, verbose = 32, "/usr/share/icons/Adwaita", 2, None, False
    rest = []
    for a in sys.argv[1:]:
        if a.startswith("--size="):
            size = int(a.split("=", 1)[1])
        elif a.startswith("--root="):
            root = a.split("=", 1)[1]
        elif a.startswith("--jobs="):
            jobs = int(a.split("=", 1)[1])
        elif a.startswith("--keep="):
            keep = a.split("=", 1)[1]
        elif a == "-v":
            verbose = True
        else:
            rest.append(a)
    bench = find_bench(rest)
    if not os.access(RSVG, os.X_OK):
        sys.exit("no %s (librsvg2-bin)" % RSVG)

    files = sorted(os.path.join(d, f) for d, _, names in os.walk(root) for f in names if f.endswith(".svg"))
    compared, outside, reasons = files, {}, {}
    for f in files:
        with open(f, encoding="utf-8", errors="replace") as h:
            reason = outside_reason(h.read())
        if reason is not None:
            outside.setdefault(reason, []).append(f)
            reasons[f] = reason

    with scratch_dir() as tmp:
        jobs_list = os.path.join(tmp, "list.txt")
        names = {}
        with open(jobs_list, "w", encoding="utf-8") as h:
            for i, f in enumerate(compared):
                names[f] = os.path.join(tmp, "%04d" % i)
                h.write("%s\t%s.ppm\n" % (f, names[f]))
        subprocess.run([bench, "--dump=" + jobs_list, "--size=%d" % size], stdout=subprocess.DEVNULL)
        with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
            refs = list(pool.map(rsvg, [(f, names[f] + ".png", size) for f in compared]))

        failed, no_ref, bad, shares = [], [], [], {}
        for f, ref_ok in zip(compared, refs):
            ours = names[f] + ".ppm"
            if not ref_ok:
                no_ref.append(f)
                continue
            if not os.path.exists(ours):
                failed.append(f)
                continue
            shares[f] = over_threshold(ours, names[f] + ".png")
            if shares[f] > SHARE:
                bad.append(f)
        if keep:
            os.makedirs(keep, exist_ok=True)
            for f in bad + failed:
                base = os.path.splitext(os.path.basename(f))[0]
                for ext in (".ppm", ".png"):
                    if os.path.exists(names[f] + ext):
                        shutil.copy(names[f] + ext, os.path.join(keep, base + (".ours" if ext == ".ppm" else ".ref") + ext))

    inside = [f for f in files if f not in reasons]
    print("%s: %d SVG files, rendered at %d x %d over white" % (root, len(files), size, size))
    print("  over the threshold (more than %d %% of pixels off by more than %d levels) or not rendered:" % (
        SHARE * 100, LEVELS))
    print("    all files:    %3d of %d" % (len(bad) + len(failed), len(files)))
    print("    inside:       %3d of %d" % (len([f for f in bad + failed if f not in reasons]), len(inside)))
    print("  outside what we draw: %d (%s)" % (
        len(reasons), ", ".join("%s %d" % (k, len(v)) for k, v in sorted(outside.items(), key=lambda kv: -len(kv[1])))))
    print("  not rendered by ours: %d; not by rsvg-convert: %d" % (len(failed), len(no_ref)))
    worst = sorted((f for f in shares if f not in reasons), key=lambda f: -shares[f])[:5]
    print("  worst inside: %s" % ", ".join("%s %.2f %%" % (os.path.basename(f), shares[f] * 100) for f in worst))
    for f in sorted(bad, key=lambda f: -shares[f]) + failed:
        if f in reasons and not verbose:
            continue
        share = "failed " if f in failed else "%5.1f %%" % (shares[f] * 100)
        note = "  (outside: %s)" % reasons[f] if f in reasons else ""
        print("    %s  %s%s" % (share, os.path.relpath(f, root), note))


if __name__ == "__main__":
    main()
