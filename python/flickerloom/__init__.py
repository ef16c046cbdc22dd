"""Animated GIFs from numpy arrays and PIL images, fast.

Frames are numpy arrays of ``uint8``, height x width x 3 (RGB) or
height x width x 4 (RGBA; the alpha is passed on and ignored unless an
option uses it), in any memory layout, or PIL images (converted to RGB, or to
RGBA when they have transparency). All frames of a GIF have the same size.

The GIF is the one ``flickerloom encode`` writes for the same pixels and
options: each keyword argument is the command's option of that name
(``delay_ms`` is ``--delay``, ``loop`` is ``--repeat``), with its meaning and
its limits. Encoding runs with the GIL released, on ``threads`` worker
threads (0, the default, is one per core); the GIF is the same for every
thread count.

    import flickerloom
    flickerloom.save("out.gif", frames, fps=25)

    with flickerloom.Encoder("out.gif", fps=25) as gif:
        for frame in produce():
            gif.add(frame)

A file at a path appears only once it is complete: a failure leaves none.
"""

import io
import os
import re
import sys

import numpy

from ._flickerloom import Session as _Session
from ._flickerloom import __version__

__all__ = ["Encoder", "encode", "save", "__version__"]

# Keyword arguments named otherwise than the command's options.
_OPTION_FOR_KEYWORD = {"delay_ms": "delay", "loop": "repeat"}
# The keyword arguments that the signatures name, at the command's defaults.
_DEFAULTS = dict(fps=None, delay_ms=None, loop=0, quality=10, refine=0, threads=0)
_KEYWORD_FOR_OPTION = {option: keyword for keyword, option in _OPTION_FOR_KEYWORD.items()}


def _colour_text(colour):
    """0xRRGGBB, (r, g, b) or "RRGGBB" / "#RRGGBB" as the command takes it."""
    if isinstance(colour, str):
        return colour
    if isinstance(colour, (tuple, list)) and len(colour) == 3:
        return "".join("%02x" % int(channel) for channel in colour)
    return "%06x" % int(colour)


def _option_value(keyword, value):
    """The value as the command's option takes it; None leaves the option out."""
    if keyword == "loop" and (value is None or value is False):
        return "none"
    if keyword == "threads" and value == 0:
        return None
    if keyword == "transparent" and value is not None:
        return _colour_text(value)
    if value is None or value is False:
        return None
    return value


def _is_default(keyword, value):
    default = _DEFAULTS.get(keyword)
    return keyword in _DEFAULTS and type(value) is type(default) and value == default


def _arguments(options):
    """The command's arguments for `options`: the flags first, then the values
    other than the defaults, so that a value wins over the same part of a
    preset flag (small=True) whatever the order of the keywords."""
    flags = []
    values = []
    for keyword, value in options.items():
        if keyword in _KEYWORD_FOR_OPTION:
            raise TypeError("unexpected keyword argument '%s' (the command's --%s is %s here)"
                            % (keyword, keyword, _KEYWORD_FOR_OPTION[keyword]))
        if _is_default(keyword, value):
            continue
        value = _option_value(keyword, value)
        if value is None:
            continue
        option = "--" + _OPTION_FOR_KEYWORD.get(keyword, keyword).replace("_", "-")
        if value is True:
            flags.append(option)
        else:
            values.append("%s=%s" % (option, value))
    return flags + values


def _keyword_names(message):
    """The command's message with its options named as keyword arguments."""
    def keyword(match):
        option = match.group(1)
        return _KEYWORD_FOR_OPTION.get(option, option.replace("-", "_"))
    return re.sub(r"--([a-z][a-z0-9-]*)", keyword, message)


def _session(path, options):
    try:
        return _Session(path, _arguments(options))
    except ValueError as error:
        message = str(error)
        unknown = re.match(r"unknown option --([^=]*)", message)
        if unknown:
            raise TypeError("unexpected keyword argument '%s'" % _keyword_names("--" + unknown.group(1))) from None
        raise ValueError(_keyword_names(message)) from None


def _is_pil_image(frame):
    image_module = sys.modules.get("PIL.Image")
    return image_module is not None and isinstance(frame, image_module.Image)


def _pixels(frame, number):
    """`frame` as a uint8 array of height x width x 3 or 4, or why not."""
    if _is_pil_image(frame):
        has_alpha = frame.mode in ("RGBA", "RGBa", "LA", "La", "PA") or "transparency" in frame.info
        mode = "RGBA" if has_alpha else "RGB"
        frame = numpy.asarray(frame if frame.mode == mode else frame.convert(mode))
    elif not isinstance(frame, numpy.ndarray):
        if hasattr(frame, "__array__") or hasattr(frame, "__array_interface__"):
            frame = numpy.asarray(frame)
        else:
            try:
                frame = numpy.asarray(memoryview(frame))
            except TypeError:
                raise TypeError("frame %d is a %s; want a numpy array (height x width x 3 or 4, uint8) or a PIL"
                                " image" % (number, type(frame).__name__)) from None
    if frame.dtype != numpy.uint8:
        raise TypeError("frame %d has dtype %s; want uint8" % (number, frame.dtype))
    if frame.ndim != 3 or frame.shape[2] not in (3, 4):
        raise ValueError("frame %d has shape %s; want (height, width, 3) for RGB or (height, width, 4) for RGBA"
                         % (number, frame.shape))
    return frame


