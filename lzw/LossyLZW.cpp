#include "lzw/LossyLZW.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <sstream>
#include <string>

#include "lzw/LZWEncoder.h"

namespace {

constexpr int32_t kMinCodeSize = 8;
constexpr int32_t kStartWidth = kMinCodeSize + 1;
constexpr int32_t kClearCode = 1 << kMinCodeSize;
constexpr int32_t kEndCode = kClearCode + 1;
constexpr int32_t kFirstCode = kClearCode + 2;
constexpr int32_t kCodeLimit = 4096;
constexpr int32_t kMaxWidth = 12;
constexpr size_t kBlock = 254;

// The share of a pixel's error passed on to the next pixel of its row, in
// quarters: half, so that a run of errors of one sign meets a bound about half
// as wide as a lone error does.
constexpr int32_t kCarryQuarters = 2;
// Strings looked at (paths through the string table) for one code, at most:
// the search follows the closest colours first, so the longest string is
// nearly always among the first ones.
constexpr int32_t kSearchBudget = 64;

// Packs codes as LZWEncoder does: least significant bit first, the width
// growing right after the code sent while the next free code has passed the
// width's largest, back to 9 bits right after a clear code; sub-blocks of 254.
class CodeWriter {
public:
    explicit CodeWriter(std::vector<uint8_t>& out) : out(out) {}

    void put(int32_t code, int32_t nextCode) {
        bits |= static_cast<uint32_t>(code) << bitCount;
        bitCount += width;
        while (bitCount >= 8) {
            putByte(static_cast<uint8_t>(bits & 0xFF));
            bits >>= 8;
            bitCount -= 8;
        }
        if (clearPending) {
            width = kStartWidth;
            maxCode = (1 << width) - 1;
            clearPending = false;
        } else if (nextCode > maxCode) {
            ++width;
            maxCode = width == kMaxWidth ? kCodeLimit : (1 << width) - 1;
        }
    }

    // The clear code goes out at the current width; the next code is 9 bits.
    void putClear() {
        clearPending = true;
        put(kClearCode, kFirstCode);
    }

    void finish(int32_t nextCode) {
        put(kEndCode, nextCode);
        if (bitCount > 0) putByte(static_cast<uint8_t>(bits & 0xFF));
        flushBlock();
        out.push_back(0);
    }

private:
    void putByte(uint8_t byte) {
        block[blockLength++] = byte;
        if (blockLength == kBlock) flushBlock();
    }
    void flushBlock() {
        if (blockLength == 0) return;
        out.push_back(static_cast<uint8_t>(blockLength));
        out.insert(out.end(), block, block + blockLength);
        blockLength = 0;
    }

    std::vector<uint8_t>& out;
    uint32_t bits = 0;
    int32_t bitCount = 0;
    int32_t width = kStartWidth;
    int32_t maxCode = (1 << kStartWidth) - 1;
    bool clearPending = false;
    uint8_t block[kBlock];
    size_t blockLength = 0;
};

// The most bytes the image data of `pixels` pixels can take: one code of at
// most 12 bits a pixel, a clear code every 3838 codes, the first clear and
// the end code, a length byte every 254 bytes, the code size byte and the
// terminator.
size_t largestImageData(uint64_t pixels) {
    const uint64_t codes = pixels + pixels / (kCodeLimit - kFirstCode) + 3;
    const uint64_t dataBytes = (codes * kMaxWidth + 7) / 8;
    return static_cast<size_t>(dataBytes + dataBytes / kBlock + 3);
}

// A string being weighed: its code, the error it carries into the next
// pixel, and the sum of its pixels' distances from their carried targets.
struct Path {
    uint16_t code;
    int32_t carried[3];
    int32_t cost;
};
// The start of a string, before its first index.
constexpr uint16_t kNoCode = kEndCode;
// Past it every index is within the bound of every colour.
constexpr int32_t kLargestLevel = 1000;

inline int32_t distance(const int32_t a[3], const uint8_t* b) {
    return std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]);
}

}  // namespace

