// The blocked multiply: acceptance, phases, tile coverage for 1 to 20
// threads, the vector tiles against their scalar references (bit for bit),
// and the products against numpy (double precision) and OpenBLAS.

#include "test-util.h"

#include "compute.h"
#include "ggml-quants.h"
#include "sgemm.h"
#include "sgemm-rows.h"

#include <cblas.h>

#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <thread>

using namespace lantern_test;
using namespace GGML_NS;

namespace {

// One operand: rows of `ld` elements (or blocks) of `type`, of which the
// first k are used, starting `offset` bytes into the storage (a multiple of
// 4) so that rows are not aligned to vectors.
struct operand {
    // Declaration order matters here: members are initialized in this order, and the storage comes
    // last.
    enum ggml_type type;
    int rows, k, ld;
    size_t offset;
    std::vector<uint8_t> bytes;

    // The storage is sized from the constructor parameters: the offset, then ld * rows elements or
    // blocks, then 64 spare bytes. It starts zeroed, so an operand that is never filled holds
    // zeros.
    operand(enum ggml_type type, int rows, int k, int ld, size_t offset)
        : type(type), rows(rows), k(k), ld(ld), offset(offset),
          bytes(offset + elem_size(type) * (size_t) ld * rows + 64) {}

    // For block types this is the size of a whole block, so k and ld count blocks there, not
    // values. A Q8_0 row with ld = 3 holds 96 values in 3 * 34 = 102 bytes.
    static size_t elem_size(enum ggml_type t) { return ggml_type_size(t); }
    void * data() { return bytes.data() + offset; }
    const void * data() const { return bytes.data() + offset; }
    // Covers the padded rows without the leading offset or the spare tail, so data() and size()
    // together describe exactly the bytes that the numpy test sends out.
    size_t size() const { return elem_size(type) * (size_t) ld * rows; }
};

ggml_fp16_t half(float x) {
    return ggml_fp32_to_fp16(x);
}

// Fills an operand with random finite values: normal floats, or blocks with
// random quants and a modest scale.
void fill_random(operand & op, std::mt19937 & rng) {
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::uniform_real_distribution<float> scale(0.001f, 0.1f);
    std::uniform_int_distribution<int> q8(-127, 127);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int r = 0; r < op.rows; r++) {
        for (int l = 0; l < op.ld; l++) {
            const size_t i = (size_t) r * op.ld + l;
            switch (op.type) {
                case GGML_TYPE_F32: ((float *) op.data())[i] = nd(rng); break;
                case GGML_TYPE_F16: ((ggml_fp16_t *) op.data())[i] = half(nd(rng)); break;
                case GGML_TYPE_Q8_0: {
                    block_q8_0 & b = ((block_q8_0 *) op.data())[i];
                    b.d = half(scale(rng));
                    for (auto & q : b.qs) {
                        q = (int8_t) q8(rng);
                    }
                    break;
                }
                case GGML_TYPE_Q4_0: {
                    block_q4_0 & b = ((block_q4_0 *) op.data())[i];
                    b.d = half(scale(rng));
                    for (auto & q : b.qs) {
                        q = (uint8_t) byte(rng);
                    }
                    break;
                }
                // FAIL() returns from the enclosing function, which is why this helper has to
                // return void.
                default: FAIL() << "no filler for " << ggml_type_name(op.type);
            }
        }
    }
}

// Decodes one row to floats (the values the tiles multiply).
std::vector<float> decode_row(const operand & op, int r) {
    std::vector<float> v;
    // Stops at k, so row padding is dropped and the result is tightly packed: k floats for the
    // float types, k * 32 for the block types.
    for (int l = 0; l < op.k; l++) {
        const size_t i = (size_t) r * op.ld + l;
        switch (op.type) {
            case GGML_TYPE_F32: v.push_back(((const float *) op.data())[i]); break;
            case GGML_TYPE_F16: v.push_back(ggml_fp16_to_fp32(((const ggml_fp16_t *) op.data())[i])); break;
            case GGML_TYPE_Q8_0: {
                const block_q8_0 & b = ((const block_q8_0 *) op.data())[i];
                for (int t = 0; t < 32; t++) {
                    v.push_back(ggml_fp16_to_fp32(b.d) * b.qs[t]);
                }
                break;
            }
            case GGML_TYPE_Q4_0: {
                const block_q4_0 & b = ((const block_q4_0 *) op.data())[i];
                for (int t = 0; t < 32; t++) {
                    // The 16 low nibbles come first and the 16 high nibbles after them;
                    // neighbouring values do not share a byte. Value 4 is the low nibble of qs[4]
                    // and value 20 is the high nibble of the same byte.
                    const int q = t < 16 ? (b.qs[t] & 15) : (b.qs[t - 16] >> 4);
                    v.push_back(ggml_fp16_to_fp32(b.d) * (q - 8));
                }
                break;
            }
            // A type without a decoder yields an empty row.
            default: break;
        }
    }
    return v;
}

using sgemm_fn = bool (*)(int, int, int, const void *, int, const void *, int, void *, int, int, int, int,
                          int, int, int);

