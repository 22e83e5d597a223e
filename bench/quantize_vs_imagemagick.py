#!/usr/bin/python3
"""Times the reduction of a 2000 x 2000 photo to 256 colours: ours against
ImageMagick's `convert in.ppm -colors 256 out.ppm`, on the same file in the
same run, and prints the ratio.

Both sides are timed as whole processes (read the PPM, reduce, write the
PPM); ours also reports the reduction alone. ImageMagick runs once with its
default threads and once limited to one thread (ours uses one).

    /usr/bin/python3 bench/quantize_vs_imagemagick.py [--build build-bench] [--runs 5]

The benchmark program is built first when missing (Release, benchmarks on).
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The Debian package's program; another "convert" may stand earlier on PATH.
CONVERT = "/usr/bin/convert"


def build(build_dir):
    program = os.path.join(build_dir, "bench", "conversion_bench")
    if not os.path.exists(program):
        env = dict(os.environ)
        env.pop("CI", None)  # -O3 meets GCC's false alarms in code elsewhere
        subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        "-DBL_BUILD_BENCH=ON", "-DBL_BUILD_TESTS=OFF"], check=True, env=env, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build_dir, "--target", "conversion_bench"], check=True, env=env)
    return program


def timed(command, env=None):
    start = time.perf_counter()
    result = subprocess.run(command, check=True, capture_output=True, text=True, env=env)
    return time.perf_counter() - start, result.stdout


def psnr(original, reduced):
    """PSNR of two PPM files through Pillow, or None without it."""
    try:
        from PIL import Image, ImageChops
    except ImportError:
        return None
    a = Image.open(original).convert("RGB")
    b = Image.open(reduced).convert("RGB")
    histogram = ImageChops.difference(a, b).histogram()
    squares = sum(count * (i % 256) ** 2 for i, count in enumerate(histogram))
    mse = squares / (a.width * a.height * 3)
    return float("inf") if mse == 0 else 10 * __import__("math").log10(255 * 255 / mse)


def colours(name):
    try:
        from PIL import Image
    except ImportError:
        return None
    found = Image.open(name).convert("RGB").getcolors(1 << 24)
    return len(found) if found else None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    if not os.path.exists(CONVERT):
        sys.exit(f"{CONVERT} is missing: install imagemagick (scripts/install-deps)")
    program = build(args.build)

    with tempfile.TemporaryDirectory() as tmp:
        photo = os.path.join(tmp, "photo.ppm")
        ours_out = os.path.join(tmp, "ours.ppm")
        magick_out = os.path.join(tmp, "magick.ppm")
        subprocess.run([program, f"--write-photo={photo}"], check=True)
        single = dict(os.environ, MAGICK_THREAD_LIMIT="1", OMP_NUM_THREADS="1")

        ours, ours_reduce, magick, magick_one = [], [], [], []
        for _ in range(args.runs):
            seconds, out = timed([program, f"--quantize={photo}", f"--out={ours_out}"])
            ours.append(seconds)
            ours_reduce.append(float(out.split()[1]) / 1000)
            magick.append(timed([CONVERT, photo, "-colors", "256", magick_out])[0])
            magick_one.append(timed([CONVERT, photo, "-colors", "256", magick_out], env=single)[0])

        best = min(ours)
        print(f"photo: 2000 x 2000, {colours(photo) or '?'} colours")
        print(f"ours (read, reduce, write):       {best * 1000:8.1f} ms   reduce alone {min(ours_reduce) * 1000:.1f} ms")
        print(f"ImageMagick -colors 256:          {min(magick) * 1000:8.1f} ms")
        print(f"ImageMagick -colors 256, 1 thread:{min(magick_one) * 1000:8.1f} ms")
        print(f"ratio ImageMagick / ours:         {min(magick) / best:8.2f}  (1 thread: {min(magick_one) / best:.2f})")
        ours_psnr, magick_psnr = psnr(photo, ours_out), psnr(photo, magick_out)
        if ours_psnr is not None:
            print(f"PSNR against the photo: ours {ours_psnr:.2f} dB, ImageMagick {magick_psnr:.2f} dB")
        if min(magick) <= best:
            sys.exit("ours is not faster than ImageMagick")


if __name__ == "__main__":
    main()
