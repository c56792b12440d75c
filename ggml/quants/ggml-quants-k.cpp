// K-quant super-blocks (q2_K .. q6_K): scale stage, requantization against
// the stored scales, bit packing, and decoding.

#include "ggml-quants.h"

#include <math.h>

namespace GGML_NS {

// The encoders read d and dmin back through this, so that codes are chosen against the rounded
// values the decoder will see and not against the fitted floats.
static inline float half_to_float(ggml_fp16_t h) {
    return ggml_compute_fp16_to_fp32(h);
}

// 2-bit planes: qs[32h + l] holds values 128h + 32k + l at bits 2k.
static void pack_2bit(const uint8_t * L, uint8_t * qs) {
    // Value 70 is 64 + 6, so it lands in qs[6] at bits 4 and 5. Nothing is masked here: a code
    // above 3 would spill into the neighbouring values.
    for (int j = 0; j < QK_K; j += 128) {
        for (int l = 0; l < 32; ++l) {
            qs[j / 4 + l] = (uint8_t) (L[j + l] | (L[j + l + 32] << 2) | (L[j + l + 64] << 4) |
                                       (L[j + l + 96] << 6));
        }
    }
}

// Sixteen 6-bit codes of q3_K.
static void pack_scales_q3_K(const uint8_t * c, uint8_t * scales) {
    // The bytes are cleared first because the high bits are OR-ed in. Bytes 0 to 7 take the low
    // nibbles and bytes 8 to 11 the upper two bits.
    memset(scales, 0, 12);
    for (int j = 0; j < 16; ++j) {
        const int l = c[j];
        if (j < 8) {
            scales[j] = (uint8_t) (l & 0xF);
        } else {
            scales[j - 8] |= (uint8_t) ((l & 0xF) << 4);
        }
        // Code 45 (0x2D) for j = 13 puts 13 in the high nibble of scales[5] and 2 in bits 6 and 7
        // of scales[9].
        scales[j % 4 + 8] |= (uint8_t) ((l >> 4) << (2 * (j / 4)));
    }
}

// Inverse of the packing above, with the offset removed, so the result lies in -32..31. Code 45
// gives 13.
static inline int scale_q3_K(const uint8_t * scales, int j) {
    const int lo = j < 8 ? scales[j] & 0xF : scales[j - 8] >> 4;
    const int hi = (scales[8 + j % 4] >> (2 * (j / 4))) & 3;
    return (lo | (hi << 4)) - 32;
}

// Eight 6-bit scales and minimums of q4_K and q5_K.
static void pack_scales_k4(const uint8_t * c, const uint8_t * m, uint8_t * scales) {
    // Sub-blocks 0 to 3 must come first: they assign whole bytes, and sub-blocks 4 to 7 then OR
    // their upper bits into the free top two bits of those bytes. No clearing is needed because
    // all 12 bytes are assigned once.
    for (int j = 0; j < 8; ++j) {
        const uint8_t ls = c[j];
        const uint8_t lm = m[j];
        if (j < 4) {
            scales[j]     = ls;
            scales[j + 4] = lm;
        } else {
            // For j = 5 with scale code 50 (0x32) and minimum code 20 (0x14), scales[9] becomes
            // 0x42, scales[1] gains 0xC0 and scales[5] gains 0x40.
            scales[j + 4] = (uint8_t) ((ls & 0xF) | ((lm & 0xF) << 4));
            scales[j - 4] |= (uint8_t) ((ls >> 4) << 6);
            scales[j]     |= (uint8_t) ((lm >> 4) << 6);
        }
    }
}

// ---- q2_K ----

void encode_q2_K(const float * x, block_q2_K * y, const uint8_t * c, const uint8_t * m, uint8_t * L) {
    // Both codes must be at most 15, since they share a byte: scale in the low nibble, minimum in
    // the high one.
    for (int j = 0; j < QK_K / 16; ++j) {
        y->scales[j] = (uint8_t) (c[j] | (m[j] << 4));
    }
    const float d    = half_to_float(y->d);
    const float dmin = half_to_float(y->dmin);
    for (int j = 0; j < QK_K / 16; ++j) {
        const float dl = d * (y->scales[j] & 0xF);
        // A zero scale cannot be divided by. The codes from the search then stay in L and must
        // already be within 0..3 for the packing; they do not affect the result, as the sub-block
        // decodes to -ml throughout.
        if (!dl) continue;
        const float ml = dmin * (y->scales[j] >> 4);
        for (int ii = 0; ii < 16; ++ii) {
            // Inverse of the decoding dl * q - ml. With dl = 0.5 and ml = 1, x = -0.4 gives 1.2,
            // code 1, and decodes to -0.5.
            L[16 * j + ii] = (uint8_t) clampi(nearest_even((x[16 * j + ii] + ml) / dl), 0, 3);
        }
    }
    pack_2bit(L, y->qs);
}

static void fit_q2_K(const float * x, block_q2_K * y) {
    uint8_t L[QK_K], Laux[16], c[16], m[16];
    float weights[16], scales[16], mins[16];
    float max_scale = 0.0f, max_min = 0.0f;
    for (int j = 0; j < QK_K / 16; ++j) {
        // Weighting by magnitude makes large values count more, and an exact zero has no weight at
        // all.
        for (int l = 0; l < 16; ++l) weights[l] = fabsf(x[16 * j + l]);
        scales[j] = search_scale_min(16, 3, x + 16 * j, weights, L + 16 * j, &mins[j], Laux, -0.5f, 0.1f,
                                     15, true);
        if (scales[j] > max_scale) max_scale = scales[j];
        if (mins[j] > max_min) max_min = mins[j];
    }
    if (max_scale > 0) {
        // The largest scale gets code 15. With max_scale = 3 the factor is 5, so a scale of 1 gets
        // code 5, d is 0.2, and the product is 1 again.
        const float iscale = 15 / max_scale;
        for (int j = 0; j < 16; ++j) c[j] = (uint8_t) nearest_even(iscale * scales[j]);
        y->d = GGML_FP32_TO_FP16(max_scale / 15);
    } else {
        // With no positive scale, d and the codes are zero, and the encoder skips all sub-blocks.
        memset(c, 0, sizeof(c));
        y->d = GGML_FP32_TO_FP16(0.0f);
    }
    if (max_min > 0) {
        // The minimums have a super-scale of their own, so large offsets do not cost the scales
        // any precision.
        const float iscale = 15 / max_min;
        for (int j = 0; j < 16; ++j) m[j] = (uint8_t) nearest_even(iscale * mins[j]);
        y->dmin = GGML_FP32_TO_FP16(max_min / 15);
    } else {
        memset(m, 0, sizeof(m));
        y->dmin = GGML_FP32_TO_FP16(0.0f);
    }
    encode_q2_K(x, y, c, m, L);
}

// ---- q3_K ----

void encode_q3_K(const float * x, block_q3_K * y, const uint8_t * c, uint8_t * L) {
    // The scales are packed first because the loop below reads them back through scale_q3_K.
    pack_scales_q3_K(c, y->scales);
    const float d = half_to_float(y->d);
    for (int j = 0; j < QK_K / 16; ++j) {
        const float dl = d * scale_q3_K(y->scales, j);
        if (!dl) continue;
        for (int ii = 0; ii < 16; ++ii) {
            // The signed range -4..3 is shifted to 0..7 so that the code can be split into one
            // high bit and two low bits.
            L[16 * j + ii] = (uint8_t) (clampi(nearest_even(x[16 * j + ii] / dl), -4, 3) + 4);
        }
    }
    // hmask is filled by OR, so old contents have to go first.
    memset(y->hmask, 0, sizeof(y->hmask));
    int m = 0;
    uint8_t hm = 1;
    for (int j = 0; j < QK_K; ++j) {
        // The high bit is set for values of zero and above. Code 6 (value 2) sets it and leaves 2;
        // code 1 (value -3) leaves it clear and stays 1. The subtraction is also what makes L fit
        // for pack_2bit.
        if (L[j] > 3) {
            y->hmask[m] |= hm;
            L[j] -= 4;
        }
        // Value j uses bit j / 32 of hmask[j % 32], so value 70 is bit 2 of hmask[6].
        if (++m == QK_K / 8) {
            m = 0;
            hm <<= 1;
        }
    }
    pack_2bit(L, y->qs);
}

static void fit_q3_K(const float * x, block_q3_K * y) {
    uint8_t L[QK_K], c[16];
    float scales[16];
    float max_scale = 0.0f, amax = 0.0f;
    for (int j = 0; j < QK_K / 16; ++j) {
        scales[j] = search_scale_symmetric_refined(x + 16 * j, L + 16 * j);
        const float scale = fabsf(scales[j]);
        // The comparison uses magnitudes, but the sign of the winner is kept because the factor
        // below depends on it.
        if (scale > amax) {
            amax = scale;
            max_scale = scales[j];
        }
    }
    memset(c, 0, sizeof(c));
    if (max_scale) {
        // The scale of largest magnitude maps to -32, the end of the range that reaches one step
        // further. An equal scale of opposite sign would give 32 and is clamped to 31. With
        // max_scale = -1.6 the factor is 20, so 0.8 becomes 16, stored as 48.
        const float iscale = -32.0f / max_scale;
        for (int j = 0; j < 16; ++j) {
            const int8_t r = (int8_t) nearest_even(iscale * scales[j]);
            c[j] = (uint8_t) (clampi(r, -32, 31) + 32);
        }
        y->d = GGML_FP32_TO_FP16(1 / iscale);
    } else {
        y->d = GGML_FP32_TO_FP16(0.0f);
    }
    encode_q3_K(x, y, c, L);
}

// ---- q4_K and q5_K ----

static void pack_q4_K_levels(const uint8_t * L, uint8_t * q) {
    // A run of 64 values fills 32 bytes, the first 32 values in the low nibbles and the next 32 in
    // the high ones. Value 100 is 64 + 36, so it is the high nibble of byte 36.
    for (int j = 0; j < QK_K; j += 64) {
        for (int l = 0; l < 32; ++l) {
            q[l] = (uint8_t) (L[j + l] | (L[j + l + 32] << 4));
        }
        q += 32;
    }
}

static void pack_q5_K_levels(uint8_t * L, uint8_t * qh, uint8_t * ql) {
    memset(qh, 0, QK_K / 8);
    // The two masks select the fifth bits of the two halves of a 64-value run and move up two bits
    // per run, so the four runs fill the eight bits of qh. Code 21 at value 100 leaves 5 in ql and
    // sets bit 3 of qh[4].
    uint8_t m1 = 1, m2 = 2;
    for (int n = 0; n < QK_K; n += 64) {
        for (int j = 0; j < 32; ++j) {
            int l1 = L[n + j];
            if (l1 > 15) {
                l1 -= 16;
                qh[j] |= m1;
            }
            int l2 = L[n + j + 32];
            if (l2 > 15) {
                l2 -= 16;
                qh[j] |= m2;
            }
            ql[j] = (uint8_t) (l1 | (l2 << 4));
        }
        m1 <<= 2;
        m2 <<= 2;
        ql += 32;
    }
}

// Codes, super-scales and requantization shared by q4_K and q5_K.
template <typename block>
static void encode_k4(const float * x, block * y, const uint8_t * c, const uint8_t * m, uint8_t * L,
                      int nmax) {
    // The codes are packed before use and fetched again with scale_min_k4, the same reader the
    // decoders use.
    pack_scales_k4(c, m, y->scales);
    const float d    = half_to_float(y->d);
    const float dmin = half_to_float(y->dmin);
    for (int j = 0; j < QK_K / 32; ++j) {
        uint8_t sc, mn;
        scale_min_k4(j, y->scales, &sc, &mn);
        const float dl = d * sc;
        // As in q2_K, a sub-block with zero scale keeps its search codes, which must not exceed
        // nmax for the packing that follows.
        if (!dl) continue;
        const float ml = dmin * mn;
        for (int ii = 0; ii < 32; ++ii) {
            L[32 * j + ii] = (uint8_t) clampi(nearest_even((x[32 * j + ii] + ml) / dl), 0, nmax);
        }
    }
}

// Unweighted counterpart of scale_stage_k4_weighted: the second stage divides by the largest scale
// and minimum instead of searching. It must run before the encoder, which needs d and dmin in y.
template <typename block>
static void scale_stage_k4(const float * x, block * y, uint8_t * L, uint8_t * c, uint8_t * m, int nmax, float rmin,
                           int nstep) {
    uint8_t Laux[32];
    float weights[32], scales[8], mins[8];
    float max_scale = 0.0f, max_min = 0.0f;
    for (int j = 0; j < QK_K / 32; ++j) {
        float sum_x2 = 0.0f;
        for (int l = 0; l < 32; ++l) sum_x2 += x[32 * j + l] * x[32 * j + l];
        const float av_x = sqrtf(sum_x2 / 32);
        // Adding the root mean square of the sub-block keeps small values relevant: at a level of
        // 2, x = 3 weighs 5 and x = 0 still weighs 2.
        for (int l = 0; l < 32; ++l) weights[l] = av_x + fabsf(x[32 * j + l]);
        scales[j] = search_scale_min(32, nmax, x + 32 * j, weights, L + 32 * j, &mins[j], Laux, rmin, 0.1f,
                                     nstep, false);
        if (scales[j] > max_scale) max_scale = scales[j];
        if (mins[j] > max_min) max_min = mins[j];
    }
    // A factor of zero makes all codes zero when there is nothing positive to scale, and avoids
    // dividing by zero.
    const float inv_scale = max_scale > 0 ? 63.0f / max_scale : 0.0f;
    const float inv_min   = max_min > 0 ? 63.0f / max_min : 0.0f;
    for (int j = 0; j < QK_K / 32; ++j) {
        const uint8_t ls = (uint8_t) nearest_even(inv_scale * scales[j]);
        const uint8_t lm = (uint8_t) nearest_even(inv_min * mins[j]);
        c[j] = ls < 63 ? ls : 63;
        m[j] = lm < 63 ? lm : 63;
    }
    // Code 63 reproduces the maximum. With max_scale = 6.3, a scale of 1.26 gives 12.6, code 13,
    // and decodes to 1.3; the encoder then picks the value codes against 1.3.
    y->d    = GGML_FP32_TO_FP16(max_scale / 63.0f);
    y->dmin = GGML_FP32_TO_FP16(max_min / 63.0f);
}

void encode_q4_K(const float * x, block_q4_K * y, const uint8_t * c, const uint8_t * m, uint8_t * L) {
    encode_k4(x, y, c, m, L, 15);
    pack_q4_K_levels(L, y->qs);
}

static void fit_q4_K(const float * x, block_q4_K * y) {
    uint8_t L[QK_K], c[8], m[8];
    scale_stage_k4(x, y, L, c, m, 15, -1.0f, 20);
    encode_q4_K(x, y, c, m, L);
}

void encode_q5_K(const float * x, block_q5_K * y, const uint8_t * c, const uint8_t * m, uint8_t * L) {
    encode_k4(x, y, c, m, L, 31);
    pack_q5_K_levels(L, y->qh, y->qs);
}

static void fit_q5_K(const float * x, block_q5_K * y) {
    uint8_t L[QK_K], c[8], m[8];
    scale_stage_k4(x, y, L, c, m, 31, -0.5f, 15);
    encode_q5_K(x, y, c, m, L);
}

// ---- q6_K ----

bool encode_q6_K(const float * x, block_q6_K * y, const float * scales, uint8_t * L) {
    // Shared by the reference and the weighted fit. The scales may have either sign, and L must
    // hold codes 0 to 63 on entry for the sub-blocks whose stored scale comes out as zero.
    float max_scale = 0.0f, max_abs_scale = 0.0f;
    for (int ib = 0; ib < QK_K / 16; ++ib) {
        const float scale = scales[ib];
        const float abs_scale = fabsf(scale);
        if (abs_scale > max_abs_scale) {
            max_abs_scale = abs_scale;
            max_scale = scale;
        }
    }
    // Without a nonzero scale there is nothing to divide by; a cleared block decodes to zeros
    // because d is zero.
    if (!max_abs_scale) {
        memset(y, 0, sizeof(*y));
        return true;
    }
    const float iscale = -128.0f / max_scale;
    y->d = GGML_FP32_TO_FP16(1 / iscale);
    if (!half_is_finite(y->d)) return false;
    for (int ib = 0; ib < QK_K / 16; ++ib) {
        const int v = nearest_even(iscale * scales[ib]);
        // The largest scale maps to -128, so an equal one of opposite sign gives 128, which int8_t
        // cannot hold. No lower clamp is needed, as no scale has a greater magnitude.
        y->scales[ib] = (int8_t) (v < 127 ? v : 127);
    }
    const float d = half_to_float(y->d);
    for (int j = 0; j < QK_K / 16; ++j) {
        const float dl = d * y->scales[j];
        if (!dl) continue;
        for (int ii = 0; ii < 16; ++ii) {
            L[16 * j + ii] = (uint8_t) (clampi(nearest_even(x[16 * j + ii] / dl), -32, 31) + 32);
        }
    }
    uint8_t * ql = y->ql;
    uint8_t * qh = y->qh;
    for (int j = 0; j < QK_K; j += 128) {
        for (int l = 0; l < 32; ++l) {
            const uint8_t q1 = L[j + l + 0] & 0xF;
            const uint8_t q2 = L[j + l + 32] & 0xF;
            const uint8_t q3 = L[j + l + 64] & 0xF;
            const uint8_t q4 = L[j + l + 96] & 0xF;
            // A byte of ql pairs values 64 apart, not neighbours. Code 45 (0x2D) at value 70 puts
            // 13 in the high nibble of ql[6] and 2 in bits 4 and 5 of qh[6].
            ql[l + 0]  = (uint8_t) (q1 | (q3 << 4));
            ql[l + 32] = (uint8_t) (q2 | (q4 << 4));
            qh[l] = (uint8_t) ((L[j + l] >> 4) | ((L[j + l + 32] >> 4) << 2) | ((L[j + l + 64] >> 4) << 4) |
                               ((L[j + l + 96] >> 4) << 6));
        }
        ql += 64;
        qh += 32;
    }
    return true;
}

static void fit_q6_K(const float * x, block_q6_K * y) {
    uint8_t L[QK_K];
    float scales[QK_K / 16];
    for (int ib = 0; ib < QK_K / 16; ++ib) {
        scales[ib] = search_scale_symmetric(16, 32, x + 16 * ib, L + 16 * ib, nullptr);
    }
    encode_q6_K(x, y, scales, L);
}

// ---- entry points ----

#define GGML_K_BLOCK(t)                                                            \
    void quantize_block_##t##_reference(const float * x, block_##t * y) {          \
        fit_##t(all_finite(x, QK_K) ? x : zero_block_values, y);                             \
    }                                                                              \
    void quantize_row_##t##_reference(const float * x, void * vy, int64_t k) {     \
        block_##t * y = (block_##t *) vy;                                          \
        const int nb = (int) (k / QK_K);                                           \
        for (int i = 0; i < nb; i++) {                                             \
            quantize_block_##t##_reference(x + (int64_t) i * QK_K, y + i);            \
        }                                                                          \
    }                                                                              \
    void quantize_row_##t(const float * x, void * y, int64_t k) {                  \
        quantize_row_##t##_reference(x, y, k);                                     \
    }

