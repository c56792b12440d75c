// The v3 traits table, the v3 q8_1 with its two dot products, and the
// quantize entry points with their level histograms, against numpy
// renderings of the block arithmetic (quantize_v3_oracle.py); the half rows
// of the table in test-v3-half-rows.cpp.

#include "test-v3-util.h"

#include "ggml-quants.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

using namespace lantern_test;

namespace {

// Draws n standard normal values from rng, so a fixed seed gives repeatable input. From 256 values
// on, the 32-value blocks at 32, 64, 96, 128 and 160 are overwritten or altered in place. The size
// check also keeps those writes inside the vector, since they reach index 191. Shorter inputs stay
// purely random.
std::vector<float> test_values(std::mt19937 & rng, int n) {
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> x(n);
    for (float & v : x) {
        v = dist(rng);
    }
    if (n >= 256) {
        // edge blocks: zeros, both signs of one magnitude, exact level ties,
        // constant values, a wide range
        std::fill(x.begin() + 32, x.begin() + 64, 0.0f);
        x[64] = 1.0f;
        x[65] = -1.0f;
        for (int j = 96; j < 128; j++) x[j] = (float) ((j % 7) - 3) + 0.5f;
        // With 127 as the block's largest magnitude, an 8-bit scale of largest / 127 is exactly 1,
        // so the neighbours stay exact halves after scaling: j = 97 gives 6 - 3 + 0.5 = 3.5, a
        // true tie.
        x[96] = 127.0f;
        std::fill(x.begin() + 128, x.begin() + 160, 3.0f);
        for (int j = 160; j < 192; j++) x[j] *= 1000.0f;
    }
    return x;
}

// Reads the whole numpy script as text, to be handed to run_python. A file that cannot be opened
// gives an empty string and raises no error here.
std::string oracle_script() {
    std::ifstream f(LANTERN_V3_TESTS_DIR "/quantize_v3_oracle.py");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The oracle's bytes and histogram for `name` over x, k values per row.
std::vector<uint8_t> oracle(const char * name, const std::vector<float> & x, int k, std::vector<int64_t> & hist) {
    // The request starts with the name in a zero-padded 16-byte field. Copying at most 15
    // characters leaves the last byte zero, so the name stays terminated.
    std::vector<uint8_t> input(16, 0);
    strncpy((char *) input.data(), name, 15);
    // The value count and the row length follow as two 32-bit integers, then the raw floats. The
    // script has to read the fields in this same order and width.
    const int32_t nk[2] = { (int32_t) x.size(), k };
    input.insert(input.end(), (const uint8_t *) nk, (const uint8_t *) (nk + 2));
    input.insert(input.end(), (const uint8_t *) x.data(), (const uint8_t *) (x.data() + x.size()));
    std::vector<uint8_t> out = run_python(oracle_script(), input.data(), input.size());
    hist.assign(16, 0);
    // The last 128 bytes of the reply are the 16 level counts, and what precedes them is the
    // quantized data. They are cut off for each name, so the script must send them even where the
    // caller ignores the histogram. A shorter reply is returned whole with zero counts, and the
    // callers' size checks then fail.
    if (out.size() >= 16 * sizeof(int64_t)) {
        memcpy(hist.data(), out.data() + out.size() - 16 * sizeof(int64_t), 16 * sizeof(int64_t));
        out.resize(out.size() - 16 * sizeof(int64_t));
    }
    return out;
}

// Common signature of the v3 quantize entry points, which lets the tests put them in tables: n
// values in rows of k, counts added to hist, and the number of bytes written as the result.
typedef size_t (*v3_quantize_t)(const float * src, void * dst, int n, int k, int64_t * hist);

} // namespace

// Compares each row of the traits table with a literal copy of what it must hold. For function
// pointers the copy records just whether one is set.
TEST(V3Traits, TableRows) {
    // size is the bytes of one block of blck values, so q4_0 packs 32 values into 18 bytes. Ids 4
    // and 5 are retired but still have rows, named DEPRECATED with zero sizes, because they count
    // towards GGML_V3_TYPE_COUNT.
    const struct {
        ggml_v3_type type;
        const char * name;
        int blck;
        size_t size;
        bool quantized;
        bool to_float, from_float, reference, vec_dot;
        ggml_v3_type vec_dot_type;
    } rows[] = {
        { GGML_V3_TYPE_F32, "f32", 1, 4, false, false, false, false, true, GGML_V3_TYPE_F32 },
        { GGML_V3_TYPE_F16, "f16", 1, 2, false, true, true, true, true, GGML_V3_TYPE_F16 },
        { GGML_V3_TYPE_Q4_0, "q4_0", 32, 18, true, true, true, true, true, GGML_V3_TYPE_Q8_0 },
        { GGML_V3_TYPE_Q4_1, "q4_1", 32, 20, true, true, true, true, true, GGML_V3_TYPE_Q8_1 },
        { (ggml_v3_type) 4, "DEPRECATED", 0, 0, false, false, false, false, false, GGML_V3_TYPE_COUNT },
        { (ggml_v3_type) 5, "DEPRECATED", 0, 0, false, false, false, false, false, GGML_V3_TYPE_COUNT },
        { GGML_V3_TYPE_Q5_0, "q5_0", 32, 22, true, true, true, true, true, GGML_V3_TYPE_Q8_0 },
        { GGML_V3_TYPE_Q5_1, "q5_1", 32, 24, true, true, true, true, true, GGML_V3_TYPE_Q8_1 },
        { GGML_V3_TYPE_Q8_0, "q8_0", 32, 34, true, true, true, true, true, GGML_V3_TYPE_Q8_0 },
        { GGML_V3_TYPE_Q8_1, "q8_1", 32, 40, true, false, true, true, false, GGML_V3_TYPE_Q8_1 },
        { GGML_V3_TYPE_Q2_K, "q2_K", 256, 84, true, true, true, true, true, GGML_V3_TYPE_Q8_K },
        { GGML_V3_TYPE_Q3_K, "q3_K", 256, 110, true, true, true, true, true, GGML_V3_TYPE_Q8_K },
        { GGML_V3_TYPE_Q4_K, "q4_K", 256, 144, true, true, true, true, true, GGML_V3_TYPE_Q8_K },
        { GGML_V3_TYPE_Q5_K, "q5_K", 256, 176, true, true, true, true, true, GGML_V3_TYPE_Q8_K },
        { GGML_V3_TYPE_Q6_K, "q6_K", 256, 210, true, true, true, true, true, GGML_V3_TYPE_Q8_K },
        { GGML_V3_TYPE_Q8_K, "q8_K", 256, 292, true, false, true, false, false, GGML_V3_TYPE_F32 },
        { GGML_V3_TYPE_IQ2_XXS, "iq2_xxs", 256, 66, true, false, true, true, false, GGML_V3_TYPE_Q8_K },
        { GGML_V3_TYPE_IQ2_XS, "iq2_xs", 256, 74, true, false, true, true, false, GGML_V3_TYPE_Q8_K },
        { GGML_V3_TYPE_I8, "i8", 1, 1, false, false, false, false, false, GGML_V3_TYPE_F32 },
        { GGML_V3_TYPE_I16, "i16", 1, 2, false, false, false, false, false, GGML_V3_TYPE_F32 },
        { GGML_V3_TYPE_I32, "i32", 1, 4, false, false, false, false, false, GGML_V3_TYPE_F32 },
    };
    // A type added to the enum fails here until it gets a row above. The loop looks types up by
    // r.type, so the order of the rows does not matter.
    ASSERT_EQ(sizeof(rows) / sizeof(rows[0]), (size_t) GGML_V3_TYPE_COUNT);
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        const ggml_v3_type_traits_t t = ggml_v3_internal_get_type_traits(r.type);
        EXPECT_STREQ(t.type_name, r.name);
        EXPECT_STREQ(ggml_v3_type_name(r.type), r.name);
        EXPECT_EQ(t.blck_size, r.blck);
        EXPECT_EQ(t.type_size, r.size);
        EXPECT_EQ(t.is_quantized, r.quantized);
        EXPECT_EQ(t.to_float != nullptr, r.to_float);
        EXPECT_EQ(t.from_float != nullptr, r.from_float);
        EXPECT_EQ(t.from_float_reference != nullptr, r.reference);
        EXPECT_EQ(t.vec_dot != nullptr, r.vec_dot);
        EXPECT_EQ(t.vec_dot_type, r.vec_dot_type);
    }
    // the rows point at the v3 routines
    const ggml_v3_type_traits_t q4 = ggml_v3_internal_get_type_traits(GGML_V3_TYPE_Q4_1);
    // The loop sees only that pointers are present. Comparing addresses for q4_1 also catches a
    // row wired to some other routine of the same signature.
    EXPECT_EQ(q4.to_float, (ggml_v3_to_float_t) ggml_v3_dequantize_row_q4_1);
    EXPECT_EQ(q4.from_float, ggml_v3_quantize_row_q4_1);
    EXPECT_EQ(q4.from_float_reference, ggml_v3_quantize_row_q4_1_reference);
    EXPECT_EQ(q4.vec_dot, ggml_v3_vec_dot_q4_1_q8_1);
}