// Runs the routine on nth real threads; returns the answers of all threads
// (they must agree).
bool run_threads(sgemm_fn fn, int m, int n, const operand & a, const operand & b, float * c, int ldc,
                 int nth, int task = GGML_TASK_TYPE_COMPUTE, int ctype = GGML_TYPE_F32) {
    std::vector<std::thread> threads;
    // One int per thread: separate elements can be written concurrently without a lock, which the
    // packed bits of vector<bool> would not allow. The initial -1 is neither true nor false, so a
    // slot nobody filled can't pass for an answer. At least one thread is required, because
    // answers[0] is read below.
    std::vector<int> answers(nth, -1);
    for (int ith = 0; ith < nth; ith++) {
        // ith is captured by value because the loop moves on while the thread runs. The rest is
        // captured by reference and outlives the threads, which are joined before the function
        // returns.
        threads.emplace_back([&, ith] {
            // The row length comes from a.k alone; b.k is not consulted, so callers must build
            // both operands with the same k.
            answers[ith] = fn(m, n, a.k, a.data(), a.ld, b.data(), b.ld, c, ldc, ith, nth, task, a.type, b.type, ctype);
        });
    }
    // The joins must come before the answers and C are read: they order every thread's writes
    // before the checks.
    for (auto & t : threads) {
        t.join();
    }
    for (int ith = 1; ith < nth; ith++) {
        EXPECT_EQ(answers[ith], answers[0]);
    }
    return answers[0] == 1;
}

// Comparing bit patterns is stricter than comparing floats: it tells -0.0 from 0.0, and it lets
// two identical NaNs count as equal.
uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, sizeof(u));
    return u;
}

// Labels a failure with the types and the shape, since the tests below loop over many combinations
// inside one test body.
std::string shape_name(enum ggml_type at, enum ggml_type bt, int m, int n, int k, int nth) {
    std::ostringstream s;
    s << ggml_type_name(at) << " x " << ggml_type_name(bt) << " m=" << m << " n=" << n << " k=" << k << " nth=" << nth;
    return s.str();
}

// Tests use k_unit to turn a shape's length into k: with k_unit 1 the length is usually multiplied
// by 8, because the float forms refuse a k such as 12, while for block types it is a block count
// as it stands.
struct type_pair {
    enum ggml_type a, b;
    int k_unit; // values per k step
};

const type_pair k_pairs[] = {
    { GGML_TYPE_F32,  GGML_TYPE_F32,  1 },
    { GGML_TYPE_F16,  GGML_TYPE_F32,  1 },
    { GGML_TYPE_Q8_0, GGML_TYPE_Q8_0, 32 },
    { GGML_TYPE_Q4_0, GGML_TYPE_Q8_0, 32 },
};

class Sgemm : public ::testing::Test {
protected:
    // Runs before each test body, so the setup call is repeated when several tests share one
    // process.
    void SetUp() override { ensure_initialized(); }
};

} // namespace

// A refusal has to depend on the types and k alone: the expected answer is the same for the INIT,
// COMPUTE and FINALIZE tasks, and for the vector and the scalar routine.
TEST_F(Sgemm, AcceptsExactlyTheListedTypePairs) {
    struct row {
        enum ggml_type a, b, c;
        int k;
        bool accepted;
    };
    const row table[] = {
        { GGML_TYPE_F32,  GGML_TYPE_F32,  GGML_TYPE_F32, 16, true },
        { GGML_TYPE_F32,  GGML_TYPE_F32,  GGML_TYPE_F32, 0,  true },
        { GGML_TYPE_F32,  GGML_TYPE_F32,  GGML_TYPE_F32, 12, false },
        { GGML_TYPE_F32,  GGML_TYPE_F32,  GGML_TYPE_F16, 16, false },
        { GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_F32, 16, false },
        { GGML_TYPE_F16,  GGML_TYPE_F32,  GGML_TYPE_F32, 16, true },
        { GGML_TYPE_F16,  GGML_TYPE_F32,  GGML_TYPE_F32, 12, false },
        { GGML_TYPE_F16,  GGML_TYPE_F16,  GGML_TYPE_F32, 16, false },
        { GGML_TYPE_Q8_0, GGML_TYPE_Q8_0, GGML_TYPE_F32, 1,  true },
        { GGML_TYPE_Q8_0, GGML_TYPE_Q8_0, GGML_TYPE_F32, 3,  true },
        { GGML_TYPE_Q8_0, GGML_TYPE_F32,  GGML_TYPE_F32, 8,  false },
        { GGML_TYPE_Q8_0, GGML_TYPE_Q8_0, GGML_TYPE_F16, 1,  false },
        { GGML_TYPE_Q4_0, GGML_TYPE_Q8_0, GGML_TYPE_F32, 1,  true },
        { GGML_TYPE_Q4_0, GGML_TYPE_F32,  GGML_TYPE_F32, 8,  false },
        { GGML_TYPE_Q4_0, GGML_TYPE_Q4_0, GGML_TYPE_F32, 1,  false },
        { GGML_TYPE_Q4_1, GGML_TYPE_Q8_1, GGML_TYPE_F32, 1,  false },
        { GGML_TYPE_Q4_K, GGML_TYPE_Q8_K, GGML_TYPE_F32, 1,  false },
        { GGML_TYPE_Q8_1, GGML_TYPE_Q8_1, GGML_TYPE_F32, 1,  false },
        { GGML_TYPE_I32,  GGML_TYPE_F32,  GGML_TYPE_F32, 8,  false },
        { GGML_TYPE_I8,   GGML_TYPE_Q8_0, GGML_TYPE_F32, 8,  false },
        { GGML_TYPE_F64,  GGML_TYPE_F32,  GGML_TYPE_F32, 8,  false },
    };
    // Room for the largest operand of the table: 4 rows of 16 blocks.
    std::vector<uint8_t> a(4 * 16 * 64, 0), b(4 * 16 * 64, 0);
    for (sgemm_fn fn : { (sgemm_fn) llamafile_sgemm, (sgemm_fn) llamafile_sgemm_ref }) {
        for (const row & r : table) {
            for (int task : { (int) GGML_TASK_TYPE_INIT, (int) GGML_TASK_TYPE_COMPUTE, (int) GGML_TASK_TYPE_FINALIZE }) {
                // NaN marks an element as untouched. The operands are all zero bytes, so an
                // accepted product stores a number and never NaN, and isnan separates written from
                // unwritten.
                std::vector<float> c(16, NAN);
                // m = 3, n = 4 and ldc = 3 make C 12 contiguous floats; the last 4 of the 16 are a
                // guard area. The single thread 0 of 1 owns every output, so an accepted COMPUTE
                // call must fill all 12, also for k = 0.
                const bool got = fn(3, 4, r.k, a.data(), 16, b.data(), 16, c.data(), 3, 0, 1, task, r.a, r.b, r.c);
                EXPECT_EQ(got, r.accepted) << ggml_type_name(r.a) << " " << ggml_type_name(r.b) << " -> "
                                           << ggml_type_name(r.c) << " k=" << r.k << " task=" << task;
                // C is written only by an accepted COMPUTE call
                const bool writes = r.accepted && task == GGML_TASK_TYPE_COMPUTE;
                for (int i = 0; i < 12; i++) {
                    EXPECT_EQ(std::isnan(c[i]), !writes) << "element " << i;
                }
                for (int i = 12; i < 16; i++) {
                    EXPECT_TRUE(std::isnan(c[i])) << "beyond n*ldc, element " << i;
                }
            }
        }
    }
}

