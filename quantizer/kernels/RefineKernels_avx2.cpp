// Built with -mavx2; called only where the CPU has AVX2, and so popcnt.

#include "quantizer/kernels/Avx2Ops.h"
#include "quantizer/kernels/RefineVectorKernels.h"

const RefineKernels& avx2RefineKernels() { return refineVectorKernels<Avx2, instructionBitCount>("avx2"); }
