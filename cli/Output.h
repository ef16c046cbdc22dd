#pragma once

// Where the GIF goes. A file appears only when it is complete: the bytes go
// to a temporary file beside the target, which is renamed into place by
// commit(), once it is safely on disk, and removed otherwise, also when the
// process is interrupted. A symbolic link is followed, so that the file it
// names is the one replaced; a file replaced keeps its permission bits (and
// its owner, where the system allows). A device or a FIFO is written to
// directly. "-" writes to standard output.
//
// A library in someone else's process leaves the signals to its host, and
// collects the bytes its own way (write() in a subclass).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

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
    bool openStraightThrough(std::string& error);
    // Gives the temporary file the mode (and owner) it is to have.
    bool takeAttributes();
    void discard();
    // The temporary file is gone or renamed: nothing left to remove.
    void forgetTemporaryFile();

    struct KeptAttributes {
        mode_t mode;
        uid_t owner;
        gid_t group;
    };

    const Interrupts interrupts;
    // As given, for messages.
    std::string target;
    // The file written: the target, or where its links lead.
    std::string finalPath;
    // Of the file the GIF replaces.
    std::optional<KeptAttributes> kept;
    // Written to directly, without a temporary file.
    bool straightThrough = false;
    std::string temporaryPath;
    int descriptor = -1;
    bool toStandardOutput = false;
    uint64_t bytesWritten = 0;
    // Started once there is enough to flush; stopped before the file is closed.
    std::unique_ptr<BackgroundFlush> flush;
};