TEST_F(Sgemm, EmptyProductsAreAcceptedAndWriteNothing) {
    std::mt19937 rng(3);
    // k = 8 is valid for every pair, as 8 floats or 8 blocks, so the zero dimension is the one
    // unusual thing about these calls.
    for (const type_pair & p : k_pairs) {
        operand a(p.a, 5, 8, 8, 0), b(p.b, 5, 8, 8, 0);
        fill_random(a, rng);
        fill_random(b, rng);
        std::vector<float> c(64, NAN);
        // Three threads share no work at all here, and each must still answer true; run_threads
        // reports any disagreement between them.
        EXPECT_TRUE(run_threads(llamafile_sgemm, 0, 5, a, b, c.data(), 5, 3));
        EXPECT_TRUE(run_threads(llamafile_sgemm, 5, 0, a, b, c.data(), 5, 3));
        for (float x : c) {
            EXPECT_TRUE(std::isnan(x));
        }
    }
}

TEST_F(Sgemm, ZeroLengthFloatRowsStoreZeros) {
    // k is 0 but ld is 1, so the rows still have storage behind them and the pointers are valid.
    // The operands are left unfilled since no element takes part in the sums.
    operand a(GGML_TYPE_F32, 7, 0, 1, 0), b(GGML_TYPE_F32, 9, 0, 1, 0);
    // One more than m = 7, which leaves a padding element after each column that must stay NaN.
    const int ldc = 8;
    std::vector<float> c(ldc * 9, NAN);
    EXPECT_TRUE(run_threads(llamafile_sgemm, 7, 9, a, b, c.data(), ldc, 4));
    for (int j = 0; j < 9; j++) {
        for (int i = 0; i < ldc; i++) {
            if (i < 7) {
                // The bit comparison asks for positive zero; an empty sum stored as -0.0 would
                // fail.
                EXPECT_EQ(bits(c[j * ldc + i]), bits(0.0f)) << i << "," << j;
            } else {
                EXPECT_TRUE(std::isnan(c[j * ldc + i])) << "padding " << i << "," << j;
            }
        }
    }
}

// Every output is written by exactly one thread, and nothing else is: each
// thread runs alone into its own NaN-filled copy of C, and the written sets
// must partition the m x n outputs, with the values of a one-thread run.
TEST_F(Sgemm, EveryOutputIsWrittenExactlyOnceForOneToTwentyThreads) {
    std::mt19937 rng(5);
    // {m, n, k in vectors of 8 or in blocks}; the long rows make the cache
    // blocks of tiles narrower than a thread's run.
    const int shapes[][3] = { { 10, 7, 3 }, { 1, 1, 3 }, { 3, 4, 3 }, { 4, 3, 3 }, { 13, 17, 3 }, { 2, 33, 3 },
                              { 37, 2, 3 }, { 64, 5, 3 }, { 14, 41, 2048 }, { 23, 20, 2048 } };
    for (const type_pair & p : k_pairs) {
        for (const auto & sh : shapes) {
            // A length of 3 stands for a short row: 24 floats or 2 blocks. The length 2048 becomes
            // 16384 floats or 2048 blocks.
            const int m = sh[0], n = sh[1], k = p.k_unit == 1 ? (sh[2] == 3 ? 24 : sh[2] * 8) : (sh[2] == 3 ? 2 : sh[2]);
            const int ldc = m + 3;
            // The offsets 4 and 12 and the extra element of row stride in A keep rows off vector
            // boundaries, and C has 3 padding elements per column.
            operand a(p.a, m, k, k + 1, 4), b(p.b, n, k, k, 12);
            fill_random(a, rng);
            fill_random(b, rng);
            // Eight further elements follow the last column, so a store past the end of C lands in
            // memory that the last loop checks.
            std::vector<float> whole(ldc * n + 8, NAN);
            // The one-thread result is the reference for the values. Its operands are finite, so
            // its outputs are not NaN, and a NaN can go on meaning "not written" in the runs
            // below.
            ASSERT_TRUE(run_threads(llamafile_sgemm, m, n, a, b, whole.data(), ldc, 1));
            for (int nth = 1; nth <= 20; nth++) {
                std::vector<int> count(whole.size(), 0);
                // The shares are computed one after another on this thread, not concurrently. In a
                // shared C an output written twice would look the same as one written once; with a
                // fresh C per share it is counted twice.
                for (int ith = 0; ith < nth; ith++) {
                    std::vector<float> c(whole.size(), NAN);
                    // A thread without work must still return true. For the 1 x 1 shape with nth =
                    // 20, one share writes the output and the other 19 leave their copies all NaN.
                    ASSERT_TRUE(llamafile_sgemm(m, n, k, a.data(), a.ld, b.data(), b.ld, c.data(), ldc, ith, nth,
                                                GGML_TASK_TYPE_COMPUTE, p.a, p.b, GGML_TYPE_F32));
                    for (size_t i = 0; i < c.size(); i++) {
                        if (!std::isnan(c[i])) {
                            count[i]++;
                            // The value may not depend on how the work is split, so every share
                            // must reproduce the one-thread bits.
                            EXPECT_EQ(bits(c[i]), bits(whole[i])) << shape_name(p.a, p.b, m, n, k, nth);
                        }
                    }
                }
                for (int j = 0; j < n; j++) {
                    for (int i = 0; i < ldc; i++) {
                        // Rows i < m need a count of exactly 1: 0 is a gap between shares and 2 an
                        // overlap. Rows m to ldc - 1 are padding and need 0.
                        EXPECT_EQ(count[j * ldc + i], i < m ? 1 : 0)
                            << shape_name(p.a, p.b, m, n, k, nth) << " at i=" << i << " j=" << j;
                    }
                }
                for (size_t i = (size_t) ldc * n; i < count.size(); i++) {
                    EXPECT_EQ(count[i], 0) << "past C, " << shape_name(p.a, p.b, m, n, k, nth);
                }
            }
        }
    }
}

