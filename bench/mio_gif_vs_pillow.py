#!/usr/bin/python3
"""Multi-image GIF loads against Pillow, frame counts from 10 to 500.

Animations of 480 x 270 and 1000 x 800 frames (a photo-like picture panned a
few pixels a frame, one 256-colour palette, as Pillow saves them) of 10, 50,
250 and 500 frames are loaded whole by ours (gif_bench --mio: TPelmoraMIO
LoadFromFile into a container, then every frame checked out and read as a
caller would) and by Pillow (Image.open, then seek(i) and load() for every
frame, frames as RGB like ours), in alternating rounds, Pillow's allocator on
huge pages (GLIBC_TUNABLES=glibc.malloc.hugetlb=1). It prints the medians of
the wall times and their ratio (target: at most 1.0), whether our container
went to a temporary file, and the peak memory growth of our first load over
the frames' pixels. 500 frames of 1000 x 800 (1.2 GB) pass the default load
budget of 1 GiB, which would refuse the load: that case runs with no limit
on the load (gif_bench --budget=0, marked "none"), so the frames beyond the
container's memory budget (then 1 GiB) go to the temporary file.

With --many, a 10,000-frame 480 x 270 animation is loaded with no limit on
the load (gif_bench --budget=0) after its first 2,500 frames alone: the time
per frame of both, to show the time is linear, and the peak growth, which
stays near the container's memory budget (1 GiB) as the frames beyond it go
to the temporary file.

--before=PATH times another build's gif_bench (e.g. one made before a
change) in the same rounds and prints its ratio to Pillow as well.

Usage: bench/mio_gif_vs_pillow.py [path/to/gif_bench] [--rounds=N] [--many] [--before=PATH]
Run with /usr/bin/python3 (Debian's, which has python3-pil).
"""

import json
import os
import statistics
import subprocess
import sys

from PIL import Image

from peers import HUGE_PAGES_ENV, photo_like, scratch_dir

PILLOW = """
import json, sys, time
from PIL import Image, GifImagePlugin
GifImagePlugin.LOADING_STRATEGY = GifImagePlugin.LoadingStrategy.RGB_ALWAYS
t = time.perf_counter()
with Image.open(sys.argv[1]) as im:
    n = 0
    try:
        while True:
            im.seek(n)
            im.load()
            n += 1
    except EOFError:
        pass
print(json.dumps({"ms": (time.perf_counter() - t) * 1000, "frames": n}))
"""


def animation(path, w, h, frames):
    """A photo-like picture twice the frame's width, reduced to 256 colours
    once and panned 7 pixels a frame."""
    base = photo_like(w * 2, h).quantize(256)
    seq = [base.crop(((i * 7) % w, 0, (i * 7) % w + w, h)) for i in range(frames)]
    seq[0].save(path, save_all=True, append_images=seq[1:], duration=40, loop=0)


def ours(bench, path, *extra):
    out = subprocess.run([bench, "--mio=" + path] + list(extra), check=True, capture_output=True,
                         text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def pillow(path):
    out = subprocess.run(["/usr/bin/python3", "-c", PILLOW, path], check=True, capture_output=True, text=True,
                         env=HUGE_PAGES_ENV).stdout
    return json.loads(out)


def compare(bench, rounds, before=None):
    print("multi-image GIF loads, every frame touched; wall ms, medians of %d alternating rounds" % rounds)
    print("  %-13s %6s %6s %9s %9s %7s %5s %12s%s" % ("frames", "count", "limit", "ours", "Pillow", "ratio", "disk",
                                                        "peak/pixels", "   before/Pillow" if before else ""))
    with scratch_dir() as tmp:
        for w, h in ((480, 270), (1000, 800)):
            for frames in (10, 50, 250, 500):
                path = os.path.join(tmp, "a%dx%d_%d.gif" % (w, h, frames))
                animation(path, w, h, frames)
                unlimited = w * h * 3 * frames > 0.95 * (1 << 30)
                extra = ["--budget=0"] if unlimited else []
                mine, theirs, old, first = [], [], [], None
                for _ in range(rounds):
                    r = ours(bench, path, *extra)
                    first = first or r
                    mine.append(r["ms"])
                    theirs.append(pillow(path)["ms"])
                    if before:
                        old.append(ours(before, path, *extra)["ms"])
                a, b = statistics.median(mine), statistics.median(theirs)
                print("  %-13s %6d %6s %9.1f %9.1f %7.3f %5s %12.3f" % (
                    "%d x %d" % (w, h), frames, "none" if unlimited else "1 GiB", a, b, a / b,
                    "yes" if first["disk"] else "no",
                    first["growth"] / first["pixels"]) + ("   %14.3f" % (statistics.median(old) / b) if old else ""))
                os.remove(path)


def many(bench, rounds):
    with scratch_dir() as tmp:
        rows = []
        for frames in (2500, 10000):
            path = os.path.join(tmp, "many_%d.gif" % frames)
            animation(path, 480, 270, frames)
            mine = [ours(bench, path, "--budget=0") for _ in range(rounds)]
            theirs = [pillow(path)["ms"] for _ in range(rounds)]
            rows.append((frames, statistics.median(r["ms"] for r in mine), statistics.median(theirs), mine[0]))
            os.remove(path)
        print("480 x 270, no load limit; wall ms, medians of %d rounds" % rounds)
        for frames, a, b, first in rows:
            print("  %6d frames: ours %9.1f (%.3f ms a frame)   Pillow %9.1f (%.3f)   ratio %.3f   disk %s"
                  "   peak growth %.0f MB over %.0f MB of pixels"
                  % (frames, a, a / frames, b, b / frames, a / b, "yes" if first["disk"] else "no",
                     first["growth"] / 1e6, first["pixels"] / 1e6))
        print("  time a frame, 10,000 over 2,500: ours %.3f, Pillow %.3f"
              % ((rows[1][1] / 10000) / (rows[0][1] / 2500), (rows[1][2] / 10000) / (rows[0][2] / 2500)))


def main():
    rounds = 5
    args = []
    before = None
    for a in sys.argv[1:]:
        if a.startswith("--rounds="):
            rounds = int(a.split("=")[1])
        elif a.startswith("--before="):
            before = a.split("=", 1)[1]
        elif a != "--many":
            args.append(a)
    here = os.path.dirname(os.path.abspath(__file__))
    bench = args[0] if args else os.path.join(here, "..", "build-bench", "bench", "gif_bench")
    if not os.access(bench, os.X_OK):
        sys.exit("no %s: build with -DBL_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release" % bench)
    if "--many" in sys.argv:
        many(bench, max(1, rounds // 2))
    else:
        compare(bench, rounds, before)


if __name__ == "__main__":
    main()
