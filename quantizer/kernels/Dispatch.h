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

// Every kernel set that this CPU can run, scalar first; for comparing them.
constexpr size_t kMaxKernelSets = 3;
size_t supportedQuantizerKernels(const QuantizerKernels* (&sets)[kMaxKernelSets]);
size_t supportedRefineKernels(const RefineKernels* (&sets)[kMaxKernelSets]);
