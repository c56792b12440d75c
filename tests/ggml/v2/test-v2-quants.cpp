// Second-generation block formats: the bytes of every reference and fast
// quantizer in both nibble layouts and the dequantized values against a
// numpy rendering of their arithmetic (v2_quant_oracle.py); the file
// quantizers' histograms and return values; the chunk entry points' offsets,
// refusals and assertions; the two routine tables and the layout switch;
// the AVX2 dot products and q8 quantizers against their scalar twins.

#include "test-oracle.h"
#include "test-v2-util.h"

#include "ggml-v2-quants.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace lantern_test;

namespace {

// One row quantizer with its block shape. The oracle reader and the byte comparison both size a
// routine's output as kN / qk * block_bytes, so a wrong entry shifts the slices read for the
// entries after it.
struct routine_t {
    const char *           name;
    // Values per block: 16 for q4_2 and q4_3, 32 for the others. So 1024 values make 64 blocks of
    // 10 bytes in q4_2 and 32 blocks of 20 in q4_0, 640 bytes either way.
    int                    qk;
    size_t                 block_bytes;
    ggml_v2_quantize_row_t fn;
};

// In the oracle's order.
const routine_t k_routines[] = {
    { "q4_0_reference", 32, 20, ggml_v2::quantize_row_q4_0_reference },
    { "q4_1_reference", 32, 24, ggml_v2::quantize_row_q4_1_reference },
    { "q5_0_reference", 32, 22, ggml_v2::quantize_row_q5_0_reference },
    { "q5_1_reference", 32, 24, ggml_v2::quantize_row_q5_1_reference },
    { "q8_0_reference", 32, 36, ggml_v2::quantize_row_q8_0_reference },
    { "q8_1_reference", 32, 40, ggml_v2::quantize_row_q8_1_reference },
    { "q8_1b_reference", 32, 44, ggml_v2::quantize_row_q8_1b_reference },
    { "q4_0_reference_v2", 32, 20, ggml_v2::quantize_row_q4_0_reference_v2 },
    { "q4_1_reference_v2", 32, 24, ggml_v2::quantize_row_q4_1_reference_v2 },
    { "q4_2_reference_v2", 16, 10, ggml_v2::quantize_row_q4_2_reference_v2 },
    { "q4_3_reference_v2", 16, 12, ggml_v2::quantize_row_q4_3_reference_v2 },
    { "q5_0_reference_v2", 32, 22, ggml_v2::quantize_row_q5_0_reference_v2 },
    { "q5_1_reference_v2", 32, 24, ggml_v2::quantize_row_q5_1_reference_v2 },
    { "q8_0", 32, 36, ggml_v2::quantize_row_q8_0 },
    { "q8_1", 32, 40, ggml_v2::quantize_row_q8_1 },
    { "q8_1b", 32, 44, ggml_v2::quantize_row_q8_1b },
    { "q4_0_v2", 32, 20, ggml_v2::quantize_row_q4_0_v2 },
    { "q4_1_v2", 32, 24, ggml_v2::quantize_row_q4_1_v2 },
};

// Pairs an expander with the quantizer whose oracle bytes it reads. The same string is the key of
// the expected floats, so it must match a name in k_routines and occur once here.
struct dequant_t {
    const char *             blocks; // the routine whose bytes are expanded
    ggml_v2_dequantize_row_t fn;
};

// The order matters: the oracle's float rows carry no names and are assigned to these entries by
// position.
const dequant_t k_dequants[] = {
    { "q4_0_reference", ggml_v2::dequantize_row_q4_0 },       { "q4_1_reference", ggml_v2::dequantize_row_q4_1 },
    { "q5_0_reference", ggml_v2::dequantize_row_q5_0 },       { "q5_1_reference", ggml_v2::dequantize_row_q5_1 },
    { "q8_0_reference", ggml_v2::dequantize_row_q8_0 },       { "q4_0_reference_v2", ggml_v2::dequantize_row_q4_0_v2 },
    { "q4_1_reference_v2", ggml_v2::dequantize_row_q4_1_v2 }, { "q4_2_reference_v2", ggml_v2::dequantize_row_q4_2_v2 },
    { "q4_3_reference_v2", ggml_v2::dequantize_row_q4_3_v2 }, { "q5_0_reference_v2", ggml_v2::dequantize_row_q5_0_v2 },
    { "q5_1_reference_v2", ggml_v2::dequantize_row_q5_1_v2 },
};

using file_fn = size_t (*)(const float *, void *, int, int, int64_t *);

// A whole-buffer quantizer with a histogram. Its expected bytes come from the row routine named in
// blocks, so two entries may share one name, as the two q8_0 forms do.
struct file_t {
    const char * name;
    const char * blocks; // the routine that writes the same bytes
    file_fn      fn;
};

// The index of an entry is also the index of its expected histogram in oracle_out::hists, so the
// order must stay that of the oracle's output.
const file_t k_files[] = {
    { "ggml_v2_quantize_q4_0", "q4_0_reference", ggml_v2_quantize_q4_0 },
    { "ggml_v2_quantize_q4_1", "q4_1_reference", ggml_v2_quantize_q4_1 },
    { "ggml_v2_quantize_q5_0", "q5_0_reference", ggml_v2_quantize_q5_0 },
    { "ggml_v2_quantize_q5_1", "q5_1_reference", ggml_v2_quantize_q5_1 },
    { "ggml_v2_quantize_q8_0", "q8_0_reference", ggml_v2_quantize_q8_0 },
    { "ggml_v2_quantize_q4_0_v2", "q4_0_reference_v2", ggml_v2_quantize_q4_0_v2 },
    { "ggml_v2_quantize_q4_1_v2", "q4_1_reference_v2", ggml_v2_quantize_q4_1_v2 },
    { "ggml_v2_quantize_q4_2_v2", "q4_2_reference_v2", ggml_v2_quantize_q4_2_v2 },
    { "ggml_v2_quantize_q4_3_v2", "q4_3_reference_v2", ggml_v2_quantize_q4_3_v2 },
    { "ggml_v2_quantize_q5_0_v2", "q5_0_reference_v2", ggml_v2_quantize_q5_0_v2 },
    { "ggml_v2_quantize_q5_1_v2", "q5_1_reference_v2", ggml_v2_quantize_q5_1_v2 },
    { "ggml_v2_quantize_q8_0_v2", "q8_0_reference", ggml_v2_quantize_q8_0_v2 },
};

// Gives the bit pattern of a float for exact comparison. Under ==, 0.0 and -0.0 would pass as
// equal and a NaN would fail against itself; memcpy reads the bits without breaking the aliasing
// rules.
uint32_t bits(float v) {
    uint32_t u;
    memcpy(&u, &v, sizeof(u));
    return u;
}

constexpr int kN = 1024; // 32 blocks of 32
constexpr int kK = 256;  // the file quantizers' row length

// Blocks that sit on the rules' boundaries, then random blocks of many
// magnitudes.
std::vector<float> quant_input() {
    // The random fill comes first because several blocks below overwrite only a few values. The
    // leftovers stay within -1..1, so they never outweigh the planted extreme that sets the
    // block's scale.
    std::vector<float> x = random_values(kN, 7, -1.0f, 1.0f);
    // Addresses the input in steps of 32 values. For the 16-value formats each such step is two
    // blocks, and the planted values at the front fall in the first of them.
    auto block = [&](int b) { return x.data() + 32 * b; };
    // A block with no magnitude at all, where a scale of zero has no usable inverse.
    std::fill(block(0), block(1), 0.0f);
    for (int j = 0; j < 32; j++) {
        block(1)[j] = (float) (j + 1); // 1..32
    }
    // The scale is the extreme value over -8, so -8 gives d = 1. Then -2.5 + 8.5 = 6.0 truncates
    // to 6, while -2.5 rounds away from zero to -3 and -3 + 8 = 5.
    block(2)[0] = -8.0f; // d = 1: -2.5 quantizes to 6 (trunc) or 5 (round)
    block(2)[1] = -2.5f;
    block(2)[5] = 5.5f;
    // 127 / 127 makes the 8-bit scale 1, so the planted halves reach the rounding step unchanged.
    // -3.5 becomes -4 under both rules; only 2.5 tells them apart.
    block(3)[0] = 127.0f; // id = 1: 2.5 rounds to 3 (away) or 2 (even)
    block(3)[1] = 2.5f;
    block(3)[2] = -3.5f;
    // The sign of the chosen extreme decides the sign of the scale: -3 / -8 = 0.375, but 3 / -8 =
    // -0.375.
    block(4)[0] = -3.0f; // equal magnitudes: the first or the positive one
    block(4)[1] = 3.0f;
    // A constant block has a range of zero, the degenerate case for the formats that store a
    // minimum and a step.
    std::fill(block(5), block(6), 0.75f); // max == min
    // x * id + c as one rounding or two: these quantize differently.
    const float fused_sym[] = { 7.0f, 3.9375f, -1.3124995f, -3.9374993f, 4.59375f, 4.15625f, 3.71875f,
                                -1.0937495f, -1.9687494f, -3.7187493f };
    // The leading 7 sets the 4-bit scale to 7 / -8 = -0.875. Then 3.9375 / -0.875 = -4.5, and -4.5
    // + 8.5 lands on the whole number 4, where the last bit of the product decides the truncation.
    // The other 22 values stay random.
    std::copy(std::begin(fused_sym), std::end(fused_sym), block(6));
    for (int j = 0; j < 32; j++) {
        // Moves the block to about 0.2..5.2, so the 0 and 7 planted next are its true minimum and
        // maximum and the range is exactly 7.
        block(7)[j] = 0.2f + 5.0f * fabsf(block(7)[j]);
    }
    block(7)[0] = 0.0f;
    block(7)[1] = 7.0f;
    // About half a step when the range of 7 is cut into 31 steps: 7 / 31 / 2 = 0.112903. The
    // quotient sits at the edge between quants 0 and 1.
    block(7)[2] = 0.11290322f;
    for (int b = 8; b < kN / 32; b++) {
        // The exponent cycles through -3..3: block 8 is scaled by 0.01, block 13 by 1000 and block
        // 14 by 0.001.
        const float scale = std::pow(10.0f, (float) (b % 7) - 3.0f);
        for (int j = 0; j < 32; j++) {
            block(b)[j] *= scale;
        }
    }
    return x;
}

// The oracle's output, cut up. Blocks and floats are found by routine name, histograms by position
// in k_files.
struct oracle_out {
    std::map<std::string, std::vector<uint8_t>> blocks;
    std::map<std::string, std::vector<float>>    dequant;
    std::vector<std::vector<int64_t>>            hists;
};

// Sends the script two int32 values (n, then the row length) and the raw floats, then slices the
// reply. The reply has no headers, so the three loops below must read in the order in which the
// script writes: blocks, floats, histograms.
oracle_out run_quant_oracle(const std::vector<float> & x) {
    oracle_out out;
    const char * path = LANTERN_V2_TESTS_DIR "/v2_quant_oracle.py";
    std::ifstream f(path);
    // A non-fatal check, because googletest's ASSERT macros need a function that returns void.
    EXPECT_TRUE(f.good()) << "missing oracle: " << path;
    const std::string script((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // 8 header bytes plus 1024 * 4 of floats, 4104 in all.
    std::vector<uint8_t> input(8 + x.size() * sizeof(float));
    const int32_t n = kN, k = kK;
    memcpy(input.data(), &n, 4);
    memcpy(input.data() + 4, &k, 4);
    memcpy(input.data() + 8, x.data(), x.size() * sizeof(float));
    const std::vector<uint8_t> bytes = run_python(script, input.data(), input.size());
    size_t at = 0;
    // Cuts the next size bytes from the reply. If the reply is too short the slice is empty, yet
    // the position still moves on, so the final size check reports the shortfall instead of this
    // reading past the end.
    auto take = [&](size_t size) {
        std::vector<uint8_t> v;
        if (at + size <= bytes.size()) {
            v.assign(bytes.begin() + at, bytes.begin() + at + size);
        }
        at += size;
        return v;
    };
    for (const routine_t & r : k_routines) {
        out.blocks[r.name] = take(kN / r.qk * r.block_bytes);
    }
    for (const dequant_t & d : k_dequants) {
        const std::vector<uint8_t> v = take(kN * sizeof(float));
        // The float vector is sized before the copy, and from the slice itself, so an empty slice
        // leaves an empty row that the test's size check then catches.
        out.dequant[d.blocks].resize(v.size() / sizeof(float));
        memcpy(out.dequant[d.blocks].data(), v.data(), v.size());
    }
    for (size_t i = 0; i < std::size(k_files); i++) {
        const std::vector<uint8_t> v = take(16 * sizeof(int64_t));
        // Builds a vector of 16 zeroed counters, which the next line overwrites.
        out.hists.emplace_back(v.size() / sizeof(int64_t));
        memcpy(out.hists.back().data(), v.data(), v.size());
    }
    // Equality in both directions: a table entry without output leaves at too large, and output
    // without an entry leaves bytes unread.
    EXPECT_EQ(at, bytes.size());
    return out;
}

// Runs the Python oracle once for the whole suite. The input and the oracle's results are shared
// by the tests, which must only read them, or a later test would compare against changed data.
class V2Quant : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        v2_ensure_initialized();
        // The input has to exist before the next line, which passes it to the oracle. Both objects
        // live on the heap so that the teardown, not static destruction at exit, ends them.
        input_  = new std::vector<float>(quant_input());
        oracle_ = new oracle_out(run_quant_oracle(*input_));
    }
    static void TearDownTestSuite() {
        delete input_;
        delete oracle_;
    }
    static std::vector<float> * input_;
    static oracle_out *         oracle_;
};

std::vector<float> * V2Quant::input_  = nullptr;
oracle_out *         V2Quant::oracle_ = nullptr;

TEST_F(V2Quant, EveryQuantizerWritesTheOraclesBytesInItsLayout) {
    for (const routine_t & r : k_routines) {
        SCOPED_TRACE(r.name);
        const std::vector<uint8_t> & want = oracle_->blocks.at(r.name);
        // Also guards the reads below: a short oracle reply gives an empty vector here and the
        // test stops.
        ASSERT_EQ(want.size(), kN / r.qk * r.block_bytes);
        // The filler makes a byte the routine never writes show up as a mismatch, where zeros
        // could pass for a correct quant.
        std::vector<uint8_t> got(want.size(), 0xAB);
        r.fn(input_->data(), got.data(), kN);
        for (size_t b = 0; b < got.size(); b += r.block_bytes) {
            // Compares block by block so that a failure names the block, which leads back to the
            // case planted in quant_input(). The first bad block ends the whole test, later
            // routines included.
            ASSERT_TRUE(std::equal(got.begin() + b, got.begin() + b + r.block_bytes, want.begin() + b))
                << "block " << b / r.block_bytes;
        }
    }
}

TEST_F(V2Quant, DequantizersExpandTheBlocksOfTheirLayout) {
    for (const dequant_t & d : k_dequants) {
        SCOPED_TRACE(d.blocks);
        const std::vector<float> & want = oracle_->dequant.at(d.blocks);
        ASSERT_EQ(want.size(), (size_t) kN);
        std::vector<float> got(kN);
        // Expands the oracle's bytes, not those of the quantizer under test, so a quantizer error
        // cannot hide or cause a failure here.
        d.fn(oracle_->blocks.at(d.blocks).data(), got.data(), kN);
        for (int i = 0; i < kN; i++) {
            ASSERT_EQ(bits(got[i]), bits(want[i])) << "value " << i;
        }
    }
}

TEST_F(V2Quant, FileQuantizersAddEveryQuantToItsBinAndReturnTheBytes) {
    for (size_t i = 0; i < std::size(k_files); i++) {
        const file_t & fq = k_files[i];
        SCOPED_TRACE(fq.name);
        const std::vector<uint8_t> & want = oracle_->blocks.at(fq.blocks);
        std::vector<uint8_t> got(want.size());
        std::vector<int64_t> hist(16, 1); // added to, never cleared
        // The buffer goes through as 1024 / 256 = 4 rows. The return value is the byte count of
        // all rows together, for example 32 * 20 = 640 for q4_0.
        EXPECT_EQ(fq.fn(input_->data(), got.data(), kN, kK, hist.data()), want.size());
        EXPECT_EQ(got, want);
        int64_t total = 0;
        for (int b = 0; b < 16; b++) {
            // The bins started at 1, so a routine that cleared or assigned them, rather than
            // adding, would be off by one here.
            EXPECT_EQ(hist[b], oracle_->hists[i][b] + 1) << "bin " << b;
            total += hist[b] - 1;
        }
        // One count per value, in the wider formats too: 5-bit and 8-bit quants are folded into
        // the same 16 bins.
        EXPECT_EQ(total, kN);
    }
}

// Formats without an offset place zero in the middle, at bin 8. Those with a stored minimum take 0
// as that minimum, so each value becomes quant 0 and lands in bin 0.
TEST_F(V2Quant, ABlockOfZerosFillsTheZeroPointBin) {
    const std::vector<float> zeros(32, 0.0f);
    const struct { file_fn fn; int bin; } cases[] = {
        { ggml_v2_quantize_q4_0, 8 }, { ggml_v2_quantize_q4_1, 0 }, { ggml_v2_quantize_q5_0, 8 },
        { ggml_v2_quantize_q8_0, 8 }, { ggml_v2_quantize_q4_2_v2, 8 }, { ggml_v2_quantize_q5_1_v2, 0 },
    };
    for (const auto & c : cases) {
        // Room for the largest case, one q8_0 block of 36 bytes; the two 16-value blocks of q4_2
        // need 20.
        std::vector<uint8_t> out(64);
        int64_t hist[16] = {};
        c.fn(zeros.data(), out.data(), 32, 32, hist);
        EXPECT_EQ(hist[c.bin], 32);
    }
}

// A chunk call takes the start of the full source and of the full destination and applies the
// offset to both itself. Passing pointers already moved to the chunk would count the offset twice.
TEST_F(V2Quant, ChunksLandAtTheirBlockOffsetInEitherLayout) {
    struct case_t {
        ggml_v2_type type;
        bool         legacy;
        const char * blocks;
        int          qk;
        size_t       bytes;
    };
    const case_t cases[] = {
        { GGML_V2_TYPE_Q4_0, false, "q4_0_reference", 32, 20 },
        { GGML_V2_TYPE_Q4_1, false, "q4_1_reference", 32, 24 },
        { GGML_V2_TYPE_Q5_0, false, "q5_0_reference", 32, 22 },
        { GGML_V2_TYPE_Q5_1, false, "q5_1_reference", 32, 24 },
        { GGML_V2_TYPE_Q8_0, false, "q8_0_reference", 32, 36 },
        { GGML_V2_TYPE_Q4_0, true, "q4_0_reference_v2", 32, 20 },
        { GGML_V2_TYPE_Q4_1, true, "q4_1_reference_v2", 32, 24 },
        { GGML_V2_TYPE_Q4_2, true, "q4_2_reference_v2", 16, 10 },
        { GGML_V2_TYPE_Q4_3, true, "q4_3_reference_v2", 16, 12 },
        { GGML_V2_TYPE_Q5_0, true, "q5_0_reference_v2", 32, 22 },
        { GGML_V2_TYPE_Q5_1, true, "q5_1_reference_v2", 32, 24 },
        { GGML_V2_TYPE_Q8_0, true, "q8_0_reference", 32, 36 },
    };
    for (const case_t & c : cases) {
        SCOPED_TRACE(c.blocks);
        // Blocks 2..4 of the input, each quantized on its own in the oracle.
        const int start = 2 * c.qk, n = 3 * c.qk;
        const std::vector<uint8_t> & want = oracle_->blocks.at(c.blocks);
        // Space for eight blocks while only blocks 2..4 are written, which leaves two filler
        // blocks before the chunk and three after it to expose stray writes.
        std::vector<uint8_t> dst(8 * c.bytes, 0xAB);
        int64_t hist[16] = {};
        const size_t written = c.legacy ? ggml_v2_quantize_chunk_v2(c.type, input_->data(), dst.data(), start, n, hist)
                                        : ggml_v2_quantize_chunk(c.type, input_->data(), dst.data(), start, n, hist);
        // The result counts the bytes of this chunk alone, without the two skipped blocks.
        EXPECT_EQ(written, 3 * c.bytes);
        EXPECT_TRUE(std::equal(dst.begin() + 2 * c.bytes, dst.begin() + 5 * c.bytes, want.begin() + 2 * c.bytes));
        EXPECT_TRUE(std::all_of(dst.begin(), dst.begin() + 2 * c.bytes, [](uint8_t b) { return b == 0xAB; }));
        EXPECT_TRUE(std::all_of(dst.begin() + 5 * c.bytes, dst.end(), [](uint8_t b) { return b == 0xAB; }));
        int64_t counted = 0;
        for (int64_t h : hist) {
            counted += h;
        }
        EXPECT_EQ(counted, n);
    }
}

// A null histogram is no histogram: the same bytes as with one, in either
// layout.
TEST_F(V2Quant, ChunksWithoutAHistogram) {
    const struct {
        ggml_v2_type type;
        bool         legacy;
    } cases[] = {
        { GGML_V2_TYPE_Q4_0, false }, { GGML_V2_TYPE_Q4_1, false }, { GGML_V2_TYPE_Q5_0, false },
        { GGML_V2_TYPE_Q5_1, false }, { GGML_V2_TYPE_Q8_0, false }, { GGML_V2_TYPE_Q4_2, true },
        { GGML_V2_TYPE_Q4_3, true },  { GGML_V2_TYPE_Q5_1, true },
    };
    for (const auto & c : cases) {
        // Both buffers start with the same filler, so comparing them whole also covers the bytes
        // outside the chunk. The largest case, q8_0, ends at 72 + 144 = 216 bytes.
        std::vector<uint8_t> with(512, 0xAB), without(512, 0xAB);
        int64_t hist[16] = {};
        const auto chunk = c.legacy ? ggml_v2_quantize_chunk_v2 : ggml_v2_quantize_chunk;
        // A start of 64 and a length of 128 are whole blocks at both 16 and 32 values, so one
        // range suits each type.
        const size_t n = chunk(c.type, input_->data(), with.data(), 64, 128, hist);
        // Rules out a trivial pass in which both calls refuse the type, return 0 and leave equal
        // buffers.
        EXPECT_GT(n, 0u) << c.type;
        EXPECT_EQ(chunk(c.type, input_->data(), without.data(), 64, 128, nullptr), n) << c.type;
        EXPECT_EQ(with, without) << c.type;
    }
}

TEST_F(V2Quant, ChunksOfTypesWithoutAFileFormatWriteNothing) {
    // Q4_2 and Q4_3 are refused here but not in the second list: only the legacy entry point has a
    // format for them.
    const ggml_v2_type none_new[] = { GGML_V2_TYPE_F32, GGML_V2_TYPE_F16, GGML_V2_TYPE_Q4_2, GGML_V2_TYPE_Q4_3,
                                      GGML_V2_TYPE_Q8_1, GGML_V2_TYPE_I8, GGML_V2_TYPE_I16, GGML_V2_TYPE_I32,
                                      GGML_V2_TYPE_Q8_1B };
    const ggml_v2_type none_legacy[] = { GGML_V2_TYPE_F32, GGML_V2_TYPE_F16, GGML_V2_TYPE_Q8_1, GGML_V2_TYPE_I8,
                                         GGML_V2_TYPE_I16, GGML_V2_TYPE_I32, GGML_V2_TYPE_Q8_1B };
    std::vector<uint8_t> dst(256, 0xAB);
    int64_t hist[16] = {};
    for (ggml_v2_type t : none_new) {
        // 0 and 64 are block-aligned for both block sizes, so a return of 0 concerns the type and
        // not the range.
        EXPECT_EQ(ggml_v2_quantize_chunk(t, input_->data(), dst.data(), 0, 64, hist), 0u) << t;
    }
    for (ggml_v2_type t : none_legacy) {
        EXPECT_EQ(ggml_v2_quantize_chunk_v2(t, input_->data(), dst.data(), 0, 64, hist), 0u) << t;
    }
    // Checked once after all the calls, since they share the buffer and the histogram: a refusal
    // must leave both untouched.
    EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](uint8_t b) { return b == 0xAB; }));
    EXPECT_TRUE(std::all_of(std::begin(hist), std::end(hist), [](int64_t h) { return h == 0; }));
}

