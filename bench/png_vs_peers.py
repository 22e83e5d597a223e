#!/usr/bin/python3
"""PNG speed against a bare libpng decode, Pillow and ImageMagick in one run.

  decode   24-bit and 32-bit 6000 x 4000 PNGs (photo-like content, written by
           Pillow): ours (ReadPNGStream from memory), libpng alone into one
           buffer, Pillow's Image.open(...).load(), ImageMagick's
           `convert x.png rgb:-` (to /dev/null);
  params   ParamsFromFile over 1,000 small PNGs against Pillow's
           Image.open(f).size in a loop, per file; and of the 24-bit image
           with its data cut into 8 KB IDAT chunks (as libpng writes) and a
           text chunk behind them, one file;
  encode   our writer at its default parameters (compression level 5, no
           filter) and with every filter, against Pillow's save at
           compress_level=5 (adaptive filters), time and file size.
Each time is the best of several runs; the machines are shared, so only
ratios taken in one run mean anything.

--params-goal times parameters only: ParamsFromFile over 1,000 small PNGs
and over 1,000 small JPEGs carrying EXIF, each against Pillow's
Image.open(f).size over the same files, and the large PNG with 8 KB image
data chunks. Our program and Pillow take turns (--runs N rounds, default
11); each round gives a ratio ours/Pillow and the median ratio is printed
(target at most 1.0 for the folders).

Usage: bench/png_vs_peers.py [path/to/png_bench] [--runs N] [--params-goal]
Run with /usr/bin/python3 (Debian's, which has python3-pil).
"""

import io
import json
import os
import random
import struct
import subprocess
import sys
import tempfile
import zlib

from PIL import Image

from peers import bench_runs, best_of, photo_like

CONVERT = "/usr/bin/convert"


def photo_like_mode(mode, w, h):
    """The shared photo-like image, with an alpha gradient for "RGBA"."""
    im = photo_like(w, h)
    if mode == "RGBA":
        alpha = Image.linear_gradient("L").resize((w, h))
        im.putalpha(alpha)
    return im


