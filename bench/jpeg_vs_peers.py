#!/usr/bin/python3
"""JPEG speed against a bare libjpeg decode, Pillow and ImageMagick in one run.

  decode   a 6000 x 4000 baseline 4:2:0 JPEG (photo-like content, quality 90,
           written by Pillow): ours (ReadJPEGStream from memory), libjpeg
           alone into one buffer (JCS_EXT_BGR, ISLOW), Pillow's
           Image.open(...).load(), ImageMagick's `convert x.jpg rgb:-`
           (to /dev/null);
  preview  the same file with a 300 x 300 box asked (the reader picks 1/8),
           against our full load, Pillow's draft('RGB', (300, 300)) +
           load() and libjpeg alone at 1/8 (the entropy decoding of the
           whole file stays, which bounds what any 1/8 preview saves);
  params   ParamsFromFile over 1,000 small JPEGs carrying EXIF against
           Pillow's Image.open(f).size in a loop, per file.
Each time is the best of several runs; the machines are shared, so only
ratios taken in one run mean anything.

Usage: bench/jpeg_vs_peers.py [path/to/jpeg_bench] [--runs N]
Run with /usr/bin/python3 (Debian's, which has python3-pil).
"""

import json
import os
import random
import subprocess
import sys
import tempfile

from PIL import Image

from peers import best_of, photo_like

CONVERT = "/usr/bin/convert"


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
        t = b["real_time"]
        prev = result.get(name)
        if prev is None or t < prev[0]:
            result[name] = (t, b)
    return result


def exif_bytes(i):
    exif = Image.Exif()
    exif[0x010F] = "Camera maker %d" % (i % 7)
    exif[0x0110] = "Model %d" % (i % 11)
    exif[0x0112] = 1 + i % 8
    exif[0x011A] = 72
    exif[0x011B] = 72
    exif[0x0128] = 2
    exif[0x0131] = "firmware 1.%d" % (i % 5)
    exif[0x0132] = "2024:05:%02d 12:00:00" % (1 + i % 28)
    return exif.tobytes()


def main():
    bench = "build-bench/bench/jpeg_bench"
    runs = 5
    args = sys.argv[1:]
    if args and not args[0].startswith("--"):
        bench = args.pop(0)
    if "--runs" in args:
        runs = int(args[args.index("--runs") + 1])
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "photo.jpg")
        photo_like(6000, 4000).save(path, quality=90, subsampling=2, optimize=False, progressive=False)
        name = os.path.basename(path)

        print("decode, 6000 x 4000 baseline 4:2:0 (best of %d, ms)" % runs)
        ours = run_bench(bench, ["--decode=" + path], runs)
        t_ours = ours["ours/" + name][0]
        t_lib = ours["libjpeg/" + name][0]
        t_prev, b_prev = ours["preview300/" + name]
        t_lib8 = ours["libjpeg-eighth/" + name][0]
        t_pil = best_of(runs, lambda: Image.open(path).load())
        t_im = best_of(max(1, runs // 2), lambda: subprocess.run(
            [CONVERT, path, "rgb:-"], check=True, stdout=subprocess.DEVNULL))
        print("  ours %8.1f  libjpeg %8.1f  Pillow %8.1f  convert %8.1f   "
              "ours/libjpeg %.3f  ours/Pillow %.3f  ours/convert %.3f"
              % (t_ours, t_lib, t_pil, t_im, t_ours / t_lib, t_ours / t_pil, t_ours / t_im))

        def pil_draft():
            im = Image.open(path)
            im.draft("RGB", (300, 300))
            im.load()
        t_pil_draft = best_of(runs, pil_draft)
        print("preview, 300 x 300 asked (%d pixels wide): ours %.2f ms  Pillow draft %.2f ms  "
              "libjpeg at 1/8 %.2f ms   full/preview %.1f  ours/Pillow %.3f  (libjpeg full/eighth %.1f)"
              % (int(b_prev.get("width", 0)), t_prev, t_pil_draft, t_lib8, t_ours / t_prev, t_prev / t_pil_draft,
                 t_lib / t_lib8))

        folder = os.path.join(tmp, "many")
        os.mkdir(folder)
        rnd = random.Random(3)
        for i in range(1000):
            w, h = rnd.randrange(16, 400), rnd.randrange(16, 400)
            im = Image.new(rnd.choice(["RGB", "L"]), (w, h), rnd.randrange(256))
            im.save(os.path.join(folder, "f%04d.jpg" % i), quality=85, exif=exif_bytes(i))
        names = sorted(os.path.join(folder, n) for n in os.listdir(folder))
        params = run_bench(bench, ["--params=" + folder], runs)
        t_params = params["params"][0] / len(names) * 1000
        t_reader = params["params-reader"][0] / len(names) * 1000
        t_pil = best_of(runs, lambda: [Image.open(n).size for n in names]) / len(names) * 1000
        print("params, per file (us): ParamsFromFile %.1f  Pillow %.1f   Pillow/ours %.2f"
              % (t_params, t_pil, t_pil / t_params))
        print("  the JPEG reader alone, from memory: %.1f   Pillow/reader %.2f" % (t_reader, t_pil / t_reader))


if __name__ == "__main__":
    main()
