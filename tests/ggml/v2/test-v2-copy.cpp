// The second generation's copy, add, row and window kernels: the copy
// cases (same-type blocks, contiguous and strided rows, reshaping copies,
// non-contiguous destinations, quantizing copies in both layouts), ADD and
// ADD1 for every type, GET_ROWS for each type with its index checks,
// GET_ROWS_BACK, and the SET and ACC windows.

#include "test-v2-util.h"

#include "ggml-v2-graph.h"
#include "ggml-v2-kernels.h"
#include "ggml-v2-quants.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace lantern_test;

namespace {

// Used as a regular expression, which is why the line number is a pattern. A condition appended to
// it must escape its own parentheses, plus signs and stars.
const std::string kPrefix = "GGML_V2_ASSERT: otherarch/ggml_v2:[0-9]+: ";

// Builds a new graph from `out` on each call, so computing the same tensor again reruns its
// operations. Tests rely on this to repeat one tensor with several thread counts and to see inputs
// changed between calls.
void compute(ggml_v2_context * ctx, ggml_v2_tensor * out, int n_threads) {
    ggml_v2_cgraph gf = ggml_v2_build_forward(out);
    gf.n_threads = n_threads;
    ggml_v2_graph_compute(ctx, &gf);
}

// The values a contiguous tensor holds: block types through the active
// layout's dequantizer.
std::vector<float> floats(const ggml_v2_tensor * t) {
    // Both branches read by flat index and ignore strides, so a transposed or gapped tensor must
    // not be passed. A block tensor must be read under the same layout switch it was written with,
    // because the dequantizer is looked up at the time of the call.
    std::vector<float> v(ggml_v2_nelements(t));
    if (ggml_v2_is_quantized(t->type)) {
        ggml_v2::active_quantize_fns(t->type).dequantize_row(t->data, v.data(), (int) v.size());
        return v;
    }
    for (size_t i = 0; i < v.size(); i++) {
        v[i] = ggml_v2_get_f32_1d(t, (int) i);
    }
    return v;
}

// The layout switch is global state that outlives a test. The fixture saves it before each test
// and puts it back afterwards, even when an ASSERT leaves the body early, so no test inherits the
// layout another one chose.
class V2Copy : public ::testing::Test {
  protected:
    void SetUp() override { saved_ = GetQuantsUnshuffled(); }
    void TearDown() override { SetQuantsUnshuffled(saved_); }
    int saved_ = 0;
};

TEST_F(V2Copy, SameTypeBlocksAndRowsCopyBitForBit) {
    v2_context ctx(1 << 20);
    ggml_v2_tensor * q = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_Q4_0, 64);
    // An arbitrary byte pattern rather than quantized values: a same-type copy must move the bytes
    // without decoding them. The step of 7 is odd, so no byte value recurs within 256 bytes and a
    // misplaced block would show.
    for (size_t i = 0; i < ggml_v2_nbytes(q); i++) {
        ((uint8_t *) q->data)[i] = (uint8_t) (i * 7 + 3);
    }
    ggml_v2_tensor * q2 = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_Q4_0, 64);
    compute(ctx, ggml_v2_cpy(ctx, q, q2), 2);
    EXPECT_EQ(0, memcmp(q->data, q2->data, ggml_v2_nbytes(q)));

    // F32 to F16 and back, contiguous
    const std::vector<float> xv = random_values(24, 3);
    ggml_v2_tensor * x = v2_f32(ctx, { 6, 4 }, xv);
    ggml_v2_tensor * h = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, 6, 4);
    ggml_v2_tensor * back = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 6, 4);
    // The inner copy is the source of the outer one, so a single graph runs F32 to F16 and then
    // F16 to F32. The results land in the storage of `h` and `back`, which is why those are read
    // below.
    compute(ctx, ggml_v2_cpy(ctx, ggml_v2_cpy(ctx, x, h), back), 3);
    for (int i = 0; i < 24; i++) {
        EXPECT_EQ(((ggml_v2_fp16_t *) h->data)[i], ggml_v2_fp32_to_fp16(xv[i]));
        // Exact comparison is right here: the rounding happens once, on the way to F16, and every
        // finite half value is representable as a float.
        EXPECT_EQ(((float *) back->data)[i], ggml_v2_fp16_to_fp32(ggml_v2_fp32_to_fp16(xv[i])));
    }
}

