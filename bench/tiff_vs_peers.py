#!/usr/bin/python3
"""TIFF decoding speed against libtiff, Pillow and ImageMagick in one run.

Two 6000 x 4000 RGB TIFFs are made from one photo-like image with tiffcp:
LZW with horizontal differencing (lzw:2) and Deflate (zip). Ours reads each
from memory into bl24RGB, and loads it from the file through the component
(Deflate strips inflate on the settings' default of 4 threads, LZW strips on
one); libtiff decodes it with `tiffcp -c none` into a
file in /dev/shm; Pillow runs Image.open(f).load(); ImageMagick runs
`convert x.tif rgb:-` (to /dev/null). A 100-page file is then counted
(GetTIFFImageCount; Pillow's n_frames) and its last page's parameters read
(ParamsFromStream of page 100; Pillow's open, seek(99), size). Our walks
report the bytes they read, to show that no image data is touched. Each
time is the best of several runs; machines are shared, so only ratios taken
in one run mean anything.

With --peak, instead: a 6000 x 4000 photo-like image (ImageMagick's plasma
with noise) is written by tiffcp uncompressed, PackBits, LZW with horizontal
differencing and Deflate, 16 rows a strip, and each file is loaded once
through the component (tiff_bench --peak=F, the settings' threads); the
growth of the peak resident size is printed as a ratio to the bitmap's
bytes. Target: at most 1.05 for every compression.

Usage: bench/tiff_vs_peers.py [path/to/tiff_bench] [--runs=N] [--peak]
Run with /usr/bin/python3 (Debian's, which has python3-pil).
"""

import os
import subprocess
import sys
import tempfile

from PIL import Image

from peers import bench_and_runs, bench_runs, best_of, our_peak, photo_like, plasma_noise_saved, scratch_dir

CONVERT = "/usr/bin/convert"
TIFFCP = "/usr/bin/tiffcp"


def peak_goal(bench):
    with scratch_dir() as tmp:
        raw = os.path.join(tmp, "raw.tif")
        plasma_noise_saved(tmp, raw)
        print("peak memory of one load, 6000 x 4000 RGB plasma with noise, 16 rows a strip (target <= 1.05)")
        for kind, option in (("none", "none"), ("packbits", "packbits"), ("lzw2", "lzw:2"), ("deflate", "zip"),
                             ("deflate2", "zip:2")):
            path = os.path.join(tmp, kind + ".tif")
            subprocess.run([TIFFCP, "-c", option, "-r", "16", raw, path], check=True)
            peak = our_peak([bench, "--peak=" + path])
            print("  %-9s %6.1f MB file  growth %6.1f MB over %6.1f MB of pixels, ratio %.3f"
                  % (kind, os.path.getsize(path) / 1e6, peak["growth"] / 1e6, peak["pixels"] / 1e6, peak["ratio"]))
            os.remove(path)


def main():
    peak = "--peak" in sys.argv
    if peak:
        sys.argv.remove("--peak")
    bench, runs = bench_and_runs("tiff_bench")
    if peak:
        peak_goal(bench)
        return
    with scratch_dir() as tmp:
        raw = os.path.join(tmp, "raw.tif")
        photo_like(6000, 4000).save(raw)
        files = {}
        for kind, option in (("lzw2", "lzw:2"), ("deflate", "zip")):
            files[kind] = os.path.join(tmp, kind + ".tif")
            subprocess.run([TIFFCP, "-c", option, "-r", "16", raw, files[kind]], check=True)
        best, _ = bench_runs(bench, runs, ["--decode=" + ",".join(files.values())])
        shm = tempfile.mkdtemp(dir="/dev/shm") if os.path.isdir("/dev/shm") else tmp
        print("decode, 6000 x 4000 RGB (best of %d, ms)" % runs)
        for kind, path in files.items():
            ours = best["decode/" + os.path.basename(path)]
            load = best["load/" + os.path.basename(path)]
            out = os.path.join(shm, "copy.tif")
            t_lib = best_of(runs, lambda: subprocess.run([TIFFCP, "-c", "none", path, out], check=True))
            os.remove(out)
            t_pil = best_of(runs, lambda: Image.open(path).load())
            t_im = best_of(max(1, runs // 2), lambda: subprocess.run(
                [CONVERT, path, "rgb:-"], check=True, stdout=subprocess.DEVNULL))
            print("  %-8s ours %7.1f (file load %7.1f)  tiffcp -c none %7.1f (%.3f)  Pillow load %7.1f (%.3f)  "
                  "convert rgb:- %7.1f (%.3f)"
                  % (kind, ours, load, t_lib, ours / t_lib, t_pil, ours / t_pil, t_im, ours / t_im))
        if shm != tmp:
            os.rmdir(shm)

        pages = os.path.join(tmp, "pages.tif")
        frames = [Image.effect_noise((640, 480), 20 + i % 9).convert("RGB") for i in range(100)]
        frames[0].save(pages, save_all=True, append_images=frames[1:], compression="tiff_lzw")
        best, counters = bench_runs(bench, runs, ["--pages=" + pages])
        size = os.path.getsize(pages)

        def pil_last():
            im = Image.open(pages)
            im.seek(99)
            return im.size
        t_pil_count = best_of(runs, lambda: Image.open(pages).n_frames) * 1000
        t_pil_last = best_of(runs, pil_last) * 1000
        c, p = best["count/pages"], best["last-page-params/pages"]
        print("100 pages of 640 x 480, %d bytes (us)" % size)
        print("  count            ours %8.1f (read %d bytes)  Pillow n_frames %8.1f  ratio ours/Pillow %.3f"
              % (c, counters["count/pages"]["bytes_read"], t_pil_count, c / t_pil_count))
        print("  page 100 params  ours %8.1f (read %d bytes)  Pillow seek(99) %8.1f  ratio ours/Pillow %.3f"
              % (p, counters["last-page-params/pages"]["bytes_read"], t_pil_last, p / t_pil_last))


if __name__ == "__main__":
    main()