TEST_F(V2Quant, MisalignedChunksAndPartialBlocksStop) {
    std::vector<uint8_t> dst(1024);
    int64_t hist[16] = {};
    const float * x = input_->data();
    // The patterns contain the text of the asserted expression, so rewording an assertion in the
    // library breaks them, while its line number may change. A start of 16 is half a block of 32.
    EXPECT_ASSERT_DEATH(ggml_v2_quantize_chunk(GGML_V2_TYPE_Q4_0, x, dst.data(), 16, 64, hist),
                        "GGML_V2_ASSERT: otherarch/ggml_v2:[0-9]+: start % QK4_0 == 0");
    EXPECT_ASSERT_DEATH(ggml_v2_quantize_chunk(GGML_V2_TYPE_Q5_1, x, dst.data(), 48, 64, hist),
                        "GGML_V2_ASSERT: otherarch/ggml_v2:[0-9]+: start % QK5_1 == 0");
    EXPECT_ASSERT_DEATH(ggml_v2_quantize_chunk_v2(GGML_V2_TYPE_Q4_3, x, dst.data(), 8, 32, hist),
                        "GGML_V2_ASSERT: otherarch/ggml_v2:[0-9]+: start % QK4_3 == 0");
    // A row of 48 values would leave its tail unquantized.
    EXPECT_ASSERT_DEATH(ggml_v2_quantize_q4_0(x, dst.data(), 96, 48, hist),
                        "GGML_V2_ASSERT: otherarch/ggml_v2:[0-9]+: k % qk == 0");
    // Here the row length of 64 is whole blocks, but 80 values are one row and 16 left over, so
    // the check on the total fires instead of the one on the row.
    EXPECT_ASSERT_DEATH(ggml_v2_quantize_q8_0_v2(x, dst.data(), 80, 64, hist),
                        "GGML_V2_ASSERT: otherarch/ggml_v2:[0-9]+: n == 0");
    // Sixteen-value starts are fine for the 16-value blocks.
    EXPECT_EQ(ggml_v2_quantize_chunk_v2(GGML_V2_TYPE_Q4_2, x, dst.data(), 16, 32, hist), 20u);
}

