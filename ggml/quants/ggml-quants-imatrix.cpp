// Importance-matrix paths: the weighted fits of the legacy blocks and the
// k-quant super-blocks, the weighted k-quant rows, and the chunk quantizers
// (nrows rows of n_per_row values). Without an importance matrix a chunk is
// the reference row quantizer over all its values; with one, every row is
// fitted with the same per-column weights.
//
// A block whose weights are unusable (negative, not finite, or all zero, as
// for the columns of an unused expert) or whose weighted fit finds no finite
// scale takes the unweighted fit; a block holding a non-finite value is
// stored as the fit of zeros.

#include "ggml-quants.h"

#include <math.h>

namespace GGML_NS {

// Each weighted fit returns false when it finds no finite scale; the block
// then takes the unweighted fit.

// ---- legacy blocks: weight j = qw[j] * sqrt(sigma2 + x[j]^2) ----

static void legacy_weights(const float * x, const float * qw, float sigma2, float * w) {
    // The length 32 is fixed here, so the callers' buffer w must hold 32 floats. Adding sigma2
    // under the root keeps small values in play: with sigma2 = 9 and qw = 2, x = 4 weighs 2 * 5 =
    // 10 and x = 0 still weighs 2 * 3 = 6.
    for (int j = 0; j < 32; j++) {
        w[j] = qw[j] * sqrtf(sigma2 + x[j] * x[j]);
    }
}

// The block is written after the scale has passed its check, so a false return leaves y untouched
// for the unweighted fit.
static bool fit_q4_0_weighted(const float * x, block_q4_0 * y, const float * qw, float sigma2) {
    float w[QK4_0];
    uint8_t L[QK4_0];
    legacy_weights(x, qw, sigma2, w);
    // The limit 8 is half of the 16 codes a nibble can hold. The search returns the scale and
    // leaves one code per value in L.
    const float d = search_scale_symmetric(QK4_0, 8, x, L, w);
    if (!isfinite(d)) return false;
    y->d = GGML_FP32_TO_FP16(d);
    pack_nibbles(L, y->qs);
    return true;
}

// Same steps as the q4_0 fit with twice the codes: the limit 16 stands for 32 codes, which take
// five bits.
static bool fit_q5_0_weighted(const float * x, block_q5_0 * y, const float * qw, float sigma2) {
    float w[QK5_0];
    uint8_t L[QK5_0];
    legacy_weights(x, qw, sigma2, w);
    const float d = search_scale_symmetric(QK5_0, 16, x, L, w);
    if (!isfinite(d)) return false;
    y->d = GGML_FP32_TO_FP16(d);
    pack_nibbles(L, y->qs);
    // A code from 16 to 31 does not fit a nibble, so its top bit is kept in qh: code 21 is 16 + 5,
    // a set bit here and a 5 in qs.
    pack_fifth_bits(L, y->qh);
    return true;
}

// Here the codes run from 0 to 15 above a stored minimum, so the search yields two numbers, the
// scale as its result and the negated minimum through neg_min.
static bool fit_q4_1_weighted(const float * x, block_q4_1 * y, const float * qw, float sigma2) {
    float w[QK4_1];
    uint8_t L[QK4_1];
    uint8_t Laux[QK4_1];
    legacy_weights(x, qw, sigma2, w);
    float neg_min;
    const float d = search_scale_min(QK4_1, 15, x, w, L, &neg_min, Laux, -0.9f, 0.05f, 36, false);
    // Both numbers go into the block, and either one being infinite or NaN would spoil all 32
    // decoded values, so both are tested before anything is written.
    if (!isfinite(d) || !isfinite(neg_min)) return false;
    y->d = GGML_FP32_TO_FP16(d);
    // The search hands back the minimum with its sign flipped, and the block stores the real one:
    // neg_min = 0.5 becomes m = -0.5. The k-quant blocks keep the flipped sign instead and
    // subtract when decoding.
    y->m = GGML_FP32_TO_FP16(-neg_min);
    pack_nibbles(L, y->qs);
    return true;
}

static bool fit_q5_1_weighted(const float * x, block_q5_1 * y, const float * qw, float sigma2) {
    float w[QK5_1];
    uint8_t L[QK5_1];
    uint8_t Laux[QK5_1];
    legacy_weights(x, qw, sigma2, w);
    float neg_min;
    // 31 is the largest five-bit code. The remaining search settings equal those of the q4_1 fit.
    const float d = search_scale_min(QK5_1, 31, x, w, L, &neg_min, Laux, -0.9f, 0.05f, 36, false);
    if (!isfinite(d) || !isfinite(neg_min)) return false;
    y->d = GGML_FP32_TO_FP16(d);
    y->m = GGML_FP32_TO_FP16(-neg_min);
    pack_nibbles(L, y->qs);
    pack_fifth_bits(L, y->qh);
    return true;
}

#define GGML_LEGACY_WEIGHTED_BLOCK(t)                                                                 \
    static void quantize_block_##t##_weighted(const float * x, block_##t * y, const float * qw, float sigma2) { \
        if (all_finite(x, 32) && weights_usable(qw, 32) && fit_##t##_weighted(x, y, qw, sigma2)) {     \
            return;                                                                                    \
        }                                                                                              \
        quantize_block_##t##_reference(x, y);                                                          \
    }

