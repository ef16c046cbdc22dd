#pragma once

// --max-size: the best GIF that fits a byte budget (encoder/SizeBudget.h),
// fed from any frame source. The search reads the clip several times: a
// source that can be read again (a regular raw file, PNG files) is read
// again; any other (standard input, a pipe, the demo) is kept in a
// temporary file of raw frames in $TMPDIR (or /tmp), removed when the
// search ends, so the frames take disk, not memory.

#include <cstdint>
#include <string>

#include "Encode.h"
#include "FrameSource.h"

class Output;

struct MaxSizeReport {
    bool fits = false;
    // Of the GIF written, or of the smallest file reached when none fits.
    uint64_t bytes = 0;
    double psnr = 0;
    int32_t lossy = 0;
    int32_t refine = 0;
    int passes = 0;
    // The frames were kept in a temporary file rather than read again.
    bool stored = false;
};

// "7.5M", "512Ki", "1000000": a byte count of 1 or more; k and M are powers
// of 1000, Ki and Mi powers of 1024. False for anything else.
bool parseByteSize(const std::string& text, uint64_t& bytes);

// Writes the GIF to `output` when some setting fits; false, with `error`
// saying why, when a frame cannot be read or none fits (the output is left
// unwritten). `readAgain`: the source's frames can be loaded again by
// their index.
bool encodeWithinBudget(FrameSource& source, bool readAgain, const EncodeSettings& settings, uint64_t maxBytes,
                        unsigned threads, Output& output, bool showProgress, EncodeSummary& summary,
                        MaxSizeReport& report, std::string& error);

// "1.5 MB", "900.0 kB", "512 bytes".
std::string describeBytes(uint64_t bytes);