// The worked tilings for m = 10, n = 7 and two threads: which outputs thread 1
// owns follows from the tile shapes and the contiguous job runs.
TEST_F(Sgemm, TwoThreadSharesFollowTheTiling) {
    // Returns a picture of the outputs written by thread 1 of 2, one text line per row i and one
    // character per column j. It uses EXPECT rather than ASSERT because a lambda that returns a
    // string can't use the bare return inside ASSERT.
    auto owned_by_1 = [](enum ggml_type at, enum ggml_type bt, int k) {
        const int m = 10, n = 7;
        operand a(at, m, k, k, 0), b(bt, n, k, k, 0);
        std::mt19937 rng(9);
        fill_random(a, rng);
        fill_random(b, rng);
        std::vector<float> c(m * n, NAN);
        EXPECT_TRUE(llamafile_sgemm(m, n, k, a.data(), k, b.data(), k, c.data(), m, 1, 2,
                                    GGML_TASK_TYPE_COMPUTE, at, bt, GGML_TYPE_F32));
        std::string map;
        for (int i = 0; i < m; i++) {
            for (int j = 0; j < n; j++) {
                // C is column-major with ldc = m, so the picture walks it across the columns. In
                // the float map thread 1 holds 26 of the 70 outputs, in the block map 35: shares
                // are whole tiles, so they need not be equal.
                map += std::isnan(c[j * m + i]) ? '.' : '1';
            }
            map += '\n';
        }
        return map;
    };
    // float: 3x4 tiles i 6..8 x j 0..3; 4x1 tiles i 4..7 x j 4..6; the 1x1
    // tails i 8 x j 6 and i 9 x j 6
    EXPECT_EQ(owned_by_1(GGML_TYPE_F32, GGML_TYPE_F32, 8),
              ".......\n"
              ".......\n"
              ".......\n"
              ".......\n"
              "....111\n"
              "....111\n"
              "1111111\n"
              "1111111\n"
              "1111..1\n"
              "......1\n");
    // blocks: 4x4 tile 2 of 2 (i 4..7 x j 0..3); 1x4 i 9 x j 0..3; 4x1
    // i 4..7 x j 4..6; 1x1 i 9 x j 4..6
    EXPECT_EQ(owned_by_1(GGML_TYPE_Q4_0, GGML_TYPE_Q8_0, 1),
              ".......\n"
              ".......\n"
              ".......\n"
              ".......\n"
              "1111111\n"
              "1111111\n"
              "1111111\n"
              "1111111\n"
              ".......\n"
              "1111111\n");
}

TEST_F(Sgemm, VectorTilesEqualTheScalarReferenceBitForBit) {
    std::mt19937 rng(11);
    // the long rows take several chunks of k in the vector form (52 x 13:
    // more than one panel's tile rows, with a partial last chunk; 52 x 37,
    // rows of A too long for the panel to hold whole in either precision:
    // more than one panel's tile columns too); the single-column shapes take
    // the matrix-vector row groups
    const int shapes[][3] = { { 1, 1, 1 },   { 3, 4, 2 },   { 4, 3, 3 },    { 10, 7, 4 },  { 17, 9, 5 },
                              { 5, 23, 1 },  { 31, 30, 6 }, { 10, 7, 300 }, { 8, 2, 301 }, { 2, 9, 150 },
                              { 7, 3, 299 }, { 50, 1, 300 }, { 97, 1, 33 }, { 13, 1, 4 }, { 52, 13, 260 },
                              { 52, 37, 360 } };
    for (const type_pair & p : k_pairs) {
        for (const auto & sh : shapes) {
            // Shapes give the length in vectors of 8 floats or in blocks, so 260 means 2080 floats
            // or 260 blocks.
            const int m = sh[0], n = sh[1], k = p.k_unit == 1 ? sh[2] * 8 : sh[2];
            // Different offsets and row strides for A and B catch code that mixes up lda and ldb
            // or relies on aligned loads.
            operand a(p.a, m, k, k + 3, 12), b(p.b, n, k, k + 1, 4);
            fill_random(a, rng);
            fill_random(b, rng);
            // With three threads the tiles are dealt out differently, and the equality has to hold
            // for that split as well.
            for (int nth : { 1, 3 }) {
                std::vector<float> c(m * n, NAN), r(m * n, NAN);
                ASSERT_TRUE(run_threads(llamafile_sgemm, m, n, a, b, c.data(), m, nth));
                ASSERT_TRUE(run_threads(llamafile_sgemm_ref, m, n, a, b, r.data(), m, nth));
                for (int i = 0; i < m * n; i++) {
                    // No tolerance is allowed: the vector code must perform the same roundings in
                    // the same order as the scalar code. Changing the order of accumulation in one
                    // form means changing it in the other. ASSERT stops at the first difference so
                    // that one broken tile does not flood the output.
                    ASSERT_EQ(bits(c[i]), bits(r[i])) << shape_name(p.a, p.b, m, n, k, nth) << " element " << i;
                }
            }
        }
    }
}

