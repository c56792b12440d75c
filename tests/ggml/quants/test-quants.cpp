// Quantized formats: block layouts and traits rows, the edge-case bytes of
// the quantizers, the scale searches, round-trip accuracy, and robustness
// against non-finite values and degenerate importance weights.

#include "test-quants-common.h"

#include <cstddef>
#include <iterator>
#include <map>
#include <thread>

using namespace lantern_test;
using namespace GGML_NS;

namespace {

// Blocks are stored as raw bytes, so padding or a reordered member would change the meaning of
// quantized data. In block_q5_0, for instance, a 2-byte scale puts qh at 2, and its 4 bytes put qs
// at 6.
TEST(QuantLayout, FieldOffsetsAndSizes) {
    EXPECT_EQ(offsetof(block_q4_0, qs), 2u);
    EXPECT_EQ(offsetof(block_q4_1, m), 2u);
    EXPECT_EQ(offsetof(block_q4_1, qs), 4u);
    EXPECT_EQ(offsetof(block_q5_0, qh), 2u);
    EXPECT_EQ(offsetof(block_q5_0, qs), 6u);
    EXPECT_EQ(offsetof(block_q5_1, qh), 4u);
    EXPECT_EQ(offsetof(block_q5_1, qs), 8u);
    EXPECT_EQ(offsetof(block_q8_0, qs), 2u);
    EXPECT_EQ(offsetof(block_q8_1, s), 2u);
    EXPECT_EQ(offsetof(block_q8_1, qs), 4u);
    // The 16 scale bytes come first here and 64 bytes of packed levels follow, which puts the two
    // half-float scales at 80 and 82. The block is then 84 bytes, the figure the null-weights
    // check near the end uses for its buffer.
    EXPECT_EQ(offsetof(block_q2_K, qs), 16u);
    EXPECT_EQ(offsetof(block_q2_K, d), 80u);
    EXPECT_EQ(offsetof(block_q2_K, dmin), 82u);
    EXPECT_EQ(offsetof(block_q3_K, qs), 32u);
    EXPECT_EQ(offsetof(block_q3_K, scales), 96u);
    EXPECT_EQ(offsetof(block_q3_K, d), 108u);
    EXPECT_EQ(offsetof(block_q4_K, scales), 4u);
    EXPECT_EQ(offsetof(block_q4_K, qs), 16u);
    EXPECT_EQ(offsetof(block_q5_K, qh), 16u);
    EXPECT_EQ(offsetof(block_q5_K, qs), 48u);
    EXPECT_EQ(offsetof(block_q6_K, qh), 128u);
    EXPECT_EQ(offsetof(block_q6_K, scales), 192u);
    EXPECT_EQ(offsetof(block_q6_K, d), 208u);
    EXPECT_EQ(offsetof(block_q8_K, qs), 4u);
    // A 4-byte float scale and 256 one-byte levels come before the sums: 4 + 256 = 260.
    EXPECT_EQ(offsetof(block_q8_K, bsums), 260u);
    EXPECT_EQ(offsetof(block_iq2_xs, scales), 66u);
    EXPECT_EQ(offsetof(block_iq2_s, qh), 66u);
    EXPECT_EQ(offsetof(block_iq2_s, scales), 74u);
    EXPECT_EQ(offsetof(block_iq3_s, qh), 66u);
    EXPECT_EQ(offsetof(block_iq3_s, signs), 74u);
    EXPECT_EQ(offsetof(block_iq3_s, scales), 106u);
    EXPECT_EQ(offsetof(block_iq1_s, qh), 34u);
    EXPECT_EQ(offsetof(block_iq1_m, qh), 32u);
    EXPECT_EQ(offsetof(block_iq1_m, scales), 48u);
    EXPECT_EQ(offsetof(block_iq4_xs, scales_l), 4u);
    EXPECT_EQ(offsetof(block_iq4_xs, qs), 8u);

    // Ties the size reported for each listed type to the struct that the quantizers fill. If the
    // two drift apart, row sizes and block strides no longer match.
    const struct { ggml_type t; size_t size; } sizes[] = {
        { GGML_TYPE_Q4_0, sizeof(block_q4_0) }, { GGML_TYPE_Q4_1, sizeof(block_q4_1) },
        { GGML_TYPE_Q5_0, sizeof(block_q5_0) }, { GGML_TYPE_Q5_1, sizeof(block_q5_1) },
        { GGML_TYPE_Q8_0, sizeof(block_q8_0) }, { GGML_TYPE_Q8_1, sizeof(block_q8_1) },
        { GGML_TYPE_Q2_K, sizeof(block_q2_K) }, { GGML_TYPE_Q3_K, sizeof(block_q3_K) },
        { GGML_TYPE_Q4_K, sizeof(block_q4_K) }, { GGML_TYPE_Q5_K, sizeof(block_q5_K) },
        { GGML_TYPE_Q6_K, sizeof(block_q6_K) }, { GGML_TYPE_Q8_K, sizeof(block_q8_K) },
        { GGML_TYPE_IQ2_XXS, sizeof(block_iq2_xxs) }, { GGML_TYPE_IQ2_XS, sizeof(block_iq2_xs) },
        { GGML_TYPE_IQ3_XXS, sizeof(block_iq3_xxs) }, { GGML_TYPE_IQ1_S, sizeof(block_iq1_s) },
        { GGML_TYPE_IQ4_NL, sizeof(block_iq4_nl) }, { GGML_TYPE_IQ3_S, sizeof(block_iq3_s) },
        { GGML_TYPE_IQ2_S, sizeof(block_iq2_s) }, { GGML_TYPE_IQ4_XS, sizeof(block_iq4_xs) },
        { GGML_TYPE_IQ1_M, sizeof(block_iq1_m) },
    };
    for (const auto & c : sizes) {
        EXPECT_EQ(ggml_type_size(c.t), c.size) << ggml_type_name(c.t);
    }
    // 4096 values are 128 blocks of 32, and 128 * 18 bytes = 2304.
    EXPECT_EQ(ggml_row_size(GGML_TYPE_Q4_0, 4096), 2304u);
}

// Compares function pointers, so a row that names another format's routine fails even if both
// routines behave alike. Q8_1 and Q8_K expect no to_float and no vec_dot, and Q8_K has no
// reference quantizer either, so generic callers must check for null before calling through the
// table.
TEST(QuantLayout, TraitsRowsPointAtTheRoutines) {
    struct row {
        ggml_type t;
        ggml_to_float_t to_float;
        ggml_from_float_t from_float, from_float_reference;
        ggml_vec_dot_t vec_dot;
        ggml_type vec_dot_type;
        int64_t nrows;
    };
    const row rows[] = {
        { GGML_TYPE_Q4_0, dequantize_row_q4_0, quantize_row_q4_0, quantize_row_q4_0_reference, ggml_vec_dot_q4_0_q8_0, GGML_TYPE_Q8_0, 1 },
        { GGML_TYPE_Q4_1, dequantize_row_q4_1, quantize_row_q4_1, quantize_row_q4_1_reference, ggml_vec_dot_q4_1_q8_1, GGML_TYPE_Q8_1, 1 },
        { GGML_TYPE_Q5_0, dequantize_row_q5_0, quantize_row_q5_0, quantize_row_q5_0_reference, ggml_vec_dot_q5_0_q8_0, GGML_TYPE_Q8_0, 1 },
        { GGML_TYPE_Q5_1, dequantize_row_q5_1, quantize_row_q5_1, quantize_row_q5_1_reference, ggml_vec_dot_q5_1_q8_1, GGML_TYPE_Q8_1, 1 },
        { GGML_TYPE_Q8_0, dequantize_row_q8_0, quantize_row_q8_0, quantize_row_q8_0_reference, ggml_vec_dot_q8_0_q8_0, GGML_TYPE_Q8_0, 1 },
        { GGML_TYPE_Q8_1, nullptr, quantize_row_q8_1, quantize_row_q8_1_reference, nullptr, GGML_TYPE_Q8_1, 1 },
        { GGML_TYPE_Q2_K, dequantize_row_q2_K, quantize_row_q2_K, quantize_row_q2_K_reference, ggml_vec_dot_q2_K_q8_K, GGML_TYPE_Q8_K, 1 },
        { GGML_TYPE_Q3_K, dequantize_row_q3_K, quantize_row_q3_K, quantize_row_q3_K_reference, ggml_vec_dot_q3_K_q8_K, GGML_TYPE_Q8_K, 1 },
        { GGML_TYPE_Q4_K, dequantize_row_q4_K, quantize_row_q4_K, quantize_row_q4_K_reference, ggml_vec_dot_q4_K_q8_K, GGML_TYPE_Q8_K, 1 },
        { GGML_TYPE_Q5_K, dequantize_row_q5_K, quantize_row_q5_K, quantize_row_q5_K_reference, ggml_vec_dot_q5_K_q8_K, GGML_TYPE_Q8_K, 1 },
        { GGML_TYPE_Q6_K, dequantize_row_q6_K, quantize_row_q6_K, quantize_row_q6_K_reference, ggml_vec_dot_q6_K_q8_K, GGML_TYPE_Q8_K, 1 },
        { GGML_TYPE_Q8_K, nullptr, quantize_row_q8_K, nullptr, nullptr, GGML_TYPE_F32, 0 },
        { GGML_TYPE_IQ4_NL, dequantize_row_iq4_nl, quantize_row_iq4_nl, quantize_row_iq4_nl_reference, ggml_vec_dot_iq4_nl_q8_0, GGML_TYPE_Q8_0, 1 },
        { GGML_TYPE_IQ4_XS, dequantize_row_iq4_xs, quantize_row_iq4_xs, quantize_row_iq4_xs_reference, ggml_vec_dot_iq4_xs_q8_K, GGML_TYPE_Q8_K, 1 },
    };
    for (const auto & r : rows) {
        const ggml_type_traits_t tr = traits(r.t);
        SCOPED_TRACE(tr.type_name);
        EXPECT_TRUE(tr.is_quantized);
        EXPECT_EQ(tr.to_float, r.to_float);
        EXPECT_EQ(tr.from_float, r.from_float);
        EXPECT_EQ(tr.from_float_reference, r.from_float_reference);
        EXPECT_EQ(tr.vec_dot, r.vec_dot);
        EXPECT_EQ(tr.vec_dot_type, r.vec_dot_type);
        EXPECT_EQ(tr.nrows, r.nrows);
    }
}

// ---- edge-case bytes ----

TEST(QuantBytes, ZeroBlocksOfTheLegacyAndActivationFormats) {
    ensure_initialized();
    const float z[32] = {0};
    block_q4_0 a;
    quantize_row_q4_0_reference(z, &a, 32);
    // The scale is the signed extreme divided by -8, so a zero extreme gives negative zero, 0x8000
    // as a half float. Each zero value becomes trunc(0 + 8.5) = 8, and two such nibbles make 0x88.
    EXPECT_EQ(a.d, 0x8000);
    for (uint8_t b : a.qs) EXPECT_EQ(b, 0x88);

    block_q5_0 b;
    quantize_row_q5_0_reference(z, &b, 32);
    EXPECT_EQ(b.d, 0x8000);
    for (uint8_t q : b.qs) EXPECT_EQ(q, 0);
    uint32_t qh;
    memcpy(&qh, b.qh, 4);
    // Zero is level 16 in this format: the low nibble in qs is 0 and the fifth bit in qh is 1, so
    // 32 values set all 32 bits.
    EXPECT_EQ(qh, 0xFFFFFFFFu);

    block_q4_1 c;
    quantize_row_q4_1_reference(z, &c, 32);
    // This format stores a minimum and a non-negative range, so its zero block has a positive zero
    // scale and level 0, unlike the two symmetric formats above.
    EXPECT_EQ(c.d, 0);
    EXPECT_EQ(c.m, 0);
    for (uint8_t q : c.qs) EXPECT_EQ(q, 0);

    for (auto fn : { quantize_row_q8_0_reference, quantize_row_q8_0 }) {
        block_q8_0 e;
        // The filler pattern makes stale bytes visible: a quantizer that returned early on a zero
        // block without writing the levels would leave 0x5A behind.
        memset(&e, 0x5A, sizeof(e));
        fn(z, &e, 32);
        EXPECT_EQ(e.d, 0);
        for (int8_t q : e.qs) EXPECT_EQ(q, 0);
    }
    for (auto fn : { quantize_row_q8_1_reference, quantize_row_q8_1 }) {
        block_q8_1 e;
        memset(&e, 0x5A, sizeof(e));
        fn(z, &e, 32);
        EXPECT_EQ(e.d, 0);
        EXPECT_EQ(e.s, 0);
        for (int8_t q : e.qs) EXPECT_EQ(q, 0);
    }

    float y[32];
    for (auto t : { GGML_TYPE_Q4_0, GGML_TYPE_Q5_0, GGML_TYPE_Q4_1 }) {
        std::vector<uint8_t> q(ggml_type_size(t));
        traits(t).from_float_reference(z, q.data(), 32);
        traits(t).to_float(q.data(), y, 32);
        // The symmetric formats may decode to negative zero here, (8 - 8) * -0.0, which still
        // compares equal to 0.0f.
        for (float v : y) EXPECT_EQ(v, 0.0f) << ggml_type_name(t);
    }
}

// The level is trunc(x / d + 8.5), where d is the value of largest magnitude, sign kept, over -8:
// 32 / -8 = -4 here. Values 0 to 15 go to the low nibbles and 16 to 31 to the high nibbles of the
// same 16 bytes, so byte 1 holds values 1 and 17.
TEST(QuantBytes, Q4_0NibbleOrderAndExtremes) {
    float x[32];
    for (int j = 0; j < 32; j++) x[j] = (float) (j + 1);
    block_q4_0 b;
    quantize_row_q4_0_reference(x, &b, 32);
    EXPECT_EQ(b.d, half_bits(-4.0f));
    EXPECT_EQ(b.qs[15] >> 4, 0);   // value 31 = 32 -> level 0
    EXPECT_EQ(b.qs[0] & 15, 8);    // value 0 = 1 -> trunc(-0.25 + 8.5)
    EXPECT_EQ(b.qs[1] & 15, 8);    // value 1 = 2 -> trunc(-0.5 + 8.5)
    EXPECT_EQ(b.qs[1] >> 4, 4);    // value 17 = 18 -> trunc(-4.5 + 8.5)

    float y[32] = {0};
    // Two values tie in magnitude and the first one sets the sign of the scale: -5 / -8 = 0.625.
    // Then -5 maps to trunc(-8 + 8.5) = 0, while +5 maps to trunc(8 + 8.5) = 16 and is clamped to
    // 15. Swapping the two would flip the stored sign.
    y[0] = -5.0f;
    y[1] = 5.0f;
    quantize_row_q4_0_reference(y, &b, 32);
    EXPECT_EQ(b.d, half_bits(0.625f));
    EXPECT_EQ(b.qs[0] & 15, 0);
    EXPECT_EQ(b.qs[1] & 15, 15);
    EXPECT_EQ(b.qs[0] >> 4, 8);
    for (int j = 2; j < 16; j++) EXPECT_EQ(b.qs[j], 0x88);
}

TEST(QuantBytes, Q5FifthBitsAndConstantBlocks) {
    float x[32] = {0};
    x[31] = 1.0f;   // level 31 (clamped from 32): fifth bit set
    x[0]  = -1.0f;  // the extreme: level 0
    block_q5_0 b;
    // The scale is -1 / -16 = 1/16, so +1 gives trunc(16 + 16.5) = 32, clamped to 31. That level
    // is split into low nibble 15 in qs and a fifth bit at position 31 of qh, the index of the
    // value.
    quantize_row_q5_0_reference(x, &b, 32);
    uint32_t qh;
    memcpy(&qh, b.qh, 4);
    EXPECT_EQ(qh >> 31, 1u);
    EXPECT_EQ(qh & 1, 0u);
    EXPECT_EQ(b.qs[15] >> 4, 15);

    float c[32];
    // A constant block has no range, so the scale is 0 and the minimum alone carries the value.
    // 3.0 is exact as a half float, which is why the decoded values can be compared without a
    // tolerance.
    for (float & v : c) v = 3.0f;
    block_q5_1 d;
    quantize_row_q5_1_reference(c, &d, 32);
    EXPECT_EQ(d.d, 0);
    EXPECT_EQ(d.m, half_bits(3.0f));
    memcpy(&qh, d.qh, 4);
    EXPECT_EQ(qh, 0u);
    for (uint8_t q : d.qs) EXPECT_EQ(q, 0);
    ensure_initialized();
    float y[32];
    dequantize_row_q5_1(&d, y, 32);
    for (float v : y) EXPECT_EQ(v, 3.0f);
}

// With weights, a zero block gets a positive zero scale and level 0, whereas the reference row
// writes 0x8000 with the middle level. Both decode to zero, but their bytes differ, so zero blocks
// from the two paths must not be compared byte for byte.
TEST(QuantBytes, ImatrixZeroBlocksStorePositiveZero) {
    const float z[32] = {0};
    float w[32];
    for (float & v : w) v = 1.0f;
    block_q4_0 a;
    quantize_q4_0(z, &a, 1, 32, w);
    EXPECT_EQ(a.d, 0x0000);
    for (uint8_t q : a.qs) EXPECT_EQ(q, 0);
    block_q5_0 b;
    quantize_q5_0(z, &b, 1, 32, w);
    EXPECT_EQ(b.d, 0x0000);
    uint32_t qh;
    memcpy(&qh, b.qh, 4);
    EXPECT_EQ(qh, 0u);
    for (uint8_t q : b.qs) EXPECT_EQ(q, 0);
}

TEST(QuantBytes, Q8RoundingOfReferenceAndFastRows) {
    float x[32] = {0};
    // The maximum of 127 makes the scale exactly 1, so 2.5 reaches the rounding step as a true tie
    // and shows the one difference between the two routines.
    x[0] = 127.0f;
    x[1] = 2.5f;
    block_q8_0 r, f;
    quantize_row_q8_0_reference(x, &r, 32);
    quantize_row_q8_0(x, &f, 32);
    EXPECT_EQ(r.d, half_bits(1.0f));
    EXPECT_EQ(f.d, half_bits(1.0f));
    EXPECT_EQ(r.qs[1], 3);   // ties away from zero
    EXPECT_EQ(f.qs[1], 2);   // ties to even
    EXPECT_EQ(r.qs[0], 127);
    EXPECT_EQ(f.qs[0], 127);

    float ones[32];
    for (float & v : ones) v = 1.0f;
    for (auto fn : { quantize_row_q8_1_reference, quantize_row_q8_1 }) {
        block_q8_1 b;
        fn(ones, &b, 32);
        EXPECT_EQ(b.d, half_bits(1.0f / 127.0f));
        // The s field holds the scale times the sum of the levels: 32 * 127 / 127 = 32.
        EXPECT_EQ(b.s, half_bits(32.0f));
        for (int8_t q : b.qs) EXPECT_EQ(q, 127);
    }
}

// The scale follows the signed extreme, and the first one found wins a tie. Here +2 at index 5
// gives an inverse scale of -127 / 2 = -63.5, so +2 is stored as -127 and -2 as +127.
TEST(QuantBytes, Q8KSignsZeroBlocksAndSums) {
    float x[256] = {0};
    x[5] = 2.0f;
    x[9] = -2.0f;
    x[100] = 0.5f;
    block_q8_K b;
    quantize_row_q8_K(x, &b, 256);
    EXPECT_EQ(b.d, 1.0f / -63.5f);
    EXPECT_EQ(b.qs[5], -127);
    EXPECT_EQ(b.qs[9], 127);
    EXPECT_EQ(b.qs[100], -32);  // nearest_even(-31.75)
    // Each sum covers 16 levels. Indices 5 and 9 both fall in group 0 and cancel, -127 + 127,
    // while index 100 falls in group 6, which spans 96 to 111.
    EXPECT_EQ(b.bsums[0], 0);
    EXPECT_EQ(b.bsums[6], -32);

    const float z[256] = {0};
    // Filling the block first shows that the zero path clears the levels and the sums as well as
    // the scale.
    memset(&b, 0x5A, sizeof(b));
    quantize_row_q8_K(z, &b, 256);
    EXPECT_EQ(b.d, 0.0f);
    for (int8_t q : b.qs) EXPECT_EQ(q, 0);
    for (int16_t s : b.bsums) EXPECT_EQ(s, 0);

    std::mt19937 rng(3);
    std::vector<float> v = normal_row(rng, 512);
    v[17] = -4.0f;   // the extreme: -127, so +4 would round to +127
    v[300] = 9.0f;
    v[301] = -9.0f;  // +127, clamped from a would-be +127 tie
    block_q8_K bb[2];
    quantize_row_q8_K(v.data(), bb, 512);
    // Recomputes the sums from the stored levels, after rounding and clamping. A sum taken from
    // unclamped values would disagree in block 1, where the clamp applies.
    for (int i = 0; i < 2; i++) {
        for (int j = 0; j < 16; j++) {
            int sum = 0;
            for (int l = 0; l < 16; l++) sum += bb[i].qs[16 * j + l];
            EXPECT_EQ(bb[i].bsums[j], sum);
        }
    }
    EXPECT_EQ(bb[1].qs[300 - 256], -127);
    EXPECT_EQ(bb[1].qs[301 - 256], 127);
}

// Unlike the legacy formats, the k-quants have one zero encoding with or without weights: every
// byte is 0. Each of the two rows is a single super-block of 256 values.
TEST(QuantBytes, KQuantZeroSuperBlocksAreZeroBytes) {
    ensure_initialized();
    const std::vector<float> z(512, 0.0f);
    std::vector<float> w(512, 1.0f);
    for (const auto & c : weight_types()) {
        if (std::string(c.name).back() != 'K') continue;  // the k-quants
        SCOPED_TRACE(c.name);
        // The casts give both entries the same type; a bare nullptr beside a float pointer would
        // not form a list the loop can deduce.
        for (const float * imatrix : { (const float *) nullptr, (const float *) w.data() }) {
            const auto q = quantize_rows(c.type, z.data(), 2, 256, c.chunk, imatrix);
            for (uint8_t b : q) ASSERT_EQ(b, 0);
            for (float v : dequantize(c.type, q, 512)) ASSERT_EQ(v, 0.0f);
        }
    }
}

TEST(QuantBytes, Q4KMinimumOnlySubBlock) {
    ensure_initialized();
    float x[256] = {0};
    // Sub-block 0 is constant at -1, so it has no range and needs only a minimum. Its minimum is
    // the largest in the super-block and takes the top 6-bit code, 63, which makes dmin 1 / 63.
    for (int j = 0; j < 32; j++) x[j] = -1.0f;
    block_q4_K b;
    quantize_row_q4_K_reference(x, &b, 256);
    EXPECT_EQ(b.scales[0] & 63, 0);   // scale code of sub-block 0
    EXPECT_EQ(b.scales[4] & 63, 63);  // its minimum code
    EXPECT_EQ(b.dmin, half_bits(1.0f / 63.0f));
    float y[256];
    dequantize_row_q4_K(&b, y, 256);
    // 1 / 63 is rounded when stored as a half float, so 63 * dmin only comes close to 1. The other
    // sub-blocks have scale and minimum codes of 0 and decode to exact zeros.
    for (int j = 0; j < 32; j++) EXPECT_NEAR(y[j], -1.0f, 1e-3f);
    for (int j = 32; j < 256; j++) EXPECT_EQ(y[j], 0.0f);
}

// Builds the block by hand, so the decoder is checked without relying on the quantizer. The
// decoded value is d * (code - 32) * level, where the level is the 2-bit qs field, plus 4 if the
// hmask bit is set, minus 4.
TEST(QuantBytes, Q3KHighBitDecoding) {
    ensure_initialized();
    block_q3_K b;
    memset(&b, 0, sizeof(b));
    b.d = half_bits(1.0f);
    // every scale code 17: low nibble 1, top bits 1 (signed scale -15)
    for (int j = 0; j < 8; j++) b.scales[j] = 0x11;
    // 0x55 is 01 in each of the four 2-bit fields, so these four bytes supply the top bits of all
    // 16 scale codes.
    for (int j = 0; j < 4; j++) b.scales[8 + j] = 0x55;
    for (int j = 0; j < 16; j++) {
        // The byte is chosen by j % 4 and the bit pair by j / 4: sub-block 5 reads byte 9 at shift
        // 2. The assertion checks the fixture itself: 1 | (1 << 4) = 17, and 17 - 32 = -15.
        const int hi = (b.scales[8 + j % 4] >> (2 * (j / 4))) & 3;
        ASSERT_EQ(((j < 8 ? b.scales[j] & 15 : b.scales[j - 8] >> 4) | (hi << 4)) - 32, -15);
    }
    // level 7 = hmask bit set, qs 3; level 3 = bit clear, qs 3
    b.qs[0] = 3;
    b.hmask[0] = 1;
    b.qs[1] = 3;
    float y[256];
    dequantize_row_q3_K(&b, y, 256);
    // The levels come out as 3 + 4 - 4 = 3, then 3 - 4 = -1, then 0 - 4 = -4 for a value whose
    // bits are all clear.
    EXPECT_EQ(y[0], -15.0f * 3);
    EXPECT_EQ(y[1], -15.0f * -1);
    EXPECT_EQ(y[2], -15.0f * -4);
}

// Sub-blocks hold 16 values, so 48 to 63 is sub-block 3, and multiplying it by 40 makes its scale
// the largest by far. The largest scale is mapped to -128, the end of int8 with one more step than
// the positive side, and the others must stay above it.
TEST(QuantBytes, Q6KExtremeSubBlockGetsMinus128) {
    std::mt19937 rng(5);
    std::vector<float> x = normal_row(rng, 256, 0.1f);
    for (int j = 48; j < 64; j++) x[j] *= 40.0f;
    block_q6_K b;
    quantize_row_q6_K_reference(x.data(), &b, 256);
    EXPECT_EQ(b.scales[3], -128);
    for (int j = 0; j < 16; j++) {
        if (j != 3) {
            EXPECT_GT(b.scales[j], -128);
        }
    }
}

// ---- iq4 ----

TEST(QuantIq4, CodebookIndex) {
    EXPECT_EQ(iq4_codebook_index(-115.5f), 1);  // halfway: the upper entry
    // Zero is not a codebook entry; the nearest one is 1, at index 8. Inputs beyond the ends, such
    // as 200 and -1e30, settle on the last and first entries.
    EXPECT_EQ(iq4_codebook_index(0.0f), 8);
    EXPECT_EQ(iq4_codebook_index(200.0f), 15);
    EXPECT_EQ(iq4_codebook_index(-1e30f), 0);
    EXPECT_EQ(iq4_codebook_index(-127.0f), 0);
    EXPECT_EQ(iq4_codebook_index(113.0f), 15);
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(iq4_codebook_index(kvalues_iq4nl[i]), i);
        if (i < 15) {
            const float lo = kvalues_iq4nl[i], hi = kvalues_iq4nl[i + 1];
            // Half the sum of two small integers is exact in float, so this is the true midpoint
            // and must go up. The next float below it must go down, which pins the boundary to a
            // single representable step.
            EXPECT_EQ(iq4_codebook_index(0.5f * (lo + hi)), i + 1);
            EXPECT_EQ(iq4_codebook_index(std::nextafter(0.5f * (lo + hi), lo)), i);
        }
    }
}

