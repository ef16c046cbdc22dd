#!/usr/bin/python3
"""The flickerloom package against Pillow, measured from Python.

    python_package.py [--raw CLIP.rgb] [--runs N]

The same 60 frames of 640x360 (a synthetic plasma, or raw rgb24 frames from
--raw, e.g. one of bench/compare's clips) in memory as numpy arrays, each
encoder's best wall time of --runs, from the arrays to a GIF file:
  - Pillow's default save_all (its GIF writer picks each frame's palette)
  - Pillow's FASTOCTREE quantize, then save_all
  - flickerloom.save on one thread and on every core
  - a matplotlib animation (an image and a title changing each frame)
    saved with the "pillow" writer and with the "flickerloom" writer
then the ratios that flickerloom should reach. Needs the package installed
(pip install .) and Debian's numpy, Pillow and matplotlib.
"""

import argparse
import os
import sys
import tempfile
import time

import matplotlib

matplotlib.use("Agg")

import numpy
from matplotlib import animation, pyplot
from PIL import Image

import flickerloom
import flickerloom.matplotlib

WIDTH = 640
HEIGHT = 360
FRAMES = 60
DELAY_MS = 40


def plasma_frames():
    """Moving sums of sines: smooth gradients in many colours, like a photo."""
    y, x = numpy.mgrid[0:HEIGHT, 0:WIDTH].astype(numpy.float32)
    frames = []
    for index in range(FRAMES):
        t = index / FRAMES * 2 * numpy.pi
        value = (numpy.sin(x / 37 + t) + numpy.sin(y / 23 - 2 * t) + numpy.sin((x + y) / 53 + 3 * t)
                 + numpy.sin(numpy.hypot(x - WIDTH / 2, y - HEIGHT / 2) / 19 - t))
        frame = numpy.empty((HEIGHT, WIDTH, 3), numpy.uint8)
        for channel, phase in enumerate((0, 2.1, 4.2)):
            frame[..., channel] = (127.5 + 127.5 * numpy.sin(value * 1.3 + phase)).astype(numpy.uint8)
        frames.append(frame)
    return frames


def raw_frames(path):
    data = numpy.fromfile(path, numpy.uint8)
    frame_bytes = WIDTH * HEIGHT * 3
    if data.size < FRAMES * frame_bytes:
        sys.exit("python_package: %s holds fewer than %d frames of %dx%d rgb24" % (path, FRAMES, WIDTH, HEIGHT))
    return list(data[:FRAMES * frame_bytes].reshape(FRAMES, HEIGHT, WIDTH, 3))


def best_time(runs, work):
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        work()
        best = min(best, time.perf_counter() - start)
    return best


def pillow_default(frames, out):
    images = [Image.fromarray(frame) for frame in frames]
    images[0].save(out, save_all=True, append_images=images[1:], duration=DELAY_MS, loop=0)


def pillow_fastoctree(frames, out):
    images = [Image.fromarray(frame).quantize(colors=256, method=Image.Quantize.FASTOCTREE) for frame in frames]
    images[0].save(out, save_all=True, append_images=images[1:], duration=DELAY_MS, loop=0)


def heatmap_animation(frames):
    """A 640x360 figure: the frames' red channel as an image, and a title."""
    figure, axes = pyplot.subplots(figsize=(WIDTH / 100, HEIGHT / 100), dpi=100)
    image = axes.imshow(frames[0][..., 0], cmap="viridis")
    title = axes.set_title("")

    def draw(index):
        image.set_data(frames[index][..., 0])
        title.set_text("frame %d" % index)
        return image, title

    return figure, animation.FuncAnimation(figure, draw, frames=len(frames))


def save_animation(frames, out, writer):
    figure, anim = heatmap_animation(frames)
    anim.save(out, writer=writer, fps=1000 // DELAY_MS)
    pyplot.close(figure)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--raw", help="raw rgb24 frames of 640x360 (default: a synthetic plasma)")
    parser.add_argument("--runs", type=int, default=3, help="best of this many runs (default 3)")
    args = parser.parse_args()
    frames = raw_frames(args.raw) if args.raw else plasma_frames()
    megapixels = FRAMES * WIDTH * HEIGHT / 1e6
    cores = os.cpu_count()

    with tempfile.TemporaryDirectory() as work:
        out = os.path.join(work, "out.gif")
        cases = [
            ("pillow default", lambda: pillow_default(frames, out)),
            ("pillow fastoctree", lambda: pillow_fastoctree(frames, out)),
            ("flickerloom, 1 thread", lambda: flickerloom.save(out, frames, fps=1000 / DELAY_MS, threads=1)),
            ("flickerloom, %d threads" % cores, lambda: flickerloom.save(out, frames, fps=1000 / DELAY_MS)),
            ("matplotlib, pillow writer", lambda: save_animation(frames, out, "pillow")),
            ("matplotlib, flickerloom writer", lambda: save_animation(frames, out, "flickerloom")),
        ]
        seconds = {}
        print("%d frames of %dx%d (%s), best of %d, %d cores" % (
            FRAMES, WIDTH, HEIGHT, args.raw or "plasma", args.runs, cores))
        print("| encoder | seconds | Mpix/s | bytes |")
        print("|---|---:|---:|---:|")
        for name, work_once in cases:
            seconds[name] = best_time(args.runs, work_once)
            print("| %s | %.3f | %.1f | %d |" % (name, seconds[name], megapixels / seconds[name], os.path.getsize(out)))

    def ratio(slow, fast):
        return seconds[slow] / seconds[fast]

    targets = [
        ("1 thread vs pillow default", ratio("pillow default", "flickerloom, 1 thread"), 5.0),
        ("1 thread vs pillow fastoctree", ratio("pillow fastoctree", "flickerloom, 1 thread"), 1.5),
        ("all cores vs pillow fastoctree", ratio("pillow fastoctree", "flickerloom, %d threads" % cores), 5.0),
        ("matplotlib writer vs pillow writer", ratio("matplotlib, pillow writer", "matplotlib, flickerloom writer"),
         1.5),
    ]
    print()
    print("| target | have | want | |")
    print("|---|---:|---:|---|")
    for name, have, want in targets:
        print("| %s | %.2fx | %.1fx | %s |" % (name, have, want, "met" if have >= want else "MISSED"))


if __name__ == "__main__":
    main()
