#!/usr/bin/python3
"""WebP decoding and lossless encoding against libwebp's own tools and Pillow
in one run.

A photo-like 4000 x 3000 image with an alpha gradient is written as a PAM
and encoded by cwebp twice: lossy (-q 80) and lossless. Each file is then
loaded by ours as a whole process (webp_bench --once-load: the program's
TPelmoraIO.LoadFromFile, bl24RGB with an alpha channel) and by
`dwebp -pam` (a whole process writing its PAM to /dev/null), and by Pillow's
Image.open(f).load() (in-process, and as a whole /usr/bin/python3 process).
The in-process times of our reader and load (webp_bench --decode) are
printed beside them.

Lossless encoding: ours (webp_bench --once-encode: the program loads a PPM
and saves it through the library's simple lossless call) against
`cwebp -lossless -q 70 -m 4` on the same PPM. The simple call encodes at
quality 70 and method 4 with the default options; the script checks that
both files are byte for byte the same, which shows the same work was done.

Against the bare library (--goal): 6000 x 4000 photo-like files (lossless and
lossy, with and without alpha, and lossy with a noisy alpha plane) loaded by
ours (webp_bench --once-load) and decoded by the library alone (webp_bench
--once-bare: the file read whole, decoded into one buffer) as whole
processes, the peer with its allocator on huge pages too
(GLIBC_TUNABLES=glibc.malloc.hugetlb=1), ours both without and with that
setting (with it, the library's own buffers inside our process get huge
pages as the peer's do); the median of the runs of the CPU
time of all threads, and of how far the resident set grew from before the
file was read (webp_bench --peak-load / --peak-bare), in units of the loaded
image's pixels (bl24RGB and its alpha channel: four bytes a pixel). The
library's own share is the bare decode's growth less its output buffer and
the file it read; ours less that share is what the load adds.

Each time is the best of several runs; machines are shared, so only ratios
taken in one run mean anything.

Usage: bench/webp_vs_peers.py [path/to/webp_bench] [--runs=N] [--goal]
Run with /usr/bin/python3 (Debian's, which has python3-pil).
"""

import os
import statistics
import subprocess
import sys

from PIL import Image

from peers import HUGE_PAGES_ENV, bench_and_runs, bench_runs, best_of, photo_like, scratch_dir

PYTHON = "/usr/bin/python3"
W, H = 4000, 3000


def usage(cmd, env=None):
    """CPU time of all threads (ms) of one whole process, and its output."""
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, text=True)
    out = proc.stdout.read()
    _, status, ru = os.wait4(proc.pid, 0)
    if status != 0:
        sys.exit("%s failed" % " ".join(cmd))
    return (ru.ru_utime + ru.ru_stime) * 1000, out


def goal(bench, runs):
    gw, gh = 6000, 4000
    peer_env = HUGE_PAGES_ENV
    with scratch_dir() as tmp:
        photo = photo_like(gw, gh)
        rgba = photo.copy()
        rgba.putalpha(Image.linear_gradient("L").resize((gw, gh)))
        # Noise in the alpha plane: its chunk is most of the file, and the
        # library reads it from the first row to the last.
        noisy = photo.copy()
        noisy.putalpha(Image.effect_noise((gw, gh), 64))
        both = (("lossless", ["-lossless"]), ("lossy", ["-q", "80"]))
        print("6000 x 4000, ours (load) against the bare library, medians of %d" % runs)
        for mode, im, kinds in (("RGB", photo, both), ("RGBA", rgba, both), ("RGBA noisy", noisy, both[1:])):
            channels = 3 if mode == "RGB" else 4
            pam = os.path.join(tmp, mode.replace(" ", "-") + ".pam")
            with open(pam, "wb") as f:
                f.write(b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL 255\nTUPLTYPE %s\nENDHDR\n"
                        % (gw, gh, channels, b"RGB" if channels == 3 else b"RGB_ALPHA"))
                f.write(im.tobytes())
            for kind, opts in kinds:
                path = os.path.join(tmp, "%s-%s.webp" % (kind, mode.replace(" ", "-")))
                subprocess.run(["cwebp", "-quiet"] + opts + [pam, "-o", path], check=True)
                ours = statistics.median(usage([bench, "--once-load=" + path])[0] for _ in range(runs))
                # Ours again with the peer's allocator setting, which also
                # puts the library's own buffers inside our process on huge
                # pages: the same library work costs the same in both.
                ours_env = statistics.median(
                    usage([bench, "--once-load=" + path], peer_env)[0] for _ in range(runs))
                bare = statistics.median(usage([bench, "--once-bare=" + path], peer_env)[0] for _ in range(runs))
                # Peak memory: how far each process's resident set grew from
                # before the file was read, over the pixels the load hands
                # out (bl24RGB and its alpha channel).
                grow_ours = statistics.median(
                    int(usage([bench, "--peak-load=" + path])[1]) for _ in range(runs))
                grow_bare = statistics.median(
                    int(usage([bench, "--peak-bare=" + path], peer_env)[1]) for _ in range(runs))
                # The pixels the load hands out: bl24RGB, and an alpha
                # channel only for a file with alpha.
                output = gw * gh * channels
                pixels = output
                # What the library holds of its own: the bare decode's growth
                # less its output and the file it read whole.
                library = max(0, grow_bare - output - os.path.getsize(path))
                print("  %-8s %-10s CPU ours %7.1f ms (peer's allocator %7.1f)  bare libwebp %7.1f ms  "
                      "(%.3f, %.3f; target <= 1.05)"
                      % (kind, mode, ours, ours_env, bare, ours / bare, ours_env / bare))
                print("  %-19s peak memory / pixels: ours %.2f  bare %.2f  library's own %.2f  "
                      "ours less the library's own %.2f (target <= 1.2); ours %.1f MB over %.1f MB"
                      % ("", grow_ours / pixels, grow_bare / pixels, library / pixels,
                         (grow_ours - library) / pixels, grow_ours / 1e6, pixels / 1e6))


