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

With --goal, instead: the plasma-with-noise image is written by tiffcp in
every layout the reader has a road for (uncompressed, LZW with and without
horizontal differencing, Deflate with and without it, PackBits, 16 rows a
strip; LZW with differencing in 256 x 256 tiles), and our whole load from
the file (tiff_bench --cpu=F, CPU time of all threads) is compared with a
bare libtiff read of the same strips or tiles into one RGB buffer of the
image (libtiff called through ctypes: TIFFReadEncodedStrip, or
TIFFReadEncodedTile and its rows copied into place) and with Pillow's
Image.open(f).load(), both with their allocator on huge pages. Medians of
--runs rounds (default 5); ours and the peers take turns. Targets: at most
1.05x bare libtiff, below Pillow. Then LZW encoding: our save of the same
pixels as LZW with horizontal differencing (tiff_bench --lzw-save=PPM)
against Pillow's save(compression="tiff_lzw", tiffinfo={317: 2}) of them.

Usage: bench/tiff_vs_peers.py [path/to/tiff_bench] [--runs=N] [--peak | --goal]
Run with /usr/bin/python3 (Debian's, which has python3-pil).
"""

import json
import os
import subprocess
import sys
import tempfile

from PIL import Image

from peers import (HUGE_PAGES_ENV, bench_and_runs, bench_runs, best_of, our_cpu_median, our_peak, photo_like,
                   pillow_cpu_median, plasma_noise_ppm, plasma_noise_saved, scratch_dir)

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


# A bare libtiff read: every strip or tile decoded by the library into one
# RGB buffer of the image, as CPU time of the process.
LIBTIFF_CPU = """
import ctypes, json, sys, time
lib = ctypes.CDLL("libtiff.so.6")
lib.TIFFOpen.restype = ctypes.c_void_p
lib.TIFFOpen.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
for f in ("TIFFClose",):
    getattr(lib, f).argtypes = [ctypes.c_void_p]
for f in ("TIFFIsTiled", "TIFFNumberOfStrips", "TIFFNumberOfTiles", "TIFFStripSize", "TIFFTileSize"):
    getattr(lib, f).argtypes = [ctypes.c_void_p]
for f in ("TIFFReadEncodedStrip", "TIFFReadEncodedTile"):
    getattr(lib, f).argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_void_p, ctypes.c_ssize_t]
    getattr(lib, f).restype = ctypes.c_ssize_t
lib.TIFFGetField.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_void_p]
path, runs = sys.argv[1].encode(), int(sys.argv[2])
libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
libc.malloc.argtypes = [ctypes.c_size_t]
libc.free.argtypes = [ctypes.c_void_p]
libc.memcpy.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t]
def field(t, tag):
    v = ctypes.c_uint32(0)
    lib.TIFFGetField(t, tag, ctypes.byref(v))
    return v.value
