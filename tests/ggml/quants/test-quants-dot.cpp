// Quantized dot products and the vectorised activation rows: AVX2 against
// the scalar references, exact integer sums, the double-precision dot of the
// dequantized rows, and the edge cases of each member.

#include "test-quants-common.h"
#include "vec.h"

#include <sys/mman.h>

using namespace lantern_test;
using namespace GGML_NS;

namespace {

// One dot product under test: the vectorised routine, its scalar reference, and the two row
// formats they take. The weight row is of format type and the activation row of format partner.
struct dot_case {
    ggml_type      type;
    ggml_type      partner;
    const char *   name;
    ggml_vec_dot_t fast;
    dot_ref_t      ref;
};

// The members come from the library's own list; each one's weight type is
// the type whose traits point at it.
const std::vector<dot_case> & dot_cases() {
    // Built once, on the first call. The entries start with GGML_TYPE_COUNT in both type fields as
    // a "not found" mark, because the list macro supplies just the name parts.
    static const std::vector<dot_case> cases = [] {
        std::vector<dot_case> v;
#define DOT_CASE(t, p) v.push_back({ GGML_TYPE_COUNT, GGML_TYPE_COUNT, #t " x " #p, ggml_vec_dot_##t##_##p, ggml_vec_dot_##t##_##p##_ref });
        GGML_QUANT_DOT_LIST(DOT_CASE)
#undef DOT_CASE
        for (auto & c : v) {
            for (int t = 0; t < GGML_TYPE_COUNT; t++) {
                // The match is by function address, so a library routine that no type's traits
                // point at keeps its GGML_TYPE_COUNT mark and is reported below.
                if (traits((ggml_type) t).vec_dot == c.fast) {
                    c.type = (ggml_type) t;
                    c.partner = traits((ggml_type) t).vec_dot_type;
                }
            }
            // An EXPECT works here where an ASSERT would not compile: the lambda returns a value,
            // and a fatal assertion needs a void function.
            EXPECT_NE(c.type, GGML_TYPE_COUNT) << c.name;
        }
        return v;
    }();
    return cases;
}

// Dequantized activation values (q8_1 and q8_K have no traits to_float).
std::vector<double> activation_values(ggml_type t, const std::vector<uint8_t> & q, int n) {
    std::vector<double> y(n);
    if (t == GGML_TYPE_Q8_0 || t == GGML_TYPE_Q8_1) {
        // The 32 quants end the block in both formats, so their offset follows from the block
        // size: 2 in a 34-byte q8_0 block, and 4 in a q8_1 block, where the s field sits between
        // the scale and the quants.
        const size_t bsz = ggml_type_size(t), off = bsz - 32;
        for (int i = 0; i < n; i++) {
            const uint8_t * b = q.data() + (i / 32) * bsz;
            ggml_fp16_t d;
            memcpy(&d, b, 2);
            y[i] = (double) ((int8_t) b[off + i % 32]) * ggml_fp16_to_fp32(d);
        }
    } else {
        std::vector<float> f(n);
        // q8_K has its own row dequantizer, which writes floats; they are widened so that callers
        // can sum in double precision whatever the partner type is.
        dequantize_row_q8_K(q.data(), f.data(), n);
        for (int i = 0; i < n; i++) y[i] = f[i];
    }
    return y;
}

struct dot_rows {
    std::vector<uint8_t> x, y;
};

// Quantizes both rows through the from_float of their own types. The two rows must have the same
// length, a multiple of the block size of both formats, since n is taken from wx alone.
dot_rows quantized_pair(const dot_case & c, const std::vector<float> & wx, const std::vector<float> & ay) {
    dot_rows r;
    const int n = (int) wx.size();
    r.x.resize(ggml_row_size(c.type, n));
    r.y.resize(ggml_row_size(c.partner, n));
    traits(c.type).from_float(wx.data(), r.x.data(), n);
    traits(c.partner).from_float(ay.data(), r.y.data(), n);
    return r;
}

// Lets tests compare floats by representation. A plain == would accept 0.0 against -0.0 and would
// reject two identical NaNs.
uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, sizeof(u));
    return u;
}

TEST(QuantDot, AgreesWithTheDoubleDotOfTheDequantizedRows) {
    ensure_initialized();
    std::mt19937 rng(23);
    // Multiples of 256, so that the same lengths suit the 32-value blocks and the 256-value
    // super-blocks. The last one adds a single super-block to a long row.
    const int lengths[] = { 256, 512, 4096, 4096 + 256 };
    for (const auto & c : dot_cases()) {
        for (int n : lengths) {
            SCOPED_TRACE(std::string(c.name) + " n=" + std::to_string(n));
            // correlated rows, so the dot is far from zero
            const std::vector<float> wx = normal_row(rng, n);
            std::vector<float> ay = normal_row(rng, n, 0.5f);
            // With y = x + noise the expected dot is about n, because the squares of x add up.
            // This is what makes the purely relative tolerances below usable: they would shrink to
            // nothing around a zero sum.
            for (int i = 0; i < n; i++) ay[i] += wx[i];
            const dot_rows r = quantized_pair(c, wx, ay);
            std::vector<float> xd(n);
            traits(c.type).to_float(r.x.data(), xd.data(), n);
            const std::vector<double> yd = activation_values(c.partner, r.y, n);
            double exact = 0.0;
            if (c.partner == GGML_TYPE_Q8_1) {
                // The format's minimum term is m times the stored s, the half
                // of d * sum(q), rather than the sum of the dequantized values.
                const size_t xb = ggml_type_size(c.type), yb = ggml_type_size(c.partner);
                // Walks block by block because m and s belong to a block. Taking m off each
                // dequantized weight leaves d * q, which is multiplied by the activations; the
                // minimum then enters once per block as m * s.
                for (int i = 0; i < n; i += 32) {
                    ggml_fp16_t m, sy;
                    memcpy(&m, r.x.data() + (i / 32) * xb + 2, 2);
                    memcpy(&sy, r.y.data() + (i / 32) * yb + 2, 2);
                    const double mf = ggml_fp16_to_fp32(m);
                    for (int j = i; j < i + 32; j++) exact += ((double) xd[j] - mf) * yd[j];
                    exact += mf * ggml_fp16_to_fp32(sy);
                }
            } else {
                for (int i = 0; i < n; i++) exact += (double) xd[i] * yd[i];
            }

            // NAN fails each comparison, so a routine that returns without storing its result
            // can't pass by accident.
            float s = NAN, sr = NAN;
            // The vectorised routine is reached through the traits here, the way a user of the
            // type finds it, while other tests call the stored pointer.
            traits(c.type).vec_dot(n, &s, 0, r.x.data(), 0, r.y.data(), 0, 1);
            c.ref(n, &sr, r.x.data(), r.y.data());
            EXPECT_NEAR(s, exact, 1e-5 * std::fabs(exact));
            EXPECT_NEAR(sr, exact, 1e-5 * std::fabs(exact));
        }
    }
}

