#include "Output.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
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

// Offsets past 2 GiB, on 32-bit systems too (the build asks for them).
static_assert(sizeof(off_t) >= 8, "build with 64-bit file offsets");

// The signal handler may only touch what is ready before it can run, so the
// temporary path lives in a fixed buffer behind a flag.
char pendingPath[4096];
volatile sig_atomic_t pendingPathSet = 0;
// Standard error is a terminal, where a progress line may need clearing.
volatile sig_atomic_t errorsToTerminal = 0;

void writeToStandardError(const char* text, size_t length) {
    if (write(STDERR_FILENO, text, length) < 0) {
        // Nowhere left to say so.
    }
}

extern "C" void removePendingAndDie(int signalNumber) {
    if (pendingPathSet) unlink(pendingPath);
    static const char kClearLine[] = "\r\033[K";
    static const char kInterrupted[] = "flickerloom: interrupted\n";
    if (errorsToTerminal) writeToStandardError(kClearLine, sizeof kClearLine - 1);
    writeToStandardError(kInterrupted, sizeof kInterrupted - 1);
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber);
}

constexpr int kWatchedSignals[] = {SIGINT, SIGTERM, SIGHUP};

// A signal ignored when the process started (nohup's SIGHUP, a shell's
// SIGINT for a background job) stays ignored, as the caller meant.
void watchSignals() {
    errorsToTerminal = isatty(STDERR_FILENO);
    for (int signalNumber : kWatchedSignals) {
        struct sigaction current {};
        if (sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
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

// Where writing to `path` lands: `path` itself, or what its chain of
// symbolic links ends at, which need not exist yet. False, with errno set,
// when a link cannot be read or the chain is too long.
bool followLinks(const std::string& path, std::string& resolved) {
    // Linux's own limit on links followed in one lookup.
    constexpr int kMaxLinks = 40;
    resolved = path;
    for (int followed = 0; followed <= kMaxLinks; ++followed) {
        struct stat status {};
        if (lstat(resolved.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return true;
        std::string target(static_cast<size_t>(status.st_size > 0 ? status.st_size : PATH_MAX) + 1, '\0');
        const ssize_t length = readlink(resolved.c_str(), target.data(), target.size());
        if (length < 0) return false;
        target.resize(static_cast<size_t>(length));
        resolved = target.rfind('/', 0) == 0 ? target : directoryOf(resolved) + "/" + target;
    }
    errno = ELOOP;
    return false;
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
    if (interrupts == Interrupts::RemoveTemporaryFile) watchSignals();
    if (path == "-") {
        toStandardOutput = true;
        descriptor = STDOUT_FILENO;
        return true;
    }
    struct stat existing {};
    const bool exists = stat(path.c_str(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode)) {
        error = path + ": cannot write: is a directory";
        return false;
    }
    // A device or a FIFO cannot be replaced by a file: it is written as
    // `cat > path` writes it, through any links (/dev/stdout among them).
    if (exists && !S_ISREG(existing.st_mode)) return openStraightThrough(error);
    if (exists) kept = KeptAttributes{existing.st_mode & 07777, existing.st_uid, existing.st_gid};
    if (!followLinks(path, finalPath)) {
        error = systemError(path + ": cannot write");
        return false;
    }
    std::string pattern = directoryOf(finalPath) + "/." + baseNameOf(finalPath) + ".XXXXXX";
    if (interrupts == Interrupts::LeaveToHost) {
        // The host may start other programs meanwhile; they get no copy of it.
        descriptor = mkostemp(pattern.data(), O_CLOEXEC);
    } else if (pattern.size() < sizeof pendingPath) {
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

bool Output::openStraightThrough(std::string& error) {
    straightThrough = true;
    do {
        descriptor = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        error = systemError(target + ": cannot write");
        return false;
    }
    return true;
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
    if (toStandardOutput || straightThrough) return true;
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
    if (straightThrough) {
        const int closed = close(descriptor);
        descriptor = -1;
        if (closed != 0) error = systemError(target + ": cannot finish writing");
        return closed == 0;
    }
    // The final fsync runs alongside a flush still under way, not after it.
    if (flush) flush->stopStarting();
    const int syncError = takeAttributes() && fsync(descriptor) == 0 ? 0 : errno;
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
    if (rename(temporaryPath.c_str(), finalPath.c_str()) != 0) {
        error = systemError(target + ": cannot write");
        return false;
    }
    forgetTemporaryFile();
    return true;
}

bool Output::takeAttributes() {
    if (!kept) {
        // mkstemp creates the file private to us; give it the mode of any new file.
        return fchmod(descriptor, 0666 & ~fileModeMask()) == 0;
    }
    // The owner first, since changing it clears set-user-ID bits. Only root
    // may give a file away, so elsewhere the file becomes ours.
    if (kept->owner != geteuid() || kept->group != getegid()) {
        if (fchown(descriptor, kept->owner, kept->group) != 0) {
            // Kept as far as the system allows.
        }
    }
    return fchmod(descriptor, kept->mode) == 0;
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
