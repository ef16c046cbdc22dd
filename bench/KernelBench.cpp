// Stage by stage: training, palette extraction, mapping every pixel, LZW and
// the whole addFrame, each on the plain path and on every kernel set this
// CPU runs, on a 640 x 360 photographic frame (mapping also on a gradient,
// noise and flat patches, as MapOf/<picture>; LZW also on noise of 16
// indices). Before timing, each stage's fast paths are checked against the
// plain path (the kernel tests' checks); a benchmark whose check fails
// reports the difference and times nothing.
//
//   flickerloom_bench [--benchmark_filter=Map]
//   flickerloom_bench --benchmark_repetitions=9 --benchmark_report_aggregates_only=true
//
// On a busy machine the "_min" row, the least of the repetitions, is the
// steadiest figure.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "KernelDiff.h"
#include "SyntheticImages.h"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kPixels = kWidth * kHeight;

struct Frame {
    explicit Frame(synthetic::Picture picture)
        : host(synthetic::hostFrame(picture, kWidth, kHeight, 2024)), rgb(synthetic::rgbFromHost(host)) {}
    std::vector<uint8_t> host;
    std::vector<uint8_t> rgb;
};

const Frame& frame() {
    static const Frame photo(synthetic::Picture::Photo);
    return photo;
}

// The other pictures, each made when first asked for.
const Frame& frameOf(synthetic::Picture picture) {
    if (picture == synthetic::Picture::Photo) return frame();
    static std::map<synthetic::Picture, Frame> made;
    return made.try_emplace(picture, picture).first->second;
}

// nullptr stands for the plain path.
using Kernels = const QuantizerKernels*;

std::string pathName(Kernels kernels) { return kernels ? kernels->name : "plain"; }

// A network trained on the frame by learn() and sorted, ready for map().
NeuQuant sortedQuantizer(const Frame& trainedOn = frame()) {
    NeuQuant quantizer(trainedOn.rgb.data(), trainedOn.rgb.size(), 10);
    quantizer.learn();
    quantizer.unbiasnet();
    quantizer.inxbuild();
    return quantizer;
}

bool passes(benchmark::State& state, const std::string& difference) {
    if (difference.empty()) return true;
    state.SkipWithError(difference.c_str());
    return false;
}

void benchTraining(benchmark::State& state, Kernels kernels, int quality) {
    if (!passes(state, kerneldiff::diffTraining(frame().rgb, quality))) return;
    for (auto _ : state) {
        NeuQuant quantizer(frame().rgb.data(), frame().rgb.size(), quality);
        if (kernels) {
            quantizer.learnWith(*kernels);
        } else {
            quantizer.learn();
        }
        benchmark::DoNotOptimize(&quantizer);
    }
    state.SetItemsProcessed(state.iterations() * kPixels);
}

void benchPaletteExtraction(benchmark::State& state) {
    NeuQuant trained(frame().rgb.data(), frame().rgb.size(), 10);
    trained.learn();
    for (auto _ : state) {
        NeuQuant quantizer = trained;
        quantizer.unbiasnet();
        quantizer.inxbuild();
        uint8_t* table = quantizer.colorMap();
        benchmark::DoNotOptimize(table);
        std::free(table);
    }
}

// Mapping depends on the picture: how often the colour cache holds the
// colour, and how far from the start of its walk the nearest entry lies.
void benchMap(benchmark::State& state, Kernels kernels, synthetic::Picture picture) {
    const Frame& mapped = frameOf(picture);
    NeuQuant quantizer = sortedQuantizer(mapped);
    if (!passes(state, kerneldiff::diffLookup(quantizer, mapped.rgb))) return;
    std::vector<uint8_t> indices(kPixels);
    const uint8_t* rgb = mapped.rgb.data();
    for (auto _ : state) {
        if (kernels) {
            quantizer.mapPixelsWith(*kernels, rgb, kPixels, indices.data());
        } else {
            for (int i = 0; i < kPixels; ++i) {
                indices[i] = static_cast<uint8_t>(quantizer.map(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]));
            }
        }
        benchmark::DoNotOptimize(indices.data());
    }
    state.SetItemsProcessed(state.iterations() * kPixels);
}

// The photographic frame's indices as map() gives them.
std::vector<uint8_t> photoIndices() {
    const NeuQuant quantizer = sortedQuantizer();
    std::vector<uint8_t> indices(kPixels);
    quantizer.mapPixelsWith(scalarQuantizerKernels(), frame().rgb.data(), kPixels, indices.data());
    return indices;
}

