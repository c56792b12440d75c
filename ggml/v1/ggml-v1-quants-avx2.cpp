// AVX2 dots of two first-generation 4-bit rows (all scales of a row ahead
// of its packed values; byte j holds values 2j and 2j + 1 of a block), on
// the shared int8 core. Each gives the bits of its scalar twin in
// ggml-v1-quants.cpp.

#include "ggml-v1-kernels.h"

#include "int8-dot-avx2.h"

#include <immintrin.h>

namespace ggml_v1 {

using namespace int8_dot;

void vec_dot_q4_0(int n, float * s, const void * x, const void * y) {
    const int       nb = n / 32;
    const float *   dx = (const float *) x;
    const float *   dy = (const float *) y;
    const uint8_t * qx = (const uint8_t *) (dx + nb);
    const uint8_t * qy = (const uint8_t *) (dy + nb);
    const __m256i   k8 = _mm256_set1_epi8(8);
    float sum = 0.0f;
    for (int b = 0; b < nb; ++b) {
        const __m256i bx = _mm256_sub_epi8(bytes_from_nibbles_32_interleaved(qx + 16 * b), k8);
        const __m256i by = _mm256_sub_epi8(bytes_from_nibbles_32_interleaved(qy + 16 * b), k8);
        const int isum   = hsum_i32_8(mul_sum_i8_pairs_int(bx, by));
        sum += dx[b] * dy[b] * (float) isum;
    }
    *s = sum;
}

// Eight values of a block, widened from bytes and reconstructed d * q + m.
static __m256 values_8(__m128i bytes8, __m256 d, __m256 m) {
    return _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes8)), d, m);
}

void vec_dot_q4_1(int n, float * s, const void * x, const void * y) {
    const int       nb = n / 32;
    const float *   mx = (const float *) x;
    const float *   dx = mx + nb;
    const float *   my = (const float *) y;
    const float *   dy = my + nb;
    const uint8_t * qx = (const uint8_t *) (dx + nb);
    const uint8_t * qy = (const uint8_t *) (dy + nb);
    __m256 acc[4] = { _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps() };
    for (int b = 0; b < nb; ++b) {
        const __m256i bx  = bytes_from_nibbles_32_interleaved(qx + 16 * b);
        const __m256i by  = bytes_from_nibbles_32_interleaved(qy + 16 * b);
        const __m256  vdx = _mm256_set1_ps(dx[b]), vmx = _mm256_set1_ps(mx[b]);
        const __m256  vdy = _mm256_set1_ps(dy[b]), vmy = _mm256_set1_ps(my[b]);
        const __m128i x_lo = _mm256_castsi256_si128(bx), x_hi = _mm256_extracti128_si256(bx, 1);
        const __m128i y_lo = _mm256_castsi256_si128(by), y_hi = _mm256_extracti128_si256(by, 1);
        const __m128i xs[4] = { x_lo, _mm_srli_si128(x_lo, 8), x_hi, _mm_srli_si128(x_hi, 8) };
        const __m128i ys[4] = { y_lo, _mm_srli_si128(y_lo, 8), y_hi, _mm_srli_si128(y_hi, 8) };
        for (int k = 0; k < 4; ++k) {
            const __m256 p = _mm256_mul_ps(values_8(xs[k], vdx, vmx), values_8(ys[k], vdy, vmy));
            acc[k] = _mm256_add_ps(acc[k], p);
        }
    }
    *s = hsum_float_8(_mm256_add_ps(_mm256_add_ps(acc[0], acc[1]), _mm256_add_ps(acc[2], acc[3])));
}

} // namespace ggml_v1
