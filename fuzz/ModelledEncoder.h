#pragma once

// A Flickerloom and its AnimationModel driven together: each call goes to
// both, and the encoder's results and output must agree with the model's.

#include "AnimationModel.h"
#include "FuzzSupport.h"

#include "encoder/Flickerloom.h"

#include <string>
#include <vector>

// One frame as a host hands it over: 4 bytes a pixel, the count apart.
struct HostFrame {
    std::vector<uint8_t> bytes;
    uint32_t pixelCount = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

// Mostly small frames whose size matches their pixels; now and then too
// few or too many pixels, a large frame, or a side beyond any GIF.
HostFrame nextHostFrame(FuzzInput& input);

class ModelledEncoder {
public:
    // Applies a setter call to both, e.g. set([](auto& e) { e.setDelay(50); }).
    template <class SetterCall>
    void set(const SetterCall& call)
    {
        call(encoder_);
        call(model_);
    }

    void start();
    bool finish();
    // A refused frame must leave the stream exactly as it was.
    bool addFrame(const uint8_t* bytes, uint32_t pixelCount, uint32_t frameWidth, uint32_t frameHeight);

    // The stream's whole content.
    std::string content();
    // Takes the content and empties the stream, as the host does; a whole
    // animation is first checked against the model.
    std::string drain();

private:
    Flickerloom encoder_;
    AnimationModel model_;
};
