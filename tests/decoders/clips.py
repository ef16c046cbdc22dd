"""Small deterministic clips for the decoder comparison, as numpy arrays of
frames (height x width x RGBA). Each exercises what the optimising mode
decides per frame: few colours (written exactly), many (quantised),
transparency that opens and closes, still frames, a 1 x 1 screen."""

import numpy

# A clip's pixels that are transparent are those with alpha below this, as
# --alpha reads them.
ALPHA_HALF = 128


def _hash(x, y, seed):
    """A fixed integer noise in 0..255, the same on every machine."""
    h = (x * 374761393 + y * 668265263 + seed * 2246822519) & 0xFFFFFFFF
    h = ((h ^ (h >> 13)) * 1274126177) & 0xFFFFFFFF
    return (h ^ (h >> 16)) & 0xFF


def _grid(width, height):
    return numpy.meshgrid(numpy.arange(width, dtype=numpy.int64), numpy.arange(height, dtype=numpy.int64))


def _opaque(width, height, rgb):
    frame = numpy.empty((height, width, 4), numpy.uint8)
    frame[..., :3] = rgb
    frame[..., 3] = 255
    return frame


def terminal(width=64, height=40, count=14):
    """A terminal recording: cells of eight colours typed one by one on a
    dark screen, a blinking cursor, three frames in a row that do not change."""
    palette = numpy.array([[230, 230, 230], [255, 85, 85], [80, 250, 123], [241, 250, 140],
                           [98, 114, 164], [255, 121, 198], [139, 233, 253], [255, 184, 108]], numpy.uint8)
    frames = []
    screen = _opaque(width, height, (30, 30, 36))
    typed = 0
    for f in range(count):
        if f not in (6, 7, 8):
            for _ in range(5):
                row, column = divmod(typed, width // 4)
                y, x = 2 + row * 7, column * 4
                if y + 5 <= height:
                    colour = palette[_hash(row, column, 1) % len(palette)]
                    screen[y:y + 5, x:x + 3, :3] = colour
                typed += 1
        frame = screen.copy()
        row, column = divmod(typed, width // 4)
        if f % 2 == 0 and f not in (6, 7, 8):
            frame[2 + row * 7:2 + row * 7 + 5, column * 4:column * 4 + 3, :3] = (248, 248, 242)
        frames.append(frame)
    return frames


def photo(width=48, height=32, count=10):
    """Many colours: a noisy gradient with a box sliding over it, one frame of
    full motion, and two frames in a row that are the same."""
    x, y = _grid(width, height)
    noise = numpy.vectorize(_hash)(x, y, 7)
    base = numpy.stack([(x * 255 // max(width - 1, 1) + noise // 8) % 256,
                        (y * 255 // max(height - 1, 1) + noise // 16) % 256,
                        (x * y // 8 + noise // 8) % 256], axis=-1).astype(numpy.uint8)
    frames = []
    for f in range(count):
        frame = _opaque(width, height, 0)
        if f == 5:
            frame[..., :3] = numpy.vectorize(_hash)(x, y, 11 + f)[..., None] * numpy.array([1, 0.5, 0.25])
        else:
            frame[..., :3] = base
            left = 3 * min(f, 7)
            frame[8:20, left:left + 14, :3] = (20 + 20 * min(f, 7), 60, 200)
        frames.append(frame)
    return frames


def sprite(width=40, height=30, count=12):
    """Alpha: a sprite of a few colours moving over a transparent background
    whose colour changes (it must never show); alpha 127 (transparent) and
    128 (opaque) at its edges; a frame with nothing opaque; an opaque backdrop
    that appears and has a hole opened in it, then closed."""
    x, y = _grid(width, height)
    frames = []
    for f in range(count):
        frame = numpy.zeros((height, width, 4), numpy.uint8)
        frame[..., 0] = (x * 5 + f * 40) % 256
        frame[..., 1] = (y * 9) % 256
        frame[..., 2] = f * 20
        frame[..., 3] = (x + y + f) % 100
        if f >= 7:
            frame[4:26, 2:38] = (70, 90, 110, 255)
        if f in (9, 10):
            frame[10:18, 12:24, 3] = 0
        if f != 6:
            left, top = 2 + 3 * f, 5 + (f % 3)
            body = frame[top:top + 8, left:left + 10]
            body[...] = (240, 200, 40, 255)
            body[2:4, 2:4] = (20, 20, 20, 255)
            body[2:4, 6:8] = (20, 20, 20, 255)
            body[6:, 3:7] = (200, 40, 40, 255)
            body[:, 0, 3] = 127
            body[:, -1, 3] = 128
        frames.append(frame)
    return frames


def ui_demo(width=160, height=120, count=8):
    """A still photo under a sliding dialog and a moving pointer, one frame of
    full motion: frames large enough that the LZW table fills and restarts."""
    x, y = _grid(width, height)
    noise = numpy.vectorize(_hash)(x, y, 3)
    photo = numpy.stack([(x + noise // 4) % 256, (y * 2 + noise // 8) % 256, (x + y + noise // 2) % 256],
                        axis=-1).astype(numpy.uint8)
    frames = []
    for f in range(count):
        frame = _opaque(width, height, 0)
        if f == 4:
            frame[..., :3] = numpy.vectorize(_hash)(x, y, 40)[..., None]
        else:
            frame[..., :3] = photo
            top = 20 + 6 * f
            frame[top:top + 50, 30:130, :3] = (236, 236, 236)
            frame[top:top + 10, 30:130, :3] = (50, 90, 160)
            frame[top + 30:top + 40, 90:120, :3] = (50, 160, 90)
            px, py = 10 + 17 * f, 100 - 9 * f
            for row in range(8):
                frame[py + row, px:px + row + 1, :3] = (0, 0, 0)
        frames.append(frame)
    return frames


def fade_in(width=24, height=16, count=6):
    """Alpha: nothing opaque in the first frame, then a square that grows,
    then nothing again."""
    frames = []
    for f in range(count):
        frame = numpy.zeros((height, width, 4), numpy.uint8)
        if 0 < f < count - 1:
            frame[4:4 + 2 * f, 6:6 + 3 * f] = (30 * f, 200, 120, 255)
        frames.append(frame)
    return frames


# The colour --transparent names in the keyed clip, and one next to it that
# must stay opaque.
KEY = (0, 255, 0)
NEAR_KEY = (0, 254, 0)


def keyed(width=40, height=30, count=12):
    """An opaque clip of a few colours with regions of the key colour that
    move, grow, vanish and come back; the colour one step from the key
    stays opaque."""
    frames = []
    for f in range(count):
        frame = _opaque(width, height, (40, 44, 52))
        frame[20:, :, :3] = (180, 120, 60)
        frame[2:6, 2 + f:10 + f, :3] = NEAR_KEY
        if f not in (4, 5):
            size = 4 + f
            frame[8:8 + size // 2, 10:10 + size, :3] = KEY
        if f >= 8:
            frame[18:26, 25:35, :3] = KEY
        if f == 10:
            frame[:, :, :3] = KEY
        frames.append(frame)
    return frames


def still(width=16, height=12, count=6):
    """Mostly still: three frames the same, one that changes, two the same."""
    first = _opaque(width, height, (10, 120, 200))
    first[3:9, 4:12, :3] = (250, 250, 250)
    second = first.copy()
    second[5:7, 6:10, :3] = (200, 30, 30)
    return [first, first.copy(), first.copy(), second, second.copy(), second.copy()][:count]


def dot(count=6):
    """A 1 x 1 screen: colours that change and repeat, and alpha that goes
    transparent and back."""
    colours = [(255, 0, 0, 255), (255, 0, 0, 255), (0, 0, 255, 255), (9, 9, 9, 0), (9, 9, 9, 0), (0, 200, 0, 255)]
    return [numpy.array([[colours[f % len(colours)]]], numpy.uint8) for f in range(count)]


def write_raw(frames, path):
    """Raw host frames: alpha, red, green, blue."""
    with open(path, "wb") as out:
        for frame in frames:
            out.write(numpy.ascontiguousarray(frame[..., [3, 0, 1, 2]]).tobytes())


def write_pngs(frames, directory, stem):
    """One RGBA PNG a frame; the paths in order."""
    from PIL import Image

    paths = []
    for i, frame in enumerate(frames):
        path = directory / f"{stem}-{i:03d}.png"
        Image.fromarray(frame, "RGBA").save(path)
        paths.append(path)
    return paths


# Colours random clips are drawn in: few, the key among them.
_RANDOM_COLOURS = numpy.array([(0, 0, 0), (255, 255, 255), (200, 30, 30), (30, 200, 30), (30, 30, 200),
                               (128, 128, 128), KEY, NEAR_KEY, (250, 220, 90), (70, 90, 110)], numpy.uint8)


def random_clip(seed, noise, largest=(40, 30)):
    """A short clip of random size up to `largest` made of random rectangles:
    flat colours (with the key), alpha 0, 127, 128 and 255, frames repeated,
    and with `noise` rectangles of many colours."""
    rng = numpy.random.default_rng(seed)
    width, height = int(rng.integers(1, largest[0] + 1)), int(rng.integers(1, largest[1] + 1))
    frame = numpy.zeros((height, width, 4), numpy.uint8)
    frame[..., :3] = _RANDOM_COLOURS[int(rng.integers(len(_RANDOM_COLOURS)))]
    frame[..., 3] = 255
    frames = []
    for _ in range(int(rng.integers(1, 9))):
        frame = frame.copy()
        if rng.random() > 0.3:
            for _ in range(int(rng.integers(1, 4))):
                x0, y0 = int(rng.integers(width)), int(rng.integers(height))
                x1, y1 = int(rng.integers(x0 + 1, width + 1)), int(rng.integers(y0 + 1, height + 1))
                area = frame[y0:y1, x0:x1]
                if noise and rng.random() < 0.4:
                    area[..., :3] = rng.integers(0, 256, area[..., :3].shape, dtype=numpy.uint8)
                else:
                    area[..., :3] = _RANDOM_COLOURS[int(rng.integers(len(_RANDOM_COLOURS)))]
                area[..., 3] = (0, 127, 128, 255, 255, 255)[int(rng.integers(6))]
        frames.append(frame)
    return frames


def write_mov(frames, path, rate):
    """A video of the frames, lossless with alpha (QuickTime Animation)."""
    import subprocess

    height, width = frames[0].shape[:2]
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "rawvideo", "-pix_fmt", "rgba", "-s",
                    f"{width}x{height}", "-r", str(rate), "-i", "-", "-c:v", "qtrle", "-pix_fmt", "argb", str(path)],
                   input=b"".join(numpy.ascontiguousarray(f).tobytes() for f in frames), check=True)
    return path


def write_gif(frames, durations, path):
    """Pillow's GIF of opaque frames of at most 256 colours, each lasting its
    entry of `durations` (milliseconds): a video input of uneven timing.
    FFmpeg's GIF reader takes a delay under 20 ms for 100 ms, as browsers
    play it, so durations below 20 do not keep their length."""
    from PIL import Image

    images = [Image.fromarray(numpy.ascontiguousarray(f[..., :3]), "RGB") for f in frames]
    images[0].save(path, save_all=True, append_images=images[1:], duration=list(durations), loop=0,
                   optimize=False, disposal=1)
