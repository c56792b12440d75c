// NORM, RMS_NORM, RMS_NORM_BACK and GROUP_NORM against numpy (which follows
// the kernels' precision steps, double sums and single everything else),
// over gapped operands and results, in place, bit for bit across thread
// counts; the double-precision sums against their references; assertions.

#include "test-kernels-common.h"

using namespace lantern_test;
using namespace GGML_NS;

namespace {

// The $ names get the case's own prefix through subst, so $a is the input registered as p + "a".
// The numpy axes run opposite to ne, which makes axis 3 the row. The mean and variance are rounded
// to single once, after the double sum is divided. A row 1 2 3 4 has mean 2.5 and variance 1.25,
// so with a tiny eps it becomes about -1.342 -0.447 0.447 1.342.
const char * NORM_NP =
    "$n = $a.shape[3]\n"
    "$mean = f32($a.astype(np.float64).sum(axis=3, keepdims=True) / $n)\n"
    "$v = $a - $mean\n"
    "$var = f32(($v * $v).astype(np.float64).sum(axis=3, keepdims=True) / $n)\n"
    "$out = $v * (np.float32(1) / np.sqrt($var + $eps))";
// No mean is subtracted, and the squares are formed in single before being widened for the sum. A
// row 3 4 has mean square 12.5 and becomes about 0.849 1.131.
const char * RMS_NORM_NP =
    "$n = $a.shape[3]\n"
    "$mean = f32(($a * $a).astype(np.float64).sum(axis=3, keepdims=True) / $n)\n"
    "$out = $a * (np.float32(1) / np.sqrt($mean + $eps))";
// Here $a is the forward input and $b the gradient. $n is an np.float32 so that the quotient and
// the product with eps stay in single precision.
const char * RMS_NORM_BACK_NP =
    "$n = np.float32($a.shape[3])\n"
    "$sxx = f32(($a * $a).astype(np.float64).sum(axis=3, keepdims=True))\n"
    "$sxdz = f32(($a * $b).astype(np.float64).sum(axis=3, keepdims=True))\n"
    "$rrms = np.float32(1) / np.sqrt($sxx / $n + $eps)\n"
    "$k = -$sxdz / ($sxx + $eps * $n)\n"
    "$out = ($a * $k + $b) * $rrms";

TEST(KernelsNorm, RowNormsAgainstNumpy) {
    // When two is false, b is still created and registered but is not a source of the node.
    struct norm_kernel { const char * name; kernel_fn fn; ggml_op op; const char * numpy; bool two; };
    const norm_kernel norms[] = {
        { "norm", ggml_compute_norm, GGML_OP_NORM, NORM_NP, false },
        { "rms_norm", ggml_compute_rms_norm, GGML_OP_RMS_NORM, RMS_NORM_NP, false },
        { "rms_norm_back", ggml_compute_rms_norm_back, GGML_OP_RMS_NORM_BACK, RMS_NORM_BACK_NP, true },
    };
    std::vector<kernel_case> cases;
    for (const norm_kernel & s : norms) {
        for (int64_t ne00 : { 1, 7, 8, 33, 256, 64 }) {
            // rows of 64 spread so little that eps weighs as much as the variance
            const bool tiny = ne00 == 64;
            // NORM subtracts the mean, so its narrow range can sit around 1; evenly spread values
            // there have a variance near 3.3e-7. RMS_NORM keeps the mean, so its range must sit
            // around 0, where the mean square is near 3e-6.
            const float lo = tiny ? (s.op == GGML_OP_NORM ? 0.999f : -0.003f) : -3.0f;
            const float hi = tiny ? (s.op == GGML_OP_NORM ? 1.001f : 0.003f) : 5.0f;
            for (layout la : { layout::contiguous, layout::row_gaps, layout::plane_gaps }) {
                for (bool inplace : { false, true }) {
                    if (inplace && la == layout::row_gaps) {
                        continue;
                    }
                    const float eps = ne00 == 33 ? 1e-6f : 1e-5f;
                    kernel_case kc;
                    kc.name  = std::string(s.name) + " ne00=" + std::to_string(ne00) + " " + layout_name(la) +
                               (inplace ? " in place" : "");
                    kc.fn    = s.fn;
                    kc.split = true;
                    // About 17 times the single-precision epsilon of 1.19e-7. The absolute part
                    // covers results near zero, where subtracting the mean cancels most digits.
                    kc.rtol  = 2e-6;
                    kc.atol  = 1e-6;
                    // Captured by value because run_cases calls this after the loops have ended;
                    // references to s or to the loop variables would dangle by then.
                    kc.build = [=](ggml_context * ctx, numpy_batch & o, const std::string & p, std::mt19937 & rng) {
                        const int64_t ne[4] = { ne00, 5, 3, 2 };
                        ggml_tensor * a = new_filled(ctx, GGML_TYPE_F32, ne, la, lo, hi, rng);
                        ggml_tensor * b = new_filled(ctx, GGML_TYPE_F32, ne, layout::plane_gaps, -1.0f, 1.0f, rng);
                        ggml_tensor * node;
                        if (inplace) {
                            node = s.two ? new_inplace_node(ctx, s.op, a, { a, b }) : new_inplace_node(ctx, s.op, a, { a });
                        } else {
                            // The result gets a different layout from the source, so a kernel that
                            // walked the result with the source's strides would write to the wrong
                            // places.
                            const layout ld = la == layout::contiguous ? layout::plane_gaps : layout::contiguous;
                            node = s.two ? new_node(ctx, s.op, GGML_TYPE_F32, ne, { a, b }, ld)
                                         : new_node(ctx, s.op, GGML_TYPE_F32, ne, { a }, ld);
                        }
                        set_op_params_f32(node, 0, eps);
                        o.input(p + "a", a);
                        o.input(p + "b", b);
                        std::ostringstream c;
                        // Nine significant digits identify a float uniquely, so numpy parses back
                        // exactly the eps stored in the node.
                        c << "$eps = np.float32(" << std::setprecision(9) << eps << ")\n" << s.numpy;
                        o.code(subst(c.str(), p));
                        return node;
                    };
                    cases.push_back(kc);
                }
            }
        }
    }
    run_cases(cases);
}

TEST(KernelsNorm, GroupNormAgainstNumpy) {
    std::vector<kernel_case> cases;
    struct group_shape { int64_t channels; int32_t groups; };
    // A group holds channels / groups rounded up, so later groups can be short or empty. 5 over 4
    // gives sizes 2, 2, 1, 0; 8 over 3 gives 3, 3, 2; 4 over 7 gives four groups of one and three
    // empty ones.
    const group_shape shapes[] = { { 5, 4 }, { 5, 5 }, { 8, 3 }, { 6, 1 }, { 4, 7 } };
    for (const group_shape & s : shapes) {
        for (layout la : { layout::contiguous, layout::plane_gaps }) {
            for (bool inplace : { false, true }) {
                kernel_case kc;
                kc.name  = "group_norm channels=" + std::to_string(s.channels) + " groups=" + std::to_string(s.groups) +
                           " " + layout_name(la) + (inplace ? " in place" : "");
                kc.fn    = ggml_compute_group_norm;
                kc.split = true;
                kc.rtol  = 2e-6;
                kc.atol  = 1e-6;
                kc.build = [=](ggml_context * ctx, numpy_batch & o, const std::string & p, std::mt19937 & rng) {
                    // Groups divide ne[2], and the two batches of ne[3] are normalized separately.
                    // A group of three channels therefore averages 3 * 5 * 6 = 90 values.
                    const int64_t ne[4] = { 6, 5, s.channels, 2 };
                    ggml_tensor * a = new_filled(ctx, GGML_TYPE_F32, ne, la, -3.0f, 5.0f, rng);
                    ggml_tensor * node = inplace ? new_inplace_node(ctx, GGML_OP_GROUP_NORM, a, { a })
                                                 : new_node(ctx, GGML_OP_GROUP_NORM, GGML_TYPE_F32, ne, { a });
                    // The group count is the parameter that varies; eps is not passed, and the
                    // numpy text uses a constant 1e-6.
                    set_op_params_i32(node, 0, s.groups);
                    o.input(p + "a", a);
                    std::ostringstream c;
                    // The copy only supplies shape and type: the groups together cover every
                    // channel, so each value is overwritten.
                    c << "$out = $a.copy()\n"
                      << "$g = (" << s.channels << " + " << s.groups << " - 1) // " << s.groups << "\n"
                      << "for $i in range(" << s.groups << "):\n"
                      << "    $s0, $s1 = $i * $g, min($i * $g + $g, " << s.channels << ")\n"
                      << "    if $s0 >= " << s.channels << ":\n"
                      << "        continue\n"
                      << "    for $b in range($a.shape[0]):\n"
                      << "        $x = $a[$b, $s0:$s1]\n"
                      << "        $mean = f32($x.astype(np.float64).sum() / $x.size)\n"
                      << "        $v = $x - $mean\n"
                      << "        $var = f32(($v * $v).astype(np.float64).sum() / $x.size)\n"
                      << "        $out[$b, $s0:$s1] = $v * (np.float32(1) / np.sqrt($var + np.float32(1e-6)))\n";
                    o.code(subst(c.str(), p));
                    return node;
                };
                cases.push_back(kc);
            }
        }
    }
    run_cases(cases);
}

TEST(KernelsNorm, DoubleSumsMatchReferences) {
    std::mt19937 rng(21);
    // Length 0 must give the reference's result without reading the arrays; the others end just
    // before, on and just after multiples of eight.
    for (int n : { 0, 1, 7, 8, 9, 15, 16, 17, 100, 4096 }) {
        const std::vector<float> x = uniform(n, -1e4f, 1e4f, rng), y = uniform(n, -3.0f, 3.0f, rng);
        // Both arrays list sum, sum of squares and dot product in this order, which is what k
        // means in the failure message.
        const double s[3]  = { ggml_vec_sum_f64(n, x.data()), ggml_vec_sumsq_f64(n, x.data()), ggml_vec_dotd_f64(n, x.data(), y.data()) };
        const double r[3]  = { ggml_vec_sum_f64_ref(n, x.data()), ggml_vec_sumsq_f64_ref(n, x.data()), ggml_vec_dotd_f64_ref(n, x.data(), y.data()) };
        for (int k = 0; k < 3; k++) {
            // Comparing bytes is stricter than ==, which would let 0.0 pass for -0.0.
            EXPECT_EQ(memcmp(&s[k], &r[k], sizeof(double)), 0) << n << " " << k;
        }
    }
}

struct KernelsNormEdge : ::testing::Test {
    context_holder ctx{ 1u << 20 };
    void SetUp() override { ensure_initialized(); }
};

// 9 * 3.25 = 29.25 is exact, so the mean is exactly 3.25 and each difference is 0. The variance is
// 0 too, and only eps keeps the scale finite; without it 0 * infinity would give NaN.
TEST_F(KernelsNormEdge, ConstantRowBecomesZeros) {
    const int64_t ne[4] = { 9, 2, 1, 1 };
    ggml_tensor * a = new_tensor(ctx, GGML_TYPE_F32, ne);
    set_values(a, std::vector<float>(18, 3.25f));
    ggml_tensor * node = new_node(ctx, GGML_OP_NORM, GGML_TYPE_F32, ne, { a });
    set_op_params_f32(node, 0, 1e-5f);
    run_kernel(ggml_compute_norm, node, 2);
    EXPECT_EQ(values(node), std::vector<float>(18, 0.0f));
}

// NORM and RMS_NORM refuse an eps of 0, as Assertions checks, but this kernel must compute with
// it. A row with a nonzero sum of squares keeps both divisors above zero.
TEST_F(KernelsNormEdge, RmsNormBackAcceptsAnyEps) {
    const int64_t ne[4] = { 4, 1, 1, 1 };
    ggml_tensor * x  = new_tensor(ctx, GGML_TYPE_F32, ne);
    ggml_tensor * dz = new_tensor(ctx, GGML_TYPE_F32, ne);
    set_values(x, { 1, 2, 3, 4 });
    set_values(dz, { 1, 0, 0, 0 });
    ggml_tensor * node = new_node(ctx, GGML_OP_RMS_NORM_BACK, GGML_TYPE_F32, ne, { x, dz });
    set_op_params_f32(node, 0, 0.0f);
    run_kernel(ggml_compute_rms_norm_back, node, 1);
    // eps 0: rrms = 1/sqrt(30/4), k = -1/30
    const float rrms = 1.0f / sqrtf(30.0f / 4.0f), k = -1.0f / 30.0f;
    // Evaluated in single precision in the order of the numpy form, because the comparison is
    // exact. Only the first element has a gradient to add, giving about 0.353; the second is about
    // -0.0243.
    EXPECT_EQ(values(node), (std::vector<float>{ (1 * k + 1) * rrms, (2 * k) * rrms, (3 * k) * rrms, (4 * k) * rrms }));
}

TEST_F(KernelsNormEdge, Assertions) {
    const int64_t ne[4] = { 4, 3, 1, 1 }, ne_t[4] = { 3, 4, 1, 1 };
    ggml_tensor * a  = new_tensor(ctx, GGML_TYPE_F32, ne);
    ggml_tensor * h  = new_tensor(ctx, GGML_TYPE_F16, ne);
    ggml_tensor * at = new_tensor(ctx, GGML_TYPE_F32, ne, layout::transposed);
    // A null shape means the source's own shape ne. Each call below starts from valid arguments
    // and breaks one rule, so the expected message names the check that fired.
    auto node = [&](ggml_op op, std::initializer_list<ggml_tensor *> s, float eps, const int64_t * shape = nullptr,
                    ggml_type type = GGML_TYPE_F32) {
        ggml_tensor * n = new_node(ctx, op, type, shape ? shape : ne, s);
        set_op_params_f32(n, 0, eps);
        return n;
    };
    // An INIT call, thread 0 of 1: wrong types and shapes must be refused before any compute pass.
    ggml_compute_params init = { GGML_TASK_TYPE_INIT, 0, 1, 0, nullptr };

    EXPECT_ASSERT_DEATH(ggml_compute_norm(&init, node(GGML_OP_NORM, { h }, 1e-5f)), "false");
    EXPECT_ASSERT_DEATH(ggml_compute_rms_norm(&init, node(GGML_OP_RMS_NORM, { a }, 1e-5f, ne_t)),
                        "ggml_are_same_shape\\(src0, dst\\)");
    // In a transposed tensor the neighbours within a row are not 4 bytes apart. The patterns are
    // regular expressions, hence the escaped brackets.
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_norm, node(GGML_OP_NORM, { at }, 1e-5f), 1),
                        "src0->nb\\[0\\] == sizeof\\(float\\)");
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_norm, node(GGML_OP_NORM, { a }, 0.0f), 1), "eps > 0.0f");
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_rms_norm, node(GGML_OP_RMS_NORM, { a }, -1.0f), 1), "eps > 0.0f");
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_rms_norm, node(GGML_OP_RMS_NORM, { a }, 1e-5f, ne, GGML_TYPE_F16), 1),
                        "dst->type == GGML_TYPE_F32");
    // 3x4 has as many elements as 4x3, so comparing element counts alone would not catch this.
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_rms_norm_back, node(GGML_OP_RMS_NORM_BACK, { a, new_tensor(ctx, GGML_TYPE_F32, ne_t) }, 1e-5f), 1),
                        "ggml_are_same_shape\\(src0, src1\\)");
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_rms_norm_back, node(GGML_OP_RMS_NORM_BACK, { a, h }, 1e-5f), 1),
                        "src1->type == GGML_TYPE_F32");
    // no group count makes no groups: refused instead of dividing by zero
    ggml_tensor * g = new_node(ctx, GGML_OP_GROUP_NORM, GGML_TYPE_F32, ne, { a });
    // Set as an integer, since the node helper above stores its parameter as a float.
    set_op_params_i32(g, 0, 0);
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_group_norm, g, 1), "n_groups > 0");
    // A float 0 has all bits zero and so reads as a group count of 0 as well. Expecting "false"
    // shows that the source type is checked before the count.
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_group_norm, node(GGML_OP_GROUP_NORM, { h }, 0), 1), "false");
}

} // namespace
