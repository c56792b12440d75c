// IM2COL: each destination row (one output position of one image) holds IC
// runs of KH x KW kernel taps, channel-major then row-major, with zeros for
// taps outside the image; one thread per destination element. The
// one-dimensional form is the two-dimensional one with KH = IH = OH = 1.

#include "ggml-cuda-ops.cuh"
#include "ggml-cuda-kernels.cuh"

#include <climits>

namespace ggml_cuda {

namespace {

constexpr int CUDA_IM2COL_BLOCK_SIZE = 256;

template <typename T> __global__ void im2col_kernel(const float * x, T * dst, const im2col_params p) {
    const int64_t i = (int64_t) threadIdx.x + (int64_t) blockIdx.x * blockDim.x;
    if (i >= p.pelements) {
        return;
    }
    const int64_t ksize = p.OW * p.KH;
    const int64_t kx = i / ksize;
    const int64_t kd = kx * ksize;
    const int64_t ky = (i - kd) / p.OW;
    const int64_t ix = i % p.OW;

    const int64_t oh = blockIdx.y;
    const int64_t batch = blockIdx.z / p.IC;
    const int64_t ic = blockIdx.z % p.IC;

    const int64_t iiw = ix * p.s0 + kx * p.d0 - p.p0;
    const int64_t iih = oh * p.s1 + ky * p.d1 - p.p1;

    const int64_t offset_dst = ((batch * p.OH + oh) * p.OW + ix) * p.CHW + (ic * (p.KW * p.KH) + ky * p.KW + kx);

    if (iih < 0 || iih >= p.IH || iiw < 0 || iiw >= p.IW) {
        dst[offset_dst] = (T) 0.0f;
    } else {
        const int64_t offset_src = ic * p.offset_delta + batch * p.batch_offset;
        dst[offset_dst] = (T) x[offset_src + iih * p.IW + iiw];
    }
}

template <typename T>
void im2col_cuda(const float * x, T * dst, const im2col_params & p, const int64_t batch, cudaStream_t stream) {
    const int num_blocks = (int) ((p.pelements + CUDA_IM2COL_BLOCK_SIZE - 1) / CUDA_IM2COL_BLOCK_SIZE);
    const dim3 grid(num_blocks, (unsigned) p.OH, (unsigned) (batch * p.IC));
    GGML_CUDA_LAUNCH(im2col_kernel<T>, grid, CUDA_IM2COL_BLOCK_SIZE, 0, stream, x, dst, p);
}

} // namespace

void im2col_f16_cuda(const float * x, half * dst, const im2col_params & p, const int64_t batch, cudaStream_t stream) {
    im2col_cuda(x, dst, p, batch, stream);
}

void im2col_f32_cuda(const float * x, float * dst, const im2col_params & p, const int64_t batch,
                     cudaStream_t stream) {
    im2col_cuda(x, dst, p, batch, stream);
}

bool ggml_cuda_im2col_supported(const ggml_tensor * op) {
    const ggml_tensor * src0 = op->src[0];
    const ggml_tensor * src1 = op->src[1];
    const bool is_2D = op->op_params[6] == 1;
    const int64_t OH = is_2D ? op->ne[2] : 1;
    const int64_t IC = src1->ne[is_2D ? 2 : 1];
    const int64_t N = src1->ne[is_2D ? 3 : 2];
    const int64_t KW = src0->ne[0];
    const int64_t KH = is_2D ? src0->ne[1] : 1;
    const int64_t OW = op->ne[1];
    // the source is read as contiguous rows within each channel, the
    // destination is written densely
    return src0->type == GGML_TYPE_F16 && src1->type == GGML_TYPE_F32 &&
           (op->type == GGML_TYPE_F16 || op->type == GGML_TYPE_F32) && src1->nb[0] == sizeof(float) &&
           src1->nb[1] == src1->ne[0] * sizeof(float) &&
           ggml_is_contiguous(op) && OH <= GGML_CUDA_MAX_GRID_YZ && IC * N <= GGML_CUDA_MAX_GRID_YZ &&
           (OW * KW * KH + CUDA_IM2COL_BLOCK_SIZE - 1) / CUDA_IM2COL_BLOCK_SIZE <= INT_MAX;
}

void ggml_cuda_op_im2col(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    GGML_ASSERT(src0->type == GGML_TYPE_F16);
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F16 || dst->type == GGML_TYPE_F32);

    int64_t batch;
    const im2col_params p = im2col_params_of(src0, src1, dst, &batch);

    const float * x = (const float *) src1->data;
    if (dst->type == GGML_TYPE_F16) {
        im2col_f16_cuda(x, (half *) dst->data, p, batch, ctx.stream());
    } else {
        im2col_f32_cuda(x, (float *) dst->data, p, batch, ctx.stream());
    }
}

} // namespace ggml_cuda