// The matrix-vector form gives the sums of the blocked multiply with one
// column on one thread, whatever rows it is told follow its run (they are
// only fetched ahead), and declines what the blocked multiply declines.
TEST_F(Sgemm, MatrixVectorRunsEqualTheBlockedMultiplyWhateverFollows) {
    std::mt19937 rng(29);
    for (const type_pair & p : k_pairs) {
        // 296 floats are 37 vectors of 8, and the block types get 37 blocks. The odd count leaves
        // a remainder for any loop that takes vectors or blocks in even groups.
        const int k = p.k_unit == 1 ? 296 : 37, rows = 80;
        operand a(p.a, rows, k, k + 3, 12), b(p.b, 1, k, k, 4);
        fill_random(a, rng);
        fill_random(b, rng);
        // The stride is taken in bytes so that the row arithmetic below works for every element
        // type through a char pointer. It includes the 3 padding elements.
        const size_t row_bytes = operand::elem_size(p.a) * (size_t) a.ld;
        for (int m : { 1, 3, 8, 13, 48, 53 }) {
            // The run starts at row 9, so there are rows before it as well as after it. With the
            // largest m = 53 it covers rows 9 to 61, and the 8 rows that follow end at row 69 of
            // 80.
            const char * at = (const char *) a.data() + 9 * row_bytes;
            std::vector<float> want(m, NAN);
            ASSERT_TRUE(llamafile_sgemm(m, 1, k, at, a.ld, b.data(), b.ld, want.data(), m, 0, 1,
                                        GGML_TASK_TYPE_COMPUTE, p.a, p.b, GGML_TYPE_F32));
            struct follow {
                const void * rows;
                int n;
            };
            // The hints are: none, the next 8 rows, 3 rows from before the run, the run itself,
            // and a single next row. Results must be identical for all of them, as a hint may
            // affect speed but not sums.
            const follow follows[] = { { nullptr, 0 }, { at + m * row_bytes, 8 }, { a.data(), 3 },
                                       { at, m }, { at + m * row_bytes, 1 } };
            for (const follow & f : follows) {
                // One element more than the run, to detect a store past its last row; a fresh
                // vector per hint keeps an earlier result from hiding a missing write.
                std::vector<float> c(m + 1, NAN);
                ASSERT_TRUE(llamafile_sgemm_rows(m, k, at, a.ld, b.data(), c.data(), GGML_TASK_TYPE_INIT, p.a, p.b,
                                                 GGML_TYPE_F32, f.rows, f.n));
                EXPECT_TRUE(std::isnan(c[0])) << "the INIT pass writes nothing";
                ASSERT_TRUE(llamafile_sgemm_rows(m, k, at, a.ld, b.data(), c.data(), GGML_TASK_TYPE_COMPUTE, p.a,
                                                 p.b, GGML_TYPE_F32, f.rows, f.n));
                for (int i = 0; i < m; i++) {
                    ASSERT_EQ(bits(c[i]), bits(want[i])) << shape_name(p.a, p.b, m, 1, k, 1) << " row " << i
                                                         << " followed by " << f.n;
                }
                EXPECT_TRUE(std::isnan(c[m])) << "a row past the run is written";
            }
        }
    }
    operand a(GGML_TYPE_Q8_0, 4, 2, 2, 0), b(GGML_TYPE_Q8_0, 1, 2, 2, 0);
    float c[4] = { NAN, NAN, NAN, NAN };
    // One unlisted weight type, one unlisted activation type and one unlisted result type. The
    // refusal must come before anything is stored, hence the NaN check after the loop.
    for (auto types : { std::array<int, 3>{ GGML_TYPE_Q4_1, GGML_TYPE_Q8_0, GGML_TYPE_F32 },
                        std::array<int, 3>{ GGML_TYPE_Q4_0, GGML_TYPE_F32, GGML_TYPE_F32 },
                        std::array<int, 3>{ GGML_TYPE_Q8_0, GGML_TYPE_Q8_0, GGML_TYPE_F16 } }) {
        EXPECT_FALSE(llamafile_sgemm_rows(4, 2, a.data(), 2, b.data(), c, GGML_TASK_TYPE_COMPUTE, types[0], types[1],
                                          types[2], nullptr, 0));
    }
    EXPECT_TRUE(std::isnan(c[0]));
}