TEST(QuantIq4, ZeroBlocksAndZeroSubBlocks) {
    ensure_initialized();
    const float z[256] = {0};
    block_iq4_nl a[2];
    memset(a, 0x5A, sizeof(a));
    quantize_iq4_nl(z, a, 1, 64, nullptr);  // 64 values: two blocks
    // Overwrites only the second block, so the loop below checks the chunk quantizer on a[0] and
    // the row quantizer on a[1].
    quantize_row_iq4_nl(z, &a[1], 32);
    for (const auto & b : a) {
        EXPECT_EQ(b.d, 0);
        for (uint8_t q : b.qs) EXPECT_EQ(q, 0x88);
    }

    block_iq4_xs x;
    quantize_row_iq4_xs(z, &x, 256);
    uint8_t d_bytes[2];
    memcpy(d_bytes, &x.d, 2);
    EXPECT_EQ(d_bytes[0], 0x00);  // negative zero
    EXPECT_EQ(d_bytes[1], 0x80);
    // Each bit pair is 2 and each low nibble is 0, so every sub-block has code 2 * 16 + 0 = 32,
    // which decodes to a signed scale of 32 - 32 = 0.
    EXPECT_EQ(x.scales_h, 0xAAAA);
    for (uint8_t v : x.scales_l) EXPECT_EQ(v, 0);
    for (uint8_t q : x.qs) EXPECT_EQ(q, 0x88);

    // an all-zero sub-block (2) inside a non-zero super-block
    std::mt19937 rng(71);
    std::vector<float> v = normal_row(rng, 256);
    std::fill(v.begin() + 64, v.begin() + 96, 0.0f);
    quantize_row_iq4_xs(v.data(), &x, 256);
    // Sub-block 2 keeps its code in the low nibble of scales_l[1] and in bits 4 and 5 of scales_h,
    // and its 32 values in bytes 32 to 47. Index 8 stands for 1 rather than 0, so the exact zeros
    // come from the zero scale.
    EXPECT_EQ(x.scales_l[1] & 15, 0);
    EXPECT_EQ((x.scales_h >> 4) & 3, 2);
    for (int j = 32; j < 48; j++) EXPECT_EQ(x.qs[j], 0x88);
    float y[256];
    dequantize_row_iq4_xs(&x, y, 256);
    for (int j = 64; j < 96; j++) EXPECT_EQ(y[j], 0.0f);
}

