/*
 * Turns alpha, red, green, blue pixels into PNG files through libpng, and makes test pixels that
 * each kind can hold without loss. Writing goes in three steps: samplesOf converts the pixels to
 * samples at the kind's depth and collects the palette and transparency, packRow lays each row out
 * as bytes, and writeRows hands them to libpng. pixelsFor must agree with the scaling in
 * samplesOf, or what is read back would differ from the pixels given.
 */
#include "PngFixtures.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <map>
#include <tuple>

namespace {

// True with or without an alpha channel. A palette type has the colour bit set, so it does not
// count as grey.
bool isGrey(const PngKind& kind) {
    return (kind.colorType & PNG_COLOR_MASK_COLOR) == 0;
}

// False for palette images, whose alpha travels in the tRNS chunk instead.
bool hasAlphaChannel(const PngKind& kind) {
    return (kind.colorType & PNG_COLOR_MASK_ALPHA) != 0;
}

// Samples of one row, one value per sample at the kind's depth.
struct Rows {
    // Channels are interleaved, so a row holds width times the channel count; a palette row holds
    // one index per pixel.
    std::vector<std::vector<uint16_t>> samples;
    std::vector<png_color> palette;
    // Runs parallel to palette: entry i is the alpha of colour i.
    std::vector<png_byte> paletteAlpha;
    png_color_16 transparentGrey{};
    bool hasTransparentGrey = false;
};

Rows samplesOf(const PngKind& kind, uint32_t width, uint32_t height, const std::vector<uint8_t>& pixels) {
    Rows rows;
    // At 16 bits this is 65535, so scaling 255 gives 255 * 65535 / 255 = 65535, and the product
    // still fits an int.
    const int maxSample = (1 << kind.bitDepth) - 1;
    std::map<std::tuple<uint8_t, uint8_t, uint8_t, uint8_t>, uint16_t> paletteIndex;
    for (uint32_t y = 0; y < height; ++y) {
        std::vector<uint16_t> row;
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t* p = &pixels[(static_cast<size_t>(y) * width + x) * 4];
            const uint8_t alpha = p[0];
            // The division truncates. At 2 bits 85 becomes 85 * 3 / 255 = 1 exactly, but 100 would
            // also become 1 and be read back as 85.
            auto scaled = [&](uint8_t value) { return static_cast<uint16_t>(value * maxSample / 255); };
            if (kind.colorType == PNG_COLOR_TYPE_PALETTE) {
                // Without a tRNS chunk alpha cannot be stored, so pixels that differ only in alpha
                // share one entry.
                const auto key = std::make_tuple(p[1], p[2], p[3], kind.transparencyChunk ? alpha : uint8_t{255});
                auto found = paletteIndex.find(key);
                if (found == paletteIndex.end()) {
                    // The index is the palette's size before the colour is added, so this must
                    // come before the push_back.
                    found = paletteIndex.emplace(key, static_cast<uint16_t>(rows.palette.size())).first;
                    rows.palette.push_back(png_color{p[1], p[2], p[3]});
                    rows.paletteAlpha.push_back(std::get<3>(key));
                }
                row.push_back(found->second);
            } else if (isGrey(kind)) {
                row.push_back(scaled(p[1]));
                // A grey tRNS chunk names a single level. If several levels had alpha 0 the last
                // would win, and opaque pixels of that level would read back transparent too.
                if (kind.transparencyChunk && alpha == 0) {
                    rows.transparentGrey.gray = scaled(p[1]);
                    rows.hasTransparentGrey = true;
                }
            } else {
                row.push_back(scaled(p[1]));
                row.push_back(scaled(p[2]));
                row.push_back(scaled(p[3]));
            }
            // Alpha comes first in the host layout but last in a PNG pixel.
            if (hasAlphaChannel(kind)) row.push_back(scaled(alpha));
        }
        rows.samples.push_back(std::move(row));
    }
    return rows;
}

std::vector<png_byte> packRow(const std::vector<uint16_t>& samples, int bitDepth) {
    std::vector<png_byte> bytes;
    // PNG stores 16-bit samples high byte first: 0x1234 becomes 0x12, 0x34.
    if (bitDepth == 16) {
        for (uint16_t sample : samples) {
            bytes.push_back(static_cast<png_byte>(sample >> 8));
            bytes.push_back(static_cast<png_byte>(sample & 0xFF));
        }
        return bytes;
    }
    const int perByte = 8 / bitDepth;
    // Rounds up to whole bytes: five samples at 2 bits, four to a byte, take (5 + 3) / 4 = 2. The
    // zero fill lets the loop OR samples in and leaves the padding bits clear.
    bytes.assign((samples.size() + perByte - 1) / perByte, 0);
    for (size_t i = 0; i < samples.size(); ++i) {
        // The leftmost sample takes the highest bits: at 2 bits the shifts are 6, 4, 2, 0, and at
        // 8 bits always 0.
        const int shift = 8 - bitDepth * static_cast<int>(i % perByte + 1);
        bytes[i / perByte] |= static_cast<png_byte>(samples[i] << shift);
    }
    return bytes;
}

