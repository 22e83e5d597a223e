#!/usr/bin/python3
"""Saving a 24-bit 6000 x 4000 photo-like image as JPEG at quality 75, 4:2:0:
our writer (WriteJPEGStream into memory) against Pillow's save(quality=75)
into memory, on the same pixels in the same run; time and file size.

Usage: bench/jpeg_save_vs_pillow.py [path/to/jpeg_save_bench] [--runs=N]
Run with /usr/bin/python3 (Debian's, which has python3-pil).
"""

import io
import json
import os
import subprocess

from PIL import Image

from peers import bench_and_runs, best_of, our_times, photo_like, scratch_dir


def main():
    bench, runs = bench_and_runs("jpeg_save_bench")
    with scratch_dir() as tmp:
        path = os.path.join(tmp, "photo.ppm")
        im = photo_like(6000, 4000)
        im.save(path)
        times = our_times(bench, runs, "--input=" + path)
        t_ours = times["q75-420"]
        # The size comes from one save of ours: the same settings every run.
        out = subprocess.run([bench, "--input=" + path, "--benchmark_format=json",
                              "--benchmark_min_time=0.01"], check=True, capture_output=True, text=True).stdout
        size_ours = int(json.loads(out)["benchmarks"][0]["bytes"])
        buf = io.BytesIO()

        def save():
            buf.seek(0)
            buf.truncate()
            im.save(buf, "JPEG", quality=75)
        t_pil = best_of(runs, save)
        size_pil = buf.tell()
        print("JPEG save, 6000 x 4000, quality 75, 4:2:0 (best of %d)" % runs)
        print("  ours %8.1f ms %10d bytes   Pillow %8.1f ms %10d bytes   time ours/Pillow %.3f  size ours/Pillow %.4f"
              % (t_ours, size_ours, t_pil, size_pil, t_ours / t_pil, size_ours / size_pil))


if __name__ == "__main__":
    main()
