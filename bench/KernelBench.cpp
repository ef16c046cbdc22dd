// Stage by stage: training, palette extraction, mapping every pixel, LZW and
// the whole addFrame, each on the plain path and on every kernel set this
// CPU runs. A benchmark whose result differs from the plain path's reports
// an error and times nothing.
//
//   flickerloom_bench [--benchmark_filter=Map] [--benchmark_repetitions=5]

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "SyntheticImages.h"
#include "encoder/Flickerloom.h"
#include "encoder/Kernels.h"
#include "kernels/Dispatch.h"
#include "lzw/LZWEncoder.h"
#include "quantizer/NeuQuant.h"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kPixels = kWidth * kHeight;

struct Frame {
    std::vector<uint8_t> host = synthetic::hostFrame(synthetic::Picture::Photo, kWidth, kHeight, 2024);
    std::vector<uint8_t> rgb = synthetic::rgbFromHost(host);
};

const Frame& frame() {
    static const Frame photo;
    return photo;
}

// A quantiser trained on the frame and ready for map(), with its table.
struct Trained {
    std::unique_ptr<NeuQuant> quantizer;
    std::vector<uint8_t> table;
};

Trained trainPlain(int quality) {
    flickerloomForcePlainKernels(true);
    Trained trained{std::make_unique<NeuQuant>(frame().rgb.data(), frame().rgb.size(), quality), {}};
    uint8_t* table = trained.quantizer->process();
    trained.table.assign(table, table + 768);
    std::free(table);
    flickerloomForcePlainKernels(false);
    return trained;
}

std::vector<uint8_t> tableAfterTraining(NeuQuant& quantizer) {
    quantizer.unbiasnet();
    quantizer.inxbuild();
    uint8_t* table = quantizer.colorMap();
    std::vector<uint8_t> bytes(table, table + 768);
    std::free(table);
    return bytes;
}

// nullptr stands for the plain path.
using Kernels = const QuantizerKernels*;

std::string pathName(Kernels kernels) { return kernels ? kernels->name : "plain"; }

void train(NeuQuant& quantizer, Kernels kernels) {
    if (kernels) {
        quantizer.learnWith(*kernels);
    } else {
        quantizer.learn();
    }
}

void benchTraining(benchmark::State& state, Kernels kernels, int quality) {
    NeuQuant check(frame().rgb.data(), frame().rgb.size(), quality);
    train(check, kernels);
    if (tableAfterTraining(check) != trainPlain(quality).table) {
        state.SkipWithError("trained network differs from learn()");
        return;
    }
    for (auto _ : state) {
        NeuQuant quantizer(frame().rgb.data(), frame().rgb.size(), quality);
        train(quantizer, kernels);
        benchmark::DoNotOptimize(&quantizer);
    }
    state.SetItemsProcessed(state.iterations() * kPixels);
}

void benchPaletteExtraction(benchmark::State& state) {
    NeuQuant trained(frame().rgb.data(), frame().rgb.size(), 10);
    trained.learn();
    NeuQuant check = trained;
    if (tableAfterTraining(check) != trainPlain(10).table) {
        state.SkipWithError("table differs from process()");
        return;
    }
    for (auto _ : state) {
        NeuQuant quantizer = trained;
        quantizer.unbiasnet();
        quantizer.inxbuild();
        uint8_t* table = quantizer.colorMap();
        benchmark::DoNotOptimize(table);
        std::free(table);
    }
}

void mapFrame(const NeuQuant& quantizer, Kernels kernels, uint8_t* indices) {
    const uint8_t* rgb = frame().rgb.data();
    if (kernels) {
        quantizer.mapPixelsWith(*kernels, rgb, kPixels, indices);
        return;
    }
    for (int i = 0; i < kPixels; ++i, rgb += 3)
        indices[i] = static_cast<uint8_t>(quantizer.map(rgb[0], rgb[1], rgb[2]));
}

void benchMap(benchmark::State& state, Kernels kernels) {
    const Trained trained = trainPlain(10);
    std::vector<uint8_t> want(kPixels);
    std::vector<uint8_t> have(kPixels);
    mapFrame(*trained.quantizer, nullptr, want.data());
    mapFrame(*trained.quantizer, kernels, have.data());
    if (have != want) {
        state.SkipWithError("indices differ from map()");
        return;
    }
    for (auto _ : state) {
        mapFrame(*trained.quantizer, kernels, have.data());
        benchmark::DoNotOptimize(have.data());
    }
    state.SetItemsProcessed(state.iterations() * kPixels);
}