// The boundary cases worked by hand: trunc(x * id + 8.5) against
// round(x * id) + 8, round half away against half to even, and which of two
// equal magnitudes gives the scale.
TEST_F(V2Quant, BoundaryCasesWorkedByHand) {
    // The offsets used below are blocks of quant_input(): x + 32 is block 1, x + 64 block 2, x +
    // 96 block 3 and x + 128 block 4. Changing the planted values there changes the expected
    // numbers here.
    const float * x = input_->data();
    ggml_v2::block_q4_0 q4[1];
    ggml_v2::quantize_row_q4_0_reference(x + 32, q4, 32); // 1..32
    // The largest magnitude is 32, and 32 / -8 = -4.
    EXPECT_EQ(q4[0].d, -4.0f);
    // In this layout a byte pairs values half a block apart: value 0 in the low nibble of byte 0,
    // value 16 in the high one.
    EXPECT_EQ(q4[0].qs[0], (uint8_t) (ggml_v2::nibble_unshuffled(q4[0].qs, 32, 0) | (ggml_v2::nibble_unshuffled(q4[0].qs, 32, 16) << 4)));
    ggml_v2::quantize_row_q4_0_reference(x + 64, q4, 32);
    EXPECT_EQ(q4[0].d, 1.0f);
    EXPECT_EQ(ggml_v2::nibble_unshuffled(q4[0].qs, 32, 1), 6);
    ggml_v2::quantize_row_q4_0_reference_v2(x + 64, q4, 32);
    EXPECT_EQ(q4[0].qs[0] >> 4, 5); // value 1 sits in the high nibble of byte 0
    ggml_v2::block_q8_0 q8[1];
    ggml_v2::quantize_row_q8_0_reference(x + 96, q8, 32);
    EXPECT_EQ(q8[0].qs[1], 3);
    EXPECT_EQ(q8[0].qs[2], -4);
    ggml_v2::quantize_row_q8_0(x + 96, q8, 32);
    EXPECT_EQ(q8[0].qs[1], 2);
    EXPECT_EQ(q8[0].qs[2], -4);
    ggml_v2::quantize_row_q4_0_reference_v2(x + 128, q4, 32); // -3 first, then 3
    // The reference keeps the first of the equal magnitudes, -3, and -3 / -8 = 0.375; the fast
    // form below takes +3 and gets the opposite sign.
    EXPECT_EQ(q4[0].d, 0.375f);
    ggml_v2::quantize_row_q4_0_v2(x + 128, q4, 32);
    EXPECT_EQ(q4[0].d, -0.375f);
}