def small_idats(src, dst, size=8192):
    """src's chunks with the image data cut into chunks of size bytes and a
    tEXt chunk after them, so that a reader walks thousands of headers."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = open(src, "rb").read()
    at, head, idat, tail = 8, [], [], []
    while at < len(raw):
        length, kind = struct.unpack(">I4s", raw[at:at + 8])
        data = raw[at + 8:at + 8 + length]
        at += 12 + length
        if kind == b"IDAT":
            idat.append(data)
        elif kind != b"IEND":
            (tail if idat else head).append(chunk(kind, data))
    data = b"".join(idat)
    with open(dst, "wb") as f:
        f.write(raw[:8] + b"".join(head))
        for i in range(0, len(data), size):
            f.write(chunk(b"IDAT", data[i:i + size]))
        f.write(b"".join(tail) + chunk(b"tEXt", b"Comment\0after the image data") + chunk(b"IEND", b""))
    return len(data) // size + 1


def run_bench(bench, args, runs):
    out = subprocess.run([bench] + args + ["--benchmark_format=json",
                                           "--benchmark_repetitions=%d" % runs,
                                           "--benchmark_report_aggregates_only=false"],
                         check=True, capture_output=True, text=True).stdout
    result = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") == "aggregate":
            continue
        name = b["run_name"] if "run_name" in b else b["name"]
        t = b["real_time"] / b["iterations"] if b.get("time_unit") is None else b["real_time"]
        prev = result.get(name)
        if prev is None or t < prev[0]:
            result[name] = (t, b)
    return result


def small_pngs(folder):
    """1,000 small PNGs of every colour type, a third with a text chunk."""
    from PIL import PngImagePlugin
    os.mkdir(folder)
    rnd = random.Random(3)
    for i in range(1000):
        w, h = rnd.randrange(16, 400), rnd.randrange(16, 400)
        im = Image.new(rnd.choice(["RGB", "RGBA", "L", "P"]), (w, h))
        info = None
        if i % 3 == 0:
            info = PngImagePlugin.PngInfo()
            info.add_text("Comment", "file %d" % i)
        im.save(os.path.join(folder, "f%04d.png" % i), pnginfo=info, dpi=(72 + i % 5, 72))
    return sorted(os.path.join(folder, n) for n in os.listdir(folder))


def small_jpegs(folder):
    """1,000 small JPEGs (colour and grey) carrying EXIF from a camera."""
    os.mkdir(folder)
    rnd = random.Random(3)
    for i in range(1000):
        exif = Image.Exif()
        exif[0x010F] = "Camera maker %d" % (i % 7)
        exif[0x0110] = "Model %d" % (i % 11)
        exif[0x0112] = 1 + i % 8
        exif[0x011A] = 72
        exif[0x011B] = 72
        exif[0x0128] = 2
        exif[0x0132] = "2024:05:%02d 12:00:00" % (1 + i % 28)
        w, h = rnd.randrange(16, 400), rnd.randrange(16, 400)
        im = Image.new(rnd.choice(["RGB", "L"]), (w, h), rnd.randrange(256))
        im.save(os.path.join(folder, "f%04d.jpg" % i), quality=85, exif=exif.tobytes())
    return sorted(os.path.join(folder, n) for n in os.listdir(folder))


def browsed_pngs(folder, count=1000):
    """count PNGs of 50 KB to 5 MB (sizes spread evenly on a log scale), as
    cameras and screenshots give: twelve photo-like pictures, half with
    Pillow's 64 KB image data chunks and half cut into 8 KB ones as libpng
    writes them, each file with a text of its own before the image data and
    EXIF and a text behind them."""
    os.mkdir(folder)
    bases = []
    for i in range(12):
        # A noisy RGB picture compresses to about 1.35 bytes a pixel.
        target = 50e3 * (100 ** (i / 11))
        pixels = max(1, int(target / 1.35))
        w = max(16, int((pixels * 4 / 3) ** 0.5))
        h = max(16, pixels // w)
        src = os.path.join(folder, "base%02d.png" % i)
        photo_like(w, h).save(src, compress_level=6)
        if i % 2:
            cut = src + ".8k"
            small_idats(src, cut)
            os.replace(cut, src)
        bases.append(open(src, "rb").read())
        os.remove(src)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    exif = (b"II*\0\x08\0\0\0\x01\0\x0f\x01\x02\0\x04\0\0\0Cam\0\0\0\0\0")
    names = []
    for n in range(count):
        raw = bases[n % len(bases)]
        ihdr_end = 8 + 25
        idat_end = raw.rindex(b"IEND") - 4
        body = (raw[:ihdr_end] + chunk(b"tEXt", b"Title\0picture %d" % n) + raw[ihdr_end:idat_end] +
                chunk(b"eXIf", exif) + chunk(b"tEXt", b"Comment\0behind the data") + raw[idat_end:])
        name = os.path.join(folder, "f%04d.png" % n)
        with open(name, "wb") as f:
            f.write(body)
        names.append(name)
    return names


def params_goal(bench, rounds):
    """Parameters only, ours against Pillow's Image.open(f).size, in turns:
    the median of the ratios of each round."""
    with tempfile.TemporaryDirectory() as tmp:
        cases = []
        for label, make in (("PNG", small_pngs), ("JPEG", small_jpegs)):
            folder = os.path.join(tmp, label.lower())
            names = make(folder)
            cases.append(("1,000 small %ss" % label, ["--params=" + folder, "--benchmark_filter=^params$"],
                          "params", names, 3))
        # The Open dialog's panel: header-only reads of camera-sized files,
        # against the full read these files took before.
        folder = os.path.join(tmp, "browsed")
        names = browsed_pngs(folder)
        print("1,000 PNGs of %.0f KB to %.1f MB, %.0f MB in all" % (
            min(os.path.getsize(n) for n in names) / 1e3, max(os.path.getsize(n) for n in names) / 1e6,
            sum(os.path.getsize(n) for n in names) / 1e6))
        cases.append(("1,000 browsed PNGs, header only", ["--params=" + folder, "--benchmark_filter=^params-header$"],
                      "params-header", names, 3))
        cases.append(("1,000 browsed PNGs, full read", ["--params=" + folder, "--benchmark_filter=^params$"],
                      "params", names, 3))
        src = os.path.join(tmp, "src.png")
        photo_like(6000, 4000).save(src, compress_level=6)
        large = os.path.join(tmp, "idat8k.png")
        chunks = small_idats(src, large)
        os.remove(src)
        cases.append(("one %.1f MB PNG, %d IDAT chunks" % (os.path.getsize(large) / 1e6, chunks),
                      ["--params-large=" + large], "params-large/idat8k.png", [large], 50))
        print("parameters only, %d rounds of ours then Pillow's Image.open(f).size; per file" % rounds)
        for title, args, name, names, pil_runs in cases:
            ours, pil, ratios = [], [], []
            for _ in range(rounds):
                t_ours = bench_runs(bench, 1, args)[0][name] / len(names)
                t_pil = best_of(pil_runs, lambda: [Image.open(n).size for n in names]) / len(names)
                ours.append(t_ours)
                pil.append(t_pil)
                ratios.append(t_ours / t_pil)

            def median(v):
                return sorted(v)[len(v) // 2]
            print("  %-34s ours %8.2f us  Pillow %8.2f us   median ratio ours/Pillow %.3f  (range %.3f-%.3f)"
                  % (title, median(ours) * 1000, median(pil) * 1000, median(ratios), min(ratios), max(ratios)))


def main():
    bench = "build-bench/bench/png_bench"
    runs = 5
    args = sys.argv[1:]
    if args and not args[0].startswith("--"):
        bench = args.pop(0)
    if "--runs" in args:
        runs = int(args[args.index("--runs") + 1])
    if "--params-goal" in args:
        params_goal(bench, runs if "--runs" in args else 11)
        return
    with tempfile.TemporaryDirectory() as tmp:
        files = {}
        for mode, label in (("RGB", "24-bit"), ("RGBA", "32-bit")):
            path = os.path.join(tmp, "%s.png" % label)
            photo_like_mode(mode, 6000, 4000).save(path, compress_level=6)
            files[label] = path

        print("decode, 6000 x 4000 (best of %d, ms)" % runs)
        ours = run_bench(bench, ["--decode=" + ",".join(files.values())], runs)
        for label, path in files.items():
            name = os.path.basename(path)
            t_ours = ours["ours/" + name][0]
            t_lib = ours["libpng/" + name][0]
            t_pil = best_of(runs, lambda: Image.open(path).load())
            t_im = best_of(max(1, runs // 2), lambda: subprocess.run(
                [CONVERT, path, "rgb:-"], check=True, stdout=subprocess.DEVNULL))
            print("  %-7s ours %8.1f  libpng %8.1f  Pillow %8.1f  convert %8.1f   "
                  "ours/libpng %.3f  ours/Pillow %.3f  ours/convert %.3f"
                  % (label, t_ours, t_lib, t_pil, t_im, t_ours / t_lib, t_ours / t_pil, t_ours / t_im))

        folder = os.path.join(tmp, "many")
        names = small_pngs(folder)
        params = run_bench(bench, ["--params=" + folder], runs)
        t_ours = params["params"][0] / len(names) * 1000
        t_reader = params["params-reader"][0] / len(names) * 1000
        t_pil = best_of(runs, lambda: [Image.open(n).size for n in names]) / len(names) * 1000
        print("params, per file (us): ParamsFromFile %.1f  Pillow %.1f   Pillow/ours %.2f" % (t_ours, t_pil, t_pil / t_ours))
        print("  the PNG reader alone, from memory: %.1f   Pillow/reader %.2f" % (t_reader, t_pil / t_reader))

        large = os.path.join(tmp, "idat8k.png")
        chunks = small_idats(files["24-bit"], large)
        t_ours = run_bench(bench, ["--params-large=" + large], runs)["params-large/idat8k.png"][0]
        t_pil = best_of(runs * 20, lambda: Image.open(large).size)
        print("params of one %.0f MB PNG with %d IDAT chunks (ms): ParamsFromFile %.3f  Pillow %.3f   "
              "ours/Pillow %.1f" % (os.path.getsize(large) / 1e6, chunks, t_ours, t_pil, t_ours / t_pil))

        print("encode at the default level 5 (best of %d)" % runs)
        enc = run_bench(bench, ["--encode=" + ",".join(files.values())], runs)
        for label, path in files.items():
            t_ours, b = enc["encode/" + os.path.basename(path)]
            size_ours = b["bytes"]
            im = Image.open(path)
            im.load()
            buf = io.BytesIO()

            def save():
                buf.seek(0)
                buf.truncate()
                im.save(buf, "PNG", compress_level=5)
            t_pil = best_of(runs, save)
            size_pil = buf.tell()
            print("  %-7s ours %8.1f ms %10d bytes  Pillow %8.1f ms %10d bytes   time ours/Pillow %.3f  "
                  "size ours/Pillow %.3f" % (label, t_ours, size_ours, t_pil, size_pil, t_ours / t_pil,
                                              size_ours / size_pil))
            t_all, b_all = enc["encode-all-filters/" + os.path.basename(path)]
            print("  %-7s with every filter (ioPNG_FILTER_ALL): %8.1f ms %10d bytes   time ours/Pillow %.3f  "
                  "size ours/Pillow %.3f" % (label, t_all, b_all["bytes"], t_all / t_pil, b_all["bytes"] / size_pil))


if __name__ == "__main__":
    main()
