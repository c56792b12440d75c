// UPSCALE: nearest-neighbour enlargement of dimensions 0 and 1 by an
// integer factor.

#include "ggml-cuda-ops.cuh"
#include "ggml-cuda-kernels.cuh"

namespace ggml_cuda {

namespace {

constexpr int CUDA_UPSCALE_BLOCK_SIZE = 256;

__global__ void upscale_f32(const float * x, float * dst, const int ne00, const int ne00xne01,
                            const int scale_factor) {
    // blockIdx.z: plane, blockIdx.y: row, blockIdx.x: column block
    const int ne0 = ne00 * scale_factor;
    const int nidx = threadIdx.x + blockIdx.x * blockDim.x;
    if (nidx >= ne0) {
        return;
    }
    const int i00 = nidx / scale_factor;
    const int i01 = blockIdx.y / scale_factor;
    const int offset_src = i00 + i01 * ne00 + blockIdx.z * ne00xne01;
    const int offset_dst = nidx + blockIdx.y * ne0 + blockIdx.z * ne0 * gridDim.y;
    dst[offset_dst] = x[offset_src];
}

} // namespace

void upscale_f32_cuda(const float * x, float * dst, const int ne00, const int ne01, const int ne02,
                      const int scale_factor, cudaStream_t stream) {
    const int ne10 = ne00 * scale_factor;
    const int num_blocks = (ne10 + CUDA_UPSCALE_BLOCK_SIZE - 1) / CUDA_UPSCALE_BLOCK_SIZE;
    const dim3 grid(num_blocks, (unsigned) (ne01 * scale_factor), (unsigned) ne02);
    GGML_CUDA_LAUNCH(upscale_f32, grid, CUDA_UPSCALE_BLOCK_SIZE, 0, stream, x, dst, ne00, ne00 * ne01, scale_factor);
}

void ggml_cuda_op_upscale(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    GGML_ASSERT(src0->ne[3] == 1 && dst->ne[3] == 1); // just 3D tensors

    upscale_f32_cuda((const float *) src0->data, (float *) dst->data, (int) src0->ne[0], (int) src0->ne[1],
                     (int) src0->ne[2], dst->op_params[0], ctx.stream());
}

} // namespace ggml_cuda