std::string lzwData(const std::vector<uint8_t>& indices, bool plain) {
    flickerloomForcePlainKernels(plain);
    std::ostringstream out;
    auto encoder = std::make_unique<LZWEncoder>(kWidth, kHeight, indices.data(), 8);
    encoder->encode(out);
    flickerloomForcePlainKernels(false);
    return out.str();
}

void benchLzw(benchmark::State& state, bool plain) {
    const Trained trained = trainPlain(10);
    std::vector<uint8_t> indices(kPixels);
    mapFrame(*trained.quantizer, nullptr, indices.data());
    if (lzwData(indices, plain) != lzwData(indices, true)) {
        state.SkipWithError("image data differs from the plain coder's");
        return;
    }
    flickerloomForcePlainKernels(plain);
    std::ostringstream out;
    for (auto _ : state) {
        out.str(std::string());
        auto encoder = std::make_unique<LZWEncoder>(kWidth, kHeight, indices.data(), 8);
        encoder->encode(out);
    }
    flickerloomForcePlainKernels(false);
    state.SetItemsProcessed(state.iterations() * kPixels);
}

std::string encodeFrame(Flickerloom& encoder) {
    encoder.start();
    encoder.addFrame(frame().host.data(), kPixels, kWidth, kHeight);
    encoder.finish();
    return encoder.getStream()->str();
}

void benchAddFrame(benchmark::State& state, bool plain, int quality) {
    Flickerloom encoder;
    encoder.setQuality(quality);
    flickerloomForcePlainKernels(true);
    const std::string want = encodeFrame(encoder);
    flickerloomForcePlainKernels(plain);
    if (encodeFrame(encoder) != want) {
        flickerloomForcePlainKernels(false);
        state.SkipWithError("GIF differs from the plain path's");
        return;
    }
    for (auto _ : state) {
        encoder.start();
        encoder.addFrame(frame().host.data(), kPixels, kWidth, kHeight);
    }
    flickerloomForcePlainKernels(false);
    state.SetItemsProcessed(state.iterations() * kPixels);
    state.SetLabel(plain ? "plain" : flickerloomKernelName());
}

// On a busy machine the least time of several repetitions is the steadiest
// figure: --benchmark_repetitions=9 --benchmark_report_aggregates_only=true.
double least(const std::vector<double>& values) {
    double smallest = values.empty() ? 0.0 : values.front();
    for (double value : values) smallest = value < smallest ? value : smallest;
    return smallest;
}

benchmark::internal::Benchmark* withLeast(benchmark::internal::Benchmark* benchmark, benchmark::TimeUnit unit) {
    return benchmark->Unit(unit)->ComputeStatistics("min", least);
}

void registerAll() {
    const QuantizerKernels* sets[kMaxKernelSets];
    const size_t setCount = supportedQuantizerKernels(sets);
    std::vector<Kernels> paths = {nullptr};
    paths.insert(paths.end(), sets, sets + setCount);

    for (int quality : {1, 10, 30}) {
        for (Kernels kernels : paths) {
            withLeast(
                benchmark::RegisterBenchmark(("Training/q" + std::to_string(quality) + "/" + pathName(kernels)).c_str(),
                                             benchTraining, kernels, quality),
                benchmark::kMillisecond);
        }
    }
    withLeast(benchmark::RegisterBenchmark("PaletteExtraction", benchPaletteExtraction), benchmark::kMicrosecond);
    for (Kernels kernels : paths) {
        withLeast(benchmark::RegisterBenchmark(("Map/" + pathName(kernels)).c_str(), benchMap, kernels),
                  benchmark::kMillisecond);
    }
    for (bool plain : {true, false}) {
        withLeast(benchmark::RegisterBenchmark(plain ? "Lzw/plain" : "Lzw/buffered", benchLzw, plain),
                  benchmark::kMillisecond);
    }
    for (int quality : {1, 10, 30}) {
        for (bool plain : {true, false}) {
            withLeast(benchmark::RegisterBenchmark(
                          ("AddFrame/q" + std::to_string(quality) + (plain ? "/plain" : "/dispatched")).c_str(),
                          benchAddFrame, plain, quality),
                      benchmark::kMillisecond);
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
