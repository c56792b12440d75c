#pragma once

// The third generation's adapter for the host-side algorithms it shares
// with the CUDA backend (ggml-cuda-generation.cuh): ggml_v3_tensor records
// placed by their backend field (host, the main device, or rows split over
// the devices, each device's address in the tensor's device record), the
// offload's process-wide device state, its pools (of the current device)
// and its runtime device numbers. Its reports are the offload's:
// "GGML_V3_ASSERT" and ggml_v3_cuda_error.

#include "ggml-v3-cuda-common.cuh"

#include "ggml-cuda-row-split.cuh"

#include <algorithm>

namespace ggml_v3_cuda {

struct v3_generation {
    using tensor = ggml_v3_tensor;
    template <typename T> using pool_alloc = ggml_v3_cuda_pool_alloc<T>;
    // dst's nb[2] and nb[3] are read as 32-bit
    using result_stride = int;

    static constexpr int max_devices = GGML_V3_CUDA_MAX_DEVICES;
    static constexpr int max_streams = MAX_STREAMS;
    static constexpr int64_t matrix_row_padding = MATRIX_ROW_PADDING;
    // the ready event of a split product is recorded only when a device
    // waits for it
    static constexpr bool ready_event_always = false;

    // the row-sliced driver's slice operation
    ggml_v3_cuda_op_mul_mat_t op = nullptr;

    [[noreturn]] static void assert_fail(const char * file, int line, const char * cond) {
        ggml_v3_assert_fail("GGML_V3_ASSERT", file, line, cond);
    }
    [[noreturn]] static void cuda_error(const char * stmt, const char * func, const char * file, int line,
                                        const char * msg) {
        ggml_v3_cuda_error(stmt, func, file, line, msg);
    }

    static int64_t nelements(const tensor * t) { return ggml_v3_nelements(t); }
    static int64_t nrows(const tensor * t) { return ggml_v3_nrows(t); }
    static size_t type_size(const tensor * t) { return ggml_v3_type_size(t->type); }
    static int64_t blck_size(const tensor * t) { return ggml_v3_blck_size(t->type); }
    static size_t row_size(const tensor * t, int64_t n) { return ggml_v3_row_size(t->type, n); }
    static bool is_contiguous(const tensor * t) { return ggml_v3_is_contiguous(t); }

    static int device_count() { return g_device_count_v3; }
    int main_device() const { return g_main_device_v3; }
    static void set_device(int id) { ggml_v3_cuda_set_device(id); }
    cudaStream_t stream(int id, int is) const { return g_cudaStreams_v3[id][is]; }
    static int peer(int id) { return id; }
    // the holders take the pool of the current device, which is `id`
    template <typename T> T * alloc(pool_alloc<T> & holder, int id, size_t n) const {
        (void) id;
        return holder.alloc(n);
    }

    // Neither src1 nor dst split over the devices; src1 F32 unless it is one
    // matrix.
    void check_operands(const tensor * src0, const tensor * src1, const tensor * dst) const;
    bool is_split(const tensor * t) const { return t->backend == GGML_V3_BACKEND_GPU_SPLIT; }
    ggml_tensor_extra_gpu * split_record(const tensor * t) const { return (ggml_tensor_extra_gpu *) t->extra; }
    void row_range(const tensor * t, int id, int64_t * row_low, int64_t * row_high) const {
        ggml_v3_get_row_split(row_low, row_high, t, id);
    }
    bool resident(const tensor * t) const {
        return t->backend == GGML_V3_BACKEND_GPU || t->backend == GGML_V3_BACKEND_GPU_SPLIT;
    }
    void * data(const tensor * t, int id) const { return ggml_v3_cuda_device_data(t, id); }

    static cudaError_t cpy_tensor_2d(void * dst, const tensor * src, int64_t i3, int64_t i2, int64_t i1_low,
                                     int64_t i1_high, cudaStream_t stream) {
        return ggml_v3_cuda_cpy_tensor_2d(dst, src, i3, i2, i1_low, i1_high, stream);
    }
    static void quantize_q8_1(const float * x, void * vy, int64_t kx, int64_t ky, int64_t kx_padded,
                              cudaStream_t stream) {
        ggml_v3_quantize_row_q8_1_cuda(x, vy, kx, ky, kx_padded, stream);
    }
    void slice(const tensor * src0, const tensor * src1, tensor * dst, const char * src0_dd_i,
               const float * src1_ddf_i, const char * src1_ddq_i, float * dst_dd_i, int64_t row_low,
               int64_t row_high, int64_t src1_ncols, int64_t src1_padded_col_size, cudaStream_t stream) const {
        op(src0, src1, dst, src0_dd_i, src1_ddf_i, src1_ddq_i, dst_dd_i, row_low, row_high, src1_ncols,
           src1_padded_col_size, stream);
    }
    // as many streams as chunks of 128 columns, whatever the chunks were
    static int64_t waited_streams(int64_t ne11, int64_t src1_col_stride) {
        (void) src1_col_stride;
        return std::min<int64_t>((ne11 + ggml_cuda_gen::SRC1_COL_CHUNK - 1) / ggml_cuda_gen::SRC1_COL_CHUNK,
                                 max_streams);
    }

    // The cuBLAS and F16 vector products (ggml-cuda-cublas.cuh,
    // ggml-cuda-matvec-f16.cuh).
    static constexpr ggml_v3_type type_f16 = GGML_V3_TYPE_F16;
    static constexpr ggml_v3_type type_f32 = GGML_V3_TYPE_F32;
    static bool is_quantized(const tensor * t) { return ggml_v3_is_quantized(t->type); }
    static to_fp16_cuda_t to_fp16(ggml_v3_type type) { return ggml_v3_get_to_fp16_cuda(type); }
    static to_fp32_cuda_t to_fp32(ggml_v3_type type) { return ggml_v3_get_to_fp32_cuda(type); }
    int current_device(const char * func) const {
        int id;
        GGML_CUDA_GEN_CHECK(v3_generation, func, cudaGetDevice(&id));
        return id;
    }
    int cc(int id) const { return g_device_caps_v3[id].cc; }
    cublasHandle_t cublas_handle(int id) const { return g_cublas_handles_v3[id]; }
    // the whole products run on the main device, which they make current
    void use_main_device() const { ggml_v3_cuda_set_device(g_main_device_v3); }
    void check_batched_operands(const tensor * src0, const tensor * src1) const;
    void check_p021_operands(const tensor * src0, const tensor * src1) const;
    void check_nc_operands(const tensor * src0, const tensor * src1) const;
};

} // namespace ggml_v3_cuda