// The generated block functions test the values, then the weights, then run the fit, and stop at
// the first failure, so the fit never sees unusable input. They do not test qw for null; the
// legacy chunk functions call them just when a matrix was given.
GGML_LEGACY_WEIGHTED_BLOCK(q4_0)
GGML_LEGACY_WEIGHTED_BLOCK(q4_1)
GGML_LEGACY_WEIGHTED_BLOCK(q5_0)
GGML_LEGACY_WEIGHTED_BLOCK(q5_1)
#undef GGML_LEGACY_WEIGHTED_BLOCK

// ---- k-quant super-blocks ----

static bool fit_q2_K_weighted(const float * x, block_q2_K * y, const float * qw) {
    // L holds one code per value, c and m one four-bit scale and minimum code per sub-block of 16
    // values. Laux is working space for the search.
    uint8_t L[QK_K], Laux[16], c[16], m[16];
    float weight[16], sw[16], scales[16], mins[16];
    float sum_x2 = 0.0f;
    for (int j = 0; j < QK_K; ++j) sum_x2 += x[j] * x[j];
    // This is the plain mean square of the super-block; the q3_K, q4_K and q5_K fits use twice
    // that.
    const float sigma2 = sum_x2 / QK_K;
    for (int j = 0; j < QK_K / 16; ++j) {
        float sumw = 0.0f;
        for (int l = 0; l < 16; ++l) {
            weight[l] = qw[16 * j + l] * sqrtf(sigma2 + x[16 * j + l] * x[16 * j + l]);
            sumw += weight[l];
        }
        // The summed weight of a sub-block becomes the weight of its scale and minimum in the
        // second stage, so sub-blocks that matter more pull the shared super-scales towards
        // themselves.
        sw[j] = sumw;
        scales[j] = search_scale_min(16, 3, x + 16 * j, weight, L + 16 * j, &mins[j], Laux, -0.9f, 0.05f,
                                     36, false);
    }
    // Second stage: the 16 scales are themselves quantized to codes 0 to 15 under one super-scale,
    // so that scale j is stored as about dm * c[j]. The minimums get the same treatment with mm.
    const float dm = search_scale_positive(16, 15, scales, c, sw);
    const float mm = search_scale_positive(16, 15, mins, m, sw);
    y->d    = GGML_FP32_TO_FP16(dm);
    y->dmin = GGML_FP32_TO_FP16(mm);
    // The test is made on the converted halves because a finite float can still overflow a half:
    // 70000 turns into infinity. On failure d and dmin are already written, which does no harm
    // because the reference fit rewrites the whole block.
    if (!half_is_finite(y->d) || !half_is_finite(y->dmin)) return false;
    // The encoder reads d and dmin back from y, so they have to be stored before this call.
    encode_q2_K(x, y, c, m, L);
    return true;
}

static bool fit_q3_K_weighted(const float * x, block_q3_K * y, const float * qw) {
    uint8_t L[QK_K], c[16];
    float weight[16], sw[16], scales[16];
    float sum_x2 = 0.0f;
    for (int j = 0; j < QK_K; ++j) sum_x2 += x[j] * x[j];
    const float sigma2 = 2 * sum_x2 / QK_K;
    for (int j = 0; j < QK_K / 16; ++j) {
        float sumw = 0.0f;
        for (int l = 0; l < 16; ++l) {
            weight[l] = qw[16 * j + l] * sqrtf(sigma2 + x[16 * j + l] * x[16 * j + l]);
            sumw += weight[l];
        }
        sw[j] = sumw;
        // The limit 4 stands for the eight codes of a three-bit value. A scale found here can be
        // negative, which is why the next stage is a symmetric search as well.
        scales[j] = search_scale_symmetric(16, 4, x + 16 * j, L + 16 * j, weight);
    }
    // The limit 32 gives six-bit codes from 0 to 63, where 32 means a scale of zero; decoding
    // subtracts 32 again.
    const float d = search_scale_symmetric(16, 32, scales, c, sw);
    y->d = GGML_FP32_TO_FP16(d);
    if (!half_is_finite(y->d)) return false;
    encode_q3_K(x, y, c, L);
    return true;
}

