/*
 * Starts the flickerloom executable in a child process, feeds its standard input, gathers its two
 * output streams and reports how it ended. The constructor makes the pipes, forks and execs;
 * finish() then moves the bytes with poll() until both output streams close, and reaps the child.
 * runCli() does both steps in a row, while a caller holding a CliProcess can act on the running
 * child in between. ScratchDirectory and the file helpers give tests a place for the child's
 * files.
 */
#include "CliRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

void closeIfOpen(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Opens a pseudo-terminal pair: the parent reads the master, the child
// writes the slave.
bool openTerminal(int& master, int& slave) {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    // The slave can be opened only after grantpt() and unlockpt() have succeeded on its master, so
    // the order matters.
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
    slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    return slave >= 0;
}

}  // namespace

CliProcess::CliProcess(const std::vector<std::string>& arguments, const CliOptions& options) : input(options.input) {
    int inputPipe[2];
    int outPipe[2];
    int errPipe[2];
    if (pipe(inputPipe) != 0 || pipe(outPipe) != 0) return;
    if (options.errorToTerminal) {
        // Index 0 is the end the parent reads and index 1 the end the child writes, as with
        // pipe(), so the code below treats both kinds alike.
        if (!openTerminal(errPipe[0], errPipe[1])) return;
    } else if (pipe(errPipe) != 0) {
        return;
    }

    std::vector<std::string> argv = {FLICKERLOOM_CLI_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> argvPointers;
    // The pointers refer into argv's strings, so argv must not change from here until execv().
    for (std::string& argument : argv) argvPointers.push_back(argument.data());
    argvPointers.push_back(nullptr);

    child = fork();
    if (child == 0) {
        dup2(inputPipe[0], STDIN_FILENO);
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        // The child has to drop its copy of the input pipe's write end, or it would never see end
        // of input after the parent closes its own.
        for (int fd : {inputPipe[0], inputPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) close(fd);
        if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) _exit(126);
        for (int signalNumber : options.ignoredSignals) signal(signalNumber, SIG_IGN);
        if (options.closeStandardInput) close(STDIN_FILENO);
        if (options.addressSpaceLimit > 0) {
            const rlimit limit{options.addressSpaceLimit, options.addressSpaceLimit};
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
        }
        execv(argvPointers[0], argvPointers.data());
        // _exit() skips the exit handlers and buffered output copied from the parent. Status 127
        // means execv() failed, 126 that a step before it did.
        _exit(127);
    }
    close(inputPipe[0]);
    // Reads on the output pipes reach end of file only when no write end is left open, so the
    // parent gives up its own copies.
    close(outPipe[1]);
    close(errPipe[1]);
    inputFd = inputPipe[1];
    outFd = outPipe[0];
    errFd = errPipe[0];
}

CliProcess::~CliProcess() {
    closeIfOpen(inputFd);
    closeIfOpen(outFd);
    closeIfOpen(errFd);
    if (child > 0) {
        // Reached when finish() has not reaped the child; without the kill, waitpid() would block
        // for as long as the child kept running.
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
}

CliRun CliProcess::finish() {
    CliRun run;
    if (child <= 0) return run;
    // A child that stops reading early must not make us die of SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    size_t inputWritten = 0;
    if (input.empty()) closeIfOpen(inputFd);
    while (outFd >= 0 || errFd >= 0) {
        std::vector<pollfd> watched;
        if (inputFd >= 0) watched.push_back({inputFd, POLLOUT, 0});
        if (outFd >= 0) watched.push_back({outFd, POLLIN, 0});
        if (errFd >= 0) watched.push_back({errFd, POLLIN, 0});
        if (poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (const pollfd& entry : watched) {
            if (entry.revents == 0) continue;
            if (entry.fd == inputFd) {
                const ssize_t written = write(inputFd, input.data() + inputWritten, input.size() - inputWritten);
                if (written > 0) inputWritten += static_cast<size_t>(written);
                if (written < 0 || inputWritten == input.size()) closeIfOpen(inputFd);
                continue;
            }
            char buffer[65536];
            const ssize_t got = read(entry.fd, buffer, sizeof buffer);
            // A terminal's master reads EIO once the child's side is closed.
            if (got <= 0) {
                if (entry.fd == outFd) closeIfOpen(outFd);
                else closeIfOpen(errFd);
                continue;
            }
            (entry.fd == outFd ? run.out : run.err).append(buffer, static_cast<size_t>(got));
        }
    }
    closeIfOpen(inputFd);
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    run.peakMemoryKb = usage.ru_maxrss;
    // The pid has been reaped; forgetting it keeps the destructor from signalling or waiting for
    // it, and makes a second finish() return a default CliRun.
    child = -1;
    if (WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    return run;
}

CliRun runCli(const std::vector<std::string>& arguments, const CliOptions& options) {
    CliProcess process(arguments, options);
    return process.finish();
}

CliRun runCli(const std::vector<std::string>& arguments, const std::string& workingDirectory) {
    CliOptions options;
    options.workingDirectory = workingDirectory;
    return runCli(arguments, options);
}

ScratchDirectory::ScratchDirectory() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/flickerloom-cli-XXXXXX";
    // mkdtemp() replaces the X's in place. On failure root stays empty, which the destructor
    // checks before it removes anything.
    if (mkdtemp(pattern.data())) root = pattern;
}

ScratchDirectory::~ScratchDirectory() {
    std::error_code ignored;
    if (!root.empty()) std::filesystem::remove_all(root, ignored);
}

std::vector<std::string> ScratchDirectory::entries() const {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(root, ignored)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    // A file that cannot be opened gives an empty string, the same as an empty file.
    bytes << file.rdbuf();
    return bytes.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool fileExists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}