TEST(QuantDot, Q4_0LanesAreFixedBitForBit) {
    ensure_initialized();
    std::mt19937 rng(29);
    // The first entry has to be the q4_0 pair, since the calls below name the q4_0 routines
    // directly. Reordering the library's list would hand them blocks of another format.
    const dot_case & c = dot_cases()[0];
    // In blocks these are 1, 2, 3, 32, 128 and 129, so odd and even counts are both covered, for
    // short rows and for long ones.
    for (int n : { 32, 64, 96, 1024, 4096, 4128 }) {
        const std::vector<float> wx = normal_row(rng, n), ay = normal_row(rng, n);
        const dot_rows r = quantized_pair(c, wx, ay);
        float s, sr;
        ggml_vec_dot_q4_0_q8_0(n, &s, 0, r.x.data(), 0, r.y.data(), 0, 1);
        ggml_vec_dot_q4_0_q8_0_ref(n, &sr, r.x.data(), r.y.data());
        // The bits must agree, not merely the values within a tolerance: the scalar reference has
        // to add its partial sums in the same lanes and order as the vectorised code, as float
        // addition depends on the order.
        EXPECT_EQ(bits(s), bits(sr)) << n << ": " << s << " vs " << sr;
    }
}

// Random block bytes with every scale 1.0 and small activations: every
// partial sum is an integer below 2^24, so each form must give the exact sum.
void fill_unit_scale_weights(std::mt19937 & rng, ggml_type t, std::vector<uint8_t> & x) {
    std::uniform_int_distribution<int> byte(0, 255);
    for (auto & b : x) b = (uint8_t) byte(rng);
    const size_t bsz = ggml_type_size(t);
    const ggml_fp16_t one = ggml_fp32_to_fp16(1.0f);
    for (size_t o = 0; o < x.size(); o += bsz) {
        uint8_t * b = x.data() + o;
        switch (t) {
            case GGML_TYPE_Q4_0: case GGML_TYPE_Q5_0: case GGML_TYPE_Q8_0:
                memcpy(b, &one, 2);
                if (t == GGML_TYPE_Q8_0) {
                    // Keeps the q8_0 levels within -127..127. The byte 0x80 is -128, whose
                    // negation doesn't fit in int8_t; 0x81 is -127.
                    for (int j = 0; j < 32; j++) if ((int8_t) b[2 + j] == -128) b[2 + j] = 0x81;
                }
                break;
            case GGML_TYPE_Q4_1: case GGML_TYPE_Q5_1: {
                memcpy(b, &one, 2);
                // A whole minimum from -3 to 3 keeps the sums integral. A random byte of 10, for
                // example, gives 10 % 7 - 3 = 0.
                const ggml_fp16_t m = ggml_fp32_to_fp16((float) (byte(rng) % 7) - 3.0f);
                memcpy(b + 2, &m, 2);
                break;
            }
            case GGML_TYPE_Q2_K:
                // The two halves of this format follow the packed scales and levels, so they are
                // written at the end of the block and not at its start as for q4_K.
                memcpy(b + 80, &one, 2);
                memcpy(b + 82, &one, 2);
                break;
            case GGML_TYPE_Q3_K: memcpy(b + 108, &one, 2); break;
            case GGML_TYPE_Q4_K: case GGML_TYPE_Q5_K:
                memcpy(b, &one, 2);
                memcpy(b + 2, &one, 2);
                break;
            case GGML_TYPE_Q6_K: memcpy(b + 208, &one, 2); break;
            case GGML_TYPE_IQ4_NL: case GGML_TYPE_IQ4_XS: memcpy(b, &one, 2); break;
            // A new weight type in the list lands here until its scale offsets are added above.
            // FAIL needs a void function and leaves just this one, so the calling test goes on.
            default: FAIL();
        }
    }
}

// Fills the activation rows by hand, because the dot products also read sums stored next to the
// quants. Those sums must match the quants, or the minimum terms come out wrong even with correct
// code.
void fill_small_activations(std::mt19937 & rng, ggml_type t, std::vector<uint8_t> & y) {
    std::uniform_int_distribution<int> q(-15, 15);
    const size_t bsz = ggml_type_size(t);
    const ggml_fp16_t one = ggml_fp32_to_fp16(1.0f);
    for (size_t o = 0; o < y.size(); o += bsz) {
        uint8_t * b = y.data() + o;
        if (t == GGML_TYPE_Q8_K) {
            const float d = 1.0f;
            memcpy(b, &d, 4);
            int8_t * qs = (int8_t *) (b + 4);
            int16_t bs[16];
            for (int j = 0; j < 16; j++) {
                int sum = 0;
                // The assignment inside the sum stores the quant and adds the stored value. Each
                // group of 16 gets its own sum, at most 16 * 15 = 240 in magnitude.
                for (int l = 0; l < 16; l++) sum += (qs[16 * j + l] = (int8_t) q(rng));
                bs[j] = (int16_t) sum;
            }
            // Block layout as used here: a 4-byte float scale, 256 quants from byte 4, then the 16
            // group sums from byte 260.
            memcpy(b + 260, bs, sizeof(bs));
        } else {
            memcpy(b, &one, 2);
            const size_t off = bsz - 32;
            int sum = 0;
            for (int j = 0; j < 32; j++) sum += (int8_t) (b[off + j] = (uint8_t) (int8_t) q(rng));
            if (t == GGML_TYPE_Q8_1) {
                // With a scale of 1 the s field equals the plain sum of the quants. Its magnitude
                // is at most 32 * 15 = 480, which a half holds exactly, as it does all integers up
                // to 2048.
                const ggml_fp16_t s = ggml_fp32_to_fp16((float) sum);
                memcpy(b + 2, &s, 2);
            }
        }
    }
}