TEST_F(V2Copy, ViewsAndReshapesFollowTheSourceElementOrder) {
    v2_context ctx(1 << 20);
    std::vector<float> xv(24);
    // Distinct values, so an element in the wrong place can be traced to its source position.
    for (int i = 0; i < 24; i++) {
        xv[i] = (float) i;
    }
    ggml_v2_tensor * x = v2_f32(ctx, { 6, 4 }, xv);
    // CONT of a transposed view copies element by element
    ggml_v2_tensor * t = ggml_v2_cont(ctx, ggml_v2_transpose(ctx, x));
    // CPY of the transposed view {4, 6} into {8, 3}: the same order, reshaped
    ggml_v2_tensor * r = ggml_v2_cpy(ctx, ggml_v2_transpose(ctx, x), ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 8, 3));
    // CPY of an F16 row of 10 values into a {5, 2} view of an {8, 2} tensor
    ggml_v2_tensor * h = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F16, 10);
    for (int i = 0; i < 10; i++) {
        ((ggml_v2_fp16_t *) h->data)[i] = ggml_v2_fp32_to_fp16((float) i);
    }
    ggml_v2_tensor * big = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, 8, 2);
    // The -1 fill marks cells outside the view. The small integers copied in are exact in F16, so
    // the final comparison needs no tolerance.
    ggml_v2_set_f32(big, -1.0f);
    // The view keeps the parent's row stride of 8 elements but is 5 wide, leaving a gap of 3 cells
    // after each row that the copy must step over.
    ggml_v2_tensor * view = ggml_v2_view_2d(ctx, big, 5, 2, big->nb[1], 0);
    for (int threads : { 1, 3 }) {
        compute(ctx, t, threads);
        compute(ctx, r, threads);
        compute(ctx, ggml_v2_cpy(ctx, h, view), threads);
        std::vector<float> transposed(24);
        for (int i1 = 0; i1 < 6; i1++) {
            for (int i0 = 0; i0 < 4; i0++) {
                // Element (i0, i1) of the transposed view is element (i1, i0) of x. For i0 = 2, i1
                // = 1, transposed[6] is xv[13], which is 13.
                transposed[i1 * 4 + i0] = xv[i0 * 6 + i1];
            }
        }
        EXPECT_EQ(floats(t), transposed);
        // The {8, 3} result has other row lengths but the same flat sequence: its first row holds
        // 0, 6, 12, 18, 1, 7, 13, 19, crossing the source's rows of 4.
        EXPECT_EQ(floats(r), transposed);
        // The ten source values fill the view row by row, 0 to 4 and then 5 to 9, and the -1 cells
        // survive the single-threaded and the three-threaded run.
        const std::vector<float> want_big = { 0, 1, 2, 3, 4, -1, -1, -1, 5, 6, 7, 8, 9, -1, -1, -1 };
        EXPECT_EQ(floats(big), want_big);
    }
}

