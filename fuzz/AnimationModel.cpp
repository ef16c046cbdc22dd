/*
 * Keeps a record of what one run of encoder calls must produce and compares a finished GIF with
 * it. Setters store values that outlive an animation, start clears only the per-animation state,
 * and each accepted addFrame turns the settings of that moment into an expected Frame. Once finish
 * has succeeded, and before drained is called, checkWholeAnimation decodes the bytes and matches
 * them field by field against those frames. The checks abort on the first difference, so a later
 * check may rely on the earlier ones.
 */
#include "AnimationModel.h"

#include "FuzzSupport.h"
#include "GifDecode.h"

#include "quantizer/NeuQuant.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

namespace {

// GIF stores widths and heights in 16 bits.
constexpr int32_t kGifDimensionLimit = 65535;

// Negative sizes count as unset too, which covers a uint32_t frame size of 2^31 or more, since it
// turns negative in addFrame's cast.
int32_t orDefault(int32_t size, int32_t fallback)
{
    return size <= 0 ? fallback : size;
}

// Delays are worked out in single precision and rounded half away from
// zero; a result that does not fit 32 bits leaves the delay as it was.
void storeRounded(float hundredths, int32_t& delay)
{
    // In double both 32-bit limits are exact, whereas a float would round the upper one up to
    // 2^31. An infinite quotient from a tiny frame rate fails the comparison and so keeps the old
    // delay.
    const double rounded = std::round(static_cast<double>(hundredths));
    if (rounded >= std::numeric_limits<int32_t>::min() && rounded <= std::numeric_limits<int32_t>::max()) {
        delay = static_cast<int32_t>(rounded);
    }
}

}  // namespace

void AnimationModel::setDispose(int32_t code)
{
    // While no code has been accepted the field stays at -1, which lets addFrame pick the disposal
    // from the transparency setting.
    if (code >= 0) {
        disposalCode_ = code;
    }
}

void AnimationModel::setRepeat(int32_t count)
{
    if (count >= 0) {
        repeatCount_ = count;
    }
}

void AnimationModel::setTransparent(uint32_t color)
{
    // Zero means no transparency. The top byte plays no part in the colour match, so 0xFF000000
    // asks for black while 0 switches the feature off.
    transparentColor_ = color;
}

void AnimationModel::setQuality(int32_t quality)
{
    sampleFactor_ = quality > 0 ? quality : 1;
}

void AnimationModel::setSize(int32_t width, int32_t height)
{
    // Frames of one animation share one size, so it is locked from the first accepted frame until
    // finish or the next start.
    if (started_ && !firstFrame_) {
        return;
    }
    width_ = orDefault(width, 320);
    height_ = orDefault(height, 240);
    sizeFixed_ = true;
}

void AnimationModel::setFrameRate(float fps)
{
    // Zero would divide by zero and is ignored. A rate of 24 gives 100 / 24 = 4.17, stored as 4
    // hundredths of a second.
    if (fps != 0.0f) {
        storeRounded(100.0f / fps, frameDelay_);
    }
}

void AnimationModel::setDelay(int32_t ms)
{
    // For example, 25 ms is 2.5 hundredths and becomes 3, and -25 becomes -3.
    storeRounded(static_cast<float>(ms) / 10.0f, frameDelay_);
}

// May be called in mid-animation, which drops the frames recorded so far. The settings, the fixed
// size and the used-entry marks all carry over.
void AnimationModel::start()
{
    started_ = true;
    firstFrame_ = true;
    finished_ = false;
    drainedSinceStart_ = false;
    transparentIndex_ = 0;
    loopCount_ = -1;
    frames_.clear();
}

bool AnimationModel::finish()
{
    // A second finish without a new start reports failure and leaves finished_ as it was.
    if (!started_) {
        return false;
    }
    started_ = false;
    finished_ = true;
    return true;
}

void AnimationModel::drained()
{
    drainedSinceStart_ = true;
}