TEST(QuantDot, IntegerSumsAreExact) {
    ensure_initialized();
    std::mt19937 rng(31);
    for (const auto & c : dot_cases()) {
        const int n = 256;
        for (int trial = 0; trial < 20; trial++) {
            std::vector<uint8_t> x(ggml_row_size(c.type, n)), y(ggml_row_size(c.partner, n));
            fill_unit_scale_weights(rng, c.type, x);
            fill_small_activations(rng, c.partner, y);
            std::vector<float> xd(n);
            traits(c.type).to_float(x.data(), xd.data(), n);
            const std::vector<double> yd = activation_values(c.partner, y, n);
            double exact = 0.0;
            for (int i = 0; i < n; i++) exact += (double) xd[i] * yd[i];
            // Checks the setup before the routines: a fraction here would mean that some scale or
            // minimum wasn't set to a whole number, and the exact comparisons below would lose
            // their meaning.
            ASSERT_EQ(exact, std::round(exact));
            float s, sr;
            c.fast(n, &s, 0, x.data(), 0, y.data(), 0, 1);
            c.ref(n, &sr, x.data(), y.data());
            // Equality is fair despite float arithmetic, since integers below 2^24 are represented
            // exactly and adding them in any order loses nothing.
            ASSERT_EQ(s, (float) exact) << c.name << " trial " << trial;
            ASSERT_EQ(sr, (float) exact) << c.name << " trial " << trial;
        }
    }
}

TEST(QuantDot, ShortRowsGiveZero) {
    ensure_initialized();
    std::vector<uint8_t> x(4096, 0x77), y(4096, 0x11);
    for (const auto & c : dot_cases()) {
        // None of these lengths holds a whole block, so no block may be processed. The lengths
        // depend on the type: the longest is 31 for 32-value blocks and 255 for super-blocks.
        for (int n : { 0, 1, ggml_blck_size(c.type) - 1 }) {
            // Starts from 5 so that the routine has to store the zero itself; returning early
            // without a write would leave the 5 in place.
            float s = 5.0f, sr = 5.0f;
            c.fast(n, &s, 0, x.data(), 0, y.data(), 0, 1);
            c.ref(n, &sr, x.data(), y.data());
            EXPECT_EQ(s, 0.0f) << c.name << " n=" << n;
            EXPECT_EQ(sr, 0.0f) << c.name << " n=" << n;
        }
    }
}

TEST(QuantDot, MemberEdgeCases) {
    ensure_initialized();
    std::mt19937 rng(37);
    const std::vector<float> ay = normal_row(rng, 256);

    // q4_0 block of zero levels
    block_q4_0 z4;
    z4.d = ggml_fp32_to_fp16(3.0f);
    // q4_0 stores a level plus 8, so the nibble 8 means 0 and 0x88 holds two zero levels. The
    // scale of 3 makes sure that the result is zero because of the levels.
    memset(z4.qs, 0x88, sizeof(z4.qs));
    block_q8_0 a8[8];
    // Quantizes just one block, the first of the eight, and the dot below is called with n = 32 so
    // that it reads no other.
    quantize_row_q8_0(ay.data(), a8, 32);
    float s = 1.0f;
    ggml_vec_dot_q4_0_q8_0(32, &s, 0, &z4, 0, a8, 0, 1);
    EXPECT_EQ(s, 0.0f);

    // q4_1 with zero nibbles and m = 1: the sum of the activation s fields
    block_q4_1 w1[8];
    for (auto & b : w1) {
        b.d = ggml_fp32_to_fp16(0.5f);
        b.m = ggml_fp32_to_fp16(1.0f);
        // With zero nibbles the d * q part vanishes whatever d is, leaving each weight equal to m.
        // The dot then consists of the minimum terms alone.
        memset(b.qs, 0, sizeof(b.qs));
    }
    block_q8_1 a1[8];
    quantize_row_q8_1(ay.data(), a1, 256);
    float ssum = 0.0f;
    for (const auto & b : a1) ssum += ggml_fp16_to_fp32(b.s);
    ggml_vec_dot_q4_1_q8_1(256, &s, 0, w1, 0, a1, 0, 1);
    EXPECT_EQ(s, ssum);

    // q8_0 x q8_0 at the extremes
    block_q8_0 m0, m1;
    m0.d = m1.d = ggml_fp32_to_fp16(1.0f);
    // The levels are the largest that q8_0 rows hold. Two such products add up to 2 * 127 * 127 =
    // 32258, just inside the int16_t limit of 32767, so a pairwise 16-bit sum is tested close to
    // its edge.
    memset(m0.qs, 127, 32);
    memset(m1.qs, 127, 32);
    ggml_vec_dot_q8_0_q8_0(32, &s, 0, &m0, 0, &m1, 0, 1);
    EXPECT_EQ(s, 32.0f * 127 * 127);
    // The same magnitude with one operand negative, which exercises the sign handling; the result
    // should be the exact mirror, -516128.
    memset(m1.qs, -127, 32);
    ggml_vec_dot_q8_0_q8_0(32, &s, 0, &m0, 0, &m1, 0, 1);
    EXPECT_EQ(s, -32.0f * 127 * 127);

    // k-quant rows whose super-scales are zero give zero
    block_q8_K ak;
    quantize_row_q8_K(ay.data(), &ak, 256);
    // Room for one block of the largest super-block format tested here, q6_K, whose scale at byte
    // 208 takes the last two bytes. The assertion further down catches a larger format.
    std::vector<uint8_t> k(210);
    std::uniform_int_distribution<int> byte(0, 255);
    for (const auto & c : dot_cases()) {
        if (c.partner != GGML_TYPE_Q8_K) continue;
        // Random levels and inner scales show that the zero comes from the outer scale alone. They
        // are drawn anew for each type, which also overwrites the zeros left by the previous one.
        for (auto & b : k) b = (uint8_t) byte(rng);
        const size_t bsz = ggml_type_size(c.type);
        // zero every half: d, dmin sit at type-specific offsets
        const ggml_fp16_t zero = 0;
        switch (c.type) {
            case GGML_TYPE_Q2_K: memcpy(&k[80], &zero, 2); memcpy(&k[82], &zero, 2); break;
            case GGML_TYPE_Q3_K: memcpy(&k[108], &zero, 2); break;
            case GGML_TYPE_Q6_K: memcpy(&k[208], &zero, 2); break;
            // Serves the formats that begin with their halves. For iq4_xs the second pair of bytes
            // holds inner scales and not a second half, but clearing them is harmless when the
            // outer scale is already zero.
            default: memcpy(&k[0], &zero, 2); memcpy(&k[2], &zero, 2); break;
        }
        ASSERT_LE(bsz, k.size());
        s = 1.0f;
        c.fast(256, &s, 0, k.data(), 0, &ak, 0, 1);
        EXPECT_EQ(s, 0.0f) << c.name;
    }
}

