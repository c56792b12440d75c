#pragma once

// The operation kernels over plain device arrays: what a node launcher of
// ggml-cuda-ops.cuh queues once it has checked its tensors, for every caller
// that holds its operands as device pointers and extents instead (the older
// generations' offload among them). Each function queues its kernels on
// `stream` and returns; none checks its arguments beyond what it says.
// Unless a line says otherwise the arrays are dense F32 and dst may be the
// source itself.

#include "common.cuh"

#include "ggml.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace ggml_cuda {

// Activations: k values, 256 threads a block.
void gelu_f32_cuda(const float * x, float * dst, int k, cudaStream_t stream);
void gelu_quick_f32_cuda(const float * x, float * dst, int k, cudaStream_t stream);
void silu_f32_cuda(const float * x, float * dst, int k, cudaStream_t stream);
void tanh_f32_cuda(const float * x, float * dst, int k, cudaStream_t stream);
// RELU: max(x, 0); in the third generation's form (`negative_only`, as its
// CPU computes it) only the values below 0 become 0: NaN and -0 pass.
void relu_f32_cuda(const float * x, float * dst, int k, bool negative_only, cudaStream_t stream);
void hardsigmoid_f32_cuda(const float * x, float * dst, int k, cudaStream_t stream);
void hardswish_f32_cuda(const float * x, float * dst, int k, cudaStream_t stream);
void sqr_f32_cuda(const float * x, float * dst, int k, cudaStream_t stream);
void leaky_relu_f32_cuda(const float * x, float * dst, int k, float negative_slope, cudaStream_t stream);

// Row normalisations: nrows rows of ncols values (a multiple of 32), one
// CUDA block per row, a warp below 1024 values and 1024 threads from there.
void norm_f32_cuda(const float * x, float * dst, int ncols, int nrows, float eps, cudaStream_t stream);
void rms_norm_f32_cuda(const float * x, float * dst, int ncols, int nrows, float eps, cudaStream_t stream);

// ne3 batches of ne2 channels of `plane` values, in n_groups (> 0) groups
// of ceil(ne2 / n_groups) channels; each group divides by its own element
// count, also a last group that the channel count cuts short.
void group_norm_f32_cuda(const float * x, float * dst, int64_t plane, int64_t ne2, int64_t ne3, int n_groups,
                         float eps, cudaStream_t stream);

// The sum of each of nrows rows of ncols values into dst[row]: a warp per
// row, the rows on the grid's x dimension.
void sum_rows_f32_cuda(const float * x, float * dst, int ncols, int nrows, cudaStream_t stream);

// k values times `scale`, and limited to [min, max] (NaN passes); in the
// third generation's form (`upper_first`, as its CPU limits them) the upper
// bound comes first: NaN becomes max, and min above max gives min.
void scale_f32_cuda(const float * x, float * dst, float scale, int k, cudaStream_t stream);
void clamp_f32_cuda(const float * x, float * dst, float min, float max, int k, bool upper_first, cudaStream_t stream);

// nrows rows of ncols values, row r in channel r / rows_per_channel: the
// entries past n_past + r % rows_per_channel become about -FLT_MAX.
void diag_mask_inf_f32_cuda(const float * x, float * dst, int ncols, int nrows, int rows_per_channel, int n_past,
                            cudaStream_t stream);

// The source's ne00 x ne01 x (ne02 ne03) values at the start of a dense
// ne0 x ne1 x ne2 dst, zeros elsewhere.
void pad_f32_cuda(const float * x, float * dst, int ne00, int ne01, int ne02, int ne03, int ne0, int ne1, int ne2,
                  cudaStream_t stream);

// Nearest-neighbour enlargement of dimensions 0 and 1 of ne02 planes by
// scale_factor.
void upscale_f32_cuda(const float * x, float * dst, int ne00, int ne01, int ne02, int scale_factor,
                      cudaStream_t stream);