// Noise of the last 16 indices: an image of few colours, whose strings a
// string table hashed on the pixel's bits as they are packs into a corner.
std::vector<uint8_t> sixteenIndices() {
    synthetic::Random random(16);
    std::vector<uint8_t> indices(kPixels);
    for (uint8_t& index : indices) index = static_cast<uint8_t>(240 + random.below(16));
    return indices;
}

void benchLzw(benchmark::State& state, bool plain, std::vector<uint8_t> (*source)()) {
    const std::vector<uint8_t> indices = source();
    if (!passes(state, kerneldiff::diffLzw(kWidth, kHeight, indices, 8))) return;
    flickerloomForcePlainKernels(plain);
    std::ostringstream out;
    // Kept from image to image, as the encoder keeps its own.
    LZWCoderTables* const tables = LZWEncoder::newTables();
    for (auto _ : state) {
        out.str(std::string());
        auto encoder = std::make_unique<LZWEncoder>(kWidth, kHeight, indices.data(), 8);
        encoder->encode(out, tables);
    }
    LZWEncoder::deleteTables(tables);
    flickerloomForcePlainKernels(false);
    state.SetItemsProcessed(state.iterations() * kPixels);
}

void benchAddFrame(benchmark::State& state, bool plain, int quality) {
    kerneldiff::Animation animation;
    animation.width = kWidth;
    animation.height = kHeight;
    animation.quality = quality;
    animation.frames.push_back(frame().host);
    if (!passes(state, kerneldiff::diffEncode(animation))) return;
    flickerloomForcePlainKernels(plain);
    state.SetLabel(flickerloomKernelName());
    Flickerloom encoder;
    encoder.setQuality(quality);
    for (auto _ : state) {
        encoder.start();
        encoder.addFrame(frame().host.data(), kPixels, kWidth, kHeight);
    }
    flickerloomForcePlainKernels(false);
    state.SetItemsProcessed(state.iterations() * kPixels);
}

double least(const std::vector<double>& values) {
    double smallest = values.empty() ? 0.0 : values.front();
    for (double value : values) smallest = value < smallest ? value : smallest;
    return smallest;
}

void add(benchmark::internal::Benchmark* benchmark, benchmark::TimeUnit unit) {
    benchmark->Unit(unit)->ComputeStatistics("min", least);
}

void registerAll() {
    std::vector<Kernels> paths = {nullptr};
    for (Kernels kernels : kerneldiff::kernelSets()) paths.push_back(kernels);
    const int qualities[] = {1, 10, 30};

    for (int quality : qualities) {
        for (Kernels kernels : paths) {
            const std::string name = "Training/q" + std::to_string(quality) + "/" + pathName(kernels);
            add(benchmark::RegisterBenchmark(name.c_str(), benchTraining, kernels, quality), benchmark::kMillisecond);
        }
    }
    add(benchmark::RegisterBenchmark("PaletteExtraction", benchPaletteExtraction), benchmark::kMicrosecond);
    for (Kernels kernels : paths) {
        const std::string name = "Map/" + pathName(kernels);
        add(benchmark::RegisterBenchmark(name.c_str(), benchMap, kernels, synthetic::Picture::Photo),
            benchmark::kMillisecond);
    }
    for (synthetic::Picture picture :
         {synthetic::Picture::Gradient, synthetic::Picture::Noise, synthetic::Picture::FewColours}) {
        for (Kernels kernels : paths) {
            const std::string name = std::string("MapOf/") + synthetic::pictureName(picture) + "/" + pathName(kernels);
            add(benchmark::RegisterBenchmark(name.c_str(), benchMap, kernels, picture), benchmark::kMillisecond);
        }
    }
    add(benchmark::RegisterBenchmark("Lzw/plain", benchLzw, true, photoIndices), benchmark::kMillisecond);
    add(benchmark::RegisterBenchmark("Lzw/buffered", benchLzw, false, photoIndices), benchmark::kMillisecond);
    add(benchmark::RegisterBenchmark("Lzw16/plain", benchLzw, true, sixteenIndices), benchmark::kMillisecond);
    add(benchmark::RegisterBenchmark("Lzw16/buffered", benchLzw, false, sixteenIndices), benchmark::kMillisecond);
    for (int quality : qualities) {
        for (bool plain : {true, false}) {
            const std::string name = "AddFrame/q" + std::to_string(quality) + (plain ? "/plain" : "/dispatched");
            add(benchmark::RegisterBenchmark(name.c_str(), benchAddFrame, plain, quality), benchmark::kMillisecond);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    registerAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
