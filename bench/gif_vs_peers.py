#!/usr/bin/python3
"""GIF decoding speed against Pillow and ImageMagick in one run.

A 4000 x 3000 256-colour GIF (photo-like content reduced by Pillow) is
decoded by ours into bl24RGB and into bl8p (NativePixelFormat), by Pillow's
Image.open(f).convert('RGB') and Image.open(f).load(), and by ImageMagick's
`convert x.gif rgb:-` (to /dev/null). A 100-frame 640 x 480 animation is
counted (DeleteGIFFrame with -1, as the dialogs do; Pillow's n_frames) and
its last frame read as stored (ours from the file; Pillow's seek and load,
which also composes). Each time is the best of several
runs; the machines are shared, so only ratios taken in one run mean
anything.

With --goal, instead: a 6000 x 4000 photo-like image (ImageMagick's plasma
with noise), reduced to 256 colours and saved as GIF by Pillow, is decoded
into bl24RGB from the file (gif_bench --cpu) and by Pillow's
Image.open(f).convert('RGB'); the medians of 5 CPU times (all threads) are
compared, Pillow run with its allocator on huge pages
(GLIBC_TUNABLES=glibc.malloc.hugetlb=1) as our bitmaps are. The peak memory
of one decode (gif_bench --peak) is printed as a ratio to the bitmap's bytes.
Targets: CPU ours/Pillow at most 1.0, peak at most 1.2.

Usage: bench/gif_vs_peers.py [path/to/gif_bench] [--runs=N] [--goal]
Run with /usr/bin/python3 (Debian's, which has python3-pil).
"""

import json
import os
import subprocess
import sys

from PIL import Image

from peers import (bench_and_runs, best_of, our_cpu_median, our_peak, photo_like, pillow_cpu_median,
                   plasma_noise_saved, print_cpu_goal, scratch_dir)

CONVERT = "/usr/bin/convert"


def goal(bench, runs):
    with scratch_dir() as tmp:
        path = os.path.join(tmp, "photo.gif")
        plasma_noise_saved(tmp, path, lambda im: im.quantize(256))
        ours = our_cpu_median([bench, "--cpu=" + path], "cpu-rgb24", runs)
        pil = pillow_cpu_median(path, "rgb", runs)
        peak = our_peak([bench, "--peak=" + path])
        print_cpu_goal("GIF 6000 x 4000, 256 colours", path, runs, "bl24RGB", ours, "Pillow convert('RGB')", pil,
                       peak, 1.2)


def main():
    if "--goal" in sys.argv:
        sys.argv.remove("--goal")
        bench, runs = bench_and_runs("gif_bench")
        goal(bench, runs)
        return
    bench, runs = bench_and_runs("gif_bench")
    with scratch_dir() as tmp:
        path = os.path.join(tmp, "photo.gif")
        photo_like(4000, 3000).quantize(256).save(path)
        # Both benchmarks share the file name, so they are told apart by kind.
        names = {}
        out = subprocess.run([bench, "--decode=" + path, "--benchmark_format=json",
                              "--benchmark_repetitions=%d" % runs, "--benchmark_min_time=0.05"],
                             check=True, capture_output=True, text=True).stdout
        for b in json.loads(out)["benchmarks"]:
            if b.get("run_type") != "iteration":
                continue
            kind = b["run_name"].split("/")[0]
            names[kind] = min(names.get(kind, float("inf")), b["real_time"])
        anim = os.path.join(tmp, "anim.gif")
        noise = [Image.effect_noise((640, 480), 20 + i % 9).convert("P") for i in range(100)]
        noise[0].save(anim, save_all=True, append_images=noise[1:], duration=40, loop=0)
        out = subprocess.run([bench, "--animation=" + anim, "--benchmark_format=json",
                              "--benchmark_repetitions=%d" % runs, "--benchmark_min_time=0.05"],
                             check=True, capture_output=True, text=True).stdout
        for b in json.loads(out)["benchmarks"]:
            if b.get("run_type") == "iteration":
                kind = b["run_name"].split("/")[0]
                names[kind] = min(names.get(kind, float("inf")), b["real_time"])
        t_rgb, t_8p = names["rgb24"], names["native8p"]
        t_pil_rgb = best_of(runs, lambda: Image.open(path).convert("RGB"))
        t_pil_load = best_of(runs, lambda: Image.open(path).load())
        t_im = best_of(max(1, runs // 2), lambda: subprocess.run(
            [CONVERT, path, "rgb:-"], check=True, stdout=subprocess.DEVNULL))
        print("decode, 4000 x 3000, 256 colours (best of %d, ms)" % runs)
        print("  ours bl24RGB %8.1f   Pillow convert('RGB') %8.1f   ratio ours/Pillow %.3f"
              % (t_rgb, t_pil_rgb, t_rgb / t_pil_rgb))
        print("  ours bl8p    %8.1f   Pillow load()         %8.1f   ratio ours/Pillow %.3f"
              % (t_8p, t_pil_load, t_8p / t_pil_load))
        print("  ours bl24RGB %8.1f   convert rgb:-         %8.1f   ratio ours/convert %.3f"
              % (t_rgb, t_im, t_rgb / t_im))

        def pil_last():
            im = Image.open(anim)
            im.seek(im.n_frames - 1)
            im.load()
        t_pil_count = best_of(runs, lambda: Image.open(anim).n_frames)
        t_pil_last = best_of(runs, pil_last)
        print("animation, 100 frames of 640 x 480 (ms)")
        print("  count      ours %8.1f   Pillow n_frames %8.1f   ratio ours/Pillow %.3f"
              % (names["count"], t_pil_count, names["count"] / t_pil_count))
        print("  last frame ours %8.1f   Pillow seek+load %7.1f   ratio ours/Pillow %.3f"
              % (names["last-frame"], t_pil_last, names["last-frame"] / t_pil_last))


if __name__ == "__main__":
    main()