// One slab of CONCAT along dimension 2: dst (ne0 x ne1 x ne2) takes the
// first ne02 planes from x and the rest from y.
void concat_f32_cuda(const float * x, const float * y, float * dst, int ne0, int ne1, int ne2, int ne02,
                     cudaStream_t stream);

// dst = x (n values) with y (ne10 x ne11 x ne12) added into the window at
// `offset` with strides nb1, nb2, all in floats.
void acc_f32_cuda(const float * x, const float * y, float * dst, int n, int ne10, int ne11, int ne12, int nb1,
                  int nb2, int offset, cudaStream_t stream);

// The ALiBi bias of n_head heads added to nrows rows of ncols values, head
// r / k_rows for row r.
void alibi_f32_cuda(const float * x, float * dst, int ncols, int nrows, int k_rows, int n_head, float max_bias,
                    cudaStream_t stream);

// SOFT_MAX of nrows_x rows of p.ncols values: x * p.scale + the mask's row
// (row % p.nrows_mask; mask may be null) + the ALiBi slope of the row's
// head times pos (when p.max_bias > 0 and pos is set); a row of which every
// value is minus infinity comes out as zeros. The row stays in shared
// memory when it fits below smpb bytes, the device's limit per block.
struct soft_max_params {
    int ncols;
    int64_t nrows_mask;
    int64_t ne01;
    int64_t n_head;
    float scale;
    float max_bias;
    uint32_t n_head_log2;
    float e0, e1;
};
void soft_max_f32_cuda(const float * x, const float * mask, const float * pos, float * dst, const soft_max_params & p,
                       int nrows_x, size_t smpb, cudaStream_t stream);

// ROPE of nrows dense rows of ncols values (even), the position of row r
// pos[(r / ne1) % ne2]: pair k at angle p * theta_scale^k, freq_scale
// applied once through the YaRN interpolation with its ramp at the pair's
// own dimension. The normal layout rotates the adjacent pairs below n_rot
// and copies the rest, each rotated pair scaled by the xPos factor when
// xpos_base is not 0; the NeoX layout rotates pairs (k, k + n_dims / 2)
// of the first n_dims values and copies the rest.
struct rope_corr_dims {
    float v[2];
};
struct rope_params {
    int ncols;
    int n_dims;
    int n_rot;   // values the normal layout rotates, even
    int64_t ne1; // rows per plane
    int64_t ne2; // planes per position tensor
    float freq_scale;
    float ext_factor;
    float attn_factor;
    float theta_scale;
    rope_corr_dims corr_dims;
    float xpos_base; // 0: no xPos scaling
    bool xpos_down;
};
// The parameters of a ROPE node of either generation (op_params words: 1
// n_dims, 4 n_orig_ctx, 5 freq_base, 6 freq_scale, 7 ext_factor, 8
// attn_factor, 9 beta_fast, 10 beta_slow, 12 xpos_down), with the values the
// normal layout rotates, the xPos base and that generation's YaRN range.
template <typename tensor_t>
rope_params rope_params_of(const tensor_t * src0, const tensor_t * dst, const int n_rot, const float xpos_base,
                           void (*corr_dims)(int, int, float, float, float, float *)) {
    auto word_f32 = [dst](const int i) {
        float v;
        memcpy(&v, dst->op_params + i, sizeof(float));
        return v;
    };
    rope_params p;
    p.ncols = (int) src0->ne[0];
    p.n_dims = dst->op_params[1];
    p.n_rot = n_rot;
    p.ne1 = src0->ne[1];
    p.ne2 = src0->ne[2];
    const int n_orig_ctx = dst->op_params[4];
    const float freq_base = word_f32(5);
    p.freq_scale = word_f32(6);
    p.ext_factor = word_f32(7);
    p.attn_factor = word_f32(8);
    p.theta_scale = powf(freq_base, -2.0f / p.n_dims);
    corr_dims(p.n_dims, n_orig_ctx, freq_base, word_f32(9), word_f32(10), p.corr_dims.v);
    p.xpos_base = xpos_base;
    p.xpos_down = (dst->op_params[12] & 0xff) != 0; // a truth value in the first byte
    return p;
}
void rope_f32_cuda(bool neox, const float * x, float * dst, const int32_t * pos, int64_t nrows, const rope_params & p,
                   cudaStream_t stream);