// A NaN takes no part in its block's scale, and the other values of the
// block quantize as they would beside a zero; an infinite value changes its
// own block only.
TEST(V2QuantNonFinite, OtherValuesOfTheBlockAreUnchanged) {
    for (float bad : { NAN, INFINITY, -INFINITY }) {
        for (const dequant_t & d : k_dequants) {
            const routine_t * r = nullptr;
            for (const routine_t & c : k_routines) {
                // Finds the quantizer by name; the loop has no early exit, so r keeps the match
                // once it is found.
                r = strcmp(c.name, d.blocks) == 0 ? &c : r;
            }
            ASSERT_NE(r, nullptr) << d.blocks;
            float with_bad[32], with_zero[32];
            for (int j = 0; j < 32; ++j) {
                // Runs from -1.625 to 2.25. Position 5 is never an extreme, and the zero put there
                // lies inside the range of its block at either block size, so the reference copy
                // keeps the scale that the remaining values give.
                with_bad[j] = with_zero[j] = (float) (j - 13) / 8.0f;
            }
            with_bad[5]  = bad;
            with_zero[5] = 0.0f;
            // 32 values fill two blocks of a 16-value format and one of a 32-value format, where
            // the second half stays unused.
            std::vector<uint8_t> a(2 * r->block_bytes), b(2 * r->block_bytes);
            r->fn(with_bad, a.data(), 32);
            r->fn(with_zero, b.data(), 32);
            float out_a[32], out_b[32];
            d.fn(a.data(), out_a, 32);
            d.fn(b.data(), out_b, 32);
            for (int j = 0; j < 32; ++j) {
                // an infinite value is its block's maximum: that block changes
                if (j != 5 && !(std::isinf(bad) && j < r->qk)) {
                    // For the 16-value formats an infinity at position 5 excuses only values
                    // 0..15, and 16..31 are still compared. Since a NaN equals nothing, this also
                    // fails if the bad value spreads into its neighbours.
                    EXPECT_EQ(out_a[j], out_b[j]) << d.blocks << " value " << j << " beside " << bad;
                }
            }
        }
    }
}

