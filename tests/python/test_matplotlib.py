"""The matplotlib movie writer."""
import os

import matplotlib

matplotlib.use("Agg")

import numpy
import pytest
from matplotlib import animation
from matplotlib import pyplot
from PIL import Image

import flickerloom
import flickerloom.matplotlib

FRAME_COUNT = 6


def wave_animation(fail_at=None):
    figure, axes = pyplot.subplots(figsize=(3, 2), dpi=50)
    x = numpy.linspace(0, 2 * numpy.pi, 100)
    (line,) = axes.plot(x, numpy.sin(x))

    def draw(index):
        if index == fail_at:
            raise RuntimeError("no frame %d" % index)
        line.set_ydata(numpy.sin(x + index / 2))
        return (line,)

    return figure, draw, animation.FuncAnimation(figure, draw, frames=FRAME_COUNT, blit=False)


def drawn_frames(figure, draw):
    frames = []
    for index in range(FRAME_COUNT):
        draw(index)
        figure.canvas.draw()
        frames.append(numpy.asarray(figure.canvas.buffer_rgba()).copy())
    return frames


def test_writer_is_registered():
    assert "flickerloom" in animation.writers.list()
    assert animation.writers["flickerloom"] is flickerloom.matplotlib.FlickerloomWriter


def test_animation_saved_is_the_gif_of_its_frames(tmp_path):
    figure, draw, anim = wave_animation()
    path = tmp_path / "wave.gif"
    anim.save(path, writer="flickerloom", fps=10)
    want = flickerloom.encode(drawn_frames(figure, draw), fps=10)
    pyplot.close(figure)
    assert path.read_bytes() == want


def test_writer_options_and_resolution(tmp_path):
    figure, draw, anim = wave_animation()
    path = tmp_path / "sharp.gif"
    anim.save(path, writer=flickerloom.matplotlib.FlickerloomWriter(fps=20, loop=None, quality=1), dpi=100)
    assert figure.dpi == 50, "have the figure at %s dpi after saving, want its own 50" % figure.dpi
    pyplot.close(figure)
    with Image.open(path) as gif:
        assert gif.size == (300, 200)
        assert gif.n_frames == FRAME_COUNT
        assert gif.info["duration"] == 50
        assert "loop" not in gif.info


def test_failing_animation_leaves_no_file(tmp_path):
    figure, _, anim = wave_animation(fail_at=3)
    with pytest.raises(RuntimeError, match="no frame 3"):
        anim.save(tmp_path / "broken.gif", writer="flickerloom", fps=10)
    pyplot.close(figure)
    assert os.listdir(tmp_path) == []
