"""The package against the command, input kinds, outputs and bad input."""
import io
import os
import subprocess
import threading
import time

import numpy
import pytest
from PIL import Image

import flickerloom
from conftest import make_frames

# (name, keyword arguments, the command's options for the same GIF)
OPTION_CASES = [
    ("fps", dict(fps=25), ["--fps", "25"]),
    ("delay, no loop", dict(delay_ms=70, loop=None), ["--delay", "70", "--repeat", "none"]),
    ("quality, refine, loop", dict(quality=1, refine=2, loop=3), ["--quality", "1", "--refine", "2", "--repeat", "3"]),
    ("transparent, dispose", dict(transparent=0x00FF00, dispose=1), ["--transparent", "00ff00", "--dispose", "1"]),
    ("transparent as rgb", dict(transparent=(0, 255, 0)), ["--transparent", "00ff00"]),
    ("fractional fps", dict(fps=12.5), ["--fps", "12.5"]),
    ("fps of no whole hundredths", dict(fps=30), ["--fps", "30"]),
    # Skipped while the command has no such option.
    ("optimize", dict(optimize=True), ["--optimize"]),
    ("lossy", dict(lossy=30), ["--lossy", "30"]),
    ("small", dict(small=True), ["--small"]),
    ("small, then refine", dict(small=True, refine=2), ["--small", "--refine", "2"]),
    ("refine, then small", dict(refine=2, small=True), ["--small", "--refine", "2"]),
    ("loop false", dict(loop=False), ["--repeat", "none"]),
    ("alpha", dict(alpha=True), ["--alpha"]),
]


@pytest.mark.parametrize("name,options,command_options", OPTION_CASES, ids=[case[0] for case in OPTION_CASES])
@pytest.mark.parametrize("threads", [1, 0])
@pytest.mark.parametrize("channels", [3, 4])
def test_bytes_are_the_commands(tmp_path, command, name, options, command_options, threads, channels):
    frames = make_frames(channels=channels)
    want = command(tmp_path, frames, *command_options)
    have = flickerloom.encode(frames, threads=threads, **options)
    assert have == want, "%s, %d threads, %d channels: have %d bytes, want the command's %d" % (
        name, threads, channels, len(have), len(want))


def test_version_is_the_commands():
    path = os.environ.get("FLICKERLOOM_CLI")
    if not path:
        pytest.skip("FLICKERLOOM_CLI names no flickerloom command to compare with")
    have = subprocess.run([path, "--version"], check=True, capture_output=True, text=True).stdout
    assert have == "flickerloom %s\n" % flickerloom.__version__


def test_save_to_a_path_is_the_commands(tmp_path, command):
    frames = make_frames(count=6, height=45, width=70)
    out = tmp_path / "out.gif"
    flickerloom.save(out, frames, fps=25)
    assert out.read_bytes() == command(tmp_path, frames, "--fps", "25")
    assert sorted(os.listdir(tmp_path)) == ["command.gif", "frames.raw", "out.gif"]


def reference(frames, **options):
    return flickerloom.encode([numpy.ascontiguousarray(frame) for frame in frames], **options)


def channels_first(frames):
    """Views with the channels as their slowest axis, each a strided view."""
    return [numpy.ascontiguousarray(frame.transpose(2, 0, 1)).transpose(1, 2, 0) for frame in frames]


FRAMES = make_frames()
WIDE = make_frames(height=64, width=96)
RGBA = make_frames(channels=4)
# (name, frames as passed, the same pixels as contiguous arrays)
INPUT_CASES = [
    ("list", FRAMES, FRAMES),
    ("generator", (frame for frame in FRAMES), FRAMES),
    ("one 4-d array", numpy.stack(FRAMES), FRAMES),
    ("every other pixel", [frame[::2, ::2] for frame in WIDE], [frame[::2, ::2] for frame in WIDE]),
    ("flipped", [frame[::-1, ::-1] for frame in FRAMES], [frame[::-1, ::-1] for frame in FRAMES]),
    ("channels first in memory", channels_first(FRAMES), FRAMES),
    ("rgb of rgba", [frame[..., :3] for frame in RGBA], [frame[..., :3] for frame in RGBA]),
    ("rgba", RGBA, RGBA),
    ("pil rgb", [Image.fromarray(frame) for frame in FRAMES], FRAMES),
    ("pil rgba", [Image.fromarray(frame, "RGBA") for frame in RGBA], RGBA),
    ("pil grey", [Image.fromarray(frame[..., 0]) for frame in FRAMES],
     [numpy.repeat(frame[..., :1], 3, axis=2) for frame in FRAMES]),
    ("memoryview", [memoryview(frame) for frame in FRAMES], FRAMES),
]