TEST(V2QuantTables, TheSwitchChoosesTheTableAtEachCall) {
    v2_ensure_initialized();
    using namespace ggml_v2;
    // The switch is state shared with later code in the process. This test flips it repeatedly and
    // leaves it at 0, the legacy layout.
    SetQuantsUnshuffled(1);
    EXPECT_EQ(active_quantize_fns(GGML_V2_TYPE_Q4_0).vec_dot, &vec_dot_q4_0_q8_0);
    EXPECT_EQ(active_quantize_fns(GGML_V2_TYPE_Q4_2).dequantize_row, nullptr);
    EXPECT_EQ(active_quantize_fns(GGML_V2_TYPE_Q8_1).vec_dot, nullptr);
    EXPECT_EQ(active_quantize_fns(GGML_V2_TYPE_Q8_1).quantize_row, &quantize_row_q8_1);
    SetQuantsUnshuffled(0);
    EXPECT_EQ(active_quantize_fns(GGML_V2_TYPE_Q4_0).vec_dot, &vec_dot_q4_0_q8_0_v2);
    EXPECT_EQ(active_quantize_fns(GGML_V2_TYPE_Q4_0).quantize_row, &quantize_row_q4_0_v2);
    EXPECT_EQ(active_quantize_fns(GGML_V2_TYPE_Q4_2).dequantize_row, &dequantize_row_q4_2_v2);
    EXPECT_EQ(active_quantize_fns(GGML_V2_TYPE_Q8_1B).quantize_row_reference, &quantize_row_q8_1b_reference);

    // The partner of each weight type, or none, per layout.
    const struct { ggml_v2_type t; ggml_v2_type new_dot, legacy_dot; } partners[] = {
        { GGML_V2_TYPE_Q4_0, GGML_V2_TYPE_Q8_0, GGML_V2_TYPE_Q8_0 },
        { GGML_V2_TYPE_Q4_1, GGML_V2_TYPE_Q8_1, GGML_V2_TYPE_Q8_1B },
        { GGML_V2_TYPE_Q4_2, GGML_V2_TYPE_COUNT, GGML_V2_TYPE_Q8_0 },
        { GGML_V2_TYPE_Q4_3, GGML_V2_TYPE_COUNT, GGML_V2_TYPE_Q8_1B },
        { GGML_V2_TYPE_Q5_0, GGML_V2_TYPE_Q8_0, GGML_V2_TYPE_Q8_0 },
        { GGML_V2_TYPE_Q5_1, GGML_V2_TYPE_Q8_1, GGML_V2_TYPE_Q8_1B },
        { GGML_V2_TYPE_Q8_0, GGML_V2_TYPE_Q8_0, GGML_V2_TYPE_Q8_0 },
        { GGML_V2_TYPE_Q8_1, GGML_V2_TYPE_COUNT, GGML_V2_TYPE_COUNT },
        { GGML_V2_TYPE_Q8_1B, GGML_V2_TYPE_COUNT, GGML_V2_TYPE_COUNT },
        { GGML_V2_TYPE_F16, GGML_V2_TYPE_COUNT, GGML_V2_TYPE_COUNT },
    };
    for (const auto & p : partners) {
        // Flips the switch both ways for each type, so an answer remembered from an earlier call
        // would fail. GGML_V2_TYPE_COUNT stands for no partner.
        SetQuantsUnshuffled(1);
        EXPECT_EQ(vec_dot_type(p.t), p.new_dot) << type_name(p.t);
        SetQuantsUnshuffled(0);
        EXPECT_EQ(vec_dot_type(p.t), p.legacy_dot) << type_name(p.t);
    }

    // The exported record is the new layout's whatever the switch says.
    const ggml_v2_quantize_fns_t q4_2 = ggml_v2_internal_get_quantize_fn(GGML_V2_TYPE_Q4_2);
    // The loop above left the switch at 0, where Q4_2 does have a dequantizer, so an empty record
    // shows that this function ignores the switch.
    EXPECT_EQ(q4_2.dequantize_row, nullptr);
    EXPECT_EQ(q4_2.vec_dot, nullptr);
    // The raw field of an empty record reads F32, whereas vec_dot_type() reports COUNT for the
    // same type. Callers of the record must test vec_dot for null rather than trust this field.
    EXPECT_EQ(q4_2.vec_dot_type, GGML_V2_TYPE_F32);
    EXPECT_EQ(ggml_v2_internal_get_quantize_fn(GGML_V2_TYPE_Q4_1).vec_dot, &vec_dot_q4_1_q8_1);
    EXPECT_ASSERT_DEATH(ggml_v2_internal_get_quantize_fn(14),
                        "GGML_V2_ASSERT: otherarch/ggml_v2:[0-9]+: i < GGML_V2_TYPE_COUNT");
}

