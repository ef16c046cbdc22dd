#pragma once

// What a Flickerloom encoder must write, worked out apart from it: the
// documented effect of each setter and lifecycle call, and for each frame
// the encoder must accept, the palette and indices of a NeuQuant network
// trained on that frame alone. A whole animation taken from the encoder is
// decoded with giflib and compared with this record.

#include <cstdint>
#include <string>
#include <vector>

class AnimationModel {
public:
    void setDispose(int32_t code);
    void setRepeat(int32_t count);
    void setTransparent(uint32_t color);
    void setQuality(int32_t quality);
    void setSize(int32_t width, int32_t height);
    void setFrameRate(float fps);
    void setDelay(int32_t ms);

    void start();
    // Whether the encoder must report success.
    bool finish();
    // Whether the encoder must accept the frame; an accepted one is recorded.
    bool addFrame(const uint8_t* bytes, uint32_t pixelCount, uint32_t frameWidth, uint32_t frameHeight);
    // The host took the stream's content and emptied it.
    void drained();

    // True when the stream holds exactly one whole animation, from its
    // header to its trailer.
    bool holdsWholeAnimation() const { return finished_ && !drainedSinceStart_; }
    // Stops the run at the first way in which `gif` is not that animation.
    void checkWholeAnimation(const std::string& gif) const;

private:
    struct Frame {
        std::vector<uint8_t> palette;
        std::vector<uint8_t> indices;
        int delay = 0;
        int disposal = 0;
        int transparentIndex = -1;
    };

    int transparentIndexFor(const std::vector<uint8_t>& palette) const;

    int32_t width_ = 0;
    int32_t height_ = 0;
    bool sizeFixed_ = false;
    bool started_ = false;
    bool firstFrame_ = true;
    bool finished_ = false;
    bool drainedSinceStart_ = false;
    int32_t repeatCount_ = -1;
    int32_t frameDelay_ = 0;
    int32_t disposalCode_ = -1;
    uint32_t transparentColor_ = 0;
    int32_t transparentIndex_ = 0;
    int32_t sampleFactor_ = 10;
    bool paletteEntryUsed_[256] = {};
    // Written with the animation's first frame; later calls change the
    // next animation only.
    int32_t screenWidth_ = 0;
    int32_t screenHeight_ = 0;
    int loopCount_ = -1;
    std::vector<Frame> frames_;
};