// The row quantizer fits from -max / 127 and keeps those indices, so a
// block whose extreme is positive stores a negative scale; the chunk
// quantizer fits from +max / 127 and searches.
TEST(QuantIq4, RowQuantizerFitsFromTheNegativeScale) {
    ensure_initialized();
    std::mt19937 rng(73);
    std::vector<float> v = normal_row(rng, 32);
    v[5] = 4.0f;
    block_iq4_nl r, c;
    quantize_row_iq4_nl(v.data(), &r, 32);
    quantize_iq4_nl(v.data(), &c, 1, 32, nullptr);
    EXPECT_LT(ggml_fp16_to_fp32(r.d), 0.0f);
    EXPECT_EQ(r.qs[5] & 15, 0);  // 4.0 on the entry -127
    float yr[32], yc[32];
    dequantize_row_iq4_nl(&r, yr, 32);
    dequantize_row_iq4_nl(&c, yc, 32);
    // The search may settle on the same fit as the row quantizer, so equality must pass; the small
    // allowance covers rounding in the two error sums.
    EXPECT_LT(relative_rmse(v, std::vector<float>(yc, yc + 32)), relative_rmse(v, std::vector<float>(yr, yr + 32)) + 1e-6);
}

TEST(QuantIq4, Decoding) {
    ensure_initialized();
    block_iq4_nl b;
    b.d = half_bits(0.5f);
    // Low nibbles run up the codebook and high nibbles run down, so exchanging the two halves of
    // the block would show at once.
    for (int j = 0; j < 16; j++) b.qs[j] = (uint8_t) (j | ((15 - j) << 4));
    float y[256];
    dequantize_row_iq4_nl(&b, y, 32);
    for (int j = 0; j < 16; j++) {
        EXPECT_EQ(y[j], 0.5f * kvalues_iq4nl[j]);
        EXPECT_EQ(y[j + 16], 0.5f * kvalues_iq4nl[15 - j]);
    }
    EXPECT_EQ(y[8], 0.5f);  // index 8 is 1 x d: the codebook has no zero

    block_iq4_xs x;
    x.d = half_bits(0.25f);
    // group 0: ls = 32 (zeros); group 1: ls = 0 (-32 x d); group 7: ls = 63
    x.scales_h = (uint16_t) ((2 << 0) | (0 << 2) | (3 << 14));
    memset(x.scales_l, 0, sizeof(x.scales_l));
    // Group 7 uses the high nibble of scales_l[3]: with the top bits set above its code is 3 * 16
    // + 15 = 63, a signed scale of 31. Group 1 has code 0, which gives -32, so a value is -32 *
    // 0.25 = -8 times its codebook entry.
    x.scales_l[3] = 0xF0;
    for (int j = 0; j < 128; j++) x.qs[j] = (uint8_t) ((j % 16) | ((j % 16) << 4));
    dequantize_row_iq4_xs(&x, y, 256);
    for (int j = 0; j < 32; j++) EXPECT_EQ(y[j], 0.0f) << j;
    for (int j = 0; j < 16; j++) {
        EXPECT_EQ(y[32 + j], -32 * 0.25f * kvalues_iq4nl[j]);
        EXPECT_EQ(y[48 + j], -32 * 0.25f * kvalues_iq4nl[j]);
        EXPECT_EQ(y[224 + j], 31 * 0.25f * kvalues_iq4nl[j]);
    }
}