// iq4_nl pairs its blocks over two accumulators: every count of blocks,
// odd ones included, against the exact integer sum (unit scales) and the
// double-precision dot (quantized rows).
TEST(QuantDot, Iq4NlAnyBlockCount) {
    ensure_initialized();
    std::mt19937 rng(83);
    // One to nine blocks cover a lone block, complete pairs, and pairs followed by a leftover
    // block.
    for (int nblocks = 1; nblocks <= 9; nblocks++) {
        const int n = 32 * nblocks;
        SCOPED_TRACE(n);
        std::vector<uint8_t> x(ggml_row_size(GGML_TYPE_IQ4_NL, n)), y(ggml_row_size(GGML_TYPE_Q8_0, n));
        fill_unit_scale_weights(rng, GGML_TYPE_IQ4_NL, x);
        fill_small_activations(rng, GGML_TYPE_Q8_0, y);
        long exact = 0;
        for (int i = 0; i < n; i++) {
            // A block is 2 scale bytes and 16 bytes of nibbles; the low nibbles hold the first 16
            // values and the high ones the last 16. Value 40 lies in block 1 at position 8, so it
            // is the low nibble of byte 18 + 2 + 8 = 28, and its activation is byte 34 + 2 + 8 =
            // 44.
            const uint8_t q = x[(i / 32) * 18 + 2 + i % 16];
            exact += kvalues_iq4nl[(i % 32) < 16 ? q & 15 : q >> 4] * (int8_t) y[(i / 32) * 34 + 2 + i % 32];
        }
        float s, sr;
        ggml_vec_dot_iq4_nl_q8_0(n, &s, 0, x.data(), 0, y.data(), 0, 1);
        ggml_vec_dot_iq4_nl_q8_0_ref(n, &sr, x.data(), y.data());
        EXPECT_EQ(s, (float) exact);
        EXPECT_EQ(sr, (float) exact);

        const std::vector<float> wx = normal_row(rng, n), ay = normal_row(rng, n);
        // Overwrites the hand-filled blocks with quantized ones of the same size, so the second
        // half of the test runs with fractional scales that differ between blocks.
        quantize_row_iq4_nl(wx.data(), x.data(), n);
        quantize_row_q8_0(ay.data(), y.data(), n);
        std::vector<float> xd(n);
        dequantize_row_iq4_nl(x.data(), xd.data(), n);
        const std::vector<double> yd = activation_values(GGML_TYPE_Q8_0, y, n);
        double dot = 0.0, mag = 0.0;
        for (int i = 0; i < n; i++) {
            dot += xd[i] * yd[i];
            // The two rows are independent, so their dot may land near zero. The tolerance is
            // therefore scaled by the sum of the absolute products, which bounds the rounding
            // error where the dot itself can't.
            mag += std::fabs(xd[i] * yd[i]);
        }
        ggml_vec_dot_iq4_nl_q8_0(n, &s, 0, x.data(), 0, y.data(), 0, 1);
        ggml_vec_dot_iq4_nl_q8_0_ref(n, &sr, x.data(), y.data());
        EXPECT_NEAR(s, dot, 1e-6 * mag);
        EXPECT_NEAR(sr, dot, 1e-6 * mag);
    }
}

