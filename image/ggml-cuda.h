#pragma once

// The CUDA backend's entry point as the image stack uses it. A build without
// the CUDA backend links the stand-in of ggml-cuda-absent.cpp, which answers
// as a machine without devices.

#include "ggml-backend.h"

#ifdef __cplusplus
extern "C" {
#endif

// A backend for the device, or null after "%s: error: invalid device %d\n"
// on standard error when there is no such device.
GGML_API ggml_backend_t ggml_backend_cuda_init(int device);

#ifdef __cplusplus
}
#endif
