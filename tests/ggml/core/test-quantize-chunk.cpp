// The quantization front door: placement of chunks, results, argument
// checks, and chunks quantized on several threads at once.

#include "test-util.h"

#include <random>
#include <thread>

using namespace lantern_test;

// Exercises ggml_quantize_chunk as a caller sees it: start counts source elements, dst is the base
// of the whole output, and the result is the number of bytes this call produced. Destinations are
// usually prefilled with a marker value, so a row written at the wrong place shows up as a changed
// byte. Expected bytes come from the reference row quantizer, from a second call with other
// offsets, or from one call over the whole input. Tests that quantize call ensure_initialized
// first. The last test feeds bad arguments and matches the assertion text that ends the process.
TEST(QuantizeChunk, ImportanceMatrixRequiredOnlyByThreeTypes) {
    for (int t = 0; t < GGML_TYPE_COUNT; t++) {
        const ggml_type type = (ggml_type) t;
        // IQ1_M stays outside this set although it belongs to the same i-quant family, and the
        // retired slots 4 and 5 must answer false as well.
        const bool want = type == GGML_TYPE_IQ2_XXS || type == GGML_TYPE_IQ2_XS || type == GGML_TYPE_IQ1_S;
        EXPECT_EQ(ggml_quantize_requires_imatrix(type), want) << t;
    }
}

// Rows land at row start / n_per_row of dst and hold what the type's
// reference row quantizer writes; bytes around the chunk stay untouched.
TEST(QuantizeChunk, WritesRowsAtTheirPlace) {
    ensure_initialized();
    const ggml_type types[] = { GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                GGML_TYPE_Q2_K, GGML_TYPE_Q3_K, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K,
                                GGML_TYPE_IQ4_XS };
    // 4096 is a multiple of both block sizes in the list, 32 and 256. Start 8192 is two rows in,
    // so the chunk owns rows 2, 3 and 4 of dst.
    const int64_t n_per_row = 4096, start = 8192, nrows = 3;
    const std::vector<float> src = random_floats((size_t) (start + nrows * n_per_row), 7);
    for (ggml_type type : types) {
        SCOPED_TRACE(ggml_type_name(type));
        const size_t row_size = ggml_row_size(type, n_per_row);
        // Six rows: two before the chunk, three for it and one behind it to catch an overrun.
        std::vector<uint8_t> dst((size_t) (start / n_per_row + nrows + 1) * row_size, 0xee);
        const size_t written = ggml_quantize_chunk(type, src.data(), dst.data(), start, nrows, n_per_row, nullptr);
        EXPECT_EQ(written, nrows * row_size);

        const ggml_type_traits_t traits = ggml_internal_get_type_traits(type);
        // Fatal on purpose, because the pointer is called in the loop below.
        ASSERT_NE(traits.from_float_reference, nullptr);
        std::vector<uint8_t> want(row_size);
        for (int64_t r = 0; r < nrows; r++) {
            // The source offset counts floats while the dst offset counts bytes. For r = 1 the
            // floats start at 12288 and the output at 3 * row_size.
            traits.from_float_reference(src.data() + start + r * n_per_row, want.data(), n_per_row);
            EXPECT_EQ(0, memcmp(want.data(), dst.data() + (2 + r) * row_size, row_size)) << "row " << r;
        }
        for (size_t i = 0; i < 2 * row_size; i++) {
            ASSERT_EQ(dst[i], 0xee) << i;
        }
        // Row 5 is the first one past the chunk, as 2 + 3 = 5.
        for (size_t i = 5 * row_size; i < dst.size(); i++) {
            ASSERT_EQ(dst[i], 0xee) << i;
        }
    }
    // Q4_0: 3 x 2304 bytes from byte 4608
    EXPECT_EQ(ggml_row_size(GGML_TYPE_Q4_0, 4096), 2304u);
}

// With one element per block, start is also the element index in dst, so output keeps the position
// of its source value.
TEST(QuantizeChunk, FloatTypesCopyAndNarrowInPlace) {
    ensure_initialized();
    const std::vector<float> src = random_floats(300, 3);

    std::vector<ggml_fp16_t> h(300, 0x7777);
    // Two rows of 50 from element 100 fill elements 100 to 199; at 2 bytes each that makes 200
    // bytes.
    EXPECT_EQ(ggml_quantize_chunk(GGML_TYPE_F16, src.data(), h.data(), 100, 2, 50, nullptr), 200u);
    for (int i = 0; i < 300; i++) {
        const ggml_fp16_t want = i >= 100 && i < 200 ? ggml_fp32_to_fp16(src[i]) : (ggml_fp16_t) 0x7777;
        ASSERT_EQ(h[i], want) << i;
    }

    std::vector<float> f(300, -1.0f);
    // Three rows of 50 from element 150 run exactly to the end of the buffer, 150 * 4 = 600 bytes,
    // so only the front half can keep its marker.
    EXPECT_EQ(ggml_quantize_chunk(GGML_TYPE_F32, src.data(), f.data(), 150, 3, 50, nullptr), 600u);
    for (int i = 0; i < 300; i++) {
        ASSERT_EQ(f[i], i >= 150 ? src[i] : -1.0f) << i;
    }
}