// libpng reports write errors by longjmp; nothing with a destructor lives
// in this function's frame.
bool writeRows(std::FILE* file, const PngKind& kind, uint32_t width, uint32_t height, const Rows& rows,
               png_bytep* rowPointers) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    // Must be set before the calls below, as any of them may jump back here on an error.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, kind.bitDepth, kind.colorType,
                 kind.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // The palette and transparency have to be set before png_write_info, which writes their chunks
    // ahead of the image data.
    if (kind.colorType == PNG_COLOR_TYPE_PALETTE) {
        png_set_PLTE(png, info, rows.palette.data(), static_cast<int>(rows.palette.size()));
        if (kind.transparencyChunk) {
            png_set_tRNS(png, info, rows.paletteAlpha.data(), static_cast<int>(rows.paletteAlpha.size()), nullptr);
        }
    } else if (rows.hasTransparentGrey) {
        png_set_tRNS(png, info, nullptr, 0, &rows.transparentGrey);
    }
    png_write_info(png, info);
    if (kind.interlaced) png_set_interlace_handling(png);
    png_write_image(png, rowPointers);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

bool writePng(const std::string& path, const PngKind& kind, uint32_t width, uint32_t height,
              const std::vector<uint8_t>& hostPixels) {
    const Rows rows = samplesOf(kind, width, height, hostPixels);
    std::vector<std::vector<png_byte>> packed;
    std::vector<png_bytep> rowPointers;
    for (const auto& row : rows.samples) packed.push_back(packRow(row, kind.bitDepth));
    for (auto& row : packed) rowPointers.push_back(row.data());

    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    const bool written = writeRows(file, kind, width, height, rows, rowPointers.data());
    // fclose comes first so that the file is closed even after a failed write, and so that a
    // failure to flush the last bytes counts as well.
    return std::fclose(file) == 0 && written;
}

std::vector<uint8_t> pixelsFor(const PngKind& kind, uint32_t width, uint32_t height, int seed) {
    static const uint8_t kPaletteColours[][3] = {
        {230, 25, 75}, {60, 180, 75}, {255, 225, 25}, {0, 130, 200}, {245, 130, 48}, {145, 30, 180},
        {70, 240, 240}, {240, 50, 230}, {210, 245, 60}, {250, 190, 212}, {0, 128, 128}, {170, 110, 40},
    };
    // Depths of 8 and 16 both use 256 levels, since a host channel has only 8 bits.
    const int levels = kind.bitDepth < 8 ? (1 << kind.bitDepth) : 256;
    std::vector<uint8_t> pixels;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const int step = static_cast<int>(x * 7 + y * 3) + seed * 5;
            uint8_t alpha = 255;
            uint8_t red;
            uint8_t green;
            uint8_t blue;
            if (kind.colorType == PNG_COLOR_TYPE_PALETTE) {
                // Keeps the colours within what the depth can index: 2 at 1 bit, 4 at 2 bits,
                // otherwise the whole table of 12.
                const int limit = kind.bitDepth < 4 ? (1 << kind.bitDepth) : 12;
                const uint8_t* colour = kPaletteColours[(step / 4) % limit];
                red = colour[0];
                green = colour[1];
                blue = colour[2];
                if (kind.transparencyChunk && (step / 4) % limit == 1) alpha = 0;
            } else if (isGrey(kind)) {
                const int level = step % levels;
                // Spreads the levels over 0 to 255 in the exact steps samplesOf needs: 0, 85, 170,
                // 255 at 2 bits.
                red = green = blue = static_cast<uint8_t>(level * 255 / (levels - 1));
                // Every pixel of this one level turns transparent, which is what a grey tRNS chunk
                // can express.
                if (kind.transparencyChunk && level == levels / 2) alpha = 0;
            } else {
                // Both ramps run from 0 to 255 across the image, so width and height must be at
                // least 2.
                red = static_cast<uint8_t>(x * 255 / (width - 1));
                green = static_cast<uint8_t>(y * 255 / (height - 1));
                blue = static_cast<uint8_t>((step * 11) & 0xFF);
            }
            if (hasAlphaChannel(kind)) alpha = static_cast<uint8_t>((x * 37 + y * 11 + seed * 64) & 0xFF);
            pixels.insert(pixels.end(), {alpha, red, green, blue});
        }
    }
    return pixels;
}
