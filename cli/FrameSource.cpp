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
    return {};
}
