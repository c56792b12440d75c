// CPY, DUP and CONT: element i of the source in its logical order goes to
// element i of the destination in its logical order, whatever the shapes
// and strides of either; F32 and F16 convert into each other, and F32 goes
// into q8_0, q4_0, q4_1, q5_0, q5_1 or iq4_nl one 32-value block per
// thread (each group of 32 source values contiguous). Coordinates are
// computed in 64 bits. A block holding a value that is not finite is stored
// as the block of zeros, as the CPU's quantizers store it.

#include "ggml-cuda-ops.cuh"
#include "ggml-cuda-kernels.cuh"
#include "ggml-cuda-blocks.cuh"
#include "ggml-cuda-index.cuh"

#include <climits>
#include <cstdio>

namespace ggml_cuda {

namespace {

constexpr int CUDA_CPY_BLOCK_SIZE = 32;

using cpy_kernel_t = void (*)(const char * cx, char * cdst);

__device__ void cpy_1_f32_f32(const char * cxi, char * cdsti) { *(float *) cdsti = *(const float *) cxi; }
__device__ void cpy_1_f32_f16(const char * cxi, char * cdsti) { *(half *) cdsti = __float2half(*(const float *) cxi); }
__device__ void cpy_1_f16_f16(const char * cxi, char * cdsti) { *(half *) cdsti = *(const half *) cxi; }
__device__ void cpy_1_f16_f32(const char * cxi, char * cdsti) { *(float *) cdsti = __half2float(*(const half *) cxi); }

template <cpy_kernel_t cpy_1> __global__ void cpy_f32_f16(const char * cx, char * cdst, const cpy_shape s) {
    const int64_t i = (int64_t) blockDim.x * blockIdx.x + threadIdx.x;
    if (i >= s.ne) {
        return;
    }
    const int64_t x_offset = element_offset(i, s.ne00, s.ne01, s.ne02, s.nb00, s.nb01, s.nb02, s.nb03);
    const int64_t dst_offset = element_offset(i, s.ne10, s.ne11, s.ne12, s.nb10, s.nb11, s.nb12, s.nb13);
    cpy_1(cx + x_offset, cdst + dst_offset);
}

__device__ __forceinline__ bool is_finite(const float v) {
    return (__float_as_uint(v) & 0x7f800000u) != 0x7f800000u;
}

// The 32 values to quantize: the source's, or zeros when one of them is
// not finite.
__device__ __forceinline__ void load_block(const char * cxi, float * x) {
    const float * xi = (const float *) cxi;
    bool finite = true;
    for (int j = 0; j < 32; ++j) {
        x[j] = xi[j];
        finite = finite && is_finite(x[j]);
    }
    if (!finite) {
        for (int j = 0; j < 32; ++j) {
            x[j] = 0.0f;
        }
    }
}

// The value of largest magnitude, with its sign; the first of equal
// magnitudes.
__device__ __forceinline__ float signed_absmax(const float * x) {
    float amax = 0.0f;
    float vmax = 0.0f;
    for (int j = 0; j < 32; ++j) {
        if (amax < fabsf(x[j])) {
            amax = fabsf(x[j]);
            vmax = x[j];
        }
    }
    return vmax;
}

__device__ __forceinline__ void min_max(const float * x, float & vmin, float & vmax) {
    vmin = 3.4028235e38f;
    vmax = -3.4028235e38f;
    for (int j = 0; j < 32; ++j) {
        vmin = x[j] < vmin ? x[j] : vmin;
        vmax = x[j] > vmax ? x[j] : vmax;
    }
}

// Float to integer toward zero, reduced to 8 bits as the CPU's quantizers
// reduce it, and at most `top`.
__device__ __forceinline__ int quant_at_most(const float v, const int top) {
    const int q = (int) (int8_t) (int) v;
    return q < top ? q : top;
}

__device__ void cpy_blck_f32_q8_0(const char * cxi, char * cdsti) {
    block_q8_0 * dsti = (block_q8_0 *) cdsti;
    float x[32];
    load_block(cxi, x);
    float amax = 0.0f;
    for (int j = 0; j < QK8_0; ++j) {
        amax = fmaxf(amax, fabsf(x[j]));
    }
    const float d = amax / ((1 << 7) - 1);
    const float id = d ? 1.0f / d : 0.0f;
    dsti->d = __float2half(d);
    for (int j = 0; j < QK8_0; ++j) {
        dsti->qs[j] = (int8_t) roundf(x[j] * id);
    }
}

__device__ void cpy_blck_f32_q4_0(const char * cxi, char * cdsti) {
    block_q4_0 * dsti = (block_q4_0 *) cdsti;
    float x[32];
    load_block(cxi, x);
    const float d = signed_absmax(x) / -8;
    const float id = d ? 1.0f / d : 0.0f;
    dsti->d = __float2half(d);
    for (int j = 0; j < QK4_0 / 2; ++j) {
        const int q0 = quant_at_most(x[j] * id + 8.5f, 15);
        const int q1 = quant_at_most(x[j + QK4_0 / 2] * id + 8.5f, 15);
        dsti->qs[j] = (uint8_t) ((q0 & 0xF) | ((q1 & 0xF) << 4));
    }
}

__device__ void cpy_blck_f32_q4_1(const char * cxi, char * cdsti) {
    block_q4_1 * dsti = (block_q4_1 *) cdsti;
    float x[32];
    load_block(cxi, x);
    float vmin, vmax;
    min_max(x, vmin, vmax);
    const float d = (vmax - vmin) / ((1 << 4) - 1);
    const float id = d ? 1.0f / d : 0.0f;
    dsti->d = __float2half(d);
    dsti->m = __float2half(vmin);
    for (int j = 0; j < QK4_1 / 2; ++j) {
        const int q0 = quant_at_most((x[j] - vmin) * id + 0.5f, 15);
        const int q1 = quant_at_most((x[j + QK4_1 / 2] - vmin) * id + 0.5f, 15);
        dsti->qs[j] = (uint8_t) ((q0 & 0xF) | ((q1 & 0xF) << 4));
    }
}

__device__ __forceinline__ void store_q5(const int * q, uint8_t * qs, uint8_t * qh_bytes) {
    uint32_t qh = 0;
    for (int j = 0; j < 16; ++j) {
        qs[j] = (uint8_t) ((q[j] & 0xF) | ((q[j + 16] & 0xF) << 4));
        qh |= ((uint32_t) (q[j] >> 4) & 1u) << j;
        qh |= ((uint32_t) (q[j + 16] >> 4) & 1u) << (j + 16);
    }
    for (int b = 0; b < 4; ++b) {
        qh_bytes[b] = (uint8_t) (qh >> (8 * b));
    }
}

__device__ void cpy_blck_f32_q5_0(const char * cxi, char * cdsti) {
    block_q5_0 * dsti = (block_q5_0 *) cdsti;
    float x[32];
    load_block(cxi, x);
    const float d = signed_absmax(x) / -16;
    const float id = d ? 1.0f / d : 0.0f;
    dsti->d = __float2half(d);
    int q[32];
    for (int j = 0; j < 32; ++j) {
        q[j] = quant_at_most(x[j] * id + 16.5f, 31);
    }
    store_q5(q, dsti->qs, dsti->qh);
}

__device__ void cpy_blck_f32_q5_1(const char * cxi, char * cdsti) {
    block_q5_1 * dsti = (block_q5_1 *) cdsti;
    float x[32];
    load_block(cxi, x);
    float vmin, vmax;
    min_max(x, vmin, vmax);
    const float d = (vmax - vmin) / ((1 << 5) - 1);
    const float id = d ? 1.0f / d : 0.0f;
    dsti->d = __float2half(d);
    dsti->m = __float2half(vmin);
    int q[32];
    for (int j = 0; j < 32; ++j) {
        q[j] = quant_at_most((x[j] - vmin) * id + 0.5f, 31);
    }
    store_q5(q, dsti->qs, dsti->qh);
}

// The nearest codebook entry; a value halfway between two entries takes
// the upper one.
__device__ __forceinline__ int best_index_iq4nl(const float x) {
    if (x <= kvalues_iq4nl[0]) {
        return 0;
    }
    if (x >= kvalues_iq4nl[15]) {
        return 15;
    }
    int ml = 0, mu = 15;
    while (mu - ml > 1) {
        const int mav = (ml + mu) / 2;
        if (x < kvalues_iq4nl[mav]) {
            mu = mav;
        } else {
            ml = mav;
        }
    }
    return x - kvalues_iq4nl[mu - 1] < kvalues_iq4nl[mu] - x ? mu - 1 : mu;
}

__device__ void cpy_blck_f32_iq4_nl(const char * cxi, char * cdsti) {
    block_iq4_nl * dsti = (block_iq4_nl *) cdsti;
    float x[32];
    load_block(cxi, x);
    const float d = signed_absmax(x) / kvalues_iq4nl[0];
    const float id = d ? 1.0f / d : 0.0f;
    float sumqx = 0.0f, sumq2 = 0.0f;
    for (int j = 0; j < QK4_NL / 2; ++j) {
        const float x0 = x[j] * id;
        const float x1 = x[QK4_NL / 2 + j] * id;
        const int xi0 = best_index_iq4nl(x0);
        const int xi1 = best_index_iq4nl(x1);
        dsti->qs[j] = (uint8_t) (xi0 | (xi1 << 4));
        const float v0 = kvalues_iq4nl[xi0];
        const float v1 = kvalues_iq4nl[xi1];
        const float w0 = x[j] * x[j];
        const float w1 = x[QK4_NL / 2 + j] * x[QK4_NL / 2 + j];
        sumqx += w0 * v0 * x[j] + w1 * v1 * x[QK4_NL / 2 + j];
        sumq2 += w0 * v0 * v0 + w1 * v1 * v1;
    }
    dsti->d = __float2half(sumq2 > 0 ? sumqx / sumq2 : d);
}

template <cpy_kernel_t cpy_blck, int qk> __global__ void cpy_f32_q(const char * cx, char * cdst, const cpy_shape s) {
    const int64_t i = ((int64_t) blockDim.x * blockIdx.x + threadIdx.x) * qk;
    if (i >= s.ne) {
        return;
    }
    const int64_t x_offset = element_offset(i, s.ne00, s.ne01, s.ne02, s.nb00, s.nb01, s.nb02, s.nb03);
    const int64_t i13 = i / (s.ne10 * s.ne11 * s.ne12);
    const int64_t i12 = (i - i13 * s.ne10 * s.ne11 * s.ne12) / (s.ne10 * s.ne11);
    const int64_t i11 = (i - i13 * s.ne10 * s.ne11 * s.ne12 - i12 * s.ne10 * s.ne11) / s.ne10;
    const int64_t i10 = i - i13 * s.ne10 * s.ne11 * s.ne12 - i12 * s.ne10 * s.ne11 - i11 * s.ne10;
    const int64_t dst_offset = (i10 / qk) * s.nb10 + i11 * s.nb11 + i12 * s.nb12 + i13 * s.nb13;
    cpy_blck(cx + x_offset, cdst + dst_offset);
}

template <cpy_kernel_t cpy_1> void launch_cpy_1(const char * cx, char * cdst, const cpy_shape & s, cudaStream_t stream) {
    const int num_blocks = (int) ((s.ne + CUDA_CPY_BLOCK_SIZE - 1) / CUDA_CPY_BLOCK_SIZE);
    GGML_CUDA_LAUNCH(cpy_f32_f16<cpy_1>, num_blocks, CUDA_CPY_BLOCK_SIZE, 0, stream, cx, cdst, s);
}

template <cpy_kernel_t cpy_blck>
void launch_cpy_q(const char * cx, char * cdst, const cpy_shape & s, cudaStream_t stream) {
    const int num_blocks = (int) (s.ne / 32);
    GGML_CUDA_LAUNCH((cpy_f32_q<cpy_blck, 32>), num_blocks, 1, 0, stream, cx, cdst, s);
}

// Each group of 32 source values lies in one dense source row, and each
// block in one destination row.
bool blocks_dense(const ggml_tensor * src0, const ggml_tensor * src1) {
    return src0->nb[0] == sizeof(float) && src0->ne[0] % 32 == 0 && src1->ne[0] % 32 == 0 &&
           src1->nb[0] == ggml_type_size(src1->type);
}

} // namespace

void cpy_cuda(const cpy_pair pair, const char * cx, char * cdst, const cpy_shape & s, cudaStream_t stream) {
    switch (pair) {
    case cpy_pair::f32_f32:
        launch_cpy_1<cpy_1_f32_f32>(cx, cdst, s, stream);
        break;
    case cpy_pair::f32_f16:
        launch_cpy_1<cpy_1_f32_f16>(cx, cdst, s, stream);
        break;
    case cpy_pair::f16_f16:
        launch_cpy_1<cpy_1_f16_f16>(cx, cdst, s, stream);
        break;
    case cpy_pair::f16_f32:
        launch_cpy_1<cpy_1_f16_f32>(cx, cdst, s, stream);
        break;
    case cpy_pair::f32_q8_0:
        launch_cpy_q<cpy_blck_f32_q8_0>(cx, cdst, s, stream);
        break;
    case cpy_pair::f32_q4_0:
        launch_cpy_q<cpy_blck_f32_q4_0>(cx, cdst, s, stream);
        break;
    case cpy_pair::f32_q4_1:
        launch_cpy_q<cpy_blck_f32_q4_1>(cx, cdst, s, stream);
        break;
    case cpy_pair::f32_q5_0:
        launch_cpy_q<cpy_blck_f32_q5_0>(cx, cdst, s, stream);
        break;
    case cpy_pair::f32_q5_1:
        launch_cpy_q<cpy_blck_f32_q5_1>(cx, cdst, s, stream);
        break;
    case cpy_pair::f32_iq4_nl:
        launch_cpy_q<cpy_blck_f32_iq4_nl>(cx, cdst, s, stream);
        break;
    }
}

bool ggml_cuda_cpy_supported(const ggml_tensor * src0, const ggml_tensor * src1) {
    if (ggml_nelements(src0) != ggml_nelements(src1) || ggml_nbytes(src0) > INT_MAX || ggml_nbytes(src1) > INT_MAX) {
        return false;
    }
    const ggml_type a = src0->type;
    const ggml_type b = src1->type;
    if ((a == GGML_TYPE_F32 || a == GGML_TYPE_F16) && (b == GGML_TYPE_F32 || b == GGML_TYPE_F16)) {
        return true;
    }
    switch (b) {
    case GGML_TYPE_Q8_0:
    case GGML_TYPE_Q4_0:
    case GGML_TYPE_Q4_1:
    case GGML_TYPE_Q5_0:
    case GGML_TYPE_Q5_1:
    case GGML_TYPE_IQ4_NL:
        return a == GGML_TYPE_F32 && blocks_dense(src0, src1);
    default:
        return false;
    }
}

void ggml_cuda_cpy(ggml_backend_cuda_context & ctx, const ggml_tensor * src0, ggml_tensor * src1) {
    const int64_t ne = ggml_nelements(src0);
    GGML_ASSERT(ne == ggml_nelements(src1));
    GGML_ASSERT(ggml_nbytes(src0) <= INT_MAX);
    GGML_ASSERT(ggml_nbytes(src1) <= INT_MAX);

    const cpy_shape s = cpy_shape_of(src0, src1);

    cudaStream_t stream = ctx.stream();
    const char * cx = (const char *) src0->data;
    char * cdst = (char *) src1->data;

    const ggml_type a = src0->type;
    const ggml_type b = src1->type;
    if (a == GGML_TYPE_F32 && b == GGML_TYPE_F32) {
        cpy_cuda(cpy_pair::f32_f32, cx, cdst, s, stream);
    } else if (a == GGML_TYPE_F32 && b == GGML_TYPE_F16) {
        cpy_cuda(cpy_pair::f32_f16, cx, cdst, s, stream);
    } else if (a == GGML_TYPE_F32 && b == GGML_TYPE_Q8_0) {
        GGML_ASSERT(ne % QK8_0 == 0);
        cpy_cuda(cpy_pair::f32_q8_0, cx, cdst, s, stream);
    } else if (a == GGML_TYPE_F32 && b == GGML_TYPE_Q4_0) {
        GGML_ASSERT(ne % QK4_0 == 0);
        cpy_cuda(cpy_pair::f32_q4_0, cx, cdst, s, stream);
    } else if (a == GGML_TYPE_F32 && b == GGML_TYPE_Q4_1) {
        GGML_ASSERT(ne % QK4_1 == 0);
        cpy_cuda(cpy_pair::f32_q4_1, cx, cdst, s, stream);
    } else if (a == GGML_TYPE_F32 && b == GGML_TYPE_Q5_0) {
        GGML_ASSERT(ne % QK5_0 == 0);
        cpy_cuda(cpy_pair::f32_q5_0, cx, cdst, s, stream);
    } else if (a == GGML_TYPE_F32 && b == GGML_TYPE_IQ4_NL) {
        GGML_ASSERT(ne % QK4_NL == 0);
        cpy_cuda(cpy_pair::f32_iq4_nl, cx, cdst, s, stream);
    } else if (a == GGML_TYPE_F32 && b == GGML_TYPE_Q5_1) {
        GGML_ASSERT(ne % QK5_1 == 0);
        cpy_cuda(cpy_pair::f32_q5_1, cx, cdst, s, stream);
    } else if (a == GGML_TYPE_F16 && b == GGML_TYPE_F16) {
        cpy_cuda(cpy_pair::f16_f16, cx, cdst, s, stream);
    } else if (a == GGML_TYPE_F16 && b == GGML_TYPE_F32) {
        cpy_cuda(cpy_pair::f16_f32, cx, cdst, s, stream);
    } else {
        fprintf(stderr, "%s: unsupported type combination (%s to %s)\n", __func__, ggml_type_name(a),
                ggml_type_name(b));
        GGML_ASSERT(false);
    }
}

void ggml_cuda_dup(ggml_backend_cuda_context & ctx, ggml_tensor * dst) { ggml_cuda_cpy(ctx, dst->src[0], dst); }

} // namespace ggml_cuda
