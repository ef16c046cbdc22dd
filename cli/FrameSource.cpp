#include "FrameSource.h"

std::string describeSize(FrameSize size) {
    return std::to_string(size.width) + "x" + std::to_string(size.height);
}

std::string frameSizeProblem(FrameSize size) {
    if (size.width == 0 || size.height == 0) {
        return "has no pixels";
    }
    if (size.width > kMaxFrameSide || size.height > kMaxFrameSide) {
        return "is beyond the GIF limit of " + std::to_string(kMaxFrameSide);
    }
    if (size.pixelCount() > kMaxFramePixels) {
        // Refused before a byte is read: no memory could hold such a frame,
        // or the encoder would refuse it once it was read.
        return "has " + std::to_string(size.pixelCount()) + " pixels, beyond the limit of " +
               std::to_string(kMaxFramePixels) + " pixels a frame (" +
               (kMaxFramePixels == kMaxEncoderFramePixels ? "the encoder's 3 bytes a pixel must fit in 4 GiB"
                                                          : "4 bytes a pixel must fit in the address space") +
               ")";
    }
    return {};
}