// iq4_nl: its chunk searches more scales than its row quantizer, so the rows
// are compared with the same chunk quantized from the start of dst.
TEST(QuantizeChunk, Iq4NlRowsAtTheirPlace) {
    ensure_initialized();
    // A row of 96 is three blocks of 32, or 54 bytes. Start 192 is row 2, so the chunk covers
    // bytes 108 to 269 of the 324 in dst.
    const int64_t n_per_row = 96, start = 192, nrows = 3;
    const std::vector<float> src = random_floats((size_t) (start + nrows * n_per_row), 13);
    const size_t row_size = ggml_row_size(GGML_TYPE_IQ4_NL, n_per_row);
    std::vector<uint8_t> dst(6 * row_size, 0xee), alone(nrows * row_size);
    EXPECT_EQ(ggml_quantize_chunk(GGML_TYPE_IQ4_NL, src.data(), dst.data(), start, nrows, n_per_row, nullptr),
              nrows * row_size);
    // Advancing the source pointer and passing start 0 selects the same floats, but moves the
    // output to the front of the buffer.
    EXPECT_EQ(ggml_quantize_chunk(GGML_TYPE_IQ4_NL, src.data() + start, alone.data(), 0, nrows, n_per_row, nullptr),
              nrows * row_size);
    EXPECT_EQ(0, memcmp(alone.data(), dst.data() + 2 * row_size, nrows * row_size));
    for (size_t i = 0; i < dst.size(); i++) {
        if (i < 2 * row_size || i >= 5 * row_size) {
            ASSERT_EQ(dst[i], 0xee) << i;
        }
    }
}

TEST(QuantizeChunk, ImportanceWeightsReachTheQuantizer) {
    ensure_initialized();
    const int64_t n_per_row = 256, nrows = 4;
    const std::vector<float> src = random_floats((size_t) (n_per_row * nrows), 11);
    // One weight per column, not per element: the same 256 weights serve each of the four rows.
    std::vector<float> imatrix(n_per_row);
    for (int64_t i = 0; i < n_per_row; i++) {
        // The weights cycle through 1 to 7. They have to be uneven so that they can shift the
        // choice of scales.
        imatrix[i] = 1.0f + (float) (i % 7);
    }
    for (ggml_type type : { GGML_TYPE_Q4_K, GGML_TYPE_IQ4_NL, GGML_TYPE_IQ4_XS }) {
        const size_t bytes = nrows * ggml_row_size(type, n_per_row);
        std::vector<uint8_t> with(bytes), without(bytes);
        ggml_quantize_chunk(type, src.data(), with.data(), 0, nrows, n_per_row, imatrix.data());
        ggml_quantize_chunk(type, src.data(), without.data(), 0, nrows, n_per_row, nullptr);
        // Shows only that the weights change the output, not that they improve it.
        EXPECT_NE(with, without) << ggml_type_name(type);
    }
}

// The lattice i-quants are refused with a message naming the type, with or
// without importance weights and whatever the other arguments; nothing is
// written and the result is 0.
TEST(QuantizeChunk, LatticeIQuantsAreRefused) {
    ensure_initialized();
    const ggml_type lattice[] = { GGML_TYPE_IQ2_XXS, GGML_TYPE_IQ2_XS, GGML_TYPE_IQ2_S, GGML_TYPE_IQ3_XXS,
                                  GGML_TYPE_IQ3_S,   GGML_TYPE_IQ1_S,  GGML_TYPE_IQ1_M };
    const std::vector<float> src = random_floats(1024, 17);
    const std::vector<float> imatrix(256, 1.0f);
    for (ggml_type type : lattice) {
        SCOPED_TRACE(ggml_type_name(type));
        // The cast gives both list elements one type; a bare nullptr next to a float pointer would
        // not deduce.
        for (const float * im : { (const float *) nullptr, imatrix.data() }) {
            // Start 16 is a multiple of neither the block size nor the row length, 256. It would
            // trip the argument assertions, so the refusal has to come before them.
            for (int64_t start : { (int64_t) 0, (int64_t) 16 }) {
                std::vector<uint8_t> dst(1024, 0xee);
                // Runs before the capture starts, so that nothing it might print can disturb the
                // exact comparison of the message.
                ggml_quantize_init(type);
                testing::internal::CaptureStderr();
                const size_t written = ggml_quantize_chunk(type, src.data(), dst.data(), start, 2, 256, im);
                const std::string err = testing::internal::GetCapturedStderr();
                EXPECT_EQ(written, 0u);
                EXPECT_EQ(err, std::string("ggml_quantize_chunk: type ") + ggml_type_name(type) +
                                   " cannot be quantized: the lattice tables of this i-quant are not in this build\n");
                for (uint8_t b : dst) {
                    ASSERT_EQ(b, 0xee);
                }
            }
        }
    }
    ggml_quantize_free();
}

