#pragma once

// Picks the quantiser's kernels once per process by CPU, and holds the
// switch that forces its plain reference path.

#include <cstddef>

#include "quantizer/kernels/QuantizerKernels.h"

// true: every later quantiser takes the plain reference path; false: back
// to the kernels picked for this CPU.
void forcePlainQuantizerKernels(bool force);
bool plainQuantizerKernelsForced();
// "plain" while forced, otherwise "scalar", "sse4.1" or "avx2".
const char* quantizerKernelName();

// The quantiser kernels to use, or null while the plain path is forced.
const QuantizerKernels* activeQuantizerKernels();

// Every kernel set that this CPU can run, scalar first; for comparing them.
constexpr size_t kMaxKernelSets = 3;
size_t supportedQuantizerKernels(const QuantizerKernels* (&sets)[kMaxKernelSets]);
