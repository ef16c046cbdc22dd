/*
 * Switches the quantiser and LZW coder together, but reports only the quantiser's kernel name.
 */
#include "encoder/Kernels.h"

#include "lzw/LZWEncoder.h"
#include "quantizer/kernels/Dispatch.h"

void flickerloomForcePlainKernels(bool force) {
    forcePlainQuantizerKernels(force);
    LZWEncoder::forcePlain(force);
}

const char* flickerloomKernelName() { return quantizerKernelName(); }
