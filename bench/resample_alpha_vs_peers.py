#!/usr/bin/python3
"""Resampling with alpha against the same without alpha, Pillow and libvips.

The 6000 x 4000 source of resample_bench, and the same pixels as 32-bit with
alpha in the fourth bytes (opaque discs with soft rims on transparency, so
that the alpha varies everywhere), go to 1500 x 1000 and to 12000 x 8000
with Lanczos3, bicubic and bilinear:
  ours    resample_bench Resample/NAME/SIZE (24-bit) and Resample/NAMERGBA/
          SIZE (colours weighted by alpha), on every core and on one thread;
  Pillow  Image.resize of the RGBA image (it premultiplies, resamples and
          divides, as ours does), one thread;
  vips    vips_reduce / vips_resize of the 4-band image held in memory
          (vips_resize_timing.c), on its own threads.
Rounds alternate between the sides; each figure is the median of the
rounds' best times. Targets: ours with alpha at most 2x ours without, and
ahead of Pillow (ours on one thread) and of vips (ours on every core).

Usage: bench/resample_alpha_vs_peers.py [path/to/resample_bench] [--runs=N] [--rounds=N]
Run with /usr/bin/python3 (Debian's, which has python3-pil).
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile

from PIL import Image

from peers import best_of

CASES = [("Lanczos3", Image.Resampling.LANCZOS, "lanczos3"),
         ("Bicubic", Image.Resampling.BICUBIC, "cubic"),
         ("Bilinear", Image.Resampling.BILINEAR, "linear")]
SIZES = [("down4", 0.25), ("up2", 2.0)]


def ours(bench, ppm, runs, threads):
    names = "|".join(n for n, _, _ in CASES)
    out = subprocess.run(
        [bench, "--input=" + ppm, "--benchmark_format=json", "--benchmark_repetitions=%d" % runs,
         "--benchmark_min_time=0.01", "--threads=%d" % threads,
         "--benchmark_filter=Resample/(%s)(RGBA)?/" % names],
        check=True, capture_output=True, text=True).stdout
    result = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        _, name, size = b["run_name"].split("/")[:3]
        result[(name, size)] = min(result.get((name, size), float("inf")), b["real_time"])
    return result


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    runs, rounds = 3, 3
    for a in sys.argv[1:]:
        if a.startswith("--runs="):
            runs = int(a.split("=")[1])
        elif a.startswith("--rounds="):
            rounds = int(a.split("=")[1])
    here = os.path.dirname(os.path.abspath(__file__))
    bench = args[0] if args else os.path.join(here, "..", "build-bench", "bench", "resample_bench")
    if not os.access(bench, os.X_OK):
        sys.exit("no %s: build with -DBL_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release" % bench)
    cores = os.cpu_count()
    with tempfile.TemporaryDirectory(dir="/dev/shm" if os.path.isdir("/dev/shm") else None) as tmp:
        ppm, raw, png = (os.path.join(tmp, n) for n in ("in.ppm", "in.rgba", "in.png"))
        subprocess.run([bench, "--write-input=" + ppm], check=True)
        subprocess.run([bench, "--input=" + ppm, "--write-rgba=" + raw], check=True)
        w, h = Image.open(ppm).size
        with open(raw, "rb") as f:
            im = Image.frombytes("RGBA", (w, h), f.read())
        im.save(png, compress_level=1)
        timer = os.path.join(tmp, "vips_resize_timing")
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "vips"], check=True, capture_output=True,
                               text=True).stdout.split()
        subprocess.run(["cc", "-O2", "-std=c99", os.path.join(here, "vips_resize_timing.c"), "-o", timer] + flags,
                       check=True)
        pairs = [a for _, _, k in CASES for _, s in SIZES for a in (k, str(s))]

        rows = {}  # (name, size) -> lists of the rounds' figures
        for _ in range(rounds):
            many = ours(bench, ppm, runs, cores)
            one = ours(bench, ppm, runs, 1)
            vips = {}
            out = subprocess.run([timer, png, str(runs)] + pairs, check=True, capture_output=True, text=True).stdout
            for line in out.split("\n"):
                if line:
                    kernel, scale, ms, _ = line.split()
                    vips[(kernel, float(scale))] = float(ms)
            for name, pil, kernel in CASES:
                for size, scale in SIZES:
                    dst = (int(w * scale), int(h * scale))
                    p = best_of(runs, lambda: im.resize(dst, pil))
                    r = rows.setdefault((name, size), {k: [] for k in ("rgb", "rgba", "rgba1", "pil", "vips")})
                    r["rgb"].append(many[(name, size)])
                    r["rgba"].append(many[(name + "RGBA", size)])
                    r["rgba1"].append(one[(name + "RGBA", size)])
                    r["pil"].append(p)
                    r["vips"].append(vips[(kernel, scale)])

    print("6000 x 4000 with alpha in the fourth bytes; ours on %d threads and on 1, Pillow 1 thread, vips its own; "
          "medians of %d rounds (best of %d each), ms" % (cores, rounds, runs))
    print("%-9s %-6s %8s %8s %9s %9s %9s %8s %11s %9s" % ("filter", "size", "ours", "ours a", "ours a/1", "Pillow a",
                                                          "vips a", "a/none", "Pillow/1th", "vips/ours"))
    for name, _, _ in CASES:
        for size, _ in SIZES:
            m = {k: statistics.median(v) for k, v in rows[(name, size)].items()}
            print("%-9s %-6s %8.1f %8.1f %9.1f %9.1f %9.1f %8.2f %11.2f %9.2f"
                  % (name, size, m["rgb"], m["rgba"], m["rgba1"], m["pil"], m["vips"], m["rgba"] / m["rgb"],
                     m["pil"] / m["rgba1"], m["vips"] / m["rgba"]))
    print("targets: a/none <= 2; Pillow/1th and vips/ours above 1")


if __name__ == "__main__":
    main()