def main():
    if "--goal" in sys.argv:
        sys.argv.remove("--goal")
        bench, runs = bench_and_runs("webp_bench")
        goal(bench, runs)
        return
    bench, runs = bench_and_runs("webp_bench")
    with scratch_dir() as tmp:
        photo = photo_like(W, H)
        alpha = Image.linear_gradient("L").resize((W, H))
        rgba = photo.copy()
        rgba.putalpha(alpha)
        pam = os.path.join(tmp, "photo.pam")
        with open(pam, "wb") as f:
            f.write(b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" % (W, H))
            f.write(rgba.tobytes())
        ppm = os.path.join(tmp, "photo.ppm")
        photo.save(ppm)

        files = []
        for name, opts in (("lossy.webp", ["-q", "80"]), ("lossless.webp", ["-lossless"])):
            path = os.path.join(tmp, name)
            subprocess.run(["cwebp", "-quiet"] + opts + [pam, "-o", path], check=True)
            files.append(path)

        times = bench_runs(bench, runs, ["--decode=" + ",".join(files)])[0]
        print("decoding %d x %d RGBA (best of %d, ms)" % (W, H, runs))
        for path in files:
            name = os.path.basename(path)
            once = best_of(runs, lambda: subprocess.run([bench, "--once-load=" + path], check=True))
            dwebp = best_of(runs, lambda: subprocess.run(
                ["dwebp", "-quiet", path, "-pam", "-o", "/dev/null"], check=True))
            pil = best_of(runs, lambda: Image.open(path).load())
            pil_proc = best_of(runs, lambda: subprocess.run(
                [PYTHON, "-c", "import sys; from PIL import Image; Image.open(sys.argv[1]).load()", path],
                check=True))
            reader, load = times["decode/" + name], times["load/" + name]
            print("  %-14s %5.1f MB  in-process: reader %7.1f  load %7.1f  Pillow %7.1f  (load/Pillow %.3f)"
                  % (name, os.path.getsize(path) / 1e6, reader, load, pil, load / pil))
            print("  %-14s processes: ours %7.1f  dwebp -pam %7.1f (%.3f, target <= 1.15)  "
                  "python3 Pillow %7.1f (%.3f, target < 1)"
                  % ("", once, dwebp, once / dwebp, pil_proc, once / pil_proc))

        ours_out = os.path.join(tmp, "ours.webp")
        ref_out = os.path.join(tmp, "cwebp.webp")
        ours = best_of(runs, lambda: subprocess.run([bench, "--once-encode=%s,%s" % (ppm, ours_out)], check=True))
        cwebp = best_of(runs, lambda: subprocess.run(
            ["cwebp", "-quiet", "-lossless", "-q", "70", "-m", "4", ppm, "-o", ref_out], check=True))
        with open(ours_out, "rb") as a, open(ref_out, "rb") as b:
            same = a.read() == b.read()
        print("lossless encoding %d x %d RGB (best of %d, ms)" % (W, H, runs))
        print("  ours %8.1f  cwebp -lossless -q 70 -m 4 %8.1f  (%.3f, target <= 1.1)  same bytes: %s"
              % (ours, cwebp, ours / cwebp, same))


if __name__ == "__main__":
    main()
