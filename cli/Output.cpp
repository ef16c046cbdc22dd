#include "Output.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

// Flushes a file to disk on a thread of its own while more is written to it,
// each time enough new bytes have piled up. Flushing costs time in
// proportion to the bytes not yet on disk, so the fsync that commits the
// file then has only the last ones left to wait for.
class BackgroundFlush {
public:
    explicit BackgroundFlush(int descriptor) : descriptor(descriptor), thread(&BackgroundFlush::run, this) {}

    ~BackgroundFlush() {
        stopStarting();
        join();
    }

    BackgroundFlush(const BackgroundFlush&) = delete;
    BackgroundFlush& operator=(const BackgroundFlush&) = delete;

    // The file now holds `bytes` bytes.
    void written(uint64_t bytes) {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            bytesWritten = bytes;
        }
        wake.notify_one();
    }

    // No flush starts after this; one under way goes on.
    void stopStarting() {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake.notify_one();
    }

    // After stopStarting(): waits for a flush under way and the thread.
    // Returns the errno of the first flush that failed, or 0: the system
    // tells a write error to the one call that meets it, maybe not again
    // to the final fsync.
    int join() {
        if (thread.joinable()) thread.join();
        return error;
    }

    // Fewer new bytes than this are left for the next flush or the final fsync.
    static constexpr uint64_t kFlushBytes = 256 * 1024;

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return stopping || bytesWritten - bytesFlushed >= kFlushBytes; });
            if (stopping) return;
            const uint64_t flushing = bytesWritten;
            lock.unlock();
            const int failed = fdatasync(descriptor) != 0 ? errno : 0;
            lock.lock();
            bytesFlushed = flushing;
            if (failed != 0 && error == 0) error = failed;
        }
    }

    const int descriptor;
    std::mutex mutex;
    std::condition_variable wake;
    uint64_t bytesWritten = 0;
    uint64_t bytesFlushed = 0;
    int error = 0;
    bool stopping = false;
    std::thread thread;
};

namespace {

// The signal handler may only touch what is ready before it can run, so the
// temporary path lives in a fixed buffer behind a flag.
char pendingPath[4096];
volatile sig_atomic_t pendingPathSet = 0;

extern "C" void removePendingAndDie(int signalNumber) {
    if (pendingPathSet) unlink(pendingPath);
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber);
}

constexpr int kWatchedSignals[] = {SIGINT, SIGTERM, SIGHUP};

void watchSignals() {
    for (int signalNumber : kWatchedSignals) {
        struct sigaction action {};
        action.sa_handler = removePendingAndDie;
        sigemptyset(&action.sa_mask);
        sigaction(signalNumber, &action, nullptr);
    }
}

// mkstemp with the watched signals held back until the handler knows the
// file: one that came between its creation and the flag would leave it.
int createPending() {
    sigset_t watched;
    sigset_t before;
    sigemptyset(&watched);
    for (int signalNumber : kWatchedSignals) sigaddset(&watched, signalNumber);
    pthread_sigmask(SIG_BLOCK, &watched, &before);
    const int descriptor = mkstemp(pendingPath);
    if (descriptor >= 0) pendingPathSet = 1;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return descriptor;
}

std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The process's umask. umask() reads it only by changing it, for a moment
// in which another thread's new file would get the wrong mode; Linux also
// shows it in /proc.
mode_t fileModeMask() {
    if (FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        unsigned int mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, status)) found = std::sscanf(line, "Umask: %o", &mask) == 1;
        std::fclose(status);
        if (found) return static_cast<mode_t>(mask);
    }
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

std::string systemError(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

}  // namespace

Output::Output(Interrupts interrupts) : interrupts(interrupts) {}

Output::~Output() {
    discard();
}

std::string Output::displayName() const {
    return toStandardOutput ? "standard output" : target;
}

bool Output::open(const std::string& path, std::string& error) {
    target = path;
    if (path == "-") {
        toStandardOutput = true;
        descriptor = STDOUT_FILENO;
        return true;
    }
    struct stat existing {};
    if (stat(path.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) {
        error = path + ": cannot write: is a directory";
        return false;
    }
    std::string pattern = directoryOf(path) + "/." + baseNameOf(path) + ".XXXXXX";
    if (interrupts == Interrupts::LeaveToHost) {
        // The host may start other programs meanwhile; they get no copy of it.
        descriptor = mkostemp(pattern.data(), O_CLOEXEC);
    } else if (pattern.size() < sizeof pendingPath) {
        watchSignals();
        std::memcpy(pendingPath, pattern.c_str(), pattern.size() + 1);
        descriptor = createPending();
        pattern = pendingPath;
    } else {
        error = path + ": cannot write: path too long";
        return false;
    }
    if (descriptor < 0) {
        error = systemError(path + ": cannot write");
        return false;
    }
    temporaryPath = pattern;
    return true;
}

void Output::forgetTemporaryFile() {
    if (interrupts == Interrupts::RemoveTemporaryFile) pendingPathSet = 0;
    temporaryPath.clear();
}

bool Output::write(const char* bytes, size_t count, std::string& error) {
    while (count > 0) {
        const ssize_t written = ::write(descriptor, bytes, count);
        if (written < 0) {
            if (errno == EINTR) continue;
            error = systemError(displayName() + ": write failed");
            return false;
        }
        bytes += written;
        count -= static_cast<size_t>(written);
        bytesWritten += static_cast<uint64_t>(written);
    }
    if (toStandardOutput) return true;
    if (flush) {
        flush->written(bytesWritten);
    } else if (bytesWritten >= BackgroundFlush::kFlushBytes) {
        try {
            flush = std::make_unique<BackgroundFlush>(descriptor);
            flush->written(bytesWritten);
        } catch (const std::system_error&) {
            // No thread to be had: commit()'s fsync does all the flushing.
        }
    }
    return true;
}

bool Output::commit(std::string& error) {
    if (toStandardOutput) return true;
    // The final fsync runs alongside a flush still under way, not after it.
    if (flush) flush->stopStarting();
    // mkstemp creates the file private to us; give it the mode of any new file.
    const int syncError = fchmod(descriptor, 0666 & ~fileModeMask()) == 0 && fsync(descriptor) == 0 ? 0 : errno;
    const int flushError = flush ? flush->join() : 0;
    flush.reset();
    if (syncError != 0 || flushError != 0) {
        errno = syncError != 0 ? syncError : flushError;
        error = systemError(target + ": cannot finish writing");
        return false;
    }
    const int closed = close(descriptor);
    descriptor = -1;
    if (closed != 0) {
        error = systemError(target + ": cannot finish writing");
        return false;
    }
    if (rename(temporaryPath.c_str(), target.c_str()) != 0) {
        error = systemError(target + ": cannot write");
        return false;
    }
    forgetTemporaryFile();
    return true;
}

void Output::discard() {
    if (toStandardOutput) return;
    // Never flush a descriptor that is closed, or reused for another file.
    flush.reset();
    if (descriptor >= 0) {
        close(descriptor);
        descriptor = -1;
    }
    if (!temporaryPath.empty()) {
        unlink(temporaryPath.c_str());
        forgetTemporaryFile();
    }
}
