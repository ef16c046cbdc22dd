#pragma once

// Picks the quantiser's kernels, and the palette refinement's, once per
// process by CPU, and holds the switch that forces their plain reference
// paths.

#include <cstddef>

#include "quantizer/kernels/QuantizerKernels.h"
#include "quantizer/kernels/RefineKernels.h"

// true: every later quantiser and refinement takes the plain reference
// path; false: back to the kernels picked for this CPU.
void forcePlainQuantizerKernels(bool force);
bool plainQuantizerKernelsForced();
// "plain" while forced, otherwise "scalar", "sse4.1" or "avx2".
const char* quantizerKernelName();

// The kernels to use, or null while the plain path is forced.
const QuantizerKernels* activeQuantizerKernels();
const RefineKernels* activeRefineKernels();

// Whether the CPU has an instruction set, by the name of its check
// ("sse4.1", "avx2", "popcnt"); false for a name it does not know.
bool cpuReports(const char* name);
using CpuReports = bool (*)(const char* name);

// The instruction sets, by those names, that each x86 kernel set is built
// for (SimdKernels.cmake lists them), separated by spaces; empty elsewhere.
extern const char* const kSse41KernelIsa;
extern const char* const kAvx2KernelIsa;

// Every kernel set that this CPU, or one whose checks are `reports`, can
// run: each one whose every instruction set is reported. Scalar first; for
// comparing them.
constexpr size_t kMaxKernelSets = 3;
size_t supportedQuantizerKernels(const QuantizerKernels* (&sets)[kMaxKernelSets], CpuReports reports = cpuReports);
size_t supportedRefineKernels(const RefineKernels* (&sets)[kMaxKernelSets], CpuReports reports = cpuReports);
