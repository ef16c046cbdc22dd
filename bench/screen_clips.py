"""bench/compare's two screen clips, rendered the same byte for byte on every
run: a terminal session and a UI demo, each written as raw rgb24 frames.

    terminal  a shell session on a dark background in a few colours,
              anti-aliased: a command typed a few characters a frame, its
              output in bursts of lines, pauses at the prompt, now and then
              a scroll, a blinking cursor: mostly still frames
    terminal-scroll
              the same text appearing a line every other frame, scrolling
              once the screen is full: a busy terminal
    uidemo    a still photograph under a dialog box that slides in and
              stops, and a pointer that moves over it: mostly still frames
"""

import random

FONT_DIR = "/usr/share/fonts/truetype/dejavu"
MONO_FONT = f"{FONT_DIR}/DejaVuSansMono.ttf"
SANS_FONT = f"{FONT_DIR}/DejaVuSans.ttf"

BACKGROUND = (24, 26, 33)
TEXT = (204, 204, 204)
PROMPT_USER = (98, 196, 98)
PROMPT_PATH = (97, 150, 232)
WARNING = (229, 192, 85)
ERROR = (224, 95, 90)
COVERAGE_LEVELS = 64

COMMANDS = ("make -j6", "ls -l build", "git status", "ctest --output-on-failure", "grep -rn TODO src",
            "du -sh build/*", "cat notes.txt", "./configure --prefix=/usr")
WORDS = ("build", "src", "frame", "palette", "encoder", "cache", "table", "object", "linking", "test",
         "passed", "module", "target", "release", "index", "buffer", "stream", "header", "check", "done")


PROMPT = [(PROMPT_USER, "dev@loom"), (TEXT, ":"), (PROMPT_PATH, "~/flickerloom"), (TEXT, "$ ")]


def output_line(chooser):
    """One line a command prints: a progress line, now and then a warning or
    an error."""
    words = " ".join(chooser.choice(WORDS) for _ in range(chooser.randint(3, 9)))
    roll = chooser.random()
    if roll < 0.12:
        return [(WARNING, "warning: "), (TEXT, words)]
    if roll < 0.2:
        return [(ERROR, "error: "), (TEXT, words)]
    return [(TEXT, f"[{chooser.randint(1, 99):3d}%] {words}")]


def session_lines(count, seed=12):
    """(text runs) per line, each run (colour, text): prompts with commands,
    then their output."""
    chooser = random.Random(seed)
    lines = []
    while len(lines) < count:
        lines.append(PROMPT + [(TEXT, chooser.choice(COMMANDS))])
        lines.extend(output_line(chooser) for _ in range(chooser.randint(2, 6)))
    return lines[:count]