// The finite check covers one super-block at a time, so a NaN costs its own 256 values and leaves
// the neighbouring blocks alone. Values after the last whole super-block are not encoded.
GGML_K_BLOCK(q2_K)
GGML_K_BLOCK(q3_K)
GGML_K_BLOCK(q4_K)
GGML_K_BLOCK(q5_K)
GGML_K_BLOCK(q6_K)
#undef GGML_K_BLOCK

void dequantize_row_q2_K(const void * vx, float * y, int64_t k) {
    const block_q2_K * x = (const block_q2_K *) vx;
    const int nb = (int) (k / QK_K);
    for (int i = 0; i < nb; i++) {
        const float d   = GGML_FP16_TO_FP32(x[i].d);
        const float min = GGML_FP16_TO_FP32(x[i].dmin);
        const uint8_t * q = x[i].qs;
        int is = 0;
        for (int n = 0; n < QK_K; n += 128) {
            int shift = 0;
            for (int j = 0; j < 4; ++j) {
                // A two-bit plane spans 32 values, hence two sub-blocks: bytes 0 to 15 belong to
                // the first and 16 to 31 to the second, each with its own scale and minimum.
                uint8_t sc = x[i].scales[is++];
                float dl = d * (sc & 0xF), ml = min * (sc >> 4);
                for (int l = 0; l < 16; ++l) *y++ = dl * (float) ((q[l] >> shift) & 3) - ml;
                sc = x[i].scales[is++];
                dl = d * (sc & 0xF), ml = min * (sc >> 4);
                for (int l = 0; l < 16; ++l) *y++ = dl * (float) ((q[l + 16] >> shift) & 3) - ml;
                shift += 2;
            }
            q += 32;
        }
    }
}