// Chunks of whole rows quantized concurrently give the bytes of one call.
TEST(QuantizeChunk, ConcurrentChunksMatchOneCall) {
    ensure_initialized();
    const int64_t n_per_row = 512, nrows = 64;
    const std::vector<float> src = random_floats((size_t) (n_per_row * nrows), 5);
    for (ggml_type type : { GGML_TYPE_Q4_0, GGML_TYPE_Q5_K }) {
        const size_t bytes = nrows * ggml_row_size(type, n_per_row);
        std::vector<uint8_t> whole(bytes), parts(bytes);
        // The single-call result is complete before a thread starts and serves as the expected
        // value.
        ggml_quantize_chunk(type, src.data(), whole.data(), 0, nrows, n_per_row, nullptr);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; t++) {
            // t is captured by value because the loop changes it while the threads run. The
            // buffers can be captured by reference since they outlive the joins below.
            threads.emplace_back([&, t] {
                // Each thread gets the same dst base and finds its place through start. Thread 3
                // starts at element 12288, which is row 24, and writes rows 24 to 31; the eight
                // ranges are disjoint and cover the 64 rows.
                ggml_quantize_chunk(type, src.data(), parts.data(), t * 8 * n_per_row, 8, n_per_row, nullptr);
            });
        }
        // The joins must precede the comparison, and destroying a joinable std::thread would
        // terminate the process.
        for (std::thread & th : threads) {
            th.join();
        }
        EXPECT_EQ(whole, parts) << ggml_type_name(type);
    }
}

TEST(QuantizeChunk, NothingAskedOfAPartnerFormatIsNothingWritten) {
    ensure_initialized();
    const float x[256] = { 0 };
    // Zero rows make the expected size 0, so the size assertion that stops a one-row Q8_K request
    // holds here, and a null dst is never written.
    EXPECT_EQ(ggml_quantize_chunk(GGML_TYPE_Q8_K, x, nullptr, 0, 0, 256, nullptr), 0u);
    ggml_quantize_init(GGML_TYPE_Q4_0); // no run-time table: nothing to build
    ggml_quantize_free();
}

TEST(QuantizeChunkDeath, ArgumentChecks) {
    ensure_initialized();
    std::vector<float> src(4096, 0.5f);
    std::vector<uint8_t> dst(1 << 16);
    // Keeps the buffers fixed, so each case below varies only the type, the geometry or the
    // weights.
    auto chunk = [&](ggml_type type, int64_t start, int64_t nrows, int64_t n_per_row, const float * im) {
        ggml_quantize_chunk(type, src.data(), dst.data(), start, nrows, n_per_row, im);
    };
    EXPECT_ASSERT_DEATH(chunk(GGML_TYPE_Q4_0, 16, 1, 32, nullptr),
                        "GGML_ASSERT: .*: start % type_traits\\(type\\).blck_size == 0");
    // 64 passes the block check, being two blocks of 32, and so reaches the row check, where 64 %
    // 96 is not 0.
    EXPECT_ASSERT_DEATH(chunk(GGML_TYPE_Q4_0, 64, 1, 96, nullptr), "GGML_ASSERT: .*: start % n_per_row == 0");
    // Q8_K and I32 have sizes but cannot be produced here. A row of Q8_K would be 292 bytes, and
    // the final comparison of sizes stops the call.
    EXPECT_ASSERT_DEATH(chunk(GGML_TYPE_Q8_K, 0, 1, 256, nullptr), "GGML_ASSERT: .*: result == nrows \\* row_size");
    EXPECT_ASSERT_DEATH(chunk(GGML_TYPE_I32, 0, 2, 16, nullptr), "GGML_ASSERT: .*: result == nrows \\* row_size");
    // a retired slot and an empty row length would divide by zero
    EXPECT_ASSERT_DEATH(chunk((ggml_type) 4, 0, 1, 32, nullptr), "GGML_ASSERT: .*: type >= 0 && type < GGML_TYPE_COUNT");
    EXPECT_ASSERT_DEATH(chunk(GGML_TYPE_Q4_0, 0, 1, 0, nullptr), "GGML_ASSERT: .*: start >= 0 && nrows >= 0 && n_per_row > 0");
    // the quantizers' own row-length checks
    EXPECT_ASSERT_DEATH(chunk(GGML_TYPE_IQ4_NL, 0, 1, 48, nullptr), "GGML_ASSERT: .*: n_per_row%QK4_NL == 0");
    // 96 is a valid row length for IQ4_NL, with blocks of 32, but not for IQ4_XS, with blocks of
    // 256.
    EXPECT_ASSERT_DEATH(chunk(GGML_TYPE_IQ4_XS, 0, 1, 96, nullptr), "GGML_ASSERT: .*: n_per_row%QK_K == 0");
}
