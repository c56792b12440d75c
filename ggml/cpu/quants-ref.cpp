// Scalar references of the quantized dot products and of the vectorised
// activation rows. Integer sums are exact; floats accumulate per block in
// block order, except q4_0 x q8_0, which keeps the vector form's eight lanes
// (its float result is fixed bit for bit).

#include "ggml-quants.h"

#include <math.h>

namespace GGML_NS {

static inline float fp16(ggml_fp16_t h) {
    return GGML_FP16_TO_FP32(h);
}

// Each q4_0 block carries 32 values and pairs with the q8_0 block of the same index. The division
// by QK8_0 truncates, so a tail shorter than a block adds nothing, and n below one block gives 0.
void ggml_vec_dot_q4_0_q8_0_ref(int n, float * s, const void * vx, const void * vy) {
    const block_q4_0 * x = (const block_q4_0 *) vx;
    const block_q8_0 * y = (const block_q8_0 *) vy;
    const int nb = n / QK8_0;
    float acc[8] = {0};
    for (int i = 0; i < nb; i++) {
        int q[32];
        for (int j = 0; j < 16; j++) {
            // Byte j packs value j in its low nibble and value j + 16 in its high one. Subtracting
            // 8 turns the stored 0..15 into -8..7: byte 0xA3 gives 3 - 8 = -5 and 10 - 8 = 2.
            q[j]      = (x[i].qs[j] & 15) - 8;
            q[j + 16] = (x[i].qs[j] >> 4) - 8;
        }
        const float f = fp16(y[i].d) * fp16(x[i].d);
        for (int k = 0; k < 8; k++) {
            int sumi = 0;
            for (int j = 4 * k; j < 4 * k + 4; j++) sumi += q[j] * y[i].qs[j];
            // Lane k takes values 4k to 4k + 3 of every block. The fused form rounds once; a
            // separate multiply and add rounds twice and can change the last bit of the result.
            acc[k] = fmaf((float) sumi, f, acc[k]);
        }
    }
    float r[4];
    // The fold order is part of the result: lanes k and k + 4 first, then 0 with 2 and 1 with 3,
    // then the last two. Float addition is not associative, so a plain loop over acc could round
    // differently.
    for (int k = 0; k < 4; k++) r[k] = acc[k + 4] + acc[k];
    r[0] = r[0] + r[2];
    r[1] = r[1] + r[3];
    *s = r[0] + r[1];
}

// A q4_1 value is d * level + m with an unsigned level, so the product splits in two: the level
// sum times both scales, and m times the sum of y's values.
void ggml_vec_dot_q4_1_q8_1_ref(int n, float * s, const void * vx, const void * vy) {
    const block_q4_1 * x = (const block_q4_1 *) vx;
    const block_q8_1 * y = (const block_q8_1 *) vy;
    const int nb = n / QK8_1;
    float sumf = 0.0f;
    float summ = 0.0f;
    for (int i = 0; i < nb; i++) {
        int sumi = 0;
        for (int j = 0; j < 16; j++) {
            sumi += (x[i].qs[j] & 15) * y[i].qs[j] + (x[i].qs[j] >> 4) * y[i].qs[j + 16];
        }
        sumf += (float) sumi * (fp16(x[i].d) * fp16(y[i].d));
        // y's s already holds its scale times the sum of its codes, as quantize_row_q8_1_ref
        // stores it, so y's d must not be applied here again.
        summ += fp16(x[i].m) * fp16(y[i].s);
    }
    *s = sumf + summ;
}

void ggml_vec_dot_q5_0_q8_0_ref(int n, float * s, const void * vx, const void * vy) {
    const block_q5_0 * x = (const block_q5_0 *) vx;
    const block_q8_0 * y = (const block_q8_0 *) vy;
    const int nb = n / QK8_0;
    float sumf = 0.0f;
    for (int i = 0; i < nb; i++) {
        uint32_t qh;
        // The copy needs no alignment of qh and gives one word whose bit j is the fifth bit of
        // value j.
        memcpy(&qh, x[i].qh, sizeof(qh));
        int sumi = 0;
        for (int j = 0; j < 16; j++) {
            // The extra bit widens the level to 0..31 and the offset centres it to -16..15. Nibble
            // 5 with the bit set is 21 - 16 = 5, with the bit clear 5 - 16 = -11.
            const int x0 = ((x[i].qs[j] & 15) | (((qh >> j) & 1) << 4)) - 16;
            const int x1 = ((x[i].qs[j] >> 4) | (((qh >> (j + 16)) & 1) << 4)) - 16;
            sumi += x0 * y[i].qs[j] + x1 * y[i].qs[j + 16];
        }
        sumf += (float) sumi * (fp16(x[i].d) * fp16(y[i].d));
    }
    *s = sumf;
}

void ggml_vec_dot_q5_1_q8_1_ref(int n, float * s, const void * vx, const void * vy) {
    const block_q5_1 * x = (const block_q5_1 *) vx;
    const block_q8_1 * y = (const block_q8_1 *) vy;
    const int nb = n / QK8_1;
    float sumf = 0.0f;
    float summ = 0.0f;
    for (int i = 0; i < nb; i++) {
        uint32_t qh;
        memcpy(&qh, x[i].qh, sizeof(qh));
        int sumi = 0;
        for (int j = 0; j < 16; j++) {
            // No offset is taken off here, unlike q5_0: the level stays 0..31 and the block's m
            // supplies the shift through summ.
            const int x0 = (x[i].qs[j] & 15) | (((qh >> j) & 1) << 4);
            const int x1 = (x[i].qs[j] >> 4) | (((qh >> (j + 16)) & 1) << 4);
            sumi += x0 * y[i].qs[j] + x1 * y[i].qs[j + 16];
        }
        sumf += (float) sumi * (fp16(x[i].d) * fp16(y[i].d));
        summ += fp16(x[i].m) * fp16(y[i].s);
    }
    *s = sumf + summ;
}

void ggml_vec_dot_q8_0_q8_0_ref(int n, float * s, const void * vx, const void * vy) {
    const block_q8_0 * x = (const block_q8_0 *) vx;
    const block_q8_0 * y = (const block_q8_0 *) vy;
    const int nb = n / QK8_0;
    float sumf = 0.0f;
    for (int i = 0; i < nb; i++) {
        int sumi = 0;
        // The sum stays within 32 * 128 * 128 = 524288, which int holds and float represents
        // exactly, so the later cast loses nothing.
        for (int j = 0; j < QK8_0; j++) sumi += x[i].qs[j] * y[i].qs[j];
        sumf += (float) sumi * (fp16(x[i].d) * fp16(y[i].d));
    }
    *s = sumf;
}

void ggml_vec_dot_q2_K_q8_K_ref(int n, float * s, const void * vx, const void * vy) {
    const block_q2_K * x = (const block_q2_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const int nb = n / QK_K;
    float sumf = 0.0f;
    for (int i = 0; i < nb; i++) {
        int summs = 0;
        // The high nibble of a scale byte is the sub-block's minimum, the low nibble its scale. A
        // minimum is constant over 16 values, so multiplying it by y's ready sum of those values
        // replaces a pass over them.
        for (int j = 0; j < 16; j++) summs += y[i].bsums[j] * (x[i].scales[j] >> 4);
        int isum = 0;
        for (int h = 0; h < 2; h++) {
            for (int k = 0; k < 4; k++) {
                for (int half = 0; half < 2; half++) {
                    // h picks the 128-value half, k the bit pair and half the run of 16. For h =
                    // 1, k = 2, half = 1, sb is 13 and y is read from 128 + 64 + 16 = 208, which
                    // is 13 * 16.
                    const int sb = 8 * h + 2 * k + half;
                    int sum = 0;
                    for (int l = 16 * half; l < 16 * half + 16; l++) {
                        // One byte holds four values that lie 32 apart, not four neighbours: shift
                        // 0 is value l of the half, shift 2 is value l + 32, and so on.
                        sum += y[i].qs[128 * h + 32 * k + l] * ((x[i].qs[32 * h + l] >> (2 * k)) & 3);
                    }
                    isum += (x[i].scales[sb] & 15) * sum;
                }
            }
        }
        // The q8_K scale is used as a plain float; only x's scales go through the half conversion.
        const float dall = y[i].d * fp16(x[i].d);
        const float dmin = y[i].d * fp16(x[i].dmin);
        sumf += dall * (float) isum - dmin * (float) summs;
    }
    *s = sumf;
}

void ggml_vec_dot_q3_K_q8_K_ref(int n, float * s, const void * vx, const void * vy) {
    const block_q3_K * x = (const block_q3_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const int nb = n / QK_K;
    float sumf = 0.0f;
    for (int i = 0; i < nb; i++) {
        int isum = 0;
        for (int h = 0; h < 2; h++) {
            for (int k = 0; k < 4; k++) {
                for (int half = 0; half < 2; half++) {
                    const int sb = 8 * h + 2 * k + half;
                    // The 6-bit scales are split: the low four bits of sub-blocks 0..7 sit in the
                    // low nibbles of bytes 0..7, those of 8..15 in the high nibbles of the same
                    // bytes.
                    const int lo = sb < 8 ? x[i].scales[sb] & 15 : x[i].scales[sb - 8] >> 4;
                    // The upper two bits sit in bytes 8..11, byte by sb % 4 and shift by sb / 4.
                    // For sb = 13 that is byte 9 shifted by 6, next to the high nibble of byte 5.
                    const int hi = (x[i].scales[8 + sb % 4] >> (2 * (sb / 4))) & 3;
                    const int sc = (lo | (hi << 4)) - 32;
                    int sum = 0;
                    for (int l = 16 * half; l < 16 * half + 16; l++) {
                        int q = (x[i].qs[32 * h + l] >> (2 * k)) & 3;
                        // The third bit of a level is kept apart in hmask, bit 4h + k of byte l. A
                        // clear bit means minus 4, so levels run -4..3: low bits 1 give 1 when it
                        // is set and -3 when it is clear.
                        if (!(x[i].hmask[l] & (1 << (4 * h + k)))) q -= 4;
                        sum += q * y[i].qs[128 * h + 32 * k + l];
                    }
                    isum += sc * sum;
                }
            }
        }
        sumf += (fp16(x[i].d) * y[i].d) * (float) isum;
    }
    *s = sumf;
}

// Sub-blocks j and j + 1, for even j, share the same 32 bytes, the even one in the low nibbles.
// Sub-block 5 reads the high nibbles from qs[64] on.
static inline int k4_level(const block_q4_K & b, int j, int l) {
    const uint8_t q = b.qs[32 * (j / 2) + l];
    return (j & 1) ? q >> 4 : q & 15;
}

// Byte l of qh holds one extra bit for each of the eight sub-blocks, picked by j. The overload on
// the block type is what lets dot_k4_ref serve both formats.
static inline int k4_level(const block_q5_K & b, int j, int l) {
    const uint8_t q = b.qs[32 * (j / 2) + l];
    return ((j & 1) ? q >> 4 : q & 15) | (((b.qh[l] >> j) & 1) << 4);
}

// q4_K and q5_K differ only in the fifth bit of the level.
template <typename block>
static void dot_k4_ref(int n, float * s, const block * x, const block_q8_K * y) {
    const int nb = n / QK_K;
    float sumf = 0.0f;
    for (int i = 0; i < nb; i++) {
        int isum = 0;
        int imin = 0;
        for (int j = 0; j < 8; j++) {
            uint8_t sc, mn;
            scale_min_k4(j, x[i].scales, &sc, &mn);
            // bsums covers runs of 16 while these sub-blocks have 32 values, so two entries are
            // added: sub-block 3 uses bsums[6] and bsums[7].
            imin += mn * (y[i].bsums[2 * j] + y[i].bsums[2 * j + 1]);
            int sum = 0;
            for (int l = 0; l < 32; l++) {
                sum += k4_level(x[i], j, l) * y[i].qs[32 * j + l];
            }
            isum += sc * sum;
        }
        const float d    = y[i].d * fp16(x[i].d);
        const float dmin = y[i].d * fp16(x[i].dmin);
        // Levels are unsigned and the minimum is stored as an amount to subtract, hence the minus
        // sign on the second term.
        sumf += d * (float) isum - dmin * (float) imin;
    }
    *s = sumf;
}

void ggml_vec_dot_q4_K_q8_K_ref(int n, float * s, const void * vx, const void * vy) {
    dot_k4_ref(n, s, (const block_q4_K *) vx, (const block_q8_K *) vy);
}

// A tile as the one-row reference of every pair of rows.
static void cols_ref(void (*one)(int, float *, const void *, const void *), int n, float * s, const void * vx,
                     size_t bx, int nrows, const void * vy, size_t by) {
    // bx and by are strides in bytes, not elements. Results are stored row by row, so s needs room
    // for nrows * GGML_DOT_COLS floats, and row 2, column 1 lands at 2 * GGML_DOT_COLS + 1.
    for (int r = 0; r < nrows; ++r) {
        for (int c = 0; c < GGML_DOT_COLS; ++c) {
            one(n, s + r * GGML_DOT_COLS + c, (const char *) vx + r * bx, (const char *) vy + c * by);
        }
    }
}

void ggml_vec_dot_q4_K_q8_K_cols_ref(int n, float * s, const void * vx, size_t bx, int nrows, const void * vy,
                                     size_t by) {
    cols_ref(ggml_vec_dot_q4_K_q8_K_ref, n, s, vx, bx, nrows, vy, by);
}

void ggml_vec_dot_q6_K_q8_K_cols_ref(int n, float * s, const void * vx, size_t bx, int nrows, const void * vy,
                                     size_t by) {
    cols_ref(ggml_vec_dot_q6_K_q8_K_ref, n, s, vx, bx, nrows, vy, by);
}

void ggml_vec_dot_q5_K_q8_K_ref(int n, float * s, const void * vx, const void * vy) {
    dot_k4_ref(n, s, (const block_q5_K *) vx, (const block_q8_K *) vy);
}

void ggml_vec_dot_q6_K_q8_K_ref(int n, float * s, const void * vx, const void * vy) {
    const block_q6_K * x = (const block_q6_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const int nb = n / QK_K;
    float sumf = 0.0f;
    for (int i = 0; i < nb; i++) {
        int isum = 0;
        for (int h = 0; h < 2; h++) {
            const uint8_t * ql = x[i].ql + 64 * h;
            const uint8_t * qh = x[i].qh + 32 * h;
            for (int k = 0; k < 4; k++) {
                for (int half = 0; half < 2; half++) {
                    int sum = 0;
                    for (int l = 16 * half; l < 16 * half + 16; l++) {
                        // The low nibbles of ql's 64 bytes serve k = 0 and 1, the high nibbles k =
                        // 2 and 3, while qh packs the upper two bits of all four k in one byte.
                        const uint8_t b = ql[l + 32 * (k & 1)];
                        const int lo = (k < 2) ? b & 15 : b >> 4;
                        // Six bits give 0..63, centred to -32..31. Nibble 9 with upper bits 2 is 9
                        // + 32 = 41, so q is 9.
                        const int q  = (lo | (((qh[l] >> (2 * k)) & 3) << 4)) - 32;
                        sum += q * y[i].qs[128 * h + 32 * k + l];
                    }
                    isum += x[i].scales[8 * h + 2 * k + half] * sum;
                }
            }
        }
        sumf += (fp16(x[i].d) * y[i].d) * (float) isum;
    }
    *s = sumf;
}

void ggml_vec_dot_iq4_nl_q8_0_ref(int n, float * s, const void * vx, const void * vy) {
    const block_iq4_nl * x = (const block_iq4_nl *) vx;
    const block_q8_0   * y = (const block_q8_0 *) vy;
    // One index walks both arrays, so QK4_NL has to equal QK8_0.
    const int nb = n / QK4_NL;
    float sumf = 0.0f;
    for (int i = 0; i < nb; i++) {
        int sumi = 0;
        for (int j = 0; j < 16; j++) {
            // The nibble is an index into kvalues_iq4nl, not a number, so no offset is subtracted
            // from it.
            sumi += kvalues_iq4nl[x[i].qs[j] & 15] * y[i].qs[j] + kvalues_iq4nl[x[i].qs[j] >> 4] * y[i].qs[j + 16];
        }
        sumf += (float) sumi * (fp16(x[i].d) * fp16(y[i].d));
    }
    *s = sumf;
}

void ggml_vec_dot_iq4_xs_q8_K_ref(int n, float * s, const void * vx, const void * vy) {
    const block_iq4_xs * x = (const block_iq4_xs *) vx;
    const block_q8_K   * y = (const block_q8_K *) vy;
    const int nb = n / QK_K;
    float sumf = 0.0f;
    for (int i = 0; i < nb; i++) {
        int isum = 0;
        for (int g = 0; g < QK_K / 32; g++) {
            const uint8_t * q  = x[i].qs + 16 * g;
            const int8_t  * q8 = y[i].qs + 32 * g;
            int sum = 0;
            for (int j = 0; j < 16; j++) {
                sum += kvalues_iq4nl[q[j] & 15] * q8[j] + kvalues_iq4nl[q[j] >> 4] * q8[j + 16];
            }
            // The unpacked scale is centred by 32, so it may be negative, and a stored 32 cancels
            // its group of 32 values.
            isum += (iq4_xs_scale(x[i], g) - 32) * sum;
        }
        sumf += (fp16(x[i].d) * y[i].d) * (float) isum;
    }
    *s = sumf;
}

// The vector rows' arithmetic: inverse 127/amax, ties to even, saturation.
static inline int8_t round_even_i8(float v) {
    // Ties go to even under the default rounding mode, so 2.5 becomes 2 and 3.5 becomes 4. The
    // clamp comes before the cast because converting an out-of-range float to an integer is
    // undefined.
    const float r = nearbyintf(v);
    return (int8_t) (r < -128.0f ? -128 : (r > 127.0f ? 127 : (int) r));
}

// Sets the step d and its inverse from the largest magnitude: amax 2.54 gives d = 0.02 and id =
// 50, so 1.0 is coded as 50. On false neither output is written, and callers must not read them.
static bool q8_block_scale(const float * x, float * d, float * id) {
    float amax = 0.0f;
    for (int j = 0; j < 32; j++) {
        const float v = fabsf(x[j]);
        amax = amax > v ? amax : v;
    }
    // amax cannot reveal a NaN: the comparison with one is false, so the next value replaces it.
    // Hence the separate test.
    if (!all_finite(x, 32)) return false;
    *d  = amax / ((1 << 7) - 1);
    *id = amax != 0.0f ? 127.0f / amax : 0.0f;
    // An amax so small that 127/amax overflows stores a zero half scale.
    if (!isfinite(*id)) *id = 0.0f;
    return true;
}

void quantize_row_q8_0_ref(const float * x, void * vy, int64_t k) {
    block_q8_0 * y = (block_q8_0 *) vy;
    const int64_t nb = k / QK8_0;
    for (int64_t i = 0; i < nb; i++) {
        float d, id;
        if (!q8_block_scale(x + i * QK8_0, &d, &id)) {
            // A block with a NaN or infinity becomes all zeros, scale included, so it adds nothing
            // to a dot product.
            memset(&y[i], 0, sizeof(y[i]));
            continue;
        }
        // Only the stored scale is rounded to half precision; the codes below use the
        // full-precision inverse. An all-zero block has d and id 0 and gets zero codes.
        y[i].d = GGML_FP32_TO_FP16(d);
        for (int j = 0; j < QK8_0; j++) {
            y[i].qs[j] = round_even_i8(x[i * QK8_0 + j] * id);
        }
    }
}

void quantize_row_q8_1_ref(const float * x, void * vy, int64_t k) {
    block_q8_1 * y = (block_q8_1 *) vy;
    const int64_t nb = k / QK8_1;
    for (int64_t i = 0; i < nb; i++) {
        float d, id;
        if (!q8_block_scale(x + i * QK8_1, &d, &id)) {
            memset(&y[i], 0, sizeof(y[i]));
            continue;
        }
        y[i].d = GGML_FP32_TO_FP16(d);
        int sum = 0;
        for (int j = 0; j < QK8_1; j++) {
            y[i].qs[j] = round_even_i8(x[i * QK8_1 + j] * id);
            sum += y[i].qs[j];
        }
        // The sum is of the rounded codes, not the inputs, so it matches what the dot products
        // multiply. It is scaled by the full-precision d, not by the half just stored.
        y[i].s = GGML_FP32_TO_FP16((float) sum * d);
    }
}

} // namespace GGML_NS
