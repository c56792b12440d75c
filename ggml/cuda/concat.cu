// CONCAT: src1 joined after src0 along dimension 2, one grid per slab of
// dimension 3.

#include "ggml-cuda-ops.cuh"
#include "ggml-cuda-kernels.cuh"

namespace ggml_cuda {

namespace {

constexpr int CUDA_CONCAT_BLOCK_SIZE = 256;

__global__ void concat_f32(const float * x, const float * y, float * dst, const int ne0, const int ne02) {
    const int nidx = threadIdx.x + blockIdx.x * blockDim.x;
    if (nidx >= ne0) {
        return;
    }
    // the destination's index
    const int offset_dst = nidx + blockIdx.y * ne0 + blockIdx.z * ne0 * gridDim.y;
    if (blockIdx.z < (unsigned) ne02) { // src0
        const int offset_src = nidx + blockIdx.y * ne0 + blockIdx.z * ne0 * gridDim.y;
        dst[offset_dst] = x[offset_src];
    } else {
        const int offset_src = nidx + blockIdx.y * ne0 + (blockIdx.z - ne02) * ne0 * gridDim.y;
        dst[offset_dst] = y[offset_src];
    }
}

} // namespace

void concat_f32_cuda(const float * x, const float * y, float * dst, const int ne0, const int ne1, const int ne2,
                     const int ne02, cudaStream_t stream) {
    const int num_blocks = (ne0 + CUDA_CONCAT_BLOCK_SIZE - 1) / CUDA_CONCAT_BLOCK_SIZE;
    const dim3 grid(num_blocks, (unsigned) ne1, (unsigned) ne2);
    GGML_CUDA_LAUNCH(concat_f32, grid, CUDA_CONCAT_BLOCK_SIZE, 0, stream, x, y, dst, ne0, ne02);
}

void ggml_cuda_op_concat(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);

    for (int64_t i3 = 0; i3 < dst->ne[3]; i3++) {
        concat_f32_cuda((const float *) ((const char *) src0->data + i3 * src0->nb[3]),
                        (const float *) ((const char *) src1->data + i3 * src1->nb[3]),
                        (float *) ((char *) dst->data + i3 * dst->nb[3]), (int) dst->ne[0], (int) dst->ne[1],
                        (int) dst->ne[2], (int) src0->ne[2], ctx.stream());
    }
}

} // namespace ggml_cuda
