/*
 * Words a frame size for messages, gives the reason a size is refused, and scans a loaded frame
 * for one colour, keeping no state between calls.
 */
#include "FrameSource.h"

std::string describeSize(FrameSize size) {
    return std::to_string(size.width) + "x" + std::to_string(size.height);
}

// Each reason is a predicate, to follow the name of whatever has the size.
std::string frameSizeProblem(FrameSize size) {
    if (size.width == 0 || size.height == 0) {
        return "has no pixels";
    }
    if (size.width > kMaxFrameSide || size.height > kMaxFrameSide) {
        return "is beyond the GIF limit of " + std::to_string(kMaxFrameSide);
    }
    // Two allowed sides can still multiply too far: 65535x65535 is 4294836225 pixels, and the
    // limit is at most 1431655765.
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

bool frameHoldsColour(const Frame& frame, uint32_t rgb) {
    const uint8_t red = static_cast<uint8_t>(rgb >> 16);
    const uint8_t green = static_cast<uint8_t>(rgb >> 8);
    const uint8_t blue = static_cast<uint8_t>(rgb);
    const uint8_t* pixel = frame.bytes();
    // The end comes from the size, not the buffer's length, so the frame must be loaded in full
    // first.
    const uint8_t* end = pixel + frame.size.pixelCount() * 4;
    for (; pixel != end; pixel += 4) {
        if (pixel[1] == red && pixel[2] == green && pixel[3] == blue) return true;
    }
    return false;
}
