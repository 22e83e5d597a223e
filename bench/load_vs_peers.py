#!/usr/bin/python3
"""Loading speed against reading the file and against Pillow, in the same run.

One 24-bit 6000 x 4000 file per format and source: BMP, binary PPM and
headerless raw RGB written by our own writer through load_bench --write-input; run-length Targa and PCX
written by ImageMagick from a photo-like image and from an image of long runs
(a posterised gradient). Timed:
  read          the whole file into a new buffer (the floor no loader goes below);
  reader        the format's reader through the dispatcher's 8192-byte buffered
                stream, into a new bitmap;
  LoadFromFile  the I/O component's whole road (detection, stream, reader);
  Pillow        Image.open(path).load() (raw: Image.frombytes of the file's bytes);
  ImageMagick   `convert path rgb:-` (Targa and PCX only).
Each time is the best of several runs, Pillow timed between two runs of ours.
The machines this runs on are shared, so only ratios taken in one run mean
anything. The file lies in /dev/shm when there is one, so that the disk does
not enter. Targets: LoadFromFile/read at most 2 (BMP, PPM, raw), Pillow/LoadFromFile
above 1, and for Targa and PCX ImageMagick/LoadFromFile above 1.

With --pcx-goal, instead: a 6000 x 4000 photo-like image (ImageMagick's
plasma with noise) saved by Pillow as 24-bit run-length PCX is read by our
reader through the buffered stream (load_bench --cpu, ReaderCPU) and by
Pillow's Image.open(f).load(); the medians of N CPU times (all threads) are
compared, Pillow run with its allocator on huge pages
(GLIBC_TUNABLES=glibc.malloc.hugetlb=1) as our bitmaps are. The peak memory
of one read (load_bench --peak) is printed as a ratio to the bitmap's
bytes. Targets: CPU ours/Pillow at most 1.0, peak at most 1.2.

Usage: bench/load_vs_peers.py [--bench=PATH] [--runs=N] [--pcx-goal]
Run with /usr/bin/python3 (Debian's, which has python3-pil). PATH defaults to
build-bench/bench/load_bench (cmake -DBL_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release).
"""

import json
import os
import subprocess
import sys
import tempfile

from PIL import Image

from peers import best_of, our_cpu_median, our_peak, photo_like, pillow_cpu_median, plasma_noise_saved, print_cpu_goal

CONVERT = "/usr/bin/convert"
# (label, load_bench format, extension, source): "ours" is load_bench's own
# image and writer; "photo" and "runs" are made by ImageMagick.
FORMATS = [("BMP", "bmp", ".bmp", "ours"), ("PPM", "ppm", ".ppm", "ours"),
           ("TGA RLE, photo", "tga", ".tga", "photo"), ("TGA RLE, long runs", "tga", ".tga", "runs"),
           ("PCX, photo", "pcx", ".pcx", "photo"), ("PCX, long runs", "pcx", ".pcx", "runs"),
           ("headerless raw RGB", "raw", ".raw", "ours")]


def make_input(bench, fmt, source, path, tmp):
    if source == "ours":
        subprocess.run([bench, "--format=" + fmt, "--write-input=" + path], check=True)
        return
    src = os.path.join(tmp, "src.ppm")
    if source == "photo":
        photo_like(6000, 4000).save(src)
    else:
        subprocess.run([CONVERT, "-size", "4000x6000", "gradient:red-blue", "-rotate", "90", "-posterize", "12",
                        "-depth", "8", "ppm:" + src], check=True)
    extra = ["-compress", "RLE"] if fmt == "tga" else []
    subprocess.run([CONVERT, src] + extra + ["-type", "TrueColor", path], check=True)
    os.remove(src)



def ours(bench, fmt, path, runs):
    out = subprocess.run(
        [bench, "--format=" + fmt, "--input=" + path, "--benchmark_format=json",
         "--benchmark_repetitions=%d" % runs, "--benchmark_min_time=0.01"],
        check=True, capture_output=True, text=True).stdout
    result = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        if b.get("error_occurred"):
            sys.exit("%s: %s failed: %s" % (bench, b["run_name"], b.get("error_message", "")))
        name = b["run_name"].split("/")[0]
        result[name] = min(result.get(name, float("inf")), b["real_time"])
    return result


def pillow_load(path):
    if path.endswith(".raw"):
        # Headerless: Pillow takes the bytes with the size and mode given.
        with open(path, "rb") as f:
            Image.frombytes("RGB", (6000, 4000), f.read())
        return
    with Image.open(path) as im:
        im.load()


def pcx_goal(bench, runs):
    with tempfile.TemporaryDirectory(dir="/dev/shm" if os.path.isdir("/dev/shm") else None) as tmp:
        path = os.path.join(tmp, "photo.pcx")
        plasma_noise_saved(tmp, path)
        cmd = [bench, "--format=pcx", "--input=" + path]
        ours = our_cpu_median(cmd + ["--cpu"], "ReaderCPU", runs)
        pil = pillow_cpu_median(path, "load", runs)
        peak = our_peak(cmd + ["--peak"])
        print_cpu_goal("PCX 24-bit RLE 6000 x 4000", path, runs, "reader", ours, "Pillow load()", pil, peak, 1.2)


def main():
    runs = 5
    here = os.path.dirname(os.path.abspath(__file__))
    bench = os.path.join(here, "..", "build-bench", "bench", "load_bench")
    for a in sys.argv[1:]:
        if a.startswith("--runs="):
            runs = int(a.split("=", 1)[1])
        elif a.startswith("--bench="):
            bench = a.split("=", 1)[1]
    if not os.access(bench, os.X_OK):
        sys.exit("no %s: build with -DBL_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release" % bench)
    if "--pcx-goal" in sys.argv:
        pcx_goal(bench, runs)
        return
    tmp_root = "/dev/shm" if os.path.isdir("/dev/shm") else None
    for label, fmt, ext, source in FORMATS:
        with tempfile.TemporaryDirectory(dir=tmp_root) as tmp:
            path = os.path.join(tmp, "in" + ext)
            make_input(bench, fmt, source, path, tmp)
            w, h = 6000, 4000
            pillow_load(path)  # warm the page cache and Pillow's imports
            ms = ours(bench, fmt, path, runs)
            pil = best_of(runs, lambda: pillow_load(path))
            again = ours(bench, fmt, path, runs)
            for k in ms:
                ms[k] = min(ms[k], again[k])
            print("%s, 24-bit %d x %d, %.1f MB; best of %d runs" % (label, w, h, os.path.getsize(path) / 1e6, runs))
            print("  %-26s %9s %8s %12s" % ("", "ms", "/ read", "Pillow/this"))
            read = ms["ReadFile"]
            rows = [("read file into memory", read), ("reader (buffered stream)", ms["Reader"]),
                    ("LoadFromFile", ms["LoadFromFile"]), ("Pillow open().load()", pil)]
            if source != "ours":
                im = best_of(max(1, runs // 2), lambda: subprocess.run(
                    [CONVERT, path, "rgb:-"], check=True, stdout=subprocess.DEVNULL))
                rows.append(("convert rgb:-", im))
            for name, t in rows:
                print("  %-26s %9.1f %8.2f %12.2f" % (name, t, t / read, pil / t))
            if source != "ours":
                print("  ImageMagick/LoadFromFile %.2f" % (im / ms["LoadFromFile"]))


if __name__ == "__main__":
    main()
