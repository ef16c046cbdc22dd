#include "lzw/LossyLZW.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <sstream>
#include <string>

#include "lzw/LZWEncoder.h"

namespace {

std::atomic<bool> plainForced{false};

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
// Strings whose extensions are weighed for one code, at most. Measured on a
// photograph: 256 saves under 1% more than 64, and 16 writes up to 9% more.
constexpr int32_t kSearchBudget = 64;
// The other indices, nearest the input colour first, that a string may start
// with. Measured on a photograph at level 80: 16 writes 1% more than all 255
// at the same PSNR, with 40% less work.
constexpr int32_t kFirstIndexChoices = 16;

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

// A string being weighed: its code, the error of its last pixel (a share of
// which is carried into the next), and the sum of its pixels' distances from
// their carried targets.
// The start, before the first index, has no code.
struct Path {
    uint16_t code;
    int32_t error[3];
    int32_t cost;
};
// The start of a string, before its first index.
constexpr uint16_t kNoCode = kEndCode;
// Past it every colour is within the bound of every other.
constexpr int32_t kLargestLevel = 2000;

// Capacity for `extra` more bytes, growing as the vector itself would, so
// that a caller appending frame after frame copies its bytes but a few times.
bool makeRoom(std::vector<uint8_t>& out, size_t extra) {
    const size_t needed = out.size() + extra;
    if (out.capacity() >= needed) return true;
    try {
        out.reserve(std::max(needed, 2 * out.capacity()));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Of two colours in four lanes. The loops run over all four lanes, so that
// compilers make them vector operations.
inline int32_t distance(const int32_t* a, const int32_t* b) {
    int32_t sum = 0;
    for (int lane = 0; lane < 4; ++lane) sum += std::abs(a[lane] - b[lane]);
    return sum;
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
    // A string's extensions: one for each index at most, and while a search
    // runs, the slot taken for the string that follows the code before (which
    // may repeat one of them until its index is known).
    Path children[257];
    // Strings waiting to be weighed: the extensions of each searched string,
    // and the first indices.
    Path waiting[(kSearchBudget + 1) * 257];
    // The faster search leaves each string it gathers where it was written
    // in `waiting` and keeps a stack of their slots here instead.
    uint16_t waitingSlots[(kSearchBudget + 1) * 257];
    // For each input index, made when first needed in a call: the other
    // opaque indices that could ever stand for it (within the bound and the
    // most error that can be carried of its colour), nearest first.
    uint8_t neighbours[256][256];
    uint16_t neighbourDistance[256][256];
    uint16_t neighbourCount[256];
    bool neighboursMade[256];
    // The palette of the call, a colour in four lanes (the fourth 0), which
    // compilers work on as one vector.
    alignas(16) int32_t colours[256][4];
};

namespace {

// What one call codes, and the bound it keeps.
struct Job {
    bool plain;  // the reference search, not the faster one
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
// colour plus the error carried from the pixels before (`wanted`), and when it
// is no more than the bound further from the target than the input colour is.
struct PixelRule {
    alignas(16) int32_t target[4];  // each with a fourth lane of 0, as the colours
    alignas(16) int32_t wanted[4];
    int32_t input;
    int32_t targetLimit;
    bool inputOnly;
};

class LossyCoding {
public:
    LossyCoding(LossyLZWTables& tables, const Job& job) : t(tables), job(job) {}

    void run(std::vector<uint8_t>& out) {
        std::fill(t.neighboursMade, t.neighboursMade + 256, false);
        for (int32_t index = 0; index < 256; ++index) {
            for (int channel = 0; channel < 3; ++channel) t.colours[index][channel] = job.palette[3 * index + channel];
            t.colours[index][3] = 0;
        }
        CodeWriter writer(out);
        out.push_back(static_cast<uint8_t>(kMinCodeSize));
        writer.putClear();
        resetTable();
        int32_t previous = -1;
        int32_t error[3] = {0, 0, 0};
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
            origin = position;
            const Path found = job.plain ? bestString(position, error) : fastBestString(position, error);
            if (following >= 0) t.lastIndex[following] = t.firstIndex[found.code];
            const int32_t length = t.length[found.code];
            showString(found.code, position);
            position += length;
            // The next string's column, with no division for most codes.
            originColumn += length;
            if (originColumn >= job.width) originColumn %= job.width;
            std::copy(found.error, found.error + 3, error);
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

    // The rule for the pixel at `position` when the pixel before had
    // `error`; a row starts with nothing carried. The error carried is
    // the one this coder makes, against the input colour: what the caller's
    // indices make of the targets (their own dither, say) stays as it is.
    PixelRule ruleAt(int64_t position, bool rowStart, const int32_t error[3]) const {
        PixelRule rule;
        const int32_t input = job.indices[position];
        const int32_t* inputColour = t.colours[input];
        rule.input = input;
        rule.inputOnly = input == job.transparentIndex;
        // A transparent pixel shows what lies beneath, not its entry's
        // colour: it takes no error, makes none and passes none on.
        const bool carry = !rowStart && !rule.inputOnly;
        std::copy(inputColour, inputColour + 4, rule.target);
        std::copy(inputColour, inputColour + 4, rule.wanted);
        if (job.targetRgb) {
            for (int channel = 0; channel < 3; ++channel) rule.target[channel] = job.targetRgb[3 * position + channel];
        }
        if (carry) {
            for (int channel = 0; channel < 3; ++channel) rule.wanted[channel] += error[channel] * kCarryQuarters / 4;
        }
        rule.targetLimit = distance(rule.target, inputColour) + job.bound;
        return rule;
    }

    // Adds the string `code` to the extensions of `from` if its last index
    // may stand for the pixel of `rule`.
    void consider(const PixelRule& rule, const Path& from, int32_t code, int32_t& count) {
        const int32_t index = t.lastIndex[code];
        const int32_t* colour = t.colours[index];
        // Both distances in one pass over the lanes.
        int32_t error[4];
        int32_t cost = 0;
        int32_t fromTarget = 0;
        for (int lane = 0; lane < 4; ++lane) {
            error[lane] = rule.wanted[lane] - colour[lane];
            cost += std::abs(error[lane]);
            fromTarget += std::abs(rule.target[lane] - colour[lane]);
        }
        Path& child = t.children[count];
        std::copy(error, error + 3, child.error);
        // Worked out in full and written in any case: which way it goes
        // changes at random from string to string.
        const bool allowed = (index == rule.input) | ((cost <= job.bound) & !rule.inputOnly &
                                                      (index != job.transparentIndex) & (fromTarget <= rule.targetLimit));
        child.code = static_cast<uint16_t>(code);
        child.cost = from.cost + cost;
        count += allowed;
    }

    // The strings that extend the string of `from` by an index the pixel at
    // `position` may show, in t.children.
    int32_t extensions(const Path& from, int64_t position, bool rowStart) {
        if (t.firstChild[from.code] == 0) return 0;
        const PixelRule rule = ruleAt(position, rowStart, from.error);
        int32_t count = 0;
        for (int32_t code = t.firstChild[from.code]; code != 0; code = t.nextSibling[code]) {
            consider(rule, from, code, count);
        }
        return count;
    }

    const uint8_t* neighboursOf(int32_t input) {
        uint8_t* neighbours = t.neighbours[input];
        if (t.neighboursMade[input]) return neighbours;
        // The error carried is at most kCarryQuarters / 4 of the bound.
        const int32_t reach = job.bound + job.bound * kCarryQuarters / 4;
        int32_t distances[256];
        int32_t count = 0;
        for (int32_t index = 0; index < kClearCode; ++index) {
            distances[index] = distance(t.colours[input], t.colours[index]);
            if (index != input && index != job.transparentIndex && distances[index] <= reach) {
                neighbours[count++] = static_cast<uint8_t>(index);
            }
        }
        std::sort(neighbours, neighbours + count, [&distances](uint8_t a, uint8_t b) {
            return distances[a] != distances[b] ? distances[a] < distances[b] : a < b;
        });
        for (int32_t k = 0; k < count; ++k) t.neighbourDistance[input][k] = static_cast<uint16_t>(distances[neighbours[k]]);
        t.neighbourCount[input] = static_cast<uint16_t>(count);
        t.neighboursMade[input] = true;
        return neighbours;
    }

    // What a string is worth: each pixel it covers counts the bound and one
    // more against the sum of its errors, so that every pixel a string goes on
    // adds to it, but a string a little shorter with much less error wins.
    // Measured against the longest string with the least error: 8% to 15%
    // fewer bytes at the same PSNR on a photograph, 3% to 13% on a gradient.
    // At most 4096 x 1001: no overflow.
    int32_t score(int32_t length, int32_t cost) const { return length * (job.bound + 1) - cost; }

    // The string of the highest score, of those the search reaches, whose
    // every pixel from `position` on may show its index; the pixel before
    // had `error`.
    Path bestString(int64_t position, const int32_t error[3]) {
        const int64_t left = job.pixels - position;
        Path start{kNoCode, {error[0], error[1], error[2]}, 0};
        Path best{kNoCode, {0, 0, 0}, 0};
        int32_t bestScore = 0;
        // Its longest extension with no more error, at best.
        const auto canWin = [&](const Path& path) {
            return score(static_cast<int32_t>(std::min<int64_t>(t.deepest[path.code], left)), path.cost) > bestScore;
        };
        int32_t waiting = 0;
        // The closest of a string's extensions is weighed first (the first
        // of the closest), the others after it in the order found.
        const auto wait = [&](int32_t count) {
            int32_t closest = 0;
            for (int32_t k = 1; k < count; ++k) {
                if (t.children[k].cost < t.children[closest].cost) closest = k;
            }
            if (count > 0) std::swap(t.children[closest], t.children[count - 1]);
            for (int32_t k = 0; k < count; ++k) {
                if (canWin(t.children[k])) t.waiting[waiting++] = t.children[k];
            }
        };
        int32_t searched = 0;
        const auto search = [&]() {
            while (waiting > 0 && searched < kSearchBudget) {
                const Path path = t.waiting[--waiting];
                if (!canWin(path)) continue;
                const int32_t length = t.length[path.code];
                if (score(length, path.cost) > bestScore) {
                    best = path;
                    bestScore = score(length, path.cost);
                }
                if (length == left) continue;
                ++searched;
                wait(extensions(path, position + length, rowStartAt(length)));
            }
        };
        // The strings that start with the input index first; then those of
        // the other indices the first pixel may show, the ones whose longest
        // string could still win.
        const PixelRule rule = ruleAt(position, rowStartAt(0), error);
        int32_t count = 0;
        consider(rule, start, rule.input, count);
        wait(count);
        search();
        if (!rule.inputOnly) {
            // An index further from the input colour than the bound and the
            // carried error together is too far from `wanted`.
            const int32_t reach = job.bound + distance(rule.wanted, t.colours[rule.input]);
            const uint8_t* neighbours = neighboursOf(rule.input);
            const uint16_t* distances = t.neighbourDistance[rule.input];
            count = 0;
            const int32_t choices = std::min<int32_t>(t.neighbourCount[rule.input], kFirstIndexChoices);
            for (int32_t k = 0; k < choices && distances[k] <= reach; ++k) {
                if (score(static_cast<int32_t>(std::min<int64_t>(t.deepest[neighbours[k]], left)), 0) > bestScore) {
                    consider(rule, start, neighbours[k], count);
                }
            }
            wait(count);
            search();
        }
        return searched == kSearchBudget ? closestExtension(best) : best;
    }

    // Run to its end, the search leaves the best string with no extension
    // (any would have scored higher). Cut short, it may not have looked past
    // it: it takes its closest extensions while there are any.
    Path closestExtension(Path best) {
        for (;;) {
            const int32_t length = t.length[best.code];
            if (length == job.pixels - origin) return best;
            const int32_t count = extensions(best, origin + length, rowStartAt(length));
            if (count == 0) return best;
            best = *std::min_element(t.children, t.children + count, [](const Path& a, const Path& b) {
                return a.cost != b.cost ? a.cost < b.cost : a.code < b.code;
            });
        }
    }

    // Whether the pixel `offset` on from the search's first starts a row.
    bool rowStartAt(int64_t offset) const {
        return originColumn + offset < job.width ? originColumn + offset == 0
                                                 : (originColumn + offset) % job.width == 0;
    }

    // ruleAt(), in scalars, for fastConsider (which reads only the first
    // three lanes).
    PixelRule fastRuleAt(int64_t position, bool rowStart, const int32_t error[3]) const {
        PixelRule rule;
        const int32_t input = job.indices[position];
        const uint8_t* inputColour = job.palette + 3 * input;
        rule.input = input;
        rule.inputOnly = input == job.transparentIndex;
        const bool carry = !rowStart && !rule.inputOnly;
        rule.targetLimit = job.bound;
        for (int channel = 0; channel < 3; ++channel) {
            const int32_t target = job.targetRgb ? job.targetRgb[3 * position + channel] : inputColour[channel];
            rule.target[channel] = target;
            rule.targetLimit += std::abs(target - inputColour[channel]);
            rule.wanted[channel] = inputColour[channel] + (carry ? error[channel] * kCarryQuarters / 4 : 0);
        }
        rule.target[3] = 0;
        rule.wanted[3] = 0;
        return rule;
    }

    // consider(), in scalars: the rule is written a channel at a time, and
    // reading it back as one vector would wait for those writes to land.
    void fastConsider(const PixelRule& rule, int32_t fromCost, int32_t code, Path* into, int32_t& count) {
        const int32_t index = t.lastIndex[code];
        const uint8_t* colour = job.palette + 3 * index;
        Path& child = into[count];
        int32_t cost = 0;
        int32_t fromTarget = 0;
        for (int channel = 0; channel < 3; ++channel) {
            const int32_t error = rule.wanted[channel] - colour[channel];
            child.error[channel] = error;
            cost += std::abs(error);
            fromTarget += std::abs(rule.target[channel] - colour[channel]);
        }
        const bool allowed = (index == rule.input) | ((cost <= job.bound) & !rule.inputOnly &
                                                      (index != job.transparentIndex) & (fromTarget <= rule.targetLimit));
        child.code = static_cast<uint16_t>(code);
        child.cost = fromCost + cost;
        count += allowed;
    }

    // bestString(), weighing the same strings in the same order; the strings
    // stay in the slots of t.waiting they are gathered in, and only their
    // slots move.
    Path fastBestString(int64_t position, const int32_t error[3]) {
        const int64_t left = job.pixels - position;
        Path* const gathered = t.waiting;
        int32_t used = 0;
        uint16_t* const slots = t.waitingSlots;
        int32_t waiting = 0;
        int32_t bestSlot = -1;
        int32_t bestScore = 0;
        // No string is longer than the table has codes.
        const int32_t longest = static_cast<int32_t>(std::min<int64_t>(left, kCodeLimit));
        const auto canWin = [&](const Path& path) {
            return score(std::min<int32_t>(t.deepest[path.code], longest), path.cost) > bestScore;
        };
        // As bestString's: the closest weighed first, so its slot goes where
        // the last one's would, and the last one's where its would.
        const auto wait = [&](int32_t count) {
            const Path* const paths = gathered + used;
            int32_t closest = 0;
            for (int32_t k = 1; k < count; ++k) {
                if (paths[k].cost < paths[closest].cost) closest = k;
            }
            for (int32_t k = 0; k < count; ++k) {
                const int32_t slot = k == closest ? count - 1 : k == count - 1 ? closest : k;
                if (canWin(paths[slot])) slots[waiting++] = static_cast<uint16_t>(used + slot);
            }
            used += count;
        };
        int32_t searched = 0;
        const auto search = [&]() {
            while (waiting > 0 && searched < kSearchBudget) {
                const int32_t slot = slots[--waiting];
                const Path& path = gathered[slot];
                if (!canWin(path)) continue;
                const int32_t length = t.length[path.code];
                if (score(length, path.cost) > bestScore) {
                    bestSlot = slot;
                    bestScore = score(length, path.cost);
                }
                if (length == left) continue;
                ++searched;
                if (t.firstChild[path.code] == 0) continue;
                const PixelRule rule = fastRuleAt(position + length, rowStartAt(length), path.error);
                int32_t count = 0;
                for (int32_t code = t.firstChild[path.code]; code != 0; code = t.nextSibling[code]) {
                    fastConsider(rule, path.cost, code, gathered + used, count);
                }
                wait(count);
            }
        };
        const PixelRule rule = fastRuleAt(position, rowStartAt(0), error);
        int32_t count = 0;
        fastConsider(rule, 0, rule.input, gathered + used, count);
        wait(count);
        search();
        if (!rule.inputOnly) {
            const uint8_t* inputColour = job.palette + 3 * rule.input;
            int32_t carried = 0;
            for (int channel = 0; channel < 3; ++channel) carried += std::abs(rule.wanted[channel] - inputColour[channel]);
            const int32_t reach = job.bound + carried;
            const uint8_t* neighbours = neighboursOf(rule.input);
            const uint16_t* distances = t.neighbourDistance[rule.input];
            count = 0;
            const int32_t choices = std::min<int32_t>(t.neighbourCount[rule.input], kFirstIndexChoices);
            for (int32_t k = 0; k < choices && distances[k] <= reach; ++k) {
                if (score(std::min<int32_t>(t.deepest[neighbours[k]], longest), 0) > bestScore) {
                    fastConsider(rule, 0, neighbours[k], gathered + used, count);
                }
            }
            wait(count);
            search();
        }
        const Path best = bestSlot < 0 ? Path{kNoCode, {0, 0, 0}, 0} : gathered[bestSlot];
        return searched == kSearchBudget ? closestExtension(best) : best;
    }

    LossyLZWTables& t;
    const Job& job;
    int32_t nextCode = kFirstCode;
    // The first pixel of the string being searched for, and its column.
    int64_t origin = 0;
    int64_t originColumn = 0;
};

}  // namespace

void LossyLZWCoder::forcePlain(bool force) { plainForced.store(force, std::memory_order_relaxed); }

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
            if (!makeRoom(out, bytes.size())) return false;
            out.insert(out.end(), bytes.begin(), bytes.end());
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }

    // All that can fail comes before the first index changes: the writes
    // below stay within the capacity reserved here.
    try {
        if (!tables) tables.reset(new LossyLZWTables);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!makeRoom(out, largestImageData(static_cast<uint64_t>(pixels)))) return false;
    const Job job{plainForced.load(std::memory_order_relaxed), indices, width, pixels, palette, targetRgb, transparentIndex, lossyBound(std::min(level, kLargestLevel))};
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
