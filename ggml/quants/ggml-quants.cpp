// Legacy 32-value weight blocks (q4_0, q4_1, q5_0, q5_1) and the reference
// activation blocks (q8_0, q8_1, q8_K): quantizers and dequantizers.

#include "ggml-quants.h"

#include <float.h>
#include <math.h>

namespace GGML_NS {

// Turns rows of floats into fixed-size blocks of small integers with a scale per block (plus a
// minimum in q4_1 and q5_1), and back again. A block to be quantized is first checked with
// all_finite and replaced by these zeros if it fails, so the array has to cover the largest block,
// QK_K. Its extreme value or range then sets the step, and the values are divided by it, rounded
// and stored. Dequantizers undo the packing and the level offset. Blocks do not depend on one
// another, so a row can be split at block borders.
const float zero_block_values[QK_K] = {0};

bool all_finite(const float * x, int n) {
    bool ok = true;
    for (int i = 0; i < n; i++) {
        // Reads the whole run with no early exit; an empty run counts as finite.
        ok &= isfinite(x[i]) != 0;
    }
    return ok;
}

bool weights_usable(const float * w, int n) {
    bool ok = true;
    bool any = false;
    for (int i = 0; i < n; i++) {
        // A NaN weight fails both tests. An empty run gives false, because any is never set.
        ok  &= isfinite(w[i]) && w[i] >= 0.0f;
        any |= w[i] > 0.0f;
    }
    return ok && any;
}

float sum_squares_finite(const float * x, int64_t n) {
    float sum = 0.0f;
    for (int64_t i = 0; i < n; i++) {
        if (isfinite(x[i])) {
            // Leaving out non-finite values does not bound the sum: a finite 1e20 squares past the
            // float range and makes it infinite.
            sum += x[i] * x[i];
        }
    }
    return sum;
}

// Float to integer toward zero, reduced to 8 bits; NaN and out-of-range
// inputs give the processor's integer indefinite (reduced: 0), not undefined
// behaviour.
static inline int8_t trunc_i8(float v) {
    // Values that fit an int but not 8 bits wrap, 300 becoming 44, so callers scale their argument
    // into a small range first.
    return (int8_t) _mm_cvtt_ss2si(_mm_set_ss(v));
}

// Value of largest magnitude with its sign; the first of equal magnitudes.
static inline float signed_absmax(const float * x, int n) {
    float amax = 0.0f;
    float max  = 0.0f;
    for (int j = 0; j < n; j++) {
        const float v = x[j];
        if (amax < fabsf(v)) {
            amax = fabsf(v);
            max  = v;
        }
    }
    return max;
}

static inline void min_max(const float * x, int n, float * vmin, float * vmax) {
    // Expects finite input: a NaN fails both comparisons below and would go unnoticed.
    float mn = FLT_MAX;
    float mx = -FLT_MAX;
    for (int j = 0; j < n; j++) {
        if (x[j] < mn) mn = x[j];
        if (x[j] > mx) mx = x[j];
    }
    *vmin = mn;
    *vmax = mx;
}

// L must hold 32 levels. The mask drops a fifth bit, which pack_fifth_bits stores separately: L[0]
// = 19 and L[16] = 5 give qs[0] = 0x53, and the 19 also sets bit 0 of qh.
void pack_nibbles(const uint8_t * L, uint8_t * qs) {
    for (int j = 0; j < 16; j++) {
        qs[j] = (uint8_t) ((L[j] & 15) | ((L[j + 16] & 15) << 4));
    }
}

void pack_fifth_bits(const uint8_t * L, uint8_t * qh_bytes) {
    uint32_t qh = 0;
    for (int j = 0; j < 32; j++) {
        qh |= (uint32_t) ((L[j] >> 4) & 1) << j;
    }
    // Copied in the machine's byte order, which is also how the dequantizers load it.
    memcpy(qh_bytes, &qh, sizeof(qh));
}

// Unweighted fits: the canonical bytes of each format.

static void fit_q4_0(const float * x, block_q4_0 * y) {
    const float max = signed_absmax(x, QK4_0);
    // Dividing by -8 puts the largest value on stored level 0, the -8 end of the range -8..7. For
    // max 4, d is -0.5 and level 0 decodes to (0 - 8) * -0.5 = 4.
    const float d   = max / -8;
    // For a block of zeros d is minus zero, which tests false; id is then 0 and every level
    // becomes 8, the one that decodes to zero.
    const float id  = d ? 1.0f / d : 0.0f;
    y->d = GGML_FP32_TO_FP16(d);
    uint8_t L[QK4_0];
    for (int j = 0; j < QK4_0; j++) {
        // 8.5 is the offset 8 plus one half, so truncating the non-negative sum rounds to the
        // nearest level.
        const int8_t q = trunc_i8(x[j] * id + 8.5f);
        // A value as large as max but of opposite sign overshoots: for max 4, -4 gives 8 + 8.5 =
        // 16.5, so 16. Held at 15, it decodes to -3.5; unclamped, the nibble mask would turn it
        // into 0.
        L[j] = (uint8_t) (q < 15 ? q : 15);
    }
    pack_nibbles(L, y->qs);
}

static void fit_q4_1(const float * x, block_q4_1 * y) {
    float vmin, vmax;
    min_max(x, QK4_1, &vmin, &vmax);
    // 15 steps span the range, so both ends have a level. From -1 to 2, d is 0.2, and 0 gives (0 +
    // 1) * 5 + 0.5 = 5.5, level 5, which decodes to 5 * 0.2 - 1 = 0.
    const float d  = (vmax - vmin) / ((1 << 4) - 1);
    // In a constant block d is 0, so all levels are 0 and m alone carries the value.
    const float id = d ? 1.0f / d : 0.0f;
    // Only the stored copies are rounded to half; the levels are computed from the float step and
    // minimum.
    y->d = GGML_FP32_TO_FP16(d);
    y->m = GGML_FP32_TO_FP16(vmin);
    uint8_t L[QK4_1];
    for (int j = 0; j < QK4_1; j++) {
        const int8_t q = trunc_i8((x[j] - vmin) * id + 0.5f);
        L[j] = (uint8_t) (q < 15 ? q : 15);
    }
    pack_nibbles(L, y->qs);
}

static void fit_q5_0(const float * x, block_q5_0 * y) {
    const float max = signed_absmax(x, QK5_0);
    // The scheme of fit_q4_0 with 32 levels: the largest value gets level 0, while its opposite
    // reaches 32 and is held at 31.
    const float d   = max / -16;
    const float id  = d ? 1.0f / d : 0.0f;
    y->d = GGML_FP32_TO_FP16(d);
    uint8_t L[QK5_0];
    for (int j = 0; j < QK5_0; j++) {
        const int8_t q = trunc_i8(x[j] * id + 16.5f);
        L[j] = (uint8_t) (q < 31 ? q : 31);
    }
    pack_nibbles(L, y->qs);
    pack_fifth_bits(L, y->qh);
}

static void fit_q5_1(const float * x, block_q5_1 * y) {
    float vmin, vmax;
    min_max(x, QK5_1, &vmin, &vmax);
    const float d  = (vmax - vmin) / ((1 << 5) - 1);
    const float id = d ? 1.0f / d : 0.0f;
    y->d = GGML_FP32_TO_FP16(d);
    y->m = GGML_FP32_TO_FP16(vmin);
    uint8_t L[QK5_1];
    for (int j = 0; j < QK5_1; j++) {
        // 0..31 for finite input; the clamp only guards the packing.
        const int8_t q = trunc_i8((x[j] - vmin) * id + 0.5f);
        L[j] = (uint8_t) (q < 31 ? q : 31);
    }
    pack_nibbles(L, y->qs);
    pack_fifth_bits(L, y->qh);
}

// One NaN or infinity would spoil the extremes or levels of the block, so all values are tested
// before the fit. The literal 32 has to match the block size of each type listed below.
#define GGML_LEGACY_BLOCK(t)                                                   \
    void quantize_block_##t##_reference(const float * x, block_##t * y) {      \
        fit_##t(all_finite(x, 32) ? x : zero_block_values, y);                           \
    }

