// The palette refinement on a 640 x 360 photographic frame, seeded with the
// palette trained at quality 10: the nearest-entry mapping alone (0 steps)
// and 1, 4 and 16 Lloyd steps, on the plain path and on every kernel set
// this CPU runs. Before timing, each set's result is checked against the
// plain path; a benchmark whose check fails reports the difference and
// times nothing. Part of flickerloom_bench, registered as it starts:
//
//   flickerloom_bench --benchmark_filter=Refine/4

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "RefineDiff.h"
#include "SyntheticImages.h"
#include "quantizer/NeuQuant.h"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kPixels = kWidth * kHeight;

struct Frame {
    std::vector<uint8_t> rgb =
        synthetic::rgbFromHost(synthetic::hostFrame(synthetic::Picture::Photo, kWidth, kHeight, 2024));
    std::vector<uint8_t> seed;

    Frame() {
        NeuQuant quantizer(rgb.data(), rgb.size(), 10);
        uint8_t* table = quantizer.process();
        seed.assign(table, table + 768);
        std::free(table);
    }
};

const Frame& frame() {
    static const Frame photo;
    return photo;
}

// nullptr stands for the plain path.
void benchRefine(benchmark::State& state, const RefineKernels* kernels, int32_t steps) {
    const std::string difference = refinediff::diffRefinement(frame().rgb, frame().seed.data(), steps);
    if (!difference.empty()) {
        state.SkipWithError(difference.c_str());
        return;
    }
    for (auto _ : state) {
        refinediff::Refined refined = refinediff::refine(kernels, frame().rgb, frame().seed.data(), steps);
        benchmark::DoNotOptimize(refined.indices.data());
    }
    state.SetItemsProcessed(state.iterations() * kPixels);
}

int registerAll() {
    std::vector<const RefineKernels*> paths = {nullptr};
    for (const RefineKernels* kernels : refinediff::kernelSets()) paths.push_back(kernels);
    for (int32_t steps : {0, 1, 4, 16}) {
        for (const RefineKernels* kernels : paths) {
            const std::string name = "Refine/" + std::to_string(steps) + "/" + (kernels ? kernels->name : "plain");
            benchmark::RegisterBenchmark(name.c_str(), benchRefine, kernels, steps)->Unit(benchmark::kMillisecond);
        }
    }
    return 0;
}

const int registered = registerAll();

}  // namespace