@pytest.mark.parametrize("name,frames,pixels", INPUT_CASES, ids=[case[0] for case in INPUT_CASES])
def test_every_input_kind_gives_the_bytes_of_its_pixels(name, frames, pixels):
    have = flickerloom.encode(frames, fps=10)
    assert have == reference(pixels, fps=10), name


def test_pil_palette_image_with_transparency_keeps_its_alpha():
    image = Image.new("P", (8, 4))
    image.putpalette([0, 0, 0, 255, 0, 0])
    image.putpixel((1, 1), 1)
    image.info["transparency"] = 0
    want = numpy.asarray(image.convert("RGBA"))
    assert want[0, 0, 3] == 0 and want[1, 1, 3] == 255
    assert flickerloom.encode([image]) == reference([want])


def test_encoder_one_frame_at_a_time_to_every_target(tmp_path):
    want = reference(FRAMES, fps=20)
    path = tmp_path / "streamed.gif"
    with flickerloom.Encoder(str(path), fps=20) as gif:
        for frame in FRAMES:
            gif.add(frame)
        assert gif.frames == len(FRAMES)
    assert path.read_bytes() == want

    buffer = io.BytesIO()
    with flickerloom.Encoder(buffer, fps=20) as gif:
        for frame in FRAMES:
            gif.add(frame)
    assert buffer.getvalue() == want

    # A raw file may take part of what it is given at a time.
    unbuffered = tmp_path / "unbuffered.gif"
    with open(unbuffered, "wb", buffering=0) as file, flickerloom.Encoder(file, fps=20) as gif:
        for frame in FRAMES:
            gif.add(frame)
    assert unbuffered.read_bytes() == want


def test_file_object_gets_the_bytes_as_frames_come():
    class Chunks:
        def __init__(self):
            self.chunks = []

        def write(self, data):
            self.chunks.append(bytes(data))
            return len(data)

    frames = make_frames(count=12)
    out = Chunks()
    flickerloom.save(out, frames, threads=1)
    assert b"".join(out.chunks) == reference(frames)
    assert len(out.chunks) > 2, "have %d writes, want the bytes passed on while frames are added" % len(out.chunks)


def test_refused_frame_leaves_the_encoder_usable(tmp_path):
    path = tmp_path / "kept.gif"
    with flickerloom.Encoder(path) as gif:
        gif.add(FRAMES[0])
        with pytest.raises(ValueError, match="frame 2 is 24x32 but the first frame is 48x32"):
            gif.add(FRAMES[1][:, :24])
        with pytest.raises(TypeError, match="frame 2 has dtype float32"):
            gif.add(FRAMES[1].astype(numpy.float32))
        gif.add(FRAMES[1])
    assert path.read_bytes() == reference(FRAMES[:2])


def test_exception_in_the_with_block_leaves_no_file(tmp_path):
    path = tmp_path / "abandoned.gif"
    with pytest.raises(KeyError):
        with flickerloom.Encoder(path) as gif:
            gif.add(FRAMES[0])
            raise KeyError("stop")
    assert os.listdir(tmp_path) == []


def test_closed_encoder_refuses_frames(tmp_path):
    gif = flickerloom.Encoder(tmp_path / "closed.gif")
    gif.add(FRAMES[0])
    gif.close()
    gif.close()
    with pytest.raises(ValueError, match="closed"):
        gif.add(FRAMES[1])


