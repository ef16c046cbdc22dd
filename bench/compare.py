#!/usr/bin/python3
"""The measuring half of bench/compare, which installs the peers and builds
flickerloom first: makes the clips, runs every encoder on the same raw frames
and prints one Markdown table per clip, then the speed, quality and size
targets. Rows for flickerloom options that its `encode --help` does not list
are skipped, with a line on stderr.

Each encoder runs alone, single-threaded where it has a switch, best wall
time of --runs; peak memory is the largest resident set (GNU time) over all
of its runs and processes. PSNR: ffmpeg's psnr filter, its average over all
frames, of the decoded GIF against the source frames. Blurred PSNR: the same
after a Gaussian blur of sigma 1 pixel on both (gblur), which is how the eye
averages neighbouring pixels at a normal distance: what dithering aims at.
"""

import argparse
import math
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

WIDTH = 640
HEIGHT = 360
RATE = 25
DELAY_MS = 1000 // RATE
FRAME_PIXELS = WIDTH * HEIGHT
CLIPS = ("testsrc2", "mandelbrot", "photo", "terminal", "terminal-scroll", "uidemo")
# Drawn by bench/screen_clips.py.
SCREEN_CLIPS = {"terminal": "write_terminal", "terminal-scroll": "write_terminal_scroll", "uidemo": "write_uidemo"}
# Mostly still: where --optimize must write at most a tenth of the exact mode.
STILL_CLIPS = ("terminal", "uidemo")
# The default quality first: every speed is given relative to it.
QUALITIES = (10, 1, 30)
# Lloyd steps of the quality mode's rows, at the default quality.
REFINE_STEPS = 4
# The --small --lossy N sweep that each peer's size is read from.
LOSSY_LEVELS = (0, 10, 20, 40, 80, 120)
# Row groups for --rows; --quick takes QUICK_ROWS, one run each.
ROW_GROUPS = ("exact", "threads", "refine", "optimize", "small", "sweep", "dither", "ffmpeg", "pillow", "slow-peers")
QUICK_ROWS = ("exact", "refine", "optimize", "small", "sweep", "dither", "ffmpeg", "pillow")
DITHER_MODES = ("ordered", "diffusion")
# Where dithering must gain on the undithered rows: blurred PSNR in dB.
DITHER_CLIPS = ("mandelbrot", "photo")
DITHER_GAINS = {"ordered": 0.5, "diffusion": 2.0}
# A still picture repeated: the frames after the first, with --optimize.
STILL_REPEATS = 30
RAW_RGB = ["-f", "rawvideo", "-pix_fmt", "rgb24", "-s", f"{WIDTH}x{HEIGHT}", "-r", str(RATE)]
# ffmpeg on one thread throughout: decoding, filters and encoding.
FFMPEG_ONE_THREAD = ["ffmpeg", "-v", "error", "-threads", "1", "-filter_threads", "1",
                     "-filter_complex_threads", "1"]


def fail(message):
    sys.exit(f"compare: {message}")


def run(command, **options):
    result = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, **options)
    if result.returncode != 0:
        fail(f"{' '.join(map(str, command))} failed: {result.stderr.strip()}")
    return result


def write_photo_pan(path, frames):
    """A 640x360 window panning diagonally across scikit-image's astronaut
    photograph, upscaled to 1024x1024."""
    import numpy
    from PIL import Image
    from skimage import data

    photo = numpy.asarray(Image.fromarray(data.astronaut()).resize((1024, 1024), Image.Resampling.BICUBIC))
    span_x, span_y = photo.shape[1] - WIDTH, photo.shape[0] - HEIGHT
    with open(path, "wb") as out:
        for i in range(frames):
            along = i / max(frames - 1, 1)
            x, y = round(along * span_x), round(along * span_y)
            out.write(numpy.ascontiguousarray(photo[y:y + HEIGHT, x:x + WIDTH]).tobytes())


def write_argb(rgb_path, argb_path):
    """The same frames in flickerloom's host layout: a byte it ignores, then R, G, B."""
    import numpy

    with open(rgb_path, "rb") as source, open(argb_path, "wb") as out:
        while chunk := source.read(FRAME_PIXELS * 3):
            pixels = numpy.frombuffer(chunk, numpy.uint8).reshape(-1, 3)
            host = numpy.full((pixels.shape[0], 4), 255, numpy.uint8)
            host[:, 1:] = pixels
            out.write(host.tobytes())


