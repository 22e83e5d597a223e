#!/usr/bin/python3
"""A 16-bit DICOM frame loaded by ours against DCMTK's windowed decode.

dicom_bench --write-large= writes a 6000 x 4000 frame of 16 bits allocated,
12 stored (a ramp with noise), with a rescale but no window, so that both
sides window it from its own samples. Then, in turns, --runs times each:
our load as a whole process (dicom_bench --once=: TPelmoraIO.LoadFromFile,
the frame windowed onto 16 bits) and `dcm2pnm +Wm` (its min-max window) into
a file in the scratch folder. Each process is measured by the kernel
(wait4): CPU time of all its threads (user + system) and its peak resident
size; the peak of the same program on a 16 x 8 frame is taken off (the
program and its libraries), and the growth is shown over the frame's
pixels (2 bytes a pixel). DCMTK runs with
glibc's allocator on huge pages (GLIBC_TUNABLES=glibc.malloc.hugetlb=1), as
our bitmaps are. The medians of the rounds are printed with their ratios.
Targets: CPU at most 1.1x dcm2pnm, our peak at most 1.2x the pixels.

Machines are shared: only ratios taken in one run mean anything.

Usage: bench/dicom_vs_dcmtk.py [path/to/dicom_bench] [--runs=N]
"""

import os
import statistics
import struct
import subprocess

from peers import HUGE_PAGES_ENV, bench_and_runs, scratch_dir

DCM2PNM = "/usr/bin/dcm2pnm"
PIXEL_BYTES = 6000 * 4000 * 2


def measured(cmd, env=None):
    """(CPU ms of all threads, peak resident bytes) of one whole process."""
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, env=env)
    _, status, usage = os.wait4(proc.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit("failed: %s" % " ".join(cmd))
    return (usage.ru_utime + usage.ru_stime) * 1000, usage.ru_maxrss * 1024


def tiny_frame(path):
    """A 16 x 8 frame of the large one's kind, for the programs' own peak."""
    def el(group, element, vr, value):
        if vr == "OW":
            return struct.pack("<HH", group, element) + b"OW\0\0" + struct.pack("<I", len(value)) + value
        return struct.pack("<HH", group, element) + vr.encode() + struct.pack("<H", len(value)) + value
    us = lambda v: struct.pack("<H", v)
    meta = el(2, 0x10, "UI", b"1.2.840.10008.1.2.1\0")
    meta = el(2, 0, "UL", struct.pack("<I", len(meta))) + meta
    ds = (el(0x28, 2, "US", us(1)) + el(0x28, 4, "CS", b"MONOCHROME2 ") + el(0x28, 0x10, "US", us(8))
          + el(0x28, 0x11, "US", us(16)) + el(0x28, 0x100, "US", us(16)) + el(0x28, 0x101, "US", us(12))
          + el(0x28, 0x102, "US", us(11)) + el(0x28, 0x103, "US", us(0))
          + el(0x7FE0, 0x10, "OW", b"".join(us(i * 29 & 0xFFF) for i in range(128))))
    with open(path, "wb") as f:
        f.write(b"\0" * 128 + b"DICM" + meta + ds)


def main():
    bench, runs = bench_and_runs("dicom_bench")
    with scratch_dir() as tmp:
        frame = os.path.join(tmp, "frame.dcm")
        subprocess.run([bench, "--write-large=" + frame], check=True)
        tiny = os.path.join(tmp, "tiny.dcm")
        tiny_frame(tiny)
        out = os.path.join(tmp, "frame.pgm")
        ours, dcmtk = [], []
        for _ in range(runs):
            ours.append(measured([bench, "--once=" + frame]))
            dcmtk.append(measured([DCM2PNM, "+Wm", frame, out], HUGE_PAGES_ENV))
        o_base = measured([bench, "--once=" + tiny])[1]
        d_base = measured([DCM2PNM, "+Wm", tiny, out], HUGE_PAGES_ENV)[1]
        o_cpu = statistics.median(c for c, _ in ours)
        d_cpu = statistics.median(c for c, _ in dcmtk)
        o_peak = (statistics.median(p for _, p in ours) - o_base) / PIXEL_BYTES
        d_peak = (statistics.median(p for _, p in dcmtk) - d_base) / PIXEL_BYTES
        print("6000 x 4000 16-bit frame (12 bits stored, no window), %.1f MB; medians of %d, whole processes"
              % (os.path.getsize(frame) / 1e6, runs))
        print("  CPU ms: ours %8.1f   dcm2pnm +Wm %8.1f   ours/dcm2pnm %.3f (target <= 1.1)"
              % (o_cpu, d_cpu, o_cpu / d_cpu))
        print("  peak growth over the pixels: ours %.3f (target <= 1.2)   dcm2pnm %.3f" % (o_peak, d_peak))


if __name__ == "__main__":
    main()