// 48 is one and a half blocks of 32, and 288 is one super-block plus 32. The patterns quote the
// asserted expression, so renaming k or n_per_row in a quantizer breaks them. The return value is
// a byte count: two rows of two 18-byte blocks give 72, and no rows give 0.
TEST(QuantIq4, RowLengthChecks) {
    std::vector<float> x(512, 1.0f);
    std::vector<uint8_t> q(4096);
    EXPECT_ASSERT_DEATH(quantize_iq4_nl(x.data(), q.data(), 1, 48, nullptr), "GGML_ASSERT: .*: n_per_row%QK4_NL == 0");
    EXPECT_ASSERT_DEATH(quantize_row_iq4_nl(x.data(), q.data(), 48), "GGML_ASSERT: .*: k%QK4_NL == 0");
    EXPECT_ASSERT_DEATH(quantize_row_iq4_nl_reference(x.data(), q.data(), 48), "GGML_ASSERT: .*: k%QK4_NL == 0");
    EXPECT_ASSERT_DEATH(quantize_iq4_xs(x.data(), q.data(), 1, 288, nullptr), "GGML_ASSERT: .*: n_per_row%QK_K == 0");
    EXPECT_ASSERT_DEATH(quantize_row_iq4_xs(x.data(), q.data(), 288), "GGML_ASSERT: .*: n_per_row%QK_K == 0");
    EXPECT_ASSERT_DEATH(quantize_row_iq4_xs_reference(x.data(), q.data(), 288), "GGML_ASSERT: .*: n_per_row%QK_K == 0");
    EXPECT_EQ(quantize_iq4_nl(x.data(), q.data(), 0, 64, nullptr), 0u);
    EXPECT_EQ(quantize_iq4_nl(x.data(), q.data(), 2, 64, nullptr), 2u * 36);
}

