#include "quantizer/kernels/Dispatch.h"

#include <atomic>

namespace {

std::atomic<bool> plainForced{false};

// Every kernel set that this CPU can run, scalar first.
template <class Kernels>
size_t supportedSets(const Kernels* (&sets)[kMaxKernelSets], const Kernels& scalar, const Kernels& (*sse41)(),
                     const Kernels& (*avx2)()) {
    size_t count = 0;
    sets[count++] = &scalar;
#if FLICKERLOOM_X86_KERNELS
    if (__builtin_cpu_supports("sse4.1")) sets[count++] = &sse41();
    if (__builtin_cpu_supports("avx2")) sets[count++] = &avx2();
#else
    static_cast<void>(sse41);
    static_cast<void>(avx2);
#endif
    return count;
}

#if FLICKERLOOM_X86_KERNELS
constexpr auto sse41Quantizer = sse41QuantizerKernels;
constexpr auto avx2Quantizer = avx2QuantizerKernels;
constexpr auto sse41Refine = sse41RefineKernels;
constexpr auto avx2Refine = avx2RefineKernels;
#else
constexpr const QuantizerKernels& (*sse41Quantizer)() = nullptr;
constexpr const QuantizerKernels& (*avx2Quantizer)() = nullptr;
constexpr const RefineKernels& (*sse41Refine)() = nullptr;
constexpr const RefineKernels& (*avx2Refine)() = nullptr;
#endif

// The best set the CPU runs: the last one supported.
template <class Kernels>
const Kernels& bestSet(const Kernels& scalar, const Kernels& (*sse41)(), const Kernels& (*avx2)()) {
    const Kernels* sets[kMaxKernelSets];
    return *sets[supportedSets(sets, scalar, sse41, avx2) - 1];
}

const QuantizerKernels& pickedQuantizerKernels() {
    static const QuantizerKernels& table = bestSet(scalarQuantizerKernels(), sse41Quantizer, avx2Quantizer);
    return table;
}

const RefineKernels& pickedRefineKernels() {
    static const RefineKernels& table = bestSet(scalarRefineKernels(), sse41Refine, avx2Refine);
    return table;
}

}  // namespace

bool plainQuantizerKernelsForced() { return plainForced.load(std::memory_order_relaxed); }

const QuantizerKernels* activeQuantizerKernels() {
    return plainQuantizerKernelsForced() ? nullptr : &pickedQuantizerKernels();
}

const RefineKernels* activeRefineKernels() {
    return plainQuantizerKernelsForced() ? nullptr : &pickedRefineKernels();
}

size_t supportedQuantizerKernels(const QuantizerKernels* (&sets)[kMaxKernelSets]) {
    return supportedSets(sets, scalarQuantizerKernels(), sse41Quantizer, avx2Quantizer);
}

size_t supportedRefineKernels(const RefineKernels* (&sets)[kMaxKernelSets]) {
    return supportedSets(sets, scalarRefineKernels(), sse41Refine, avx2Refine);
}

void forcePlainQuantizerKernels(bool force) { plainForced.store(force, std::memory_order_relaxed); }

const char* quantizerKernelName() {
    return plainQuantizerKernelsForced() ? "plain" : pickedQuantizerKernels().name;
}