// The scale and offset fields of one weight block.
void set_scales(ggml_v2_type type, uint8_t * block, float d, float m) {
    // Prepares half-precision copies for the formats with 2-byte fields. The callers pass 0.5 or 1
    // and multiples of 0.5 up to 1.5, which convert without rounding.
    const ggml_v2_fp16_t hd = ggml_v2_fp32_to_fp16(d), hm = ggml_v2_fp32_to_fp16(m);
    switch (type) {
        case GGML_V2_TYPE_Q4_1:
            // Two 4-byte floats, the scale at 0 and the offset at 4. The case falls through so
            // that the scale is written as well.
            memcpy(block + 4, &m, 4);
            [[fallthrough]];
        case GGML_V2_TYPE_Q4_0:
        case GGML_V2_TYPE_Q8_0:
            memcpy(block, &d, 4);
            break;
        case GGML_V2_TYPE_Q4_3:
        case GGML_V2_TYPE_Q5_1:
            // The same pair as 2-byte halves, the offset at 2; falling through to the default
            // writes the scale. Types without an offset ignore m.
            memcpy(block + 2, &hm, 2);
            [[fallthrough]];
        default:
            memcpy(block, &hd, 2);
    }
}

// A partner row of random quants with power-of-two scales and its sums.
std::vector<uint8_t> partner_row(ggml_v2_type partner, int n, std::mt19937 & rng, std::vector<double> & values) {
    // Bytes ahead of the 32 quants: the scale alone, the scale and one sum, or the scale and a sum
    // for each half block. That gives blocks of 36, 40 and 44 bytes.
    const size_t head = partner == GGML_V2_TYPE_Q8_0 ? 4 : partner == GGML_V2_TYPE_Q8_1 ? 8 : 12;
    const size_t size = head + 32;
    std::vector<uint8_t> row(n / 32 * size);
    std::uniform_int_distribution<int> q(-127, 127), e(-1, 0);
    values.assign(n, 0.0);
    for (int b = 0; b < n / 32; b++) {
        uint8_t * blk = row.data() + b * size;
        const float d = std::ldexp(1.0f, e(rng));
        int sum0 = 0, sum1 = 0;
        for (int j = 0; j < 32; j++) {
            const int8_t v = (int8_t) q(rng);
            blk[head + j] = (uint8_t) v;
            (j < 16 ? sum0 : sum1) += v;
            // The true value of each quant, kept in double for the exact dot the caller computes.
            values[b * 32 + j] = (double) d * v;
        }
        // The sums are stored already multiplied by the scale. They are exact: the quants add up
        // to at most 32 * 127 = 4064 in magnitude and the scale is 0.5 or 1.
        const float s = d * (float) (sum0 + sum1), s0 = d * (float) sum0, s1 = d * (float) sum1;
        memcpy(blk, &d, 4);
        if (partner == GGML_V2_TYPE_Q8_1) {
            memcpy(blk + 4, &s, 4);
        } else if (partner == GGML_V2_TYPE_Q8_1B) {
            memcpy(blk + 4, &s0, 4);
            memcpy(blk + 8, &s1, 4);
        }
    }
    return row;
}

