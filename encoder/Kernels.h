#pragma once

// Flickerloom picks the fastest kernels for the CPU it runs on (SSE4.1 or
// AVX2 on x86, scalar code elsewhere); all of them write the same bytes as
// the plain reference code. For testing, the plain reference path can be
// forced for the whole process.

// true: every later frame takes the plain reference path; false: back to
// the kernels picked for this CPU. Call it while no frame is being encoded.
void flickerloomForcePlainKernels(bool force);

// The kernels that frames take now: "plain" when the plain path is forced,
// otherwise "scalar", "sse4.1" or "avx2".
const char* flickerloomKernelName();