// The adapters hand over to the shared routines unchanged.
TEST(V3Traits, AdaptersEqualTheSharedRoutines) {
    v3_ensure_initialized();
    std::mt19937 rng(3);
    // 512 values are sixteen 32-value blocks or two 256-value super-blocks, so one length suits
    // all the types below, and it is long enough for the edge blocks.
    const int n = 512;
    const std::vector<float> x = test_values(rng, n);
    // shared is the current ggml quantizer whose bytes the v3 from_float must reproduce. For most
    // types that is the reference quantizer, but for q8_0 and q8_K it is the ordinary one.
    const struct { ggml_v3_type t; void (*shared)(const float *, void *, int64_t); } cases[] = {
        { GGML_V3_TYPE_Q4_0, ggml_cur::quantize_row_q4_0_reference }, { GGML_V3_TYPE_Q5_0, ggml_cur::quantize_row_q5_0_reference },
        { GGML_V3_TYPE_Q8_0, ggml_cur::quantize_row_q8_0 },           { GGML_V3_TYPE_Q2_K, ggml_cur::quantize_row_q2_K_reference },
        { GGML_V3_TYPE_Q3_K, ggml_cur::quantize_row_q3_K_reference }, { GGML_V3_TYPE_Q4_K, ggml_cur::quantize_row_q4_K_reference },
        { GGML_V3_TYPE_Q5_K, ggml_cur::quantize_row_q5_K_reference }, { GGML_V3_TYPE_Q6_K, ggml_cur::quantize_row_q6_K_reference },
        { GGML_V3_TYPE_Q8_K, ggml_cur::quantize_row_q8_K },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(ggml_v3_type_name(c.t));
        const ggml_v3_type_traits_t t = ggml_v3_internal_get_type_traits(c.t);
        std::vector<uint8_t> got(ggml_v3_row_size(c.t, n)), want(got.size());
        t.from_float(x.data(), got.data(), n);
        c.shared(x.data(), want.data(), n);
        EXPECT_EQ(got, want);
        // Of these types q8_K alone has no to_float. It has no vec_dot either, and its
        // vec_dot_type is f32, which has no from_float, so this check also keeps the calls below
        // off null pointers.
        if (t.to_float != nullptr) {
            std::vector<float> y(n);
            t.to_float(got.data(), y.data(), n);
            const ggml_v3_type_traits_t dt = ggml_v3_internal_get_type_traits(t.vec_dot_type);
            std::vector<uint8_t> act(ggml_v3_row_size(t.vec_dot_type, n));
            // The second operand of the dot product must be encoded as vec_dot_type, for example
            // q8_0 for q4_0 weights and q8_K for the K types.
            dt.from_float(x.data(), act.data(), n);
            float dot = 0.0f, want_dot = 0.0f;
            t.vec_dot(n, &dot, got.data(), act.data());
            // The cast works because these types carry the same number in both enums. The current
            // vec_dot also takes row strides and a row count, and with a count of 1 the strides
            // can be 0.
            const ggml_type_traits_t cur = ggml_internal_get_type_traits((ggml_type) c.t);
            cur.vec_dot(n, &want_dot, 0, got.data(), 0, act.data(), 0, 1);
            // Exact equality is right here: both calls get the same bytes and should end in the
            // same routine, so there is no rounding difference to allow for.
            EXPECT_EQ(dot, want_dot);
        }
    }
}