// Quantizing copies: each row of the source through the active layout's
// fast quantizer, from F32 directly and from F16 through a scratch row.
TEST_F(V2Copy, CopiesIntoBlockTypesQuantizeEveryRowInTheActiveLayout) {
    // Q4_2 and Q4_3 are listed with the legacy layout alone; the next test shows that a copy into
    // Q4_2 stops under the new one.
    const struct { ggml_v2_type type; int unshuffled; } cases[] = {
        { GGML_V2_TYPE_Q4_0, 1 }, { GGML_V2_TYPE_Q4_1, 1 }, { GGML_V2_TYPE_Q5_0, 1 }, { GGML_V2_TYPE_Q5_1, 1 },
        { GGML_V2_TYPE_Q8_0, 1 }, { GGML_V2_TYPE_Q4_0, 0 }, { GGML_V2_TYPE_Q4_1, 0 }, { GGML_V2_TYPE_Q4_2, 0 },
        { GGML_V2_TYPE_Q4_3, 0 }, { GGML_V2_TYPE_Q5_0, 0 }, { GGML_V2_TYPE_Q5_1, 0 }, { GGML_V2_TYPE_Q8_0, 0 },
    };
    // Five rows do not divide evenly among three threads, so the split has to handle unequal
    // shares.
    const int K = 64, R = 5;
    const std::vector<float> xv = random_values((size_t) K * R, 9);
    std::vector<float> xh(xv.size());
    for (size_t i = 0; i < xv.size(); i++) {
        // The F16 source has already lost precision, so its expected blocks must be quantized from
        // the rounded values, not from xv.
        xh[i] = ggml_v2_fp16_to_fp32(ggml_v2_fp32_to_fp16(xv[i]));
    }
    for (const auto & c : cases) {
        SCOPED_TRACE(std::string(ggml_v2_type_name(c.type)) + (c.unshuffled ? " new" : " legacy"));
        // The switch must be set before the functions are fetched, since the lookup depends on the
        // active layout.
        SetQuantsUnshuffled(c.unshuffled);
        const ggml_v2_quantize_fns_t fns = ggml_v2::active_quantize_fns(c.type);
        // Multiplies before dividing so that whole blocks are counted: with 32-value blocks, 320
        // elements make 10 blocks, 2 to a row.
        std::vector<uint8_t> want_f32(ggml_v2_type_size(c.type) * K * R / ggml_v2_blck_size(c.type));
        std::vector<uint8_t> want_f16(want_f32.size());
        const size_t rs = want_f32.size() / R;
        for (int r = 0; r < R; r++) {
            fns.quantize_row(xv.data() + r * K, want_f32.data() + r * rs, K);
            fns.quantize_row(xh.data() + r * K, want_f16.data() + r * rs, K);
        }
        for (int threads : { 1, 3 }) {
            // A new context per thread count gives the second run its own destinations, so it
            // cannot pass on bytes left by the first.
            v2_context ctx(1 << 20);
            ggml_v2_tensor * x = v2_f32(ctx, { K, R }, xv);
            ggml_v2_tensor * h = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, K, R);
            ggml_v2_fp32_to_fp16_row(xv.data(), (ggml_v2_fp16_t *) h->data, xv.size());
            ggml_v2_tensor * qa = ggml_v2_cpy(ctx, x, ggml_v2_new_tensor_2d(ctx, c.type, K, R));
            ggml_v2_tensor * qb = ggml_v2_cpy(ctx, h, ggml_v2_new_tensor_2d(ctx, c.type, K, R));
            compute(ctx, qa, threads);
            compute(ctx, qb, threads);
            EXPECT_EQ(0, memcmp(qa->data, want_f32.data(), want_f32.size()));
            EXPECT_EQ(0, memcmp(qb->data, want_f16.data(), want_f16.size()));
        }
    }
}

TEST_F(V2Copy, CopiesTheLayoutCannotMakeStop) {
    v2_context ctx(1 << 20);
    // The kernel is called directly as the sole thread (ith is 0, nth is 1), without building a
    // graph.
    ggml_v2_compute_params params = {};
    params.type = GGML_V2_TASK_COMPUTE;
    params.nth  = 1;
    ggml_v2_tensor * q = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_Q4_0, 64);
    ggml_v2_tensor * f = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 64);
    EXPECT_ASSERT_DEATH(ggml_v2::compute_forward_dup(&params, q, f), kPrefix + "false");
    // Needed before the Q4_2 call: under the legacy layout that copy is valid, as the cases above
    // show.
    SetQuantsUnshuffled(1);
    ggml_v2_tensor * q42 = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_Q4_2, 64);
    EXPECT_ASSERT_DEATH(ggml_v2::compute_forward_dup(&params, f, q42), kPrefix + "false");
}

