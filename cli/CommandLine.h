#pragma once

// What the user asked for, parsed from the arguments.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Encode.h"
#include "FrameSource.h"

enum class Command { Help, Version, Encode, Demo };

struct CommandLine {
    Command command = Command::Help;
    EncodeSettings settings;
    std::string output;
    std::vector<std::string> inputs;
    // Set for raw frames; PNG files carry their own size.
    std::optional<FrameSize> rawSize;
    // How a video is read: stream, scaling and trimming.
    VideoOptions video;
    // Any of --width, --height, --start, --duration or --stream was given.
    bool videoOptionsGiven = false;
    // Frames quantised at once; 0 means one per core.
    unsigned threads = 0;
    bool quiet = false;
    // --max-size: the budget in bytes.
    std::optional<uint64_t> maxBytes;
};

// False, with `error` saying which argument is wrong, on bad usage.
bool parseCommandLine(int argc, const char* const* argv, CommandLine& line, std::string& error);

// The encoding options alone, each "--name=value" or "--flag" as typed
// after `encode`: what gives the Python module's keyword arguments the
// command's meaning and checks. No inputs, output or --size.
bool parseEncodeOptions(const std::vector<std::string>& arguments, CommandLine& line, std::string& error);

extern const char kUsageText[];
