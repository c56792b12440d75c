#pragma once

// The current generation's adapter for the host-side algorithms it shares
// with the older offload (ggml-cuda-generation.cuh): ggml_tensor records in
// the backend's buffers (a row-split weight's bands in its per-tensor
// record, everything else at its data pointer on the context's device), the
// backend context's per-device pools, streams and cuBLAS handles, and the
// device table's numbering. Its reports are the backend's: "GGML_ASSERT"
// and ggml_cuda_error.

#include "ggml-cuda-buffer.cuh"
#include "ggml-cuda-check.cuh"
#include "ggml-cuda-context.cuh"
#include "ggml-cuda-generation.cuh"
#include "ggml-cuda-matmul.cuh"
#include "ggml-cuda-ops.cuh"
#include "quantize.cuh"

#include "ggml.h"

#include <algorithm>

namespace ggml_cuda {

struct current_generation {
    using tensor = ggml_tensor;
    template <typename T> using pool_alloc = ggml_cuda_pool_alloc<T>;
    using result_stride = size_t;

    static constexpr int max_devices = GGML_CUDA_MAX_DEVICES;
    static constexpr int max_streams = GGML_CUDA_MAX_STREAMS;
    static constexpr int64_t matrix_row_padding = MATRIX_ROW_PADDING;
    // the ready event of a split product is recorded on every product
    static constexpr bool ready_event_always = true;

    ggml_backend_cuda_context & ctx;
    // the row-sliced driver's slice operation
    ggml_cuda_mul_mat_slice_fn op = nullptr;

    [[noreturn]] static void assert_fail(const char * file, int line, const char * cond) {
        ggml_assert_fail("GGML_ASSERT", file, line, cond);
    }
    [[noreturn]] static void cuda_error(const char * stmt, const char * func, const char * file, int line,
                                        const char * msg) {
        ggml_cuda_error(stmt, func, file, line, msg);
    }

    static int64_t nelements(const tensor * t) { return ggml_nelements(t); }
    static int64_t nrows(const tensor * t) { return ggml_nrows(t); }
    static size_t type_size(const tensor * t) { return ggml_type_size(t->type); }
    static int64_t blck_size(const tensor * t) { return ggml_blck_size(t->type); }
    static size_t row_size(const tensor * t, int64_t n) { return ggml_row_size(t->type, n); }
    static bool is_contiguous(const tensor * t) { return ggml_is_contiguous(t); }

    static int device_count() { return ggml_cuda_info().device_count; }
    int main_device() const { return ctx.device; }
    static void set_device(int id) { ggml_cuda_set_device(id); }
    cudaStream_t stream(int id, int is) const { return ctx.stream(id, is); }
    static int peer(int id) { return ggml_cuda_device_ordinal(id); }
    template <typename T> T * alloc(pool_alloc<T> & holder, int id, size_t n) const {
        return holder.alloc(ctx.pool(id), n);
    }

    // src1 and dst in the context's device buffers, src0 in a device or a
    // row-split buffer.
    void check_operands(const tensor * src0, const tensor * src1, const tensor * dst) const;
    bool is_split(const tensor * t) const { return ggml_backend_buffer_is_cuda_split(t->buffer); }
    ggml_tensor_extra_gpu * split_record(const tensor * t) const { return (ggml_tensor_extra_gpu *) t->extra; }
    void row_range(const tensor * t, int id, int64_t * row_low, int64_t * row_high) const {
        ggml_cuda_get_row_split(row_low, row_high, t, ggml_backend_cuda_split_buffer_type_split(t->buffer->buft), id);
    }
    // every operand of the backend is in device memory
    bool resident(const tensor *) const { return true; }
    void * data(const tensor * t, int id) const { return is_split(t) ? split_record(t)->data_device[id] : t->data; }

    static cudaError_t cpy_tensor_2d(void * dst, const tensor * src, int64_t i3, int64_t i2, int64_t i1_low,
                                     int64_t i1_high, cudaStream_t stream) {
        return ggml_cuda_cpy_tensor_2d(dst, src, i3, i2, i1_low, i1_high, stream);
    }
    static void quantize_q8_1(const float * x, void * vy, int64_t kx, int64_t ky, int64_t kx_padded,
                              cudaStream_t stream) {
        quantize_row_q8_1_cuda(x, vy, kx, ky, kx_padded, stream);
    }
    void slice(const tensor * src0, const tensor * src1, tensor * dst, const char * src0_dd_i,
               const float * src1_ddf_i, const char * src1_ddq_i, float * dst_dd_i, int64_t row_low,
               int64_t row_high, int64_t src1_ncols, int64_t src1_padded_col_size, cudaStream_t stream) const {
        op(ctx, src0, src1, dst, src0_dd_i, src1_ddf_i, src1_ddq_i, dst_dd_i, row_low, row_high, src1_ncols,
           src1_padded_col_size, stream);
    }
    // the streams the chunks used
    static int64_t waited_streams(int64_t ne11, int64_t src1_col_stride) {
        return std::min<int64_t>((ne11 + src1_col_stride - 1) / src1_col_stride, max_streams);
    }

    // The cuBLAS and F16 vector products (ggml-cuda-cublas.cuh,
    // ggml-cuda-matvec-f16.cuh).
    static constexpr ggml_type type_f16 = GGML_TYPE_F16;
    static constexpr ggml_type type_f32 = GGML_TYPE_F32;
    static bool is_quantized(const tensor * t) { return ggml_is_quantized(t->type); }
    static to_fp16_launcher to_fp16(ggml_type type) { return ggml_get_to_fp16_cuda(type); }
    static to_fp32_launcher to_fp32(ggml_type type) { return ggml_get_to_fp32_cuda(type); }
    int current_device(const char *) const { return ggml_cuda_get_device(); }
    int cc(int id) const { return ggml_cuda_info().devices[id].cc; }
    cublasHandle_t cublas_handle(int id) const { return ctx.cublas_handle(id); }
    // graph execution has made the context's device current
    void use_main_device() const {}
    void check_batched_operands(const tensor * src0, const tensor * src1) const;
    void check_p021_operands(const tensor * src0, const tensor * src1) const;
    void check_nc_operands(const tensor * src0, const tensor * src1) const;
};

} // namespace ggml_cuda
