/*
 * Chooses at run time which set of kernels the quantizer and the palette refinement run on. A
 * vector set counts as supported when every instruction set named in its ISA string is reported,
 * and the last supported one in the order scalar, SSE4.1, AVX2 wins. That pick is made once per
 * kernel type, on first use, and kept, while the plain switch is read on each call and turns the
 * active pointers into null.
 */
#include "quantizer/kernels/Dispatch.h"

#include <atomic>
#include <cstring>

#if FLICKERLOOM_X86_KERNELS
const char* const kSse41KernelIsa = FLICKERLOOM_SSE41_ISA;
const char* const kAvx2KernelIsa = FLICKERLOOM_AVX2_ISA;
#else
const char* const kSse41KernelIsa = "";
const char* const kAvx2KernelIsa = "";
#endif

// The table is filled once, on the first call. A name it doesn't list counts as not reported, so a
// new name in an ISA string needs a row here or its kernel set is never picked.
bool cpuReports(const char* name) {
#if FLICKERLOOM_X86_KERNELS
    // The checks take their names as literals, so each is spelled out.
    static const struct {
        const char* name;
        bool reported;
    } checks[] = {
        {"sse3", __builtin_cpu_supports("sse3") != 0},     {"ssse3", __builtin_cpu_supports("ssse3") != 0},
        {"sse4.1", __builtin_cpu_supports("sse4.1") != 0}, {"sse4.2", __builtin_cpu_supports("sse4.2") != 0},
        {"popcnt", __builtin_cpu_supports("popcnt") != 0}, {"avx", __builtin_cpu_supports("avx") != 0},
        {"avx2", __builtin_cpu_supports("avx2") != 0},     {"fma", __builtin_cpu_supports("fma") != 0},
        {"bmi", __builtin_cpu_supports("bmi") != 0},       {"bmi2", __builtin_cpu_supports("bmi2") != 0},
    };
    for (const auto& check : checks) {
        if (std::strcmp(check.name, name) == 0) return check.reported;
    }
#else
    static_cast<void>(name);
#endif
    return false;
}

namespace {

std::atomic<bool> plainForced{false};

// True when every name in `isa` (separated by spaces; at least one) is
// reported.
bool reportsEvery(const char* isa, CpuReports reports) {
    // Stays false when the string holds no name, so that an empty list doesn't pass as fully
    // supported.
    bool any = false;
    for (const char* next = isa; *next != '\0';) {
        const size_t length = std::strcspn(next, " ");
        // Zero-filled, so the copied name is terminated; that leaves room for 15 characters.
        char name[16] = {};
        if (length >= sizeof name) return false;
        std::memcpy(name, next, length);
        if (length > 0 && !reports(name)) return false;
        any = any || length > 0;
        // For "avx2 fma" the first length is 4 and this moves on 5, to the "f". At the last name
        // it stops on the terminator.
        next += length + (next[length] == ' ' ? 1 : 0);
    }
    return any;
}

// Every kernel set that the CPU can run, scalar first.
template <class Kernels>
size_t supportedSets(const Kernels* (&sets)[kMaxKernelSets], CpuReports reports, const Kernels& scalar,
                     const Kernels& (*sse41)(), const Kernels& (*avx2)()) {
    size_t count = 0;
    sets[count++] = &scalar;
    // A null function pointer skips the set, and the function is called only after the CPU check
    // passes.
    if (sse41 && reportsEvery(kSse41KernelIsa, reports)) sets[count++] = &sse41();
    if (avx2 && reportsEvery(kAvx2KernelIsa, reports)) sets[count++] = &avx2();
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
    // The scalar set is always there, so the count is at least 1. With SSE4.1 but no AVX2 it is 2,
    // and sets[1] is taken.
    return *sets[supportedSets(sets, cpuReports, scalar, sse41, avx2) - 1];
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

size_t supportedQuantizerKernels(const QuantizerKernels* (&sets)[kMaxKernelSets], CpuReports reports) {
    return supportedSets(sets, reports, scalarQuantizerKernels(), sse41Quantizer, avx2Quantizer);
}

size_t supportedRefineKernels(const RefineKernels* (&sets)[kMaxKernelSets], CpuReports reports) {
    return supportedSets(sets, reports, scalarRefineKernels(), sse41Refine, avx2Refine);
}

// Kernel pointers fetched before the call stay valid and in use; only later fetches see the
// change.
void forcePlainQuantizerKernels(bool force) { plainForced.store(force, std::memory_order_relaxed); }

const char* quantizerKernelName() {
    return plainQuantizerKernelsForced() ? "plain" : pickedQuantizerKernels().name;
}