// Worst-case magnitudes: no pair sum saturates.
TEST(QuantDot, ExtremeLevelsDoNotSaturate) {
    ensure_initialized();
    for (const auto & c : dot_cases()) {
        const int n = 256;
        std::vector<uint8_t> x(ggml_row_size(c.type, n), 0xFF), y(ggml_row_size(c.partner, n));
        std::mt19937 rng(41);
        // Called for its scales and minimums; the random levels it writes are replaced right
        // after.
        fill_unit_scale_weights(rng, c.type, x);
        // all quant bytes at their extreme, scales at their largest
        const size_t bsz = ggml_type_size(c.type);
        for (size_t o = 0; o < x.size(); o += bsz) {
            std::vector<uint8_t> keep(x.begin() + o, x.begin() + o + bsz);
            // Filling with ones puts each unsigned bit field at its maximum, whatever the packing:
            // 15 for a nibble, 63 for a 6-bit scale. Signed bytes need their own value, as 0xFF
            // there is just -1.
            std::fill(x.begin() + o, x.begin() + o + bsz, 0xFF);
            // restore the half scales set by the filler
            switch (c.type) {
                case GGML_TYPE_Q2_K: memcpy(&x[o + 80], &keep[80], 4); break;
                case GGML_TYPE_Q3_K: memcpy(&x[o + 108], &keep[108], 2); break;
                case GGML_TYPE_Q6_K:
                    memcpy(&x[o + 208], &keep[208], 2);
                    // The inner scales of q6_K are signed bytes, so the 0xFF fill would make them
                    // -1; 127 is the largest positive one.
                    memset(&x[o + 192], 127, 16);
                    break;
                case GGML_TYPE_Q8_0: memcpy(&x[o], &keep[0], 2); memset(&x[o + 2], 127, 32); break;
                // Four bytes are restored, because these blocks carry a minimum after the scale
                // and 0xFFFF is a NaN when read as a half.
                case GGML_TYPE_Q4_1: case GGML_TYPE_Q5_1: memcpy(&x[o], &keep[0], 4); break;
                // index 0 is -127, the codebook's largest magnitude; iq4_xs
                // scales all 0 (ls - 32 = -32)
                case GGML_TYPE_IQ4_NL: memcpy(&x[o], &keep[0], 2); memset(&x[o + 2], 0, 16); break;
                case GGML_TYPE_IQ4_XS: memcpy(&x[o], &keep[0], 2); memset(&x[o + 2], 0, 134); break;
                // Super-block types left here begin with two halves, so 4 bytes come back; the
                // 32-value types have just a scale, so 2 do.
                default: memcpy(&x[o], &keep[0], ggml_blck_size(c.type) == QK_K ? 4 : 2); break;
            }
        }
        // Both signs of the activations are tried, so that the sums are pushed towards the upper
        // limit of the integer lanes and then towards the lower one.
        for (int sign : { 1, -1 }) {
            const size_t ybsz = ggml_type_size(c.partner);
            for (size_t o = 0; o < y.size(); o += ybsz) {
                uint8_t * b = y.data() + o;
                if (c.partner == GGML_TYPE_Q8_K) {
                    const float d = 1.0f;
                    memcpy(b, &d, 4);
                    memset(b + 4, (int8_t) (127 * sign), 256);
                    int16_t bs[16];
                    // The group sums have to agree with the quants written above: sixteen times
                    // 127 is 2032, with the sign of the pass.
                    for (auto & v : bs) v = (int16_t) (16 * 127 * sign);
                    memcpy(b + 260, bs, sizeof(bs));
                } else {
                    const ggml_fp16_t one = ggml_fp32_to_fp16(1.0f);
                    memcpy(b, &one, 2);
                    memset(b + ybsz - 32, (int8_t) (127 * sign), 32);
                    if (c.partner == GGML_TYPE_Q8_1) {
                        // The sum is 4064 in magnitude. A half steps by 2 in that range, so this
                        // even number is still stored exactly.
                        const ggml_fp16_t sv = ggml_fp32_to_fp16(32.0f * 127 * sign);
                        memcpy(b + 2, &sv, 2);
                    }
                }
            }
            std::vector<float> xd(n);
            traits(c.type).to_float(x.data(), xd.data(), n);
            const std::vector<double> yd = activation_values(c.partner, y, n);
            double exact = 0.0;
            for (int i = 0; i < n; i++) exact += (double) xd[i] * yd[i];
            float s, sr;
            c.fast(n, &s, 0, x.data(), 0, y.data(), 0, 1);
            c.ref(n, &sr, x.data(), y.data());
            // Not an exact comparison, unlike with the small activations: for q6_K the sum reaches
            // 31 * 127 * 127 * 256 = 127999744, past the 2^24 up to which floats hold each
            // integer. The absolute part covers results near zero.
            EXPECT_NEAR(s, exact, 1e-6 * std::fabs(exact) + 1e-3) << c.name << " sign " << sign;
            EXPECT_NEAR(sr, exact, 1e-6 * std::fabs(exact) + 1e-3) << c.name << " sign " << sign;
        }
    }
}

// ---- vectorised activation rows ----

TEST(QuantActivationRows, FastRowsEqualTheirScalarTwins) {
    ensure_initialized();
    std::mt19937 rng(43);
    std::vector<float> x = normal_row(rng, 4096);
    // exact halves of the quant step: ties that must round to even
    for (int b = 0; b < 8; b++) {
        // A maximum of 127 makes the block's scale 127 / 127 = 1, so the other values are already
        // in quant steps and a fraction of .5 is a true tie. With j = 1 the value is -3 + 0.5 =
        // -2.5.
        x[32 * b] = 127.0f;
        for (int j = 1; j < 32; j++) x[32 * b + j] = (float) ((j % 9) - 4) + 0.5f;
    }
    std::vector<uint8_t> f0(ggml_row_size(GGML_TYPE_Q8_0, 4096)), s0(f0.size()), r0(f0.size());
    quantize_row_q8_0(x.data(), f0.data(), 4096);
    quantize_row_q8_0_ref(x.data(), s0.data(), 4096);
    quantize_row_q8_0_reference(x.data(), r0.data(), 4096);
    // The vectorised row and its scalar twin must match in each byte, scales included. The
    // reference quantizer is compared separately below, since it rounds ties differently.
    EXPECT_EQ(f0, s0);
    std::vector<uint8_t> f1(ggml_row_size(GGML_TYPE_Q8_1, 4096)), s1(f1.size());
    quantize_row_q8_1(x.data(), f1.data(), 4096);
    quantize_row_q8_1_ref(x.data(), s1.data(), 4096);
    EXPECT_EQ(f1, s1);

    // against the reference: same scales, quants at most one level apart,
    // and the ties of the first blocks differ
    const block_q8_0 * f = (const block_q8_0 *) f0.data();
    const block_q8_0 * r = (const block_q8_0 *) r0.data();
    int differ = 0;
    for (int b = 0; b < 4096 / 32; b++) {
        EXPECT_EQ(f[b].d, r[b].d);
        for (int j = 0; j < 32; j++) {
            EXPECT_LE(std::abs(f[b].qs[j] - r[b].qs[j]), 1);
            differ += f[b].qs[j] != r[b].qs[j];
        }
    }
    // Guards the test data: if no quant differed, the ties would not have reached the rounding
    // step and the equality checks above would say little about it.
    EXPECT_GT(differ, 0);
    EXPECT_EQ(f[0].qs[1], -2);  // -2.5: ties to even
    EXPECT_EQ(r[0].qs[1], -3);  //       ties away from zero
    EXPECT_EQ(f[0].qs[2], -2);  // -1.5: both give -2
    EXPECT_EQ(r[0].qs[2], -2);

    // q8_1: s is d times the sum of the stored quants
    const block_q8_1 * g = (const block_q8_1 *) f1.data();
    for (int b = 0; b < 4096 / 32; b++) {
        int sum = 0;
        for (int j = 0; j < 32; j++) sum += g[b].qs[j];
        const float d = ggml_fp16_to_fp32(g[b].d);
        // Both d and s are rounded to half precision, each by up to about 0.05 percent, so s can't
        // equal the product exactly. The 2e-3 leaves room for both roundings, and the constant for
        // a sum of zero.
        EXPECT_NEAR(ggml_fp16_to_fp32(g[b].s), sum * d, std::fabs(sum * d) * 2e-3 + 1e-6);
    }
}

