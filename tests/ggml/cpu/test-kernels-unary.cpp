// The UNARY kernel against numpy for all twelve activations over the
// layouts each accepts, bit for bit across thread counts; the table-lookup
// rows against their scalar references; edge values and assertions.

#include "test-kernels-common.h"

using namespace lantern_test;
using namespace GGML_NS;

namespace {

// numpy forms: $a is the input; half() rounds to half precision. The table
// activations are evaluated as the tables are filled, in double precision
// where single precision would fuse, then rounded to half.
const char * GELU_NP =
    "$x = half($a)\n"
    "$t = f32($x.astype(np.float64) * $x * 0.044715 + 1.0)\n"
    "$u = ($x * np.float32(0.7978846)) * $t\n"
    "$g = half((f32(np.tanh($u.astype(np.float64))) + np.float32(1)) * ($x * np.float32(0.5)))\n"
    "$out = np.where($a <= -10, np.float32(0), np.where($a >= 10, $a, $g))";
// This is x times the sigmoid of 1.702 * x. The exponential is taken in double and rounded to
// single; only the final product is rounded to half.
const char * GELU_QUICK_NP =
    "$x = half($a)\n"
    "$e = f32(np.exp(($x * np.float32(-1.702)).astype(np.float64)))\n"
    "$out = half((np.float32(1) / ($e + np.float32(1))) * $x)";
const char * SILU_NP =
    "$x = half($a)\n"
    "$out = half($x / (f32(np.exp(-$x.astype(np.float64))) + np.float32(1)))";
// The line is the clamp of (x + 3) / 6 to 0..1. It ends in a newline because the specs append
// their own $out line to it.
const char * HARD_NP = "$t = np.minimum(np.maximum(($a + np.float32(3)) * np.float32(1.0 / 6.0), np.float32(0)), np.float32(1))\n";

// Both tolerances at 0 demand exact results. Where they are not 0, rtol scales with the value and
// atol covers results near zero.
struct unary_spec {
    ggml_unary_op op;
    bool          table;  // split over threads, needs adjacent elements
    float         lo, hi;
    std::string   numpy;
    double        rtol, atol;
};

TEST(KernelsUnary, AgainstNumpy) {
    // The ranges cross the points where a form changes: 0 for the signs, -3 and 3 for the hard
    // pair, -10 and 10 for GELU. A tolerance of 2.4e-7 is about two single-precision epsilons, and
    // 1e-3 about one step of half precision (2^-10). ELU also needs an absolute part because
    // exp(x) - 1 cancels near 0.
    const unary_spec specs[] = {
        { GGML_UNARY_OP_ABS,  false, -3, 3, "$out = np.abs($a)", 0, 0 },
        { GGML_UNARY_OP_SGN,  false, -3, 3, "$out = np.sign($a)", 0, 0 },
        { GGML_UNARY_OP_NEG,  false, -3, 3, "$out = -$a", 0, 0 },
        { GGML_UNARY_OP_STEP, false, -3, 3, "$out = ($a > 0).astype(np.float32)", 0, 0 },
        { GGML_UNARY_OP_TANH, false, -4, 4, "$out = f32(np.tanh($a.astype(np.float64)))", 2.4e-7, 0 },
        { GGML_UNARY_OP_ELU,  false, -4, 4,
          "$out = np.where($a > 0, $a, f32(np.exp($a.astype(np.float64))) - np.float32(1))", 2.4e-7, 1e-7 },
        { GGML_UNARY_OP_RELU, false, -3, 3, "$out = np.maximum($a, np.float32(0))", 0, 0 },
        { GGML_UNARY_OP_GELU, true, -12, 12, GELU_NP, 1e-3, 1e-6 },
        { GGML_UNARY_OP_GELU_QUICK, true, -8, 8, GELU_QUICK_NP, 1e-3, 1e-6 },
        { GGML_UNARY_OP_SILU, true, -8, 8, SILU_NP, 1e-3, 1e-6 },
        { GGML_UNARY_OP_HARDSWISH, false, -5, 5, std::string(HARD_NP) + "$out = $a * $t", 0, 0 },
        { GGML_UNARY_OP_HARDSIGMOID, false, -5, 5, std::string(HARD_NP) + "$out = $t", 0, 0 },
    };

    std::vector<kernel_case> cases;
    // the second shape has fewer rows than threads: the split activations
    // then divide the rows' values among them
    const int64_t shapes[][4] = { { 43, 5, 3, 2 }, { 301, 2, 1, 1 } };
    for (const unary_spec & u : specs) {
        for (const auto & ne : shapes) {
            // An extent of 2 marks the second shape. The activations that are not split over
            // threads gain nothing from it.
            if (!u.table && ne[1] == 2) {
                continue;
            }
            for (layout l : { layout::contiguous, layout::row_gaps, layout::plane_gaps, layout::transposed, layout::permuted }) {
                // The table activations need the elements of a row side by side; Assertions checks
                // that GELU refuses a transposed source.
                if (u.table && l != layout::contiguous && l != layout::row_gaps) {
                    continue;
                }
                for (bool inplace : { false, true }) {
                    if (inplace && l == layout::transposed) {
                        continue;
                    }
                    kernel_case kc;
                    kc.name  = std::string(ggml_unary_op_name(u.op)) + " " + shape_str(ne) + " " + layout_name(l) +
                               (inplace ? " in place" : "");
                    kc.fn    = ggml_compute_unary;
                    kc.split = u.table;
                    kc.rtol  = u.rtol;
                    kc.atol  = u.atol;
                    // Copying ne copies the whole array of four, since it refers to an array and
                    // not a pointer. The copies must outlive the loops, because run_cases calls
                    // this later.
                    kc.build = [u, l, ne, inplace](ggml_context * ctx, numpy_batch & o, const std::string & p, std::mt19937 & rng) {
                        ggml_tensor * a = new_filled(ctx, GGML_TYPE_F32, ne, l, u.lo, u.hi, rng);
                        ggml_tensor * node = inplace ? new_inplace_node(ctx, GGML_OP_UNARY, a, { a })
                                                     : new_node(ctx, GGML_OP_UNARY, GGML_TYPE_F32, ne, { a },
                                                                l == layout::row_gaps ? l : layout::contiguous);
                        // One kernel serves all activations and picks the branch from this
                        // parameter.
                        set_op_params_i32(node, 0, u.op);
                        o.input(p + "a", a);
                        o.code(subst(u.numpy, p));
                        return node;
                    };
                    cases.push_back(kc);
                }
            }
        }
    }
    run_cases(cases);
}

TEST(KernelsUnary, TableRowsMatchReferences) {
    // This test has no fixture to do the setup, and both versions of each row function depend on
    // the filled tables.
    ensure_initialized();
    std::mt19937 rng(11);
    struct { void (*fast)(int, float *, const float *); void (*ref)(int, float *, const float *); } rows[] = {
        { ggml_vec_gelu_f32, ggml_vec_gelu_f32_ref },
        { ggml_vec_gelu_quick_f32, ggml_vec_gelu_quick_f32_ref },
        { ggml_vec_silu_f32, ggml_vec_silu_f32_ref },
    };
    for (int n : { 0, 1, 7, 8, 9, 63, 64, 200 }) {
        std::vector<float> x = uniform(n, -15.0f, 15.0f, rng);
        // Besides the cutoffs at -10 and 10, this holds the largest finite half (65504) and a
        // value that becomes 0 in half precision (1e-8). -9.999 lies inside the cutoff but rounds
        // to -10 as a half.
        const float special[] = { -10.0f, 10.0f, -0.0f, 0.0f, INFINITY, -INFINITY, NAN, 65504.0f, 1e-8f, -9.999f };
        // Every third element is special, so ordinary values stand next to them. Seven elements
        // get only the first three specials; all ten appear from n = 28 on.
        for (int i = 0; i < n; i++) {
            if (i % 3 == 0) {
                x[i] = special[(i / 3) % 10];
            }
        }
        for (auto & r : rows) {
            std::vector<float> a(n), b(n);
            r.fast(n, a.data(), x.data());
            r.ref(n, b.data(), x.data());
            // Compared as bits because the inputs include NaN, which is not equal to itself.
            EXPECT_TRUE(same_bits(a, b)) << n;
        }
    }
}

struct KernelsUnaryEdge : ::testing::Test {
    context_holder ctx{ 1u << 20 };
    void SetUp() override { ensure_initialized(); }

