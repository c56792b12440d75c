// The UNARY kernel: one element-wise activation of an F32 tensor.
//
// GELU, GELU_QUICK and SILU are evaluated at the half-precision value of the
// input through the 65,536-entry tables, split across threads; the other
// activations are computed directly on one thread.

#include "compute.h"

#include <math.h>

namespace GGML_NS {

#if GGML_GEN_GELU_BYPASS
static const float GELU_BYPASS = 10.0f; // |x| beyond which GELU is 0 or x
#endif

// -- table-lookup row primitives

// y[i] = table[half(x[i])] widened, 8 at a time; returns how many were done
// (n rounded down to a multiple of 8). The processor's widening equals the
// float table, which was filled by the same conversion.
static inline int vec_lookup8_f32(int n, float * y, const float * x, const ggml_fp16_t * table) {
    alignas(16) uint16_t idx[8];
    alignas(16) uint16_t val[8];
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(x + i), _MM_FROUND_TO_NEAREST_INT);
        _mm_store_si128((__m128i *) idx, h);
        for (int l = 0; l < 8; l++) {
            val[l] = table[idx[l]];
        }
        _mm256_storeu_ps(y + i, _mm256_cvtph_ps(_mm_load_si128((const __m128i *) val)));
    }
    return i;
}

static inline float lookup_f32(float x, const ggml_fp16_t * table) {
    return GGML_FP16_TO_FP32(table[GGML_FP32_TO_FP16(x)]);
}

#if GGML_GEN_GELU_BYPASS
static inline float gelu_f32(float x) {
    if (x <= -GELU_BYPASS) {
        return 0.0f;
    }
    if (x >= GELU_BYPASS) {
        return x;
    }
    return lookup_f32(x, table_gelu_f16);
}

void ggml_vec_gelu_f32(int n, float * y, const float * x) {
    const __m256 lo = _mm256_set1_ps(-GELU_BYPASS);
    const __m256 hi = _mm256_set1_ps(GELU_BYPASS);
    alignas(16) uint16_t idx[8];
    alignas(16) uint16_t val[8];
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256  vx = _mm256_loadu_ps(x + i);
        const __m128i h  = _mm256_cvtps_ph(vx, _MM_FROUND_TO_NEAREST_INT);
        _mm_store_si128((__m128i *) idx, h);
        for (int l = 0; l < 8; l++) {
            val[l] = table_gelu_f16[idx[l]];
        }
        __m256 r = _mm256_cvtph_ps(_mm_load_si128((const __m128i *) val));
        // beyond the bypass bounds: x itself above, 0 below (NaN takes the table)
        r = _mm256_blendv_ps(r, vx, _mm256_cmp_ps(vx, hi, _CMP_GE_OQ));
        r = _mm256_blendv_ps(r, _mm256_setzero_ps(), _mm256_cmp_ps(vx, lo, _CMP_LE_OQ));
        _mm256_storeu_ps(y + i, r);
    }
    for (; i < n; i++) {
        y[i] = gelu_f32(x[i]);
    }
}
#else
// Every input goes through the table, so that inputs beyond the half range
// give the table's value at infinity.
static inline float gelu_f32(float x) {
    return lookup_f32(x, table_gelu_f16);
}

void ggml_vec_gelu_f32(int n, float * y, const float * x) {
    int i = vec_lookup8_f32(n, y, x, table_gelu_f16);
    for (; i < n; i++) {
        y[i] = gelu_f32(x[i]);
    }
}
#endif

void ggml_vec_gelu_f32_ref(int n, float * y, const float * x) {
    for (int i = 0; i < n; i++) {
        y[i] = gelu_f32(x[i]);
    }
}

void ggml_vec_gelu_quick_f32(int n, float * y, const float * x) {
    int i = vec_lookup8_f32(n, y, x, table_gelu_quick_f16);
    for (; i < n; i++) {
        y[i] = lookup_f32(x[i], table_gelu_quick_f16);
    }
}

void ggml_vec_gelu_quick_f32_ref(int n, float * y, const float * x) {
    for (int i = 0; i < n; i++) {
        y[i] = lookup_f32(x[i], table_gelu_quick_f16);
    }
}

