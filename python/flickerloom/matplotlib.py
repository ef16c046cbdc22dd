"""A matplotlib movie writer named "flickerloom".

Importing this module registers it::

    import flickerloom.matplotlib
    anim.save("out.gif", writer="flickerloom", fps=20)

Each frame is encoded as soon as it is drawn, on other threads while the
next one is drawn, so memory holds a few frames however long the animation.
For the encoder's options, pass a writer object::

    anim.save("out.gif", writer=flickerloom.matplotlib.FlickerloomWriter(fps=20, quality=5))
"""

import contextlib
import io

import numpy
from matplotlib import animation

import flickerloom


@animation.writers.register("flickerloom")
class FlickerloomWriter(animation.AbstractMovieWriter):
    """Writes the frames of a matplotlib animation as an animated GIF.

    fps: frames per second. options: :class:`flickerloom.Encoder`'s, e.g.
    ``loop``, ``quality``, ``threads``. codec, bitrate, extra_args and
    metadata, which ``Animation.save`` may pass on, mean nothing to a GIF and
    are ignored.
    """

    def __init__(self, fps=5, codec=None, bitrate=None, extra_args=None, metadata=None, **options):
        super().__init__(fps=fps, metadata=metadata, codec=codec, bitrate=bitrate)
        self._options = options
        self._encoder = None
        self._figure_dpi = None

    @classmethod
    def isAvailable(cls):
        return True

    def setup(self, fig, outfile, dpi=None):
        super().setup(fig, outfile, dpi)
        # Frames are read from the canvas, so the figure is drawn at the
        # movie's resolution while it is saved.
        if self.dpi != fig.dpi:
            self._figure_dpi = fig.dpi
            fig.set_dpi(self.dpi)
        self._encoder = flickerloom.Encoder(outfile, fps=self.fps, **self._options)

    def grab_frame(self, **savefig_kwargs):
        """Draws the figure and adds it as the next frame.

        Agg canvases (the usual ones) hand over their pixels as drawn and
        savefig_kwargs do not apply; other canvases are saved as RGBA with
        savefig_kwargs.
        """
        canvas = self.fig.canvas
        if hasattr(canvas, "buffer_rgba"):
            # Animation.save has drawn the frame already, unless the canvas
            # only draws when idle; drawing it again would double the time.
            if self.fig.stale:
                canvas.draw()
            frame = numpy.asarray(canvas.buffer_rgba())
        else:
            data = io.BytesIO()
            self.fig.savefig(data, **{**savefig_kwargs, "format": "rgba", "dpi": self.dpi})
            width, height = self.frame_size
            frame = numpy.frombuffer(data.getbuffer(), numpy.uint8).reshape(height, width, 4)
        self._encoder.add(frame)

    def finish(self):
        """Completes the GIF."""
        try:
            self._encoder.close()
        finally:
            self._restore_figure()

    @contextlib.contextmanager
    def saving(self, fig, outfile, dpi, *args, **kwargs):
        # Unlike the base class, an animation that fails leaves no file.
        self.setup(fig, outfile, dpi, *args, **kwargs)
        try:
            yield self
        except BaseException:
            self._encoder.abandon()
            self._restore_figure()
            raise
        self.finish()

    def _restore_figure(self):
        if self._figure_dpi is not None:
            self.fig.set_dpi(self._figure_dpi)
            self._figure_dpi = None
