/*
 * Writes the frames end to end, with no header, into a scratch file and runs the command-line tool
 * on it, so the size has to be passed as an argument.
 */
#include "RawClip.h"

#include <gtest/gtest.h>

#include <utility>

RawClip::RawClip(std::vector<std::vector<uint8_t>> frames, uint32_t width, uint32_t height)
    : clipFrames(std::move(frames)), clipWidth(width), clipHeight(height) {
    std::string bytes;
    for (const std::vector<uint8_t>& frame : clipFrames) bytes.append(frame.begin(), frame.end());
    writeFile(directory.file("clip.raw"), bytes);
}

// A failed run is also recorded as a test failure, without stopping the test, so callers still get
// a string back.
std::string RawClip::encode(const std::vector<std::string>& options) const {
    std::vector<std::string> arguments = {"encode", "-q", "--size",
                                          std::to_string(clipWidth) + "x" + std::to_string(clipHeight), "-o",
                                          "out.gif"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back("clip.raw");
    const CliRun run = runCli(arguments, directory.path());
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    return run.exitStatus == 0 ? readFile(directory.file("out.gif")) : "";
}
