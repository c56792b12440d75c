// AVX2/FMA/F16C row primitives.

#include "vec.h"

#include "int8-dot-avx2.h"

#include <math.h>

namespace GGML_NS {

// The dot products keep four 8-lane accumulators, consume 32 elements a step, reduce them in a
// fixed order and finish the leftover elements in scalar code. Both half-precision dots run
// through one template, for one row or for a group. The axpy and the 32-term add update y in place
// with fused multiply-adds, and their scalar tails use fmaf to round the same way. The row
// conversions only forward to the shared row routines.
static const int GGML_F32_STEP = 32;
static const int GGML_F32_EPR  = 8;

// Float addition is not associative, so the pairing here must stay that of reduce_lanes:
// accumulators 0 with 1 and 2 with 3, then lane j with j + 4, then the last four in pairs.
static inline float reduce_4x8(__m256 a0, __m256 a1, __m256 a2, __m256 a3) {
    const __m256 r = _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3));
    // t_j = r_j + r_(j+4)
    const __m128 t = _mm_add_ps(_mm256_castps256_ps128(r), _mm256_extractf128_ps(r, 1));
    float tt[4];
    _mm_storeu_ps(tt, t);
    return (tt[0] + tt[1]) + (tt[2] + tt[3]);
}

void ggml_vec_dot_f32_f32(int n, float * s, size_t bs, const void * vx, size_t bx,
                          const void * vy, size_t by, int nrc) {
    GGML_ASSERT(nrc == 1);
    const float * x = (const float *) vx;
    const float * y = (const float *) vy;
    GGML_UNUSED(bs);
    GGML_UNUSED(bx);
    GGML_UNUSED(by);

    // With a step of 32, n = 100 gives np = 96 and leaves 4 elements to the scalar loop. The mask
    // works only because the step is a power of two.
    const int np = n > 0 ? (n & ~(GGML_F32_STEP - 1)) : 0;

    __m256 a0 = _mm256_setzero_ps();
    __m256 a1 = _mm256_setzero_ps();
    __m256 a2 = _mm256_setzero_ps();
    __m256 a3 = _mm256_setzero_ps();

    for (int i = 0; i < np; i += GGML_F32_STEP) {
        a0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 0 * GGML_F32_EPR), _mm256_loadu_ps(y + i + 0 * GGML_F32_EPR), a0);
        a1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 1 * GGML_F32_EPR), _mm256_loadu_ps(y + i + 1 * GGML_F32_EPR), a1);
        a2 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 2 * GGML_F32_EPR), _mm256_loadu_ps(y + i + 2 * GGML_F32_EPR), a2);
        a3 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 3 * GGML_F32_EPR), _mm256_loadu_ps(y + i + 3 * GGML_F32_EPR), a3);
    }

    float sum = reduce_4x8(a0, a1, a2, a3);

    for (int i = np; i < n; ++i) {
        sum += x[i] * y[i];
    }

    *s = sum;
}

namespace {

// R rows of halves, bx bytes apart, against y: each row with its own four
// accumulators in the one-row order, so each result is the one-row dot's bit
// for bit; y is widened once for all R rows, and with R > 1 the next
// group's rows are fetched ahead.
template <int R>
void dot_f16_rows(int n, float * s, const char * vx, size_t bx, const ggml_fp16_t * y, const char * next) {
    const int np = n > 0 ? (n & ~(GGML_F32_STEP - 1)) : 0;

    __m256 acc[R][4];
    for (int r = 0; r < R; r++) {
        for (int j = 0; j < 4; j++) {
            acc[r][j] = _mm256_setzero_ps();
        }
    }

    for (int i = 0; i < np; i += GGML_F32_STEP) {
        // The offset is in bytes, since the rows are addressed by byte stride: 32 halves move it
        // 64 bytes a step.
        int8_dot::prefetch_group<R>(next, bx, (size_t) i * sizeof(ggml_fp16_t));
        for (int j = 0; j < 4; j++) {
            const __m256 vy = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) (y + i + j * GGML_F32_EPR)));
            for (int r = 0; r < R; r++) {
                const ggml_fp16_t * x = (const ggml_fp16_t *) (vx + (size_t) r * bx);
                const __m256 v = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) (x + i + j * GGML_F32_EPR)));
                acc[r][j] = _mm256_fmadd_ps(v, vy, acc[r][j]);
            }
        }
    }

    // The tail runs the rows side by side: each row's sum is one chain of
    // dependent additions, and short rows (a cache's few positions) are
    // nothing but their tail.
    double sumf[R];
    for (int r = 0; r < R; r++) {
        sumf[r] = reduce_4x8(acc[r][0], acc[r][1], acc[r][2], acc[r][3]);
    }
    for (int i = np; i < n; ++i) {
        // The product is rounded to float before it is widened for the double sum, as in the
        // scalar reference; multiplying in double could change the low bits.
        const float yi = GGML_FP16_TO_FP32(y[i]);
        for (int r = 0; r < R; r++) {
            const ggml_fp16_t * x = (const ggml_fp16_t *) (vx + (size_t) r * bx);
            sumf[r] += (double) (GGML_FP16_TO_FP32(x[i]) * yi);
        }
    }
    for (int r = 0; r < R; r++) {
        s[r] = (float) sumf[r];
    }
}

} // namespace