// Infinities and NaNs go through the same fused and compensated steps in both
// forms; a compensated tile turns an infinite product into NaN.
TEST_F(Sgemm, SpecialValuesMatchTheReference) {
    const float specials[] = { INFINITY, -INFINITY, NAN, -0.0f, 0.0f, 1e38f, -1e38f, 1e-45f };
    std::mt19937 rng(13);
    for (enum ggml_type at : { GGML_TYPE_F32, GGML_TYPE_F16 }) {
        for (int m : { 1, 3, 4, 6 }) {
            // m = 4 is paired with a single column and the other heights with four, so that both
            // the single-column and the four-column tiles meet the special values.
            const int n = m == 4 ? 1 : 4, k = 16;
            operand a(at, m, k, k, 0), b(GGML_TYPE_F32, n, k, k, 0);
            fill_random(a, rng);
            fill_random(b, rng);
            for (int r = 0; r < m; r++) {
                // Each row of A gets its own special value at position 3, so a bad value in one
                // row can't mask a neighbouring row's result. In half precision 1e38 is out of
                // range and becomes infinity, which happens for row 5 when m = 6.
                const float v = specials[r % 8];
                if (at == GGML_TYPE_F32) {
                    ((float *) a.data())[r * k + 3] = v;
                } else {
                    ((ggml_fp16_t *) a.data())[r * k + 3] = half(v);
                }
            }
            ((float *) b.data())[5] = specials[(m + 1) % 8];
            // Not filled with NaN as elsewhere, because here NaN is a legitimate result and can't
            // mark an unwritten element.
            std::vector<float> c(m * n), ref(m * n);
            ASSERT_TRUE(run_threads(llamafile_sgemm, m, n, a, b, c.data(), m, 2));
            ASSERT_TRUE(run_threads(llamafile_sgemm_ref, m, n, a, b, ref.data(), m, 2));
            for (int i = 0; i < m * n; i++) {
                if (std::isnan(ref[i])) {
                    // Only being NaN is compared: the sign and payload of a NaN depend on the
                    // operand order of the instructions, which the two forms need not share.
                    EXPECT_TRUE(std::isnan(c[i])) << i;
                } else {
                    EXPECT_EQ(bits(c[i]), bits(ref[i])) << ggml_type_name(at) << " m=" << m << " element " << i;
                }
            }
        }
    }
}

TEST_F(Sgemm, CompensatedAndPlainTilesGiveTheirDocumentedSums) {
    // The products are 1 and 511 times 2^-26, an exact total of 1 + 63.875 * 2^-23. Floats just
    // above 1 are 2^-23 apart, so correct rounding gives 1 + 64 * 2^-23 = 1 + 2^-17, the value
    // expected of the compensated 1x1 tile.
    const int k = 512;
    for (enum ggml_type at : { GGML_TYPE_F32, GGML_TYPE_F16 }) {
        struct shape {
            int m, n;
            float expect;
        };
        // The plain 3x4 tile sums in 8 lanes of 64 products. Lane 0 starts at 1, and each later
        // 2^-26 is below half a spacing and rounds away. The other 7 lanes each reach 64 * 2^-26 =
        // 2^-20 exactly, so the total is 1 + 7 * 2^-20 = 1.0000066757202148.
        for (const shape & s : { shape{ 1, 1, 1.00000762939453125f }, shape{ 3, 4, 1.0000066757202148f } }) {
            operand a(at, s.m, k, k, 0), b(GGML_TYPE_F32, s.n, k, k, 0);
            for (int r = 0; r < s.m; r++) {
                for (int l = 0; l < k; l++) {
                    // 2^-13 is exact in half precision too, so both weight types lead to the same
                    // sums.
                    const float v = l == 0 ? 1.0f : ldexpf(1.0f, -13);
                    if (at == GGML_TYPE_F32) {
                        ((float *) a.data())[r * k + l] = v;
                    } else {
                        ((ggml_fp16_t *) a.data())[r * k + l] = half(v);
                    }
                }
            }
            for (int r = 0; r < s.n; r++) {
                for (int l = 0; l < k; l++) {
                    ((float *) b.data())[r * k + l] = l == 0 ? 1.0f : ldexpf(1.0f, -13);
                }
            }
            for (sgemm_fn fn : { (sgemm_fn) llamafile_sgemm, (sgemm_fn) llamafile_sgemm_ref }) {
                std::vector<float> c(s.m * s.n, NAN);
                ASSERT_TRUE(run_threads(fn, s.m, s.n, a, b, c.data(), s.m, 1));
                for (float x : c) {
                    // Equality is exact on purpose: the two expected values differ by only 8 float
                    // spacings, and a tolerance could let one kind of tile pass for the other.
                    EXPECT_EQ(x, s.expect) << ggml_type_name(at) << " " << s.m << "x" << s.n;
                }
            }
        }
    }
}

TEST_F(Sgemm, Q4_0NibblesAreLowThenHighMinusEight) {
    // One block of weights against two columns of one block each, so ldc = 1 and c[j] is the whole
    // product for column j.
    operand a(GGML_TYPE_Q4_0, 1, 1, 1, 0), b(GGML_TYPE_Q8_0, 2, 1, 1, 0);
    block_q4_0 & qa = *(block_q4_0 *) a.data();
    qa.d = half(1.0f);
    memset(qa.qs, 0x88, sizeof(qa.qs)); // all values 0
    qa.qs[0] = 0x9F;                    // value 0 = 7, value 16 = 1
    for (int j = 0; j < 2; j++) {
        block_q8_0 & qb = ((block_q8_0 *) b.data())[j];
        qb.d = half(j == 0 ? 1.0f : 0.5f);
        memset(qb.qs, 0, sizeof(qb.qs));
        // Only values 0 and 16 are nonzero, which makes the sum reveal the nibble order: the right
        // layout gives 7 * 3 + 1 * 100 = 121. Swapped nibbles would give 1 * 3 + 7 * 100 = 703,
        // and a high nibble taken as value 1 would give 21.
        qb.qs[0]  = 3;
        qb.qs[16] = 100;
    }
    for (sgemm_fn fn : { (sgemm_fn) llamafile_sgemm, (sgemm_fn) llamafile_sgemm_ref }) {
        float c[2] = { NAN, NAN };
        ASSERT_TRUE(run_threads(fn, 1, 2, a, b, c, 1, 1));
        EXPECT_EQ(c[0], 7.0f * 3 + 1.0f * 100);
        // The second column has the same quants with scale 0.5 and must give 60.5, so the scale is
        // read per column block.
        EXPECT_EQ(c[1], 0.5f * (7.0f * 3 + 1.0f * 100));
    }
}

