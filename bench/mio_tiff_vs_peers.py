#!/usr/bin/python3
"""All pages of a 100-page 2000 x 2000 24-bit TIFF into the multi-image
container (ImageCacheSize 10) against ImageMagick's `convert f.tif null:`.

The file is one photo-like page (LZW with horizontal differencing) repeated
100 times with tiffcp. Ours reports the load time and its peak memory above
the resident set before the load, also in pages (the target: at most 12);
ImageMagick's time is the best of the runs of `convert f.tif null:`, with a
policy file of its own (MAGICK_CONFIGURE_PATH) that raises the system's
resource limits: under Debian's policy it cannot hold 100 such pages. The
benchmark program runs each load in a process of its own, so that the peak
of one run is not the peak of the last.

Usage: bench/mio_tiff_vs_peers.py [path/to/mio_tiff_bench] [--runs=N]
Run with /usr/bin/python3 (Debian's, which has python3-pil).
"""

import json
import os
import subprocess

from peers import bench_and_runs, best_of, photo_like, scratch_dir

CONVERT = "/usr/bin/convert"
TIFFCP = "/usr/bin/tiffcp"


def ours(bench, tif):
    out = subprocess.run([bench, "--pages=" + tif, "--cache=10", "--benchmark_format=json"],
                         check=True, capture_output=True, text=True).stdout
    b = [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"][0]
    return b["real_time"], b


def main():
    bench, runs = bench_and_runs("mio_tiff_bench", runs=3)
    # 100 pages of 11.4 MiB decoded; the file itself goes to disk, not
    # /dev/shm, whatever the machine's memory.
    with scratch_dir() as d:
        page = os.path.join(d, "page.tif")
        photo_like(2000, 2000).save(page, compression="tiff_lzw")
        tif = os.path.join(os.environ.get("TMPDIR", "/tmp"), "mio_bench_100.tif")
        subprocess.run([TIFFCP, "-c", "lzw:2"] + [page] * 100 + [tif], check=True)
        try:
            best, detail = float("inf"), None
            for _ in range(runs):
                t, b = ours(bench, tif)
                if t < best:
                    best, detail = t, b
            with open(os.path.join(d, "policy.xml"), "w") as f:
                f.write('<policymap>\n'
                        '  <policy domain="resource" name="memory" value="8GiB"/>\n'
                        '  <policy domain="resource" name="map" value="8GiB"/>\n'
                        '  <policy domain="resource" name="disk" value="16GiB"/>\n'
                        '  <policy domain="resource" name="area" value="1GP"/>\n'
                        '</policymap>\n')
            env = dict(os.environ, MAGICK_CONFIGURE_PATH=d)
            im = best_of(runs, lambda: subprocess.run([CONVERT, tif, "null:"], check=True, env=env))
            print("pages: %d" % detail["pages"])
            print("ours (load all pages into the container): %.0f ms" % best)
            print("ImageMagick convert f.tif null:          %.0f ms" % im)
            print("ratio ours / ImageMagick: %.2f" % (best / im))
            print("peak above start: %.1f MB = %.1f pages of %.1f MB (target: at most 12)"
                  % (detail["peak_over_start_MB"], detail["peak_in_pages"], detail["page_MB"]))
        finally:
            os.unlink(tif)


if __name__ == "__main__":
    main()
