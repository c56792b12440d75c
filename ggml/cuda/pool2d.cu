// POOL_2D over NCHW planes: max or average of each window, taps in the
// padding left out of the maximum and counted as zeros in the average.

#include "ggml-cuda-ops.cuh"

#include <climits>

namespace ggml_cuda {

namespace {

constexpr int CUDA_POOL2D_BLOCK_SIZE = 256;

struct pool2d_params {
    int ih, iw, oh, ow;
    int kh, kw, sh, sw, ph, pw;
    int64_t n;
    ggml_op_pool op;
};

__global__ void pool2d_nchw_kernel(const float * src, float * dst, const pool2d_params p) {
    const int64_t idx = (int64_t) blockDim.x * blockIdx.x + threadIdx.x;
    if (idx >= p.n) {
        return;
    }
    const int64_t plane = (int64_t) p.oh * p.ow;
    const int64_t nc = idx / plane;
    const int cur_oh = (int) ((idx % plane) / p.ow);
    const int cur_ow = (int) (idx % p.ow);
    const float * i_ptr = src + nc * p.ih * p.iw;
    const int start_h = cur_oh * p.sh - p.ph;
    const int start_w = cur_ow * p.sw - p.pw;
    const int bh = start_h > 0 ? start_h : 0;
    const int eh = start_h + p.kh < p.ih ? start_h + p.kh : p.ih;
    const int bw = start_w > 0 ? start_w : 0;
    const int ew = start_w + p.kw < p.iw ? start_w + p.kw : p.iw;
    float res = p.op == GGML_OP_POOL_MAX ? -3.4028235e38f : 0.0f;
    for (int i = bh; i < eh; ++i) {
        for (int j = bw; j < ew; ++j) {
            const float cur = i_ptr[(int64_t) i * p.iw + j];
            if (p.op == GGML_OP_POOL_MAX) {
                res = cur > res ? cur : res;
            } else {
                res += cur;
            }
        }
    }
    if (p.op == GGML_OP_POOL_AVG) {
        res *= 1.0f / (float) (p.kh * p.kw);
    }
    dst[idx] = res;
}

} // namespace

bool ggml_cuda_pool2d_supported(const ggml_tensor * op) {
    const ggml_tensor * src0 = op->src[0];
    const int32_t pool = op->op_params[0];
    return src0->type == GGML_TYPE_F32 && op->type == GGML_TYPE_F32 && ggml_is_contiguous(src0) &&
           ggml_is_contiguous(op) && (pool == GGML_OP_POOL_MAX || pool == GGML_OP_POOL_AVG) &&
           op->ne[2] * op->ne[3] == src0->ne[2] * src0->ne[3] && src0->ne[0] <= INT_MAX && src0->ne[1] <= INT_MAX &&
           ggml_nelements(op) / CUDA_POOL2D_BLOCK_SIZE < INT_MAX;
}

void ggml_cuda_op_pool2d(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);

    const int32_t * opts = (const int32_t *) dst->op_params;
    pool2d_params p;
    p.op = (ggml_op_pool) opts[0];
    p.kw = opts[1];
    p.kh = opts[2];
    p.sw = opts[3];
    p.sh = opts[4];
    p.pw = opts[5];
    p.ph = opts[6];
    p.ih = (int) src0->ne[1];
    p.iw = (int) src0->ne[0];
    p.oh = (int) dst->ne[1];
    p.ow = (int) dst->ne[0];
    p.n = dst->ne[0] * dst->ne[1] * dst->ne[2] * dst->ne[3];
    const int num_blocks = (int) ((p.n + CUDA_POOL2D_BLOCK_SIZE - 1) / CUDA_POOL2D_BLOCK_SIZE);
    GGML_CUDA_LAUNCH(pool2d_nchw_kernel, num_blocks, CUDA_POOL2D_BLOCK_SIZE, 0, ctx.stream(),
                     (const float *) src0->data, (float *) dst->data, p);
}

} // namespace ggml_cuda