void ggml_vec_silu_f32(int n, float * y, const float * x) {
    int i = vec_lookup8_f32(n, y, x, table_silu_f16);
    for (; i < n; i++) {
        y[i] = lookup_f32(x[i], table_silu_f16);
    }
}

void ggml_vec_silu_f32_ref(int n, float * y, const float * x) {
    for (int i = 0; i < n; i++) {
        y[i] = lookup_f32(x[i], table_silu_f16);
    }
}

// -- the kernel

static void unary_table(const struct ggml_compute_params * params, struct ggml_tensor * dst,
                        void (*row)(int, float *, const float *)) {
    const struct ggml_tensor * src0 = dst->src[0];
    GGML_ASSERT(ggml_is_contiguous_except_dim_1(src0));
    GGML_ASSERT(ggml_is_contiguous_except_dim_1(dst));
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }
    const kernel_share sh = kernel_element_share(ggml_nrows(src0), src0->ne[0], params->ith, params->nth, false);
    for (int64_t ir = sh.ir0; ir < sh.ir1; ir += sh.step) {
        row((int) (sh.i1 - sh.i0), (float *) kernel_row(dst, ir) + sh.i0, (const float *) kernel_row(src0, ir) + sh.i0);
    }
}

static inline float flip_sign(float x, uint32_t mask, uint32_t flip) {
    uint32_t u;
    memcpy(&u, &x, sizeof(u));
    u = (u & mask) ^ flip;
    memcpy(&x, &u, sizeof(u));
    return x;
}

// The rows of the unary table that every generation has (the current
// generation's own are in unary-hard.cpp).
static void unary_abs(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    kernel_unary_direct(params, dst, [](float x) { return flip_sign(x, 0x7fffffffu, 0); });
}

static void unary_sgn(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    kernel_unary_direct(params, dst, [](float x) { return x > 0.0f ? 1.0f : (x < 0.0f ? -1.0f : 0.0f); });
}

static void unary_neg(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    kernel_unary_direct(params, dst, [](float x) { return flip_sign(x, 0xffffffffu, 0x80000000u); });
}

static void unary_step(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    kernel_unary_direct(params, dst, [](float x) { return x > 0.0f ? 1.0f : 0.0f; });
}

static void unary_tanh(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    kernel_unary_direct(params, dst, [](float x) { return tanhf(x); });
}

static void unary_elu(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    kernel_unary_direct(params, dst, [](float x) { return x > 0.0f ? x : expf(x) - 1.0f; });
}

static void unary_relu(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
#if GGML_GEN_RELU_POSITIVE_ZERO
    kernel_unary_direct(params, dst, [](float x) { return x > 0.0f ? x : 0.0f; });
#else
    // only negative values become 0: -0 and NaN pass through
    kernel_unary_direct(params, dst, [](float x) { return x < 0.0f ? 0.0f : x; });
#endif
}

static void unary_gelu(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    unary_table(params, dst, ggml_vec_gelu_f32);
}

static void unary_gelu_quick(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    unary_table(params, dst, ggml_vec_gelu_quick_f32);
}

static void unary_silu(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    unary_table(params, dst, ggml_vec_silu_f32);
}

static const ggml_kernel_t UNARY_KERNELS[] = {
#define GGML_UNARY_OP(code, name, tasks, kernel) kernel,
#include GGML_OP_TABLE
#undef GGML_UNARY_OP
};
static_assert(sizeof(UNARY_KERNELS) / sizeof(UNARY_KERNELS[0]) == GGML_UNARY_OP_COUNT,
              "one kernel per unary operation");

void ggml_compute_unary(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    const enum ggml_unary_op op = ggml_get_unary_op(dst);
    if ((uint32_t) op >= GGML_UNARY_OP_COUNT) {
        GGML_ASSERT(false);
    }
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    GGML_ASSERT(dst->type == GGML_TYPE_F32);

    UNARY_KERNELS[op](params, dst);
}

} // namespace GGML_NS