void ggml_vec_dot_f16_f16(int n, float * s, size_t bs, const void * vx, size_t bx,
                          const void * vy, size_t by, int nrc) {
    GGML_ASSERT(nrc == 1);
    GGML_UNUSED(bs);
    GGML_UNUSED(bx);
    GGML_UNUSED(by);
    // A single row needs no stride, hence 0, and null says that no rows follow.
    dot_f16_rows<1>(n, s, (const char *) vx, 0, (const ggml_fp16_t *) vy, nullptr);
}

// Writes GGML_VEC_DOT_F16_ROWS results and reads as many rows, so a caller with fewer rows left
// must take them one by one.
void ggml_vec_dot_f16_f16_rows(int n, float * s, const void * vx, size_t bx, const void * vy, const void * next) {
    dot_f16_rows<GGML_VEC_DOT_F16_ROWS>(n, s, (const char *) vx, bx, (const ggml_fp16_t *) vy, (const char *) next);
}

void ggml_vec_fp16_to_fp32_row(const void * x, float * y, int64_t n) {
    ggml_fp16_to_fp32_row((const ggml_fp16_t *) x, y, n);
}

void ggml_vec_fp32_to_fp16_row(const float * x, void * y, int64_t n) {
    ggml_fp32_to_fp16_row(x, (ggml_fp16_t *) y, n);
}

void ggml_vec_axpy_f32(int n, float * y, const float * x, float v) {
    const __m256 vv = _mm256_set1_ps(v);
    int i = 0;
    // For n = 20 the blocks start at 0 and 8, and elements 16 to 19 go to the scalar loop.
    for (; i + GGML_F32_EPR <= n; i += GGML_F32_EPR) {
        _mm256_storeu_ps(y + i, _mm256_fmadd_ps(_mm256_loadu_ps(x + i), vv, _mm256_loadu_ps(y + i)));
    }
    for (; i < n; ++i) {
        y[i] = fmaf(x[i], v, y[i]);
    }
}

void ggml_vec_mad32_f32(int n, int xs, int vs, float * y, const float * xv, const float * vv) {
    const float * xk[32];
    __m256 vk[32];
    float sk[32];
    for (int k = 0; k < 32; k++) {
        // xs and vs count bytes, hence the char pointers: with vs = 4 the factors are consecutive
        // floats.
        xk[k] = (const float *) ((const char *) xv + (int32_t) (k * xs));
        sk[k] = *(const float *) ((const char *) vv + (int32_t) (k * vs));
        vk[k] = _mm256_set1_ps(sk[k]);
    }

    const int np = n > 0 ? (n & ~(GGML_F32_STEP - 1)) : 0;

    for (int i = 0; i < np; i += GGML_F32_STEP) {
        for (int j = 0; j < 4; j++) {
            const int o = i + j * GGML_F32_EPR;
            __m256 ay = _mm256_loadu_ps(y + o);
            // All 32 terms go into one register before the store, in increasing k, because each
            // fused step rounds and another order could give other bits.
            for (int k = 0; k < 32; k++) {
                ay = _mm256_fmadd_ps(_mm256_loadu_ps(xk[k] + o), vk[k], ay);
            }
            _mm256_storeu_ps(y + o, ay);
        }
    }

    for (int i = np; i < n; ++i) {
        float a = y[i];
        for (int k = 0; k < 32; k++) {
            a = fmaf(xk[k][i], sk[k], a);
        }
        y[i] = a;
    }
}

} // namespace GGML_NS