// Importance weights only on some values of a sub-block steer its scale
// towards them; zero weights on a whole block leave the unweighted fit.
TEST(QuantIq4, ImportanceWeightsSteerTheFit) {
    ensure_initialized();
    std::mt19937 rng(79);
    const std::vector<float> x = normal_row(rng, 512);
    std::vector<float> w(512, 0.01f);
    // Every fourth value weighs a thousand times as much as its neighbours. The errors below are
    // summed over those positions only, and the weighted fit has to cut them by at least a fifth.
    for (int j = 0; j < 512; j += 4) w[j] = 10.0f;
    for (const ggml_type t : { GGML_TYPE_IQ4_NL, GGML_TYPE_IQ4_XS }) {
        SCOPED_TRACE(ggml_type_name(t));
        const chunk_quantizer_t chunk = t == GGML_TYPE_IQ4_NL ? quantize_iq4_nl : quantize_iq4_xs;
        const auto yp = dequantize(t, quantize_rows(t, x.data(), 1, 512, chunk, nullptr), 512);
        const auto yw = dequantize(t, quantize_rows(t, x.data(), 1, 512, chunk, w.data()), 512);
        double ep = 0, ew = 0;
        for (int j = 0; j < 512; j += 4) {
            ep += (x[j] - yp[j]) * (x[j] - yp[j]);
            ew += (x[j] - yw[j]) * (x[j] - yw[j]);
        }
        EXPECT_LT(ew, 0.8 * ep);
    }
}

