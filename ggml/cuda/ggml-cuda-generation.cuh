#pragma once

// The host-side algorithms that the CUDA backend and the third generation's
// offload share (the row-sliced product, the cuBLAS products, the F16
// vector products, the device probe at start-up) are templates over a
// generation adapter G: a small struct that says how its generation finds
// what the algorithm works on. Each generation defines one
// (ggml-cuda-current.cuh, v3/ggml-v3-cuda-generation.cuh); the templates
// name nothing of either.
//
// What every adapter supplies (further hooks stand with the algorithm that
// uses them):
//   tensor                      the generation's tensor record
//   pool_alloc<T>               its scoped holder of pool blocks
//   max_devices, max_streams    the capacity of its per-device arrays
//   assert_fail(file, line, c)  its assertion failure: prints and aborts
//   cuda_error(stmt, func, file, line, msg)
//                               its report of a failed runtime, driver or
//                               cuBLAS call: prints and aborts
//   nelements, nrows, type_size, blck_size, row_size, is_contiguous
//                               its queries on a tensor
//   set_device(id), stream(id, is), main_device()
//                               its devices, their streams and the device
//                               that holds whole tensors
//   alloc(holder, id, n)        n elements of T from device id's pool
//
// The reports of shared code name the unit that instantiates it (its
// GGML_SOURCE_NAME) and, for failed calls, the function `func` that the
// generation's entry point passes (its __func__): a failure inside a step
// of a shared algorithm reads as one of the entry point it belongs to.

#include "common.cuh"

#include "ggml-cuda-check.cuh"

// An assertion of shared code, through the generation's failure.
#define GGML_CUDA_GEN_ASSERT(G, x)                                  \
    do {                                                            \
        if (!(x)) {                                                 \
            G::assert_fail(GGML_SOURCE_NAME, __LINE__, #x);         \
        }                                                           \
    } while (0)

#define GGML_CUDA_GEN_CHECK_(G, func, type, ok, call, text)                                    \
    do {                                                                                       \
        const type ggml_cuda_gen_status_ = (call);                                             \
        if (ggml_cuda_gen_status_ != (ok)) {                                                   \
            G::cuda_error(#call, func, GGML_SOURCE_NAME ".cu", __LINE__, text(ggml_cuda_gen_status_)); \
        }                                                                                      \
    } while (0)

// The runtime, driver and cuBLAS checks of shared code; the report quotes
// the call as written and names `func`.
#define GGML_CUDA_GEN_CHECK(G, func, call) \
    GGML_CUDA_GEN_CHECK_(G, func, cudaError_t, cudaSuccess, call, cudaGetErrorString)
#define GGML_CUDA_GEN_CU_CHECK(G, func, call) \
    GGML_CUDA_GEN_CHECK_(G, func, CUresult, CUDA_SUCCESS, call, ::ggml_cuda::ggml_cuda_driver_error_string)
#define GGML_CUDA_GEN_CUBLAS_CHECK(G, func, call) \
    GGML_CUDA_GEN_CHECK_(G, func, cublasStatus_t, CUBLAS_STATUS_SUCCESS, call, cublasGetStatusString)

namespace ggml_cuda_gen {

// Makes the runtime's device `ordinal` the calling thread's current one,
// with no runtime call when it already is. `func` names the caller in
// reports.
template <typename G> void use_runtime_device(const char * func, int ordinal) {
    int current_ordinal;
    GGML_CUDA_GEN_CHECK(G, func, cudaGetDevice(&current_ordinal));
    if (ordinal == current_ordinal) {
        return;
    }
    GGML_CUDA_GEN_CHECK(G, func, cudaSetDevice(ordinal));
}

// The column stride of a slice's result on device id: the main device
// writes a result that lives on the device into its whole record, ne0 rows
// apart; the other devices write slices of their own, row_diff rows apart.
template <typename G>
int64_t slice_result_stride(const G & gen, const typename G::tensor * dst, int id, int64_t row_diff) {
    return gen.resident(dst) && id == gen.main_device() ? dst->ne[0] : row_diff;
}

} // namespace ggml_cuda_gen