GGML_LEGACY_BLOCK(q4_0)
GGML_LEGACY_BLOCK(q4_1)
GGML_LEGACY_BLOCK(q5_0)
GGML_LEGACY_BLOCK(q5_1)
#undef GGML_LEGACY_BLOCK

#define GGML_LEGACY_ROWS(t)                                                   \
    void quantize_row_##t##_reference(const float * x, void * vy, int64_t k) { \
        block_##t * y = (block_##t *) vy;                                      \
        const int64_t nb = k / 32;                                             \
        for (int64_t i = 0; i < nb; i++) {                                     \
            quantize_block_##t##_reference(x + i * 32, y + i);              \
        }                                                                      \
    }                                                                          \
    void quantize_row_##t(const float * x, void * y, int64_t k) {              \
        quantize_row_##t##_reference(x, y, k);                                 \
    }

GGML_LEGACY_ROWS(q4_0)
GGML_LEGACY_ROWS(q4_1)
GGML_LEGACY_ROWS(q5_0)
GGML_LEGACY_ROWS(q5_1)
#undef GGML_LEGACY_ROWS

void dequantize_row_q4_0(const void * vx, float * y, int64_t k) {
    const block_q4_0 * x = (const block_q4_0 *) vx;
    const int64_t nb = k / QK4_0;
    for (int64_t i = 0; i < nb; i++) {
        const float d = GGML_FP16_TO_FP32(x[i].d);
        for (int j = 0; j < QK4_0 / 2; j++) {
            // Value j sits in the low half of byte j and value j + 16 in the high half, as
            // pack_nibbles writes them. d can be negative, so a level below 8 may decode to a
            // positive value.
            y[i * QK4_0 + j]             = (float) ((x[i].qs[j] & 15) - 8) * d;
            y[i * QK4_0 + j + QK4_0 / 2] = (float) ((x[i].qs[j] >> 4) - 8) * d;
        }
    }
}