// ---- scale searches ----

TEST(QuantSearch, EdgeCases) {
    uint8_t L[32], Laux[32];
    float w[32];
    for (float & v : w) v = 1.0f;
    float z[32] = {0};
    float neg_min = -1.0f;
    memset(L, 7, sizeof(L));
    // The levels are filled with 7 beforehand, so the loop that follows also shows that they are
    // cleared when the scale is 0.
    EXPECT_EQ(search_scale_min(32, 15, z, w, L, &neg_min, Laux, -1.0f, 0.1f, 20, false), 0.0f);
    EXPECT_EQ(neg_min, 0.0f);
    for (uint8_t l : L) EXPECT_EQ(l, 0);

    float c[16];
    for (float & v : c) v = -2.5f;
    EXPECT_EQ(search_scale_min(16, 3, c, w, L, &neg_min, Laux, -0.5f, 0.1f, 15, true), 0.0f);
    // The minimum is handed back negated, so constant input of -2.5 yields scale 0 and +2.5. The
    // Q4_K decoder subtracts it in the same sense.
    EXPECT_EQ(neg_min, 2.5f);

    float tiny[16];
    for (int i = 0; i < 16; i++) tiny[i] = (i % 2 ? 1e-31f : -0.5e-31f);
    memset(L, 7, sizeof(L));
    // Magnitudes up to 1e-31 count as empty in this search: it returns 0 and writes level 0, not
    // the offset 32 that stands for zero in a normal fit.
    EXPECT_EQ(search_scale_symmetric(16, 32, tiny, L, nullptr), 0.0f);
    for (int i = 0; i < 16; i++) EXPECT_EQ(L[i], 0);

    // the refined search treats only exact zeros as empty
    float small[16];
    for (int i = 0; i < 16; i++) small[i] = (float) (i - 7) * 1e-35f;
    search_scale_symmetric_refined(small, L);
    EXPECT_EQ(L[0], 4 + 3);   // iscale = -4 / 8e-35: -7e-35 rounds to 3.5 -> 4 -> 3
    // Index 7 is the exact zero of this row, and it lands on the offset 4. In the all-zero case
    // below the levels are plain 0 instead, with a zero scale.
    EXPECT_EQ(L[7], 4);
    for (int i = 0; i < 16; i++) small[i] = (float) (i - 7) * 1e-6f;
    EXPECT_NE(search_scale_symmetric_refined(small, L), 0.0f);
    EXPECT_EQ(search_scale_symmetric_refined(z, L), 0.0f);
    for (int i = 0; i < 16; i++) EXPECT_EQ(L[i], 0);

    memset(L, 7, sizeof(L));
    EXPECT_EQ(search_scale_positive(16, 15, z, L, w), 0.0f);
    for (int i = 0; i < 16; i++) EXPECT_EQ(L[i], 0);
}

// The weighted fits divide by sums of weights, which are all zero here, so an unguarded division
// would return NaN or infinity.
TEST(QuantSearch, VanishingWeightsGiveFiniteScales) {
    std::mt19937 rng(11);
    const std::vector<float> x = normal_row(rng, 32);
    const float zw[32] = {0};
    uint8_t L[32], Laux[32];
    float neg_min;
    EXPECT_TRUE(std::isfinite(search_scale_symmetric(32, 8, x.data(), L, zw)));
    EXPECT_TRUE(std::isfinite(search_scale_min(32, 15, x.data(), zw, L, &neg_min, Laux, -0.9f, 0.05f, 36, false)));
    EXPECT_TRUE(std::isfinite(neg_min));
    float pos[16];
    // This search is for values that are not negative, hence the absolute values.
    for (int i = 0; i < 16; i++) pos[i] = std::fabs(x[i]);
    EXPECT_TRUE(std::isfinite(search_scale_positive(16, 15, pos, L, zw)));
    // weight only on a zero value: no weighted fit exists
    float x2[16] = {0};
    float w2[16] = {0};
    x2[3] = 1.5f;
    w2[0] = 1.0f;
    // The only weighted value is 0, so the weighted sum of squares is 0 even though the weights
    // are not. The search still has to represent 1.5 at index 3 to within 0.2.
    const float s = search_scale_positive(16, 15, x2, L, w2);
    EXPECT_TRUE(std::isfinite(s));
    EXPECT_NEAR(s * L[3], 1.5f, 0.2f);
}