TEST(QuantActivationRows, Q8KRowEqualsItsReference) {
    std::mt19937 rng(53);
    std::vector<float> x = normal_row(rng, 256 * 12);
    // ties of the magnitude scan, clamps at +127, zero and non-finite
    // blocks, and a maximum so small that -127/max overflows
    x[3] = -3.5f;
    // In block 0 the values at 3 and 40 tie in magnitude with opposite signs. The one taken as the
    // maximum sets the sign of the scale, so the vectorised scan has to choose the same one as the
    // reference.
    x[40] = 3.5f;
    x[300] = 4.0f;
    // Block 1 holds the same kind of tie with the positive value first, so a scan that simply
    // prefers one sign fails in one of the two blocks.
    x[301] = -4.0f;
    std::fill(x.begin() + 512, x.begin() + 768, 0.0f);
    x[800] = NAN;
    x[1100] = -INFINITY;
    // Block 5 becomes subnormal. For a maximum of 3e-39 the quotient 127 / 3e-39 is about 4e40,
    // beyond the float limit of 3.4e38.
    for (int j = 1280; j < 1536; j++) x[j] *= 1e-39f;
    // Block 6 repeats the five values from -0.5 to 0.5, so its largest magnitude occurs many times
    // over and with both signs.
    for (int j = 1536; j < 1792; j++) x[j] = (j % 5 - 2) * 0.25f;
    // The two buffers get different fills on purpose: a byte that neither routine writes would
    // differ and be reported.
    std::vector<uint8_t> f(ggml_row_size(GGML_TYPE_Q8_K, x.size()), 0xA5), r(f.size(), 0x5A);
    quantize_row_q8_K(x.data(), f.data(), (int64_t) x.size());
    quantize_row_q8_K_reference(x.data(), r.data(), (int64_t) x.size());
    for (size_t b = 0; b < f.size() / sizeof(block_q8_K); b++) {
        // Compares raw bytes, so NaN scales can match and the group sums are covered too. Going
        // block by block lets the message name the special case that failed.
        EXPECT_EQ(0, memcmp(&f[b * sizeof(block_q8_K)], &r[b * sizeof(block_q8_K)], sizeof(block_q8_K)))
            << "block " << b;
    }
}

// Rows that end at an inaccessible page: the dot products, dequantizers and
// activation rows read exactly their blocks.
struct guarded_buffer {
    uint8_t * base = nullptr;
    size_t    size = 0;
    explicit guarded_buffer(size_t bytes) {
        const size_t page = (size_t) sysconf(_SC_PAGESIZE);
        // Rounds the request up to whole pages and adds one for the guard. With 4096-byte pages,
        // 34 bytes take 4096 + 4096 = 8192.
        size = (bytes + page - 1) / page * page + page;
        base = (uint8_t *) mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        mprotect(base + size - page, page, PROT_NONE);
    }
    // The object owns its mapping, so pointers from tail end with it; pass it by reference and
    // don't copy it.
    ~guarded_buffer() { munmap(base, size); }
    // a region of n bytes ending at the guard page
    uint8_t * tail(size_t n) const { return base + size - (size_t) sysconf(_SC_PAGESIZE) - n; }
};

TEST(QuantDot, ReadsExactlyItsBlocks) {
    ensure_initialized();
    std::mt19937 rng(59);
    for (const auto & c : dot_cases()) {
        for (int nblocks : { 1, 3 }) {
            const int n = nblocks * ggml_blck_size(c.type);
            const std::vector<float> wx = normal_row(rng, n), ay = normal_row(rng, n);
            const size_t xs = ggml_row_size(c.type, n), ys = ggml_row_size(c.partner, n);
            guarded_buffer gx(xs), gy(ys), gf(n * sizeof(float));
            uint8_t * x = gx.tail(xs);
            uint8_t * y = gy.tail(ys);
            float * f = (float *) gf.tail(n * sizeof(float));
            // The float buffer serves in turn as weight input, activation input and dequantizer
            // output, so the quantizers and to_float run against the guard page as well. An access
            // past the end stops the process with a fault instead of failing an expectation.
            memcpy(f, wx.data(), n * sizeof(float));
            traits(c.type).from_float(f, x, n);
            memcpy(f, ay.data(), n * sizeof(float));
            traits(c.partner).from_float(f, y, n);
            float s, sr;
            c.fast(n, &s, 0, x, 0, y, 0, 1);
            c.ref(n, &sr, x, y);
            // The rows are independent and the dot may be close to zero, hence the added 1 in the
            // tolerance. Accuracy is covered elsewhere; this test is about the memory touched.
            EXPECT_NEAR(s, sr, 1e-5f * (std::fabs(sr) + 1.0f)) << c.name;
            traits(c.type).to_float(x, f, n);
        }
    }
}