// One dot product in its AVX2 and scalar forms. The legacy flag picks the routine table the
// remaining functions come from, so the pair must belong to that layout.
struct dot_case_t {
    const char *       name;
    ggml_v2_type       type;
    bool               legacy;
    ggml_v2_vec_dot_t  avx2;
    ggml_v2_vec_dot_t  scalar;
};

const dot_case_t k_dots[] = {
    { "q4_0 new", GGML_V2_TYPE_Q4_0, false, ggml_v2::vec_dot_q4_0_q8_0, ggml_v2::vec_dot_q4_0_q8_0_ref },
    { "q4_1 new", GGML_V2_TYPE_Q4_1, false, ggml_v2::vec_dot_q4_1_q8_1, ggml_v2::vec_dot_q4_1_q8_1_ref },
    { "q5_0 new", GGML_V2_TYPE_Q5_0, false, ggml_v2::vec_dot_q5_0_q8_0, ggml_v2::vec_dot_q5_0_q8_0_ref },
    { "q5_1 new", GGML_V2_TYPE_Q5_1, false, ggml_v2::vec_dot_q5_1_q8_1, ggml_v2::vec_dot_q5_1_q8_1_ref },
    { "q8_0 new", GGML_V2_TYPE_Q8_0, false, ggml_v2::vec_dot_q8_0_q8_0, ggml_v2::vec_dot_q8_0_q8_0_ref },
    { "q4_0 legacy", GGML_V2_TYPE_Q4_0, true, ggml_v2::vec_dot_q4_0_q8_0_v2, ggml_v2::vec_dot_q4_0_q8_0_v2_ref },
    { "q4_1 legacy", GGML_V2_TYPE_Q4_1, true, ggml_v2::vec_dot_q4_1_q8_1b_v2, ggml_v2::vec_dot_q4_1_q8_1b_v2_ref },
    { "q4_2 legacy", GGML_V2_TYPE_Q4_2, true, ggml_v2::vec_dot_q4_2_q8_0_v2, ggml_v2::vec_dot_q4_2_q8_0_v2_ref },
    { "q4_3 legacy", GGML_V2_TYPE_Q4_3, true, ggml_v2::vec_dot_q4_3_q8_1b_v2, ggml_v2::vec_dot_q4_3_q8_1b_v2_ref },
    { "q5_0 legacy", GGML_V2_TYPE_Q5_0, true, ggml_v2::vec_dot_q5_0_q8_0_v2, ggml_v2::vec_dot_q5_0_q8_0_v2_ref },
    { "q5_1 legacy", GGML_V2_TYPE_Q5_1, true, ggml_v2::vec_dot_q5_1_q8_1b_v2, ggml_v2::vec_dot_q5_1_q8_1b_v2_ref },
    { "q8_0 legacy", GGML_V2_TYPE_Q8_0, true, ggml_v2::vec_dot_q8_0_q8_0, ggml_v2::vec_dot_q8_0_q8_0_ref },
};

const ggml_v2_quantize_fns_t & table_record(const dot_case_t & c) {
    // Reads the tables directly, which keeps the dot tests independent of where the layout switch
    // was left.
    return c.legacy ? ggml_v2::quantize_fns_table_v2[c.type] : ggml_v2::quantize_fns_table[c.type];
}

// Random weight bytes with power-of-two scales against random partner
// quants: every product and sum is exact, so the AVX2 form, its scalar twin
// and the double-precision dot of the dequantized rows agree bit for bit.
TEST(V2QuantDots, AvxDotsEqualTheirScalarTwinsWhereSumsAreExact) {
    v2_ensure_initialized();
    std::mt19937 rng(5);
    // Short enough for exact float sums. With 8-bit weights the total is at most 128 * 128 * 127 =
    // 2080768, a multiple of 0.25, so 8323072 quarters, below the 2^24 up to which a float holds
    // every integer. A longer row could round.
    const int n = 128;
    for (const dot_case_t & c : k_dots) {
        SCOPED_TRACE(c.name);
        const ggml_v2_quantize_fns_t & fns = table_record(c);
        EXPECT_EQ(fns.vec_dot, c.avx2);
        const int qk = ggml_v2_blck_size(c.type);
        const size_t bs = ggml_v2_type_size(c.type);
        for (int trial = 0; trial < 4; trial++) {
            std::vector<uint8_t> x(n / qk * bs);
            for (uint8_t & b : x) {
                b = (uint8_t) rng();
            }
            std::uniform_int_distribution<int> e(-1, 0), m(-3, 3);
            for (int b = 0; b < n / qk; b++) {
                // Must follow the random fill, which also hit the header bytes: a random scale
                // could be huge, infinite or NaN.
                set_scales(c.type, x.data() + b * bs, std::ldexp(1.0f, e(rng)), (float) m(rng) * 0.5f);
            }
            std::vector<double> yv;
            const std::vector<uint8_t> y = partner_row(fns.vec_dot_type, n, rng, yv);
            std::vector<float> w(n);
            fns.dequantize_row(x.data(), w.data(), n);
            double want = 0.0;
            for (int j = 0; j < n; j++) {
                want += (double) w[j] * yv[j];
            }
            // NaN compares unequal to everything, so a routine that never writes its result fails.
            float avx = NAN, scalar = NAN;
            c.avx2(n, &avx, x.data(), y.data());
            c.scalar(n, &scalar, x.data(), y.data());
            EXPECT_EQ(avx, scalar);
            EXPECT_EQ((double) scalar, want);
        }
    }
}