// ---- matrix quantizers ----

TEST(QuantChunk, ImatrixRowsEqualTheWeightedRowAndPlainChunksTheReference) {
    ensure_initialized();
    std::mt19937 rng(7);
    const int64_t n = 512, nrows = 3;
    const std::vector<float> x = normal_row(rng, n * nrows);
    // There is one weight per column, shared by the three rows. The added 0.05 keeps them all
    // above zero, away from the fallback for vanishing weights.
    std::vector<float> w(n);
    for (float & v : w) v = std::fabs(normal_row(rng, 1)[0]) + 0.05f;
    for (const auto & c : weight_types()) {
        SCOPED_TRACE(c.name);
        const size_t rs = ggml_row_size(c.type, n);
        const auto plain = quantize_rows(c.type, x.data(), nrows, n, c.chunk, nullptr);
        std::vector<uint8_t> ref(rs * nrows);
        traits(c.type).from_float_reference(x.data(), ref.data(), n * nrows);
        if (c.plain_is_reference) {
            EXPECT_EQ(plain, ref);
        } else {
            EXPECT_NE(plain, ref);
        }
        std::vector<uint8_t> fast(rs * nrows);
        traits(c.type).from_float(x.data(), fast.data(), n * nrows);
        // The fast Q8_0 row rounds ties to even and the reference rounds them away from zero, so
        // their bytes are not required to match.
        if (c.type != GGML_TYPE_Q8_0) {
            EXPECT_EQ(fast, ref);
        }

        const auto weighted = quantize_rows(c.type, x.data(), nrows, n, c.chunk, w.data());
        // Quantizing a row alone must give the same bytes as its slice of the matrix. No state may
        // pass from one row to the next, or splitting a matrix by rows would change the result.
        for (int64_t r = 0; r < nrows; r++) {
            const auto one = quantize_rows(c.type, x.data() + r * n, 1, n, c.chunk, w.data());
            EXPECT_TRUE(std::equal(one.begin(), one.end(), weighted.begin() + r * rs)) << "row " << r;
        }
        // Q8_0 ignores the weights; for the other types the weights must change at least one byte,
        // which shows that they reach the fit.
        if (c.type == GGML_TYPE_Q8_0) {
            EXPECT_EQ(weighted, plain);
        } else {
            EXPECT_NE(weighted, plain);
        }
    }
    const auto kw = quantize_rows(GGML_TYPE_Q4_K, x.data(), 1, n, quantize_q4_K, w.data());
    std::vector<uint8_t> kr(kw.size());
    quantize_row_q4_K_weighted(x.data(), kr.data(), n, w.data());
    EXPECT_EQ(kw, kr);
}

// All types measured in one run, so that they can be compared: iq4_xs, at
// 4.25 bits per value, must beat q4_0 at 4.5.
TEST(QuantChunk, RoundTripAccuracy) {
    ensure_initialized();
    std::mt19937 rng(42);
    const int64_t n = 4096, nrows = 8;
    const std::vector<float> x = normal_row(rng, n * nrows);
    std::vector<float> w(n);
    for (float & v : w) v = std::fabs(normal_row(rng, 1)[0]) + 0.1f;
    // One figure per entry of weight_types(), in the same order. The size check below catches a
    // missing entry but not a swapped one, so a new type needs its figure at the matching
    // position.
    const double expected[] = { 0.086, 0.078, 0.043, 0.038, 0.0054, 0.298, 0.151, 0.0715, 0.036, 0.0177, 0.0764, 0.0769 };
    ASSERT_EQ(std::size(expected), weight_types().size());
    std::map<ggml_type, double> rmse;
    int i = 0;
    for (const auto & c : weight_types()) {
        const auto q  = quantize_rows(c.type, x.data(), nrows, n, c.chunk, nullptr);
        const double e = relative_rmse(x, dequantize(c.type, q, n * nrows));
        const auto qw = quantize_rows(c.type, x.data(), nrows, n, c.chunk, w.data());
        const double ew = relative_rmse(x, dequantize(c.type, qw, n * nrows));
        printf("  %-6s %.4f bits/value  rmse %.5f (imatrix %.5f)\n", c.name, 8 * ggml_type_sizef(c.type), e, ew);
        EXPECT_LT(e, c.rmse_max) << c.name;
        // A lower bound as well: an error more than 5% below the figure fails too, since it points
        // to a changed format or measurement. For the first type the limit is 0.086 * 0.95 =
        // 0.0817.
        EXPECT_GT(e, expected[i] * 0.95) << c.name;
        // The weighted fit minimizes a weighted error, so its plain error may be slightly larger.
        EXPECT_LT(ew, c.rmse_max * 1.05) << c.name;
        rmse[c.type] = e;
        i++;
    }
    // The sizes behind this comparison are 136 bytes for 256 values against 18 bytes for 32, or
    // 4.25 against 4.5 bits per value.
    EXPECT_LT(rmse[GGML_TYPE_IQ4_XS], rmse[GGML_TYPE_Q4_0]);
    EXPECT_LT(rmse[GGML_TYPE_IQ4_NL], rmse[GGML_TYPE_Q4_0]);
}

// ---- robustness ----

