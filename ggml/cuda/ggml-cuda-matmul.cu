// The row-sliced matrix-product driver of the backend (the algorithm is
// ggml-cuda-row-split.cuh, shared with the older offload) and the row-range
// copy it packs operands with.

#include "ggml-cuda-matmul.cuh"
#include "ggml-cuda-buffer.cuh"
#include "ggml-cuda-check.cuh"
#include "ggml-cuda-current.cuh"
#include "ggml-cuda-row-split.cuh"

namespace ggml_cuda {

cudaError_t ggml_cuda_cpy_tensor_2d(void * dst, const ggml_tensor * src, const int64_t i3, const int64_t i2,
                                    const int64_t i1_low, const int64_t i1_high, cudaStream_t stream) {
    GGML_ASSERT(ggml_backend_buffer_is_cuda(src->buffer));
    const char * x = (const char *) src->data + i3 * src->nb[3] + i2 * src->nb[2] + i1_low * src->nb[1];
    const int64_t i1_diff = i1_high - i1_low;
    const size_t ts = ggml_type_size(src->type);
    const int64_t bs = ggml_blck_size(src->type);
    const size_t row_bytes = ts * src->ne[0] / bs;
    if (src->nb[0] == ts) {
        if (src->nb[1] == row_bytes) {
            return cudaMemcpyAsync(dst, x, i1_diff * row_bytes, cudaMemcpyDeviceToDevice, stream);
        }
        return cudaMemcpy2DAsync(dst, row_bytes, x, src->nb[1], row_bytes, i1_diff, cudaMemcpyDeviceToDevice,
                                 stream);
    }
    for (int64_t i1 = 0; i1 < i1_diff; ++i1) {
        const void * rx = x + i1 * src->nb[1];
        void * rd = (char *) dst + i1 * row_bytes;
        const cudaError_t r = cudaMemcpy2DAsync(rd, ts / bs, rx, src->nb[0], ts / bs, src->ne[0],
                                                cudaMemcpyDeviceToDevice, stream);
        if (r != cudaSuccess) {
            return r;
        }
    }
    return cudaSuccess;
}

void current_generation::check_operands(const ggml_tensor * src0, const ggml_tensor * src1,
                                        const ggml_tensor * dst) const {
    (void) src0;
    GGML_ASSERT(ggml_backend_buffer_is_cuda(dst->buffer));
    GGML_ASSERT(ggml_backend_buffer_is_cuda(src1->buffer));
    // src1 is prepared and dst assembled on the context's device
    const int src1_dev = ggml_backend_cuda_buffer_device(src1->buffer);
    const int dst_dev = ggml_backend_cuda_buffer_device(dst->buffer);
    GGML_ASSERT(src1_dev == ctx.device && dst_dev == ctx.device);
    GGML_ASSERT(src1->type == GGML_TYPE_F32 || (src1->ne[2] == 1 && src1->ne[3] == 1));
}

void ggml_cuda_op_mul_mat(ggml_backend_cuda_context & ctx, const ggml_tensor * src0, const ggml_tensor * src1,
                          ggml_tensor * dst, ggml_cuda_mul_mat_slice_fn op, const bool convert_src1_to_q8_1) {
    current_generation gen{ ctx, op };
    ggml_cuda_gen::row_split_product<current_generation>(gen, __func__, src0, src1, dst, convert_src1_to_q8_1).run();
}

} // namespace ggml_cuda
