// flickerloom._flickerloom: the command's encode loop (EncodeSession) for
// Python. Its own work is turning arrays into frames in the host layout and
// errors into exceptions; the package's Python layer checks and converts
// what users pass and documents the API.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "EncodeSession.h"
#include "Output.h"

namespace py = pybind11;

namespace {

[[noreturn]] void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

// OSError(errno, message), which Python turns into PermissionError and its
// kin; a plain OSError when the system gave no reason.
[[noreturn]] void raiseOSError(int number, const std::string& message) {
    if (number == 0) raise(PyExc_OSError, message);
    py::object error = py::reinterpret_steal<py::object>(PyObject_CallFunction(PyExc_OSError, "is", number, message.c_str()));
    if (!error) throw py::error_already_set();
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// A file at a path, remembering why writing it failed.
class FileOutput : public Output {
public:
    FileOutput() : Output(Interrupts::LeaveToHost) {}

    bool write(const char* bytes, size_t count, std::string& error) override {
        if (Output::write(bytes, count, error)) return true;
        failure = errno;
        failed = true;
        return false;
    }

    bool failed = false;
    int failure = 0;
};

// The bytes for a file object: kept until the Python side takes them, on
// its own thread and with the GIL, while the encode loop writes on its own.
class CollectedOutput : public Output {
public:
    CollectedOutput() : Output(Interrupts::LeaveToHost) {}

    bool write(const char* bytes, size_t count, std::string&) override {
        const std::lock_guard<std::mutex> lock(mutex);
        collected.append(bytes, count);
        return true;
    }

    std::string take() {
        const std::lock_guard<std::mutex> lock(mutex);
        std::string taken;
        taken.swap(collected);
        return taken;
    }

private:
    std::mutex mutex;
    std::string collected;
};

// Rows of `height` x `width` pixels of 3 (RGB) or 4 (RGBA) bytes at any
// strides to the host layout: the alpha (255 for RGB), then red, green, blue.
void toHostPixels(const py::buffer_info& view, uint8_t* out) {
    const auto* start = static_cast<const uint8_t*>(view.ptr);
    const ssize_t height = view.shape[0];
    const ssize_t width = view.shape[1];
    const ssize_t rowStride = view.strides[0];
    const ssize_t pixelStride = view.strides[1];
    const ssize_t channelStride = view.strides[2];
    const bool alpha = view.shape[2] == 4;
    for (ssize_t y = 0; y < height; ++y) {
        const uint8_t* pixel = start + y * rowStride;
        for (ssize_t x = 0; x < width; ++x, pixel += pixelStride, out += 4) {
            out[0] = alpha ? pixel[3 * channelStride] : 0xFF;
            out[1] = pixel[0];
            out[2] = pixel[channelStride];
            out[3] = pixel[2 * channelStride];
        }
    }
}

// One GIF being written: to a path (atomically) or collected for a file
// object. Frames are checked and converted here, encoded by the session's
// threads with the GIL released.
class Session {
public:
    Session(const std::optional<std::string>& path, const std::vector<std::string>& options) {
        CommandLine line;
        std::string error;
        if (!parseEncodeOptions(options, line, error)) raise(PyExc_ValueError, error);
        if (path) {
            auto file = std::make_unique<FileOutput>();
            errno = 0;
            if (!file->open(*path, error)) raiseOSError(errno, error);
            fileOutput = file.get();
            output = std::move(file);
        } else {
            auto collect = std::make_unique<CollectedOutput>();
            collectedOutput = collect.get();
            output = std::move(collect);
        }
        session = std::make_unique<EncodeSession>(line.settings, line.threads, *output);
    }

    ~Session() {
        // Joining the encode thread may take a frame's time.
        const py::gil_scoped_release release;
        session.reset();
        output.reset();
    }

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    uint64_t frames() const { return framesAdded; }
    bool isClosed() const { return closed; }

    // `frame`: uint8, height x width x 3 or 4, any strides. A frame refused
    // for its size leaves the session as it was.
    void add(const py::buffer& frame) {
        requireOpen();
        const py::buffer_info view = frame.request();
        if (view.ndim != 3 || view.itemsize != 1 || (view.shape[2] != 3 && view.shape[2] != 4)) {
            raise(PyExc_TypeError, "want a uint8 buffer of height x width x 3 or 4");
        }
        // Sides past the GIF limit stop just past it, so that they stay past it in 32 bits.
        const auto side = [](ssize_t length) { return static_cast<uint32_t>(std::min<ssize_t>(length, kMaxFrameSide + 1)); };
        const FrameSize size{side(view.shape[1]), side(view.shape[0])};
        const std::string name = "frame " + std::to_string(framesAdded + 1);
        const std::string problem = frameSizeProblem(size);
        if (!problem.empty()) {
            raise(PyExc_ValueError, name + " (" + std::to_string(view.shape[1]) + "x" + std::to_string(view.shape[0]) +
                                        ") " + problem);
        }
        if (framesAdded > 0 && size != firstSize) {
            raise(PyExc_ValueError, name + " is " + describeSize(size) + " but the first frame is " +
                                        describeSize(firstSize) + "; all frames must have the same size");
        }
        std::vector<uint8_t> pixels(static_cast<size_t>(size.pixelCount()) * 4);
        std::string error;
        bool added = false;
        {
            const Busy busy(*this);
            const py::gil_scoped_release release;
            toHostPixels(view, pixels.data());
            added = session->add(size, std::move(pixels), error);
        }
        if (!added) fail(error);
        if (framesAdded++ == 0) firstSize = size;
    }

    // The bytes written since the last call, for a file object.
    py::bytes take() {
        if (!collectedOutput) return py::bytes();
        const std::string bytes = collectedOutput->take();
        return py::bytes(bytes);
    }

    // Writes the trailer and, for a path, puts the file in place.
    void close() {
        requireOpen();
        if (framesAdded == 0) {
            abandon();
            raise(PyExc_ValueError, "no frames to encode: add at least one frame");
        }
        EncodeSummary summary;
        std::string error;
        bool encoded = false;
        bool committed = true;
        int commitFailure = 0;
        {
            const Busy busy(*this);
            const py::gil_scoped_release release;
            encoded = session->finish(summary, error);
            if (encoded && fileOutput) {
                committed = fileOutput->commit(error);
                commitFailure = errno;
            }
        }
        if (!encoded) fail(error);
        if (!committed) {
            abandon();
            raiseOSError(commitFailure, error);
        }
        closed = true;
    }

    // Stops encoding; a path gets no file.
    void abandon() {
        requireIdle();
        closed = true;
        fileOutput = nullptr;
        collectedOutput = nullptr;
        const py::gil_scoped_release release;
        session.reset();
        output.reset();
    }

private:
    // Marks the session in use while the GIL is released, so that a call
    // from another Python thread meanwhile is refused, not let in to free
    // what the first one is using.
    class Busy {
    public:
        explicit Busy(Session& session) : session(session) { session.busy = true; }
        ~Busy() { session.busy = false; }
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;

    private:
        Session& session;
    };

    void requireIdle() const {
        if (busy) raise(PyExc_RuntimeError, "the encoder is in use on another thread");
    }

    void requireOpen() const {
        requireIdle();
        if (closed) raise(PyExc_ValueError, "the encoder is closed");
    }

    // The encoding cannot go on: the output failed, or memory ran out.
    [[noreturn]] void fail(const std::string& error) {
        const bool outputFailed = fileOutput && fileOutput->failed;
        const int failure = fileOutput ? fileOutput->failure : 0;
        abandon();
        if (outputFailed) raiseOSError(failure, error);
        raise(PyExc_RuntimeError, error);
    }

    std::unique_ptr<Output> output;
    FileOutput* fileOutput = nullptr;
    CollectedOutput* collectedOutput = nullptr;
    std::unique_ptr<EncodeSession> session;
    uint64_t framesAdded = 0;
    FrameSize firstSize;
    bool closed = false;
    bool busy = false;
};

}  // namespace

PYBIND11_MODULE(_flickerloom, module) {
    module.doc() = "The compiled half of flickerloom; use the flickerloom package.";
    module.attr("__version__") = FLICKERLOOM_VERSION;
    py::class_<Session>(module, "Session")
        .def(py::init<const std::optional<std::string>&, const std::vector<std::string>&>(), py::arg("path"),
             py::arg("options"))
        .def_property_readonly("frames", &Session::frames)
        .def_property_readonly("closed", &Session::isClosed)
        .def("add", &Session::add, py::arg("frame"))
        .def("take", &Session::take)
        .def("close", &Session::close)
        .def("abandon", &Session::abandon);
}