def once():
    t = lib.TIFFOpen(path, b"r")
    w, h = field(t, 256), field(t, 257)
    row = w * 3
    image = libc.malloc(row * h)
    if lib.TIFFIsTiled(t):
        tw, tl = field(t, 322), field(t, 323)
        tile = libc.malloc(lib.TIFFTileSize(t))
        across = (w + tw - 1) // tw
        for i in range(lib.TIFFNumberOfTiles(t)):
            lib.TIFFReadEncodedTile(t, i, tile, -1)
            x, y = (i % across) * tw, (i // across) * tl
            n = min(tw, w - x) * 3
            for r in range(min(tl, h - y)):
                libc.memcpy(image + (y + r) * row + x * 3, tile + r * tw * 3, n)
        libc.free(tile)
    else:
        at = 0
        strip = lib.TIFFStripSize(t)
        for i in range(lib.TIFFNumberOfStrips(t)):
            at += lib.TIFFReadEncodedStrip(t, i, image + at, min(strip, row * h - at))
    libc.free(image)
    lib.TIFFClose(t)
once()
times = []
for _ in range(runs):
    c = time.process_time()
    once()
    times.append(time.process_time() - c)
print(json.dumps(times))
"""


def libtiff_cpu_median(path, runs):
    out = subprocess.run(["/usr/bin/python3", "-c", LIBTIFF_CPU, path, str(runs)], check=True,
                         capture_output=True, text=True, env=HUGE_PAGES_ENV).stdout
    times = sorted(json.loads(out))
    return times[len(times) // 2] * 1000


PILLOW_LZW_SAVE = """
import io, json, sys, time
from PIL import Image
im = Image.open(sys.argv[1]).convert("RGB")
im.load()
times = []
for _ in range(int(sys.argv[2]) + 1):
    b = io.BytesIO()
    c = time.process_time()
    im.save(b, "TIFF", compression="tiff_lzw", tiffinfo={317: 2})
    times.append(time.process_time() - c)
times = sorted(times[1:])
print(json.dumps([times[len(times) // 2], b.tell()]))
"""


def goal(bench, runs):
    layouts = (("none", ["-c", "none", "-r", "16"]), ("lzw", ["-c", "lzw", "-r", "16"]),
               ("lzw2", ["-c", "lzw:2", "-r", "16"]), ("deflate", ["-c", "zip", "-r", "16"]),
               ("deflate2", ["-c", "zip:2", "-r", "16"]), ("packbits", ["-c", "packbits", "-r", "16"]),
               ("lzw2-tiled", ["-c", "lzw:2", "-t", "-w", "256", "-l", "256"]))
    with scratch_dir() as tmp:
        ppm = os.path.join(tmp, "src.ppm")
        plasma_noise_ppm(ppm)
        raw = os.path.join(tmp, "raw.tif")
        with Image.open(ppm) as im:
            im.save(raw)
        files = {}
        for kind, options in layouts:
            files[kind] = os.path.join(tmp, kind + ".tif")
            subprocess.run([TIFFCP] + options + [raw, files[kind]], check=True)
        os.remove(raw)
        rounds = {kind: [] for kind in files}
        for _ in range(runs):
            for kind, path in files.items():
                ours = our_cpu_median([bench, "--cpu=" + path], "cpu/", 3)
                lib = libtiff_cpu_median(path, 3)
                pil = pillow_cpu_median(path, "load", 3)
                rounds[kind].append((ours, lib, pil))
        print("load 6000 x 4000 RGB plasma with noise; CPU ms of all threads, medians of %d rounds" % runs)
        for kind, path in files.items():
            r = rounds[kind]
            med = lambda k: sorted(x[k] for x in r)[len(r) // 2]
            to_lib = sorted(x[0] / x[1] for x in r)[len(r) // 2]
            to_pil = sorted(x[0] / x[2] for x in r)[len(r) // 2]
            print("  %-10s %6.1f MB  ours %7.1f  bare libtiff %7.1f  Pillow %7.1f   ours/libtiff %.3f (<= 1.05)"
                  "  ours/Pillow %.3f (< 1.0)" % (kind, os.path.getsize(path) / 1e6, med(0), med(1), med(2),
                                                  to_lib, to_pil))
        save = []
        for _ in range(runs):
            ours = our_cpu_median([bench, "--lzw-save=" + ppm], "lzw-save/", 3)
            pil, size = json.loads(subprocess.run(["/usr/bin/python3", "-c", PILLOW_LZW_SAVE, ppm, "3"],
                                                  check=True, capture_output=True, text=True,
                                                  env=HUGE_PAGES_ENV).stdout)
            save.append((ours, pil * 1000))
        med = lambda k: sorted(x[k] for x in save)[len(save) // 2]
        ratio = sorted(x[0] / x[1] for x in save)[len(save) // 2]
        print("save as LZW with horizontal differencing; CPU ms, medians of %d rounds" % runs)
        print("  ours %7.1f  Pillow %7.1f (%.1f MB)   ours/Pillow %.3f (<= 1.0)" % (med(0), med(1), size / 1e6, ratio))


def main():
    peak = "--peak" in sys.argv
    if peak:
        sys.argv.remove("--peak")
    want_goal = "--goal" in sys.argv
    if want_goal:
        sys.argv.remove("--goal")
    bench, runs = bench_and_runs("tiff_bench")
    if peak:
        peak_goal(bench)
        return
    if want_goal:
        goal(bench, runs)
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