def make_clip(name, frames, work):
    """Raw rgb24 (for the peers) and argb (for flickerloom) frames, made once."""
    rgb = work / f"{name}-{frames}.rgb"
    argb = work / f"{name}-{frames}.argb"
    # A clip made by our own code is made again when that code changed.
    maker = Path(__file__).with_name("screen_clips.py") if name in SCREEN_CLIPS else Path(__file__)
    if rgb.exists() and name not in ("testsrc2", "mandelbrot") and rgb.stat().st_mtime < maker.stat().st_mtime:
        rgb.unlink()
        argb.unlink(missing_ok=True)
    if not (rgb.exists() and rgb.stat().st_size == frames * FRAME_PIXELS * 3):
        if name == "photo":
            write_photo_pan(rgb, frames)
        elif name in SCREEN_CLIPS:
            import screen_clips
            getattr(screen_clips, SCREEN_CLIPS[name])(rgb, WIDTH, HEIGHT, frames)
        else:
            run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", f"{name}=size={WIDTH}x{HEIGHT}:rate={RATE}",
                 "-frames:v", str(frames), "-f", "rawvideo", "-pix_fmt", "rgb24", "-y", str(rgb)])
    if not (argb.exists() and argb.stat().st_size == frames * FRAME_PIXELS * 4):
        write_argb(rgb, argb)
    return rgb, argb


def measure(commands):
    """Runs the commands in turn: wall seconds of all, largest peak RSS in kB."""
    seconds = 0.0
    peak_kb = 0
    for command in commands:
        with tempfile.NamedTemporaryFile(mode="r") as report:
            start = time.perf_counter()
            run(["/usr/bin/time", "-f", "%M", "-o", report.name, *map(str, command)],
                env={**os.environ, "OMP_NUM_THREADS": "1"})
            seconds += time.perf_counter() - start
            peak_kb = max(peak_kb, int(report.read().split()[-1]))
    return seconds, peak_kb


def mean_psnr(gif, rgb, frames, work):
    """ffmpeg's average PSNR of the decoded GIF against the source, plain and
    blurred; (None, None) when the GIF does not show one frame per source
    frame."""
    decoded = work / "decoded.rgb"
    # Frame by frame; failing that, at the clip's rate, which brings back the
    # frames an encoder merged into the one before by adding their delays.
    for timing in (["-fps_mode", "passthrough"], ["-vf", f"fps={RATE}"]):
        run(["ffmpeg", "-v", "error", "-i", str(gif), *timing, "-f", "rawvideo", "-pix_fmt", "rgb24", "-y",
             str(decoded)])
        if decoded.stat().st_size // (FRAME_PIXELS * 3) == frames:
            break
    else:
        decoded.unlink()
        return None, None
    result = run(["ffmpeg", "-hide_banner", *RAW_RGB, "-i", str(decoded), *RAW_RGB, "-i", str(rgb),
                  "-lavfi", "[0:v][1:v]psnr", "-f", "null", "-"])
    # "inf" when every frame decodes to its source exactly.
    average = re.search(r"PSNR r:.* average:(\S+)", result.stderr)
    found = (float(average.group(1)) if average else None, blurred_psnr(decoded, rgb))
    decoded.unlink()
    return tuple(found)


def gaussian_blur(frames):
    """Each frame of (frames, height, width, 3) blurred with a Gaussian of
    sigma 1 pixel: the kernel sampled out to 4 sigma and normalised, borders
    mirrored. (ffmpeg's gblur approximates the Gaussian by recursive filters,
    which lets more fine noise through: it undervalues dithering.)"""
    import numpy

    offsets = numpy.arange(-4, 5)
    kernel = numpy.exp(-offsets * offsets / 2.0)
    kernel /= kernel.sum()
    blurred = frames.astype(numpy.float32)
    for axis in (1, 2):
        padded = numpy.pad(blurred, [(4, 4) if a == axis else (0, 0) for a in range(4)], mode="symmetric")
        size = blurred.shape[axis]
        blurred = sum(weight * numpy.take(padded, numpy.arange(k, k + size), axis=axis)
                      for k, weight in enumerate(kernel))
    return blurred


