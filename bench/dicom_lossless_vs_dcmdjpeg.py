#!/usr/bin/python3
"""Lossless JPEG DICOM decoding against dcmdjpeg in one run.

A 2048 x 2048 16-bit grey image (a smooth gradient with noise, as a CT or
radiograph compresses), compressed by `dcmcjpeg +e1` (first-order
prediction, selection value 1). Timed as whole processes, each the best of
several runs:
  ours      dicom_lossless_bench --once=FILE: the DICOM reader loads the file
            (data set, frame decode, window) into a bitmap;
  dcmdjpeg  `dcmdjpeg FILE OUT`: decodes and writes the native file.
The in-process times of the reader (load/) and of the frame decoder alone
(frame/) follow. The machines are shared, so only ratios taken in one run
mean anything.

Usage: bench/dicom_lossless_vs_dcmdjpeg.py [path/to/dicom_lossless_bench] [--runs=N]
"""

import json
import os
import random
import struct
import subprocess

from peers import bench_and_runs, best_of, scratch_dir

W = H = 2048


def make_image(path):
    """Little endian 16-bit samples: gradient, a slow wave and noise."""
    rnd = random.Random(29)
    rows = []
    noise = [rnd.randrange(-180, 181) for _ in range(W + 97)]
    for y in range(H):
        base = 9000 + y * 11
        off = (y * 37) % 97
        rows.append(struct.pack("<%dH" % W, *[
            max(0, min(65535, base + x * 7 + ((x + y) % 256) * 9 + noise[x + off])) for x in range(W)]))
    with open(path, "wb") as f:
        f.write(b"".join(rows))


def make_dicom(tmp):
    raw = os.path.join(tmp, "image.raw")
    make_image(raw)
    dump = os.path.join(tmp, "image.dump")
    with open(dump, "w") as f:
        f.write("(0002,0010) UI =LittleEndianExplicit\n"
                "(0008,0016) UI =SecondaryCaptureImageStorage\n(0008,0018) UI 1.2.3.4.5\n"
                "(0028,0002) US 1\n(0028,0004) CS MONOCHROME2\n"
                "(0028,0010) US %d\n(0028,0011) US %d\n"
                "(0028,0100) US 16\n(0028,0101) US 16\n(0028,0102) US 15\n(0028,0103) US 0\n"
                "(7fe0,0010) OW =%s\n" % (H, W, raw))
    native = os.path.join(tmp, "native.dcm")
    subprocess.run(["dump2dcm", "--write-xfer-little", dump, native], check=True, capture_output=True)
    sv1 = os.path.join(tmp, "sv1.dcm")
    subprocess.run(["dcmcjpeg", "+e1", native, sv1], check=True, capture_output=True)
    return sv1


def bench_times(bench, runs, *extra):
    """The best time in ms of each benchmark, by its full name."""
    cmd = [bench, "--benchmark_format=json", "--benchmark_repetitions=%d" % runs, "--benchmark_min_time=0.05"]
    out = subprocess.run(cmd + list(extra), check=True, capture_output=True, text=True).stdout
    times = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") == "iteration":
            times[b["run_name"]] = min(times.get(b["run_name"], float("inf")), b["real_time"])
    return times


def main():
    bench, runs = bench_and_runs("dicom_lossless_bench")
    with scratch_dir() as tmp:
        sv1 = make_dicom(tmp)
        out = os.path.join(tmp, "out.dcm")
        print("2048 x 2048 16-bit grey, lossless SV1, %.1f MB compressed (best of %d, ms)"
              % (os.path.getsize(sv1) / 1e6, runs))
        ours = best_of(runs, lambda: subprocess.run([bench, "--once=" + sv1], check=True))
        dcmtk = best_of(runs, lambda: subprocess.run(["dcmdjpeg", sv1, out], check=True))
        print("  processes: ours --once %7.1f   dcmdjpeg %7.1f   ours/dcmdjpeg %.3f" % (ours, dcmtk, ours / dcmtk))
        times = bench_times(bench, runs, "--decode=" + sv1)
        print("  in process: load %7.1f   frame decoder alone %7.1f"
              % (times["load/sv1.dcm"], times["frame/sv1.dcm"]))


if __name__ == "__main__":
    main()
