#include "quantizer/kernels/Dispatch.h"

#include <atomic>

namespace {

std::atomic<bool> plainForced{false};

// Scalar entries first, each replaced by the best version the CPU runs.
QuantizerKernels pickQuantizerKernels() {
    QuantizerKernels table = scalarQuantizerKernels();
#if FLICKERLOOM_X86_KERNELS
    if (__builtin_cpu_supports("sse4.1")) table = sse41QuantizerKernels();
    if (__builtin_cpu_supports("avx2")) table = avx2QuantizerKernels();
#endif
    return table;
}

const QuantizerKernels& pickedQuantizerKernels() {
    static const QuantizerKernels table = pickQuantizerKernels();
    return table;
}

}  // namespace

bool plainQuantizerKernelsForced() { return plainForced.load(std::memory_order_relaxed); }

const QuantizerKernels* activeQuantizerKernels() {
    return plainQuantizerKernelsForced() ? nullptr : &pickedQuantizerKernels();
}

size_t supportedQuantizerKernels(const QuantizerKernels* (&sets)[kMaxKernelSets]) {
    size_t count = 0;
    sets[count++] = &scalarQuantizerKernels();
#if FLICKERLOOM_X86_KERNELS
    if (__builtin_cpu_supports("sse4.1")) sets[count++] = &sse41QuantizerKernels();
    if (__builtin_cpu_supports("avx2")) sets[count++] = &avx2QuantizerKernels();
#endif
    return count;
}

void forcePlainQuantizerKernels(bool force) { plainForced.store(force, std::memory_order_relaxed); }

const char* quantizerKernelName() {
    return plainQuantizerKernelsForced() ? "plain" : pickedQuantizerKernels().name;
}