    // Runs one value through the whole kernel on a single thread. Each call adds two tensors to
    // the fixture's context, where they stay until the test ends.
    float apply(ggml_unary_op op, float x) {
        const int64_t ne[4] = { 1, 1, 1, 1 };
        ggml_tensor * a = new_tensor(ctx, GGML_TYPE_F32, ne);
        set_values(a, { x });
        ggml_tensor * node = new_node(ctx, GGML_OP_UNARY, GGML_TYPE_F32, ne, { a });
        set_op_params_i32(node, 0, op);
        run_kernel(ggml_compute_unary, node, 1);
        return values(node)[0];
    }
};

TEST_F(KernelsUnaryEdge, Values) {
    // The cutoffs themselves belong to the outer branches: -10 gives exactly 0, and from 10 on the
    // input passes through unrounded, as 12.5 does below.
    EXPECT_EQ(apply(GGML_UNARY_OP_GELU, -10.0f), 0.0f);
    EXPECT_EQ(apply(GGML_UNARY_OP_GELU, 10.0f), 10.0f);
    EXPECT_EQ(apply(GGML_UNARY_OP_GELU, 12.5f), 12.5f);
    // The table stores halves, which are 1/2048 apart between 0.5 and 1. GELU of 1 is about
    // 0.84119, and the nearest entry is 1723/2048 = 0.84130859375.
    EXPECT_EQ(apply(GGML_UNARY_OP_GELU, 1.0f), 0.84130859375f);
    EXPECT_EQ(apply(GGML_UNARY_OP_SILU, 1.0f), 0.73095703125f);
    EXPECT_EQ(apply(GGML_UNARY_OP_SILU, -1.0f), -0.26904296875f);
    EXPECT_EQ(apply(GGML_UNARY_OP_GELU_QUICK, 1.0f), 0.845703125f);

    const float sgn0 = apply(GGML_UNARY_OP_SGN, -0.0f);
    EXPECT_EQ(sgn0, 0.0f);
    // 0.0 and -0.0 compare equal, so the sign needs its own check.
    EXPECT_FALSE(std::signbit(sgn0));
    EXPECT_EQ(apply(GGML_UNARY_OP_SGN, -2.0f), -1.0f);
    EXPECT_EQ(apply(GGML_UNARY_OP_STEP, 0.0f), 0.0f);
    EXPECT_EQ(apply(GGML_UNARY_OP_RELU, -0.5f), 0.0f);
    EXPECT_EQ(apply(GGML_UNARY_OP_ELU, -1.0f), expf(-1.0f) - 1.0f);
    // Negating must flip the sign bit; computing 0 - x would give +0 here.
    EXPECT_TRUE(std::signbit(apply(GGML_UNARY_OP_NEG, 0.0f)));
    EXPECT_FALSE(std::signbit(apply(GGML_UNARY_OP_ABS, -0.0f)));

    EXPECT_EQ(apply(GGML_UNARY_OP_HARDSWISH, -3.0f), 0.0f);
    EXPECT_EQ(apply(GGML_UNARY_OP_HARDSWISH, 3.0f), 3.0f);
    // (1 + 3) / 6 written with the single-precision sixth and in the order of the numpy form,
    // because the comparison is exact.
    EXPECT_EQ(apply(GGML_UNARY_OP_HARDSWISH, 1.0f), 1.0f * (4.0f * 0.16666667f));
    EXPECT_EQ(apply(GGML_UNARY_OP_HARDSIGMOID, 0.0f), 0.5f);
}

TEST_F(KernelsUnaryEdge, TableActivationsSplitRowsInBlocks) {
    // 10 rows on 4 threads: rows 0-2, 3-5, 6-8 and 9
    const int64_t ne[4] = { 3, 10, 1, 1 };
    ggml_tensor * a = new_tensor(ctx, GGML_TYPE_F32, ne);
    set_values(a, std::vector<float>(30, 1.0f));
    ggml_tensor * node = new_node(ctx, GGML_OP_UNARY, GGML_TYPE_F32, ne, { a });
    set_op_params_i32(node, 0, GGML_UNARY_OP_GELU);
    // The block is 10 / 4 rounded up, that is 3 rows, which leaves a single row for the last
    // thread.
    const int want_first[4] = { 0, 3, 6, 9 }, want_end[4] = { 3, 6, 9, 10 };
    for (int ith = 0; ith < 4; ith++) {
        // Refilled before each thread's turn, so rows written by the previous one cannot pass for
        // this one's. GELU of 1 is never -1, so untouched rows stand out.
        set_values(node, std::vector<float>(30, -1.0f));
        // Parameters are made by hand so that one thread's share runs alone.
        ggml_compute_params p = { GGML_TASK_TYPE_COMPUTE, ith, 4, 0, nullptr };
        ggml_compute_unary(&p, node);
        const std::vector<float> v = values(node);
        for (int r = 0; r < 10; r++) {
            const bool mine = r >= want_first[ith] && r < want_end[ith];
            EXPECT_EQ(v[r * 3], mine ? 0.84130859375f : -1.0f) << "thread " << ith << " row " << r;
        }
    }
}

TEST_F(KernelsUnaryEdge, Assertions) {
    const int64_t ne[4] = { 4, 3, 1, 1 };
    ggml_tensor * a  = new_tensor(ctx, GGML_TYPE_F32, ne);
    ggml_tensor * h  = new_tensor(ctx, GGML_TYPE_F16, ne);
    ggml_tensor * at = new_tensor(ctx, GGML_TYPE_F32, ne, layout::transposed);
    // The activation is a plain int so that values outside the enum, such as -1, can be passed.
    auto node = [&](ggml_tensor * src, int op, ggml_type type = GGML_TYPE_F32) {
        ggml_tensor * n = new_node(ctx, GGML_OP_UNARY, type, ne, { src });
        set_op_params_i32(n, 0, op);
        return n;
    };
    ggml_compute_params init = { GGML_TASK_TYPE_INIT, 0, 1, 0, nullptr };

    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_unary, node(a, GGML_UNARY_OP_COUNT), 1), "false");
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_unary, node(a, -1), 1), "false");
    EXPECT_ASSERT_DEATH(ggml_compute_unary(&init, node(h, GGML_UNARY_OP_ABS)), "false");
    // ABS and the other unsplit activations accept this transposed layout, so the refusal belongs
    // to the table branch.
    EXPECT_ASSERT_DEATH(ggml_compute_unary(&init, node(at, GGML_UNARY_OP_GELU)),
                        "ggml_is_contiguous_except_dim_1\\(src0\\)");
    EXPECT_ASSERT_DEATH(ggml_compute_unary(&init, node(a, GGML_UNARY_OP_SILU, GGML_TYPE_F16)),
                        "dst->type == GGML_TYPE_F32");
    const int64_t ne_t[4] = { 3, 4, 1, 1 };
    // 3x4 has the same 12 elements as the source, so only a comparison of each extent can refuse
    // it.
    ggml_tensor * wrong = new_node(ctx, GGML_OP_UNARY, GGML_TYPE_F32, ne_t, { a });
    set_op_params_i32(wrong, 0, GGML_UNARY_OP_RELU);
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_unary, wrong, 1), "ggml_are_same_shape\\(src0, dst\\)");
}

} // namespace