// The string table as a tree: each code's string is its parent's and one
// index more. Codes 0-255 are the one-index strings; 256 and 257, the clear
// and end codes, stand for none.
struct LossyLZWTables {
    uint16_t parent[kCodeLimit];
    uint16_t firstChild[kCodeLimit];  // 0: none (every child code is 258 or more)
    uint16_t nextSibling[kCodeLimit];
    uint16_t length[kCodeLimit];
    // The longest string among the code's and its descendants'.
    uint16_t deepest[kCodeLimit];
    uint8_t lastIndex[kCodeLimit];
    uint8_t firstIndex[kCodeLimit];
    // Strings waiting to be weighed; each of the searched strings (and the
    // start) adds at most 256.
    Path waiting[(kSearchBudget + 1) * 256];
    Path children[256];
};

namespace {

// What one call codes, and the bound it keeps.
struct Job {
    uint8_t* indices;
    int32_t width;
    int64_t pixels;
    const uint8_t* palette;
    const uint8_t* targetRgb;
    int32_t transparentIndex;
    int32_t bound;
};

// What a pixel may show: its input index always; another only when neither
// it nor the input is transparent, when it is within the bound of the input
// colour plus the error carried from the pixels before, and when it is no
// more than the bound further from the target than the input colour is.
struct PixelRule {
    int32_t target[3];
    int32_t input;
    int32_t targetLimit;
    bool inputOnly;
};

class LossyCoding {
public:
    LossyCoding(LossyLZWTables& tables, const Job& job) : t(tables), job(job) {}

    void run(std::vector<uint8_t>& out) {
        CodeWriter writer(out);
        out.push_back(static_cast<uint8_t>(kMinCodeSize));
        writer.putClear();
        resetTable();
        int32_t previous = -1;
        int32_t carried[3] = {0, 0, 0};
        for (int64_t position = 0; position < job.pixels;) {
            // The code before goes out now; the string that follows it in the
            // table ends in this string's first index, which the search below
            // picks. Its slot is taken beforehand (ending as that code's own
            // string begins) so that this string may be it, as in plain LZW.
            int32_t following = -1;
            if (previous >= 0) {
                writer.put(previous, nextCode);
                if (nextCode == kCodeLimit) {
                    writer.putClear();
                    resetTable();
                } else {
                    following = addString(previous, t.firstIndex[previous]);
                }
            }
            const Path found = longestString(position, carried);
            if (following >= 0) t.lastIndex[following] = t.firstIndex[found.code];
            const int32_t length = t.length[found.code];
            showString(found.code, position);
            position += length;
            std::copy(found.carried, found.carried + 3, carried);
            previous = found.code;
        }
        if (previous >= 0) writer.put(previous, nextCode);
        writer.finish(nextCode);
    }

private:
    void resetTable() {
        for (int32_t index = 0; index < kClearCode; ++index) {
            t.firstChild[index] = 0;
            t.length[index] = 1;
            t.deepest[index] = 1;
            t.firstIndex[index] = static_cast<uint8_t>(index);
            t.lastIndex[index] = static_cast<uint8_t>(index);
        }
        nextCode = kFirstCode;
    }

    int32_t addString(int32_t prefix, int32_t index) {
        const int32_t code = nextCode++;
        const uint16_t length = static_cast<uint16_t>(t.length[prefix] + 1);
        t.parent[code] = static_cast<uint16_t>(prefix);
        t.length[code] = length;
        t.deepest[code] = length;
        t.firstIndex[code] = t.firstIndex[prefix];
        t.lastIndex[code] = static_cast<uint8_t>(index);
        t.firstChild[code] = 0;
        t.nextSibling[code] = t.firstChild[prefix];
        t.firstChild[prefix] = static_cast<uint16_t>(code);
        for (int32_t above = prefix; t.deepest[above] < length; above = t.parent[above]) {
            t.deepest[above] = length;
            if (above < kClearCode) break;
        }
        return code;
    }

