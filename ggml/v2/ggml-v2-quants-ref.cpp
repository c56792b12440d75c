// The second generation's reference quantizers, its scalar fast
// quantizers, its dequantizers and the scalar twins of its dot products.
//
// This generation's quantizers multiply by single-precision constants
// (d = max * -0.125, id = -8 / max, ...) where the current ones divide, and
// most of them quantize with trunc(x * id + c) as one fused multiply-add,
// the shuffled layout's q4_0/q4_1 ones with round(x * id); the results differ at the
// boundaries, so none of the current quantizers serves here.

#include "ggml-v2-quants.h"

#include <float.h>
#include <immintrin.h>
#include <math.h>

#include <type_traits>

namespace ggml_v2 {

namespace {

// The value of largest magnitude with its sign, the first in block order
// on a tie.
float signed_max(const float * x, int n) {
    // The strict comparison keeps the first of equal magnitudes and is false for NaN, so NaN
    // values are passed over; a block of zeros returns 0, which the callers treat as a zero scale.
    float amax = 0.0f, max = 0.0f;
    for (int j = 0; j < n; j++) {
        if (amax < fabsf(x[j])) {
            amax = fabsf(x[j]);
            max  = x[j];
        }
    }
    return max;
}

// fmaxf returns its other operand when one is NaN, so a NaN in the block does not reach the scale.
float abs_max(const float * x, int n) {
    float amax = 0.0f;
    for (int j = 0; j < n; j++) {
        amax = fmaxf(amax, fabsf(x[j]));
    }
    return amax;
}

// Both comparisons are false for NaN, so such values leave the range unchanged.
void min_max(const float * x, int n, float * min, float * max) {
    *min = FLT_MAX;
    *max = -FLT_MAX;
    for (int j = 0; j < n; j++) {
        *min = x[j] < *min ? x[j] : *min;
        *max = x[j] > *max ? x[j] : *max;
    }
}

// Float to integer toward zero; NaN and out-of-range values (from weights
// that are not finite) give the processor's integer indefinite, not
// undefined behaviour.
int trunc_int(float x) { return _mm_cvtt_ss2si(_mm_set_ss(x)); }

// Half away from zero: x plus 0.49999997 with x's sign, truncated.
int round_away(float x) { return trunc_int(x + copysignf(0.49999997f, x)); }

// Callers fold the code offset and the rounding half into c, so the sum is positive for finite
// values in the block's range and truncation then rounds half up. The product is not rounded
// before the addition; splitting the two steps can change codes near a boundary.
int trunc_fma(float x, float id, float c) { return trunc_int(fmaf(x, id, c)); }

// nearbyintf follows the current rounding mode, half to even by default; the conversion after it
// only changes the type of an already integral value.
int round_even(float x) { return trunc_int(nearbyintf(x)); }

int sat_i8(int v) { return v < -128 ? -128 : (v > 127 ? 127 : v); }

// Nibble q of value j of a block of n values into qs.
void put_nibble_unshuffled(uint8_t * qs, int n, int j, int q) {
    // Values j and j + n/2 share a byte: with n = 32, value 20 goes to the high nibble of byte 4.
    // The nibble is ORed in, so the caller must clear qs first. The mask drops bit 4 of a five-bit
    // code, which put_qh stores separately.
    const int half = n / 2;
    qs[j % half] |= (uint8_t) ((q & 0x0F) << (j < half ? 0 : 4));
}

// The block size is not needed here, but the parameter stays so that both layouts fit put_fn.
void put_nibble_shuffled(uint8_t * qs, int /*n*/, int j, int q) {
    qs[j / 2] |= (uint8_t) ((q & 0x0F) << ((j & 1) * 4));
}

using put_fn = void (*)(uint8_t *, int, int, int);
using get_fn = nibble_fn;

// Code 21 for value 10 sets bit 2 of qh[1], while its low nibble, 5, goes to qs. This also ORs, so
// qh must start at zero.
void put_qh(uint8_t * qh, int j, int q) { qh[j / 8] |= (uint8_t) (((q >> 4) & 1) << (j % 8)); }

void check_row(int k, int qk) { GGML_V2_ASSERT(k % qk == 0); }

// q4_0 and q4_2: the symmetric 4-bit rule of the reference quantizers.
template <typename block, int qk>
void quantize_sym4(const float * x, void * vy, int k, put_fn put, bool round_then_offset) {
    check_row(k, qk);
    block * y = (block *) vy;
    for (int i = 0; i < k / qk; i++, x += qk) {
        // The sign is kept so that the value of largest magnitude lands on code 0, the end with
        // the extra step. With max = 4, d is -0.5 and id is -2: 4 becomes -8 + 8.5 = 0.5, code 0,
        // which decodes to (0 - 8) * -0.5 = 4.
        const float max = signed_max(x, qk);
        const float d   = max * -0.125f;
        // A zero scale gives id = 0 instead of a division by zero; every finite value then gets
        // code 8, which decodes to 0.
        const float id  = d != 0.0f ? -8.0f / max : 0.0f;
        memset(y[i].qs, 0, sizeof(y[i].qs));
        for (int j = 0; j < qk; j++) {
            // The two rules part on negative ties: for x * id = -2.5, round_away gives -3 and code
            // 5, while the fused form truncates 6.0 to code 6.
            const int q = round_then_offset ? round_away(x[j] * id) + 8 : trunc_fma(x[j], id, 8.5f);
            // A value of -max reaches 16, whose low nibble is 0 and would decode as +max. The
            // clamp stores 15 instead, so -4 in a block with max = 4 comes back as -3.5.
            put(y[i].qs, qk, j, q < 15 ? q : 15);
        }
        // The size of the d field picks single or half precision at compile time. The codes above
        // were computed from the unrounded single-precision scale in both cases.
        if constexpr (sizeof(y[i].d) == sizeof(float)) {
            y[i].d = d;
        } else {
            y[i].d = fp32_to_fp16(d);
        }
    }
}

// q4_1 and q4_3: the offset 4-bit rule.
template <typename block, int qk>
void quantize_off4(const float * x, void * vy, int k, put_fn put, bool rounded, bool limited) {
    check_row(k, qk);
    block * y = (block *) vy;
    for (int i = 0; i < k / qk; i++, x += qk) {
        float min, max;
        min_max(x, qk, &min, &max);
        // The 15 steps span min to max, so min gets code 0 and max code 15. With min = -1 and max
        // = 2, d is about 0.2 and id about 5: the value 0 gives 5.5, code 5, and decodes to 0.2 *
        // 5 - 1 = 0.
        const float d  = (max - min) * 0.06666667f;
        // In a block of equal values the range is 0, so every code is 0 and each value decodes to
        // min exactly where m is single precision, or to its half-precision rounding.
        const float id = d != 0.0f ? 14.999999f / (max - min) : 0.0f;
        memset(y[i].qs, 0, sizeof(y[i].qs));
        for (int j = 0; j < qk; j++) {
            const int q = rounded ? round_away((x[j] - min) * id) : trunc_fma(x[j] - min, id, 0.5f);
            // Only the lower four bits of q are stored. Without the limit, the code relies on the
            // largest product staying near 15, as a 16 would wrap to 0.
            put(y[i].qs, qk, j, limited && q > 15 ? 15 : q);
        }
        if constexpr (sizeof(y[i].d) == sizeof(float)) {
            y[i].d = d;
            y[i].m = min;
        } else {
            y[i].d = fp32_to_fp16(d);
            y[i].m = fp32_to_fp16(min);
        }
    }
}

void quantize_q5_0(const float * x, void * vy, int k, put_fn put) {
    check_row(k, QK5_0);
    block_q5_0 * y = (block_q5_0 *) vy;
    for (int i = 0; i < k / QK5_0; i++, x += QK5_0) {
        const float max = signed_max(x, QK5_0);
        // The same scheme as the symmetric 4-bit rule with 32 levels centred on 16. With max = 8,
        // d is -0.5 and id is -2: -5 gives 26.5, code 26, split into nibble 10 and fifth bit 1,
        // and decodes to (26 - 16) * -0.5 = -5.
        const float d   = max * -0.0625f;
        const float id  = d != 0.0f ? -16.0f / max : 0.0f;
        memset(y[i].qs, 0, sizeof(y[i].qs));
        memset(y[i].qh, 0, sizeof(y[i].qh));
        for (int j = 0; j < QK5_0; j++) {
            const int q0 = trunc_fma(x[j], id, 16.5f);
            // The clamp has to come before the code is split: -max gives 32, whose low five bits
            // are all zero, and would decode as +max.
            const int q  = q0 < 31 ? q0 : 31;
            put(y[i].qs, QK5_0, j, q);
            put_qh(y[i].qh, j, q);
        }
        y[i].d = fp32_to_fp16(d);
    }
}

void quantize_q5_1(const float * x, void * vy, int k, put_fn put) {
    check_row(k, QK5_1);
    block_q5_1 * y = (block_q5_1 *) vy;
    for (int i = 0; i < k / QK5_1; i++, x += QK5_1) {
        float min, max;
        min_max(x, QK5_1, &min, &max);
        // The multiplier is 1/31 in single precision, one step for each interval between the 32
        // codes. With min = -1 and max = 30 the step is about 1, so 20 gives 21.5 and code 21,
        // stored as nibble 5 and fifth bit 1.
        const float d  = (max - min) * 0.032258064f;
        const float id = d != 0.0f ? 31.0f / (max - min) : 0.0f;
        memset(y[i].qs, 0, sizeof(y[i].qs));
        memset(y[i].qh, 0, sizeof(y[i].qh));
        for (int j = 0; j < QK5_1; j++) {
            // The mask keeps the code to five bits. The integer indefinite has its low bits clear,
            // so a NaN value is stored as code 0.
            const int q = trunc_fma(x[j] - min, id, 0.5f) & 31;
            put(y[i].qs, QK5_1, j, q);
            put_qh(y[i].qh, j, q);
        }
        y[i].d = fp32_to_fp16(d);
        y[i].m = fp32_to_fp16(min);
    }
}

// The three q8 partner formats: the scale and quants of one block, then
// the sums their records keep. round is round_away (reference) or
// round_even saturated (fast).
template <typename block>
void quantize_q8(const float * x, void * vy, int k, int (*round)(float)) {
    check_row(k, QK8_0);
    block * y = (block *) vy;
    for (int i = 0; i < k / QK8_0; i++, x += QK8_0) {
        // The scale maps the largest magnitude to 127, so finite quants stay within -127 to 127.
        // With amax = 2.54, d is about 0.02 and id about 50, and the value 1.0 becomes 50.
        const float amax = abs_max(x, QK8_0);
        const float d    = amax * 0.007874016f;
        const float id   = d != 0.0f ? 127.0f / amax : 0.0f;
        int sum0 = 0, sum1 = 0;
        for (int j = 0; j < QK8_0; j++) {
            const int q = round(x[j] * id);
            // The sums below are taken from the stored byte, not from q, so they agree with what a
            // dot product reads back. For a NaN value the narrowed byte is 0 with round_away and
            // -128 with round_even_sat.
            y[i].qs[j]  = (int8_t) q;
            (j < QK8_0 / 2 ? sum0 : sum1) += y[i].qs[j];
        }
        y[i].d = d;
        // The sums are stored already multiplied by d, so a dot product only has to multiply them
        // by the weight block's minimum. The two halves are kept apart for weight blocks of 16
        // values, each of which has its own minimum. q8_0 has no sum fields and skips both
        // branches.
        if constexpr (std::is_same_v<block, block_q8_1>) {
            y[i].s = d * (float) (sum0 + sum1);
        } else if constexpr (std::is_same_v<block, block_q8_1b>) {
            y[i].s0 = d * (float) sum0;
            y[i].s1 = d * (float) sum1;
        }
    }
}

int round_even_sat(float x) { return sat_i8(round_even(x)); }

// Reverses the symmetric rules: offset must be the centre the quantizer added, 8 for 4-bit and 16
// for 5-bit codes, and get must match the layout the row was written in. Nothing in the block
// records the layout.
template <typename block, int qk>
void dequantize_sym(const void * vx, float * y, int k, get_fn get, int offset) {
    check_row(k, qk);
    const block * x = (const block *) vx;
    for (int i = 0; i < k / qk; i++) {
        float d;
        if constexpr (sizeof(x[i].d) == sizeof(float)) {
            d = x[i].d;
        } else {
            d = fp16_to_fp32(x[i].d);
        }
        for (int j = 0; j < qk; j++) {
            int q = get(x[i].qs, qk, j);
            // The test is made at compile time because the 4-bit blocks have no qh field to read.
            if constexpr (std::is_same_v<block, block_q5_0>) {
                q += fifth_bit(x[i].qh, j);
            }
            y[i * qk + j] = (float) (q - offset) * d;
        }
    }
}

// Reverses the offset rules as d * q + m. The fused form rounds once, so a separate multiply and
// add could differ in the last bit.
template <typename block, int qk>
void dequantize_off(const void * vx, float * y, int k, get_fn get) {
    check_row(k, qk);
    const block * x = (const block *) vx;
    for (int i = 0; i < k / qk; i++) {
        float d, m;
        if constexpr (sizeof(x[i].d) == sizeof(float)) {
            d = x[i].d;
            m = x[i].m;
        } else {
            d = fp16_to_fp32(x[i].d);
            m = fp16_to_fp32(x[i].m);
        }
        for (int j = 0; j < qk; j++) {
            int q = get(x[i].qs, qk, j);
            if constexpr (std::is_same_v<block, block_q5_1>) {
                q += fifth_bit(x[i].qh, j);
            }
            y[i * qk + j] = fmaf(d, (float) q, m);
        }
    }
}

// The quants of a 32-value weight block in value order.
template <typename block>
void quants_of(const block & b, get_fn get, int * q) {
    // After this step the layout no longer matters: q[j] lines up with the partner's qs[j]. The
    // block size is fixed at 32, so the 16-value blocks are unpacked by their own dot products.
    for (int j = 0; j < 32; j++) {
        q[j] = get(b.qs, 32, j);
        if constexpr (std::is_same_v<block, block_q5_0> || std::is_same_v<block, block_q5_1>) {
            q[j] += fifth_bit(b.qh, j);
        }
    }
}

// Sums the half-open range [from, to). A product is at most 31 * 128 = 3968 in magnitude, so 32 of
// them stay below 127,000, far from int overflow and exact when converted to float.
int isum(const int * qx, const int8_t * qy, int from, int to, int offset) {
    int sum = 0;
    for (int j = from; j < to; j++) {
        sum += (qx[j] - offset) * qy[j];
    }
    return sum;
}

// The overloads let one template body read a scale or minimum stored in either precision.
float scale_of(float d) { return d; }
float scale_of(ggml_v2_fp16_t d) { return fp16_to_fp32(d); }

// dx * dy * sum (qx - offset) * qy over the blocks.
template <typename block>
void dot_sym(int n, float * s, const void * vx, const void * vy, get_fn get, int offset) {
    const block * x = (const block *) vx;
    const block_q8_0 * y = (const block_q8_0 *) vy;
    // Blocks are added in order into one float, so regrouping them can change the last bits of the
    // result. n is not checked here: values beyond the last whole block of 32 are not counted.
    float sumf = 0.0f;
    for (int i = 0; i < n / QK8_0; i++) {
        int q[32];
        quants_of(x[i], get, q);
        sumf = fmaf(scale_of(x[i].d) * y[i].d, (float) isum(q, y[i].qs, 0, 32, offset), sumf);
    }
    *s = sumf;
}

// dx * dy * sum qx * qy + mx * (the partner's sum) over the blocks.
template <typename block, typename partner>
void dot_off(int n, float * s, const void * vx, const void * vy, get_fn get) {
    const block * x = (const block *) vx;
    const partner * y = (const partner *) vy;
    // Multiplying out (dx * qx + mx) * (dy * qy) leaves mx times the sum of dy * qy, which the
    // partner already holds. For weights 1 and 0 (codes 4 and 2, dx = 0.5, mx = -1) against 1 and
    // 2 (quants 10 and 20, dy = 0.1), this gives 0.05 * 80 - 3 = 1, the direct result.
    float sumf = 0.0f;
    for (int i = 0; i < n / QK8_1; i++) {
        int q[32];
        quants_of(x[i], get, q);
        float ys;
        if constexpr (std::is_same_v<partner, block_q8_1>) {
            ys = y[i].s;
        } else {
            ys = y[i].s0 + y[i].s1;
        }
        sumf = fmaf(scale_of(x[i].d) * y[i].d, (float) isum(q, y[i].qs, 0, 32, 0), sumf);
        sumf = fmaf(scale_of(x[i].m), ys, sumf);
    }
    *s = sumf;
}

} // namespace

void quantize_row_q4_0_reference(const float * x, void * y, int k) {
    quantize_sym4<block_q4_0, QK4_0>(x, y, k, put_nibble_unshuffled, false);
}
// Unlike the unshuffled form, this one rounds half away from zero before adding 8, so the two can
// differ in codes as well as in nibble order.
void quantize_row_q4_0_reference_v2(const float * x, void * y, int k) {
    quantize_sym4<block_q4_0, QK4_0>(x, y, k, put_nibble_shuffled, true);
}
void quantize_row_q4_2_reference_v2(const float * x, void * y, int k) {
    quantize_sym4<block_q4_2, QK4_2>(x, y, k, put_nibble_shuffled, false);
}
// The last two arguments select the fused rounding and the cap at 15; the shuffled q4_1 form below
// reverses both, and the q4_3 form uses neither.
void quantize_row_q4_1_reference(const float * x, void * y, int k) {
    quantize_off4<block_q4_1, QK4_1>(x, y, k, put_nibble_unshuffled, false, true);
}
void quantize_row_q4_1_reference_v2(const float * x, void * y, int k) {
    quantize_off4<block_q4_1, QK4_1>(x, y, k, put_nibble_shuffled, true, false);
}
void quantize_row_q4_3_reference_v2(const float * x, void * y, int k) {
    quantize_off4<block_q4_3, QK4_3>(x, y, k, put_nibble_shuffled, false, false);
}
// The layouts of a q5 format differ only in where the nibbles go; the codes and the qh bits are
// the same.
void quantize_row_q5_0_reference(const float * x, void * y, int k) { quantize_q5_0(x, y, k, put_nibble_unshuffled); }
void quantize_row_q5_0_reference_v2(const float * x, void * y, int k) { quantize_q5_0(x, y, k, put_nibble_shuffled); }
void quantize_row_q5_1_reference(const float * x, void * y, int k) { quantize_q5_1(x, y, k, put_nibble_unshuffled); }
void quantize_row_q5_1_reference_v2(const float * x, void * y, int k) { quantize_q5_1(x, y, k, put_nibble_shuffled); }
void quantize_row_q8_0_reference(const float * x, void * y, int k) { quantize_q8<block_q8_0>(x, y, k, round_away); }
void quantize_row_q8_1_reference(const float * x, void * y, int k) { quantize_q8<block_q8_1>(x, y, k, round_away); }
void quantize_row_q8_1b_reference(const float * x, void * y, int k) { quantize_q8<block_q8_1b>(x, y, k, round_away); }

// These share the scale and sums code with the reference forms above and differ only in rounding:
// a product of 2.5 gives 2 here and 3 there.
void quantize_row_q8_0_ref(const float * x, void * y, int k) { quantize_q8<block_q8_0>(x, y, k, round_even_sat); }
void quantize_row_q8_1_ref(const float * x, void * y, int k) { quantize_q8<block_q8_1>(x, y, k, round_even_sat); }
void quantize_row_q8_1b_ref(const float * x, void * y, int k) {
    quantize_q8<block_q8_1b>(x, y, k, round_even_sat);
}

// The scale comes from the block maximum unless the minimum is larger in
// magnitude (a tie goes to the maximum).
void quantize_row_q4_0_v2(const float * x, void * vy, int k) {
    check_row(k, QK4_0);
    block_q4_0 * y = (block_q4_0 *) vy;
    for (int i = 0; i < k / QK4_0; i++, x += QK4_0) {
        float min, max;
        min_max(x, QK4_0, &min, &max);
        // Unlike signed_max, a tie does not depend on position: a block holding -4 and 4 scales by
        // 4 whichever comes first.
        const float src = fabsf(min) <= max ? max : min;
        const float d   = src * -0.125f;
        const float id  = src != 0.0f ? -8.0f / src : 0.0f;
        memset(y[i].qs, 0, sizeof(y[i].qs));
        for (int j = 0; j < QK4_0; j++) {
            // Saturating turns the integer indefinite of a NaN value into -128; adding 8 gives
            // -120, whose low nibble is 8, the code for zero.
            const int q = sat_i8(round_even(x[j] * id)) + 8;
            put_nibble_shuffled(y[i].qs, QK4_0, j, q < 15 ? q : 15);
        }
        y[i].d = d;
    }
}

void quantize_row_q4_1_v2(const float * x, void * vy, int k) {
    check_row(k, QK4_1);
    block_q4_1 * y = (block_q4_1 *) vy;
    for (int i = 0; i < k / QK4_1; i++, x += QK4_1) {
        float min, max;
        min_max(x, QK4_1, &min, &max);
        const float d  = (max - min) * 0.06666667f;
        const float id = d != 0.0f ? 14.999999f / (max - min) : 0.0f;
        memset(y[i].qs, 0, sizeof(y[i].qs));
        for (int j = 0; j < QK4_1; j++) {
            // No clamp follows: for finite input the product runs from 0 at min to about 15 at
            // max, which fits the nibble.
            put_nibble_shuffled(y[i].qs, QK4_1, j, round_even((x[j] - min) * id));
        }
        y[i].d = d;
        y[i].m = min;
    }
}

void dequantize_row_q4_0(const void * x, float * y, int k) {
    dequantize_sym<block_q4_0, QK4_0>(x, y, k, nibble_unshuffled, 8);
}
void dequantize_row_q4_0_v2(const void * x, float * y, int k) {
    dequantize_sym<block_q4_0, QK4_0>(x, y, k, nibble_shuffled, 8);
}
void dequantize_row_q4_2_v2(const void * x, float * y, int k) {
    dequantize_sym<block_q4_2, QK4_2>(x, y, k, nibble_shuffled, 8);
}
void dequantize_row_q5_0(const void * x, float * y, int k) {
    dequantize_sym<block_q5_0, QK5_0>(x, y, k, nibble_unshuffled, 16);
}
void dequantize_row_q5_0_v2(const void * x, float * y, int k) {
    dequantize_sym<block_q5_0, QK5_0>(x, y, k, nibble_shuffled, 16);
}
void dequantize_row_q4_1(const void * x, float * y, int k) {
    dequantize_off<block_q4_1, QK4_1>(x, y, k, nibble_unshuffled);
}
void dequantize_row_q4_1_v2(const void * x, float * y, int k) {
    dequantize_off<block_q4_1, QK4_1>(x, y, k, nibble_shuffled);
}
void dequantize_row_q4_3_v2(const void * x, float * y, int k) {
    dequantize_off<block_q4_3, QK4_3>(x, y, k, nibble_shuffled);
}
void dequantize_row_q5_1(const void * x, float * y, int k) {
    dequantize_off<block_q5_1, QK5_1>(x, y, k, nibble_unshuffled);
}
void dequantize_row_q5_1_v2(const void * x, float * y, int k) {
    dequantize_off<block_q5_1, QK5_1>(x, y, k, nibble_shuffled);
}

void dequantize_row_q8_0(const void * vx, float * y, int k) {
    check_row(k, QK8_0);
    const block_q8_0 * x = (const block_q8_0 *) vx;
    for (int i = 0; i < k / QK8_0; i++) {
        for (int j = 0; j < QK8_0; j++) {
            // The quants are signed bytes with no offset, so neither a nibble reader nor a layout
            // is involved.
            y[i * QK8_0 + j] = (float) x[i].qs[j] * x[i].d;
        }
    }
}

void vec_dot_q4_0_q8_0_ref(const int n, float * s, const void * x, const void * y) {
    dot_sym<block_q4_0>(n, s, x, y, nibble_unshuffled, 8);
}
void vec_dot_q4_0_q8_0_v2_ref(const int n, float * s, const void * x, const void * y) {
    dot_sym<block_q4_0>(n, s, x, y, nibble_shuffled, 8);
}
void vec_dot_q5_0_q8_0_ref(const int n, float * s, const void * x, const void * y) {
    dot_sym<block_q5_0>(n, s, x, y, nibble_unshuffled, 16);
}
void vec_dot_q5_0_q8_0_v2_ref(const int n, float * s, const void * x, const void * y) {
    dot_sym<block_q5_0>(n, s, x, y, nibble_shuffled, 16);
}
void vec_dot_q4_1_q8_1_ref(const int n, float * s, const void * x, const void * y) {
    dot_off<block_q4_1, block_q8_1>(n, s, x, y, nibble_unshuffled);
}
// The shuffled layout's partner keeps two half sums; a 32-value block has one minimum, so dot_off
// adds them back together.
void vec_dot_q4_1_q8_1b_v2_ref(const int n, float * s, const void * x, const void * y) {
    dot_off<block_q4_1, block_q8_1b>(n, s, x, y, nibble_shuffled);
}
void vec_dot_q5_1_q8_1_ref(const int n, float * s, const void * x, const void * y) {
    dot_off<block_q5_1, block_q8_1>(n, s, x, y, nibble_unshuffled);
}
void vec_dot_q5_1_q8_1b_v2_ref(const int n, float * s, const void * x, const void * y) {
    dot_off<block_q5_1, block_q8_1b>(n, s, x, y, nibble_shuffled);
}

void vec_dot_q8_0_q8_0_ref(const int n, float * s, const void * vx, const void * vy) {
    const block_q8_0 * x = (const block_q8_0 *) vx;
    const block_q8_0 * y = (const block_q8_0 *) vy;
    float sumf = 0.0f;
    for (int i = 0; i < n / QK8_0; i++) {
        // Thirty-two byte products total at most 32 * 128 * 128 = 524,288, which fits an int and
        // converts to float exactly.
        int sum = 0;
        for (int j = 0; j < QK8_0; j++) {
            sum += x[i].qs[j] * y[i].qs[j];
        }
        sumf = fmaf(x[i].d * y[i].d, (float) sum, sumf);
    }
    *s = sumf;
}

// Partner block b pairs the 16-value weight blocks 2b and 2b + 1.
void vec_dot_q4_2_q8_0_v2_ref(const int n, float * s, const void * vx, const void * vy) {
    const block_q4_2 * x = (const block_q4_2 *) vx;
    const block_q8_0 * y = (const block_q8_0 *) vy;
    float sumf = 0.0f;
    for (int i = 0; i < n / QK8_0; i++) {
        int q[32];
        for (int j = 0; j < 32; j++) {
            // j / 16 picks the weight block of the pair and j % 16 the value in it: j = 20 reads
            // value 4 of block 2i + 1. n must therefore be a multiple of 32, though a weight block
            // holds only 16 values.
            q[j] = nibble_shuffled(x[2 * i + j / 16].qs, QK4_2, j % 16);
        }
        const float d0 = fp16_to_fp32(x[2 * i].d), d1 = fp16_to_fp32(x[2 * i + 1].d);
        // Each half has its own weight scale, so the integer sums cannot be merged and are added
        // as two terms, the first half before the second.
        sumf = fmaf(d0 * y[i].d, (float) isum(q, y[i].qs, 0, 16, 8), sumf);
        sumf = fmaf(d1 * y[i].d, (float) isum(q, y[i].qs, 16, 32, 8), sumf);
    }
    *s = sumf;
}

void vec_dot_q4_3_q8_1b_v2_ref(const int n, float * s, const void * vx, const void * vy) {
    const block_q4_3 * x = (const block_q4_3 *) vx;
    const block_q8_1b * y = (const block_q8_1b *) vy;
    float sumf = 0.0f;
    for (int i = 0; i < n / QK8_1; i++) {
        int q[32];
        for (int j = 0; j < 32; j++) {
            q[j] = nibble_shuffled(x[2 * i + j / 16].qs, QK4_3, j % 16);
        }
        const float d0 = fp16_to_fp32(x[2 * i].d), d1 = fp16_to_fp32(x[2 * i + 1].d);
        const float m0 = fp16_to_fp32(x[2 * i].m), m1 = fp16_to_fp32(x[2 * i + 1].m);
        sumf = fmaf(d0 * y[i].d, (float) isum(q, y[i].qs, 0, 16, 0), sumf);
        sumf = fmaf(d1 * y[i].d, (float) isum(q, y[i].qs, 16, 32, 0), sumf);
        // Each minimum applies to its own 16 values, so m0 goes with s0 and m1 with s1; a single
        // sum over all 32 would not do when the minimums differ.
        sumf = fmaf(m0, y[i].s0, sumf);
        sumf = fmaf(m1, y[i].s1, sumf);
    }
    *s = sumf;
}

} // namespace ggml_v2
