#!/usr/bin/python3
"""GIF composition speed against Pillow in one run.

A 500-frame 640 x 480 animation (a coloured full first frame, then moving
rectangles of every disposal, some with transparency) is composed by ours:
the last frame cold (one walk, every frame decoded once) and every frame in
turn through the frame cache; and by Pillow: Image.open(f), seek(499) and
load(), and seek(n) for every n in turn. Each time is the best of several
runs; the machines are shared, so only ratios taken in one run mean
anything.

Usage: bench/gif_compose_vs_pillow.py [path/to/gif_compose_bench] [--runs=N]
Run with /usr/bin/python3 (Debian's, which has python3-pil).
"""

import os
import random

from PIL import Image, ImageDraw

from peers import bench_and_runs, best_of, our_times, scratch_dir

FRAMES, W, H = 500, 640, 480


def make_animation(path):
    rnd = random.Random(11)
    palette = [rnd.randrange(256) for _ in range(3 * 256)]
    frames, disposals = [], []
    for n in range(FRAMES):
        im = Image.new("P", (W, H), n % 200 + 1)
        im.putpalette(palette)
        draw = ImageDraw.Draw(im)
        for _ in range(6):
            x, y = rnd.randrange(W - 40), rnd.randrange(H - 40)
            draw.rectangle([x, y, x + rnd.randrange(20, 200), y + rnd.randrange(20, 150)],
                           fill=rnd.randrange(1, 256))
        frames.append(im)
        disposals.append(n % 4 if n else 1)
    frames[0].save(path, save_all=True, append_images=frames[1:], disposal=disposals,
                   transparency=0, duration=40, loop=0, optimize=False)


def pillow_last(path):
    im = Image.open(path)
    im.seek(FRAMES - 1)
    im.load()


def pillow_all(path):
    im = Image.open(path)
    for n in range(FRAMES):
        im.seek(n)
        im.load()


def main():
    bench, runs = bench_and_runs("gif_compose_bench")
    with scratch_dir() as tmp:
        path = os.path.join(tmp, "anim.gif")
        make_animation(path)
        ours = our_times(bench, runs, "--file=" + path)
        t_cold, t_step = ours["cold_last"], ours["step_all"]
        t_pil_last = best_of(runs, lambda: pillow_last(path))
        t_pil_all = best_of(max(1, runs // 2), lambda: pillow_all(path))
        print("composition, %d frames of %d x %d (best of %d, ms)" % (FRAMES, W, H, runs))
        print("  last frame cold: ours %8.1f   Pillow seek(%d) %8.1f   ratio ours/Pillow %.3f"
              % (t_cold, FRAMES - 1, t_pil_last, t_cold / t_pil_last))
        print("  every frame in turn: ours %8.1f (%.2f per frame)   Pillow %8.1f (%.2f per frame)"
              % (t_step, t_step / FRAMES, t_pil_all, t_pil_all / FRAMES))


if __name__ == "__main__":
    main()