// a + b for every src0 type: block rows dequantized, added in float and
// quantized again with the active layout's fast quantizer.
TEST_F(V2Copy, AddAndAdd1ForEveryType) {
    const struct { ggml_v2_type type; int unshuffled; } cases[] = {
        { GGML_V2_TYPE_F32, 1 },  { GGML_V2_TYPE_F16, 1 },  { GGML_V2_TYPE_Q4_0, 1 }, { GGML_V2_TYPE_Q4_1, 1 },
        { GGML_V2_TYPE_Q5_0, 1 }, { GGML_V2_TYPE_Q5_1, 1 }, { GGML_V2_TYPE_Q8_0, 1 }, { GGML_V2_TYPE_Q4_0, 0 },
        { GGML_V2_TYPE_Q4_1, 0 }, { GGML_V2_TYPE_Q4_2, 0 }, { GGML_V2_TYPE_Q4_3, 0 }, { GGML_V2_TYPE_Q5_0, 0 },
        { GGML_V2_TYPE_Q5_1, 0 }, { GGML_V2_TYPE_Q8_0, 0 },
    };
    const int K = 32, R = 4;
    const std::vector<float> av = random_values((size_t) K * R, 13), bv = random_values((size_t) K * R, 14);
    // 5/8 is exact in binary, so the scalar itself adds no rounding error.
    const float v = 0.625f;
    for (const auto & c : cases) {
        SCOPED_TRACE(std::string(ggml_v2_type_name(c.type)) + (c.unshuffled ? " new" : " legacy"));
        SetQuantsUnshuffled(c.unshuffled);
        v2_context ctx(1 << 20);
        ggml_v2_tensor * a = ggml_v2_new_tensor_2d(ctx, c.type, K, R);
        std::vector<float> held(av.size()), sum(av.size()), sum1(av.size());
        std::vector<uint8_t> want(ggml_v2_nbytes(a)), want1(ggml_v2_nbytes(a));
        if (c.type == GGML_V2_TYPE_F32) {
            memcpy(a->data, av.data(), want.size());
        } else if (c.type == GGML_V2_TYPE_F16) {
            ggml_v2_fp32_to_fp16_row(av.data(), (ggml_v2_fp16_t *) a->data, av.size());
        } else {
            ggml_v2::active_quantize_fns(c.type).quantize_row(av.data(), a->data, (int) av.size());
        }
        // The sums start from what `a` really holds after conversion, not from av, because F16 and
        // block types have already rounded the input. The layout set above must still be active
        // here.
        held = floats(a);
        for (size_t i = 0; i < av.size(); i++) {
            sum[i] = held[i] + bv[i];
            sum1[i] = held[i] + v;
        }
        if (c.type == GGML_V2_TYPE_F32) {
            memcpy(want.data(), sum.data(), want.size());
            memcpy(want1.data(), sum1.data(), want.size());
        } else if (c.type == GGML_V2_TYPE_F16) {
            ggml_v2_fp32_to_fp16_row(sum.data(), (ggml_v2_fp16_t *) want.data(), sum.size());
            ggml_v2_fp32_to_fp16_row(sum1.data(), (ggml_v2_fp16_t *) want1.data(), sum1.size());
        } else {
            const ggml_v2_quantize_fns_t fns = ggml_v2::active_quantize_fns(c.type);
            // Expected blocks are made row by row, the unit in which the kernel quantizes its
            // sums, and compared byte for byte.
            for (int r = 0; r < R; r++) {
                const size_t rs = want.size() / R;
                fns.quantize_row(sum.data() + r * K, want.data() + r * rs, K);
                fns.quantize_row(sum1.data() + r * K, want1.data() + r * rs, K);
            }
        }
        ggml_v2_tensor * y = ggml_v2_add(ctx, a, v2_f32(ctx, { K, R }, bv));
        compute(ctx, y, 3);
        EXPECT_EQ(0, memcmp(y->data, want.data(), want.size()));
        if (c.type != GGML_V2_TYPE_Q4_2 && c.type != GGML_V2_TYPE_Q4_3) { // ADD1 takes neither
            ggml_v2_tensor * y1 = ggml_v2_add1(ctx, a, ggml_v2_new_f32(ctx, v));
            compute(ctx, y1, 3);
            EXPECT_EQ(0, memcmp(y1->data, want1.data(), want1.size()));
        }
    }

    v2_context ctx(1 << 20);
    ggml_v2_compute_params params = {};
    // The calls below must stop even for an INIT task, so the type and shape checks cannot be left
    // to the compute phase.
    params.type = GGML_V2_TASK_INIT;
    params.nth  = 1;
    ggml_v2_tensor * s = ggml_v2_new_f32(ctx, 1.0f);
    ggml_v2_tensor * q42 = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_Q4_2, 32);
    ggml_v2_tensor * q81 = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_Q8_1, 32);
    ggml_v2_tensor * f = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 32);
    EXPECT_ASSERT_DEATH(ggml_v2::compute_forward_add1(&params, q42, s, q42), kPrefix + "false");
    EXPECT_ASSERT_DEATH(ggml_v2::compute_forward_add(&params, q81, f, q81), kPrefix + "false");
    ggml_v2_tensor * g = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 16);
    // Here the types are fine but 32 elements meet 16, so the shape condition is what stops the
    // call. The parentheses are escaped because the text is a regular expression.
    EXPECT_ASSERT_DEATH(ggml_v2::compute_forward_add(&params, f, g, f),
                        kPrefix + "ggml_v2_are_same_shape\\(src0, src1\\) && ggml_v2_are_same_shape\\(src0, dst\\)");
}

