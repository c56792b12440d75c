// PAD: zeros after the end of dimensions 0 to 2.

#include "ggml-cuda-ops.cuh"
#include "ggml-cuda-kernels.cuh"

namespace ggml_cuda {

namespace {

constexpr int CUDA_PAD_BLOCK_SIZE = 256;

__global__ void pad_f32(const float * x, float * dst, const int ne0, const int ne00, const int ne01, const int ne02,
                        const int ne03) {
    // blockIdx.z: plane, blockIdx.y: row, blockIdx.x: column block
    const int nidx = threadIdx.x + blockIdx.x * blockDim.x;
    if (nidx >= ne0) {
        return;
    }
    const int offset_dst = nidx + blockIdx.y * ne0 + blockIdx.z * ne0 * gridDim.y;
    if (nidx < ne00 && blockIdx.y < (unsigned) ne01 && blockIdx.z < (unsigned) (ne02 * ne03)) {
        const int offset_src = nidx + blockIdx.y * ne00 + blockIdx.z * ne00 * ne01;
        dst[offset_dst] = x[offset_src];
    } else {
        dst[offset_dst] = 0.0f;
    }
}

} // namespace

void pad_f32_cuda(const float * x, float * dst, const int ne00, const int ne01, const int ne02, const int ne03,
                  const int ne0, const int ne1, const int ne2, cudaStream_t stream) {
    const int num_blocks = (ne0 + CUDA_PAD_BLOCK_SIZE - 1) / CUDA_PAD_BLOCK_SIZE;
    const dim3 grid(num_blocks, (unsigned) ne1, (unsigned) ne2);
    GGML_CUDA_LAUNCH(pad_f32, grid, CUDA_PAD_BLOCK_SIZE, 0, stream, x, dst, ne0, ne00, ne01, ne02, ne03);
}

void ggml_cuda_op_pad(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    GGML_ASSERT(src0->ne[3] == 1 && dst->ne[3] == 1); // just 3D tensors

    pad_f32_cuda((const float *) src0->data, (float *) dst->data, (int) src0->ne[0], (int) src0->ne[1],
                 (int) src0->ne[2], (int) src0->ne[3], (int) dst->ne[0], (int) dst->ne[1], (int) dst->ne[2],
                 ctx.stream());
}

} // namespace ggml_cuda
