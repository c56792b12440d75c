// ADD, MUL, DIV and REPEAT: dst = op(src0, src1) with src1 repeated over
// dst's shape (REPEAT: dst = its source repeated, no src0 data). Contiguous
// operands have their leading dimensions merged while src1 spans them, so
// the innermost run is as long as it can be; a grid too tall in y or z for
// the device runs the one-dimensional kernel instead. Extents and element
// strides fit in 32 bits (the support table checks it); element offsets are
// formed in 64 bits. dst may be src0 itself: each thread reads only the
// element it writes.

#include "ggml-cuda-ops.cuh"
#include "ggml-cuda-kernels.cuh"
#include "ggml-cuda-index.cuh"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <utility>

namespace ggml_cuda {

namespace {

constexpr int CUDA_BIN_BCAST_BLOCK_SIZE = 128;

__device__ __forceinline__ float op_add(const float a, const float b) { return a + b; }
__device__ __forceinline__ float op_mul(const float a, const float b) { return a * b; }
__device__ __forceinline__ float op_div(const float a, const float b) { return a / b; }
__device__ __forceinline__ float op_repeat(const float a, const float b) {
    (void) a;
    return b;
}

using bin_op_t = float (*)(const float, const float);

struct bcast_shape {
    int ne0, ne1, ne2, ne3;     // dst
    int ne10, ne11, ne12, ne13; // src1
    int s1, s2, s3;             // dst element strides
    int s01, s02, s03;          // src0
    int s11, s12, s13;          // src1
};

template <bin_op_t bin_op, typename src0_t, typename src1_t, typename dst_t>
__device__ __forceinline__ void bin_bcast_row(const src0_t * src0, const src1_t * src1, dst_t * dst,
                                              const bcast_shape & s, const int i0, const int i0_step, const int i1,
                                              const int i2, const int i3) {
    const int64_t i_src0 = row_offset(i1, i2, i3, s.s01, s.s02, s.s03);
    const int64_t i_src1 = row_offset(i1 % s.ne11, i2 % s.ne12, i3 % s.ne13, s.s11, s.s12, s.s13);
    const int64_t i_dst = row_offset(i1, i2, i3, s.s1, s.s2, s.s3);
    const src0_t * src0_row = src0 ? src0 + i_src0 : nullptr;
    const src1_t * src1_row = src1 + i_src1;
    dst_t * dst_row = dst + i_dst;
    for (int i = i0; i < s.ne0; i += i0_step) {
        const float a = src0_row ? (float) src0_row[i] : 0.0f;
        dst_row[i] = (dst_t) bin_op(a, (float) src1_row[i % s.ne10]);
    }
}

// Threads over (columns, rows, planes); each thread strides along its row.
template <bin_op_t bin_op, typename src0_t, typename src1_t, typename dst_t>
__global__ void k_bin_bcast(const src0_t * src0, const src1_t * src1, dst_t * dst, const bcast_shape s) {
    const int i0 = blockDim.x * blockIdx.x + threadIdx.x;
    const int i1 = blockDim.y * blockIdx.y + threadIdx.y;
    const int i23 = blockDim.z * blockIdx.z + threadIdx.z;
    const int i2 = i23 / s.ne3;
    const int i3 = i23 % s.ne3;
    if (i0 >= s.ne0 || i1 >= s.ne1 || i2 >= s.ne2 || i3 >= s.ne3) {
        return;
    }
    bin_bcast_row<bin_op>(src0, src1, dst, s, i0, blockDim.x * gridDim.x, i1, i2, i3);
}

// One element per thread over a one-dimensional grid.
template <bin_op_t bin_op, typename src0_t, typename src1_t, typename dst_t>
__global__ void k_bin_bcast_unravel(const src0_t * src0, const src1_t * src1, dst_t * dst, const bcast_shape s) {
    const int64_t i = (int64_t) blockDim.x * blockIdx.x + threadIdx.x;
    const int64_t plane = (int64_t) s.ne0 * s.ne1;
    const int i3 = (int) (i / (plane * s.ne2));
    const int i2 = (int) ((i / plane) % s.ne2);
    const int i1 = (int) ((i / s.ne0) % s.ne1);
    const int i0 = (int) (i % s.ne0);
    if (i3 >= s.ne3) {
        return;
    }
    bin_bcast_row<bin_op>(src0, src1, dst, s, i0, s.ne0, i1, i2, i3);
}

template <bin_op_t bin_op, typename src0_t, typename src1_t, typename dst_t>
void launch_bin_bcast(const bin_bcast_dims & dims, const src0_t * src0_dd, const src1_t * src1_dd, dst_t * dst_dd,
                      cudaStream_t stream) {
    int64_t ne[4], ne0x[4], ne1x[4];
    size_t nb[4], nb0x[4], nb1x[4];
    for (int i = 0; i < 4; ++i) {
        ne[i] = dims.ne[i];
        nb[i] = dims.nb[i];
        ne0x[i] = dims.ne0x[i];
        nb0x[i] = dims.nb0x[i];
        ne1x[i] = dims.ne1x[i];
        nb1x[i] = dims.nb1x[i];
    }

    // merge leading dimensions that src1 spans whole
    if (dims.contiguous) {
        for (int i = 0; i < 4; ++i) {
            if (dims.ne1x[i] / dims.ne[i] != 1) {
                break;
            }
            if (i == 0) {
                continue;
            }
            for (auto [e, b] : { std::pair<int64_t *, size_t *>{ ne, nb }, { ne0x, nb0x }, { ne1x, nb1x } }) {
                b[1] *= e[1];
                b[2] *= e[2];
                b[3] *= e[3];
                e[0] *= e[1];
                e[1] = e[2];
                e[2] = e[3];
                e[3] = 1;
            }
        }
    }

    GGML_ASSERT(nb[0] % sizeof(dst_t) == 0);
    GGML_ASSERT(nb[1] % sizeof(dst_t) == 0);
    GGML_ASSERT(nb[2] % sizeof(dst_t) == 0);
    GGML_ASSERT(nb[3] % sizeof(dst_t) == 0);
    GGML_ASSERT(nb0x[0] % sizeof(src0_t) == 0);
    GGML_ASSERT(nb0x[1] % sizeof(src0_t) == 0);
    GGML_ASSERT(nb0x[2] % sizeof(src0_t) == 0);
    GGML_ASSERT(nb0x[3] % sizeof(src0_t) == 0);
    GGML_ASSERT(nb1x[0] % sizeof(src1_t) == 0);
    GGML_ASSERT(nb1x[1] % sizeof(src1_t) == 0);
    GGML_ASSERT(nb1x[2] % sizeof(src1_t) == 0);
    GGML_ASSERT(nb1x[3] % sizeof(src1_t) == 0);
    GGML_ASSERT(nb[0] / sizeof(dst_t) == 1);
    GGML_ASSERT(nb0x[0] / sizeof(src0_t) == 1);
    GGML_ASSERT(nb1x[0] / sizeof(src1_t) == 1);

    bcast_shape s;
    s.ne0 = (int) ne[0];
    s.ne1 = (int) ne[1];
    s.ne2 = (int) ne[2];
    s.ne3 = (int) ne[3];
    s.ne10 = (int) ne1x[0];
    s.ne11 = (int) ne1x[1];
    s.ne12 = (int) ne1x[2];
    s.ne13 = (int) ne1x[3];
    s.s1 = (int) (nb[1] / sizeof(dst_t));
    s.s2 = (int) (nb[2] / sizeof(dst_t));
    s.s3 = (int) (nb[3] / sizeof(dst_t));
    s.s01 = (int) (nb0x[1] / sizeof(src0_t));
    s.s02 = (int) (nb0x[2] / sizeof(src0_t));
    s.s03 = (int) (nb0x[3] / sizeof(src0_t));
    s.s11 = (int) (nb1x[1] / sizeof(src1_t));
    s.s12 = (int) (nb1x[2] / sizeof(src1_t));
    s.s13 = (int) (nb1x[3] / sizeof(src1_t));

    const int64_t hne0 = ne[0] > 1 ? ne[0] / 2 : 1;
    dim3 block;
    block.x = (unsigned) std::min<int64_t>(hne0, CUDA_BIN_BCAST_BLOCK_SIZE);
    block.y = (unsigned) std::min<int64_t>(ne[1], CUDA_BIN_BCAST_BLOCK_SIZE / block.x);
    block.z = (unsigned) std::min<int64_t>(std::min<int64_t>(ne[2] * ne[3], 64),
                                           CUDA_BIN_BCAST_BLOCK_SIZE / block.x / block.y);
    const int64_t grid_x = (hne0 + block.x - 1) / block.x;
    const int64_t grid_y = (ne[1] + block.y - 1) / block.y;
    const int64_t grid_z = (ne[2] * ne[3] + block.z - 1) / block.z;

    if (grid_y > GGML_CUDA_MAX_GRID_YZ || grid_z > GGML_CUDA_MAX_GRID_YZ) {
        const int64_t n = ne[0] * ne[1] * ne[2] * ne[3];
        const int num_blocks = (int) ((n + CUDA_BIN_BCAST_BLOCK_SIZE - 1) / CUDA_BIN_BCAST_BLOCK_SIZE);
        GGML_CUDA_LAUNCH((k_bin_bcast_unravel<bin_op, src0_t, src1_t, dst_t>), num_blocks, CUDA_BIN_BCAST_BLOCK_SIZE,
                         0, stream, src0_dd, src1_dd, dst_dd, s);
    } else {
        const dim3 grid((unsigned) grid_x, (unsigned) grid_y, (unsigned) grid_z);
        GGML_CUDA_LAUNCH((k_bin_bcast<bin_op, src0_t, src1_t, dst_t>), grid, block, 0, stream, src0_dd, src1_dd,
                         dst_dd, s);
    }
}

template <bin_op_t bin_op>
void bin_bcast_types(const bin_types types, const bin_bcast_dims & dims, const void * src0_dd, const float * src1_dd,
                     void * dst_dd, cudaStream_t stream) {
    switch (types) {
    case bin_types::f32_f32_f32:
        launch_bin_bcast<bin_op>(dims, (const float *) src0_dd, src1_dd, (float *) dst_dd, stream);
        break;
    case bin_types::f16_f32_f16:
        launch_bin_bcast<bin_op>(dims, (const half *) src0_dd, src1_dd, (half *) dst_dd, stream);
        break;
    case bin_types::f16_f32_f32:
        launch_bin_bcast<bin_op>(dims, (const half *) src0_dd, src1_dd, (float *) dst_dd, stream);
        break;
    }
}

void ggml_cuda_op_bin_bcast(const bin_op op, const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst,
                            const void * src0_dd, const void * src1_dd, void * dst_dd, cudaStream_t stream) {
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    bin_types types;
    if (src0->type == GGML_TYPE_F32 && dst->type == GGML_TYPE_F32) {
        types = bin_types::f32_f32_f32;
    } else if (src0->type == GGML_TYPE_F16 && dst->type == GGML_TYPE_F16) {
        types = bin_types::f16_f32_f16;
    } else if (src0->type == GGML_TYPE_F16 && dst->type == GGML_TYPE_F32) {
        types = bin_types::f16_f32_f32;
    } else {
        fprintf(stderr, "%s: unsupported types: dst: %s, src0: %s, src1: %s\n", __func__, ggml_type_name(dst->type),
                ggml_type_name(src0->type), ggml_type_name(src1->type));
        GGML_ASSERT(false);
    }
    const bool contiguous = ggml_is_contiguous(src0) && ggml_is_contiguous(src1) && ggml_is_contiguous(dst);
    bin_bcast_cuda(op, types, bin_bcast_dims_of(src0, src1, dst, contiguous), src0_dd, (const float *) src1_dd,
                   dst_dd, stream);
}

void bin_bcast_node(const bin_op op, ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    cudaStream_t stream = ctx.stream();
    ggml_cuda_op_bin_bcast(op, dst->src[0], dst->src[1], dst, dst->src[0]->data, dst->src[1]->data, dst->data,
                           stream);
}

} // namespace

void bin_bcast_cuda(const bin_op op, const bin_types types, const bin_bcast_dims & dims, const void * src0_dd,
                    const float * src1_dd, void * dst_dd, cudaStream_t stream) {
    switch (op) {
    case bin_op::add:
        bin_bcast_types<op_add>(types, dims, src0_dd, src1_dd, dst_dd, stream);
        break;
    case bin_op::mul:
        bin_bcast_types<op_mul>(types, dims, src0_dd, src1_dd, dst_dd, stream);
        break;
    case bin_op::div:
        bin_bcast_types<op_div>(types, dims, src0_dd, src1_dd, dst_dd, stream);
        break;
    case bin_op::repeat:
        bin_bcast_types<op_repeat>(types, dims, src0_dd, src1_dd, dst_dd, stream);
        break;
    }
}

bool ggml_cuda_bin_bcast_supported(const ggml_tensor * src0, const ggml_tensor * src1, const ggml_tensor * dst) {
    if (src1->type != GGML_TYPE_F32) {
        return false;
    }
    const bool pair = (src0->type == GGML_TYPE_F32 && dst->type == GGML_TYPE_F32) ||
                      (src0->type == GGML_TYPE_F16 && dst->type == GGML_TYPE_F16) ||
                      (src0->type == GGML_TYPE_F16 && dst->type == GGML_TYPE_F32);
    if (!pair || !ggml_are_same_shape(src0, dst)) {
        return false;
    }
    for (int i = 0; i < 4; ++i) {
        if (src1->ne[i] <= 0 || dst->ne[i] % src1->ne[i] != 0) {
            return false;
        }
    }
    // unit dimension-0 strides, element-aligned strides, and element
    // offsets and extents within 32 bits
    for (const ggml_tensor * t : { src0, src1, dst }) {
        const size_t ts = ggml_type_size(t->type);
        if (t->nb[0] != ts || ggml_nbytes(t) / ts > INT_MAX) {
            return false;
        }
        for (int i = 1; i < 4; ++i) {
            if (t->nb[i] % ts != 0 || t->ne[i] > INT_MAX) {
                return false;
            }
        }
    }
    return true;
}

void ggml_cuda_op_add(ggml_backend_cuda_context & ctx, ggml_tensor * dst) { bin_bcast_node(bin_op::add, ctx, dst); }

void ggml_cuda_op_mul(ggml_backend_cuda_context & ctx, ggml_tensor * dst) { bin_bcast_node(bin_op::mul, ctx, dst); }

void ggml_cuda_op_div(ggml_backend_cuda_context & ctx, ggml_tensor * dst) { bin_bcast_node(bin_op::div, ctx, dst); }

void ggml_cuda_op_repeat(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    cudaStream_t stream = ctx.stream();
    ggml_cuda_op_bin_bcast(bin_op::repeat, dst, dst->src[0], dst, nullptr, dst->src[0]->data, dst->data, stream);
}

} // namespace ggml_cuda