TEST_F(V2Copy, GetRowsOfEachTypeAndTheirIndexChecks) {
    const struct { ggml_v2_type type; int unshuffled; } cases[] = {
        { GGML_V2_TYPE_F32, 1 },  { GGML_V2_TYPE_F16, 1 },  { GGML_V2_TYPE_Q4_0, 1 }, { GGML_V2_TYPE_Q4_1, 1 },
        { GGML_V2_TYPE_Q5_0, 1 }, { GGML_V2_TYPE_Q5_1, 1 }, { GGML_V2_TYPE_Q8_0, 1 }, { GGML_V2_TYPE_Q4_0, 0 },
        { GGML_V2_TYPE_Q4_1, 0 }, { GGML_V2_TYPE_Q4_2, 0 }, { GGML_V2_TYPE_Q4_3, 0 }, { GGML_V2_TYPE_Q5_0, 0 },
        { GGML_V2_TYPE_Q5_1, 0 }, { GGML_V2_TYPE_Q8_0, 0 },
    };
    const int K = 64, R = 4;
    const std::vector<float> xv = random_values((size_t) K * R, 17);
    for (const auto & c : cases) {
        SCOPED_TRACE(std::string(ggml_v2_type_name(c.type)) + (c.unshuffled ? " new" : " legacy"));
        SetQuantsUnshuffled(c.unshuffled);
        v2_context ctx(1 << 20);
        ggml_v2_tensor * x = ggml_v2_new_tensor_2d(ctx, c.type, K, R);
        ggml_v2_tensor * x32 = v2_f32(ctx, { K, R }, xv);
        // Fills x through the copy kernel, which quantizes in the layout just selected. What x
        // then holds is read back below, so conversion loss does not affect the comparison.
        compute(ctx, ggml_v2_cpy(ctx, x32, x), 1);
        ggml_v2_tensor * idx = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I32, 3);
        // Out of order and with a repeat, so gathering must follow the index list and not the
        // source order.
        const int32_t rows[3] = { 2, 0, 2 };
        memcpy(idx->data, rows, sizeof(rows));
        ggml_v2_tensor * y = ggml_v2_get_rows(ctx, x, idx);
        compute(ctx, y, 2);
        // each gathered row equals the whole row of the source read back
        const std::vector<float> held = floats(x);
        for (int i = 0; i < 3; i++) {
            for (int j = 0; j < K; j++) {
                // For i = 0 the index is 2, so y[0 + j] must equal held[128 + j]. ASSERT ends the
                // test at the first mismatch instead of reporting up to 192 of them.
                ASSERT_EQ(((float *) y->data)[i * K + j], held[rows[i] * K + j]) << i << "," << j;
            }
        }
    }
    v2_context ctx(1 << 20);
    ggml_v2_tensor * x = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 4, 3);
    ggml_v2_tensor * idx = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I32, 2);
    ggml_v2_tensor * y = ggml_v2_get_rows(ctx, x, idx);
    // With 3 rows, -1 lies just below the range and 3 just above it. The low byte of 258 is 2, a
    // valid row, so it is refused only if the index is compared at full width. The valid 0 in
    // front makes the check reach the second entry.
    for (int32_t bad : { -1, 3, 258 }) {
        const int32_t rows[2] = { 0, bad };
        memcpy(idx->data, rows, sizeof(rows));
        EXPECT_ASSERT_DEATH(compute(ctx, y, 1), kPrefix + "r >= 0 && r < rows");
    }
    ggml_v2_compute_params params = {};
    params.type = GGML_V2_TASK_INIT;
    params.nth  = 1;
    // An I32 source has no row reader, so the call stops on its type before any index matters.
    ggml_v2_tensor * i32 = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_I32, 4, 3);
    EXPECT_ASSERT_DEATH(ggml_v2::compute_forward_get_rows(&params, i32, idx, y), kPrefix + "false");
}

TEST_F(V2Copy, GetRowsBackAccumulatesRepeatedIndices) {
    v2_context ctx(1 << 20);
    ggml_v2_tensor * g = v2_f32(ctx, { 3, 2 }, { 1, 2, 3, 10, 20, 30 });
    ggml_v2_tensor * start = v2_f32(ctx, { 3, 4 }, std::vector<float>(12, 0.5f));
    ggml_v2_tensor * idx = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I32, 2);
    ((int32_t *) idx->data)[0] = 1;
    ((int32_t *) idx->data)[1] = 1;
    ggml_v2_tensor * y = ggml_v2_get_rows_back(ctx, g, idx, start);
    // Both gradient rows go to row 1, so they must add up rather than overwrite, also with three
    // threads: 0.5 + 1 + 10 = 11.5 in its first column. The other rows keep the 0.5 they started
    // with.
    compute(ctx, y, 3);
    const std::vector<float> want = { 0.5f, 0.5f, 0.5f, 11.5f, 22.5f, 33.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f };
    EXPECT_EQ(floats(y), want);
    ((int32_t *) idx->data)[1] = 4;
    // Index 4 is the first past the four rows. The indices are read when the graph runs, so
    // changing the data under the existing `y` is enough.
    EXPECT_ASSERT_DEATH(compute(ctx, y, 1), kPrefix + "r >= 0 && r < rows");
}