// Quantizes 2048 values as eight rows of 256 and compares the return value, the bytes and the
// histogram with the oracle's.
TEST(V3Quantize, EntryPointsMatchNumpy) {
    std::mt19937 rng(61);
    const int n = 32 * 64, k = 256;
    const std::vector<float> x = test_values(rng, n);
    const struct { const char * name; v3_quantize_t fn; size_t block; } cases[] = {
        { "q4_0", ggml_v3_quantize_q4_0, 18 }, { "q4_1", ggml_v3_quantize_q4_1, 20 }, { "q5_0", ggml_v3_quantize_q5_0, 22 },
        { "q5_1", ggml_v3_quantize_q5_1, 24 }, { "q8_0", ggml_v3_quantize_q8_0, 34 },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int64_t> want_hist;
        const std::vector<uint8_t> want = oracle(c.name, x, k, want_hist);
        std::vector<uint8_t> got(n / 32 * c.block);
        std::vector<int64_t> hist(16, 0);
        EXPECT_EQ(c.fn(x.data(), got.data(), n, k, hist.data()), got.size());
        // Fatal on purpose: the block loop indexes want by got's size and would read past its end
        // if the script returned less.
        ASSERT_EQ(want.size(), got.size());
        // Comparing block by block lets a failure name the block, which leads back to the input:
        // block 3 holds values 96 to 127, the ties.
        for (size_t b = 0; b < got.size() / c.block; b++) {
            ASSERT_EQ(0, memcmp(&want[b * c.block], &got[b * c.block], c.block)) << "block " << b;
        }
        EXPECT_EQ(hist, want_hist);
        // counts add to what the histogram held
        c.fn(x.data(), got.data(), n, k, hist.data());
        for (int i = 0; i < 16; i++) {
            EXPECT_EQ(hist[i], 2 * want_hist[i]) << i;
        }
    }
}

