#!/usr/bin/python3
"""Encodes a table of small clips with the built flickerloom in each mode and
checks that every GIF decodes to the same frames in giflib (composited by
the tests' own code), Pillow, ImageMagick, ffmpeg and, with --chromium,
headless Chromium's WebCodecs ImageDecoder; and that what giflib shows at
each source frame's time is within the mode's bound of the source.

Frames are compared as RGBA: every decoder must give the same number of
frames and the same pixels, a transparent pixel (alpha 0) being equal to any
other whatever its colour; alpha other than 0 or 255 is a difference. Where a
decoder is known to show a GIF differently, the case names the difference and
why (KNOWN below) and the check insists that it is still exactly that.

  tests/decoders/check_decoders.py --flickerloom build/cli/flickerloom \\
      --gif-frames build/tests/gif_frames --work /tmp/decoders [--chromium]
"""

import argparse
import re
import subprocess
import sys
from dataclasses import dataclass, field, replace
from pathlib import Path

import numpy

# The modules beside this file, without leaving bytecode in the sources.
sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent))
import clips  # noqa: E402
import decoders  # noqa: E402
import fixtures  # noqa: E402

def lossy_bound(level):
    """The largest error (sum of absolute RGB differences) a pixel may show
    at a lossy level: the lossy coder's bound plus the optimising mode's keep
    tolerance of about level / 10 a component."""
    return level + 3 * ((level + 5) // 10)


EXACT = "exact"
# The lossy level --small turns on, read from flickerloom's --help.
SMALL = "small"


@dataclass
class Case:
    name: str
    clip: str
    options: list
    # EXACT: every shown pixel is the source's; an int (or SMALL): the lossy
    # level whose bound each pixel keeps; a float: a PSNR floor in dB for quantised
    # colours; None: no colour bound. Transparency is checked as well, exact
    # in the optimising modes (transparent_in).
    bound: object
    # "raw" host frames, "png" (one RGBA PNG a frame), "mov" (a video of
    # lossless ARGB frames) or "gif" (Pillow's GIF of the frames, each lasting
    # its `durations` entry, read as a video that keeps its timing).
    source: str = "raw"
    delay_ms: int = 100
    durations: tuple = ()
    # What the GIF must contain for the case to test what it claims:
    # "joined" (fewer frames than the source), "1x1", "dispose2", "dispose3".
    expect: list = field(default_factory=list)
    # The fixtures.FIXTURES GIF to decode in place of an encoded clip.
    fixture: str = ""
    # The clip's arguments.
    arguments: tuple = ()


CASES = [
    Case("exact_terminal", "terminal", [], 22.0),
    Case("exact_photo", "photo", [], 20.0),
    Case("exact_dot", "dot", [], 40.0),
    Case("exact_dispose2", "photo", ["--dispose", "2"], 20.0, expect=["dispose2"]),
    Case("exact_dispose3", "photo", ["--dispose", "3"], 20.0, expect=["dispose3"]),
    Case("exact_transparent_dispose0", "keyed", ["--transparent", "00ff00", "--dispose", "0"], None),
    Case("exact_transparent_dispose1", "keyed", ["--transparent", "00ff00", "--dispose", "1"], None),
    Case("exact_transparent_dispose2", "keyed", ["--transparent", "00ff00", "--dispose", "2"], None,
         expect=["dispose2"]),
    Case("exact_transparent_dispose3", "keyed", ["--transparent", "00ff00", "--dispose", "3"], None,
         expect=["dispose3"]),
    Case("optimize_terminal", "terminal", ["--optimize"], EXACT, expect=["joined"]),
    Case("optimize_photo", "photo", ["--optimize"], 28.0, expect=["joined"]),
    Case("small_terminal", "terminal", ["--small"], SMALL, expect=["joined"]),
    Case("small_photo", "photo", ["--small"], 26.0),
    Case("lossy60_terminal", "terminal", ["--lossy", "60"], 60),
    Case("lossy200_photo", "photo", ["--lossy", "200"], 14.0),
    Case("alpha_png", "sprite", ["--alpha"], EXACT, source="png", expect=["dispose2"]),
    Case("alpha_raw", "sprite", ["--alpha"], EXACT, expect=["dispose2"]),
    Case("alpha_small_png", "sprite", ["--small", "--alpha"], SMALL, source="png"),
    Case("alpha_lossy80", "sprite", ["--lossy", "80", "--alpha"], 80),
    Case("transparent_optimize", "keyed", ["--optimize", "--transparent", "00ff00"], EXACT,
         expect=["dispose2"]),
    Case("transparent_small", "keyed", ["--small", "--transparent", "00ff00"], SMALL),
    Case("transparent_lossy40_alpha", "sprite", ["--lossy", "40", "--alpha", "--transparent", "465a6e"], 40),
    Case("still_joined", "still", ["--optimize"], EXACT, expect=["joined"]),
    Case("still_1x1", "still", ["--optimize"], EXACT, delay_ms=655350, expect=["1x1"]),
    Case("still_small_1x1", "still", ["--small"], SMALL, delay_ms=655350, expect=["1x1"]),
    Case("dot_optimize", "dot", ["--optimize"], EXACT, expect=["joined"]),
    Case("dot_alpha", "dot", ["--alpha"], EXACT),
    Case("dot_alpha_1x1", "dot", ["--alpha"], EXACT, delay_ms=655350, expect=["1x1"]),
    Case("fade_in_alpha", "fade_in", ["--alpha"], EXACT, expect=["dispose2"]),
    Case("fade_in_small_alpha", "fade_in", ["--small", "--alpha"], SMALL, source="png"),
    Case("optimize_wide", "terminal", ["--optimize"], EXACT, arguments=(600, 12, 20), expect=["joined"]),
    Case("optimize_delay10", "terminal", ["--optimize"], EXACT, delay_ms=10, expect=["joined"]),
    Case("video_alpha", "sprite", ["--alpha"], EXACT, source="mov", expect=["dispose2"]),
    Case("video_small_alpha", "sprite", ["--small", "--alpha"], SMALL, source="mov"),
    Case("video_timing_optimize", "keyed", ["--optimize", "--transparent", "00ff00"], EXACT, source="gif",
         durations=(100, 30, 250, 100, 20, 100, 660, 20, 100, 100, 40, 100)),
    Case("exact_ui_demo", "ui_demo", [], 24.0),
    Case("optimize_ui_demo", "ui_demo", ["--optimize"], 24.0),
    Case("small_ui_demo", "ui_demo", ["--small"], 24.0),
    Case("lossy80_ui_demo", "ui_demo", ["--lossy", "80"], 22.0),
] + [Case(f"fixture_{name}", "", [], None, fixture=name) for name in fixtures.FIXTURES]

# Differences a decoder is known to show, by case and decoder: why, and per
# frame the colour it shows where giflib's frame (and Chromium's) is
# transparent. The check fails unless every differing pixel is such a pixel
# shown in that colour, on exactly those frames, so that this table stays
# true. Only the hand-written fixtures have any. The screen before the first
# frame is transparent in Chromium and giflib, palette entry 0 in Pillow and
# the background colour in ImageMagick and ffmpeg; an area disposed to the
# background by a frame without a transparent index is transparent in
# Chromium, giflib and ImageMagick, the background colour in Pillow and
# ffmpeg. flickerloom's GIFs never show either, which
# check_layout holds them to: every first frame covers the screen, and a
# frame disposed to the background (or the first frame restored to what was
# before it) carries a transparent index or is covered whole by an opaque
# next frame.
ENTRY_0, BACKGROUND = "#ff0000", "#0000ff"
KNOWN = {
    ("fixture_first_frame_partial", "Pillow"): ("palette entry 0 before the first frame", {0: ENTRY_0, 1: ENTRY_0}),
    ("fixture_first_frame_partial", "ImageMagick"): ("background colour before the first frame",
                                                     {0: BACKGROUND, 1: BACKGROUND}),
    ("fixture_first_frame_partial", "ffmpeg"): ("background colour before the first frame",
                                                {0: BACKGROUND, 1: BACKGROUND}),
    ("fixture_background_disposal_opaque", "Pillow"): ("disposal to the background colour", {1: BACKGROUND}),
    ("fixture_background_disposal_opaque", "ffmpeg"): ("disposal to the background colour", {1: BACKGROUND}),
    ("fixture_previous_disposal_first", "Pillow"): ("palette entry 0 before the first frame", {1: ENTRY_0}),
    ("fixture_previous_disposal_first", "ImageMagick"): ("background colour before the first frame",
                                                         {1: BACKGROUND}),
    ("fixture_previous_disposal_first", "ffmpeg"): ("background colour before the first frame", {1: BACKGROUND}),
}

DECODERS = ("giflib", "Pillow", "ImageMagick", "ffmpeg", "Chromium")


def random_cases(count):
    """Cases of random clips and options, the same on every run: flat
    colours are shown exactly (or within the lossy bound) in the optimising
    modes, noise only with transparency kept exact."""
    cases = []
    for seed in range(count):
        rng = numpy.random.default_rng(1000 + seed)
        noise = bool(rng.random() < 0.3)
        mode = ["exact", "optimize", "small", "lossy"][int(rng.integers(4))]
        delay_ms = int(rng.choice([10, 100, 100, 655350]))
        options = []
        if mode == "exact":
            if rng.random() < 0.5:
                options += ["--transparent", "00ff00", "--dispose", str(int(rng.integers(4)))]
            bound = None if options or noise else 14.0
        else:
            level = {"optimize": 0, "small": SMALL, "lossy": int(rng.integers(1, 201))}[mode]
            options += {"optimize": ["--optimize"], "small": ["--small"], "lossy": ["--lossy", str(level)]}[mode]
            if rng.random() < 0.5:
                options.append("--alpha")
            if rng.random() < 0.4:
                options += ["--transparent", "00ff00"]
            bound = None if noise else (EXACT if level == 0 else level)
        source = "png" if rng.random() < 0.3 else "raw"
        # Every tenth clip is large enough for the LZW table to fill.
        largest = (200, 150) if seed % 10 == 9 else (40, 30)
        cases.append(Case(f"random{seed}_{mode}", "random_clip", options, bound, source=source, delay_ms=delay_ms,
                          arguments=(1000 + seed, noise, largest)))
    return cases


OPTIMIZING = ("--optimize", "--small", "--lossy", "--alpha")


def transparent_in(case, frame):
    """Where the source frame is transparent in the case's mode, or None in
    the exact mode, whose --transparent is no exact rule (every pixel of
    the exact mode without it is opaque)."""
    options = case.options
    optimizing = any(o in OPTIMIZING for o in options)
    if not optimizing and "--transparent" in options:
        return None
    transparent = numpy.zeros(frame.shape[:2], bool)
    if optimizing and "--alpha" in options:
        transparent |= frame[..., 3] < clips.ALPHA_HALF
    if "--transparent" in options:
        key = options[options.index("--transparent") + 1]
        transparent |= numpy.all(frame[..., :3] == [int(key[k:k + 2], 16) for k in (0, 2, 4)], axis=-1)
    return transparent


def source_frames(case):
    return getattr(clips, case.clip)(*case.arguments)


def small_lossy_level(flickerloom):
    """The lossy level of the --small preset, as its --help line says."""
    usage = subprocess.run([flickerloom, "--help"], stdout=subprocess.PIPE, text=True, check=True).stdout
    # The option's entry runs to the next line that names an option.
    entry = re.search(r"^  --small .*?(?=^  -)", usage, re.MULTILINE | re.DOTALL)
    found = entry and re.search(r"--lossy (\d+)", entry.group(0))
    if not found:
        raise decoders.DecoderError("flickerloom --help does not say which --lossy level --small takes")
    return int(found.group(1))


def encode(case, flickerloom, work):
    gif = work / f"{case.name}.gif"
    if case.fixture:
        gif.write_bytes(fixtures.FIXTURES[case.fixture])
        return gif
    frames = source_frames(case)
    height, width = frames[0].shape[:2]
    command = [flickerloom, "encode", "-q", *case.options, "-o", str(gif)]
    if case.source == "gif":
        video = work / f"{case.name}-source.gif"
        clips.write_gif(frames, case.durations, video)
        command.append(str(video))
    elif case.source == "mov":
        command.append(str(clips.write_mov(frames, work / f"{case.name}.mov", 1000 / case.delay_ms)))
    elif case.source == "png":
        command[3:3] = ["--delay", str(case.delay_ms)]
        command += [str(p) for p in clips.write_pngs(frames, work, case.name)]
    else:
        raw = work / f"{case.name}.raw"
        clips.write_raw(frames, raw)
        command[3:3] = ["--delay", str(case.delay_ms)]
        command += ["--size", f"{width}x{height}", str(raw)]
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        raise decoders.DecoderError(f"flickerloom failed ({result.returncode}): {result.stderr.strip()}")
    return gif


def normalised(frames):
    """Transparent pixels as 0, 0, 0, 0, so that their colour never counts."""
    frames = numpy.array(frames, numpy.uint8, copy=True)
    frames[frames[..., 3] == 0] = 0
    return frames


def pixel_text(pixel):
    return "transparent" if pixel[3] == 0 else "#%02x%02x%02x" % tuple(pixel[:3]) + (
        "" if pixel[3] == 255 else f" alpha {pixel[3]}")


def differences(have, want):
    """Per frame index, (count, first (x, y), have pixel, want pixel) of the
    frames that differ; or a string when the frame counts or sizes differ."""
    if have.shape[1:] != want.shape[1:]:
        return f"frames are {have.shape[2]}x{have.shape[1]}, want {want.shape[2]}x{want.shape[1]}"
    if len(have) != len(want):
        return f"have {len(have)} frames, want {len(want)}"
    found = {}
    for index in range(len(want)):
        differ = numpy.any(have[index] != want[index], axis=-1)
        if differ.any():
            y, x = map(int, numpy.argwhere(differ)[0])
            found[index] = (int(differ.sum()), (x, y), have[index, y, x], want[index, y, x])
    return found


def describe(found):
    if isinstance(found, str):
        return found
    parts = []
    for index, (count, (x, y), have, want) in found.items():
        parts.append(f"frame {index}: {count} pixels, first ({x},{y}) have {pixel_text(have)} "
                     f"want {pixel_text(want)}")
    return "; ".join(parts)


def known_difference_holds(have, want, colours):
    """True when `have` differs from `want` on exactly the frames of
    `colours`, and there only where `want` is transparent and `have` shows
    that frame's colour."""
    if have.shape != want.shape:
        return False
    for index in range(len(want)):
        differ = numpy.any(have[index] != want[index], axis=-1)
        if index not in colours:
            if differ.any():
                return False
            continue
        colour = tuple(int(colours[index][k:k + 2], 16) for k in (1, 3, 5)) + (255,)
        if not differ.any() or not numpy.all(want[index][differ][:, 3] == 0) or \
                not numpy.all(have[index][differ] == colour):
            return False
    return True


def shown_at_source_times(frames, delays, source_delays):
    """The frame giflib shows at the start of each source frame; None when
    the GIF ends too soon."""
    starts = numpy.cumsum([0] + list(delays[:-1]))
    shown = []
    for time in numpy.cumsum([0] + list(source_delays[:-1])):
        k = int(numpy.searchsorted(starts, time, side="right")) - 1
        if starts[k] + delays[k] <= time:
            return None
        shown.append(frames[k])
    return shown


def check_source(case, frames, delays):
    """What giflib shows against the source: the problems found, and a note
    of the PSNR where the bound is one."""
    source = source_frames(case)
    source_delays = [round(d / 10) for d in case.durations] or [round(case.delay_ms / 10)] * len(source)
    problems = []
    if sum(delays) != sum(source_delays):
        problems.append(f"lasts {sum(delays)} hundredths, want {sum(source_delays)}")
    shown = shown_at_source_times(frames, delays, source_delays)
    if shown is None:
        return problems + ["ends before the clip"], ""
    squared, opaque_count = 0, 0
    for i, (have, want) in enumerate(zip(shown, source)):
        transparent = transparent_in(case, want)
        if transparent is None:
            break
        wrong = (have[..., 3] == 0) != transparent
        if wrong.any():
            y, x = map(int, numpy.argwhere(wrong)[0])
            problems.append(f"source frame {i}: {int(wrong.sum())} pixels wrongly (non-)transparent, first ({x},{y}) "
                            f"shows {pixel_text(have[y, x])}")
            continue
        if case.bound is None:
            continue
        opaque = ~transparent
        error = numpy.abs(have[..., :3].astype(int) - want[..., :3].astype(int))
        if case.bound == EXACT or isinstance(case.bound, int):
            limit = 0 if case.bound == EXACT else lossy_bound(case.bound)
            summed = numpy.where(opaque, error.sum(axis=-1), 0)
            if summed.max() > limit:
                y, x = map(int, numpy.argwhere(summed == summed.max())[0])
                problems.append(f"source frame {i}: ({x},{y}) shows {pixel_text(have[y, x])} for "
                                f"{pixel_text(want[y, x])}, error {summed.max()} above {limit}")
        squared += int((error[opaque] ** 2).sum())
        opaque_count += 3 * int(opaque.sum())
    note = ""
    if isinstance(case.bound, float) and opaque_count:
        mse = squared / opaque_count
        psnr = 99.0 if mse == 0 else 10 * numpy.log10(255 ** 2 / mse)
        note = f", {psnr:.1f} dB"
        if psnr < case.bound:
            problems.append(f"PSNR {psnr:.2f} dB, want at least {case.bound}")
    return problems, note


def check_layout(case, layout, width, height, source_count):
    """The frames' layout: inside the screen, every index in its table, and
    what the case is meant to show."""
    problems = []
    if layout[0][:4] != (0, 0, width, height):
        problems.append(f"the first frame is {layout[0][2]}x{layout[0][3]} at ({layout[0][0]},{layout[0][1]}), "
                        f"not the {width}x{height} screen")
    for i, (left, top, w, h, disposal, transparent, entries, largest) in enumerate(layout):
        if left + w > width or top + h > height:
            problems.append(f"frame {i} at ({left},{top}) {w}x{h} leaves the {width}x{height} screen")
        if largest >= entries or transparent >= entries:
            problems.append(f"frame {i} uses index {max(largest, transparent)} of a {entries}-entry table")
        clears = disposal == 2 or (disposal == 3 and i == 0)
        if clears and transparent < 0 and i + 1 < len(layout):
            nl, nt, nw, nh, _, next_transparent = layout[i + 1][:6]
            covered = nl <= left and nt <= top and nl + nw >= left + w and nt + nh >= top + h
            if not covered or next_transparent >= 0:
                problems.append(f"frame {i} is cleared by disposal {disposal} without a transparent index and "
                                f"shows through frame {i + 1}")
    for want in case.expect:
        if want == "joined" and not len(layout) < source_count:
            problems.append(f"{len(layout)} frames for {source_count} source frames: nothing was joined")
        if want == "1x1" and not any(f[2] == 1 and f[3] == 1 for f in layout):
            problems.append("no 1x1 frame")
        if want.startswith("dispose") and not any(f[4] == int(want[-1]) for f in layout[:-1]):
            problems.append(f"no frame with disposal {want[-1]}")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--flickerloom", required=True)
    parser.add_argument("--gif-frames", required=True, help="the giflib tool built from tests/decoders")
    parser.add_argument("--work", required=True, type=Path)
    parser.add_argument("--chromium", action="store_true", help="decode with headless Chromium too")
    parser.add_argument("--only", default="", help="a regular expression: the cases to run")
    parser.add_argument("--random", type=int, default=0, metavar="N", help="N cases of random clips besides")
    parser.add_argument("--no-video", action="store_true", help="flickerloom reads no video: skip those cases")
    arguments = parser.parse_args()
    arguments.work.mkdir(parents=True, exist_ok=True)

    small = small_lossy_level(arguments.flickerloom)
    cases = [replace(c, bound=small) if c.bound == SMALL else c for c in CASES + random_cases(arguments.random)
             if re.search(arguments.only, c.name) and not (arguments.no_video and c.source in ("mov", "gif"))]
    gifs, failures, rows = {}, [], []
    for case in cases:
        try:
            gifs[case.name] = encode(case, arguments.flickerloom, arguments.work)
        except decoders.DecoderError as error:
            failures.append(f"{case.name}: {error}")
    browser = {}
    if arguments.chromium and gifs:
        browser = decoders.chromium({f"{name}.gif": str(path) for name, path in gifs.items()})

    for case in cases:
        if case.name not in gifs:
            continue
        gif = str(gifs[case.name])
        reference, reference_delays, layout = decoders.giflib(gif, arguments.gif_frames)
        reference = normalised(reference)
        height, width = reference.shape[1:3]
        results = {}
        for name, decode in (("Pillow", lambda: decoders.pillow(gif)),
                             ("ImageMagick", lambda: decoders.imagemagick(gif, width, height)),
                             ("ffmpeg", lambda: decoders.ffmpeg(gif, width, height))):
            try:
                results[name] = decode()
            except decoders.DecoderError as error:
                results[name] = error
        if arguments.chromium:
            results["Chromium"] = browser.get(f"{case.name}.gif", decoders.DecoderError("Chromium: no answer"))

        cells = {"giflib": f"{len(reference)} frames"}
        for name, result in results.items():
            known = KNOWN.get((case.name, name))
            frames = None
            if isinstance(result, Exception):
                found = str(result)
            else:
                frames, delays = result
                frames = normalised(frames)
                found = differences(frames, reference)
                if not found and delays is not None and list(delays) != list(reference_delays):
                    found = f"delays {list(delays)}, want {list(reference_delays)}"
            if known:
                reason, colours = known
                if frames is not None and known_difference_holds(frames, reference, colours):
                    cells[name] = f"known: {reason}"
                    continue
                failures.append(f"{case.name}: {name}: the known difference ({reason}: {colours}) "
                                f"is now: {describe(found) or 'none'}")
                cells[name] = "KNOWN CHANGED"
            elif found:
                failures.append(f"{case.name}: {name} differs from giflib: {describe(found)}")
                cells[name] = "DIFFERS"
            else:
                cells[name] = "same"
        if case.fixture:
            rows.append((case.name, cells))
            continue
        problems, note = check_source(case, reference, reference_delays)
        problems += check_layout(case, layout, width, height, len(source_frames(case)))
        failures += [f"{case.name}: against the source: {p}" for p in problems]
        cells["source"] = ("FAILS" if problems else "within bound") + note
        rows.append((case.name, cells))

    columns = [d for d in DECODERS if d != "Chromium" or arguments.chromium] + ["source"]
    print("| case | " + " | ".join(columns) + " |")
    print("|---" * (len(columns) + 1) + "|")
    for name, cells in rows:
        print(f"| {name} | " + " | ".join(cells.get(c, "") for c in columns) + " |")
    for failure in failures:
        print(f"FAIL {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
