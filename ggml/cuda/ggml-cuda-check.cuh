#pragma once

// The status checks of the CUDA backend: a failed runtime, driver or cuBLAS
// call prints "CUDA error: <text>", the current device, the function, source
// and line, and the call's text, then stops through the library's
// assertion.

#include "common.cuh"

namespace ggml_cuda {

// The report alone, which every generation's failure prints before it
// stops through its own assertion.
void ggml_cuda_print_error(const char * stmt, const char * func, const char * file, int line, const char * msg);

[[noreturn]] void ggml_cuda_error(const char * stmt, const char * func, const char * file, int line,
                                  const char * msg);

const char * ggml_cuda_driver_error_string(CUresult status);

} // namespace ggml_cuda

#define GGML_CUDA_CHECK_GEN(type, ok, call, stmt, text)                                                                 \
    do {                                                                                                      \
        const type ggml_cuda_status_ = (call);                                                                \
        if (ggml_cuda_status_ != (ok)) {                                                                      \
            ::ggml_cuda::ggml_cuda_error(stmt, __func__, GGML_SOURCE_NAME ".cu", __LINE__, text(ggml_cuda_status_)); \
        }                                                                                                     \
    } while (0)

#define CUDA_CHECK(call) GGML_CUDA_CHECK_GEN(cudaError_t, cudaSuccess, call, #call, cudaGetErrorString)
#define CU_CHECK(call) GGML_CUDA_CHECK_GEN(CUresult, CUDA_SUCCESS, call, #call, ::ggml_cuda::ggml_cuda_driver_error_string)
#define CUBLAS_CHECK(call) GGML_CUDA_CHECK_GEN(cublasStatus_t, CUBLAS_STATUS_SUCCESS, call, #call, cublasGetStatusString)
