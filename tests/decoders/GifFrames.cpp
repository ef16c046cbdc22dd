// Prints what giflib and the tests' own compositor show for a GIF, for the
// decoder comparison: a line "WIDTH HEIGHT FRAMES", a line of the frames'
// delays in hundredths, a line of each frame's "LEFT,TOP,WIDTH,HEIGHT,
// DISPOSAL,TRANSPARENT-INDEX,TABLE-ENTRIES,LARGEST-INDEX", then every
// frame's RGBA bytes as shown (transparent pixels are 0, 0, 0, 0).

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "Compositor.h"
#include "GifDecode.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: gif_frames FILE.gif\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const DecodedGif gif = decodeGif(bytes);
    if (!gif.ok) {
        std::cerr << "gif_frames: " << argv[1] << ": " << gif.error << "\n";
        return 1;
    }
    const std::vector<ShownFrame> shown = compositeGif(gif);
    std::string out = std::to_string(gif.screenWidth) + " " + std::to_string(gif.screenHeight) + " " +
                      std::to_string(shown.size()) + "\n";
    for (size_t i = 0; i < shown.size(); ++i) out += (i ? " " : "") + std::to_string(shown[i].delay);
    out += "\n";
    for (size_t i = 0; i < gif.frames.size(); ++i) {
        const DecodedFrame& f = gif.frames[i];
        out += (i ? " " : "") + std::to_string(f.left) + "," + std::to_string(f.top) + "," + std::to_string(f.width) +
               "," + std::to_string(f.height) + "," + std::to_string(f.disposal) + "," +
               std::to_string(f.transparentIndex) + "," + std::to_string(f.palette.size() / 3) + "," +
               std::to_string(f.indices.empty() ? -1 : *std::max_element(f.indices.begin(), f.indices.end()));
    }
    out += "\n";
    for (const ShownFrame& frame : shown) {
        for (uint32_t pixel : frame.pixels) {
            const bool transparent = pixel == kShownTransparent;
            out += static_cast<char>(transparent ? 0 : pixel >> 16 & 0xFF);
            out += static_cast<char>(transparent ? 0 : pixel >> 8 & 0xFF);
            out += static_cast<char>(transparent ? 0 : pixel & 0xFF);
            out += static_cast<char>(transparent ? 0 : 0xFF);
        }
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