void rope_f16_cuda(bool neox, const half * x, half * dst, const int32_t * pos, int64_t nrows, const rope_params & p,
                   cudaStream_t stream);

// IM2COL of `batch` images of IC channels (channel c at x + c *
// offset_delta, image b at x + b * batch_offset, rows of IW floats): dst
// row (b, oh, ow) holds the IC x KH x KW taps, zeros outside the image.
struct im2col_params {
    int64_t batch_offset, offset_delta;
    int64_t IC, IW, IH, OH, OW, KW, KH;
    int64_t pelements, CHW; // OW * KW * KH, IC * KH * KW
    int s0, s1, p0, p1, d0, d1;
};
// The parameters of an IM2COL node of either generation (src0 the kernel,
// of which only the shape is read, src1 the F32 input) and its image count.
template <typename tensor_t>
im2col_params im2col_params_of(const tensor_t * src0, const tensor_t * src1, const tensor_t * dst, int64_t * batch) {
    const int32_t * opts = (const int32_t *) dst->op_params;
    const bool is_2D = opts[6] == 1;
    im2col_params p;
    p.s0 = opts[0];
    p.s1 = opts[1];
    p.p0 = opts[2];
    p.p1 = opts[3];
    p.d0 = opts[4];
    p.d1 = opts[5];
    p.IC = src1->ne[is_2D ? 2 : 1];
    p.IH = is_2D ? src1->ne[1] : 1;
    p.IW = src1->ne[0];
    p.KH = is_2D ? src0->ne[1] : 1;
    p.KW = src0->ne[0];
    p.OH = is_2D ? dst->ne[2] : 1;
    p.OW = dst->ne[1];
    p.offset_delta = (int64_t) src1->nb[is_2D ? 2 : 1] / 4;
    *batch = src1->ne[is_2D ? 3 : 2];
    p.batch_offset = (int64_t) src1->nb[is_2D ? 3 : 2] / 4;
    p.pelements = p.OW * p.KW * p.KH;
    p.CHW = p.IC * p.KH * p.KW;
    return p;
}
void im2col_f16_cuda(const float * x, half * dst, const im2col_params & p, int64_t batch, cudaStream_t stream);
void im2col_f32_cuda(const float * x, float * dst, const im2col_params & p, int64_t batch, cudaStream_t stream);

// GET_ROWS: dst row (i10, i11, i12) = row src1[i10, i11, i12] of src0's
// batch (i11, i12), as F32; a row index outside 0 .. ne01 - 1 traps. Rows
// of the quantized types hold an even number of values. The shape comes
// from the three tensors of either generation (dst F32, src1 I32).
struct get_rows_shape {
    int64_t ne00;
    int64_t ne01;
    int64_t ne10, ne11, ne12;
    size_t s1, s2, s3;       // dst, in floats
    size_t nb01, nb02, nb03; // src0, in bytes
    size_t s10, s11, s12;    // src1, in indices
};
template <typename tensor_t>
get_rows_shape get_rows_shape_of(const tensor_t * src0, const tensor_t * src1, const tensor_t * dst) {
    get_rows_shape s;
    s.ne00 = src0->ne[0];
    s.ne01 = src0->ne[1];
    s.ne10 = src1->ne[0];
    s.ne11 = src1->ne[1];
    s.ne12 = src1->ne[2];
    s.s1 = dst->nb[1] / sizeof(float);
    s.s2 = dst->nb[2] / sizeof(float);
    s.s3 = dst->nb[3] / sizeof(float);
    s.nb01 = src0->nb[1];
    s.nb02 = src0->nb[2];
    s.nb03 = src0->nb[3];
    s.s10 = src1->nb[0] / sizeof(int32_t);
    s.s11 = src1->nb[1] / sizeof(int32_t);
    s.s12 = src1->nb[2] / sizeof(int32_t);
    return s;
}
// false, queuing nothing, for a src0 type other than F32, F16, q4_0, q4_1,
// q5_0, q5_1 and q8_0.
bool get_rows_cuda(ggml_type type, const void * src0, const int32_t * src1, float * dst, const get_rows_shape & s,
                   cudaStream_t stream);

