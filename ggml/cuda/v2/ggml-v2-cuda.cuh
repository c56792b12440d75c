#pragma once

// The second generation's GPU offload of MUL_MAT, in its two twins: the
// unshuffled block layout (this folder) and the shuffled layout
// (ggml/cuda/v2-shuffled). Each twin owns its process-wide state (8 main
// streams, 8 copy streams, 64 events, one cuBLAS handle, a first-fit pool
// of cached device buffers under a spin lock) and runs the same three
// product paths over it: F32 weights, F16 weights with src1 halved on the
// host, and quantized weights dequantized on the device (or, in the
// unshuffled layout with one src1 column, multiplied as they are
// dequantized).
//
// A twin whose start failed (no device) stays unusable and every decision
// about it declines, so the v2 library computes on the CPU; nothing here
// ends the process except a device failure in the middle of a product,
// which is reported and stops at the assertion like any broken invariant.

#include "common.cuh"

#include "ggml-v2.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace ggml_v2_cuda {

constexpr int GGML_V2_CUDA_MAX_STREAMS = 8;
constexpr int GGML_V2_CUDA_MAX_EVENTS = 64;
constexpr int CUDA_DMMV_BLOCK_SIZE = 32;

// A cached device buffer; an empty pool slot has a null pointer.
struct ggml_v2_cuda_buffer {
    void * ptr;
    size_t size;
};

// k values of the device array x (blocks of the launcher's type) as floats
// into y, queued on stream.
typedef void (*to_fp32_cuda_t)(const void * x, float * y, int k, cudaStream_t stream);
// dst[r] = row r of the weight slice x (ncols values per row, nrows rows)
// times the ncols floats at y, queued on stream.
typedef void (*dequantize_mul_mat_vec_cuda_t)(const void * x, const float * y, float * dst, int ncols, int nrows,
                                              cudaStream_t stream);

// The process-wide state of one twin (created by its start, never
// released).
struct twin_state {
    cudaStream_t streams[GGML_V2_CUDA_MAX_STREAMS];  // main streams
    cudaStream_t streams2[GGML_V2_CUDA_MAX_STREAMS]; // copy streams
    cudaEvent_t events[GGML_V2_CUDA_MAX_EVENTS];
    cublasHandle_t handle; // null until the twin started
    std::atomic<bool> pool_lock;
};

// One twin: its state and pool, and what tells it from the other.
struct twin {
    const char * source;        // the twin's unit in its messages
    twin_state * state;
    ggml_v2_cuda_buffer * pool; // pool_slots cached buffers
    int pool_slots;
    const char * pool_limit;    // the constant the pool-full warning names
    to_fp32_cuda_t (*to_fp32)(ggml_v2_type type);             // null: no converter
    dequantize_mul_mat_vec_cuda_t (*dmmv)(ggml_v2_type type); // null getter: no vector kernels
};

const twin & twin_unshuffled();
const twin & twin_shuffled();

// The converters and vector kernels of the unshuffled layout (F16, q4_0,
// q4_1, q5_0, q5_1, q8_0) and the converters of the shuffled layout (those
// and q4_2, q4_3); null for any other type.
to_fp32_cuda_t ggml_v2_get_to_fp32_cuda(ggml_v2_type type);
dequantize_mul_mat_vec_cuda_t ggml_v2_get_dequantize_mul_mat_vec_cuda(ggml_v2_type type);
to_fp32_cuda_t ggml_v2_get_to_fp32_cuda_legacy(ggml_v2_type type);

// Creates the twin's streams, events and handle unless it started before;
// false, with the failed call's message on standard error and nothing of
// the twin left, when the device cannot give them.
bool twin_start(const twin & tw);
bool twin_started(const twin & tw);

// "CUDA error %d at %s:%d: %s" / "cuBLAS error %d at %s:%d" with the twin's
// unit and the line of the call; the first returns, the second stops.
void report_cuda_error(const twin & tw, int status, int line);
[[noreturn]] void cuda_failure(const twin & tw, int status, int line);
[[noreturn]] void cublas_failure(const twin & tw, int status, int line);
// "GGML_V2_ASSERT: %s:%d: %s", then abort.
[[noreturn]] void assert_failure(const char * source, int line, const char * cond);

