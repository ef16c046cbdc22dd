/*
 * Runs giflib over a GIF held in memory and copies what it parsed into plain structs that outlive
 * the library's handle. The reader's position is shared with giflib through UserData and advances
 * with each read. Any failure to open or parse returns early with ok still false and the error
 * text set.
 */
#include "GifDecode.h"

#include <gif_lib.h>

#include <cstring>

namespace {

struct MemoryReader {
    const uint8_t* bytes;
    size_t size;
    size_t position;
};

// Serves giflib's read requests. A request beyond the end is cut to the bytes left, so truncated
// input shows up as a short count; a negative length reads nothing.
int readFromMemory(GifFileType* gif, GifByteType* out, int length) {
    auto* reader = static_cast<MemoryReader*>(gif->UserData);
    size_t available = reader->size - reader->position;
    size_t count = length < 0 ? 0 : static_cast<size_t>(length);
    if (count > available) count = available;
    std::memcpy(out, reader->bytes + reader->position, count);
    reader->position += count;
    return static_cast<int>(count);
}

std::vector<uint8_t> paletteBytes(const ColorMapObject* map) {
    std::vector<uint8_t> bytes;
    if (!map) return bytes;
    for (int i = 0; i < map->ColorCount; ++i) {
        bytes.push_back(map->Colors[i].Red);
        bytes.push_back(map->Colors[i].Green);
        bytes.push_back(map->Colors[i].Blue);
    }
    return bytes;
}

// Looks for an application block directly followed by its three-byte data block, hence the bound
// of i + 1. Returns -1 if no such pair exists, which differs from a stored count of 0.
int loopCountOf(const SavedImage& image) {
    for (int i = 0; i + 1 < image.ExtensionBlockCount; ++i) {
        const ExtensionBlock& app = image.ExtensionBlocks[i];
        const ExtensionBlock& data = image.ExtensionBlocks[i + 1];
        if (app.Function == APPLICATION_EXT_FUNC_CODE && app.ByteCount == 11 &&
            std::memcmp(app.Bytes, "NETSCAPE2.0", 11) == 0 && data.ByteCount == 3 && data.Bytes[0] == 1) {
            // The count is little-endian: bytes 5 and 1 give 5 + 256 = 261.
            return data.Bytes[1] | (data.Bytes[2] << 8);
        }
    }
    return -1;
}

}  // namespace

DecodedGif decodeGif(const uint8_t* bytes, size_t size) {
    DecodedGif result;
    MemoryReader reader{bytes, size, 0};
    int error = 0;
    GifFileType* gif = DGifOpen(&reader, readFromMemory, &error);
    if (!gif) {
        result.error = std::string("DGifOpen: ") + GifErrorString(error);
        return result;
    }
    if (DGifSlurp(gif) != GIF_OK) {
        // The error must be read before closing, which frees the handle.
        result.error = std::string("DGifSlurp: ") + GifErrorString(gif->Error);
        DGifCloseFile(gif, &error);
        return result;
    }
    result.screenWidth = gif->SWidth;
    result.screenHeight = gif->SHeight;
    result.hasGlobalPalette = gif->SColorMap != nullptr;
    for (int i = 0; i < gif->ImageCount; ++i) {
        const SavedImage& image = gif->SavedImages[i];
        DecodedFrame frame;
        frame.left = image.ImageDesc.Left;
        frame.top = image.ImageDesc.Top;
        frame.width = image.ImageDesc.Width;
        frame.height = image.ImageDesc.Height;
        frame.hasLocalPalette = image.ImageDesc.ColorMap != nullptr;
        // A local table wins over the global one; with neither, the palette is empty.
        frame.palette = paletteBytes(frame.hasLocalPalette ? image.ImageDesc.ColorMap : gif->SColorMap);
        size_t pixelCount = static_cast<size_t>(frame.width) * static_cast<size_t>(frame.height);
        // Copied because closing the file frees the raster.
        frame.indices.assign(image.RasterBits, image.RasterBits + pixelCount);
        GraphicsControlBlock control;
        // Without a graphics control block the call fails and the frame keeps its defaults: no
        // delay, no disposal, no transparent index.
        if (DGifSavedExtensionToGCB(gif, i, &control) == GIF_OK) {
            frame.hasControl = true;
            frame.delay = control.DelayTime;
            frame.disposal = control.DisposalMode;
            frame.transparentIndex = control.TransparentColor;
        }
        // Only extensions stored ahead of the first image are searched for the loop count.
        if (i == 0) result.loopCount = loopCountOf(image);
        result.frames.push_back(std::move(frame));
    }
    DGifCloseFile(gif, &error);
    result.ok = true;
    return result;
}

DecodedGif decodeGif(const std::string& bytes) {
    return decodeGif(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}