void dequantize_row_q4_1(const void * vx, float * y, int64_t k) {
    const block_q4_1 * x = (const block_q4_1 *) vx;
    const int64_t nb = k / QK4_1;
    for (int64_t i = 0; i < nb; i++) {
        const float d = GGML_FP16_TO_FP32(x[i].d);
        const float m = GGML_FP16_TO_FP32(x[i].m);
        for (int j = 0; j < QK4_1 / 2; j++) {
            // Level 0 stands for m itself, so no offset is subtracted.
            y[i * QK4_1 + j]             = (float) (x[i].qs[j] & 15) * d + m;
            y[i * QK4_1 + j + QK4_1 / 2] = (float) (x[i].qs[j] >> 4) * d + m;
        }
    }
}

void dequantize_row_q5_0(const void * vx, float * y, int64_t k) {
    const block_q5_0 * x = (const block_q5_0 *) vx;
    const int64_t nb = k / QK5_0;
    for (int64_t i = 0; i < nb; i++) {
        const float d = GGML_FP16_TO_FP32(x[i].d);
        uint32_t qh;
        memcpy(&qh, x[i].qh, sizeof(qh));
        for (int j = 0; j < QK5_0 / 2; j++) {
            // Bits 0..15 of qh belong to the first 16 values, bits 16..31 to the rest. Nibble 3
            // with its bit set gives level 3 | 16 = 19, which decodes to (19 - 16) * d.
            const int h0 = (qh >> j) & 1;
            const int h1 = (qh >> (j + 16)) & 1;
            y[i * QK5_0 + j]             = (float) (((x[i].qs[j] & 15) | (h0 << 4)) - 16) * d;
            y[i * QK5_0 + j + QK5_0 / 2] = (float) (((x[i].qs[j] >> 4) | (h1 << 4)) - 16) * d;
        }
    }
}

void dequantize_row_q5_1(const void * vx, float * y, int64_t k) {
    const block_q5_1 * x = (const block_q5_1 *) vx;
    const int64_t nb = k / QK5_1;
    for (int64_t i = 0; i < nb; i++) {
        const float d = GGML_FP16_TO_FP32(x[i].d);
        const float m = GGML_FP16_TO_FP32(x[i].m);
        uint32_t qh;
        memcpy(&qh, x[i].qh, sizeof(qh));
        for (int j = 0; j < QK5_1 / 2; j++) {
            const int h0 = (qh >> j) & 1;
            const int h1 = (qh >> (j + 16)) & 1;
            y[i * QK5_1 + j]             = (float) ((x[i].qs[j] & 15) | (h0 << 4)) * d + m;
            y[i * QK5_1 + j + QK5_1 / 2] = (float) ((x[i].qs[j] >> 4) | (h1 << 4)) * d + m;
        }
    }
}

// Activation formats, reference forms.

static inline float block_amax(const float * x, int n) {
    float amax = 0.0f;
    for (int j = 0; j < n; j++) {
        const float v = fabsf(x[j]);
        // A NaN would be taken here and dropped again at the next value, so callers pass only
        // blocks that went through all_finite.
        amax = amax > v ? amax : v;
    }
    return amax;
}

