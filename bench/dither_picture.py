#!/usr/bin/python3
"""Makes docs/dither-comparison.png from bench/compare's GIFs: one crop of a
frame, without dithering, --dither ordered and --dither diffusion, side by
side and enlarged, each labelled with its whole clip's size.

  bench/compare --clips mandelbrot --rows exact,dither --flickerloom-only
  /usr/bin/python3 bench/dither_picture.py build-release/compare mandelbrot 45 150,235,110,70
"""
import sys
from pathlib import Path

from PIL import Image, ImageDraw, ImageFont

SCALE = 3
LABEL_HEIGHT = 22
VARIANTS = (("10-1", "no dither"), ("dither-ordered-1", "--dither ordered"),
            ("dither-diffusion-1", "--dither diffusion"))


def frame_of(gif, index):
    image = Image.open(gif)
    image.seek(index)
    return image.convert("RGB")


def main():
    work, clip, index, box = Path(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
    left, top, width, height = map(int, box.split(","))
    out = Path(sys.argv[5]) if len(sys.argv) > 5 else Path("docs/dither-comparison.png")
    font = ImageFont.truetype("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 13)
    tile_width, tile_height = width * SCALE, height * SCALE
    sheet = Image.new("RGB", (len(VARIANTS) * tile_width + (len(VARIANTS) - 1) * 4, tile_height + LABEL_HEIGHT),
                      "white")
    draw = ImageDraw.Draw(sheet)
    for k, (suffix, name) in enumerate(VARIANTS):
        gif = work / f"{clip}-flickerloom-{suffix}.gif"
        crop = frame_of(gif, index).crop((left, top, left + width, top + height))
        x = k * (tile_width + 4)
        sheet.paste(crop.resize((tile_width, tile_height), Image.Resampling.NEAREST), (x, LABEL_HEIGHT))
        draw.text((x + 2, 3), f"{name}: {gif.stat().st_size / 1e6:.1f} MB", fill="black", font=font)
    sheet.save(out, optimize=True)
    print(f"{out}: {out.stat().st_size} bytes")


if __name__ == "__main__":
    main()
