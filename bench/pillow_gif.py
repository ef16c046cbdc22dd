"""Pillow as a peer of bench/compare: raw RGB frames to an animated GIF.

    pillow_gif.py fastoctree|libimagequant|default RAW WIDTH HEIGHT DELAY_MS OUT.gif

fastoctree and libimagequant quantise each frame with Image.quantize and
that method (Pillow dithers libimagequant's result, whatever is asked);
default hands Pillow the RGB frames and lets its GIF writer choose.
"""
import sys

from PIL import Image


def main():
    method, raw, width, height, delay, out = sys.argv[1:]
    size = (int(width), int(height))
    frame_bytes = size[0] * size[1] * 3
    frames = []
    with open(raw, "rb") as source:
        while True:
            chunk = source.read(frame_bytes)
            if len(chunk) < frame_bytes:
                break
            frame = Image.frombytes("RGB", size, chunk)
            if method == "fastoctree":
                frame = frame.quantize(colors=256, method=Image.Quantize.FASTOCTREE)
            elif method == "libimagequant":
                frame = frame.quantize(colors=256, method=Image.Quantize.LIBIMAGEQUANT)
            frames.append(frame)
    frames[0].save(out, save_all=True, append_images=frames[1:], duration=int(delay), loop=0)


if __name__ == "__main__":
    main()