def blurred_psnr(decoded, rgb):
    """PSNR over all frames and components of the two raw rgb24 clips, each
    blurred with gaussian_blur: how the eye averages neighbouring pixels at a
    normal viewing distance, which is what dithering aims at."""
    import numpy

    squared = 0.0
    count = 0
    with open(decoded, "rb") as ours, open(rgb, "rb") as source:
        while (chunk := ours.read(FRAME_PIXELS * 3 * 10)):
            frames = len(chunk) // (FRAME_PIXELS * 3)
            shape = (frames, HEIGHT, WIDTH, 3)
            a = gaussian_blur(numpy.frombuffer(chunk, numpy.uint8).reshape(shape))
            b = gaussian_blur(numpy.frombuffer(source.read(len(chunk)), numpy.uint8).reshape(shape))
            squared += float(((a - b) ** 2).sum())
            count += a.size
    mse = squared / count
    return float("inf") if mse == 0 else 10 * math.log10(255 * 255 / mse)


def encode_options(flickerloom):
    """The options `flickerloom encode --help` lists, as a set of "--name"."""
    result = subprocess.run([flickerloom, "encode", "--help"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True)
    return set(re.findall(r"(?m)^\s+(?:-\w, )?(--[\w-]+)", result.stdout))


def encoders(flickerloom, cores, groups, supported):
    """(group, label, key, commands for (rgb, argb, out.gif, scratch dir)),
    of the row groups asked for; rows whose options this flickerloom lacks
    are left out, and said so on stderr."""
    rows = []

    def add_flickerloom(group, options, key, threads):
        label = f"flickerloom {' '.join(map(str, options))}, {threads} thread{'s' if threads > 1 else ''}"
        missing = [option for option in options if str(option).startswith("--") and option not in supported]
        if missing:
            print(f"compare: skipped '{label}': flickerloom encode has no {', '.join(missing)}", file=sys.stderr)
            return
        rows.append((group, label, (*key, threads), lambda rgb, argb, out, scratch: [
            [flickerloom, "encode", "-q", "--size", f"{WIDTH}x{HEIGHT}", "--fps", str(RATE),
             *options, "--threads", str(threads), "-o", out, argb]]))

    for threads in (1, cores):
        for quality in QUALITIES:
            group = "exact" if threads == 1 and quality == QUALITIES[0] else "threads"
            add_flickerloom(group, ["--quality", quality], ("flickerloom", quality), threads)
    for threads in (1, cores):
        add_flickerloom("refine" if threads == 1 else "threads", ["--refine", REFINE_STEPS],
                        ("flickerloom-refine", REFINE_STEPS), threads)
    add_flickerloom("optimize", ["--optimize"], ("flickerloom-optimize",), 1)
    for threads in (1, cores):
        add_flickerloom("small" if threads == 1 else "threads", ["--small"], ("flickerloom-small",), threads)
    for level in LOSSY_LEVELS:
        add_flickerloom("sweep", ["--small", "--lossy", level], ("flickerloom-small-lossy", level), 1)
    for mode in DITHER_MODES:
        add_flickerloom("dither", ["--dither", mode], ("flickerloom-dither", mode), 1)
    for mode in DITHER_MODES:
        add_flickerloom("dither", ["--small", "--dither", mode], ("flickerloom-small-dither", mode), 1)
    pillow = Path(__file__).with_name("pillow_gif.py")
    rows += [
        ("ffmpeg", "ffmpeg, palette per frame, no dither", ("ffmpeg", "per-frame"),
         lambda rgb, argb, out, scratch: [
             [*FFMPEG_ONE_THREAD, *RAW_RGB, "-i", rgb, "-filter_complex",
              "[0:v]split[a][b];[a]palettegen=stats_mode=single[p];[b][p]paletteuse=new=1:dither=none",
              "-y", out]]),
        ("ffmpeg", "ffmpeg, two-pass palettegen/paletteuse, no dither", ("ffmpeg", "two-pass"),
         lambda rgb, argb, out, scratch: [
             [*FFMPEG_ONE_THREAD, *RAW_RGB, "-i", rgb, "-vf", "palettegen", "-y", scratch / "palette.png"],
             [*FFMPEG_ONE_THREAD, *RAW_RGB, "-i", rgb, "-i", scratch / "palette.png", "-filter_complex",
              "[0:v][1:v]paletteuse=dither=none", "-y", out]]),
        ("ffmpeg", "ffmpeg, two-pass, stats_mode=diff, diff_mode=rectangle, no dither", ("ffmpeg", "two-pass-diff"),
         lambda rgb, argb, out, scratch: [
             [*FFMPEG_ONE_THREAD, *RAW_RGB, "-i", rgb, "-vf", "palettegen=stats_mode=diff", "-y",
              scratch / "palette.png"],
             [*FFMPEG_ONE_THREAD, *RAW_RGB, "-i", rgb, "-i", scratch / "palette.png", "-filter_complex",
              "[0:v][1:v]paletteuse=dither=none:diff_mode=rectangle", "-y", out]]),
        ("pillow", "Pillow, quantize(FASTOCTREE) per frame", ("pillow", "fastoctree"),
         lambda rgb, argb, out, scratch: [
             ["/usr/bin/python3", pillow, "fastoctree", rgb, WIDTH, HEIGHT, DELAY_MS, out]]),
        ("slow-peers", "Pillow, quantize(LIBIMAGEQUANT) per frame, dithered", ("pillow", "libimagequant"),
         lambda rgb, argb, out, scratch: [
             ["/usr/bin/python3", pillow, "libimagequant", rgb, WIDTH, HEIGHT, DELAY_MS, out]]),
        ("slow-peers", "Pillow, default GIF save", ("pillow", "default"),
         lambda rgb, argb, out, scratch: [
             ["/usr/bin/python3", pillow, "default", rgb, WIDTH, HEIGHT, DELAY_MS, out]]),
        ("slow-peers", "ImageMagick convert", ("imagemagick",),
         lambda rgb, argb, out, scratch: [
             ["/usr/bin/convert", "-limit", "thread", "1", "-size", f"{WIDTH}x{HEIGHT}", "-depth", "8",
              f"rgb:{rgb}", "-delay", str(DELAY_MS // 10), "-loop", "0", out]]),
    ]
    return [row for row in rows if row[0] in groups]


# The peers whose PSNR the --small --lossy sweep is read at.
SWEEP_PEERS = (
    (("ffmpeg", "two-pass"), "ffmpeg two-pass"),
    (("ffmpeg", "two-pass-diff"), "ffmpeg two-pass, diff/rectangle"),
    (("ffmpeg", "per-frame"), "ffmpeg palette per frame"),
    (("pillow", "fastoctree"), "Pillow FASTOCTREE"),
)


def size_at_psnr(sweep, psnr):
    """Our size in bytes at `psnr` along the sweep's (PSNR, bytes) points, and
    how it was read: linear in bytes between the two points around it by
    PSNR, or a point at no lower PSNR where that is smaller; None when the
    sweep never reaches that PSNR."""
    points = sorted(sweep)
    if psnr > points[-1][0]:
        return None, f"the sweep reaches {points[-1][0]:.2f} dB at most"
    best, how = min((size, f"the sweep point at {point_psnr:.2f} dB") for point_psnr, size in points
                    if point_psnr >= psnr)
    for (low_psnr, low_size), (high_psnr, high_size) in zip(points, points[1:]):
        if low_psnr < psnr < high_psnr:
            along = (psnr - low_psnr) / (high_psnr - low_psnr)
            between = low_size + along * (high_size - low_size)
            if between < best:
                best, how = between, f"interpolated between {low_psnr:.2f} and {high_psnr:.2f} dB"
    return best, how


def print_size_targets(clip, results):
    """The file-size targets: --small and --optimize against the exact mode,
    and our size along the --small --lossy sweep at each peer's PSNR."""
    def row(*key):
        found = results.get(key)
        return found if found and found["psnr"] is not None else None

    def verdict(ok):
        return "met" if ok else "MISSED"

    exact, small, optimize = row("flickerloom", 10, 1), row("flickerloom-small", 1), row("flickerloom-optimize", 1)
    if exact and small:
        ratio = small["bytes"] / exact["bytes"]
        print(f"- --small <= 0.7x the exact mode's bytes at no lower PSNR: {ratio:.3f}x, "
              f"{small['psnr']:.2f} vs {exact['psnr']:.2f} dB, "
              f"{verdict(ratio <= 0.7 and small['psnr'] >= exact['psnr'])}")
    if exact and optimize:
        ratio = optimize["bytes"] / exact["bytes"]
        print(f"- --optimize <= the exact mode's bytes, >= its PSNR - 0.2 dB: {ratio:.3f}x, "
              f"{optimize['psnr']:.2f} vs {exact['psnr']:.2f} dB, "
              f"{verdict(ratio <= 1 and optimize['psnr'] >= exact['psnr'] - 0.2)}")
        if clip in STILL_CLIPS:
            print(f"- --optimize <= 1/10 of the exact mode's bytes on a mostly still clip: {ratio:.3f}x, "
                  f"{verdict(ratio <= 0.1)}")
    sweep = [(found["psnr"], found["bytes"]) for key, found in results.items()
             if key[0] == "flickerloom-small-lossy" and found["psnr"] is not None]
    if not sweep:
        return
    for key, name in SWEEP_PEERS:
        peer = row(*key)
        if not peer:
            continue
        ours, how = size_at_psnr(sweep, peer["psnr"])
        if ours is None:
            print(f"- --small --lossy sweep at {name}'s {peer['psnr']:.2f} dB: not reached ({how}), "
                  f"peer {peer['bytes'] / 1000:.0f} kB, MISSED")
        else:
            print(f"- --small --lossy sweep at {name}'s {peer['psnr']:.2f} dB: {ours / 1000:.0f} kB ({how}) "
                  f"vs {peer['bytes'] / 1000:.0f} kB, {ours / peer['bytes']:.2f}x, {verdict(ours <= peer['bytes'])}")


def print_dither_targets(clip, results):
    """Dithering against the same options without it: blurred PSNR on the
    clips with gradients, size on the mostly still ones."""
    def verdict(ok):
        return "met" if ok else "MISSED"

    for mode in DITHER_MODES:
        for plain_key, dithered_key, options in (
                (("flickerloom", 10, 1), ("flickerloom-dither", mode, 1), f"--dither {mode}"),
                (("flickerloom-small", 1), ("flickerloom-small-dither", mode, 1), f"--small --dither {mode}")):
            plain, dithered = results.get(plain_key), results.get(dithered_key)
            if not plain or not dithered or plain["blurred"] is None or dithered["blurred"] is None:
                continue
            gain = dithered["blurred"] - plain["blurred"]
            size = dithered["bytes"] / plain["bytes"]
            line = f"- {options}: blurred PSNR {gain:+.2f} dB, {size:.2f}x the bytes without it"
            if clip in DITHER_CLIPS and not options.startswith("--small"):
                line += f"; >= +{DITHER_GAINS[mode]} dB: {verdict(gain >= DITHER_GAINS[mode])}"
            if clip in STILL_CLIPS and options == "--small --dither ordered":
                line += f"; <= 1.3x on a mostly still clip: {verdict(size <= 1.3)}"
            print(line)


def gif_frame_sizes(gif):
    """The bytes of each image of a GIF (its control block, descriptor, local
    table and image data)."""
    data = Path(gif).read_bytes()
    position = 13 + (3 << ((data[10] & 7) + 1) if data[10] & 0x80 else 0)
    sizes = []
    start = position
    while position < len(data) and data[position] != 0x3B:
        introducer = data[position]
        if introducer == 0x21:
            position += 2
            while data[position]:
                position += data[position] + 1
            position += 1
            continue
        # An image: descriptor, local table, minimum code size, sub-blocks.
        flags = data[position + 9]
        position += 10 + (3 << ((flags & 7) + 1) if flags & 0x80 else 0) + 1
        while data[position]:
            position += data[position] + 1
        position += 1
        sizes.append(position - start)
        start = position
    return sizes


def print_still_targets(flickerloom, rgb, work, supported):
    """The clip's first frame repeated STILL_REPEATS times with --optimize and
    each dithering: the frames after the first in at most 2% of its bytes."""
    if "--dither" not in supported or "--optimize" not in supported:
        return
    still = work / "still.argb"
    with open(rgb, "rb") as source, open(still, "wb") as out:
        frame = bytearray(FRAME_PIXELS * 4)
        pixels = source.read(FRAME_PIXELS * 3)
        frame[0::4] = b"\xff" * FRAME_PIXELS
        frame[1::4], frame[2::4], frame[3::4] = pixels[0::3], pixels[1::3], pixels[2::3]
        out.write(bytes(frame) * STILL_REPEATS)
    for mode in DITHER_MODES:
        gif = work / f"still-{mode}.gif"
        run([flickerloom, "encode", "-q", "--size", f"{WIDTH}x{HEIGHT}", "--fps", str(RATE), "--optimize",
             "--dither", mode, "--threads", "1", "-o", gif, still])
        sizes = gif_frame_sizes(gif)
        later = sum(sizes[1:])
        print(f"- still picture x{STILL_REPEATS}, --optimize --dither {mode}: frames 2..{STILL_REPEATS} in "
              f"{later} bytes, {100 * later / sizes[0]:.2f}% of the first frame's {sizes[0]}: "
              f"{'met' if later <= 0.02 * sizes[0] else 'MISSED'}")
    still.unlink()


def print_targets(results, cores):
    """The speed, quality and memory targets, as measured on this clip."""
    def rate(key):
        return results[key]["mpix"] if key in results else None

    one = rate(("flickerloom", 10, 1))
    checks = [
        ("one thread, quality 10 >= 2x Pillow FASTOCTREE", one, rate(("pillow", "fastoctree")), 2.0),
        ("one thread, quality 10 >= 2x ffmpeg two-pass", one, rate(("ffmpeg", "two-pass")), 2.0),
        ("one thread, quality 1 >= ffmpeg palette per frame", rate(("flickerloom", 1, 1)),
         rate(("ffmpeg", "per-frame")), 1.0),
    ]
    for quality in QUALITIES:
        checks.append((f"{cores} threads >= 6x one thread, quality {quality}", rate(("flickerloom", quality, cores)),
                       rate(("flickerloom", quality, 1)), 6.0))
    refined = ("flickerloom-refine", REFINE_STEPS, 1)
    checks += [
        ("one thread, --small >= 2x ffmpeg two-pass", rate(("flickerloom-small", 1)), rate(("ffmpeg", "two-pass")),
         2.0),
        (f"one thread, --refine {REFINE_STEPS} >= 2x ffmpeg palette per frame", rate(refined),
         rate(("ffmpeg", "per-frame")), 2.0),
        (f"one thread, --refine {REFINE_STEPS} >= 3x Pillow LIBIMAGEQUANT", rate(refined),
         rate(("pillow", "libimagequant")), 3.0),
    ]
    print()
    for name, ours, theirs, wanted in checks:
        if ours is None or theirs is None:
            continue
        ratio = ours / theirs
        print(f"- {name}: {ratio:.2f}x, {'met' if ratio >= wanted else 'MISSED'}")
    ours, theirs = (results.get(key, {}).get("psnr") for key in (refined, ("ffmpeg", "per-frame")))
    if ours is not None and theirs is not None:
        print(f"- --refine {REFINE_STEPS} PSNR >= ffmpeg palette per frame: {ours:.2f} vs {theirs:.2f} dB, "
              f"{'met' if ours >= theirs else 'MISSED'}")
    peaks = [row["peak_mb"] for key, row in results.items() if key[0].startswith("flickerloom")]
    if peaks:
        print(f"- flickerloom peak memory < 64 MB: {max(peaks):.1f} MB, {'met' if max(peaks) < 64 else 'MISSED'}")


VIDEO_SOURCE = "1280x720"
VIDEO_RATE = 30
VIDEO_FPS = 15
VIDEO_SCALE = f"fps={VIDEO_FPS},scale={WIDTH}:{HEIGHT}"


def make_video(frames, work):
    """An h264 mp4 at 1280x720, 30 fps, and its frames as the GIFs should
    show them (15 fps, 640x360) in rgb24, for PSNR."""
    video = work / f"video-{frames}.mp4"
    reference = work / f"video-{frames}.rgb"
    if not video.exists():
        run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", f"testsrc2=size={VIDEO_SOURCE}:rate={VIDEO_RATE}",
             "-frames:v", str(frames), "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "fast", "-y", str(video)])
    if not reference.exists():
        # Lanczos, so that neither the area filter nor the bicubic one is the reference.
        run(["ffmpeg", "-v", "error", "-i", str(video), "-vf", f"{VIDEO_SCALE}:flags=lanczos", "-f", "rawvideo",
             "-pix_fmt", "rgb24", "-y", str(reference)])
    return video, reference


def compare_video(flickerloom, frames, runs, work):
    """A video to a GIF scaled to 640x360 at 15 fps, every tool on all cores:
    the file straight in, the ffmpeg pipe it replaces, ffmpeg's own two-pass
    GIF."""
    video, reference = make_video(frames, work)
    shown = reference.stat().st_size // (FRAME_PIXELS * 3)
    pipe = (f"ffmpeg -v error -i {video} -vf {VIDEO_SCALE} -f rawvideo -pix_fmt argb - | "
            f"{flickerloom} encode -q --size {WIDTH}x{HEIGHT} --fps {VIDEO_FPS} -o {{out}} -")
    rows = [
        ("flickerloom, the video file in", "file", lambda out: [
            [flickerloom, "encode", "-q", "--width", str(WIDTH), "--height", str(HEIGHT), "--fps", str(VIDEO_FPS),
             "-o", out, video]]),
        ("ffmpeg pipe into flickerloom --size", "pipe", lambda out: [["/bin/sh", "-c", pipe.format(out=out)]]),
        ("ffmpeg two-pass palettegen/paletteuse", "ffmpeg", lambda out: [
            ["ffmpeg", "-v", "error", "-i", video, "-vf", f"{VIDEO_SCALE},palettegen", "-y", work / "palette.png"],
            ["ffmpeg", "-v", "error", "-i", video, "-i", work / "palette.png", "-filter_complex",
             f"[0:v]{VIDEO_SCALE}[v];[v][1:v]paletteuse", "-y", out]]),
    ]
    print(f"\n### video: {frames} frames of h264 {VIDEO_SOURCE} at {VIDEO_RATE} fps to {WIDTH}x{HEIGHT} at "
          f"{VIDEO_FPS} fps ({shown} frames), all cores\n")
    print("| tool | seconds | frames/s out | size (kB) | PSNR (dB) | peak memory (MB) |")
    print("|---|---:|---:|---:|---:|---:|")
    seconds_of = {}
    for label, key, commands in rows:
        out = work / f"video-{key}.gif"
        results = []
        for _ in range(runs):
            out.unlink(missing_ok=True)
            results.append(measure(commands(out)))
        seconds = min(run_seconds for run_seconds, _ in results)
        peak_mb = max(peak_kb for _, peak_kb in results) / 1024
        seconds_of[key] = seconds
        psnr = mean_psnr(out, reference, shown, work)
        print(f"| {label} | {seconds:.2f} | {shown / seconds:.1f} | {out.stat().st_size / 1000:.0f} | "
              f"{f'{psnr:.1f}' if psnr is not None else 'n/a'} | {peak_mb:.1f} |", flush=True)
    print()
    for name, theirs, wanted in (("video file in no slower than the ffmpeg pipe", "pipe", 1.0),
                                 ("video file in >= 3x ffmpeg two-pass", "ffmpeg", 3.0)):
        ratio = seconds_of[theirs] / seconds_of["file"]
        print(f"- {name}: {ratio:.2f}x, {'met' if ratio >= wanted else 'MISSED'}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--flickerloom", required=True, help="the flickerloom command")
    parser.add_argument("--work", required=True, type=Path, help="where clips and GIFs go")
    parser.add_argument("--frames", type=int, default=60, help="frames per clip (default 60)")
    parser.add_argument("--clips", default=",".join(CLIPS),
                        help="comma-separated, of " + ", ".join(CLIPS) + "; empty for the video rows alone")
    parser.add_argument("--runs", type=int, default=3, help="runs of each encoder; the fastest counts")
    parser.add_argument("--flickerloom-only", action="store_true", help="leave the peers out")
    parser.add_argument("--rows", help="comma-separated row groups, of " + ", ".join(ROW_GROUPS) +
                        " (default: all); slow-peers are Pillow's libimagequant and default save and ImageMagick")
    parser.add_argument("--quick", action="store_true",
                        help="one run each of the groups " + ", ".join(QUICK_ROWS) + ": the targets in minutes")
    parser.add_argument("--video-frames", type=int, default=300,
                        help="frames of the 30 fps video for the video rows (default 300); 0 leaves them out")
    args = parser.parse_args()
    clips = [clip for clip in args.clips.split(",") if clip]
    if any(clip not in CLIPS for clip in clips):
        fail(f"--clips: choose from {', '.join(CLIPS)}")
    groups = args.rows.split(",") if args.rows else list(QUICK_ROWS if args.quick else ROW_GROUPS)
    if any(group not in ROW_GROUPS for group in groups):
        fail(f"--rows: choose from {', '.join(ROW_GROUPS)}")
    if args.flickerloom_only:
        groups = [group for group in groups if group not in ("ffmpeg", "pillow", "slow-peers")]
    runs = 1 if args.quick else args.runs
    args.work.mkdir(parents=True, exist_ok=True)
    cores = os.cpu_count() or 1
    cpu = re.search(r"model name\s*: (.*)", Path("/proc/cpuinfo").read_text())
    rows = encoders(args.flickerloom, cores, groups, encode_options(args.flickerloom))

    print(f"{cores} cores ({cpu.group(1) if cpu else 'unknown CPU'}); {WIDTH}x{HEIGHT}, {args.frames} frames a clip; "
          f"best of {runs} run{'s' if runs > 1 else ''}")
    for clip in clips:
        rgb, argb = make_clip(clip, args.frames, args.work)
        megapixels = args.frames * FRAME_PIXELS / 1e6
        results = {}
        print(f"\n### {clip}\n")
        print("| encoder | seconds | Mpix/s | speed vs flickerloom q10, 1 thread | size (kB) | PSNR (dB) | "
              "blurred PSNR (dB) | peak memory (MB) |")
        print("|---|---:|---:|---:|---:|---:|---:|---:|")
        for _, label, key, commands in rows:
            out = args.work / f"{clip}-{'-'.join(map(str, key))}.gif"
            measured = []
            for _ in range(runs):
                # Every encoder starts without an old file to replace.
                out.unlink(missing_ok=True)
                measured.append(measure(commands(rgb, argb, out, args.work)))
            seconds = min(run_seconds for run_seconds, _ in measured)
            peak_mb = max(peak_kb for _, peak_kb in measured) / 1024
            psnr, blurred = mean_psnr(out, rgb, args.frames, args.work)
            results[key] = {"mpix": megapixels / seconds, "peak_mb": peak_mb, "psnr": psnr, "blurred": blurred,
                            "bytes": out.stat().st_size}
            reference = results.get(("flickerloom", 10, 1))
            relative = f"{results[key]['mpix'] / reference['mpix']:.2f}" if reference else "-"
            print(f"| {label} | {seconds:.2f} | {megapixels / seconds:.1f} | {relative} | "
                  f"{out.stat().st_size / 1000:.0f} | {f'{psnr:.1f}' if psnr is not None else 'n/a'} | "
                  f"{f'{blurred:.2f}' if blurred is not None else 'n/a'} | {peak_mb:.1f} |", flush=True)
        print_targets(results, cores)
        print_size_targets(clip, results)
        if "dither" in groups:
            print_dither_targets(clip, results)
            if clip in DITHER_CLIPS:
                print_still_targets(args.flickerloom, rgb, args.work, encode_options(args.flickerloom))
    if args.video_frames > 0 and not args.flickerloom_only:
        compare_video(args.flickerloom, args.video_frames, runs, args.work)


if __name__ == "__main__":
    main()