    // The indices of the code's string become what the pixels from
    // `position` on show.
    void showString(int32_t code, int64_t position) {
        for (int64_t pixel = position + t.length[code] - 1;; --pixel) {
            job.indices[pixel] = t.lastIndex[code];
            if (code < kClearCode) break;
            code = t.parent[code];
        }
    }

    PixelRule ruleAt(int64_t position) const {
        PixelRule rule;
        const int32_t input = job.indices[position];
        const uint8_t* inputColour = job.palette + 3 * input;
        const uint8_t* target = job.targetRgb ? job.targetRgb + 3 * position : inputColour;
        for (int channel = 0; channel < 3; ++channel) rule.target[channel] = target[channel];
        rule.input = input;
        rule.targetLimit = distance(rule.target, inputColour) + job.bound;
        rule.inputOnly = input == job.transparentIndex;
        return rule;
    }

    // Whether `index` may stand for the pixel when `carriedIn` is carried
    // into it; if so, its cost and what it carries on. The error carried is
    // the one this coder makes, against the input colour: what the caller's
    // indices make of the targets (their own dither, say) stays as it is.
    bool accept(const PixelRule& rule, int32_t index, const int32_t carriedIn[3], int32_t& cost,
                int32_t carriedOut[3]) const {
        const uint8_t* colour = job.palette + 3 * index;
        if (index != rule.input) {
            if (rule.inputOnly || index == job.transparentIndex) return false;
            if (distance(rule.target, colour) > rule.targetLimit) return false;
        }
        const uint8_t* inputColour = job.palette + 3 * rule.input;
        int32_t wanted[3];
        for (int channel = 0; channel < 3; ++channel) wanted[channel] = inputColour[channel] + carriedIn[channel];
        cost = distance(wanted, colour);
        if (index != rule.input && cost > job.bound) return false;
        for (int channel = 0; channel < 3; ++channel) {
            carriedOut[channel] = (wanted[channel] - colour[channel]) * kCarryQuarters / 4;
        }
        return true;
    }

    // The error carried into the pixel at `position`: none at a row's start.
    void carriedInto(int64_t position, const int32_t carried[3], int32_t into[3]) const {
        const bool rowStart = position % job.width == 0;
        for (int channel = 0; channel < 3; ++channel) into[channel] = rowStart ? 0 : carried[channel];
    }

    // The strings that extend `from` (the start of a string when its code is
    // kNoCode) by an index the pixel at `position` may show, in t.children.
    int32_t extensions(const Path& from, int64_t position) {
        const PixelRule rule = ruleAt(position);
        int32_t carriedIn[3];
        carriedInto(position, from.carried, carriedIn);
        int32_t count = 0;
        const auto consider = [&](int32_t code) {
            Path& child = t.children[count];
            int32_t cost = 0;
            if (accept(rule, t.lastIndex[code], carriedIn, cost, child.carried)) {
                child.code = static_cast<uint16_t>(code);
                child.cost = from.cost + cost;
                ++count;
            }
        };
        if (from.code != kNoCode) {
            for (int32_t code = t.firstChild[from.code]; code != 0; code = t.nextSibling[code]) consider(code);
        } else if (rule.inputOnly) {
            consider(rule.input);
        } else {
            for (int32_t index = 0; index < kClearCode; ++index) consider(index);
        }
        return count;
    }

