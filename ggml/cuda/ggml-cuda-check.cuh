#pragma once

// The status checks of the CUDA backend: a failed runtime, driver or cuBLAS
// call prints "CUDA error: <text>", the current device, the function, source
// and line, and the call's text, then stops through the library's
// assertion.

#include "common.cuh"

namespace ggml_cuda {

[[noreturn]] void ggml_cuda_error(const char * stmt, const char * func, const char * file, int line,
                                  const char * msg);

const char * ggml_cuda_driver_error_string(CUresult status);

} // namespace ggml_cuda

#define CUDA_CHECK(call)                                                                                 \
    do {                                                                                                 \
        const cudaError_t ggml_cuda_status_ = (call);                                                    \
        if (ggml_cuda_status_ != cudaSuccess) {                                                          \
            ::ggml_cuda::ggml_cuda_error(#call, __func__, GGML_SOURCE_NAME ".cu", __LINE__,                    \
                                         cudaGetErrorString(ggml_cuda_status_));                         \
        }                                                                                                \
    } while (0)

#define CU_CHECK(call)                                                                                   \
    do {                                                                                                 \
        const CUresult ggml_cuda_status_ = (call);                                                       \
        if (ggml_cuda_status_ != CUDA_SUCCESS) {                                                         \
            ::ggml_cuda::ggml_cuda_error(#call, __func__, GGML_SOURCE_NAME ".cu", __LINE__,                    \
                                         ::ggml_cuda::ggml_cuda_driver_error_string(ggml_cuda_status_)); \
        }                                                                                                \
    } while (0)