TEST_F(V2Copy, SetAndAccWriteTheirWindowOnly) {
    v2_context ctx(1 << 20);
    ggml_v2_tensor * zero = v2_f32(ctx, { 4 }, { 0, 0, 0, 0 });
    ggml_v2_tensor * ab = v2_f32(ctx, { 2 }, { 7, 9 });
    // The last four arguments are three strides and an offset, in bytes. Offset 4 is element 1, so
    // 7 and 9 land in elements 1 and 2.
    ggml_v2_tensor * set = ggml_v2_set(ctx, zero, ab, 16, 16, 16, 4);
    compute(ctx, set, 2);
    EXPECT_EQ(floats(set), (std::vector<float>{ 0, 7, 9, 0 }));
    // The result has its own storage; the source must stay as it was.
    EXPECT_EQ(floats(zero), (std::vector<float>{ 0, 0, 0, 0 }));

    ggml_v2_tensor * base = v2_f32(ctx, { 4 }, { 1, 2, 3, 4 });
    // The same window as for SET, but the values are added: 2 + 1 and 3 + 1 in the middle, with
    // both ends passed through.
    ggml_v2_tensor * acc = ggml_v2_acc(ctx, base, v2_f32(ctx, { 2 }, { 1, 1 }), 16, 16, 16, 4);
    compute(ctx, acc, 3);
    EXPECT_EQ(floats(acc), (std::vector<float>{ 1, 3, 4, 4 }));
    EXPECT_EQ(floats(base), (std::vector<float>{ 1, 2, 3, 4 }));

    // a 2 x 2 window of a 4 x 3 matrix, rows 16 bytes apart, from element 5
    ggml_v2_tensor * m = v2_f32(ctx, { 4, 3 }, std::vector<float>(12, 0.0f));
    // Byte 20 is element 5, and the second window row starts 16 bytes later at byte 36, element 9.
    // The window thus covers elements 5, 6, 9 and 10.
    ggml_v2_tensor * w = ggml_v2_set(ctx, m, v2_f32(ctx, { 2, 2 }, { 1, 2, 3, 4 }), 16, 32, 32, 20);
    compute(ctx, w, 2);
    EXPECT_EQ(floats(w), (std::vector<float>{ 0, 0, 0, 0, 0, 1, 2, 0, 0, 3, 4, 0 }));

    // Building the tensor succeeds; the bound is tested at compute time. The first value at byte
    // 12 fits in the 16-byte destination, while the second is at 12 + 4 = 16, which is not below
    // 16.
    ggml_v2_tensor * past = ggml_v2_set(ctx, zero, ab, 16, 16, 16, 12); // the last value at byte 16
    EXPECT_ASSERT_DEATH(compute(ctx, past, 1),
                        kPrefix + "offset \\+ im0\\*nb0 \\+ im1\\*nb1 \\+ im2\\*nb2 \\+ im3\\*nb3 < ggml_v2_nbytes\\(dst\\)");
}

} // namespace

namespace {

// Strides of 2 GiB and more address their elements in 64 bits (no memory
// behind the record: only the computed addresses are compared).
TEST(V2Offsets, StridesBeyondTwoGibibytesAddressInSixtyFourBits) {
    ggml_v2_tensor t = {};
    static char base;
    t.data  = &base;
    t.nb[0] = 4;
    // The cast comes before the shift because 3 << 30 does not fit in an int. The strides are 3
    // GiB, 10 GiB and 1 TiB.
    t.nb[1] = (size_t) 3 << 30;
    t.nb[2] = (size_t) 5 << 31;
    t.nb[3] = (size_t) 1 << 40;
    const char * p = ggml_v2::element_at(&t, 7, 1, 2, 1);
    // The sum is 7 * 4 bytes plus one 3 GiB step, two of 10 GiB and one of 1 TiB. In 32 bits the
    // last two terms would vanish and 3 GiB would turn negative if signed.
    EXPECT_EQ((uint64_t) (p - &base), 28u + (3ull << 30) + (10ull << 31) + (1ull << 40));
}

} // namespace
