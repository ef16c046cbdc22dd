"""The independent decoders, each turning a GIF into the frames it shows:
a numpy array (frames x height x width x RGBA) and the frames' delays in
hundredths of a second (None where the decoder does not give them)."""

import base64
import http.server
import json
import os
import shutil
import subprocess
import tempfile
import threading
from pathlib import Path

import numpy

HERE = Path(__file__).resolve().parent


class DecoderError(Exception):
    pass


def _run(command):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if result.returncode != 0:
        raise DecoderError(f"{' '.join(map(str, command))} failed: {result.stderr.decode(errors='replace').strip()}")
    return result.stdout


def _frames_of(raw, width, height, what):
    size = width * height * 4
    if size == 0 or len(raw) % size:
        raise DecoderError(f"{what}: {len(raw)} bytes are not whole {width}x{height} RGBA frames")
    return numpy.frombuffer(raw, numpy.uint8).reshape(-1, height, width, 4)


def giflib(path, gif_frames):
    """giflib's decoding composited by the tests' own code (tests/support),
    and each frame's layout: (left, top, width, height, disposal,
    transparent index or -1)."""
    out = _run([gif_frames, path])
    header, delays, layout, pixels = out.split(b"\n", 3)
    width, height, count = map(int, header.split())
    frames = _frames_of(pixels, width, height, "giflib")
    if len(frames) != count:
        raise DecoderError(f"giflib: have {len(frames)} frames, header says {count}")
    return frames, [int(d) for d in delays.split()], [tuple(map(int, f.split(b","))) for f in layout.split()]


def pillow(path):
    from PIL import Image

    frames, delays = [], []
    with Image.open(path) as image:
        for index in range(image.n_frames):
            image.seek(index)
            frames.append(numpy.asarray(image.convert("RGBA")))
            delays.append(round(image.info.get("duration", 0) / 10))
    return numpy.stack(frames), delays


def imagemagick(path, width, height):
    raw = _run(["/usr/bin/convert", path, "-coalesce", "-depth", "8", "rgba:-"])
    delays = _run(["/usr/bin/identify", "-format", "%T\n", path]).split()
    return _frames_of(raw, width, height, "ImageMagick"), [int(d) for d in delays]


def ffmpeg(path, width, height):
    raw = _run(["ffmpeg", "-v", "error", "-nostdin", "-i", path, "-fps_mode", "passthrough", "-f", "rawvideo",
                "-pix_fmt", "rgba", "-"])
    return _frames_of(raw, width, height, "ffmpeg"), None


def chromium_command():
    for name in ("chromium", "chromium-browser"):
        found = shutil.which(name)
        if found:
            return found
    raise DecoderError("chromium is not installed (script/bootstrap chromium)")


class _Results(http.server.BaseHTTPRequestHandler):
    """Serves the page and the GIFs, and takes the page's answer."""

    def do_GET(self):
        name = self.path.lstrip("/")
        files = self.server.files
        if name == "":
            body, kind = (HERE / "decode.html").read_bytes(), "text/html"
        elif name == "list":
            body, kind = json.dumps(sorted(files)).encode(), "application/json"
        elif name in files:
            body, kind = Path(files[name]).read_bytes(), "image/gif"
        else:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers["Content-Length"])
        self.server.answer = json.loads(self.rfile.read(length))
        self.send_response(204)
        self.end_headers()
        self.server.answered.set()

    def log_message(self, *arguments):
        pass


def chromium(paths, timeout=120):
    """Every GIF of `paths` (name -> path) decoded by headless Chromium's
    WebCodecs ImageDecoder, in one browser run: name -> (frames, delays)."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Results)
    server.files = dict(paths)
    server.answer = None
    server.answered = threading.Event()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    profile = tempfile.mkdtemp(prefix="flickerloom-chromium-")
    command = [chromium_command(), "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               f"--user-data-dir={profile}"]
    if os.geteuid() == 0:
        command.append("--no-sandbox")
    command.append(f"http://127.0.0.1:{server.server_address[1]}/")
    browser = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        if not server.answered.wait(timeout):
            raise DecoderError(f"Chromium gave no answer within {timeout} s")
    finally:
        browser.terminate()
        try:
            _, errors = browser.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            browser.kill()
            _, errors = browser.communicate()
        server.shutdown()
        server.server_close()
        shutil.rmtree(profile, ignore_errors=True)
    answer = server.answer
    if "error" in answer:
        raise DecoderError(f"Chromium: {answer['error']}")
    decoded = {}
    for name, result in answer["gifs"].items():
        if "error" in result:
            decoded[name] = DecoderError(f"Chromium: {result['error']}")
            continue
        frames = [numpy.frombuffer(base64.b64decode(f["rgba"]), numpy.uint8).reshape(f["height"], f["width"], 4)
                  for f in result["frames"]]
        # VideoFrame durations are in microseconds.
        delays = [round(f["duration"] / 10000) for f in result["frames"]]
        decoded[name] = (numpy.stack(frames), delays)
    return decoded
