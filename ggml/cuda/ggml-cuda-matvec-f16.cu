// The single-column products of F16 weights that the dispatch takes on
// devices with slow fp16 instead of packing src0: permuted weight and
// activations (attention's K x Q of one token), and a strided weight. One
// warp per output value, reading src0 in place. The hosts' algorithm is
// ggml-cuda-matvec-f16.cuh, shared with the older offload.

#include "ggml-cuda-matvec-f16.cuh"
#include "ggml-cuda-current.cuh"
#include "ggml-cuda-matmul.cuh"

namespace ggml_cuda {

namespace {

__device__ __forceinline__ float warp_sum_f32(float x) {
#pragma unroll
    for (int mask = 16; mask > 0; mask >>= 1) {
        x += __shfl_xor_sync(0xffffffff, x, mask, 32);
    }
    return x;
}

// Row r of src0 matrix c / (ne12 / ne02), laid out as [ne02][ne01][ne00]
// from the data pointer, times activation column c.
__global__ void mul_mat_p021_f16_f32(const void * __restrict__ vx, const float * __restrict__ y,
                                     float * __restrict__ dst, const int ncols_x, const int nrows_x,
                                     const int nchannels_x, const int nchannels_y) {
    const half * x = (const half *) vx;
    const int row_x = blockDim.y * blockIdx.y + threadIdx.y;
    const int channel = blockDim.z * blockIdx.z + threadIdx.z;
    const int channel_x = channel / (nchannels_y / nchannels_x);

    float tmp = 0.0f;
    for (int col_x0 = 0; col_x0 < ncols_x; col_x0 += WARP_SIZE) {
        const int col_x = col_x0 + threadIdx.x;
        if (col_x >= ncols_x) {
            break;
        }
        const int64_t ix = ((int64_t) row_x * nchannels_x + channel_x) * ncols_x + col_x;
        const int64_t iy = (int64_t) channel * ncols_x + col_x;
        tmp += __half2float(x[ix]) * y[iy];
    }
    tmp = warp_sum_f32(tmp);
    if (threadIdx.x == 0) {
        dst[(int64_t) channel * nrows_x + row_x] = tmp;
    }
}

// As above with src0 element c0 x channel_stride + r x row_stride + k.
__global__ void mul_mat_vec_nc_f16_f32(const void * __restrict__ vx, const float * __restrict__ y,
                                       float * __restrict__ dst, const int ncols_x, const int nrows_x,
                                       const int row_stride_x, const int channel_stride_x, const int channel_x_divisor) {
    const half * x = (const half *) vx;
    const int row_x = blockDim.y * blockIdx.y + threadIdx.y;
    const int channel = blockDim.z * blockIdx.z + threadIdx.z;
    const int channel_x = channel / channel_x_divisor;

    float tmp = 0.0f;
    for (int col_x0 = 0; col_x0 < ncols_x; col_x0 += WARP_SIZE) {
        const int col_x = col_x0 + threadIdx.x;
        if (col_x >= ncols_x) {
            break;
        }
        const int64_t ix = (int64_t) channel_x * channel_stride_x + (int64_t) row_x * row_stride_x + col_x;
        const int64_t iy = (int64_t) channel * ncols_x + col_x;
        tmp += __half2float(x[ix]) * y[iy];
    }
    tmp = warp_sum_f32(tmp);
    if (threadIdx.x == 0) {
        dst[(int64_t) channel * nrows_x + row_x] = tmp;
    }
}

} // namespace

void mul_mat_p021_f16_f32_cuda(const void * vx, const float * y, float * dst, const int ncols_x, const int nrows_x,
                               const int nchannels_x, const int nchannels_y, cudaStream_t stream) {
    const dim3 block_nums(1, (unsigned int) nrows_x, (unsigned int) nchannels_y);
    const dim3 block_dims(WARP_SIZE, 1, 1);
    GGML_CUDA_LAUNCH(mul_mat_p021_f16_f32, block_nums, block_dims, 0, stream, vx, y, dst, ncols_x, nrows_x,
                     nchannels_x, nchannels_y);
}

void mul_mat_vec_nc_f16_f32_cuda(const void * vx, const float * y, float * dst, const int ncols_x, const int nrows_x,
                                 const int row_stride_x, const int channel_stride_x, const int nchannels_y,
                                 const int channel_x_divisor, cudaStream_t stream) {
    const dim3 block_nums(1, (unsigned int) nrows_x, (unsigned int) nchannels_y);
    const dim3 block_dims(WARP_SIZE, 1, 1);
    GGML_CUDA_LAUNCH(mul_mat_vec_nc_f16_f32, block_nums, block_dims, 0, stream, vx, y, dst, ncols_x, nrows_x,
                     row_stride_x, channel_stride_x, channel_x_divisor);
}

void current_generation::check_p021_operands(const ggml_tensor * src0, const ggml_tensor * src1) const {
    GGML_ASSERT(ggml_is_permuted(src0) && ggml_is_permuted(src1));
    GGML_ASSERT(ggml_backend_buffer_is_cuda(src0->buffer));
    GGML_ASSERT(src0->nb[0] <= src0->nb[1] && src0->nb[2] <= src0->nb[3]);
    GGML_ASSERT(src1->nb[0] <= src1->nb[1] && src1->nb[2] <= src1->nb[3]);
    GGML_ASSERT(src0->type == GGML_TYPE_F16);
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
}

void current_generation::check_nc_operands(const ggml_tensor * src0, const ggml_tensor * src1) const {
    GGML_ASSERT(!ggml_is_transposed(src0));
    GGML_ASSERT(!ggml_is_transposed(src1));
    GGML_ASSERT(!ggml_is_permuted(src0));
    GGML_ASSERT(ggml_backend_buffer_is_cuda(src0->buffer));
    GGML_ASSERT(src0->type == GGML_TYPE_F16);
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
}

void ggml_cuda_mul_mat_vec_p021(ggml_backend_cuda_context & ctx, const ggml_tensor * src0, const ggml_tensor * src1,
                                ggml_tensor * dst) {
    current_generation gen{ ctx };
    ggml_cuda_gen::mul_mat_vec_p021(gen, src0, src1, dst);
}

void ggml_cuda_mul_mat_vec_nc(ggml_backend_cuda_context & ctx, const ggml_tensor * src0, const ggml_tensor * src1,
                              ggml_tensor * dst) {
    current_generation gen{ ctx };
    ggml_cuda_gen::mul_mat_vec_nc(gen, src0, src1, dst);
}

} // namespace ggml_cuda