def session_frames(rows, frames, seed=12):
    """Per frame (visible lines, cursor row, cursor column in characters,
    typing): the screen starts half full, then the user pauses at the
    prompt, types a command a few characters a frame, and its output comes
    in bursts of lines; the screen scrolls once it is full."""
    chooser = random.Random(seed)
    lines = session_lines(rows // 2, seed) + [list(PROMPT)]
    states = []

    def snapshot(at_prompt, typing=False):
        if at_prompt:
            visible = lines[-rows:]
            row, column = len(visible) - 1, sum(len(text) for _, text in visible[-1])
        else:
            visible = lines[-(rows - 1):]
            row, column = len(visible), 0
        states.append(([list(line) for line in visible], row, column, typing))

    while len(states) < frames:
        for _ in range(chooser.randint(5, 14)):
            snapshot(True)
        command = chooser.choice(COMMANDS)
        typed = 0
        while typed < len(command):
            typed = min(len(command), typed + chooser.randint(1, 4))
            lines[-1] = PROMPT + [(TEXT, command[:typed])]
            snapshot(True, typing=True)
        snapshot(False)
        left = chooser.randint(2, 16)
        while left > 0:
            burst = min(left, chooser.randint(1, 6))
            lines.extend(output_line(chooser) for _ in range(burst))
            left -= burst
            for _ in range(chooser.randint(1, 3)):
                snapshot(False)
        lines.append(list(PROMPT))
    return states[:frames]


class TerminalRenderer:
    """Draws lines of text runs the way a terminal does. Glyph edges keep
    COVERAGE_LEVELS steps of coverage, as a terminal's glyph cache does:
    some 230 colours on a screen of text, more once warnings and errors
    show."""

    line_height = 15
    margin = 6

    def __init__(self, width, height):
        from PIL import ImageFont

        self.width, self.height = width, height
        self.font = ImageFont.truetype(MONO_FONT, 12)
        self.advance = self.font.getlength("M")
        self.rows = (height - 2 * self.margin) // self.line_height - 1
        self.levels = [round(round(v * COVERAGE_LEVELS / 255) * 255 / COVERAGE_LEVELS) for v in range(256)]

    def render(self, visible, cursor=None):
        """RGB bytes of the screen; `cursor` is (row, column) of the block
        cursor, or None when it is off."""
        from PIL import Image, ImageDraw

        image = Image.new("RGB", (self.width, self.height), BACKGROUND)
        # One coverage mask per colour, so each run blends over the background.
        masks = {}
        for row, runs in enumerate(visible):
            x = self.margin
            for colour, text in runs:
                if colour not in masks:
                    masks[colour] = Image.new("L", (self.width, self.height), 0)
                ImageDraw.Draw(masks[colour]).text((x, self.margin + row * self.line_height), text, font=self.font,
                                                   fill=255)
                x += self.advance * len(text)
        for colour, mask in masks.items():
            image.paste(colour, (0, 0), mask.point(self.levels))
        if cursor is not None:
            left = self.margin + round(self.advance * cursor[1])
            top = self.margin + cursor[0] * self.line_height + 2
            ImageDraw.Draw(image).rectangle((left, top, left + round(self.advance) - 1, top + self.line_height - 3),
                                            fill=TEXT)
        return image.tobytes()


def write_terminal(path, width, height, frames):
    """A shell session (session_frames); the cursor blinks twice a second
    (at 25 frames a second) and stays on while keys are typed."""
    renderer = TerminalRenderer(width, height)
    with open(path, "wb") as out:
        for frame, (visible, row, column, typing) in enumerate(session_frames(renderer.rows, frames)):
            on = typing or frame % 12 < 6
            out.write(renderer.render(visible, (row, column) if on else None))


def write_terminal_scroll(path, width, height, frames):
    """Half the screen written at the start, then a line every other frame;
    the screen scrolls once it is full, and the block cursor on the line
    after the last blinks twice a second."""
    renderer = TerminalRenderer(width, height)
    rows = renderer.rows
    start = rows // 2
    lines = session_lines(start + frames // 2 + 1)
    with open(path, "wb") as out:
        for frame in range(frames):
            visible = lines[:start + frame // 2][-rows:]
            out.write(renderer.render(visible, (len(visible), 0) if frame % 12 < 6 else None))


def pointer_sprite():
    """A 12 x 19 arrow: 1 outline, 2 fill, 0 clear."""
    rows = ["1", "11", "121", "1221", "12221", "122221", "1222221", "12222221", "122222221", "1222222221",
            "12222222221", "122222211111", "1222221", "12212221", "1211 2221", "11   2221", "1     2221",
            "      2221", "       11"]
    return [row.replace(" ", "0").ljust(12, "0") for row in rows]


def write_uidemo(path, width, height, frames):
    """scikit-image's coffee photograph as a still desktop; a dialog slides
    down from above the top edge over frames 8 to 23 and stays; the pointer
    glides towards its button, which lights up under it at the end."""
    import numpy
    from PIL import Image, ImageDraw, ImageFont
    from skimage import data

    desktop = Image.fromarray(data.coffee()).resize((width, height), Image.Resampling.BICUBIC)
    title_font = ImageFont.truetype(SANS_FONT, 13)
    body_font = ImageFont.truetype(SANS_FONT, 12)
    box_w, box_h = 300, 150
    box_x = (width - box_w) // 2
    rest_y = (height - box_h) // 2
    button = (box_x + box_w - 96, rest_y + box_h - 40, box_x + box_w - 16, rest_y + box_h - 14)
    sprite = pointer_sprite()
    start_pointer = (60, 300)
    end_pointer = ((button[0] + button[2]) // 2, (button[1] + button[3]) // 2)

    def dialog_at(lit):
        layer = Image.new("RGB", (box_w, box_h), (236, 236, 236))
        draw = ImageDraw.Draw(layer)
        draw.rectangle((0, 0, box_w - 1, 26), fill=(52, 101, 164))
        draw.text((10, 6), "Export finished", font=title_font, fill=(255, 255, 255))
        draw.text((16, 44), "The animation was written to", font=body_font, fill=(40, 40, 40))
        draw.text((16, 62), "~/Videos/loom-demo.gif (2.4 MB).", font=body_font, fill=(40, 40, 40))
        draw.rectangle((0, 0, box_w - 1, box_h - 1), outline=(120, 120, 120))
        bx0, by0, bx1, by1 = (button[0] - box_x, button[1] - rest_y, button[2] - box_x, button[3] - rest_y)
        draw.rectangle((bx0, by0, bx1, by1), fill=(82, 140, 212) if lit else (214, 214, 214),
                       outline=(90, 90, 90))
        draw.text((bx0 + 29, by0 + 6), "OK", font=body_font, fill=(255, 255, 255) if lit else (30, 30, 30))
        return layer

    slide_first, slide_last = 8, 23
    with open(path, "wb") as out:
        for frame in range(frames):
            along_pointer = frame / max(frames - 1, 1)
            px = round(start_pointer[0] + along_pointer * (end_pointer[0] - start_pointer[0]))
            py = round(start_pointer[1] + along_pointer * (end_pointer[1] - start_pointer[1]))
            image = desktop.copy()
            if frame >= slide_first:
                along = min(1.0, (frame - slide_first) / (slide_last - slide_first))
                y = round(-box_h + along * (rest_y + box_h))
                lit = button[0] <= px <= button[2] and button[1] <= py <= button[3] and y == rest_y
                # A soft shadow below and to the right, then the dialog.
                image.paste((0, 0, 0), (box_x + 5, y + 5), Image.new("L", (box_w, box_h), 90))
                image.paste(dialog_at(lit), (box_x, y))
            pixels = numpy.array(image)
            for dy, row in enumerate(sprite):
                for dx, mark in enumerate(row):
                    x, y = px + dx, py + dy
                    if mark != "0" and 0 <= x < width and 0 <= y < height:
                        pixels[y, x] = (0, 0, 0) if mark == "1" else (255, 255, 255)
            out.write(pixels.tobytes())