// Runs each K entry point over three rows of 512 values and the reference once over all 1536. The
// bytes must agree because super-blocks of 256 are encoded independently, so the split into rows
// leaves no trace.
TEST(V3Quantize, KTypesUseTheReferenceQuantizers) {
    std::mt19937 rng(5);
    const int n = 256 * 6, k = 512;
    const std::vector<float> x = test_values(rng, n);
    const struct { v3_quantize_t fn; void (*ref)(const float *, void *, int64_t); size_t block; } cases[] = {
        { ggml_v3_quantize_q2_K, ggml_cur::quantize_row_q2_K_reference, 84 },
        { ggml_v3_quantize_q3_K, ggml_cur::quantize_row_q3_K_reference, 110 },
        { ggml_v3_quantize_q4_K, ggml_cur::quantize_row_q4_K_reference, 144 },
        { ggml_v3_quantize_q5_K, ggml_cur::quantize_row_q5_K_reference, 176 },
        { ggml_v3_quantize_q6_K, ggml_cur::quantize_row_q6_K_reference, 210 },
    };
    for (const auto & c : cases) {
        // The block size is different for each case, so it serves as the label.
        SCOPED_TRACE(c.block);
        std::vector<uint8_t> got(n / 256 * c.block), want(got.size());
        // Starting at 5 rather than 0 tells a histogram that was left alone from one that was
        // cleared.
        std::vector<int64_t> hist(16, 5);
        EXPECT_EQ(c.fn(x.data(), got.data(), n, k, hist.data()), got.size());
        c.ref(x.data(), want.data(), n);
        EXPECT_EQ(got, want);
        EXPECT_EQ(hist, std::vector<int64_t>(16, 5));
    }
}

