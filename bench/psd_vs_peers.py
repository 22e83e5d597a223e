#!/usr/bin/python3
"""Photoshop document reading against ImageMagick and Pillow in one run.

A photo-like 6000 x 4000 RGB image (plasma plus noise) is made and written
by ImageMagick as an 8-bit PackBits PSD. Its merged image is read by ours
(from memory in-process, and as a whole process: psd_bench --once), by
`convert x.psd[0] rgb:-` (a whole process, output to /dev/null) and by
Pillow's Image.open(f).load() (in-process, and as a whole /usr/bin/python3
process for the fair pair).

Then each side reads the file once in a fresh process, in turns, and the
medians of --runs such reads are compared: the CPU time of all the
process's threads over the read alone (psd_bench --measure=; Pillow's
time.process_time() around open + load), and how far the peak resident
size grew over the pixels (ours: 3 bytes a pixel; Pillow keeps 4). Pillow
runs with glibc's allocator on huge pages (GLIBC_TUNABLES=
glibc.malloc.hugetlb=1), as our bitmaps are, so that only the decoders
are compared. Targets: CPU at most 1.0x Pillow, growth at most 1.2x the
pixels.

Then a 4000 x 3000 document of 100 layers (each 600 x 450, RGBA, raw, with
noise so nothing compresses) is made from that flattened copy by putting a
layer section before the same merged image; TPelmoraIO.ParamsFromFile of
both is timed, with the bytes each read took from its file: the layered one
must stay within 1.5 times the flattened one.

Last, a 4000 x 3000 document of three layers of its size (psd_bench
--write-layered) is loaded with PSD_LoadLayers into a view of layers
(psd_bench --layers-peak), --runs times, and the median peak growth is
printed over the pixels the loaded layers hold (target: at most those
pixels and one layer more).

Each time is the best of several runs; machines are shared, so only ratios
taken in one run mean anything.

Usage: bench/psd_vs_peers.py [path/to/psd_bench] [--runs=N]
Run with /usr/bin/python3 (Debian's, which has python3-pil).
"""

import os
import random
import statistics
import struct
import subprocess

from PIL import Image

from peers import HUGE_PAGES_ENV, bench_and_runs, bench_runs, best_of, scratch_dir

CONVERT = "/usr/bin/convert"
PYTHON = "/usr/bin/python3"

# One read by Pillow in a fresh process, measured as psd_bench --measure=
# measures ours.
PILLOW_MEASURE = r"""
import sys, time
from PIL import Image

def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return -1

with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
start = status("VmRSS")
t = time.process_time()
im = Image.open(sys.argv[1])
im.load()
cpu = (time.process_time() - t) * 1000
print("cpu_ms=%.3f growth=%d pixels=%d" % (cpu, status("VmHWM") - start, im.width * im.height * 3))
"""


def measured(cmd, env=None):
    """The fields of a "key=value ..." line a measuring process prints."""
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, env=env).stdout
    return {k: float(v) for k, v in (f.split("=") for f in out.split())}


def medians(bench, path, runs):
    """Ours and Pillow's medians (cpu_ms, growth over pixels) of runs
    fresh-process reads taken in turns."""
    env = HUGE_PAGES_ENV
    ours, pil = [], []
    for _ in range(runs):
        ours.append(measured([bench, "--measure=" + path]))
        pil.append(measured([PYTHON, "-c", PILLOW_MEASURE, path], env))

    def med(rs):
        return (statistics.median(r["cpu_ms"] for r in rs),
                statistics.median(r["growth"] / r["pixels"] for r in rs))
    return med(ours), med(pil)


def sections(data):
    """Offsets of a PSD's pieces: (end of header + colour data + resources,
    start of the layer section length, start of the merged image)."""
    pos = 26
    pos += 4 + struct.unpack(">I", data[pos:pos + 4])[0]
    pos += 4 + struct.unpack(">I", data[pos:pos + 4])[0]
    layers_at = pos
    merged_at = pos + 4 + struct.unpack(">I", data[pos:pos + 4])[0]
    return layers_at, merged_at


def layer_section(count, width, height):
    """A layer and mask section of count RGBA layers with raw noise."""
    rnd = random.Random(11)
    plane = bytes(rnd.randrange(256) for _ in range(width * height))
    records, channels = bytearray(), bytearray()
    for i in range(count):
        top, left = (i * 23) % 2500, (i * 37) % 3400
        records += struct.pack(">iiiiH", top, left, top + height, left + width, 4)
        for cid in (-1, 0, 1, 2):
            records += struct.pack(">hI", cid, 2 + width * height)
        name = b"layer %d" % i
        extra = struct.pack(">II", 0, 0) + bytes([len(name)]) + name
        extra += b"\0" * (-len(extra) % 4)
        records += b"8BIMnorm" + bytes([255, 0, 0, 0]) + struct.pack(">I", len(extra)) + extra
        for c in range(4):
            channels += struct.pack(">H", 0) + plane[c:] + plane[:c]
    info = struct.pack(">h", count) + records + channels
    info += b"\0" * (len(info) % 2)
    body = struct.pack(">I", len(info)) + info + struct.pack(">I", 0)
    return struct.pack(">I", len(body)) + body


