#!/usr/bin/python3
"""ParamsFromFile over 1,000 PNGs carrying camera EXIF with maker notes,
against Pillow's Image.open(f).getexif() over the same files, in one run.

Each PNG (64 x 48) holds an eXIf chunk before its image data: IFD0 with
make, model, dates and resolution, an EXIF directory (exposure, aperture,
ISO, dates, user comment, lens) with a maker note, a GPS directory and an
interoperability directory. Half the maker notes are of the kind with a
signature and a TIFF header of their own, half a bare directory whose data
offsets count from the EXIF block's header. The bench program checks that
the EXIF was read before it times anything.

Usage: bench/exif_params_vs_pillow.py [path/to/exif_params_bench] [--runs=N]
Run with /usr/bin/python3 (Debian's, which has python3-pil).
"""

import os
import random
import struct
import sys

from PIL import Image

from peers import bench_and_runs, best_of, our_times, scratch_dir

TYPE_SIZE = {1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 7: 1, 8: 2, 9: 4, 10: 8}


def ascii(tag, text):
    raw = text.encode() + b"\0"
    return (tag, 2, len(raw), raw)


def shorts(tag, values, e):
    return (tag, 3, len(values), b"".join(struct.pack(e + "H", v) for v in values))


def longs(tag, values, e):
    return (tag, 4, len(values), b"".join(struct.pack(e + "I", v) for v in values))


def rationals(tag, pairs, e, signed=False):
    fmt = e + ("ii" if signed else "II")
    return (tag, 10 if signed else 5, len(pairs), b"".join(struct.pack(fmt, n, d) for n, d in pairs))


def undefined(tag, raw):
    return (tag, 7, len(raw), raw)


def link(tag, index):
    return (tag, 4, 1, ("link", index))


def ifd_size(entries):
    size = 2 + 12 * len(entries) + 4
    for _, typ, count, value in entries:
        n = count * TYPE_SIZE[typ]
        if not isinstance(value, tuple) and n > 4:
            size += n + (n & 1)
    return size


def build_ifd(entries, at, e, links=()):
    """One directory at offset at, its data behind it; values that are
    functions get the offset of their own data."""
    entries = sorted(entries, key=lambda x: x[0])
    out = bytearray(struct.pack(e + "H", len(entries)))
    data = bytearray()
    data_at = at + 2 + 12 * len(entries) + 4
    for tag, typ, count, value in entries:
        n = count * TYPE_SIZE[typ]
        if isinstance(value, tuple):
            raw = struct.pack(e + "I", links[value[1]])
        elif callable(value):
            raw = value(data_at + len(data))
        else:
            raw = value
        assert len(raw) == n, (tag, len(raw), n)
        if n <= 4:
            out += struct.pack(e + "HHI", tag, typ, count) + raw.ljust(4, b"\0")
        else:
            out += struct.pack(e + "HHII", tag, typ, count, data_at + len(data))
            data += raw + (b"\0" if n & 1 else b"")
    out += struct.pack(e + "I", 0)
    return bytes(out + data)


def build_tiff(dirs, little):
    """A TIFF structure of directories; link entries point at others."""
    e = "<" if little else ">"
    offsets, pos = [], 8
    for d in dirs:
        offsets.append(pos)
        pos += ifd_size(d)
    out = bytearray(b"II*\0" if little else b"MM\0*") + struct.pack(e + "I", 8)
    for d, at in zip(dirs, offsets):
        out += build_ifd(d, at, e, offsets)
    return bytes(out)


def nikon_note(rnd):
    """A note with a signature and a big-endian TIFF header of its own."""
    e = ">"
    inner = build_tiff([[undefined(1, b"0210"), shorts(2, [0, rnd.choice([100, 200, 400, 800])], e),
                         ascii(4, "FINE  "), ascii(5, "AUTO        "), ascii(7, "AF-S  "),
                         rationals(0x84, [(180, 10), (550, 10), (35, 10), (56, 10)], e),
                         longs(0x1D, [rnd.randrange(1 << 30)], e)]], little=False)
    return b"Nikon\0\x02\x10\0\0" + inner


