#pragma once

// What every source of the third-generation GPU offload shares: its
// process-wide device state, the status checks and failure report, the
// per-device pools with their scoped holder, the per-tensor device record,
// the row-range copy, the forms of the per-operation entry points and
// launchers, and the declarations of every launcher the compute hook
// (ggml-v3-cuda-hook.cu) dispatches to. It compiles with nvcc and, for the
// tests, with g++ against the fakes (common.cuh of the current backend).
//
// Device indices of the offload are the runtime's device numbers. The start
// leaves the offload off on a machine with a device the build's code cannot
// run on, so every index below g_device_count_v3 is a usable device. Tests
// that need a lower compute-capability class set g_device_caps_v3[id].cc
// after a start on fake devices.

#include "common.cuh"

#include "ggml-v3.h"

#include <cstddef>
#include <cstdint>

namespace ggml_v3_cuda {

constexpr int GGML_V3_CUDA_MAX_DEVICES = 16;
constexpr int MAX_STREAMS = 8;

// Quantized rows on the device are readable up to the next multiple of this
// many values: uploads zero a fill after the last row, q8_1 activations are
// padded to it.
constexpr int64_t MATRIX_ROW_PADDING = 512;

// Temporary device records (scratch placements, views, in-place results)
// come from a ring of this many; one graph places at most that many.
constexpr int GGML_V3_CUDA_MAX_NODES = 8192;

// ---------------------------------------------------------------------------
// Process-wide state (ggml-v3-cuda.cu). Written by the start and by the
// configuration calls of the loading thread; read by the one worker thread
// that runs the GPU steps.

struct ggml_v3_cuda_device_caps {
    int cc;                 // 100 * major + 10 * minor
    size_t smpb;            // shared memory per block
    bool vmm;               // virtual memory management: the stack pool
    size_t vmm_granularity; // 0 without vmm
};

extern int g_device_count_v3;        // -1 until the start asked the runtime
extern bool g_cublas_initialized_v3; // the start has run
extern bool g_cublas_loaded_v3;      // the offload is usable
extern ggml_v3_cuda_device_caps g_device_caps_v3[GGML_V3_CUDA_MAX_DEVICES];
// Start fraction of each device's rows in split weights.
extern float g_tensor_split_v3[GGML_V3_CUDA_MAX_DEVICES];
extern int g_main_device_v3;
// Per device eight non-blocking streams; stream 0 is the device's main one.
extern cudaStream_t g_cudaStreams_v3[GGML_V3_CUDA_MAX_DEVICES][MAX_STREAMS];
extern cublasHandle_t g_cublas_handles_v3[GGML_V3_CUDA_MAX_DEVICES];
// Integer matrix kernels for every batch size; also keeps the caching
// pools' blocks on a miss.
extern bool g_mul_mat_q_v3;

// ---------------------------------------------------------------------------
// Status checks. Every runtime, driver and cuBLAS status is tested; a
// failure prints "CUDA error: <text>", the current device, the function,
// "otherarch/ggml_v3-cuda.cu" and the line, and the call's text, then stops
// through the v3 assertion.

[[noreturn]] void ggml_v3_cuda_error(const char * stmt, const char * func, const char * file, int line,
                                     const char * msg);

const char * ggml_v3_cuda_driver_error_string(CUresult status);

// Makes `device` current on the calling thread; calls the runtime only when
// another device is current.
void ggml_v3_cuda_set_device(int device);

// The calling thread's current device (runtime check).
int ggml_v3_cuda_get_device();

// Row granularity of split weights of `type`: the boundaries between the
// devices' row ranges are multiples of it (an unknown type fails the
// assertion "false").
int64_t ggml_v3_get_row_rounding(enum ggml_v3_type type);

// Rows [*row_low, *row_high) of `tensor` that device `id` holds when the
// tensor is split by g_tensor_split_v3.
void ggml_v3_get_row_split(int64_t * row_low, int64_t * row_high, const struct ggml_v3_tensor * tensor, int id);

} // namespace ggml_v3_cuda

#define GGML_V3_CUDA_CHECK_GEN(type, ok, call, stmt, text)                                                    \
    do {                                                                                                     \
        const type ggml_v3_cuda_status_ = (call);                                                            \
        if (ggml_v3_cuda_status_ != (ok)) {                                                                  \
            ::ggml_v3_cuda::ggml_v3_cuda_error(stmt, __func__, GGML_SOURCE_NAME ".cu", __LINE__,             \
                                               text(ggml_v3_cuda_status_));                                  \
        }                                                                                                    \
    } while (0)