void dequantize_row_q3_K(const void * vx, float * y, int64_t k) {
    const block_q3_K * x = (const block_q3_K *) vx;
    const int nb = (int) (k / QK_K);
    for (int i = 0; i < nb; i++) {
        const float d_all = GGML_FP16_TO_FP32(x[i].d);
        const uint8_t * q  = x[i].qs;
        const uint8_t * hm = x[i].hmask;
        // The mask is not reset between the two halves: bits 0 to 3 serve the first 128 values and
        // bits 4 to 7 the rest. For the same reason hm stays in place while q moves on.
        uint8_t m = 1;
        int is = 0;
        for (int n = 0; n < QK_K; n += 128) {
            int shift = 0;
            for (int j = 0; j < 4; ++j) {
                float dl = d_all * (float) scale_q3_K(x[i].scales, is++);
                for (int l = 0; l < 16; ++l) {
                    *y++ = dl * (float) (((q[l] >> shift) & 3) - ((hm[l] & m) ? 0 : 4));
                }
                dl = d_all * (float) scale_q3_K(x[i].scales, is++);
                for (int l = 0; l < 16; ++l) {
                    *y++ = dl * (float) (((q[l + 16] >> shift) & 3) - ((hm[l + 16] & m) ? 0 : 4));
                }
                shift += 2;
                m <<= 1;
            }
            q += 32;
        }
    }
}

