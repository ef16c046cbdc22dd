// The lossy LZW coder on 640 x 360 photographic and gradient frames, mapped
// to a palette trained at quality 10, the source pixels as targets, at
// levels 0 (the exact coder's bytes), 10, 20, 40 and 80. Beside the speed,
// each row reports the bytes written, the share saved against level 0 and
// the PSNR of what a decoder shows against the source. Before timing, level
// 0 is checked against the exact coder. LossyLzwPlain rows time the plain
// reference search beside the faster one. Part of flickerloom_bench:
//
//   flickerloom_bench --benchmark_filter=LossyLzw

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "SyntheticImages.h"
#include "lzw/LZWEncoder.h"
#include "lzw/LossyLZW.h"
#include "quantizer/NeuQuant.h"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kPixels = kWidth * kHeight;

struct Frame {
    explicit Frame(synthetic::Picture picture)
        : rgb(synthetic::rgbFromHost(synthetic::hostFrame(picture, kWidth, kHeight, 2024))) {
        NeuQuant quantizer(rgb.data(), rgb.size(), 10);
        uint8_t* table = quantizer.process();
        palette.assign(table, table + 768);
        std::free(table);
        for (size_t i = 0; i < rgb.size(); i += 3) {
            indices.push_back(static_cast<uint8_t>(quantizer.map(rgb[i], rgb[i + 1], rgb[i + 2])));
        }
        std::ostringstream stream;
        LZWEncoder coder(kWidth, kHeight, indices.data(), 8);
        coder.encode(stream);
        exact = stream.str();
    }
    std::vector<uint8_t> rgb;
    std::vector<uint8_t> palette;
    std::vector<uint8_t> indices;
    std::string exact;
};

const Frame& frameOf(synthetic::Picture picture) {
    static std::map<synthetic::Picture, Frame> made;
    return made.try_emplace(picture, picture).first->second;
}

double psnr(const Frame& frame, const std::vector<uint8_t>& shown) {
    double squares = 0;
    for (size_t p = 0; p < shown.size(); ++p) {
        for (int channel = 0; channel < 3; ++channel) {
            const double error = frame.rgb[3 * p + channel] - frame.palette[3 * shown[p] + channel];
            squares += error * error;
        }
    }
    return squares == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * 3.0 * static_cast<double>(shown.size()) / squares);
}

void benchLossy(benchmark::State& state, synthetic::Picture picture, int32_t level, bool plain) {
    const Frame& frame = frameOf(picture);
    LossyLZWCoder::forcePlain(plain);
    LossyLZWCoder coder;
    std::vector<uint8_t> shown = frame.indices;
    std::vector<uint8_t> out;
    if (!coder.encode(shown.data(), kWidth, kHeight, frame.palette.data(), frame.rgb.data(), -1, 0, out) ||
        std::string(out.begin(), out.end()) != frame.exact) {
        state.SkipWithError("level 0 differs from the exact coder");
        return;
    }
    for (auto _ : state) {
        shown = frame.indices;
        out.clear();
        coder.encode(shown.data(), kWidth, kHeight, frame.palette.data(), frame.rgb.data(), -1, level, out);
        benchmark::DoNotOptimize(out.data());
    }
    LossyLZWCoder::forcePlain(false);
    state.SetItemsProcessed(state.iterations() * kPixels);
    state.counters["bytes"] = static_cast<double>(out.size());
    state.counters["saved%"] = 100.0 * (1.0 - static_cast<double>(out.size()) / static_cast<double>(frame.exact.size()));
    state.counters["PSNR"] = psnr(frame, shown);
}

int registerAll() {
    for (synthetic::Picture picture : {synthetic::Picture::Photo, synthetic::Picture::Gradient}) {
        for (int32_t level : {0, 10, 20, 40, 80}) {
            for (bool plain : {false, true}) {
                const std::string name = std::string(plain ? "LossyLzwPlain/" : "LossyLzw/") +
                                         synthetic::pictureName(picture) + "/" + std::to_string(level);
                benchmark::RegisterBenchmark(name.c_str(), benchLossy, picture, level, plain)
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
    return 0;
}

const int registered = registerAll();

}  // namespace
