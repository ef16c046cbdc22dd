#include "lzw/LossyLZW.h"

#include <new>
#include <sstream>
#include <string>

#include "lzw/LZWEncoder.h"

// For now every level codes the indices exactly, which keeps every bound.
bool encodeLossyImageData(uint8_t* indices, int32_t width, int32_t height, const uint8_t* palette,
                          const uint8_t* targetRgb, int32_t transparentIndex, int32_t level,
                          std::vector<uint8_t>& out) {
    (void)targetRgb;
    if (width < 0 || height < 0 || width > 65535 || height > 65535 || palette == nullptr || level < 0 ||
        transparentIndex < -1 || transparentIndex > 255 || (indices == nullptr && width > 0 && height > 0)) {
        return false;
    }
    try {
        std::ostringstream stream;
        LZWEncoder coder(width, height, indices, 8);
        coder.encode(stream);
        const std::string bytes = stream.str();
        out.insert(out.end(), bytes.begin(), bytes.end());
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}