TEST(QuantRobust, NonFiniteBlocksBecomeZeroBlocks) {
    ensure_initialized();
    std::mt19937 rng(9);
    const int64_t n = 1024;
    const std::vector<float> clean = normal_row(rng, n);
    const float bad_values[] = { NAN, INFINITY, -INFINITY };
    std::vector<float> w(n, 1.0f);
    for (const auto & c : weight_types()) {
        const int bs = ggml_blck_size(c.type);
        for (float bad : bad_values) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(bad));
            std::vector<float> x = clean;
            x[bs + 3] = bad;  // block 1
            // The same row with block 1 cleared gives the expected bytes: a bad value must cost
            // its own block and nothing else.
            std::vector<float> zeroed = clean;
            std::fill(zeroed.begin() + bs, zeroed.begin() + 2 * bs, 0.0f);
            for (const float * imatrix : { (const float *) nullptr, (const float *) w.data() }) {
                const auto q = quantize_rows(c.type, x.data(), 1, n, c.chunk, imatrix);
                const auto y = dequantize(c.type, q, n);
                for (int64_t j = 0; j < n; j++) ASSERT_TRUE(std::isfinite(y[j])) << j;
                for (int j = bs; j < 2 * bs; j++) ASSERT_EQ(y[j], 0.0f) << j;
                if (!imatrix) {
                    // other blocks are untouched (the weighted legacy fits see
                    // the row variance, so only the plain path is compared)
                    const auto qz = quantize_rows(c.type, zeroed.data(), 1, n, c.chunk, nullptr);
                    EXPECT_EQ(q, qz);
                }
            }
        }
    }
    const ggml_type acts[] = { GGML_TYPE_Q8_0, GGML_TYPE_Q8_1, GGML_TYPE_Q8_K };
    for (ggml_type t : acts) {
        for (float bad : bad_values) {
            std::vector<float> x = clean;
            // Index 300 lies in block 9 (288 to 319) for blocks of 32 and in block 1 (256 to 511)
            // for blocks of 256. The integer division below finds the start of that block for
            // either size.
            x[300] = bad;
            const int bs = ggml_blck_size(t);
            for (auto fn : { traits(t).from_float, traits(t).from_float_reference }) {
                // Q8_K has no reference quantizer, so its second entry is null.
                if (!fn) continue;
                std::vector<uint8_t> q(ggml_row_size(t, n)), qz(q.size());
                fn(x.data(), q.data(), n);
                std::vector<float> zeroed = clean;
                std::fill(zeroed.begin() + 300 / bs * bs, zeroed.begin() + (300 / bs + 1) * bs, 0.0f);
                fn(zeroed.data(), qz.data(), n);
                // Q8_1 and Q8_K have no decoder in the traits table, so the check compares bytes
                // with those of the cleared row.
                EXPECT_EQ(q, qz) << ggml_type_name(t);
            }
        }
    }
}

TEST(QuantRobust, DegenerateImportanceWeights) {
    ensure_initialized();
    std::mt19937 rng(13);
    const int64_t n = 1024, nrows = 2;
    const std::vector<float> x = normal_row(rng, n * nrows);
    const std::vector<float> zero(n, 0.0f);
    std::vector<float> half(n, 1.0f), negative(n, 1.0f), nan_w(n, 1.0f);
    std::fill(half.begin(), half.begin() + n / 2, 0.0f);  // unused columns
    for (int64_t j = 0; j < n; j += 3) negative[j] = -1.0f;
    nan_w[5] = NAN;
    // 1e30 is finite, but 1e30 * 1e30 is far beyond the float maximum of about 3.4e38.
    std::vector<float> huge(n, 1e30f);  // products of weights overflow
    for (const auto & c : weight_types()) {
        SCOPED_TRACE(c.name);
        const auto plain = quantize_rows(c.type, x.data(), nrows, n, c.chunk, nullptr);
        // all-zero columns everywhere: the unweighted fit, byte for byte
        EXPECT_EQ(quantize_rows(c.type, x.data(), nrows, n, c.chunk, zero.data()), plain);
        for (const auto * w : { &half, &negative, &nan_w, &huge }) {
            const auto q = quantize_rows(c.type, x.data(), nrows, n, c.chunk, w->data());
            const auto y = dequantize(c.type, q, n * nrows);
            for (float v : y) ASSERT_TRUE(std::isfinite(v));
            // These weights may worsen the fit, within 30% of the plain limit, but they must not
            // leave it unusable.
            EXPECT_LT(relative_rmse(x, y), c.rmse_max * 1.3);
        }
    }
    // The weighted row needs its weights and has no unweighted fallback. The buffer fits the
    // output exactly: 1024 values are 4 blocks of 84 bytes.
    EXPECT_ASSERT_DEATH(quantize_row_q2_K_weighted(x.data(), std::vector<uint8_t>(84 * 4).data(), n, nullptr),
                        "GGML_ASSERT: .*: quant_weights");
}

TEST(QuantRobust, TinyScalesStayInRange) {
    ensure_initialized();
    std::mt19937 rng(17);
    // Values near 1e-38 make the scale subnormal, and its inverse, roughly 127 / 1e-38, exceeds
    // the float range. Converting an infinite product to an integer has no defined result and
    // could show up as -128.
    std::vector<float> x = normal_row(rng, 256, 1e-38f);
    for (ggml_type t : { GGML_TYPE_Q8_0, GGML_TYPE_Q8_1 }) {
        for (auto fn : { traits(t).from_float, traits(t).from_float_reference }) {
            std::vector<uint8_t> q(ggml_row_size(t, 256));
            fn(x.data(), q.data(), 256);
            // The 32 levels are the last bytes of both formats, so the offset is 34 - 32 = 2 for
            // Q8_0 and 36 - 32 = 4 for Q8_1, as the layout test requires.
            const size_t bsz = ggml_type_size(t), off = bsz - 32;
            for (size_t b = 0; b < q.size() / bsz; b++) {
                for (int j = 0; j < 32; j++) ASSERT_GE((int8_t) q[b * bsz + off + j], -127);
            }
        }
    }
    for (const auto & c : weight_types()) {
        const auto q = quantize_rows(c.type, x.data(), 1, 256, c.chunk, nullptr);
        for (float v : dequantize(c.type, q, 256)) ASSERT_TRUE(std::isfinite(v)) << c.name;
    }
}

// Eight threads run the same job on shared read-only input, so any table or scratch memory that
// the quantizers share and modify can show up as differing bytes.
TEST(QuantRobust, ConcurrentQuantizationGivesTheSameBytes) {
    ensure_initialized();
    std::mt19937 rng(19);
    const int64_t n = 2048, nrows = 4;
    const std::vector<float> x = normal_row(rng, n * nrows);
    std::vector<float> w(n);
    for (float & v : w) v = std::fabs(normal_row(rng, 1)[0]);
    for (const auto & c : weight_types()) {
        const auto expect = quantize_rows(c.type, x.data(), nrows, n, c.chunk, w.data());
        // All output buffers are allocated before the first thread starts, so no vector is resized
        // while a thread writes to it.
        std::vector<std::vector<uint8_t>> got(8, std::vector<uint8_t>(expect.size()));
        std::vector<std::thread> th;
        for (int t = 0; t < 8; t++) {
            // The thread index is captured by value because the loop variable changes and goes
            // away while the threads run; by reference, several threads could write to the same
            // buffer.
            th.emplace_back([&, t] { c.chunk(x.data(), got[t].data(), nrows, n, w.data()); });
        }
        // Joining comes before the comparison, since the buffers may only be read once all writers
        // are done.
        for (auto & t : th) t.join();
        for (const auto & g : got) EXPECT_EQ(g, expect) << c.name;
    }
}

} // namespace