// First half of the q4_K and q5_K fits, which differ just in nmax, 15 or 31. It fills L, c and m
// for the caller and writes d and dmin into y; the packed codes are left to the encoder.
template <typename block>
static bool scale_stage_k4_weighted(const float * x, block * y, const float * qw, uint8_t * L, uint8_t * c,
                                    uint8_t * m, int nmax) {
    uint8_t Laux[32];
    float weights[32], sw[8], scales[8], mins[8];
    float sum_x2 = 0.0f;
    for (int l = 0; l < QK_K; ++l) sum_x2 += x[l] * x[l];
    // One sigma2 serves the whole super-block, so a sub-block of small values is weighted against
    // the level of all 256 values, not its own.
    const float sigma2 = 2 * sum_x2 / QK_K;
    for (int j = 0; j < QK_K / 32; ++j) {
        float sumw = 0.0f;
        for (int l = 0; l < 32; ++l) {
            weights[l] = qw[32 * j + l] * sqrtf(sigma2 + x[32 * j + l] * x[32 * j + l]);
            sumw += weights[l];
        }
        sw[j] = sumw;
        scales[j] = search_scale_min(32, nmax, x + 32 * j, weights, L + 32 * j, &mins[j], Laux, -0.9f, 0.05f,
                                     36, false);
    }
    const float d_block = search_scale_positive(8, 63, scales, c, sw);
    const float m_block = search_scale_positive(8, 63, mins, m, sw);
    // A code must fit six bits. The packer puts bits of sub-blocks 4 to 7 into the top two bits of
    // the bytes for sub-blocks 0 to 3, so a 64 here would corrupt the code of another sub-block.
    for (int j = 0; j < QK_K / 32; ++j) {
        c[j] = c[j] < 63 ? c[j] : 63;
        m[j] = m[j] < 63 ? m[j] : 63;
    }
    y->d    = GGML_FP32_TO_FP16(d_block);
    y->dmin = GGML_FP32_TO_FP16(m_block);
    return half_is_finite(y->d) && half_is_finite(y->dmin);
}

static bool fit_q4_K_weighted(const float * x, block_q4_K * y, const float * qw) {
    uint8_t L[QK_K], c[8], m[8];
    // Returning before the encoder runs keeps an infinite or NaN super-scale from being used as a
    // divisor there.
    if (!scale_stage_k4_weighted(x, y, qw, L, c, m, 15)) return false;
    encode_q4_K(x, y, c, m, L);
    return true;
}

static bool fit_q5_K_weighted(const float * x, block_q5_K * y, const float * qw) {
    uint8_t L[QK_K], c[8], m[8];
    if (!scale_stage_k4_weighted(x, y, qw, L, c, m, 31)) return false;
    encode_q5_K(x, y, c, m, L);
    return true;
}

static bool fit_q6_K_weighted(const float * x, block_q6_K * y, const float * qw) {
    uint8_t L[QK_K];
    float scales[QK_K / 16];
    for (int ib = 0; ib < QK_K / 16; ++ib) {
        // The importance weights go in as they are, without the sqrt(sigma2 + x^2) factor of the
        // other fits in this document.
        scales[ib] = search_scale_symmetric(16, 32, x + 16 * ib, L + 16 * ib, qw + 16 * ib);
    }
    // The second stage sits in the encoder and is unweighted: it scales by the sub-block scale of
    // largest magnitude. A false result means that super-scale did not fit a half, and the caller
    // turns to the reference fit.
    return encode_q6_K(x, y, scales, L);
}

#define GGML_K_WEIGHTED_BLOCK(t)                                                                    \
    static void quantize_block_##t##_weighted(const float * x, block_##t * y, const float * qw) {  \
        if (qw && all_finite(x, QK_K) && weights_usable(qw, QK_K) && fit_##t##_weighted(x, y, qw)) {\
            return;                                                                                 \
        }                                                                                           \
        quantize_block_##t##_reference(x, y);                                                       \
    }

// Unlike the legacy versions, these test qw for null first, because the row functions of q3_K to
// q6_K may pass null. The order matters, since the later tests read qw.
GGML_K_WEIGHTED_BLOCK(q2_K)
GGML_K_WEIGHTED_BLOCK(q3_K)
GGML_K_WEIGHTED_BLOCK(q4_K)
GGML_K_WEIGHTED_BLOCK(q5_K)
GGML_K_WEIGHTED_BLOCK(q6_K)
#undef GGML_K_WEIGHTED_BLOCK

// ---- rows and chunks ----

#define GGML_K_WEIGHTED_ROW(t)                                                                    \
    void quantize_row_##t##_weighted(const float * x, void * vy, int64_t n_per_row,             \
                                     const float * quant_weights) {                             \
        block_##t * y = (block_##t *) vy;                                                         \
        const int64_t nb = n_per_row / QK_K;                                                      \
        for (int64_t i = 0; i < nb; i++) {                                                        \
            quantize_block_##t##_weighted(x + i * QK_K, y + i, quant_weights ? quant_weights + i * QK_K : nullptr); \
        }                                                                                         \
    }

