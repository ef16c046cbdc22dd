#include "Output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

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

void watchSignals() {
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction action {};
        action.sa_handler = removePendingAndDie;
        sigemptyset(&action.sa_mask);
        sigaction(signalNumber, &action, nullptr);
    }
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

std::string systemError(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

}  // namespace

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
    if (pattern.size() >= sizeof pendingPath) {
        error = path + ": cannot write: path too long";
        return false;
    }
    watchSignals();
    std::memcpy(pendingPath, pattern.c_str(), pattern.size() + 1);
    descriptor = mkstemp(pendingPath);
    if (descriptor < 0) {
        error = systemError(path + ": cannot write");
        return false;
    }
    pendingPathSet = 1;
    temporaryPath = pendingPath;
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
    }
    return true;
}

bool Output::commit(std::string& error) {
    if (toStandardOutput) return true;
    // mkstemp creates the file private to us; give it the mode of any new file.
    const mode_t mask = umask(0);
    umask(mask);
    if (fchmod(descriptor, 0666 & ~mask) != 0 || fsync(descriptor) != 0) {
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
    pendingPathSet = 0;
    temporaryPath.clear();
    return true;
}

void Output::discard() {
    if (toStandardOutput) return;
    if (descriptor >= 0) {
        close(descriptor);
        descriptor = -1;
    }
    if (!temporaryPath.empty()) {
        unlink(temporaryPath.c_str());
        pendingPathSet = 0;
        temporaryPath.clear();
    }
}