// The shared numpy rendering of the k-quant reference quantizers; the K
// entry points add nothing to the histogram.
TEST(V3Quantize, KTypeEntryPointsMatchNumpy) {
    std::mt19937 rng(67);
    // Each of the six super-blocks gets its own special case. The first keeps the edge blocks of
    // test_values, and the edits below put one feature into each of the other five.
    std::vector<float> x = test_values(rng, 256 * 6);
    for (int j = 256; j < 288; j++) x[j] = -1.0f;        // minimum only
    for (int j = 512; j < 528; j++) x[j] *= 30.0f;       // one dominant sub-block
    std::fill(x.begin() + 768, x.begin() + 800, 0.0f);   // zero sub-blocks
    std::fill(x.begin() + 1024, x.begin() + 1056, 1.0f); // equal positive values
    std::fill(x.begin() + 1280, x.end(), 0.0f);          // a zero super-block
    std::ifstream f(LANTERN_V3_TESTS_DIR "/../quants/kquant_oracle.py");
    std::stringstream script;
    script << f.rdbuf();
    const struct { const char * name; v3_quantize_t fn; size_t block; } cases[] = {
        { "q2_K", ggml_v3_quantize_q2_K, 84 },  { "q3_K", ggml_v3_quantize_q3_K, 110 },
        { "q4_K", ggml_v3_quantize_q4_K, 144 }, { "q5_K", ggml_v3_quantize_q5_K, 176 },
        { "q6_K", ggml_v3_quantize_q6_K, 210 },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        // This script takes just the 16-byte name and the floats, without the two integers that
        // oracle() sends, and its reply is all block data with no counts at the end.
        std::vector<uint8_t> input(16, 0);
        strncpy((char *) input.data(), c.name, 15);
        input.insert(input.end(), (const uint8_t *) x.data(), (const uint8_t *) (x.data() + x.size()));
        const std::vector<uint8_t> want = run_python(script.str(), input.data(), input.size());
        std::vector<uint8_t> got(x.size() / 256 * c.block);
        std::vector<int64_t> hist(16, 3);
        EXPECT_EQ(c.fn(x.data(), got.data(), (int) x.size(), 512, hist.data()), got.size());
        ASSERT_EQ(want.size(), got.size());
        for (size_t b = 0; b < got.size() / c.block; b++) {
            ASSERT_EQ(0, memcmp(&want[b * c.block], &got[b * c.block], c.block)) << "block " << b;
        }
        EXPECT_EQ(hist, std::vector<int64_t>(16, 3));
    }
}