// The block products at the ends of their ranges, on every tile shape
// (4x4, 1x4, 4x1, 1x1 for m = 5, n = 5): Q4_0 nibbles 0 and 15 (values -8
// and 7) against Q8_0 values -128 and 127, Q8_0 values against +-127, all
// scales 1, so every sum is an exact integer; the four-column tiles fold
// eight-product sums of the nibbles in 16 bits, which must not wrap.
TEST_F(Sgemm, BlockSumsAtTheirExtremesAreExact) {
    struct extreme {
        enum ggml_type at;
        int a_lo, a_hi; // weight values of the two kinds of rows
        int b_lo, b_hi; // activation values of the two kinds of columns
    };
    const extreme cases[] = {
        { GGML_TYPE_Q4_0, -8, 7, -128, 127 },
        { GGML_TYPE_Q8_0, -127, 127, -127, 127 },
    };
    // 5 = 4 + 1 in both directions leaves a remainder row and column beside the 4x4 tile. With k =
    // 3 the rotating special blocks of A and B meet in some pairs and miss each other in others.
    const int m = 5, n = 5, k = 3;
    for (const extreme & e : cases) {
        operand a(e.at, m, k, k, 0), b(GGML_TYPE_Q8_0, n, k, k, 0);
        // row r: a_hi, except a_lo in block r % k; column j: b_lo in every
        // block but (j + 1) % k, whose values alternate b_hi and b_lo
        auto a_value = [&](int r, int l) { return l == r % k ? e.a_lo : e.a_hi; };
        // Worked for Q4_0, r = 0, j = 0: block 0 gives 32 * (-8 * -128) = 32768, block 1 gives 16
        // * 7 * 127 - 16 * 7 * 128 = -112, and block 2 gives 32 * 7 * -128 = -28672, in total
        // 3984. Block 0 alone is already one more than a signed 16-bit sum can hold, while eight
        // of its products make 8192.
        auto b_value = [&](int j, int l, int t) { return l == (j + 1) % k && t % 2 == 0 ? e.b_hi : e.b_lo; };
        for (int r = 0; r < m; r++) {
            for (int l = 0; l < k; l++) {
                if (e.at == GGML_TYPE_Q4_0) {
                    block_q4_0 & qa = ((block_q4_0 *) a.data())[r * k + l];
                    qa.d = half(1.0f);
                    // Undoes the bias of 8: -8 is stored as nibble 0 and 7 as nibble 15, so the
                    // bytes are 0x00 or 0xFF.
                    const int q = a_value(r, l) + 8;
                    memset(qa.qs, q | q << 4, sizeof(qa.qs));
                } else {
                    block_q8_0 & qa = ((block_q8_0 *) a.data())[r * k + l];
                    qa.d = half(1.0f);
                    memset(qa.qs, (int8_t) a_value(r, l), sizeof(qa.qs));
                }
            }
        }
        for (int j = 0; j < n; j++) {
            for (int l = 0; l < k; l++) {
                block_q8_0 & qb = ((block_q8_0 *) b.data())[j * k + l];
                qb.d = half(1.0f);
                for (int t = 0; t < 32; t++) {
                    qb.qs[t] = (int8_t) b_value(j, l, t);
                }
            }
        }
        for (sgemm_fn fn : { (sgemm_fn) llamafile_sgemm, (sgemm_fn) llamafile_sgemm_ref }) {
            std::vector<float> c(m * n, NAN);
            ASSERT_TRUE(run_threads(fn, m, n, a, b, c.data(), m, 2));
            for (int j = 0; j < n; j++) {
                for (int r = 0; r < m; r++) {
                    int64_t expect = 0;
                    for (int l = 0; l < k; l++) {
                        for (int t = 0; t < 32; t++) {
                            expect += (int64_t) a_value(r, l) * b_value(j, l, t);
                        }
                    }
                    // The float comparison can be exact because the sums stay far below 2^24: 96
                    // products of at most 127 * 127 come to 1548384.
                    EXPECT_EQ(c[j * m + r], (float) expect) << ggml_type_name(e.at) << " i=" << r << " j=" << j;
                }
            }
        }
    }
}

