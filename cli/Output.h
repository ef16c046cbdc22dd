#pragma once

// Where the GIF goes. A file appears only when it is complete: the bytes go
// to a temporary file beside the target, which is renamed into place by
// commit(), once it is safely on disk, and removed otherwise, also when the
// process is interrupted. "-" writes to standard output.
//
// A library in someone else's process leaves the signals to its host, and
// collects the bytes its own way (write() in a subclass).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class BackgroundFlush;

class Output {
public:
    enum class Interrupts { RemoveTemporaryFile, LeaveToHost };

    explicit Output(Interrupts interrupts = Interrupts::RemoveTemporaryFile);
    virtual ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // False, with `error` set, when the target cannot be written.
    bool open(const std::string& target, std::string& error);
    virtual bool write(const char* bytes, size_t count, std::string& error);
    // Makes the complete GIF appear under the target name.
    bool commit(std::string& error);

    // How the target is named in messages.
    std::string displayName() const;

private:
    void discard();
    // The temporary file is gone or renamed: nothing left to remove.
    void forgetTemporaryFile();

    const Interrupts interrupts;
    std::string target;
    std::string temporaryPath;
    int descriptor = -1;
    bool toStandardOutput = false;
    uint64_t bytesWritten = 0;
    // Started once there is enough to flush; stopped before the file is closed.
    std::unique_ptr<BackgroundFlush> flush;
};