// Checks how ggml_v3_quantize_chunk places its output, what it returns and what it does with types
// it does not quantize.
TEST(V3Quantize, ChunkCases) {
    std::mt19937 rng(9);
    const std::vector<float> x = test_values(rng, 1024);
    std::vector<uint8_t> dst(4096, 0xAB);
    std::vector<int64_t> hist(16, 0);

    // src and dst point at the start of the whole data, and start counts values. Start 64 is block
    // 2, so output begins at byte 2 * 18 = 36, and 64 values fill another 36 bytes.
    EXPECT_EQ(ggml_v3_quantize_chunk(GGML_V3_TYPE_Q4_0, x.data(), dst.data(), 64, 64, hist.data()), 36u);
    int64_t counted = 0;
    // Each value is counted once, whatever its level, so the bins add up to the 64 values
    // quantized.
    for (int64_t h : hist) counted += h;
    EXPECT_EQ(counted, 64);
    EXPECT_EQ(dst[35], 0xAB); // bytes 36..71 only
    EXPECT_EQ(dst[72], 0xAB);
    std::vector<uint8_t> blocks(36);
    std::vector<int64_t> scratch(16, 0);
    // The same values quantized directly to the front of a buffer must equal the chunk's bytes at
    // offset 36. A separate histogram keeps these counts out of hist.
    ggml_v3_quantize_q4_0(x.data() + 64, blocks.data(), 64, 64, scratch.data());
    EXPECT_EQ(0, memcmp(dst.data() + 36, blocks.data(), 36));

    // Two super-blocks of 84 bytes give 168. For the two IQ2 types below, the sizes returned are
    // 74 for one super-block and 2 * 66 = 132 for two.
    EXPECT_EQ(ggml_v3_quantize_chunk(GGML_V3_TYPE_Q2_K, x.data(), dst.data(), 0, 512, hist.data()), 168u);
    EXPECT_EQ(ggml_v3_quantize_chunk(GGML_V3_TYPE_IQ2_XS, x.data(), dst.data(), 0, 256, hist.data()), 74u);
    EXPECT_EQ(ggml_v3_quantize_chunk(GGML_V3_TYPE_IQ2_XXS, x.data(), dst.data(), 256, 512, hist.data()), 132u);
    std::vector<uint8_t> untouched(64, 0x5C);
    // For these types the chunk call reports 0 bytes and must leave the destination as it was,
    // which the 0x5C fill shows.
    for (ggml_v3_type t : { GGML_V3_TYPE_Q8_1, GGML_V3_TYPE_Q8_K, GGML_V3_TYPE_I8, GGML_V3_TYPE_I32, (ggml_v3_type) 4 }) {
        EXPECT_EQ(ggml_v3_quantize_chunk(t, x.data(), untouched.data(), 0, 32, hist.data()), 0u) << t;
    }
    EXPECT_EQ(untouched, std::vector<uint8_t>(64, 0x5C));
    std::vector<ggml_v3_fp16_t> h(8, 0);
    // Blocks of f16 and f32 are single values, so any start is valid. Start 2 with 3 values writes
    // h[2] to h[4], 6 bytes, and h[5] keeps its zero.
    EXPECT_EQ(ggml_v3_quantize_chunk(GGML_V3_TYPE_F16, x.data(), h.data(), 2, 3, hist.data()), 6u);
    EXPECT_EQ(h[2], ggml_v3_fp32_to_fp16(x[2]));
    EXPECT_EQ(h[5], 0);
    std::vector<float> f(8, 0.0f);
    EXPECT_EQ(ggml_v3_quantize_chunk(GGML_V3_TYPE_F32, x.data(), f.data(), 1, 4, hist.data()), 16u);
    EXPECT_EQ(f[4], x[4]);

    // blocks of zeros count in bin 8
    const std::vector<float> zeros(32, 0.0f);
    for (ggml_v3_type t : { GGML_V3_TYPE_Q4_0, GGML_V3_TYPE_Q8_0 }) {
        std::vector<int64_t> zh(16, 0);
        ggml_v3_quantize_chunk(t, zeros.data(), dst.data(), 0, 32, zh.data());
        // In q4_0 a zero is stored as level 8 of 0 to 15. The signed q8_0 quants are folded into
        // the same 16 bins, where 0 also lands in bin 8.
        EXPECT_EQ(zh[8], 32) << t;
    }
}

// A null histogram is no histogram: the same bytes as with one, for every
// type that counts levels and for the others.
TEST(V3Quantize, ChunksWithoutAHistogram) {
    std::mt19937 rng(4);
    const std::vector<float> x = test_values(rng, 512);
    for (ggml_v3_type t : { GGML_V3_TYPE_Q4_0, GGML_V3_TYPE_Q4_1, GGML_V3_TYPE_Q5_0, GGML_V3_TYPE_Q5_1,
                            GGML_V3_TYPE_Q8_0, GGML_V3_TYPE_Q4_K, GGML_V3_TYPE_F16 }) {
        // Both buffers start with the same fill and are compared whole, so a stray write outside
        // the chunk shows up too. 1024 bytes is exactly enough for the largest case, f16, which
        // writes bytes 512 to 1023.
        std::vector<uint8_t> with(1024, 0xAB), without(1024, 0xAB);
        std::vector<int64_t> hist(16, 0);
        const size_t n = ggml_v3_quantize_chunk(t, x.data(), with.data(), 256, 256, hist.data());
        EXPECT_EQ(ggml_v3_quantize_chunk(t, x.data(), without.data(), 256, 256, nullptr), n) << t;
        EXPECT_EQ(with, without) << t;
    }
    // The same rule for an entry point called directly rather than through the chunk function: two
    // rows of 32 values make 2 * 34 = 68 bytes.
    std::vector<uint8_t> with(68), without(68);
    std::vector<int64_t> hist(16, 0);
    ggml_v3_quantize_q8_0(x.data(), with.data(), 64, 32, hist.data());
    EXPECT_EQ(ggml_v3_quantize_q8_0(x.data(), without.data(), 64, 32, nullptr), 68u);
    EXPECT_EQ(with, without);
}

