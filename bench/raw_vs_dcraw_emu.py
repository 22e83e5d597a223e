#!/usr/bin/python3
"""Camera-raw development and parameter reads against LibRaw's tools in one run.

A 6000 x 4000 (24-megapixel) 16-bit RGGB DNG is written by raw_bench
(--write-dng) and developed by ours (in-process from memory: develop/NAME;
and as a whole process: raw_bench --once) and by `dcraw_emu -w` (a whole
process, PPM to /dev/null), both with the same options: AHD, 8 bits, sRGB,
camera white balance. Target: ours within 1.1x of dcraw_emu.

Then 200 small DNGs with EXIF, GPS and a JPEG preview (raw_bench
--write-dngs) have their parameters read by ParamsFromFile (params/DIR,
never developing) and by one `raw-identify` process over all of them.
Target: ours not slower per file than raw-identify.

The processor unpacks and develops in its decode helper (a process per
unpacking), so whole processes are also timed by their CPU time, the
helpers' included: develop (raw_bench --once against dcraw_emu) and the
embedded previews of the 200 DNGs (raw_bench --previews-once, a helper per
file, against one `simple_dcraw -e` over all of them).

Each wall time is the best of several runs, each CPU time the median;
machines are shared, so only ratios taken in one run mean anything.

Usage: bench/raw_vs_dcraw_emu.py [path/to/raw_bench] [--runs=N]
Run with /usr/bin/python3.
"""

import glob
import os
import resource
import subprocess
import time

from peers import bench_and_runs, bench_runs, best_of, scratch_dir

DCRAW_EMU = "/usr/bin/dcraw_emu"
SIMPLE_DCRAW = "/usr/bin/simple_dcraw"
RAW_IDENTIFY = "/usr/bin/raw-identify"
FILES = 200


def process_times(runs, cmd):
    """Median CPU time (user and system, of the process and everything it
    waited for) and median wall time of runs runs of cmd, in ms."""
    cpu, wall = [], []
    for _ in range(runs):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        t = time.perf_counter()
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
        wall.append(time.perf_counter() - t)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu.append(after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime)
    cpu.sort()
    wall.sort()
    return cpu[len(cpu) // 2] * 1000, wall[len(wall) // 2] * 1000


def main():
    bench, runs = bench_and_runs("raw_bench", runs=3)
    with scratch_dir() as tmp:
        dng = os.path.join(tmp, "big.dng")
        subprocess.run([bench, "--write-dng=" + dng], check=True)
        folder = os.path.join(tmp, "cams")
        subprocess.run([bench, "--write-dngs=%s:%d" % (folder, FILES)], check=True)
        files = sorted(glob.glob(os.path.join(folder, "*.dng")))

        best, _ = bench_runs(bench, runs, ["--develop=" + dng, "--params=" + folder])

        def ours(prefix):
            """The best time of the benchmark named prefix (with its "/real_time")."""
            for name, ms in best.items():
                if name.startswith(prefix):
                    return ms
            return float("nan")

        develop = ours("develop/big.dng")
        once = best_of(runs, lambda: subprocess.run([bench, "--once=" + dng], check=True))
        emu = best_of(runs, lambda: subprocess.run([DCRAW_EMU, "-w", "-Z", "-", dng], check=True,
                                                  stdout=subprocess.DEVNULL))
        print("24-MP DNG developed, AHD 8-bit sRGB camera WB (best of %d, ms)" % runs)
        print("  ours in-process %9.1f" % develop)
        print("  ours as process %9.1f" % once)
        print("  dcraw_emu       %9.1f" % emu)
        print("  ratio process/dcraw_emu %.3f, in-process/dcraw_emu %.3f (target <= 1.1)" % (
            once / emu, develop / emu))

        once_cpu, once_wall = process_times(runs, [bench, "--once=" + dng])
        emu_cpu, emu_wall = process_times(runs, [DCRAW_EMU, "-w", "-Z", "-", dng])
        print("  as processes, median CPU (helpers included) / wall: ours %.1f / %.1f, dcraw_emu %.1f / %.1f" % (
            once_cpu, once_wall, emu_cpu, emu_wall))
        print("  CPU ratio ours/dcraw_emu %.3f" % (once_cpu / emu_cpu))

        prev_cpu, prev_wall = process_times(runs, [bench, "--previews-once=" + folder])
        thumbs = os.path.join(tmp, "thumbs")
        os.makedirs(thumbs)
        for f in files:
            os.symlink(f, os.path.join(thumbs, os.path.basename(f)))
        emu_e_cpu, emu_e_wall = process_times(
            runs, [SIMPLE_DCRAW, "-e"] + sorted(glob.glob(os.path.join(thumbs, "*.dng"))))
        print("embedded previews of %d DNGs, median per file (ms CPU / wall)" % len(files))
        print("  ours (raw_bench --previews-once) %7.3f / %7.3f" % (prev_cpu / len(files), prev_wall / len(files)))
        print("  simple_dcraw -e                  %7.3f / %7.3f" % (emu_e_cpu / len(files), emu_e_wall / len(files)))
        print("  CPU ratio ours/simple_dcraw %.3f" % (prev_cpu / emu_e_cpu))

        params = ours("params/cams")
        identify = best_of(runs, lambda: subprocess.run([RAW_IDENTIFY] + files, check=True,
                                                        stdout=subprocess.DEVNULL))
        print("parameters of %d DNGs (ms per file)" % len(files))
        if params == params:
            print("  ours ParamsFromFile %8.3f" % (params / len(files)))
        else:
            print("  ours ParamsFromFile   failed (the camera-raw reader is not in this build?)")
        print("  raw-identify        %8.3f" % (identify / len(files)))
        if params == params:
            print("  ratio %.3f (target <= 1)" % (params / identify))


if __name__ == "__main__":
    main()
