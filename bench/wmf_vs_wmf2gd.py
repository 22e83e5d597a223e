#!/usr/bin/python3
"""A Windows metafile of 20,000 polygons imported at 2000 x 2000 against
wmf2gd drawing the same file at the same size. The target: faster than
wmf2gd in the same run.

The file: a placeable metafile of 2000 x 2000 units, eight brushes and a
pen made once, then 20,000 five-point polygons scattered over the picture,
each selecting one of the brushes. wmf2gd writes JPEG (its cheapest
output); ours imports into a bitmap and stops there. Both are timed as whole
processes, in turn (ours, wmf2gd, ours, ...), best of the runs; the import
alone, inside one process, is shown too.

Usage: bench/wmf_vs_wmf2gd.py [path/to/metafile_bench] [--runs=N]
"""

import os
import random
import struct
import subprocess

from peers import bench_and_runs, best_of, our_times, scratch_dir

WMF2GD = "/usr/bin/wmf2gd"
SIZE, POLYGONS = 2000, 20000


def record(function, *words):
    return struct.pack("<IH", 3 + len(words), function) + struct.pack("<%dh" % len(words), *words)


def metafile():
    rnd = random.Random(5)
    body = [record(0x020B, 0, 0), record(0x020C, SIZE, SIZE)]  # window org, ext
    colours = [0xC03020, 0x20A040, 0x3050C0, 0xE0C030, 0x9040B0, 0x30B0B0, 0x606060, 0xF08020]
    for c in colours:  # CREATEBRUSHINDIRECT: style, colour, hatch
        body.append(struct.pack("<IHHIH", 7, 0x02FC, 0, c, 0))
    body.append(struct.pack("<IHHhhI", 8, 0x02FA, 0, 1, 0, 0x202020))  # CREATEPENINDIRECT
    body.append(record(0x012D, 8))  # select the pen
    for _ in range(POLYGONS):
        body.append(record(0x012D, rnd.randrange(8)))
        x, y = rnd.randrange(SIZE - 40), rnd.randrange(SIZE - 40)
        pts = []
        for _ in range(5):
            pts += [x + rnd.randrange(40), y + rnd.randrange(40)]
        body.append(record(0x0324, 5, *pts))
    body.append(struct.pack("<IH", 3, 0))  # end of file
    data = b"".join(body)
    biggest = max(struct.unpack_from("<I", r)[0] for r in body)
    header = struct.pack("<HHHIHHI", 1, 9, 0x300, (18 + len(data)) // 2, 9, biggest, 0)
    placeable = struct.pack("<IHhhhhHI", 0x9AC6CDD7, 0, 0, 0, SIZE, SIZE, 96, 0)
    checksum = 0
    for (w,) in struct.iter_unpack("<H", placeable[:20]):
        checksum ^= w
    placeable += struct.pack("<H", checksum)
    return placeable + header + data


def main():
    bench, runs = bench_and_runs("metafile_bench")
    with scratch_dir() as d:
        wmf = os.path.join(d, "polygons.wmf")
        with open(wmf, "wb") as f:
            f.write(metafile())
        inside = our_times(bench, runs, "--file=" + wmf)["WMF"]
        out = os.path.join(d, "out.jpg")
        ours = peer = float("inf")
        for _ in range(runs):
            ours = min(ours, best_of(1, lambda: subprocess.run([bench, "--once", "--file=" + wmf], check=True)))
            peer = min(peer, best_of(1, lambda: subprocess.run(
                [WMF2GD, "-t", "jpeg", "--maxwidth=%d" % SIZE, "--maxheight=%d" % SIZE, "--maxpect", "-o", out, wmf],
                check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)))
    print("20,000 polygons, 2000 x 2000")
    print("%-40s %9s %9s" % ("", "ms", "/wmf2gd"))
    print("%-40s %9.1f %9.2f" % ("ImportMetafile, whole process", ours, ours / peer))
    print("%-40s %9.1f %9.2f" % ("wmf2gd -t jpeg, whole process", peer, 1.0))
    print("%-40s %9.1f %9.2f" % ("ImportMetafile alone, in one process", inside, inside / peer))


if __name__ == "__main__":
    main()