void dequantize_row_q4_K(const void * vx, float * y, int64_t k) {
    const block_q4_K * x = (const block_q4_K *) vx;
    const int nb = (int) (k / QK_K);
    for (int i = 0; i < nb; i++) {
        const float d   = GGML_FP16_TO_FP32(x[i].d);
        const float min = GGML_FP16_TO_FP32(x[i].dmin);
        const uint8_t * q = x[i].qs;
        int is = 0;
        for (int j = 0; j < QK_K; j += 64) {
            uint8_t sc, m;
            // Both scale pairs are fetched up front because the 32 bytes hold two sub-blocks, one
            // per nibble.
            scale_min_k4(is + 0, x[i].scales, &sc, &m);
            const float d1 = d * sc, m1 = min * m;
            scale_min_k4(is + 1, x[i].scales, &sc, &m);
            const float d2 = d * sc, m2 = min * m;
            for (int l = 0; l < 32; ++l) *y++ = d1 * (float) (q[l] & 0xF) - m1;
            for (int l = 0; l < 32; ++l) *y++ = d2 * (float) (q[l] >> 4) - m2;
            q += 32;
            is += 2;
        }
    }
}

void dequantize_row_q5_K(const void * vx, float * y, int64_t k) {
    const block_q5_K * x = (const block_q5_K *) vx;
    const int nb = (int) (k / QK_K);
    for (int i = 0; i < nb; i++) {
        const float d   = GGML_FP16_TO_FP32(x[i].d);
        const float min = GGML_FP16_TO_FP32(x[i].dmin);
        const uint8_t * ql = x[i].qs;
        const uint8_t * qh = x[i].qh;
        int is = 0;
        uint8_t u1 = 1, u2 = 2;
        for (int j = 0; j < QK_K; j += 64) {
            uint8_t sc, m;
            scale_min_k4(is + 0, x[i].scales, &sc, &m);
            const float d1 = d * sc, m1 = min * m;
            scale_min_k4(is + 1, x[i].scales, &sc, &m);
            const float d2 = d * sc, m2 = min * m;
            // A set mask bit restores the 16 removed by the packing: nibble 5 with the bit set is
            // code 21.
            for (int l = 0; l < 32; ++l) *y++ = d1 * (float) ((ql[l] & 0xF) + (qh[l] & u1 ? 16 : 0)) - m1;
            for (int l = 0; l < 32; ++l) *y++ = d2 * (float) ((ql[l] >> 4) + (qh[l] & u2 ? 16 : 0)) - m2;
            ql += 32;
            is += 2;
            u1 <<= 2;
            u2 <<= 2;
        }
    }
}

