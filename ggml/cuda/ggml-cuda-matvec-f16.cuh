#pragma once

// The single-column products of F16 weights that every generation runs on
// devices with slow fp16 instead of packing src0: permuted weight and
// activations (attention's K x Q of one token), and a strided weight. All
// operands on the main device, read in place, one warp per output value,
// queued on its main stream. The adapter G supplies, besides the hooks of
// ggml-cuda-cublas.cuh, its own assertions check_p021_operands(src0, src1)
// and check_nc_operands(src0, src1).

#include "ggml-cuda-generation.cuh"

#include <cstdint>

namespace ggml_cuda {

// The kernels on raw operands: dst[c nrows_x + r] = row r of src0 matrix
// c / (nchannels_y / nchannels_x) (p021: laid out as
// [nchannels_x][nrows_x][ncols_x]; nc: element k of row r of matrix m at
// m channel_stride_x + r row_stride_x + k halves) times the ncols_x floats
// of column c of y (ggml-cuda-matvec-f16.cu).
void mul_mat_p021_f16_f32_cuda(const void * vx, const float * y, float * dst, int ncols_x, int nrows_x,
                               int nchannels_x, int nchannels_y, cudaStream_t stream);
void mul_mat_vec_nc_f16_f32_cuda(const void * vx, const float * y, float * dst, int ncols_x, int nrows_x,
                                 int row_stride_x, int channel_stride_x, int nchannels_y, int channel_x_divisor,
                                 cudaStream_t stream);

} // namespace ggml_cuda

namespace ggml_cuda_gen {

// The operands of a single-column F16 product: src0's extents, and the
// data on the main device, which becomes current, with its main stream.
struct f16_vec_operands {
    int64_t ne00, ne01, ne02, ne12;
    const void * x;
    const float * y;
    float * dst;
    cudaStream_t stream;
};

template <typename G>
f16_vec_operands on_main_device(G & gen, const typename G::tensor * src0, const typename G::tensor * src1,
                                typename G::tensor * dst) {
    gen.use_main_device();
    const int main_device = gen.main_device();
    return { src0->ne[0],
             src0->ne[1],
             src0->ne[2],
             src1->ne[2],
             gen.data(src0, main_device),
             (const float *) gen.data(src1, main_device),
             (float *) gen.data(dst, main_device),
             gen.stream(main_device, 0) };
}

template <typename G>
void mul_mat_vec_p021(G & gen, const typename G::tensor * src0, const typename G::tensor * src1,
                      typename G::tensor * dst) {
    gen.check_p021_operands(src0, src1);
    const f16_vec_operands op = on_main_device(gen, src0, src1, dst);
    ggml_cuda::mul_mat_p021_f16_f32_cuda(op.x, op.y, op.dst, (int) op.ne00, (int) op.ne01, (int) op.ne02,
                                         (int) op.ne12, op.stream);
}

template <typename G>
void mul_mat_vec_nc(G & gen, const typename G::tensor * src0, const typename G::tensor * src1,
                    typename G::tensor * dst) {
    gen.check_nc_operands(src0, src1);
    const int64_t row_stride_x = src0->nb[1] / sizeof(half);
    const int64_t channel_stride_x = src0->nb[2] / sizeof(half);
    const f16_vec_operands op = on_main_device(gen, src0, src1, dst);
    ggml_cuda::mul_mat_vec_nc_f16_f32_cuda(op.x, op.y, op.dst, (int) op.ne00, (int) op.ne01, (int) row_stride_x,
                                           (int) channel_stride_x, (int) op.ne12, (int) (op.ne12 / op.ne02),
                                           op.stream);
}

} // namespace ggml_cuda_gen
