#!/usr/bin/python3
"""The peak memory of a whole-file load, format by format: the plasma-with-
noise image (6000 x 4000) written by the public tools in each format and
kind of compression, loaded once by load_peak_bench after a warm-up load of
the same kind at 64 x 64, and the growth of the peak printed over the bytes
of the pixels handed back. Ratios above the goal are marked.

  /usr/bin/python3 bench/load_peak_sweep.py [--only=TEXT] [--keep=FOLDER]
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peers import our_peak, plasma_noise_ppm  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(ROOT, "build-bench", "bench", "load_peak_bench")
GOAL = 1.2
CONVERT = "/usr/bin/convert"
ALPHA = ["-alpha", "set", "-channel", "A", "-fx", "(i+j)%256/255", "+channel"]

# name, file extension, how the file is made from the PPM source: a list of
# argument lists with {src}, {out}, {tmp} (a scratch file of the same stem).
KINDS = [
    ("PNG", "png", [[CONVERT, "{src}", "{out}"]]),
    ("PNG with alpha", "png", [[CONVERT, "{src}"] + ALPHA + ["{out}"]]),
    ("JPEG baseline", "jpg", [[CONVERT, "{src}", "-quality", "90", "{out}"]]),
    ("JPEG progressive", "jpg", [[CONVERT, "{src}", "-quality", "90", "-interlace", "Plane", "{out}"]]),
    ("TIFF none", "tif", [[CONVERT, "{src}", "-compress", "None", "{out}"]]),
    ("TIFF LZW", "tif", [[CONVERT, "{src}", "-compress", "LZW", "{out}"]]),
    ("TIFF Deflate", "tif", [[CONVERT, "{src}", "-compress", "Zip", "{out}"]]),
    ("TIFF Deflate, one strip", "tif", [[CONVERT, "{src}", "-compress", "Zip", "-define",
                                          "tiff:rows-per-strip=100000", "{out}"]]),
    ("TIFF JPEG", "tif", [[CONVERT, "{src}", "-compress", "JPEG", "{out}"]]),
    ("TIFF tiled LZW", "tif", [[CONVERT, "{src}", "-compress", "LZW", "-define", "tiff:tile-geometry=256x256",
                                "{out}"]]),
    ("TIFF with alpha", "tif", [[CONVERT, "{src}"] + ALPHA + ["-compress", "LZW", "{out}"]]),
    ("BMP", "bmp", [[CONVERT, "{src}", "BMP3:{out}"]]),
    ("Targa RLE", "tga", [[CONVERT, "{src}", "-compress", "RLE", "{out}"]]),
    ("PCX", "pcx", [[CONVERT, "{src}", "{out}"]]),
    ("PPM", "ppm", [["cp", "{src}", "{out}"]]),
    ("GIF", "gif", [[CONVERT, "{src}", "-colors", "256", "{out}"]]),
    ("PSD RLE", "psd", [[CONVERT, "{src}", "-compress", "RLE", "{out}"]]),
    ("WebP lossy", "webp", [["cwebp", "-quiet", "-q", "80", "{src}", "-o", "{out}"]]),
    ("WebP lossless", "webp", [["cwebp", "-quiet", "-lossless", "{src}", "-o", "{out}"]]),
    ("WebP lossy with alpha", "webp", [[CONVERT, "{src}"] + ALPHA + ["{tmp}.png"],
                                       ["cwebp", "-quiet", "-q", "80", "{tmp}.png", "-o", "{out}"]]),
    ("JPEG 2000 code stream, ratio 20", "j2k", [["opj_compress", "-i", "{src}", "-o", "{out}", "-r", "20"]]),
    ("JP2, ratio 20", "jp2", [["opj_compress", "-i", "{src}", "-o", "{out}", "-r", "20"]]),
    ("HEIF", "heic", [[CONVERT, "{src}", "{tmp}.png"], ["heif-enc", "-q", "50", "{tmp}.png", "-o", "{out}"]]),
    ("HD Photo", "jxr", [[CONVERT, "{src}", "BMP3:{tmp}.bmp"], ["JxrEncApp", "-i", "{tmp}.bmp", "-o", "{out}",
                                                                 "-q", "20"]]),
    ("DDS DXT1", "dds", [[CONVERT, "{src}", "-define", "dds:compression=dxt1", "-define", "dds:mipmaps=0",
                          "{out}"]]),
]


def make(steps, src, out):
    tmp = os.path.splitext(out)[0] + "-tmp"
    for step in steps:
        subprocess.run([a.format(src=src, out=out, tmp=tmp) for a in step], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for leftover in (tmp + ".png", tmp + ".bmp"):
        if os.path.exists(leftover):
            os.remove(leftover)


def main():
    only = next((a.split("=", 1)[1] for a in sys.argv[1:] if a.startswith("--only=")), "")
    keep = next((a.split("=", 1)[1] for a in sys.argv[1:] if a.startswith("--keep=")), "")
    folder = keep or tempfile.mkdtemp(prefix="peak-sweep-")
    os.makedirs(folder, exist_ok=True)
    try:
        src, small = os.path.join(folder, "src.ppm"), os.path.join(folder, "small.ppm")
        if not os.path.exists(src):
            plasma_noise_ppm(src)
        if not os.path.exists(small):
            plasma_noise_ppm(small, 64, 64)
        print("peak growth of one load over its pixels (MB of 10^6 bytes); goal <= %.2f" % GOAL)
        for i, (name, ext, steps) in enumerate(KINDS):
            if only and only.lower() not in name.lower():
                continue
            big = os.path.join(folder, "k%02d.%s" % (i, ext))
            warm = os.path.join(folder, "k%02d-warm.%s" % (i, ext))
            if not os.path.exists(big):
                make(steps, src, big)
            if not os.path.exists(warm):
                make(steps, small, warm)
            try:
                peak = our_peak([BENCH, big, warm])
            except subprocess.CalledProcessError:
                print("  %-32s load failed" % name)
                continue
            mark = "  <-- above the goal" if peak["ratio"] > GOAL else ""
            print("  %-32s %7.1f MB over %7.1f MB  ratio %.3f%s"
                  % (name, peak["growth"] / 1e6, peak["pixels"] / 1e6, peak["ratio"], mark))
    finally:
        if not keep:
            shutil.rmtree(folder)


if __name__ == "__main__":
    main()