// Copies: element i of the source in its logical order to element i of
// the destination in its logical order (strides in bytes, ne elements in
// all), 32 threads a block; into a quantized type one 32-value block per
// thread, each group of 32 source values dense in a source row and each
// block in a destination row. The shape comes from the two tensors of
// either generation.
struct cpy_shape {
    int64_t ne;
    int64_t ne00, ne01, ne02;
    int64_t nb00, nb01, nb02, nb03;
    int64_t ne10, ne11, ne12;
    int64_t nb10, nb11, nb12, nb13;
};
template <typename tensor_t> cpy_shape cpy_shape_of(const tensor_t * src0, const tensor_t * src1) {
    cpy_shape s;
    s.ne = src0->ne[0] * src0->ne[1] * src0->ne[2] * src0->ne[3];
    s.ne00 = src0->ne[0];
    s.ne01 = src0->ne[1];
    s.ne02 = src0->ne[2];
    s.nb00 = (int64_t) src0->nb[0];
    s.nb01 = (int64_t) src0->nb[1];
    s.nb02 = (int64_t) src0->nb[2];
    s.nb03 = (int64_t) src0->nb[3];
    s.ne10 = src1->ne[0];
    s.ne11 = src1->ne[1];
    s.ne12 = src1->ne[2];
    s.nb10 = (int64_t) src1->nb[0];
    s.nb11 = (int64_t) src1->nb[1];
    s.nb12 = (int64_t) src1->nb[2];
    s.nb13 = (int64_t) src1->nb[3];
    return s;
}
enum class cpy_pair { f32_f32, f32_f16, f16_f16, f16_f32, f32_q8_0, f32_q4_0, f32_q4_1, f32_q5_0, f32_q5_1, f32_iq4_nl };
void cpy_cuda(cpy_pair pair, const char * cx, char * cdst, const cpy_shape & s, cudaStream_t stream);

// ADD, MUL, DIV and REPEAT: dst = op(src0, src1) with src1 repeated over
// dst's shape (REPEAT: dst = src1 repeated; src0_dd null). Extents and byte
// strides of dst, src0 (dst's own for REPEAT) and src1; the dimension-0
// strides are one element and all extents and element offsets fit in 32
// bits. `contiguous`: all three are, and the leading dimensions that src1
// spans whole are merged into one run. A grid too tall in y or z runs the
// one-dimensional kernel.
enum class bin_op { add, mul, div, repeat };
enum class bin_types { f32_f32_f32, f16_f32_f16, f16_f32_f32 }; // src0, src1, dst
struct bin_bcast_dims {
    int64_t ne[4], ne0x[4], ne1x[4];
    size_t nb[4], nb0x[4], nb1x[4];
    bool contiguous;
};
template <typename tensor_t>
bin_bcast_dims bin_bcast_dims_of(const tensor_t * src0, const tensor_t * src1, const tensor_t * dst,
                                 const bool contiguous) {
    bin_bcast_dims d;
    for (int i = 0; i < 4; ++i) {
        d.ne[i] = dst->ne[i];
        d.nb[i] = dst->nb[i];
        d.ne0x[i] = src0->ne[i];
        d.nb0x[i] = src0->nb[i];
        d.ne1x[i] = src1->ne[i];
        d.nb1x[i] = src1->nb[i];
    }
    d.contiguous = contiguous;
    return d;
}
void bin_bcast_cuda(bin_op op, bin_types types, const bin_bcast_dims & dims, const void * src0_dd,
                    const float * src1_dd, void * dst_dd, cudaStream_t stream);

} // namespace ggml_cuda