// A start inside a block has no byte offset of its own, so the chunk function must abort. 48
// leaves 16 over a 32-value block, and 128 is half a super-block. The ranges fit the buffers, so
// the start is the one thing wrong.
TEST(V3QuantizeDeathTest, StartMustBeWholeBlocks) {
    std::vector<float> x(1024, 1.0f);
    std::vector<uint8_t> dst(4096);
    int64_t hist[16] = {};
    EXPECT_ASSERT_DEATH(ggml_v3_quantize_chunk(GGML_V3_TYPE_Q4_0, x.data(), dst.data(), 48, 64, hist),
                        "GGML_V3_ASSERT: ggml:[0-9]+: start % QK4_0 == 0");
    EXPECT_ASSERT_DEATH(ggml_v3_quantize_chunk(GGML_V3_TYPE_Q6_K, x.data(), dst.data(), 128, 256, hist),
                        "GGML_V3_ASSERT: ggml:[0-9]+: start % QK_K == 0");
}

// Covers both q8_1 quantizers, which the oracle knows under separate names: q8_1 for the reference
// and q8_1_fast for the run-time one.
TEST(V3Q8_1, QuantizersMatchNumpyAndTheScalarTwin) {
    std::mt19937 rng(17);
    const int n = 32 * 40;
    std::vector<float> x = test_values(rng, n);
    // exact ties of the run-time rounding: 127 / amax = 1 and values k + 0.5
    for (int j = 224; j < 256; j++) x[j] = (float) (j - 240) + 0.5f;
    // Replaces the -15.5 written by the loop and sets the block's scale to 1. The other values
    // stay exact halves, where rounding rules part: 2.5 becomes 3 when halves go away from zero
    // and 2 when they go to even.
    x[224] = 127.0f;
    for (const char * name : { "q8_1", "q8_1_fast" }) {
        SCOPED_TRACE(name);
        std::vector<int64_t> unused;
        const std::vector<uint8_t> want = oracle(name, x, 32, unused);
        std::vector<uint8_t> got(n / 32 * sizeof(ggml_v3::block_q8_1_v3));
        if (strcmp(name, "q8_1") == 0) {
            ggml_v3_quantize_row_q8_1_reference(x.data(), got.data(), n);
        } else {
            ggml_v3_quantize_row_q8_1(x.data(), got.data(), n);
            std::vector<uint8_t> twin(got.size());
            // This twin is the scalar form of the run-time quantizer. It is a different function
            // from ggml_v3_quantize_row_q8_1_reference, despite the similar name.
            ggml_v3::quantize_row_q8_1_v3_ref(x.data(), twin.data(), n);
            EXPECT_EQ(got, twin);
        }
        ASSERT_EQ(want.size(), got.size());
        for (size_t b = 0; b < got.size() / 40; b++) {
            ASSERT_EQ(0, memcmp(&want[b * 40], &got[b * 40], 40)) << "block " << b;
        }
    }
    // s is d times the sum of the stored quants
    std::vector<ggml_v3::block_q8_1_v3> y(n / 32);
    ggml_v3_quantize_row_q8_1(x.data(), y.data(), n);
    for (const auto & b : y) {
        int sum = 0;
        for (int8_t q : b.qs) sum += q;
        // Exact comparison holds if s is computed as this one product. The sum of 32 signed bytes
        // is at most 4096 in magnitude, so converting it to float loses nothing.
        EXPECT_EQ(b.s, b.d * (float) sum);
    }
    // a block holding a value that is not finite is stored as zeros
    std::vector<float> bad(32, 1.0f);
    bad[7] = NAN;
    ggml_v3::block_q8_1_v3 zb, zt;
    ggml_v3_quantize_row_q8_1(bad.data(), &zb, 32);
    ggml_v3::quantize_row_q8_1_v3_ref(bad.data(), &zt, 32);
    EXPECT_EQ(zb.d, 0.0f);
    // Compares the whole block, so s and the quants must match the twin as well as d.
    EXPECT_EQ(0, memcmp(&zb, &zt, sizeof(zb)));
}