    // The longest string, of those the search reaches, whose every pixel
    // from `position` on may show its index (the least cost among the
    // longest); the error carried into `position` is `carried`.
    Path longestString(int64_t position, const int32_t carried[3]) {
        const int64_t left = job.pixels - position;
        Path start{kNoCode, {carried[0], carried[1], carried[2]}, 0};
        Path best{kNoCode, {0, 0, 0}, 0};
        int32_t bestLength = 0;
        const auto canWin = [&](const Path& path) {
            const int64_t reach = std::min<int64_t>(t.deepest[path.code], left);
            return reach > bestLength || (reach == bestLength && path.cost < best.cost);
        };
        int32_t waiting = 0;
        // The closest of a string's extensions is weighed first.
        const auto wait = [&](int32_t count) {
            std::sort(t.children, t.children + count, [](const Path& a, const Path& b) {
                return a.cost != b.cost ? a.cost > b.cost : a.code > b.code;
            });
            for (int32_t k = 0; k < count; ++k) {
                if (canWin(t.children[k])) t.waiting[waiting++] = t.children[k];
            }
        };
        wait(extensions(start, position));
        for (int32_t searched = 0; waiting > 0 && searched < kSearchBudget;) {
            const Path path = t.waiting[--waiting];
            if (!canWin(path)) continue;
            const int32_t length = t.length[path.code];
            if (length > bestLength || (length == bestLength && path.cost < best.cost)) {
                best = path;
                bestLength = length;
            }
            if (length == left) continue;
            ++searched;
            wait(extensions(path, position + length));
        }
        // Cut short, the search may not have looked past the best string:
        // it takes its closest extensions while there are any.
        for (;;) {
            const int32_t length = t.length[best.code];
            if (length == left) break;
            const int32_t count = extensions(best, position + length);
            if (count == 0) break;
            best = *std::min_element(t.children, t.children + count, [](const Path& a, const Path& b) {
                return a.cost != b.cost ? a.cost < b.cost : a.code < b.code;
            });
        }
        return best;
    }

    LossyLZWTables& t;
    const Job& job;
    int32_t nextCode = kFirstCode;
};

}  // namespace

LossyLZWCoder::LossyLZWCoder() = default;
LossyLZWCoder::~LossyLZWCoder() = default;

bool LossyLZWCoder::encode(uint8_t* indices, int32_t width, int32_t height, const uint8_t* palette,
                           const uint8_t* targetRgb, int32_t transparentIndex, int32_t level,
                           std::vector<uint8_t>& out) {
    if (width < 0 || height < 0 || width > 65535 || height > 65535 || palette == nullptr || level < 0 ||
        transparentIndex < -1 || transparentIndex > 255) {
        return false;
    }
    const int64_t pixels = static_cast<int64_t>(width) * height;
    if (pixels > 0 && indices == nullptr) return false;

    if (level == 0) {
        try {
            std::ostringstream stream;
            LZWEncoder coder(width, height, indices, kMinCodeSize);
            coder.encode(stream);
            const std::string bytes = stream.str();
            out.reserve(out.size() + bytes.size());
            out.insert(out.end(), bytes.begin(), bytes.end());
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }

    // All that can fail comes before the first index changes: the writes
    // below stay within the capacity reserved here.
    const size_t needed = out.size() + largestImageData(static_cast<uint64_t>(pixels));
    try {
        if (!tables) tables.reset(new LossyLZWTables);
        if (out.capacity() < needed) out.reserve(std::max(needed, 2 * out.capacity()));
    } catch (const std::bad_alloc&) {
        return false;
    }
    const Job job{indices, width, pixels, palette, targetRgb, transparentIndex,
                  std::min(level, kLargestLevel) * kLossyBoundPerLevel};
    LossyCoding(*tables, job).run(out);
    return true;
}

bool encodeLossyImageData(uint8_t* indices, int32_t width, int32_t height, const uint8_t* palette,
                          const uint8_t* targetRgb, int32_t transparentIndex, int32_t level,
                          std::vector<uint8_t>& out) {
    try {
        LossyLZWCoder coder;
        return coder.encode(indices, width, height, palette, targetRgb, transparentIndex, level, out);
    } catch (const std::bad_alloc&) {
        return false;
    }
}