# (name, frames, exception, what the message must say)
BAD_FRAMES = [
    ("no frames", [], ValueError, "no frames"),
    ("sizes differ", [FRAMES[0], FRAMES[1][:16]], ValueError, "frame 2 is 48x16 but the first frame is 48x32"),
    ("float dtype", [FRAMES[0].astype(float)], TypeError, "frame 1 has dtype float64; want uint8"),
    ("uint16 dtype", [FRAMES[0], FRAMES[1].astype(numpy.uint16)], TypeError, "frame 2 has dtype uint16"),
    ("two axes", [FRAMES[0][..., 0]], ValueError, r"frame 1 has shape \(32, 48\); want \(height, width, 3\)"),
    ("two channels", [FRAMES[0][..., :2]], ValueError, r"frame 1 has shape \(32, 48, 2\)"),
    ("no pixels", [FRAMES[0][:0]], ValueError, r"frame 1 \(48x0\) has no pixels"),
    ("too wide", [numpy.zeros((1, 70000, 3), numpy.uint8)], ValueError, "beyond the GIF limit of 65535"),
    ("not a frame", [FRAMES[0], "frame"], TypeError, "frame 2 is a str; want a numpy array"),
    ("one frame, not a list", FRAMES[0], ValueError, r"frames has shape \(32, 48, 3\)"),
    ("not iterable", 7, TypeError, "frames is a int; want an iterable"),
]


@pytest.mark.parametrize("name,frames,error,message", BAD_FRAMES, ids=[case[0] for case in BAD_FRAMES])
def test_bad_frames_raise_and_leave_no_file(tmp_path, name, frames, error, message):
    with pytest.raises(error, match=message):
        flickerloom.save(tmp_path / "bad.gif", frames)
    assert os.listdir(tmp_path) == [], name


# (name, keyword arguments, exception, what the message must say)
BAD_OPTIONS = [
    ("unknown", dict(colours=5), TypeError, "unexpected keyword argument 'colours'"),
    ("not a setting", dict(output="x.gif"), TypeError, "unexpected keyword argument 'output'"),
    ("the command's name", dict(repeat=2), TypeError, "unexpected keyword argument 'repeat' .the command's --repeat"
     " is loop here"),
    ("quality 0", dict(quality=0), ValueError, "quality: '0' is not a quality of 1 or more"),
    ("refine 17", dict(refine=17), ValueError, "refine: '17' is not a number of refinement steps from 0 to 16"),
    ("negative loop", dict(loop=-1), ValueError, "loop: '-1' is not a loop count"),
    ("fps and delay", dict(fps=10, delay_ms=100), ValueError, "give delay_ms or fps, not both"),
    ("zero fps", dict(fps=0), ValueError, "fps: '0' is not a positive number"),
    ("long delay", dict(delay_ms=700000), ValueError, "delay_ms: '700000' is not a delay from 0 to 655350 ms"),
    ("bad colour", dict(transparent="green"), ValueError, "transparent: 'green' is not a colour like ff00ff"),
    ("dispose 4", dict(dispose=4), ValueError, "dispose: '4' is not a disposal method from 0 to 3"),
    ("too many threads", dict(threads=1000), ValueError, "threads: '1000' is not a thread count"),
    # Options only a whole input allows must not be taken and then ignored.
    ("max size", dict(max_size="1M"), ValueError, "max_size is not available here"),
    ("video scaling", dict(width=8), ValueError, "width, height, start, duration and stream are for video files"),
]


@pytest.mark.parametrize("name,options,error,message", BAD_OPTIONS, ids=[case[0] for case in BAD_OPTIONS])
def test_bad_options_raise_with_the_keyword_named(tmp_path, name, options, error, message):
    with pytest.raises(error, match=message):
        flickerloom.save(tmp_path / "bad.gif", FRAMES, **options)
    assert os.listdir(tmp_path) == [], name


def test_unwritable_paths_raise_oserror(tmp_path):
    with pytest.raises(FileNotFoundError, match="cannot write"):
        flickerloom.save(tmp_path / "missing" / "out.gif", FRAMES)
    with pytest.raises(OSError, match="is a directory"):
        flickerloom.save(tmp_path, FRAMES)
    with pytest.raises(TypeError, match="path_or_file is a int"):
        flickerloom.save(3, FRAMES)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("mask", [0o022, 0o077])
