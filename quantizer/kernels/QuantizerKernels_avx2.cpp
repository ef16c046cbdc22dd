// Built with -mavx2; called only where the CPU has AVX2.

#include "quantizer/kernels/Avx2Ops.h"
#include "quantizer/kernels/VectorKernels.h"

const QuantizerKernels& avx2QuantizerKernels() { return vectorKernels<Avx2>("avx2"); }