// numpy, in double precision, from the raw bytes of the operands: the decode
// of the half-precision and block layouts is numpy's own.
TEST_F(Sgemm, ProductsMatchNumpy) {
    // The input is nine little-endian int32 values (36 bytes), then the bytes of A, then those of
    // B. The keys of codes are the numeric ggml_type values from the header, so they must stay in
    // step with that enum. The output is two n x m arrays of doubles: the products, then the sums
    // of absolute products.
    const char * script = R"PY(
import os, sys
os.environ["OPENBLAS_NUM_THREADS"] = "1"
import numpy as np
raw = open(sys.argv[1], 'rb').read()
hdr = np.frombuffer(raw[:36], dtype='<i4')
m, n, k, at, bt, lda, ldb, na, nb = [int(x) for x in hdr]
codes = {0: 'f32', 1: 'f16', 8: 'q8_0', 2: 'q4_0'}
def decode(buf, t, rows, ld):
    if t == 'f32':
        return np.frombuffer(buf, dtype='<f4').reshape(rows, ld)[:, :k].astype(np.float64)
    if t == 'f16':
        return np.frombuffer(buf, dtype='<f2').reshape(rows, ld)[:, :k].astype(np.float64)
    if t == 'q8_0':
        b = np.frombuffer(buf, dtype=np.dtype([('d', '<f2'), ('qs', 'i1', 32)])).reshape(rows, ld)[:, :k]
        v = b['d'].astype(np.float64)[..., None] * b['qs'].astype(np.float64)
        return v.reshape(rows, k * 32)
    b = np.frombuffer(buf, dtype=np.dtype([('d', '<f2'), ('qs', 'u1', 16)])).reshape(rows, ld)[:, :k]
    q = np.concatenate([b['qs'] & 15, b['qs'] >> 4], axis=-1).astype(np.float64) - 8
    v = b['d'].astype(np.float64)[..., None] * q
    return v.reshape(rows, k * 32)
A = decode(raw[36:36 + na], codes[at], m, lda)
B = decode(raw[36 + na:36 + na + nb], codes[bt], n, ldb)
C = B @ A.T                      # row j of C: products of row j of B
S = np.abs(B) @ np.abs(A).T      # scale of each sum, for the tolerance
open(sys.argv[2], 'wb').write(np.stack([C, S]).astype('<f8').tobytes())
)PY";
    std::mt19937 rng(17);
    const int shapes[][3] = { { 37, 11, 5 }, { 65, 33, 7 }, { 3, 50, 2 }, { 100, 1, 9 } };
    for (const type_pair & p : k_pairs) {
        for (const auto & sh : shapes) {
            const int m = sh[0], n = sh[1], k = p.k_unit == 1 ? sh[2] * 8 : sh[2];
            operand a(p.a, m, k, k + 2, 0), b(p.b, n, k, k, 0);
            fill_random(a, rng);
            fill_random(b, rng);
            // The order and count must match the unpacking at the top of the script. The sizes
            // exclude the operand's offset and spare bytes, and the script drops the row padding
            // itself by cutting each row at k.
            const int32_t hdr[9] = { m, n, k, p.a, p.b, a.ld, b.ld, (int32_t) a.size(), (int32_t) b.size() };
            std::vector<uint8_t> in(sizeof(hdr));
            memcpy(in.data(), hdr, sizeof(hdr));
            in.insert(in.end(), (const uint8_t *) a.data(), (const uint8_t *) a.data() + a.size());
            in.insert(in.end(), (const uint8_t *) b.data(), (const uint8_t *) b.data() + b.size());
            const std::vector<double> out = run_python_as<double>(script, in.data(), in.size());
            ASSERT_EQ(out.size(), (size_t) 2 * m * n);

            // ldc is larger than m here, while numpy's result is dense, so the loops below index c
            // with ldc and out with m.
            const int ldc = m + 1;
            std::vector<float> c(ldc * n, NAN);
            ASSERT_TRUE(run_threads(llamafile_sgemm, m, n, a, b, c.data(), ldc, 4));
            for (int j = 0; j < n; j++) {
                for (int i = 0; i < m; i++) {
                    const double want = out[(size_t) j * m + i], scale = out[(size_t) m * n + (size_t) j * m + i];
                    // The tolerance grows with the sum of |a| * |b| and not with the result:
                    // positive and negative products may cancel to nearly zero while the rounding
                    // error keeps the size of the terms. The tiny constant covers a scale of zero.
                    EXPECT_NEAR(c[j * ldc + i], want, 1e-5 * scale + 1e-30)
                        << shape_name(p.a, p.b, m, n, k, 4) << " at i=" << i << " j=" << j;
                }
            }
        }
    }
}

// OpenBLAS on the same operands widened to floats: C = A^T B in column-major
// terms.
TEST_F(Sgemm, ProductsMatchOpenBlas) {
    std::mt19937 rng(19);
    const int shapes[][3] = { { 129, 67, 5 }, { 7, 100, 3 }, { 64, 64, 8 }, { 1, 300, 4 }, { 250, 1, 6 } };
    for (const type_pair & p : k_pairs) {
        for (const auto & sh : shapes) {
            const int m = sh[0], n = sh[1], k = p.k_unit == 1 ? sh[2] * 8 : sh[2];
            // After decoding, a row is kv floats long: 5 blocks become 160 values, while a float
            // row keeps its k.
            const int kv = k * p.k_unit;
            operand a(p.a, m, k, k, 4), b(p.b, n, k, k + 1, 0);
            fill_random(a, rng);
            fill_random(b, rng);
            // Rows are appended without padding, so both matrices have a stride of kv. The
            // absolute values are kept beside them for the error scale.
            std::vector<float> af, bf, absa, absb;
            for (int r = 0; r < m; r++) {
                for (float v : decode_row(a, r)) {
                    af.push_back(v);
                    absa.push_back(fabsf(v));
                }
            }
            for (int r = 0; r < n; r++) {
                for (float v : decode_row(b, r)) {
                    bf.push_back(v);
                    absb.push_back(fabsf(v));
                }
            }
            std::vector<float> want(m * n), scale(m * n);
            // Read as column-major, each packed row is a column of length kv. Transposing A
            // therefore gives (m x kv) times (kv x n), and the m x n result has the same layout as
            // c with ldc = m, so one flat index serves both.
            cblas_sgemm(CblasColMajor, CblasTrans, CblasNoTrans, m, n, kv, 1.0f, af.data(), kv, bf.data(), kv,
                        0.0f, want.data(), m);
            // The same product over absolute values gives the magnitude of the terms behind each
            // output, which bounds how far two different summation orders can drift apart.
            cblas_sgemm(CblasColMajor, CblasTrans, CblasNoTrans, m, n, kv, 1.0f, absa.data(), kv, absb.data(), kv,
                        0.0f, scale.data(), m);
            // The OpenBLAS result is computed once and reused, and every thread count has to stay
            // within the same bound.
            for (int nth : { 1, 7, 16 }) {
                std::vector<float> c(m * n, NAN);
                ASSERT_TRUE(run_threads(llamafile_sgemm, m, n, a, b, c.data(), m, nth));
                for (int i = 0; i < m * n; i++) {
                    EXPECT_NEAR(c[i], want[i], 2e-6f * scale[i] + 1e-30f) << shape_name(p.a, p.b, m, n, k, nth) << " element " << i;
                }
            }
        }
    }
}