bool AnimationModel::addFrame(const uint8_t* bytes, uint32_t pixelCount, uint32_t frameWidth, uint32_t frameHeight)
{
    if (!started_) {
        return false;
    }
    const int32_t width = sizeFixed_ ? width_ : orDefault(static_cast<int32_t>(frameWidth), 320);
    const int32_t height = sizeFixed_ ? height_ : orDefault(static_cast<int32_t>(frameHeight), 240);
    // Both sizes are positive here, and the product is taken in 64 bits because 65535 x 65535
    // overflows int32_t. A refusal happens before any member changes, so a rejected frame neither
    // fixes the size nor marks palette entries.
    if (width > kGifDimensionLimit || height > kGifDimensionLimit ||
        static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > pixelCount) {
        return false;
    }
    // The first accepted frame fixes the size for good: sizeFixed_ is never reset, so later
    // animations use it too unless setSize changes it.
    if (!sizeFixed_) {
        setSize(width, height);
    }

    // Byte 0 of each 4-byte pixel is skipped and the other three are kept in order. Pixels beyond
    // width x height are included, since they also influence the training.
    std::vector<uint8_t> rgb(3 * static_cast<size_t>(pixelCount));
    for (size_t p = 0; p < pixelCount; ++p) {
        rgb[3 * p] = bytes[4 * p + 1];
        rgb[3 * p + 1] = bytes[4 * p + 2];
        rgb[3 * p + 2] = bytes[4 * p + 3];
    }
    // A fresh network per frame keeps one frame's colours out of the next one's palette. The table
    // from process is released with std::free, hence the deleter.
    const auto quantizer = std::make_unique<NeuQuant>(rgb.data(), rgb.size(), sampleFactor_);
    const std::unique_ptr<uint8_t, decltype(&std::free)> table(quantizer->process(), &std::free);
    expectTrue(table != nullptr, "the quantiser gave no colour table");

    Frame frame;
    frame.palette.assign(table.get(), table.get() + 768);
    // Every pixel is quantised and marks its entry as used; only the first
    // width x height of them are written.
    const size_t written = static_cast<size_t>(width) * static_cast<size_t>(height);
    for (size_t p = 0; p < pixelCount; ++p) {
        const int32_t index = quantizer->map(rgb[3 * p], rgb[3 * p + 1], rgb[3 * p + 2]);
        // Marks pile up over frames and animations, so an entry used only by an earlier frame
        // remains a candidate in transparentIndexFor.
        paletteEntryUsed_[index] = true;
        if (p < written) {
            frame.indices.push_back(static_cast<uint8_t>(index));
        }
    }
    if (transparentColor_ != 0) {
        transparentIndex_ = transparentIndexFor(frame.palette);
    }
    // The delay keeps its low 16 bits, so -3 is expected as 65533.
    frame.delay = frameDelay_ & 0xFFFF;
    // An explicit code wins and keeps its low three bits, so 9 becomes 1. Without one, a
    // transparent colour gives 2 and none gives 0.
    frame.disposal = disposalCode_ >= 0 ? disposalCode_ & 7 : (transparentColor_ != 0 ? 2 : 0);
    frame.transparentIndex = transparentColor_ != 0 ? (transparentIndex_ & 0xFF) : -1;
    // The loop count is taken here and not in setRepeat, cut to 16 bits: 70000 becomes 4464. With
    // no count set, -1 is expected from the decoder.
    if (firstFrame_) {
        screenWidth_ = width;
        screenHeight_ = height;
        loopCount_ = repeatCount_ >= 0 ? (repeatCount_ & 0xFFFF) : -1;
    }
    firstFrame_ = false;
    frames_.push_back(std::move(frame));
    return true;
}

// The used entry nearest to the transparent colour; the lowest index wins
// a tie.
int AnimationModel::transparentIndexFor(const std::vector<uint8_t>& palette) const
{
    const int r = static_cast<int>((transparentColor_ >> 16) & 0xFF);
    const int g = static_cast<int>((transparentColor_ >> 8) & 0xFF);
    const int b = static_cast<int>(transparentColor_ & 0xFF);
    int best = 0;
    int bestDistance = std::numeric_limits<int>::max();
    for (int k = 0; k < 256; ++k) {
        const int dr = r - palette[3 * k];
        const int dg = g - palette[3 * k + 1];
        const int db = b - palette[3 * k + 2];
        // At most 3 x 255 x 255 = 195075, so the sum fits an int and any used entry beats the
        // starting distance.
        const int distance = dr * dr + dg * dg + db * db;
        if (paletteEntryUsed_[k] && distance < bestDistance) {
            best = k;
            bestDistance = distance;
        }
    }
    return best;
}

// Call only while holdsWholeAnimation is true; otherwise the stream and the record need not
// describe the same animation.
void AnimationModel::checkWholeAnimation(const std::string& gif) const
{
    // Without a frame there is no screen descriptor, and so no GIF that a
    // decoder would open: just the header and the trailer.
    if (frames_.empty()) {
        expectTrue(gif == std::string("GIF89a\x3B"), "an animation without frames is not header and trailer alone");
        return;
    }
    const DecodedGif decoded = decodeGif(gif);
    expectTrue(decoded.ok, "giflib refuses the animation: " + decoded.error);
    // Must precede the loop, which indexes decoded.frames by the recorded frames.
    expectEqual(static_cast<int64_t>(decoded.frames.size()), static_cast<int64_t>(frames_.size()), "frame count");
    expectEqual(decoded.screenWidth, screenWidth_, "screen width");
    expectEqual(decoded.screenHeight, screenHeight_, "screen height");
    expectEqual(decoded.loopCount, loopCount_, "loop count");
    for (size_t i = 0; i < frames_.size(); ++i) {
        const Frame& want = frames_[i];
        const DecodedFrame& have = decoded.frames[i];
        const std::string name = "frame " + std::to_string(i) + " ";
        expectTrue(have.left == 0 && have.top == 0 && have.width == screenWidth_ &&
                       have.height == screenHeight_,
                   name + "does not cover the screen");
        // Only frames after the first are expected to bring a local table.
        expectEqual(have.hasLocalPalette, i > 0, name + "has a local colour table");
        expectEqual(have.palette, want.palette, name + "palette");
        expectEqual(have.indices, want.indices, name + "indices");
        expectTrue(have.hasControl, name + "has no graphic control extension");
        expectEqual(have.delay, want.delay, name + "delay");
        expectEqual(have.disposal, want.disposal, name + "disposal");
        expectEqual(have.transparentIndex, want.transparentIndex, name + "transparent index");
    }
}