// Checks the fast dot products against their scalar twins, then the twins against a sum over
// decoded values, so an error shared by both forms is still caught.
TEST(V3Q8_1, DotProductsEqualTheScalarTwins) {
    v3_ensure_initialized();
    std::mt19937 rng(23);
    // 32, 96 and 32 * 33 are 1, 3 and 33 blocks, odd counts that a loop taking two blocks at a
    // time must finish singly. Lengths below 256 carry no edge blocks.
    for (int n : { 32, 64, 96, 32 * 33, 4096 }) {
        SCOPED_TRACE(n);
        const std::vector<float> w = test_values(rng, n), a = test_values(rng, n);
        std::vector<ggml_v3::block_q8_1_v3> act(n / 32);
        ggml_v3_quantize_row_q8_1(a.data(), act.data(), n);
        const struct {
            ggml_v3_type t;
            void (*fast)(int, float *, const void *, const void *);
            void (*twin)(int, float *, const void *, const void *);
        } cases[] = {
            { GGML_V3_TYPE_Q4_1, ggml_v3::vec_dot_q4_1_q8_1_v3, ggml_v3::vec_dot_q4_1_q8_1_v3_ref },
            { GGML_V3_TYPE_Q5_1, ggml_v3::vec_dot_q5_1_q8_1_v3, ggml_v3::vec_dot_q5_1_q8_1_v3_ref },
        };
        for (const auto & c : cases) {
            std::vector<uint8_t> q(ggml_v3_row_size(c.t, n));
            ggml_v3_internal_get_type_traits(c.t).from_float(w.data(), q.data(), n);
            float fast = 0.0f, twin = 0.0f;
            c.fast(n, &fast, q.data(), act.data());
            c.twin(n, &twin, q.data(), act.data());
            // The tolerance grows with the result, and the added 1 keeps it from vanishing when
            // the dot product is near zero. Bitwise equality is not asked for, since float sums
            // depend on the order of addition.
            EXPECT_NEAR(fast, twin, 1e-5f * (1.0f + std::fabs(twin))) << ggml_v3_type_name(c.t);
            // and the value the decoded rows give, in double
            std::vector<float> wd(n);
            ggml_v3_internal_get_type_traits(c.t).to_float(q.data(), wd.data(), n);
            double exact = 0.0;
            for (int i = 0; i < n; i++) {
                // q8_1 has no to_float in the table, so its values are decoded by hand as d times
                // the quant: i = 40 is quant 8 of block 1.
                exact += (double) wd[i] * act[i / 32].d * act[i / 32].qs[i % 32];
            }
            EXPECT_NEAR(twin, exact, 1e-4 * (1.0 + std::fabs(exact))) << ggml_v3_type_name(c.t);
        }
    }
    // a block of equal weights (d = 0) contributes m times s
    std::vector<float> same(32, 0.75f), a(32);
    // These run from -1.0 to 2.1 and add up to about 17.6, so s is far from zero and the result
    // should be near 0.75 * 17.6 = 13.2.
    for (int i = 0; i < 32; i++) a[i] = 0.1f * (float) i - 1.0f;
    ggml_v3::block_q8_1_v3 act;
    ggml_v3_quantize_row_q8_1(a.data(), &act, 32);
    uint8_t q4[20];
    ggml_v3_quantize_row_q4_1(same.data(), q4, 32);
    float s = 0.0f;
    ggml_v3_vec_dot_q4_1_q8_1(32, &s, q4, &act);
    // q4_1 stores m as a half float, so the expected value goes through the same conversion.
    EXPECT_FLOAT_EQ(s, ggml_v3_fp16_to_fp32(ggml_v3_fp32_to_fp16(0.75f)) * act.s);
}

// The IQ2 types have sizes in the table, but their v3 row quantizers write nothing.
TEST(V3Iq2, SizesWithoutEncoderOrDecoder) {
    const std::vector<float> x(256, 1.0f);
    // 74 bytes is one iq2_xs super-block and also has room for the 66 of iq2_xxs. The fill value
    // reveals a write by either call.
    std::vector<uint8_t> y(74, 0x3C);
    ggml_v3_quantize_row_iq2_xs(x.data(), y.data(), 256);
    ggml_v3_quantize_row_iq2_xxs_reference(x.data(), y.data(), 256);
    EXPECT_EQ(y, std::vector<uint8_t>(74, 0x3C)); // nothing written
    EXPECT_EQ(ggml_v3_row_size(GGML_V3_TYPE_IQ2_XXS, 512), 132u);
}