// A device buffer of at least `size` bytes (the first cached one that is
// large enough, else a new one) and its real size in *actual_size; a
// failed allocation stops.
void * ggml_v2_cuda_pool_malloc(const twin & tw, size_t size, size_t * actual_size);
// The same, but a failed allocation is reported and gives null.
void * ggml_v2_cuda_pool_try_malloc(const twin & tw, size_t size, size_t * actual_size);
// Caches the buffer in the first empty slot, or frees it when none is left.
void ggml_v2_cuda_pool_free(const twin & tw, void * ptr, size_t size);

// Releases the device memory of a weight that the unshuffled twin's
// ggml_v2_cuda_transform_tensor placed (its data becomes null, its backend
// the CPU again); any other tensor is left as it is.
void ggml_v2_cuda_free_data(ggml_v2_tensor * tensor);

// Queues the upload of matrix (i3, i2) of the host tensor src, packed, to
// dst on stream; the first failing status.
cudaError_t ggml_v2_cuda_h2d_tensor_2d(void * dst, const ggml_v2_tensor * src, int64_t i3, int64_t i2,
                                       cudaStream_t stream);

// Whether the product's types, sizes and places are ones the paths take,
// whichever twin runs it.
bool mul_mat_supported(const twin & tw, const ggml_v2_tensor * src0, const ggml_v2_tensor * src1,
                       const ggml_v2_tensor * dst);
// Whether sending src1 as halves moves fewer bytes than sending it as it is.
bool mul_mat_use_f16(const ggml_v2_tensor * src0, const ggml_v2_tensor * src1, const ggml_v2_tensor * dst);

// dst = src0 x src1, one matrix pair per slice on the twin's streams; each
// returns when dst holds the result. wdata holds 2 nelements(src1) bytes.
void ggml_v2_cuda_mul_mat_f32(const twin & tw, const ggml_v2_tensor * src0, const ggml_v2_tensor * src1,
                              ggml_v2_tensor * dst);
void ggml_v2_cuda_mul_mat_f16(const twin & tw, const ggml_v2_tensor * src0, const ggml_v2_tensor * src1,
                              ggml_v2_tensor * dst, void * wdata);
void ggml_v2_cuda_mul_mat_q_f32(const twin & tw, const ggml_v2_tensor * src0, const ggml_v2_tensor * src1,
                                ggml_v2_tensor * dst);
// The three paths as the weight type and the byte test choose them.
void mul_mat_any(const twin & tw, const ggml_v2_tensor * src0, const ggml_v2_tensor * src1, ggml_v2_tensor * dst,
                 void * wdata);

} // namespace ggml_v2_cuda

#define GGML_V2_CUDA_ASSERT(x)                                                \
    do {                                                                      \
        if (!(x)) {                                                           \
            ::ggml_v2_cuda::assert_failure(GGML_SOURCE_NAME, __LINE__, #x);   \
        }                                                                     \
    } while (0)

// A failed runtime or cuBLAS call in the middle of a product.
#define GGML_V2_CUDA_CHECK(tw, call)                                      \
    do {                                                                  \
        const cudaError_t ggml_v2_cuda_status_ = (call);                  \
        if (ggml_v2_cuda_status_ != cudaSuccess) {                        \
            ::ggml_v2_cuda::cuda_failure(tw, ggml_v2_cuda_status_, __LINE__); \
        }                                                                 \
    } while (0)

#define GGML_V2_CUBLAS_CHECK(tw, call)                                        \
    do {                                                                      \
        const cublasStatus_t ggml_v2_cublas_status_ = (call);                 \
        if (ggml_v2_cublas_status_ != CUBLAS_STATUS_SUCCESS) {                \
            ::ggml_v2_cuda::cublas_failure(tw, ggml_v2_cublas_status_, __LINE__); \
        }                                                                     \
    } while (0)