// The tile forms against the one-row dot product of each pair of rows, bit
// for bit, and against the scalar reference; tiles of one to the most weight
// rows, rows of 1 to 17 super-blocks, with the extreme levels, zero scales,
// the extreme scales and minimums against activations of +-127, and weight
// and activation rows spaced wider than they are long.
TEST(QuantDot, ColumnFormsEqualTheOneRowDotBitForBit) {
    ensure_initialized();
    typedef void (*cols_fn)(int, float *, const void *, size_t, int, const void *, size_t);
    // Describes one tile form and the place of its inner scales within a block, so that the
    // variants below can overwrite those bytes without knowing the format.
    struct cols_case {
        ggml_type type;
        cols_fn   fast, ref;
        size_t    block_size, scales_offset, scales_size; // bytes of a block that scale its values
        uint8_t   extreme_even, extreme_odd;              // the extreme scale bytes
    };
    const cols_case cases[] = {
        // 6-bit scales and minimums of 63
        { GGML_TYPE_Q4_K, ggml_vec_dot_q4_K_q8_K_cols, ggml_vec_dot_q4_K_q8_K_cols_ref, sizeof(block_q4_K),
          offsetof(block_q4_K, scales), K_SCALE_SIZE, 0xFF, 0xFF },
        // signed 8-bit scales of -128 and 127
        { GGML_TYPE_Q6_K, ggml_vec_dot_q6_K_q8_K_cols, ggml_vec_dot_q6_K_q8_K_cols_ref, sizeof(block_q6_K),
          offsetof(block_q6_K, scales), QK_K / 16, 0x80, 0x7F },
    };
    constexpr int C = GGML_DOT_COLS;
    std::mt19937 rng(61);
    for (const cols_case & k : cases) {
        for (int nblocks : { 1, 2, 5, 16, 17 }) {
            const int n = nblocks * QK_K;
            // Variant 0 is plain random data, 1 has extreme levels, 2 has zeroed scales and padded
            // rows, and 3 combines extreme levels with extreme scales and activations.
            for (int variant = 0; variant < 4; variant++) {
                for (int nrows : { 1, 5, GGML_DOT_ROWS }) {
                    SCOPED_TRACE(std::string(ggml_type_name(k.type)) + " n=" + std::to_string(n) + " variant=" +
                                 std::to_string(variant) + " rows=" + std::to_string(nrows));
                    const size_t xrow = ggml_row_size(k.type, n);
                    // The padding is a whole number of blocks, so a form that steps by the row
                    // length instead of the given stride reads misplaced but well-aligned blocks
                    // and gives a wrong result.
                    const size_t bx   = xrow + (variant == 2 ? 2 * k.block_size : 0);
                    std::vector<uint8_t> x(bx * nrows);
                    std::vector<float> wx0;
                    for (int r = 0; r < nrows; r++) {
                        uint8_t * xr = x.data() + r * bx;
                        // every row near a multiple of the first, which
                        // the activations follow
                        std::vector<float> wx = normal_row(rng, n);
                        // Row 2, for instance, is 1.5 times the first row plus a tenth of fresh
                        // noise. Rows that resemble wx0 keep most dots away from zero while still
                        // differing from one another.
                        for (int i = 0; r > 0 && i < n; i++) wx[i] = wx0[i] * (1.0f + 0.25f * r) + 0.1f * wx[i];
                        if (variant == 1 || variant == 3) {
                            // the extreme levels everywhere (shifted per row), the largest scales
                            for (int i = 0; i < n; i++) {
                                // The pattern 1, -1, 0 starts one place further along in each row,
                                // so that swapped rows don't produce equal results.
                                const int t = (i + r) % 3;
                                wx[i] = t == 0 ? 1.0f : (t == 1 ? -1.0f : 0.0f);
                            }
                        }
                        if (r == 0) {
                            // Saved after the variant has had its say, because the activations are
                            // built from the row that is really quantized.
                            wx0 = wx;
                        }
                        traits(k.type).from_float(wx.data(), xr, n);
                        if (variant == 2 && r % 2 == 0) {
                            // a super-block whose scales are all zero
                            memset(xr + k.scales_offset, 0, k.scales_size);
                        }
                        if (variant == 3) {
                            // every super-block at the extreme scales (and minimums)
                            for (int b = 0; b < nblocks; b++) {
                                for (size_t j = 0; j < k.scales_size; j++) {
                                    // The choice alternates with the byte index and again with the
                                    // row, so q6_K gets -128 and 127 side by side, in opposite
                                    // order in adjacent rows.
                                    xr[b * k.block_size + k.scales_offset + j] =
                                        (j + r) % 2 ? k.extreme_odd : k.extreme_even;
                                }
                            }
                        }
                    }
                    const size_t row = ggml_row_size(GGML_TYPE_Q8_K, n);
                    const size_t by  = row + (variant == 2 ? 3 * sizeof(block_q8_K) : 0);
                    std::vector<uint8_t> y(by * C);
                    for (int c = 0; c < C; c++) {
                        std::vector<float> ay = normal_row(rng, n, 0.5f);
                        // Column c follows the first row with a factor of c - 3, giving dots of
                        // both signs; at c = 3 the factor is zero and just the noise remains.
                        for (int i = 0; i < n; i++) ay[i] += wx0[i] * (float) (c - 3);
                        if (variant == 3) {
                            // activations of +-127 only, a different pattern and scale per row
                            for (int i = 0; i < n; i++) ay[i] = ((i / (c + 1)) % 2 ? 1.0f : -1.0f) * (float) (c + 1);
                        }
                        quantize_row_q8_K(ay.data(), y.data() + c * by, n);
                    }
                    std::vector<float> s(nrows * C, NAN), sr(nrows * C, NAN);
                    // The results are laid out row by row: weight row r against activation row c
                    // goes to s[r * C + c]. Both strides are in bytes.
                    k.fast(n, s.data(), x.data(), bx, nrows, y.data(), by);
                    k.ref(n, sr.data(), x.data(), bx, nrows, y.data(), by);
                    std::vector<float> xf(n), yf(n);
                    for (int r = 0; r < nrows; r++) {
                        // At the extreme scales the scale and minimum terms
                        // cancel: the reference is then held to the terms'
                        // size, which each stays within twice the largest
                        // weight times |y|.
                        traits(k.type).to_float(x.data() + r * bx, xf.data(), n);
                        float xmax = 0.0f;
                        for (float v : xf) xmax = std::max(xmax, std::fabs(v));
                        for (int c = 0; c < C; c++) {
                            float one = NAN;
                            // The one-row routine sets the standard for the bits, while the scalar
                            // reference is held to a tolerance further down. A tile may thus
                            // replace single rows without changing a result.
                            traits(k.type).vec_dot(n, &one, 0, x.data() + r * bx, 0, y.data() + c * by, 0, 1);
                            const float got = s[r * C + c];
                            EXPECT_EQ(bits(got), bits(one)) << "row " << r << " column " << c << ": " << got
                                                            << " vs " << one;
                            float terms = 0.0f;
                            if (variant == 3) {
                                dequantize_row_q8_K(y.data() + c * by, yf.data(), n);
                                for (float v : yf) terms += 2.0f * xmax * std::fabs(v);
                            }
                            EXPECT_NEAR(got, sr[r * C + c], 1e-5f * (std::fabs(sr[r * C + c]) + terms + 1.0f))
                                << "row " << r << " column " << c;
                        }
                    }
                }
            }
        }
    }
}

