"""Hand-written GIFs that flickerloom never writes, on which the decoders are
known to differ: they show that the comparison sees what each decoder does
with the screen before the first frame and with disposal, and name the
rules the encoder's GIFs keep to so that the decoders agree on them."""

import struct

# A 4-entry global table and the background colour's index in it: blue, so
# that a decoder showing the background is told from one showing entry 0.
PALETTE = [(255, 0, 0), (0, 0, 255), (0, 255, 0), (255, 255, 255)]
BACKGROUND = 1


def _image_data(indices, min_code_size=2):
    """LZW data of single-pixel codes, with a clear code often enough that
    the code width never grows."""
    clear, end = 1 << min_code_size, (1 << min_code_size) + 1
    per_clear = (1 << min_code_size) - 2
    codes = []
    for i, index in enumerate(indices):
        if i % per_clear == 0:
            codes.append(clear)
        codes.append(index)
    codes.append(end)
    packed, bits, held = bytearray(), 0, 0
    for code in codes:
        bits |= code << held
        held += min_code_size + 1
        while held >= 8:
            packed.append(bits & 0xFF)
            bits >>= 8
            held -= 8
    if held:
        packed.append(bits & 0xFF)
    data = bytearray([min_code_size])
    for start in range(0, len(packed), 255):
        chunk = packed[start:start + 255]
        data += bytes([len(chunk)]) + chunk
    return bytes(data) + b"\0"


def _gif(width, height, frames):
    """frames: (left, top, width, height, index, disposal, transparent index
    or None), each of one colour, 10 hundredths each."""
    out = bytearray(b"GIF89a" + struct.pack("<HHBBB", width, height, 0xF1, BACKGROUND, 0))
    for colour in PALETTE:
        out += bytes(colour)
    for left, top, w, h, index, disposal, transparent in frames:
        flags = disposal << 2 | (transparent is not None)
        out += bytes([0x21, 0xF9, 4, flags]) + struct.pack("<H", 10) + bytes([transparent or 0, 0])
        out += b"," + struct.pack("<HHHHB", left, top, w, h, 0) + _image_data([index] * (w * h))
    return bytes(out) + b";"


# Each: what it holds. The first frame is red (entry 0), the second green.
FIXTURES = {
    # The first frame covers the middle of the screen only.
    "first_frame_partial": _gif(4, 4, [(1, 1, 2, 2, 0, 1, None), (0, 0, 1, 1, 2, 1, None)]),
    # A whole-screen frame disposed to the background, without a
    # transparent index, then a smaller frame.
    "background_disposal_opaque": _gif(4, 4, [(0, 0, 4, 4, 0, 2, None), (1, 1, 2, 2, 2, 1, None)]),
    # The same with a transparent index on the disposed frame.
    "background_disposal_transparent": _gif(4, 4, [(0, 0, 4, 4, 0, 2, 3), (1, 1, 2, 2, 2, 1, None)]),
    # The first frame restored to what was before it, without a transparent
    # index.
    "previous_disposal_first": _gif(4, 4, [(0, 0, 4, 4, 0, 3, None), (1, 1, 2, 2, 2, 1, None)]),
}
