// The CUDA entry point of a build without the CUDA backend: there is no
// device, so every index is invalid and callers fall back to the CPU.
#include "ggml-cuda.h"

#include <cstdio>

ggml_backend_t ggml_backend_cuda_init(int device) {
    fprintf(stderr, "%s: error: invalid device %d\n", __func__, device);
    return nullptr;
}