void quantize_row_q8_0_reference(const float * x, void * vy, int64_t k) {
    block_q8_0 * y = (block_q8_0 *) vy;
    const int64_t nb = k / QK8_0;
    for (int64_t i = 0; i < nb; i++) {
        const float * xb = all_finite(x + i * QK8_0, QK8_0) ? x + i * QK8_0 : zero_block_values;
        const float amax = block_amax(xb, QK8_0);
        // Using 127 steps on each side keeps the levels symmetric and never yields -128. For amax
        // 2.54, d is 0.02 and 1.0 becomes level 50.
        const float d    = amax / ((1 << 7) - 1);
        const float id   = d ? 1.0f / d : 0.0f;
        y[i].d = GGML_FP32_TO_FP16(d);
        for (int j = 0; j < QK8_0; j++) {
            y[i].qs[j] = trunc_i8(roundf(xb[j] * id));
        }
    }
}

void quantize_row_q8_1_reference(const float * x, void * vy, int64_t k) {
    block_q8_1 * y = (block_q8_1 *) vy;
    const int64_t nb = k / QK8_1;
    for (int64_t i = 0; i < nb; i++) {
        const float * xb = all_finite(x + i * QK8_1, QK8_1) ? x + i * QK8_1 : zero_block_values;
        const float amax = block_amax(xb, QK8_1);
        const float d    = amax / ((1 << 7) - 1);
        const float id   = d ? 1.0f / d : 0.0f;
        y[i].d = GGML_FP32_TO_FP16(d);
        int sum = 0;
        for (int j = 0; j < QK8_1 / 2; j++) {
            y[i].qs[j]             = trunc_i8(roundf(xb[j] * id));
            y[i].qs[j + QK8_1 / 2] = trunc_i8(roundf(xb[j + QK8_1 / 2] * id));
            // Adds the rounded levels, not the inputs, so that s agrees with what qs decodes to.
            sum += y[i].qs[j];
            sum += y[i].qs[j + QK8_1 / 2];
        }
        // Up to rounding, this is the sum of the decoded values. Against weights of the form l * d
        // + m, the m part of a dot product is just m times this sum.
        y[i].s = GGML_FP32_TO_FP16((float) sum * d);
    }
}

void quantize_row_q8_K_reference(const float * x, void * vy, int64_t k) {
    block_q8_K * y = (block_q8_K *) vy;
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; i++) {
        const float * xb = all_finite(x + i * QK_K, QK_K) ? x + i * QK_K : zero_block_values;
        const float max = signed_absmax(xb, QK_K);
        // Avoids the division by zero below. All three fields are still written, so no old bytes
        // remain in the record.
        if (max == 0.0f) {
            y[i].d = 0.0f;
            memset(y[i].qs, 0, sizeof(y[i].qs));
            memset(y[i].bsums, 0, sizeof(y[i].bsums));
            continue;
        }
        // The largest value maps to -127, which gives d the opposite sign of max: for max 2,
        // iscale is -63.5, d is about -0.01575, and -127 * d returns 2.
        const float iscale = -127.0f / max;
        for (int j = 0; j < QK_K; j++) {
            const int v = nearest_even(iscale * xb[j]);
            y[i].qs[j] = (int8_t) (v < 127 ? v : 127);
        }
        for (int j = 0; j < QK_K / 16; j++) {
            int sum = 0;
            for (int ii = 0; ii < 16; ii++) {
                sum += y[i].qs[j * 16 + ii];
            }
            // 16 levels of magnitude 127 at most add up to 2032, well within int16_t.
            y[i].bsums[j] = (int16_t) sum;
        }
        y[i].d = 1.0f / iscale;
    }
}

void dequantize_row_q8_0(const void * vx, float * y, int64_t k) {
    const block_q8_0 * x = (const block_q8_0 *) vx;
    const int64_t nb = k / QK8_0;
    for (int64_t i = 0; i < nb; i++) {
        const float d = GGML_FP16_TO_FP32(x[i].d);
        for (int j = 0; j < QK8_0; j++) {
            y[i * QK8_0 + j] = (float) x[i].qs[j] * d;
        }
    }
}

void dequantize_row_q8_K(const void * vx, float * y, int64_t k) {
    const block_q8_K * x = (const block_q8_K *) vx;
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; i++) {
        for (int j = 0; j < QK_K; j++) {
            // The scale of this format is used as stored, with no widening from half.
            y[i * QK_K + j] = (float) x[i].qs[j] * x[i].d;
        }
    }
}

} // namespace GGML_NS
