// The F32 and F16 dot products and multiply-adds of the first generation's
// matrix product. The dots accumulate the first 32 * (n / 32) products in
// four 8-lane fused multiply-add accumulators and add the tail products in
// double precision (this generation's tail rule for both types); a scalar
// twin of each vector loop sits beside it.

#include "ggml-v1-kernels.h"

#include <math.h>

#include <immintrin.h>

namespace ggml_v1 {

static float hsum(__m256 v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s        = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s        = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

// The accumulators are summed pairwise (0+1, 2+3, then both) before the
// horizontal sum, as in the scalar twin.
template <class Load> static float dot_blocks(int np, Load load) {
    __m256 acc[4] = { _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps() };
    for (int i = 0; i < np; i += 32) {
        for (int k = 0; k < 4; ++k) {
            __m256 a, b;
            load(i + 8 * k, &a, &b);
            acc[k] = _mm256_fmadd_ps(a, b, acc[k]);
        }
    }
    return hsum(_mm256_add_ps(_mm256_add_ps(acc[0], acc[1]), _mm256_add_ps(acc[2], acc[3])));
}

void vec_dot_f32(int n, float * s, const float * x, const float * y) {
    const int np  = n & ~31;
    float     sum = dot_blocks(np, [&](int i, __m256 * a, __m256 * b) {
        *a = _mm256_loadu_ps(x + i);
        *b = _mm256_loadu_ps(y + i);
    });
    double tail = sum;
    for (int i = np; i < n; ++i) {
        tail += (double) (x[i] * y[i]);
    }
    *s = (float) tail;
}

void vec_dot_f16(int n, float * s, const ggml_v1_fp16_t * x, const ggml_v1_fp16_t * y) {
    const int np  = n & ~31;
    float     sum = dot_blocks(np, [&](int i, __m256 * a, __m256 * b) {
        *a = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) (x + i)));
        *b = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) (y + i)));
    });
    double tail = sum;
    for (int i = np; i < n; ++i) {
        tail += (double) (ggml_v1_table_f32_f16[x[i]] * ggml_v1_table_f32_f16[y[i]]);
    }
    *s = (float) tail;
}

float vec_dot_f32_ref(int n, const float * x, const float * y) {
    const int np = n & ~31;
    float     lanes[4][8] = {};
    for (int i = 0; i < np; i += 32) {
        for (int k = 0; k < 4; ++k) {
            for (int l = 0; l < 8; ++l) {
                lanes[k][l] = fmaf(x[i + 8 * k + l], y[i + 8 * k + l], lanes[k][l]);
            }
        }
    }
    float v[8];
    for (int l = 0; l < 8; ++l) {
        v[l] = (lanes[0][l] + lanes[1][l]) + (lanes[2][l] + lanes[3][l]);
    }
    const float h = ((v[0] + v[4]) + (v[2] + v[6])) + ((v[1] + v[5]) + (v[3] + v[7]));
    double tail = h;
    for (int i = np; i < n; ++i) {
        tail += (double) (x[i] * y[i]);
    }
    return (float) tail;
}

void vec_mad_f32(int n, float * y, const float * x, float v) {
    const int    np = n & ~7;
    const __m256 vv = _mm256_set1_ps(v);
    for (int i = 0; i < np; i += 8) {
        _mm256_storeu_ps(y + i, _mm256_fmadd_ps(_mm256_loadu_ps(x + i), vv, _mm256_loadu_ps(y + i)));
    }
    for (int i = np; i < n; ++i) {
        y[i] = fmaf(x[i], v, y[i]);
    }
}

// Rounded to half at every update; only whole 32-value blocks are updated.
void vec_mad_f16(int n, ggml_v1_fp16_t * y, const ggml_v1_fp16_t * x, float v) {
    const int np = n & ~31;
    for (int i = 0; i < np; ++i) {
        y[i] = fp32_to_fp16(fmaf(ggml_v1_table_f32_f16[x[i]], v, ggml_v1_table_f32_f16[y[i]]));
    }
    if (np != n) {
        GGML_V1_ASSERT(false);
    }
}

} // namespace ggml_v1
