#!/usr/bin/python3
"""Saving a 24-bit 6000 x 4000 photo-like image as PostScript (RunLength,
JPEG) and PDF (JPEG, LZW): our whole process against ImageMagick's convert
with the matching -compress, on the same PPM in the same run, best of N.

  ours     pdf_save_bench --once=KIND,photo.ppm,out: the PPM loaded by the
           component, saved by SaveToFilePS / SaveToFilePDF;
  convert  convert photo.ppm -compress RLE|JPEG|LZW ps2:out / pdf:out.

Debian's ImageMagick policy forbids writing PS and PDF. The script runs
itself again in a private mount namespace (unshare) where a policy that
allows them is bound over the system's; both sides are timed in there, and
nothing outside the namespace changes.

Usage: bench/pdf_save_vs_imagemagick.py [path/to/pdf_save_bench] [--runs=N]
Run with /usr/bin/python3 (Debian's, which has python3-pil).
"""

import os
import subprocess
import sys
import time

from peers import bench_and_runs, photo_like, scratch_dir

POLICY = "/etc/ImageMagick-6/policy.xml"
ALLOWING = """<?xml version="1.0" encoding="UTF-8"?>
<policymap>
  <policy domain="resource" name="memory" value="2GiB"/>
  <policy domain="resource" name="map" value="4GiB"/>
  <policy domain="resource" name="area" value="1GP"/>
  <policy domain="resource" name="disk" value="8GiB"/>
</policymap>
"""

KINDS = [
    ("ps-rle", ["-compress", "RLE"], "ps2:"),
    ("ps-jpeg", ["-compress", "JPEG", "-quality", "75"], "ps2:"),
    ("pdf-jpeg", ["-compress", "JPEG", "-quality", "75"], "pdf:"),
    ("pdf-lzw", ["-compress", "LZW"], "pdf:"),
]


def in_namespace():
    """Runs this script again with the allowing policy bound over the
    system's, in a mount namespace of its own; answers its exit status."""
    if os.environ.get("PDF_SAVE_BENCH_NS") == "1" or not os.path.exists(POLICY):
        return None
    with scratch_dir() as tmp:
        policy = os.path.join(tmp, "policy.xml")
        with open(policy, "w") as f:
            f.write(ALLOWING)
        inner = "mount --bind %s %s && exec %s %s" % (
            policy, POLICY, sys.executable, " ".join("'%s'" % a for a in [os.path.abspath(__file__)] + sys.argv[1:]))
        env = dict(os.environ, PDF_SAVE_BENCH_NS="1")
        flags = ["-m"] if os.geteuid() == 0 else ["-r", "-m"]
        return subprocess.run(["unshare"] + flags + ["sh", "-c", inner], env=env).returncode


def timed(cmd):
    """Wall time in ms of one process; None when it failed."""
    t = time.perf_counter()
    if subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
        return None
    return (time.perf_counter() - t) * 1000


def main():
    status = in_namespace()
    if status is not None:
        sys.exit(status)
    bench, runs = bench_and_runs("pdf_save_bench", runs=3)
    with scratch_dir() as tmp:
        photo = os.path.join(tmp, "photo.ppm")
        photo_like(6000, 4000).save(photo)
        print("6000 x 4000 RGB, whole processes, best of %d" % runs)
        for kind, options, prefix in KINDS:
            ext = ".pdf" if prefix == "pdf:" else ".ps"
            ours_out = os.path.join(tmp, "ours" + ext)
            peer_out = os.path.join(tmp, "peer" + ext)
            ours = peer = float("inf")
            # Interleaved, so that a slow moment of the machine hits both.
            for _ in range(runs):
                t = timed([bench, "--once=%s,%s,%s" % (kind, photo, ours_out)])
                if t is None:
                    break
                ours = min(ours, t)
                t = timed(["convert", photo] + options + [prefix + peer_out])
                if t is None:
                    sys.exit("convert failed for %s" % kind)
                peer = min(peer, t)
            if ours == float("inf"):
                print("  %-9s ours failed (no writer in this build?)" % kind)
                continue
            print("  %-9s ours %7.0f ms %11d bytes   convert %7.0f ms %11d bytes   ratio %.2f"
                  % (kind, ours, os.path.getsize(ours_out), peer, os.path.getsize(peer_out), ours / peer))
            os.remove(ours_out)
            os.remove(peer_out)


if __name__ == "__main__":
    main()
