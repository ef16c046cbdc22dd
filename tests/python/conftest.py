import os
import subprocess

import numpy
import pytest


def make_frames(count=4, height=32, width=48, channels=3, seed=7):
    """Gradients with noise: a palette's worth of colours in every frame."""
    rng = numpy.random.default_rng(seed)
    y, x = numpy.mgrid[0:height, 0:width]
    frames = []
    for index in range(count):
        frame = numpy.empty((height, width, channels), numpy.uint8)
        frame[..., 0] = (x * 255 // max(width - 1, 1) + 17 * index) % 256
        frame[..., 1] = (y * 255 // max(height - 1, 1) + 31 * index) % 256
        frame[..., 2] = rng.integers(0, 256, (height, width))
        if channels == 4:
            frame[..., 3] = rng.integers(0, 256, (height, width))
        frames.append(frame)
    return frames


@pytest.fixture
def command():
    """Runs the flickerloom command on raw frames, returns the GIF's bytes."""
    path = os.environ.get("FLICKERLOOM_CLI")
    if not path:
        pytest.skip("FLICKERLOOM_CLI names no flickerloom command to compare with")

    def run(tmp_path, frames, *options):
        height, width = frames[0].shape[:2]
        raw = tmp_path / "frames.raw"
        with open(raw, "wb") as out:
            for frame in frames:
                host = numpy.empty((height, width, 4), numpy.uint8)
                host[..., 0] = frame[..., 3] if frame.shape[2] == 4 else 255
                host[..., 1:] = frame[..., :3]
                out.write(host.tobytes())
        gif = tmp_path / "command.gif"
        result = subprocess.run([path, "encode", "-q", "--size", "%dx%d" % (width, height), *options, "-o", str(gif),
                                 str(raw)], capture_output=True, text=True)
        if "unknown option" in result.stderr:
            pytest.skip("this flickerloom command has no such option: %s" % result.stderr.strip())
        assert result.returncode == 0, result.stderr
        return gif.read_bytes()

    return run