def test_file_gets_the_mode_of_any_new_file(tmp_path, mask):
    before = os.umask(mask)
    try:
        flickerloom.save(tmp_path / "mode.gif", FRAMES)
    finally:
        os.umask(before)
    mode = os.stat(tmp_path / "mode.gif").st_mode & 0o777
    assert mode == 0o666 & ~mask, "umask %o: have mode %o, want %o" % (mask, mode, 0o666 & ~mask)


def test_programs_started_meanwhile_get_no_copy_of_the_temporary_file(tmp_path):
    listing = tmp_path / "descriptors.txt"
    with flickerloom.Encoder(tmp_path / "open.gif") as gif:
        gif.add(FRAMES[0])
        # os.system, unlike subprocess, leaves the descriptors to close-on-exec.
        assert os.system("ls -l /proc/self/fd/ > '%s'" % listing) == 0
    assert ".open.gif." not in listing.read_text()


def test_a_path_named_dash_is_a_file(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    flickerloom.save("-", FRAMES)
    assert (tmp_path / "-").read_bytes() == reference(FRAMES)


def test_failing_file_object_stops_the_encoding():
    class Full:
        def write(self, data):
            raise OSError(28, "No space left on device")

    with pytest.raises(OSError, match="No space left"):
        flickerloom.save(Full(), FRAMES)


def test_encoders_on_several_python_threads_keep_apart(tmp_path):
    clips = [make_frames(count=5, seed=seed) for seed in range(4)]
    want = [reference(clip, fps=10) for clip in clips]
    errors = []

    def save(index):
        try:
            flickerloom.save(tmp_path / ("%d.gif" % index), clips[index], fps=10, threads=2)
        except Exception as error:  # reported below, on the test's thread
            errors.append(error)

    savers = [threading.Thread(target=save, args=(index,)) for index in range(len(clips))]
    for saver in savers:
        saver.start()
    for saver in savers:
        saver.join()
    assert errors == []
    for index in range(len(clips)):
        assert (tmp_path / ("%d.gif" % index)).read_bytes() == want[index], "clip %d" % index
    assert sorted(os.listdir(tmp_path)) == ["%d.gif" % index for index in range(len(clips))]


def test_a_call_while_another_thread_closes_is_refused(tmp_path):
    # The first thread's close() encodes a big frame with the GIL released;
    # the second keeps offering a frame of the wrong size, refused with
    # ValueError while the encoder is idle and RuntimeError while it is busy.
    big = make_frames(count=1, height=1200, width=1200)[0]
    path = tmp_path / "big.gif"
    gif = flickerloom.Encoder(path, quality=1, threads=1)
    gif.add(big)
    closed = threading.Event()
    refusals = []

    def offer():
        while not closed.is_set():
            try:
                gif.add(FRAMES[0])
            except ValueError:
                continue
            except RuntimeError as error:
                refusals.append(str(error))
                return

    offerer = threading.Thread(target=offer)
    offerer.start()
    try:
        gif.close()
    finally:
        closed.set()
        offerer.join()
    assert refusals == ["the encoder is in use on another thread"]
    assert path.read_bytes() == reference([big], quality=1)


def test_other_threads_run_while_a_frame_is_encoded():
    # One big frame at the finest quality on one thread: a long stretch in
    # the encoder. The other thread ticks every millisecond or so; holding
    # the GIL throughout would leave it no tick at all.
    frame = make_frames(count=1, height=1200, width=1200)[0]
    ticks = 0
    stop = threading.Event()

    def tick():
        nonlocal ticks
        while not stop.is_set():
            ticks += 1
            time.sleep(0.001)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        before = ticks
        flickerloom.encode([frame], quality=1, threads=1)
        during = ticks - before
    finally:
        stop.set()
        ticker.join()
    assert during >= 10, "have %d ticks of another thread during the encode, want 10 or more" % during
