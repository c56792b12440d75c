// The q8_1 activation quantizer: one thread per value, one warp per block.

#include "quantize.cuh"
#include "q8_1.cuh"

#include "ggml.h"

namespace ggml_cuda {

namespace {

__global__ void quantize_q8_1(const float * __restrict__ x, void * __restrict__ vy, const int64_t kx,
                              const int64_t kx_padded) {
    const int64_t ix = (int64_t) blockDim.x * blockIdx.x + threadIdx.x;
    if (ix >= kx_padded) {
        return;
    }
    const int64_t iy = blockIdx.y;
    const int64_t i_padded = iy * kx_padded + ix;

    block_q8_1 * y = (block_q8_1 *) vy;
    const int64_t ib = i_padded / QK8_1;
    const int iqs = (int) (i_padded % QK8_1);

    const float xi = ix < kx ? x[iy * kx + ix] : 0.0f;
    float amax = fabsf(xi);
    float sum = xi;
#pragma unroll
    for (int mask = 16; mask > 0; mask >>= 1) {
        amax = fmaxf(amax, __shfl_xor_sync(0xffffffff, amax, mask, 32));
        sum += __shfl_xor_sync(0xffffffff, sum, mask, 32);
    }

    const float d = amax / 127;
    const int8_t q = amax == 0.0f ? 0 : (int8_t) roundf(xi / d);
    y[ib].qs[iqs] = q;
    if (iqs > 0) {
        return;
    }
    y[ib].ds = make_half2(__float2half(d), __float2half(sum));
}

} // namespace

void quantize_row_q8_1_cuda(const float * x, void * vy, const int64_t ncols, const int64_t nrows,
                            const int64_t ncols_padded, cudaStream_t stream) {
    GGML_ASSERT(ncols_padded % QK8_1 == 0);
    GGML_ASSERT(ncols_padded >= ncols);
    const int64_t block_num_x = (ncols_padded + CUDA_QUANTIZE_BLOCK_SIZE - 1) / CUDA_QUANTIZE_BLOCK_SIZE;
    const dim3 num_blocks((unsigned int) block_num_x, (unsigned int) nrows, 1);
    const dim3 block_size(CUDA_QUANTIZE_BLOCK_SIZE, 1, 1);
    GGML_CUDA_LAUNCH(quantize_q8_1, num_blocks, block_size, 0, stream, x, vy, ncols, ncols_padded);
}

} // namespace ggml_cuda
