#!/usr/bin/python3
"""The peak memory of a progressive JPEG load against the library's own
share.

A progressive (or multi-scan) file keeps every coefficient of the image
until its last scan is in: 2 bytes a sample, so 1.0 times the 24-bit pixels
for 4:2:0 and 2.0 times for 4:4:4. The plasma-with-noise image (6000 x 4000)
is written by cjpeg as progressive 4:4:4 and 4:2:0 at quality 90; each file
is loaded once by load_peak_bench (after a warm-up load of a 64 x 64 file of
the same kind) and decoded by the library alone (load_peak_bench
--bare-jpeg: rows read one at a time into one row buffer, as djpeg does; its
peak is the library's share). The growth of each over the pixels handed
back (6000 x 4000 x 3 bytes) is printed, and ours less the library's share,
whose goal is at most 1.2.

  /usr/bin/python3 bench/jpeg_progressive_peak.py [path/to/load_peak_bench] [--runs=N]
"""
import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peers import bench_and_runs, our_peak, plasma_noise_ppm, scratch_dir  # noqa: E402

GOAL = 1.2


def main():
    bench, runs = bench_and_runs("load_peak_bench", runs=3)
    with scratch_dir() as tmp:
        src, small = os.path.join(tmp, "src.ppm"), os.path.join(tmp, "small.ppm")
        plasma_noise_ppm(src)
        plasma_noise_ppm(small, 64, 64)
        print("progressive JPEG 6000 x 4000, peak growth over the pixels (medians of %d); goal: ours less "
              "the library's share <= %.2f" % (runs, GOAL))
        for name, sample in (("4:4:4", "1x1"), ("4:2:0", "2x2")):
            big, warm = os.path.join(tmp, "big.jpg"), os.path.join(tmp, "warm.jpg")
            for ppm, jpg in ((src, big), (small, warm)):
                with open(jpg, "wb") as out:
                    subprocess.run(["cjpeg", "-quality", "90", "-progressive", "-sample", sample, ppm], stdout=out,
                                   check=True)
            peaks = [our_peak([bench, big, warm]) for _ in range(runs)]
            pixels = peaks[0]["pixels"]
            ours = statistics.median(p["growth"] for p in peaks)
            bare = statistics.median(our_peak([bench, "--bare-jpeg", big])["growth"] for _ in range(runs))
            rest = (ours - bare) / pixels
            print("  %s  ours %.3f  the library alone %.3f  ours less the library's share %.3f%s"
                  % (name, ours / pixels, bare / pixels, rest, "  <-- above the goal" if rest > GOAL else ""))


if __name__ == "__main__":
    main()
