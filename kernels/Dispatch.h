#pragma once

// Picks the kernels once per process by CPU, and holds the switch that
// forces the plain reference path (encoder/Kernels.h).

#include <cstddef>

#include "quantizer/kernels/QuantizerKernels.h"

// True while the plain reference path is forced.
bool plainKernelsForced();

// The quantiser kernels to use, or null while the plain path is forced.
const QuantizerKernels* activeQuantizerKernels();

// Every kernel set that this CPU can run, scalar first; for comparing them.
constexpr size_t kMaxKernelSets = 3;
size_t supportedQuantizerKernels(const QuantizerKernels* (&sets)[kMaxKernelSets]);