void quantize_row_q2_K_weighted(const float * x, void * vy, int64_t n_per_row,
                                const float * quant_weights) {
    // This row function requires weights: the pointer is offset below without the null test that
    // the q3_K to q6_K rows have.
    GGML_ASSERT(quant_weights);
    block_q2_K * y = (block_q2_K *) vy;
    // The division drops a remainder, so n_per_row has to be a multiple of QK_K: with 700 values,
    // 2 blocks are written and the last 188 values are not stored.
    const int64_t nb = n_per_row / QK_K;
    for (int64_t i = 0; i < nb; i++) {
        quantize_block_q2_K_weighted(x + i * QK_K, y + i, quant_weights + i * QK_K);
    }
}

// A null weight pointer is passed on as null and not offset, so that the block function can
// recognise it and take the reference fit.
GGML_K_WEIGHTED_ROW(q3_K)
GGML_K_WEIGHTED_ROW(q4_K)
GGML_K_WEIGHTED_ROW(q5_K)
GGML_K_WEIGHTED_ROW(q6_K)
#undef GGML_K_WEIGHTED_ROW

#define GGML_K_CHUNK(t, type)                                                                           \
    size_t quantize_##t(const float * src, void * dst, int64_t nrows, int64_t n_per_row,         \
                        const float * imatrix) {                                                 \
        const size_t row_size = ggml_row_size(type, n_per_row);                          \
        if (!imatrix) {                                                                           \
            quantize_row_##t##_reference(src, dst, nrows * n_per_row);                            \
            return nrows * row_size;                                                              \
        }                                                                                         \
        char * qrow = (char *) dst;                                                               \
        for (int64_t row = 0; row < nrows; ++row) {                                               \
            quantize_row_##t##_weighted(src, qrow, n_per_row, imatrix);                           \
            src  += n_per_row;                                                                    \
            qrow += row_size;                                                                     \
        }                                                                                         \
        return nrows * row_size;                                                                  \
    }

GGML_K_CHUNK(q2_K, GGML_TYPE_Q2_K)
GGML_K_CHUNK(q3_K, GGML_TYPE_Q3_K)
GGML_K_CHUNK(q4_K, GGML_TYPE_Q4_K)
GGML_K_CHUNK(q5_K, GGML_TYPE_Q5_K)
GGML_K_CHUNK(q6_K, GGML_TYPE_Q6_K)
#undef GGML_K_CHUNK

// The legacy weights scale the importance by sqrt(sigma2 + x^2), sigma2 the
// mean square of the whole row.
#define GGML_LEGACY_CHUNK(t, type)                                                                      \
    size_t quantize_##t(const float * src, void * dst, int64_t nrows, int64_t n_per_row,         \
                        const float * imatrix) {                                                 \
        const size_t row_size = ggml_row_size(type, n_per_row);                          \
        if (!imatrix) {                                                                           \
            quantize_row_##t##_reference(src, dst, nrows * n_per_row);                            \
            return nrows * row_size;                                                              \
        }                                                                                         \
        char * qrow = (char *) dst;                                                               \
        const int64_t nb = n_per_row / 32;                                                        \
        for (int64_t row = 0; row < nrows; ++row) {                                               \
            const float sigma2 = sum_squares_finite(src, n_per_row) / (float) n_per_row;          \
            block_##t * y = (block_##t *) qrow;                                                   \
            for (int64_t ib = 0; ib < nb; ++ib) {                                                 \
                quantize_block_##t##_weighted(src + ib * 32, y + ib, imatrix + ib * 32, sigma2);             \
            }                                                                                     \
            src  += n_per_row;                                                                    \
            qrow += row_size;                                                                     \
        }                                                                                         \
        return nrows * row_size;                                                                  \
    }

GGML_LEGACY_CHUNK(q4_0, GGML_TYPE_Q4_0)
GGML_LEGACY_CHUNK(q4_1, GGML_TYPE_Q4_1)
GGML_LEGACY_CHUNK(q5_0, GGML_TYPE_Q5_0)
GGML_LEGACY_CHUNK(q5_1, GGML_TYPE_Q5_1)
#undef GGML_LEGACY_CHUNK

size_t quantize_q8_0(const float * src, void * dst, int64_t nrows, int64_t n_per_row,
                     const float * imatrix) {
    // The matrix has no effect on q8_0, so the bytes are the same with or without one.
    GGML_UNUSED(imatrix);
    // All rows go through in one call. That matches the returned size because rows of whole blocks
    // lie back to back without padding.
    quantize_row_q8_0_reference(src, dst, nrows * n_per_row);
    return nrows * ggml_row_size(GGML_TYPE_Q8_0, n_per_row);
}

} // namespace GGML_NS