class Encoder:
    """Writes a GIF one frame at a time, to a path or a binary file object.

    ``Encoder(path_or_file, fps=None, delay_ms=None, loop=0, quality=10,
    refine=0, threads=0, **options)``; add frames with :meth:`add`, then
    :meth:`close` (or use it in a ``with`` block, which closes it, or, on an
    exception, abandons it). Memory holds a few frames, however many come.

    path_or_file: a path (``str``, ``bytes`` or ``os.PathLike``), written
        through a temporary file beside it that becomes the GIF on close();
        or a binary file object, whose ``write`` gets the bytes as they are
        encoded (on a failure, what was written stays written).
    fps: frames per second; or delay_ms: milliseconds from one frame to the
        next (the GIF keeps hundredths). Not both.
    loop: times the animation repeats, 0 forever; None plays it once.
    quality: the quantiser's sampling factor, 1 best, larger faster.
    refine: Lloyd steps refining each frame's palette, 0 to 16.
    threads: frames encoded at once; 0 is one per core.
    options: the command's other options by name, e.g. ``transparent``
        (0xRRGGBB, (r, g, b) or "rrggbb") and ``dispose`` (0 to 3); a flag
        is True or False. A value given beside a preset flag wins over the
        preset's part of the same name, whatever the order; one at its
        default (refine=0) leaves the preset's part as it is.

    Raises TypeError for an unknown option, ValueError for a value out of
    its range, OSError when the path cannot be written.
    """

    def __init__(self, path_or_file, *, fps=None, delay_ms=None, loop=0, quality=10, refine=0, threads=0,
                 **options):
        settings = dict(fps=fps, delay_ms=delay_ms, loop=loop, quality=quality, refine=refine, threads=threads)
        settings.update(options)
        if isinstance(path_or_file, (str, bytes, os.PathLike)):
            path = os.fsdecode(path_or_file)
            # The command reads "-" as standard output; here it is a file name.
            if path == "-":
                path = os.path.join(".", path)
            self._file = None
        elif callable(getattr(path_or_file, "write", None)):
            path = None
            self._file = path_or_file
        else:
            raise TypeError("path_or_file is a %s; want a path or a binary file object"
                            % type(path_or_file).__name__)
        self._session = _session(path, settings)

    @property
    def frames(self):
        """How many frames have been added."""
        return self._session.frames

    def add(self, frame):
        """Adds one frame: a uint8 numpy array (height x width x 3 or 4) or a PIL image.

        Waits only while earlier frames fill the queue. A frame of the wrong
        type (TypeError) or shape or size (ValueError) is refused and the
        encoder stays usable; OSError means the output failed and the
        encoder is closed. One thread at a time: a call while another
        thread's add() or close() runs raises RuntimeError.
        """
        if self._session.closed:
            raise ValueError("add() on a closed Encoder")
        self._session.add(_pixels(frame, self._session.frames + 1))
        self._pass_on()

    def close(self):
        """Writes the rest of the GIF; for a path, puts the file in place.

        ValueError when no frame was added (no file is written then).
        Closing a closed encoder does nothing.
        """
        if self._session.closed:
            return
        self._session.close()
        self._pass_on()

    def abandon(self):
        """Stops without finishing the GIF; a path gets no file."""
        self._session.abandon()

    @property
    def closed(self):
        """True once closed or abandoned, or once the output failed."""
        return self._session.closed

    def _pass_on(self):
        if self._file is None:
            return
        data = memoryview(self._session.take())
        while data:
            written = self._file.write(data)
            # Raw files may take part of the bytes; buffered ones take all.
            data = data[len(data) if written is None else written:]

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc_value, traceback):
        if exc_type is None:
            self.close()
        else:
            self.abandon()


def save(path_or_file, frames, *, fps=None, delay_ms=None, loop=0, quality=10, refine=0, threads=0, **options):
    """Writes the GIF of `frames` to a path or a binary file object.

    frames: any iterable of frames (uint8 numpy arrays, height x width x 3
    or 4, or PIL images), a list or a generator, or one array of them all
    (count x height x width x 3 or 4). Frames are taken one at a time, so a
    generator keeps memory flat. The options are :class:`Encoder`'s.

    Raises ValueError when there are no frames or they differ in size, and
    as :class:`Encoder` does; a path then gets no file.
    """
    if isinstance(frames, numpy.ndarray) and frames.ndim != 4:
        raise ValueError("frames has shape %s; want a sequence of frames, or an array of count x height x width"
                         " x 3 or 4" % (frames.shape,))
    try:
        frame_iterator = iter(frames)
    except TypeError:
        raise TypeError("frames is a %s; want an iterable of frames" % type(frames).__name__) from None
    with Encoder(path_or_file, fps=fps, delay_ms=delay_ms, loop=loop, quality=quality, refine=refine,
                 threads=threads, **options) as encoder:
        for frame in frame_iterator:
            encoder.add(frame)


def encode(frames, *, fps=None, delay_ms=None, loop=0, quality=10, refine=0, threads=0, **options):
    """The GIF of `frames` as bytes; the arguments are :func:`save`'s."""
    gif = io.BytesIO()
    save(gif, frames, fps=fps, delay_ms=delay_ms, loop=loop, quality=quality, refine=refine, threads=threads,
         **options)
    return gif.getvalue()
