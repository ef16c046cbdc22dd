// Built with -msse4.1; called only where the CPU has SSE4.1.

#include "quantizer/kernels/Sse41Ops.h"
#include "quantizer/kernels/VectorKernels.h"

const QuantizerKernels& sse41QuantizerKernels() { return vectorKernels<Sse41>("sse4.1"); }