def main():
    bench, runs = bench_and_runs("psd_bench")
    with scratch_dir() as tmp:
        png = os.path.join(tmp, "photo.png")
        subprocess.run([CONVERT, "-seed", "7", "-size", "6000x4000", "plasma:fractal", "-attenuate", "0.5",
                        "+noise", "Gaussian", "-depth", "8", "-quality", "10", png], check=True)
        big = os.path.join(tmp, "photo.psd")
        subprocess.run([CONVERT, png, "-depth", "8", "-compress", "RLE", big], check=True)
        with open(big, "rb") as f:
            data = f.read()
        depth, mode = struct.unpack(">HH", data[22:26])
        _, merged_at = sections(data)
        compression = struct.unpack(">H", data[merged_at:merged_at + 2])[0]
        print("input: %s, %d bytes, depth %d, mode %d, merged compression %d"
              % (os.path.basename(big), len(data), depth, mode, compression))

        best, _ = bench_runs(bench, runs, ["--decode=" + big])
        ours = best["decode/photo.psd"]
        load = best["load/photo.psd"]
        t_once = best_of(runs, lambda: subprocess.run([bench, "--once=" + big], check=True))
        t_im = best_of(max(1, runs // 2), lambda: subprocess.run(
            [CONVERT, big + "[0]", "rgb:-"], check=True, stdout=subprocess.DEVNULL))
        t_pil = best_of(runs, lambda: Image.open(big).load())
        t_pil_proc = best_of(runs, lambda: subprocess.run(
            [PYTHON, "-c", "import sys; from PIL import Image; Image.open(sys.argv[1]).load()", big], check=True))
        print("merged image, 6000 x 4000 RGB PackBits (best of %d, ms)" % runs)
        print("  in-process: ours %7.1f (file load %7.1f)   Pillow load %7.1f   ours/Pillow %.3f"
              % (ours, load, t_pil, ours / t_pil))
        print("  processes:  ours --once %7.1f   convert [0] rgb:- %7.1f (%.3f)   python3 Pillow load %7.1f (%.3f)"
              % (t_once, t_im, t_once / t_im, t_pil_proc, t_once / t_pil_proc))
        (o_cpu, o_mem), (p_cpu, p_mem) = medians(bench, big, runs)
        print("  one read a process, medians of %d: CPU ms ours %7.1f   Pillow (huge pages) %7.1f   "
              "ours/Pillow %.3f (target at most 1.0)" % (runs, o_cpu, p_cpu, o_cpu / p_cpu))
        print("  peak growth over the pixels: ours %.3f (target at most 1.2)   Pillow %.3f"
              % (o_mem, p_mem))

        # The flattened copy at 4000 x 3000, and the same with 100 layers.
        flat = os.path.join(tmp, "flat.psd")
        subprocess.run([CONVERT, png, "-crop", "4000x3000+0+0", "+repage", "-depth", "8",
                        "-compress", "RLE", flat], check=True)
        with open(flat, "rb") as f:
            fdata = f.read()
        layers_at, merged_at = sections(fdata)
        layered = os.path.join(tmp, "layered.psd")
        with open(layered, "wb") as f:
            f.write(fdata[:layers_at] + layer_section(100, 600, 450) + fdata[merged_at:])
        best, counters = bench_runs(bench, runs, ["--params=" + layered + "," + flat])
        t_layered, t_flat = best["params/layered.psd"], best["params/flat.psd"]
        print("ParamsFromFile, 4000 x 3000 (best of %d, us)" % runs)
        for name, t in (("layered.psd", t_layered), ("flat.psd", t_flat)):
            c = counters.get("params/" + name, {})
            print("  %-12s %9.1f   read %d of %d bytes" % (name, t, c.get("bytes_read", -1), c.get("file_bytes", -1)))
        print("  100 layers / flattened: %.3f (target below 1.5)" % (t_layered / t_flat))

        three = os.path.join(tmp, "three.psd")
        subprocess.run([bench, "--write-layered=" + three], check=True)
        peaks = [measured([bench, "--layers-peak=" + three]) for _ in range(runs)]
        growth = statistics.median(p["growth"] for p in peaks)
        document, layer = peaks[0]["document"], peaks[0]["layer"]
        print("layers into a view, 4000 x 3000, three layers of its size (median of %d)" % runs)
        print("  peak growth %.1f MB over the layers' %.1f MB: %.3f (target at most %.3f: one layer more)"
              % (growth / 1e6, document / 1e6, growth / document, (document + layer) / document))


if __name__ == "__main__":
    main()