// Runtime, driver and cuBLAS checks; the report quotes the call as written.
#define CUDA_CHECK_V3(call) GGML_V3_CUDA_CHECK_GEN(cudaError_t, cudaSuccess, call, #call, cudaGetErrorString)
#define CU_CHECK_V3(call) \
    GGML_V3_CUDA_CHECK_GEN(CUresult, CUDA_SUCCESS, call, #call, ::ggml_v3_cuda::ggml_v3_cuda_driver_error_string)
#define CUBLAS_CHECK_V3(call) \
    GGML_V3_CUDA_CHECK_GEN(cublasStatus_t, CUBLAS_STATUS_SUCCESS, call, #call, cublasGetStatusString)

namespace ggml_v3_cuda {

// ---------------------------------------------------------------------------
// Pools (ggml-v3-cuda-pool.cu): per device a stack of mapped virtual memory
// (devices with vmm) or a best-fit cache of 256 runtime allocations; one
// spin lock over all of them. Blocks go back to the device they came from
// with the size the pool reported; a stack pool takes them back in reverse
// order of allocation.

void * ggml_v3_cuda_pool_malloc(int device, size_t size, size_t * actual_size);
void ggml_v3_cuda_pool_free(int device, void * ptr, size_t actual_size);

// One block of n elements of T from the pool of the calling thread's
// current device, given back when the holder ends.
template <typename T> struct ggml_v3_cuda_pool_alloc {
    int device = -1;
    T * ptr = nullptr;
    size_t actual_size = 0;

    ggml_v3_cuda_pool_alloc() = default;
    explicit ggml_v3_cuda_pool_alloc(size_t n) { alloc(n); }

    ~ggml_v3_cuda_pool_alloc() {
        if (ptr != nullptr) {
            ggml_v3_cuda_pool_free(device, ptr, actual_size);
        }
    }

    T * alloc(size_t n) {
        GGML_V3_ASSERT(ptr == nullptr);
        CUDA_CHECK_V3(cudaGetDevice(&device));
        ptr = static_cast<T *>(ggml_v3_cuda_pool_malloc(device, n * sizeof(T), &actual_size));
        return ptr;
    }

    T * get() { return ptr; }

    ggml_v3_cuda_pool_alloc(const ggml_v3_cuda_pool_alloc &) = delete;
    ggml_v3_cuda_pool_alloc & operator=(const ggml_v3_cuda_pool_alloc &) = delete;
};

// ---------------------------------------------------------------------------
// The device record of a tensor placed on the GPU (tensor->extra): one
// device address per device and, for split weights, eight events per device
// that holds rows.

struct ggml_tensor_extra_gpu {
    void * data_device[GGML_V3_CUDA_MAX_DEVICES];
    cudaEvent_t events[GGML_V3_CUDA_MAX_DEVICES][MAX_STREAMS];
};

// The record's address of the tensor's data on `device` (a tensor placed on
// the GPU without a record fails the assertion).
inline void * ggml_v3_cuda_device_data(const struct ggml_v3_tensor * tensor, int device) {
    GGML_V3_ASSERT(tensor->extra != nullptr);
    return static_cast<const ggml_tensor_extra_gpu *>(tensor->extra)->data_device[device];
}

// The device bytes of a tensor on the GPU, placed whole (its extent, a view
// with its strides) or contiguous with its rows split over the devices, into
// ggml_v3_nbytes(tensor) bytes at `dst` on the host, after the devices' work
// so far; and the same bytes from the host back to the device memory they
// came from (ggml-v3-cuda-placement.cu).
void ggml_v3_cuda_copy_to_host(const struct ggml_v3_tensor * tensor, void * dst);
void ggml_v3_cuda_copy_from_host(const struct ggml_v3_tensor * tensor, const void * src);
// False for a tensor whose rows the placement split over more than one
// device.
bool ggml_v3_cuda_rows_on_one_device(const struct ggml_v3_tensor * tensor);

// ---------------------------------------------------------------------------
// Row-range copy (ggml-v3-cuda-copy2d.cu): rows [i1_low, i1_high) of the 2-D
// slice (i2, i3) of `src`, from the host, the current device or (whole only)
// a split tensor, densely into `dst` on the current device, asynchronously
// on `stream`. Returns the first failing copy's status.

cudaError_t ggml_v3_cuda_cpy_tensor_2d(void * dst, const struct ggml_v3_tensor * src, int64_t i3, int64_t i2,
                                       int64_t i1_low, int64_t i1_high, cudaStream_t stream);

// ---------------------------------------------------------------------------
// Nodes the offload's routines decline (ggml-v3-cuda-host-compute.cu).

// Whether the node or one of its sources is placed on the GPU, so that the
// CPU kernels cannot compute it where it lies.
bool ggml_v3_cuda_in_device_memory(const struct ggml_v3_tensor * tensor);
// Computes the node with the v3 CPU kernel, all its passes on the calling
// thread with the work buffer of `params`, on host copies of its device
// operands; a result placed on the GPU is copied back into its device
// memory. The devices' earlier work is waited for.
void ggml_v3_cuda_compute_on_host(const struct ggml_v3_compute_params * params, struct ggml_v3_tensor * tensor);

// ---------------------------------------------------------------------------
// Per-operation entry points (called by the hook with src[0], src[1] and
// the node; sources may be null) and the flattened launchers they run.

typedef void (*ggml_v3_cuda_func_t)(const struct ggml_v3_tensor * src0, const struct ggml_v3_tensor * src1,
                                    struct ggml_v3_tensor * dst);

// A launcher of an element-wise or row operation: the operands' data on the
// main device (as float pointers whatever the element type; src1_dd null
// without src1) and the main device's stream 0. It only enqueues kernels.
typedef void (*ggml_v3_cuda_op_flatten_t)(const struct ggml_v3_tensor * src0, const struct ggml_v3_tensor * src1,
                                          struct ggml_v3_tensor * dst, const float * src0_dd, const float * src1_dd,
                                          float * dst_dd, const cudaStream_t & main_stream);

// The entry point that runs `tensor` on the GPU, or null when the
// offload's routines do not take it: operations without a GPU routine, nodes
// the launchers would refuse where that is cheap to see (so that they never
// stop the process), nodes of host memory only except the products worth
// the copies (ggml-v3-cuda-hook.cu).
ggml_v3_cuda_func_t ggml_v3_cuda_entry_point(struct ggml_v3_tensor * tensor);

// Runs `op` on the main device, staging host operands through pool blocks
// and copying a host result back (ggml-v3-cuda-hook.cu).
void ggml_v3_cuda_op_flatten(const struct ggml_v3_tensor * src0, const struct ggml_v3_tensor * src1,
                             struct ggml_v3_tensor * dst, ggml_v3_cuda_op_flatten_t op);

// The element-wise and row launchers, all of the flattened form; each checks
// its operand types by assertion and reads its parameters from dst.
// Broadcasting binary operations, scale and clamp:
void ggml_v3_cuda_op_add(const struct ggml_v3_tensor * src0, const struct ggml_v3_tensor * src1,
                         struct ggml_v3_tensor * dst, const float * src0_dd, const float * src1_dd, float * dst_dd,
                         const cudaStream_t & main_stream);
void ggml_v3_cuda_op_mul(const struct ggml_v3_tensor * src0, const struct ggml_v3_tensor * src1,
                         struct ggml_v3_tensor * dst, const float * src0_dd, const float * src1_dd, float * dst_dd,
                         const cudaStream_t & main_stream);
void ggml_v3_cuda_op_div(const struct ggml_v3_tensor * src0, const struct ggml_v3_tensor * src1,
                         struct ggml_v3_tensor * dst, const float * src0_dd, const float * src1_dd, float * dst_dd,
                         const cudaStream_t & main_stream);
// REPEAT: src0 is the source to tile over dst.
void ggml_v3_cuda_op_repeat(const struct ggml_v3_tensor * src0, const struct ggml_v3_tensor * src1,
                            struct ggml_v3_tensor * dst, const float * src0_dd, const float * src1_dd,
                            float * dst_dd, const cudaStream_t & main_stream);

#define GGML_V3_CUDA_FLATTEN_LAUNCHER(name)                                                                   \
    void name(const struct ggml_v3_tensor * src0, const struct ggml_v3_tensor * src1,                         \
              struct ggml_v3_tensor * dst, const float * src0_dd, const float * src1_dd, float * dst_dd,      \
              const cudaStream_t & main_stream)

GGML_V3_CUDA_FLATTEN_LAUNCHER(ggml_v3_cuda_op_scale);
GGML_V3_CUDA_FLATTEN_LAUNCHER(ggml_v3_cuda_op_clamp);
// Other launchers:
GGML_V3_CUDA_FLATTEN_LAUNCHER(ggml_v3_cuda_op_acc);
GGML_V3_CUDA_FLATTEN_LAUNCHER(ggml_v3_cuda_op_concat);
GGML_V3_CUDA_FLATTEN_LAUNCHER(ggml_v3_cuda_op_upscale);
GGML_V3_CUDA_FLATTEN_LAUNCHER(ggml_v3_cuda_op_pad);
GGML_V3_CUDA_FLATTEN_LAUNCHER(ggml_v3_cuda_op_get_rows);
GGML_V3_CUDA_FLATTEN_LAUNCHER(ggml_v3_cuda_op_soft_max);
GGML_V3_CUDA_FLATTEN_LAUNCHER(ggml_v3_cuda_op_alibi);
GGML_V3_CUDA_FLATTEN_LAUNCHER(ggml_v3_cuda_op_im2col);
GGML_V3_CUDA_FLATTEN_LAUNCHER(ggml_v3_cuda_op_rope);
// Small operations:
GGML_V3_CUDA_FLATTEN_LAUNCHER(ggml_v3_cuda_op_argsort);
GGML_V3_CUDA_FLATTEN_LAUNCHER(ggml_v3_cuda_op_sum_rows);
GGML_V3_CUDA_FLATTEN_LAUNCHER(ggml_v3_cuda_op_sqr);
GGML_V3_CUDA_FLATTEN_LAUNCHER(ggml_v3_cuda_op_leaky_relu);
GGML_V3_CUDA_FLATTEN_LAUNCHER(ggml_v3_cuda_op_diag_mask_inf);
GGML_V3_CUDA_FLATTEN_LAUNCHER(ggml_v3_cuda_op_norm);
GGML_V3_CUDA_FLATTEN_LAUNCHER(ggml_v3_cuda_op_rms_norm);
GGML_V3_CUDA_FLATTEN_LAUNCHER(ggml_v3_cuda_op_group_norm);
GGML_V3_CUDA_FLATTEN_LAUNCHER(ggml_v3_cuda_op_tanh);
GGML_V3_CUDA_FLATTEN_LAUNCHER(ggml_v3_cuda_op_relu);
GGML_V3_CUDA_FLATTEN_LAUNCHER(ggml_v3_cuda_op_gelu);
GGML_V3_CUDA_FLATTEN_LAUNCHER(ggml_v3_cuda_op_gelu_quick);
GGML_V3_CUDA_FLATTEN_LAUNCHER(ggml_v3_cuda_op_silu);

// The copy: src0 into src1 (CPY); DUP and CONT copy src[0] into the node.
// Its own entry point, not a flattened launcher.
void ggml_v3_cuda_cpy(const struct ggml_v3_tensor * src0, const struct ggml_v3_tensor * src1,
                      struct ggml_v3_tensor * dst);

// Conversions of a whole device array of `k` values to F16 or F32 on a
// stream; the lookups answer null for types without a converter.
typedef void (*to_fp16_cuda_t)(const void * x, half * y, int k, cudaStream_t stream);
typedef void (*to_fp32_cuda_t)(const void * x, float * y, int k, cudaStream_t stream);
to_fp16_cuda_t ggml_v3_get_to_fp16_cuda(enum ggml_v3_type type);
to_fp32_cuda_t ggml_v3_get_to_fp32_cuda(enum ggml_v3_type type);

// ---------------------------------------------------------------------------
// Matrix products. The entry points of MUL_MAT and MUL_MAT_ID (whole nodes,
// main device current on entry):
void ggml_v3_cuda_mul_mat(const struct ggml_v3_tensor * src0, const struct ggml_v3_tensor * src1,
                          struct ggml_v3_tensor * dst);
void ggml_v3_cuda_mul_mat_id(const struct ggml_v3_tensor * src0, const struct ggml_v3_tensor * src1,
                             struct ggml_v3_tensor * dst);

// One row slice of a product on the device that holds it: src0_dd_i at row
// row_low of the current src0 matrix; src1 as src1_ncols F32 columns and, when
// the driver quantized them, as q8_1 columns padded to src1_padded_col_size
// values; dst_dd_i the slice's F32 output.
typedef void (*ggml_v3_cuda_op_mul_mat_t)(const struct ggml_v3_tensor * src0, const struct ggml_v3_tensor * src1,
                                          struct ggml_v3_tensor * dst, const char * src0_dd_i,
                                          const float * src1_ddf_i, const char * src1_ddq_i, float * dst_dd_i,
                                          const int64_t row_low, const int64_t row_high, const int64_t src1_ncols,
                                          const int64_t src1_padded_col_size, cudaStream_t stream);

// The multi-device row-sliced driver.
void ggml_v3_cuda_op_mul_mat(const struct ggml_v3_tensor * src0, const struct ggml_v3_tensor * src1,
                             struct ggml_v3_tensor * dst, ggml_v3_cuda_op_mul_mat_t op, bool convert_src1_to_q8_1);

#define GGML_V3_CUDA_MUL_MAT_SLICE(name)                                                                      \
    void name(const struct ggml_v3_tensor * src0, const struct ggml_v3_tensor * src1,                         \
              struct ggml_v3_tensor * dst, const char * src0_dd_i, const float * src1_ddf_i,                  \
              const char * src1_ddq_i, float * dst_dd_i, const int64_t row_low, const int64_t row_high,       \
              const int64_t src1_ncols, const int64_t src1_padded_col_size, cudaStream_t stream)

GGML_V3_CUDA_MUL_MAT_SLICE(ggml_v3_cuda_op_mul_mat_q);
GGML_V3_CUDA_MUL_MAT_SLICE(ggml_v3_cuda_op_mul_mat_vec_q);
GGML_V3_CUDA_MUL_MAT_SLICE(ggml_v3_cuda_op_dequantize_mul_mat_vec);
GGML_V3_CUDA_MUL_MAT_SLICE(ggml_v3_cuda_op_mul_mat_cublas);

// q8_1 activations: kx values of each of ky rows into rows of kx_padded
// values (a multiple of 32; the tail zero blocks).
void ggml_v3_quantize_row_q8_1_cuda(const float * x, void * vy, const int64_t kx, const int64_t ky,
                                    const int64_t kx_padded, cudaStream_t stream);

} // namespace ggml_v3_cuda

// ---------------------------------------------------------------------------
// The exported functions of the offload.
extern "C" {

// The start: once per process, by the first v3 context creation; silent and
// off when the runtime reports no devices.
GGML_V3_API void ggml_v3_init_cublas(void);
GGML_V3_API bool ggml_v3_cublas_loaded(void);
GGML_V3_API void ggml_v3_cuda_set_tensor_split(const float * tensor_split);
GGML_V3_API void ggml_v3_cuda_set_main_device(int main_device);
GGML_V3_API void ggml_v3_cuda_set_mul_mat_q(bool mul_mat_q);
// Pinned host memory, or null (GGML_V3_CUDA_NO_PINNED set, or refused).
GGML_V3_API void * ggml_v3_cuda_host_malloc(size_t size);
GGML_V3_API void ggml_v3_cuda_host_free(void * ptr);
GGML_V3_API int ggml_v3_cuda_get_device_count(void);
GGML_V3_API void ggml_v3_cuda_get_device_description(int device, char * description, size_t description_size);

// Placement.
GGML_V3_API void ggml_v3_cuda_transform_tensor(void * data, struct ggml_v3_tensor * tensor);
GGML_V3_API void ggml_v3_cuda_free_data(struct ggml_v3_tensor * tensor);
GGML_V3_API void ggml_v3_cuda_assign_buffers(struct ggml_v3_tensor * tensor);
GGML_V3_API void ggml_v3_cuda_assign_buffers_no_alloc(struct ggml_v3_tensor * tensor);
GGML_V3_API void ggml_v3_cuda_assign_buffers_no_scratch(struct ggml_v3_tensor * tensor);
GGML_V3_API void ggml_v3_cuda_assign_buffers_force_inplace(struct ggml_v3_tensor * tensor);
GGML_V3_API void ggml_v3_cuda_assign_scratch_offset(struct ggml_v3_tensor * tensor, size_t offset);
GGML_V3_API void ggml_v3_cuda_copy_to_device(struct ggml_v3_tensor * tensor);
GGML_V3_API void ggml_v3_cuda_set_scratch_size(size_t scratch_size);
GGML_V3_API void ggml_v3_cuda_free_scratch(void);

// The compute hook and the product test for host-only operands.
GGML_V3_API bool ggml_v3_cuda_can_mul_mat(const struct ggml_v3_tensor * src0, const struct ggml_v3_tensor * src1,
                                          struct ggml_v3_tensor * dst);
GGML_V3_API bool ggml_v3_cuda_compute_forward(struct ggml_v3_compute_params * params,
                                              struct ggml_v3_tensor * tensor);

} // extern "C"
