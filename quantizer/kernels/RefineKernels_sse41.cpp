// Built with -msse4.1; called only where the CPU has SSE4.1.

#include "quantizer/kernels/Sse41Ops.h"
#include "quantizer/kernels/RefineVectorKernels.h"

const RefineKernels& sse41RefineKernels() { return refineVectorKernels<Sse41>("sse4.1"); }
