#pragma once

// Runs the built flickerloom executable the way a user's shell would, and
// gives the tests scratch directories to run it in.

#include <sys/types.h>

#include <string>
#include <vector>

struct CliRun {
    int exitStatus = -1;  // -1 when the process died of a signal
    int signal = 0;
    std::string out;
    std::string err;
    // The most memory the process held at once (its peak resident set).
    long peakMemoryKb = 0;
};

struct CliOptions {
    std::string workingDirectory;
    std::string input;
    // Standard error goes to a pseudo-terminal, as when a person watches.
    bool errorToTerminal = false;
    // Signals the process starts with ignored, as under nohup.
    std::vector<int> ignoredSignals;
    // Standard input is closed when the process starts, as with `<&-`.
    bool closeStandardInput = false;
    // RLIMIT_AS for the process, in bytes; 0 leaves the limit alone.
    unsigned long long addressSpaceLimit = 0;
};

// A started flickerloom process; finish() feeds its input, collects its
// output and waits for it.
class CliProcess {
public:
    CliProcess(const std::vector<std::string>& arguments, const CliOptions& options);
    ~CliProcess();
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;

    pid_t pid() const { return child; }
    CliRun finish();

private:
    pid_t child = -1;
    int inputFd = -1;
    int outFd = -1;
    int errFd = -1;
    std::string input;
};

CliRun runCli(const std::vector<std::string>& arguments, const CliOptions& options);
CliRun runCli(const std::vector<std::string>& arguments, const std::string& workingDirectory = {});

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class ScratchDirectory {
public:
    ScratchDirectory();
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::string& path() const { return root; }
    std::string file(const std::string& name) const { return root + "/" + name; }
    // Names of every entry, hidden ones included, sorted.
    std::vector<std::string> entries() const;

private:
    std::string root;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
bool fileExists(const std::string& path);