// The row-group forms against the one-row dot product of each row, bit for
// bit: rows of 1 to 130 blocks spaced wider than they are long, and rows at
// the extreme levels (0 and the largest) against activations of +-127.
TEST(QuantDot, RowGroupFormsEqualTheOneRowDotBitForBit) {
    ensure_initialized();
    constexpr int R = GGML_DOT_ROW_GROUP;
    std::mt19937 rng(67);
    for (const auto & c : dot_cases()) {
        // The row-group form is looked up by the address of the one-row routine, and a null result
        // means that the type has none.
        const ggml_vec_dot_rows_t form = ggml_vec_dot_rows_form(c.fast);
        const bool grouped = c.type == GGML_TYPE_Q4_1 || c.type == GGML_TYPE_Q5_0 || c.type == GGML_TYPE_Q5_1 ||
                             c.type == GGML_TYPE_Q2_K || c.type == GGML_TYPE_Q3_K || c.type == GGML_TYPE_Q4_K ||
                             c.type == GGML_TYPE_Q5_K || c.type == GGML_TYPE_Q6_K;
        // Checks both directions, so a form added or dropped in the library has to be reflected in
        // the list above. As a fatal assertion, a mismatch ends the test before a null form could
        // be called.
        ASSERT_EQ(form != nullptr, grouped) << c.name;
        if (!grouped) {
            continue;
        }
        for (int nblocks : { 1, 7, 130 }) {
            const int n = nblocks * ggml_blck_size(c.type);
            for (bool extreme : { false, true }) {
                SCOPED_TRACE(std::string(c.name) + " n=" + std::to_string(n) + (extreme ? " extreme" : ""));
                // Three spare blocks between rows make the stride differ from the row length,
                // which shows whether the form honours the stride.
                const size_t bx = ggml_row_size(c.type, n) + 3 * ggml_type_size(c.type);
                std::vector<uint8_t> x(bx * R);
                for (int r = 0; r < R; r++) {
                    std::vector<float> wx = normal_row(rng, n);
                    // Signs alternate along the row and are flipped in each following row, so
                    // neighbouring rows of the group hold opposite levels at the same place.
                    for (int i = 0; extreme && i < n; i++) wx[i] = (i + r) % 2 ? 1.0f : -1.0f;
                    traits(c.type).from_float(wx.data(), x.data() + r * bx, n);
                }
                std::vector<float> ay = normal_row(rng, n);
                // Runs of three equal signs don't line up with the alternating weights, so
                // products of both signs occur within a block.
                for (int i = 0; extreme && i < n; i++) ay[i] = (i / 3) % 2 ? 1.0f : -1.0f;
                std::vector<uint8_t> y(ggml_row_size(c.partner, n));
                traits(c.partner).from_float(ay.data(), y.data(), n);
                std::vector<float> s(R, NAN);
                form(n, s.data(), x.data(), bx, y.data(), x.data());
                for (int r = 0; r < R; r++) {
                    float one = NAN;
                    c.fast(n, &one, 0, x.data() + r * bx, 0, y.data(), 0, 1);
                    EXPECT_EQ(bits(s[r]), bits(one)) << "row " << r << ": " << s[r] << " vs " << one;
                }
            }
        }
    }
}

// Half-precision weights have a row-group form too (the products the
// blocked multiply declines, rows of a length not a multiple of 8): each of
// its rows bit for bit the one-row dot product, for short and long rows.
TEST(QuantDot, HalfPrecisionRowGroupEqualsTheOneRowDotBitForBit) {
    constexpr int R = GGML_DOT_ROW_GROUP;
    const ggml_vec_dot_rows_t form = ggml_vec_dot_rows_form(ggml_vec_dot_f16_f16);
    ASSERT_NE(form, nullptr);
    std::mt19937 rng(71);
    for (int n : { 1, 5, 37, 64, 300 }) {
        // Counted in elements here and turned into bytes for the call. The 13 extra values per row
        // keep the stride from being equal to the length or a neat multiple of a vector.
        const size_t stride = (size_t) n + 13;
        std::vector<ggml_fp16_t> x(stride * R);
        for (int r = 0; r < R; r++) {
            const std::vector<float> w = normal_row(rng, (size_t) n);
            for (int i = 0; i < n; i++) {
                x[r * stride + i] = ggml_fp32_to_fp16(w[i]);
            }
        }
        const std::vector<float> ay = normal_row(rng, (size_t) n);
        std::vector<ggml_fp16_t> y(n);
        for (int i = 0; i < n; i++) {
            y[i] = ggml_fp32_to_fp16(ay[i]);
        }
        std::vector<float> s(R, NAN);
        // One activation row is shared by the whole group, and s receives one result for each
        // weight row.
        form(n, s.data(), x.data(), stride * sizeof(ggml_fp16_t), y.data(), x.data());
        for (int r = 0; r < R; r++) {
            float one = NAN;
            ggml_vec_dot_f16_f16(n, &one, 0, x.data() + r * stride, 0, y.data(), 0, 1);
            // Bit equality also covers the values left after the last full vector, as with n = 5
            // or 37: the group has to add them in the way the one-row routine does.
            EXPECT_EQ(bits(s[r]), bits(one)) << "n=" << n << " row " << r;
        }
    }
}

} // namespace