void dequantize_row_q6_K(const void * vx, float * y, int64_t k) {
    const block_q6_K * x = (const block_q6_K *) vx;
    const int nb = (int) (k / QK_K);
    for (int i = 0; i < nb; i++) {
        const float d = GGML_FP16_TO_FP32(x[i].d);
        const uint8_t * ql = x[i].ql;
        const uint8_t * qh = x[i].qh;
        const int8_t  * sc = x[i].scales;
        for (int n = 0; n < QK_K; n += 128) {
            for (int l = 0; l < 32; ++l) {
                // Within a 32-value plane, l / 16 picks the sub-block, and the planes are two
                // scales apart. For l = 20 in the third plane, value 84, the scale is sc[1 + 4],
                // and 84 / 16 is indeed 5.
                const int is = l / 16;
                const int q1 = ((ql[l + 0] & 0xF) | (((qh[l] >> 0) & 3) << 4)) - 32;
                const int q2 = ((ql[l + 32] & 0xF) | (((qh[l] >> 2) & 3) << 4)) - 32;
                const int q3 = ((ql[l + 0] >> 4) | (((qh[l] >> 4) & 3) << 4)) - 32;
                const int q4 = ((ql[l + 32] >> 4) | (((qh[l] >> 6) & 3) << 4)) - 32;
                y[l + 0]  = (d * sc[is + 0]) * (float) q1;
                y[l + 32] = (d * sc[is + 2]) * (float) q2;
                y[l + 64] = (d * sc[is + 4]) * (float) q3;
                y[l + 96] = (d * sc[is + 6]) * (float) q4;
            }
            y  += 128;
            ql += 64;
            qh += 32;
            // 128 values use up eight sub-block scales, so the second half starts at scale 8.
            sc += 8;
        }
    }
}

} // namespace GGML_NS
