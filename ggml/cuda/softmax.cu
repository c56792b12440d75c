// SOFT_MAX: per row, soft_max(x * scale + mask + ALiBi slope * pos), one
// CUDA block per row. The row stays in shared memory when it fits the
// device's per-block limit; column counts that are powers of two from 32 to
// 4096 get unrolled instances. A row whose every value is minus infinity
// (all masked) is written as zeros, as the CPU writes it. The mask's row is
// the row's index modulo the mask's rows, and the ALiBi head the row's
// plane modulo ne[2], as on the CPU.

#include "ggml-cuda-ops.cuh"
#include "ggml-cuda-kernels.cuh"
#include "ggml-cuda-reduce.cuh"

#include <climits>
#include <cmath>
#include <cstring>

namespace ggml_cuda {

namespace {

constexpr int CUDA_SOFT_MAX_BLOCK_SIZE = 1024;

template <bool use_shared, int ncols_template, int block_size_template>
__global__ void soft_max_f32(const float * x, const float * mask, const float * pos, float * dst,
                             const soft_max_params p) {
    const int ncols = ncols_template == 0 ? p.ncols : ncols_template;
    const int tid = threadIdx.x;
    const int64_t rowx = blockIdx.x;
    const int64_t rowy = rowx % p.nrows_mask;
    const int block_size = block_size_template == 0 ? blockDim.x : block_size_template;

    GGML_CUDA_DYNAMIC_SHARED(float, data_soft_max_f32);
    float * buf_iw = data_soft_max_f32; // the reductions' 32 entries
    float * vals = use_shared ? buf_iw + WARP_SIZE : dst + rowx * ncols;

    float slope = 0.0f;
    if (p.max_bias > 0.0f && pos) {
        const uint32_t h = (uint32_t) ((rowx / p.ne01) % p.n_head);
        slope = h < p.n_head_log2 ? exp2f((float) (h + 1) * p.e0)
                                  : exp2f((float) (2 * h - 2 * p.n_head_log2 + 1) * p.e1);
    }

    float max_val = -INFINITY;
#pragma unroll
    for (int col0 = 0; col0 < ncols; col0 += block_size) {
        const int col = col0 + tid;
        if (ncols_template == 0 && col >= ncols) {
            break;
        }
        const float val = x[rowx * ncols + col] * p.scale + (mask ? mask[rowy * ncols + col] : 0.0f) +
                          (slope != 0.0f ? slope * pos[col] : 0.0f);
        vals[col] = val;
        max_val = fmaxf(max_val, val);
    }
    max_val = block_reduce_max(max_val, buf_iw, block_size);

    if (max_val == -INFINITY) {
        // everything masked: nothing to normalise
#pragma unroll
        for (int col0 = 0; col0 < ncols; col0 += block_size) {
            const int col = col0 + tid;
            if (ncols_template == 0 && col >= ncols) {
                break;
            }
            dst[rowx * ncols + col] = 0.0f;
        }
        return;
    }

    float tmp = 0.0f;
#pragma unroll
    for (int col0 = 0; col0 < ncols; col0 += block_size) {
        const int col = col0 + tid;
        if (ncols_template == 0 && col >= ncols) {
            break;
        }
        const float val = expf(vals[col] - max_val);
        tmp += val;
        vals[col] = val;
    }
    tmp = block_reduce_sum(tmp, buf_iw, block_size);
    const float inv_sum = 1.0f / tmp;

#pragma unroll
    for (int col0 = 0; col0 < ncols; col0 += block_size) {
        const int col = col0 + tid;
        if (ncols_template == 0 && col >= ncols) {
            return;
        }
        dst[rowx * ncols + col] = vals[col] * inv_sum;
    }
}

} // namespace

bool ggml_cuda_soft_max_supported(const ggml_tensor * op) {
    const ggml_tensor * src0 = op->src[0];
    const ggml_tensor * mask = op->src[1];
    const ggml_tensor * pos = op->src[2];
    float max_bias;
    memcpy(&max_bias, (const float *) op->op_params + 1, sizeof(float));
    if (src0->type != GGML_TYPE_F32 || op->type != GGML_TYPE_F32 || !ggml_is_contiguous(src0) ||
        !ggml_is_contiguous(op) || !ggml_are_same_shape(src0, op) || src0->ne[0] > INT_MAX ||
        ggml_nrows(src0) > INT_MAX) {
        return false;
    }
    if (mask && (mask->type != GGML_TYPE_F32 || !ggml_is_contiguous(mask) || mask->ne[0] != src0->ne[0] ||
                 ggml_nrows(mask) != mask->ne[1])) {
        return false;
    }
    if (pos && (pos->type != GGML_TYPE_F32 || !ggml_is_contiguous(pos) || pos->ne[0] < src0->ne[0])) {
        return false;
    }
    return max_bias <= 0.0f || pos != nullptr;
}

void soft_max_f32_cuda(const float * x, const float * mask, const float * pos, float * y, const soft_max_params & p,
                       const int nrows_x, const size_t smpb, cudaStream_t stream) {
    int nth = WARP_SIZE;
    while (nth < p.ncols && nth < CUDA_SOFT_MAX_BLOCK_SIZE) {
        nth *= 2;
    }
    const size_t shmem = ((size_t) ((p.ncols + WARP_SIZE - 1) / WARP_SIZE) * WARP_SIZE + WARP_SIZE) * sizeof(float);

    if (shmem < smpb) {
        switch (p.ncols) {
        case 32:
            GGML_CUDA_LAUNCH((soft_max_f32<true, 32, 32>), nrows_x, nth, shmem, stream, x, mask, pos, y, p);
            break;
        case 64:
            GGML_CUDA_LAUNCH((soft_max_f32<true, 64, 64>), nrows_x, nth, shmem, stream, x, mask, pos, y, p);
            break;
        case 128:
            GGML_CUDA_LAUNCH((soft_max_f32<true, 128, 128>), nrows_x, nth, shmem, stream, x, mask, pos, y, p);
            break;
        case 256:
            GGML_CUDA_LAUNCH((soft_max_f32<true, 256, 256>), nrows_x, nth, shmem, stream, x, mask, pos, y, p);
            break;
        case 512:
            GGML_CUDA_LAUNCH((soft_max_f32<true, 512, 512>), nrows_x, nth, shmem, stream, x, mask, pos, y, p);
            break;
        case 1024:
            GGML_CUDA_LAUNCH((soft_max_f32<true, 1024, 1024>), nrows_x, nth, shmem, stream, x, mask, pos, y, p);
            break;
        case 2048:
            GGML_CUDA_LAUNCH((soft_max_f32<true, 2048, 1024>), nrows_x, nth, shmem, stream, x, mask, pos, y, p);
            break;
        case 4096:
            GGML_CUDA_LAUNCH((soft_max_f32<true, 4096, 1024>), nrows_x, nth, shmem, stream, x, mask, pos, y, p);
            break;
        default:
            GGML_CUDA_LAUNCH((soft_max_f32<true, 0, 0>), nrows_x, nth, shmem, stream, x, mask, pos, y, p);
            break;
        }
    } else {
        const size_t shmem_low = WARP_SIZE * sizeof(float);
        GGML_CUDA_LAUNCH((soft_max_f32<false, 0, 0>), nrows_x, nth, shmem_low, stream, x, mask, pos, y, p);
    }
}

void ggml_cuda_op_soft_max(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    const ggml_tensor * src2 = dst->src[2];
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    GGML_ASSERT(!src1 || src1->type == GGML_TYPE_F32);

    soft_max_params p;
    p.ncols = (int) src0->ne[0];
    p.nrows_mask = src1 ? src1->ne[1] : 1;
    p.ne01 = src0->ne[1];
    p.n_head = src0->ne[2];
    memcpy(&p.scale, (const float *) dst->op_params + 0, sizeof(float));
    memcpy(&p.max_bias, (const float *) dst->op_params + 1, sizeof(float));
    const uint32_t log2_floor = (uint32_t) floor(log2((double) p.n_head));
    p.n_head_log2 = 1u << log2_floor;
    p.e0 = -p.max_bias / p.n_head_log2;
    p.e1 = -(p.max_bias * 0.5f) / p.n_head_log2;

    const float * mask = src1 ? (const float *) src1->data : nullptr;
    const float * pos = src2 ? (const float *) src2->data : nullptr;
    soft_max_f32_cuda((const float *) src0->data, mask, pos, (float *) dst->data, p, (int) ggml_nrows(src0),
                      ggml_cuda_info().devices[ctx.device].smpb, ctx.stream());
}

} // namespace ggml_cuda