def canon_note(rnd, e):
    """A bare directory whose data offsets count from the block's header."""
    entries = [shorts(1, [rnd.randrange(65536) for _ in range(40)], e), ascii(6, "Canon EOS Bench"),
               ascii(7, "Firmware Version 1.1.1"), longs(0xC, [rnd.randrange(1 << 31)], e),
               shorts(4, [rnd.randrange(65536) for _ in range(30)], e)]
    size = ifd_size(entries)
    return size, lambda at: build_ifd(entries, at, e)


def camera_exif(i, rnd):
    little = i % 2 == 1
    e = "<" if little else ">"
    nikon = i % 2 == 0
    if nikon:
        note = nikon_note(rnd)
        maker = (37500, 7, len(note), note)
        make, model = "NIKON CORPORATION", "NIKON D%d" % (700 + i % 100)
    else:
        size, fn = canon_note(rnd, e)
        maker = (37500, 7, size, fn)
        make, model = "Canon", "Canon EOS %dD" % (5 + i % 90)
    date = "2024:%02d:%02d %02d:%02d:%02d" % (1 + i % 12, 1 + i % 28, i % 24, i % 60, (i * 7) % 60)
    ifd0 = [ascii(271, make), ascii(272, model), shorts(274, [1 + i % 8], e), rationals(282, [(300, 1)], e),
            rationals(283, [(300, 1)], e), shorts(296, [2], e), ascii(305, "Firmware 1.0"), ascii(306, date),
            link(34665, 1), link(34853, 2)]
    exif = [rationals(33434, [(1, rnd.choice([60, 125, 250, 1000]))], e), rationals(33437, [(28 + i % 50, 10)], e),
            shorts(34850, [2], e), shorts(34855, [rnd.choice([100, 200, 400, 3200])], e),
            undefined(36864, b"0231"), ascii(36867, date), ascii(36868, date),
            rationals(37377, [(8, 1)], e, signed=True), rationals(37378, [(3, 1)], e),
            rationals(37380, [(-1, 3)], e, signed=True), shorts(37383, [5], e), shorts(37385, [16], e),
            rationals(37386, [(50 + i % 150, 1)], e), maker,
            undefined(37510, b"ASCII\0\0\0" + ("shot %d" % i).encode()),
            undefined(40960, b"0100"), shorts(40961, [1], e), longs(40962, [6000], e), longs(40963, [4000], e),
            link(40965, 3), shorts(41986, [0], e), shorts(41987, [0], e), ascii(42036, "Lens 24-70mm")]
    gps = [(0, 1, 4, b"\2\3\0\0"), ascii(1, "S" if i % 3 else "N"),
           rationals(2, [(i % 90, 1), (i % 60, 1), (1234 + i, 100)], e), ascii(3, "W" if i % 5 else "E"),
           rationals(4, [(i % 180, 1), (i % 60, 1), (4321 + i, 100)], e), (5, 1, 1, b"\0"),
           rationals(6, [(12345 + i, 100)], e), ascii(29, "2024:05:06")]
    interop = [ascii(1, "R98"), undefined(2, b"0100")]
    return build_tiff([ifd0, exif, gps, interop], little)


def make_files(folder, count=1000):
    rnd = random.Random(11)
    names = []
    for i in range(count):
        name = os.path.join(folder, "cam%04d.png" % i)
        Image.new("RGB", (64, 48), (i % 256, 80, 160)).save(name, exif=b"Exif\0\0" + camera_exif(i, rnd))
        names.append(name)
    return names


def main():
    bench, runs = bench_and_runs("exif_params_bench")
    with scratch_dir() as folder:
        names = make_files(folder)
        # Pillow reads the EXIF it is asked for; a file without any would
        # make the comparison empty.
        if Image.open(names[0]).getexif().get(271) is None:
            sys.exit("Pillow read no EXIF")
        ours = our_times(bench, runs, "--folder=" + folder)
        t_ours = ours["params"] / len(names) * 1000
        t_reader = ours["png-reader"] / len(names) * 1000
        t_pil = best_of(runs, lambda: [Image.open(n).getexif() for n in names]) / len(names) * 1000
        print("ParamsFromFile over %d PNGs with camera EXIF and maker notes, per file (us, best of %d)"
              % (len(names), runs))
        print("  ParamsFromFile %.1f   Pillow getexif %.1f   Pillow/ours %.2f" % (t_ours, t_pil, t_pil / t_ours))
        print("  the PNG reader alone, from memory: %.1f   Pillow/reader %.2f" % (t_reader, t_pil / t_reader))


if __name__ == "__main__":
    main()