// On realistic rows (quantized weights and activations) the two forms
// differ only by the order of float sums.
TEST(V2QuantDots, AvxDotsTrackTheirScalarTwinsOnQuantizedRows) {
    v2_ensure_initialized();
    const int n = 4096;
    const std::vector<float> wv = random_values(n, 21), av = random_values(n, 22);
    for (const dot_case_t & c : k_dots) {
        SCOPED_TRACE(c.name);
        const ggml_v2_quantize_fns_t & fns = table_record(c);
        std::vector<uint8_t> x(n / ggml_v2_blck_size(c.type) * ggml_v2_type_size(c.type));
        std::vector<uint8_t> y(n / 32 * ggml_v2_type_size(fns.vec_dot_type));
        fns.quantize_row(wv.data(), x.data(), n);
        // The activations go through the partner type's quantizer, not the weight's; the dot
        // products expect that pairing of formats.
        fns.quantize_row_dot(av.data(), y.data(), n);
        float avx = NAN, scalar = NAN;
        c.avx2(n, &avx, x.data(), y.data());
        c.scalar(n, &scalar, x.data(), y.data());
        std::vector<float> w(n);
        fns.dequantize_row(x.data(), w.data(), n);
        double exact = 0.0, mag = 0.0;
        for (int j = 0; j < n; j++) {
            // Uses the dequantized weights but the original activations, so the gap to the scalar
            // result is the rounding of the activations alone.
            exact += (double) w[j] * av[j];
            // The sum of magnitudes sets the tolerance, because signed products can cancel to a
            // total near zero, where a bound relative to the total would be meaningless.
            mag += fabs((double) w[j] * av[j]);
        }
        EXPECT_NEAR(avx, scalar, 1e-5 * mag);
        EXPECT_NEAR(scalar, exact, 0.02 * mag); // the activation's own rounding
    }
}

// The row-group forms (every weight of 32-value blocks, in both layouts)
// give every row of the group the one-row dot's result bit for bit, on
// quantized rows whose float sums round; the rows lie a padded stride apart.
TEST(V2QuantDots, RowGroupFormsGiveEachRowTheOneRowDot) {
    v2_ensure_initialized();
    // 4192 values are 131 blocks of 32, an odd count, so a loop that takes blocks in pairs or
    // fours also has to handle a remainder.
    const int n = 4096 + 96;
    const int rows = ggml_v2::DOT_ROW_GROUP;
    const std::vector<float> wv = random_values((size_t) n * rows, 23), av = random_values(n, 24);
    for (const dot_case_t & c : k_dots) {
        SCOPED_TRACE(c.name);
        // The group form is looked up by the address of the one-row function; a null result means
        // there is none, which is the case for the two 16-value formats.
        const ggml_v2::dot_rows_t dot_rows = ggml_v2::dot_rows_form(c.avx2);
        const bool grouped = ggml_v2_blck_size(c.type) == 32;
        ASSERT_EQ(dot_rows != nullptr, grouped);
        if (!grouped) {
            continue;
        }
        const ggml_v2_quantize_fns_t & fns = table_record(c);
        const size_t row_bytes = n / ggml_v2_blck_size(c.type) * ggml_v2_type_size(c.type);
        // Three spare blocks between rows: a form that assumed tightly packed rows would read the
        // zeroed padding and give other results.
        const size_t stride = row_bytes + 3 * ggml_v2_type_size(c.type);
        std::vector<uint8_t> x(stride * rows);
        for (int r = 0; r < rows; r++) {
            fns.quantize_row(wv.data() + (size_t) r * n, x.data() + r * stride, n);
        }
        std::vector<uint8_t> y(n / 32 * ggml_v2_type_size(fns.vec_dot_type));
        fns.quantize_row_dot(av.data(), y.data(), n);
        std::vector<float> got(rows, NAN);
        dot_rows(n, got.data(), (const char *) x.data(), stride, y.data(), (const char *) x.data());
        for (int r = 0; r < rows; r++) {
            float one = NAN;
            c.avx2(n, &one, x.data() + r * stride, y.data());
            EXPECT_EQ(got[r], one) << "row " << r;
        }
    }
}

TEST(V2QuantDots, FastQ8QuantizersEqualTheirScalarTwins) {
    v2_ensure_initialized();
    std::vector<float> x = random_values(64 * 32, 31, -50.0f, 50.0f);
    for (int j = 0; j < 32; j++) {
        x[j] = (float) j - 15.5f; // halves: ties to even
        // An all-zero block, the case without a usable scale.
        x[32 + j] = 0.0f;
    }
    const struct { ggml_v2_quantize_row_t avx2, scalar; size_t bs; } cases[] = {
        { ggml_v2::quantize_row_q8_0, ggml_v2::quantize_row_q8_0_ref, 36 },
        { ggml_v2::quantize_row_q8_1, ggml_v2::quantize_row_q8_1_ref, 40 },
        { ggml_v2::quantize_row_q8_1b, ggml_v2::quantize_row_q8_1b_ref, 44 },
    };
    for (const auto & c : cases) {
        // The second buffer takes its size from the first, so a must stay ahead of s in the
        // declaration.
        std::vector<uint8_t> a(x.size() / 32 * c.bs), s(a.size());
        c.avx2(x.data(), a.data(), (int) x.size());
        // The _ref twins follow the rounding of the fast forms and are not the _reference
        // routines: for q8_0 the latter turn the 2.5 of block 3 into 3, the fast form into 2.
        c.scalar(x.data(), s.data(), (int) x.size());
        EXPECT_EQ(a, s) << c.bs;
    }
}

} // namespace
