// SQR, SQRT, LOG, SUM, MEAN, ARGMAX, SCALE, CLAMP, LEAKY_RELU and CONCAT
// against numpy, over contiguous, gapped, transposed and permuted operands,
// bit for bit across thread counts; then the edge cases and the assertions.

#include "test-kernels-common.h"

using namespace lantern_test;
using namespace GGML_NS;

namespace {

// One row of the operation table. split is false for kernels that leave the work to thread 0; log,
// for one, asserts params->ith == 0 even in the INIT phase. The numpy text is an expression
// without an assignment, because add_map_cases puts the output name in front of it.
struct map_spec {
    const char * name;
    kernel_fn    fn;
    ggml_op      op;
    bool         split;
    float        lo, hi;
    float        p0, p1;   // parameter words 0 and 1 as floats
    const char * numpy;    // $a is the input, $p0/$p1 the parameters
    double       rtol;
};

// One case per layout of the source (and one in place) for an element-wise
// operation with the shape of its source.
void add_map_cases(std::vector<kernel_case> & cases, const map_spec & m) {
    // 37 elements per row is not a multiple of 4, 8 or 16, so a kernel that works in blocks of
    // such a size also has to handle a remainder: 37 = 4 * 8 + 5.
    const int64_t ne[4] = { 37, 5, 3, 2 };
    for (layout l : { layout::contiguous, layout::row_gaps, layout::plane_gaps, layout::transposed, layout::permuted }) {
        // The test is on the kernel pointer and not on the name, so both clamp rows of the table
        // are covered by it. Without the skip the batch would stop at the stride assertions of
        // these two kernels.
        if (m.fn == ggml_compute_log || m.fn == ggml_compute_clamp) {
            if (l == layout::transposed || l == layout::permuted) {
                continue; // these require adjacent elements (tested as assertions below)
            }
        }
        for (bool inplace : { false, true }) {
            // In place, source and result are one tensor, so just two layouts are repeated that
            // way. sqr, sqrt and leaky_relu get 5 + 2 = 7 cases each, log and the two clamp rows 3
            // + 2 = 5 each.
            if (inplace && l != layout::contiguous && l != layout::plane_gaps) {
                continue;
            }
            kernel_case kc;
            kc.name  = std::string(m.name) + " " + layout_name(l) + (inplace ? " in place" : "");
            kc.fn    = m.fn;
            kc.split = m.split;
            kc.rtol  = m.rtol;
            // The builder runs later, from run_cases, when the loop variables are gone. Everything
            // it needs is therefore captured by value; the copied map_spec still points at string
            // literals, which live as long as the program.
            kc.build = [m, l, ne, inplace](ggml_context * ctx, numpy_batch & o, const std::string & p, std::mt19937 & rng) {
                ggml_tensor * a = new_filled(ctx, GGML_TYPE_F32, ne, l, m.lo, m.hi, rng);
                ggml_tensor * node = inplace ? new_inplace_node(ctx, m.op, a, { a }) : new_node(ctx, m.op, GGML_TYPE_F32, a->ne, { a });
                set_op_params_f32(node, 0, m.p0);
                set_op_params_f32(node, 1, m.p1);
                // The input is registered while a still holds the source values. An in-place
                // kernel writes its result over them later.
                o.input(p + "a", a);
                std::ostringstream code;
                // Nine digits after the point in scientific form give ten significant digits,
                // enough for a float to survive the trip through text: 0.1f is written as
                // 1.000000015e-01. np.float32 then brings it back to the same single-precision
                // value. The stream keeps the format, so p1 is printed the same way.
                code << p << "p0 = np.float32(" << std::scientific << std::setprecision(9) << m.p0 << ")\n"
                     << p << "p1 = np.float32(" << m.p1 << ")\n" << p << "out = " << subst(m.numpy, p);
                o.code(code.str());
                return node;
            };
            cases.push_back(kc);
        }
    }
}

TEST(KernelsArith, ElementwiseAgainstNumpy) {
    std::vector<kernel_case> cases;
    // A tolerance of 0.0 is used where numpy can repeat the float arithmetic exactly. log is
    // computed in double and then rounded, and its 1.2e-7 is about one float step (2^-23). The
    // input ranges stay inside each domain: sqrt starts at 0, log at 0.01. With lo = 1 and hi = 0
    // the order of the two clamp steps decides the result: min(x, 0) is at most 0, and max of that
    // with 1 is 1 for every x, so lo wins.
    const map_spec maps[] = {
        { "sqr",   ggml_compute_sqr,  GGML_OP_SQR,  false, -3.0f, 3.0f, 0, 0, "f32($a * $a)", 0.0 },
        { "sqrt",  ggml_compute_sqrt, GGML_OP_SQRT, false, 0.0f, 9.0f, 0, 0, "np.sqrt(f32($a))", 0.0 },
        { "log",   ggml_compute_log,  GGML_OP_LOG,  false, 0.01f, 9.0f, 0, 0, "f32(np.log($a.astype(np.float64)))", 1.2e-7 },
        { "clamp", ggml_compute_clamp, GGML_OP_CLAMP, true, -3.0f, 3.0f, -1.0f, 1.5f,
          "np.maximum(np.minimum($a, $p1), $p0)", 0.0 },
        { "clamp lo>hi", ggml_compute_clamp, GGML_OP_CLAMP, true, -3.0f, 3.0f, 1.0f, 0.0f,
          "np.full_like($a, $p0)", 0.0 },
        { "leaky_relu", ggml_compute_leaky_relu, GGML_OP_LEAKY_RELU, false, -3.0f, 3.0f, 0.1f, 0,
          "np.maximum($a, 0) + $p0 * np.minimum($a, 0)", 0.0 },
    };
    // The six rows yield 3 * 7 + 3 * 5 = 36 cases, which are collected first and handed over in
    // one batch.
    for (const map_spec & m : maps) {
        add_map_cases(cases, m);
    }
    run_cases(cases);
}

TEST(KernelsArith, ScaleAgainstNumpy) {
    std::vector<kernel_case> cases;
    for (bool inplace : { false, true }) {
        // The lengths lie below, at and above multiples of 8: 7 is one short of a block, 8 fills
        // it, and 33 leaves one element over.
        for (int64_t ne0 : { 1, 7, 8, 33 }) {
            kernel_case kc;
            kc.name  = "scale ne0=" + std::to_string(ne0) + (inplace ? " in place" : "");
            kc.fn    = ggml_compute_scale;
            kc.split = true;
            kc.build = [=](ggml_context * ctx, numpy_batch & o, const std::string & p, std::mt19937 & rng) {
                // Each case has 9 * 2 * 3 = 54 rows, to be shared out among the threads. Only the
                // contiguous layout is used because the kernel asserts ggml_is_contiguous(src0).
                const int64_t ne[4] = { ne0, 9, 2, 3 };
                ggml_tensor * a = new_filled(ctx, GGML_TYPE_F32, ne, layout::contiguous, -5.0f, 5.0f, rng);
                ggml_tensor * node = inplace ? new_inplace_node(ctx, GGML_OP_SCALE, a, { a })
                                             : new_node(ctx, GGML_OP_SCALE, GGML_TYPE_F32, ne, { a });
                set_op_params_f32(node, 0, 0.37f);
                o.input(p + "a", a);
                // The factor is wrapped in np.float32 so that it is the same rounded value as the
                // 0.37f in the node's parameters, and the product is a single float multiplication
                // on both sides.
                o.code(subst(p + "out = $a * np.float32(0.37)", p));
                return node;
            };
            cases.push_back(kc);
        }
    }
    run_cases(cases);
}

TEST(KernelsArith, ReductionsAgainstNumpy) {
    std::vector<kernel_case> cases;
    // 45 is the length the mean divides by, and the constant 1.0 / 45 in the numpy text below has
    // to change together with it. The tensor holds 45 * 4 * 3 * 2 = 1080 values.
    const int64_t ne[4] = { 45, 4, 3, 2 };
    for (layout l : { layout::contiguous, layout::row_gaps, layout::plane_gaps, layout::transposed, layout::permuted }) {
        kernel_case sum;
        sum.name  = std::string("sum f32 ") + layout_name(l);
        sum.fn    = ggml_compute_sum;
        sum.split = false;
        sum.rtol  = 1e-7;
        sum.build = [=](ggml_context * ctx, numpy_batch & o, const std::string & p, std::mt19937 & rng) {
            // Values from -1 to 3 average about 1, so the sum comes out near 1080 and not near
            // zero, where a relative tolerance would allow almost no error.
            ggml_tensor * a = new_filled(ctx, GGML_TYPE_F32, ne, l, -1.0f, 3.0f, rng);
            const int64_t one[4] = { 1, 1, 1, 1 };
            o.input(p + "a", a);
            o.code(subst("$out = np.float32(np.sum($a.astype(np.float64)))", p));
            return new_node(ctx, GGML_OP_SUM, GGML_TYPE_F32, one, { a });
        };
        cases.push_back(sum);

        // The copy inherits the kernel and split = false; the name, tolerance and builder have to
        // be replaced, or the F32 case would run twice.
        kernel_case sumh = sum;
        sumh.name = std::string("sum f16 ") + layout_name(l);
        // Near 1080 adjacent half values are 1 apart, which is about 9.3e-4 of the result, so 1e-3
        // accepts a neighbouring half value.
        sumh.rtol = 1e-3;
        sumh.build = [=](ggml_context * ctx, numpy_batch & o, const std::string & p, std::mt19937 & rng) {
            ggml_tensor * a = new_filled(ctx, GGML_TYPE_F16, ne, l, -1.0f, 3.0f, rng);
            const int64_t one[4] = { 1, 1, 1, 1 };
            o.input(p + "a", a);
            o.code(subst("$out = half(np.sum($a.astype(np.float64)))", p));
            return new_node(ctx, GGML_OP_SUM, GGML_TYPE_F16, one, { a });
        };
        cases.push_back(sumh);

        kernel_case mean = sum;
        mean.name = std::string("mean ") + layout_name(l);
        mean.fn   = ggml_compute_mean;
        mean.rtol = 1e-7;
        mean.build = [=](ggml_context * ctx, numpy_batch & o, const std::string & p, std::mt19937 & rng) {
            ggml_tensor * a = new_filled(ctx, GGML_TYPE_F32, ne, l, -1.0f, 3.0f, rng);
            const int64_t nd[4] = { 1, ne[1], ne[2], ne[3] };
            o.input(p + "a", a);
            // The expression follows three roundings in order: sum in double, round to float,
            // multiply by the float reciprocal. Dividing by 45 instead could differ in the last
            // bit. Axis 3 is ne[0], since numpy shapes list the dimensions in reverse, and
            // keepdims leaves the (2, 3, 4, 1) shape that matches nd.
            o.code(subst("$out = f32(np.sum($a.astype(np.float64), axis=3, keepdims=True)) * np.float32(1.0 / 45)", p));
            // The result has gaps between its planes whatever the layout of the source, so the
            // kernel cannot get by with the source's strides or with a packed result.
            return new_node(ctx, GGML_OP_MEAN, GGML_TYPE_F32, nd, { a }, layout::plane_gaps);
        };
        cases.push_back(mean);
    }
    for (layout l : { layout::contiguous, layout::row_gaps, layout::transposed }) {
        kernel_case am;
        am.name  = std::string("argmax ") + layout_name(l);
        am.fn    = ggml_compute_argmax;
        am.split = false;
        am.build = [=](ggml_context * ctx, numpy_batch & o, const std::string & p, std::mt19937 & rng) {
            const int64_t ne2[4] = { 29, 11, 1, 1 };
            ggml_tensor * a = new_tensor(ctx, GGML_TYPE_F32, ne2, l);
            // few distinct values, so that rows hold ties
            std::vector<float> v = uniform(29 * 11, -2.0f, 2.0f, rng);
            for (float & x : v) {
                // Doubling and rounding leaves whole numbers from -4 to 4, nine values for 29
                // positions, so every row must repeat some value and often repeats its maximum.
                x = std::round(x * 2.0f);
            }
            set_values(a, v);
            const int64_t nd[4] = { 11, 1, 1, 1 };
            o.input(p + "a", a);
            // np.argmax returns the first maximum, while the kernel is expected to return the
            // last. Searching the reversed row and subtracting from 28 converts one into the
            // other: a maximum at the very end is found at reversed index 0 and gives 28. The
            // conversion to float is for the comparison, the node itself being I32.
            o.code(subst("$out = f32(28 - np.argmax($a[0, 0, :, ::-1], axis=-1))", p));
            return new_node(ctx, GGML_OP_ARGMAX, GGML_TYPE_I32, nd, { a });
        };
        cases.push_back(am);
    }
    run_cases(cases);
}

TEST(KernelsArith, ConcatAgainstNumpy) {
    std::vector<kernel_case> cases;
    for (ggml_type type : { GGML_TYPE_F32, GGML_TYPE_I32 }) {
        for (layout l : { layout::contiguous, layout::row_gaps, layout::plane_gaps }) {
            kernel_case kc;
            kc.name  = std::string("concat ") + ggml_type_name(type) + " " + layout_name(l);
            kc.fn    = ggml_compute_concat;
            kc.split = true;
            kc.build = [=](ggml_context * ctx, numpy_batch & o, const std::string & p, std::mt19937 & rng) {
                // The operands join along ne[2], which is numpy's axis 1: 4 + 5 = 9 planes. With
                // ne[3] = 2 the result alternates between them, four planes of a, five of b, then
                // the same again, so copying a whole and then b whole would give the wrong order.
                const int64_t na[4] = { 6, 3, 4, 2 }, nb[4] = { 6, 3, 5, 2 }, nd[4] = { 6, 3, 9, 2 };
                ggml_tensor * a = new_filled(ctx, type, na, l, -100.0f, 100.0f, rng);
                // The second operand keeps plane gaps while a and the result follow l, so the
                // strides of the two operands have to be applied separately.
                ggml_tensor * b = new_filled(ctx, type, nb, layout::plane_gaps, -100.0f, 100.0f, rng);
                o.input(p + "a", a);
                o.input(p + "b", b);
                o.code(subst("$out = np.concatenate([$a, $b], axis=1)", p));
                return new_node(ctx, GGML_OP_CONCAT, type, nd, { a, b }, l);
            };
            cases.push_back(kc);
        }
    }
    run_cases(cases);
}

TEST(KernelsArith, VectorScaleMatchesReference) {
    std::mt19937 rng(5);
    // Length 0 must be accepted even though data() of an empty vector may be null. The other
    // lengths surround multiples of 8 and 32, where a block loop hands over to its remainder.
    for (int n : { 0, 1, 7, 8, 9, 31, 32, 100 }) {
        const std::vector<float> x = uniform(n, -4.0f, 4.0f, rng);
        std::vector<float> y(n), r(n);
        ggml_vec_scale_f32(n, y.data(), x.data(), -1.3f);
        ggml_vec_scale_f32_ref(n, r.data(), x.data(), -1.3f);
        // Each element is one float multiplication, which has a single correctly rounded result,
        // so the fast and reference forms can be held to equal bits.
        EXPECT_TRUE(same_bits(y, r)) << n;
    }
}

// -- edge cases

struct small_ctx : ::testing::Test {
    context_holder ctx{ 1u << 20 };
    void SetUp() override { ensure_initialized(); }

    // Builds a small F32 tensor from values listed row by row. The number of values must be a
    // multiple of ne1, since the row length is an integer division: four values with ne1 = 2 give
    // ne = { 2, 2 }.
    ggml_tensor * f32(std::initializer_list<float> v, int64_t ne1 = 1) {
        const int64_t ne[4] = { (int64_t) v.size() / ne1, ne1, 1, 1 };
        ggml_tensor * t = new_tensor(ctx, GGML_TYPE_F32, ne);
        set_values(t, std::vector<float>(v));
        return t;
    }
};

using KernelsArithEdge = small_ctx;

TEST_F(KernelsArithEdge, ArgmaxPicksLastMaximum) {
    // In the first row the maximum 3 stands at indexes 1 and 2, and 2 is wanted. The second row is
    // all negative, so a search that started from a maximum of 0 would never match an element.
    struct { std::vector<float> row; float want; } rows[] = {
        { { 1, 3, 3, 2 }, 2 },
        { { -1, -1 }, 1 },
    };
    for (auto & r : rows) {
        const int64_t ne[4] = { (int64_t) r.row.size(), 1, 1, 1 };
        ggml_tensor * a = new_tensor(ctx, GGML_TYPE_F32, ne);
        set_values(a, r.row);
        const int64_t nd[4] = { 1, 1, 1, 1 };
        ggml_tensor * node = new_node(ctx, GGML_OP_ARGMAX, GGML_TYPE_I32, nd, { a });
        run_kernel(ggml_compute_argmax, node, 1);
        EXPECT_EQ(values(node)[0], r.want);
    }
}

// The exact sum of 2049 ones is 2049, but half values between 2048 and 4096 are 2 apart. 2049 lies
// midway between 2048 and 2050, and rounding to even picks 2048.
TEST_F(KernelsArithEdge, HalfSumRoundsToHalf) {
    const int64_t ne[4] = { 2049, 1, 1, 1 }, one[4] = { 1, 1, 1, 1 };
    ggml_tensor * a = new_tensor(ctx, GGML_TYPE_F16, ne);
    set_values(a, std::vector<float>(2049, 1.0f));
    ggml_tensor * node = new_node(ctx, GGML_OP_SUM, GGML_TYPE_F16, one, { a });
    run_kernel(ggml_compute_sum, node, 1);
    EXPECT_EQ(values(node)[0], 2048.0f);
}

TEST_F(KernelsArithEdge, MeanClampLeakyRelu) {
    // Two rows of two: (1 + 2) / 2 = 1.5 and (3 + 5) / 2 = 4, both exact in float, so plain
    // equality is enough.
    ggml_tensor * a = f32({ 1, 2, 3, 5 }, 2);
    const int64_t nd[4] = { 1, 2, 1, 1 };
    ggml_tensor * mean = new_node(ctx, GGML_OP_MEAN, GGML_TYPE_F32, nd, { a });
    run_kernel(ggml_compute_mean, mean, 1);
    EXPECT_EQ(values(mean), (std::vector<float>{ 1.5f, 4.0f }));

    ggml_tensor * c = f32({ -1, 3, 7 });
    ggml_tensor * clamp = new_node(ctx, GGML_OP_CLAMP, GGML_TYPE_F32, c->ne, { c });
    set_op_params_f32(clamp, 0, 0.0f);
    set_op_params_f32(clamp, 1, 6.0f);
    run_kernel(ggml_compute_clamp, clamp, 1);
    EXPECT_EQ(values(clamp), (std::vector<float>{ 0, 3, 6 }));

    ggml_tensor * l = f32({ -2, 3 });
    ggml_tensor * leaky = new_node(ctx, GGML_OP_LEAKY_RELU, GGML_TYPE_F32, l->ne, { l });
    set_op_params_f32(leaky, 0, 0.1f);
    run_kernel(ggml_compute_leaky_relu, leaky, 1);
    EXPECT_EQ(values(leaky), (std::vector<float>{ -2.0f * 0.1f, 3.0f }));
}

TEST_F(KernelsArithEdge, ScaleInPlaceAndConcatBits) {
    ggml_tensor * a = f32({ 1, -2, 4 });
    ggml_tensor * node = new_inplace_node(ctx, GGML_OP_SCALE, a, { a });
    set_op_params_f32(node, 0, 0.5f);
    // One row for three threads leaves some threads with nothing to do. The row must still be
    // scaled exactly once; a second pass would turn 1 into 0.25 instead of 0.5.
    run_kernel(ggml_compute_scale, node, 3);
    EXPECT_EQ(values(a), (std::vector<float>{ 0.5f, -1.0f, 2.0f }));

    // I32 words that are NaN patterns as floats survive unchanged
    const int64_t na[4] = { 2, 2, 1, 1 }, nb[4] = { 2, 2, 3, 1 }, nd[4] = { 2, 2, 4, 1 };
    ggml_tensor * x = new_tensor(ctx, GGML_TYPE_I32, na);
    ggml_tensor * y = new_tensor(ctx, GGML_TYPE_I32, nb);
    for (int i = 0; i < 4; i++) {
        ((int32_t *) x->data)[i] = (int32_t) 0x7fc00001 + i;
    }
    for (int i = 0; i < 12; i++) {
        ((int32_t *) y->data)[i] = -i;
    }
    ggml_tensor * cat = new_node(ctx, GGML_OP_CONCAT, GGML_TYPE_I32, nd, { x, y });
    run_kernel(ggml_compute_concat, cat, 3);
    for (int i = 0; i < 4; i++) {
        // The comparison is made on integers because a NaN never equals itself as a float, and
        // because a change in the low payload bits has to show.
        EXPECT_EQ(((int32_t *) cat->data)[i], (int32_t) 0x7fc00001 + i);
    }
    for (int i = 0; i < 12; i++) {
        EXPECT_EQ(((int32_t *) cat->data)[4 + i], -i);
    }
}

TEST_F(KernelsArithEdge, InitAndFinalizeChangeNothing) {
    ggml_tensor * a = f32({ 1, 2, 3 });
    ggml_tensor * node = new_node(ctx, GGML_OP_SQR, GGML_TYPE_F32, a->ne, { a });
    const int64_t one[4] = { 1, 1, 1, 1 };
    ggml_tensor * sum = new_node(ctx, GGML_OP_SUM, GGML_TYPE_F32, one, { a });
    // The results are preset to 9 so that any write shows: a kernel that computed in these phases
    // would leave 1, 4, 9 in one node and 6 in the other.
    set_values(node, { 9, 9, 9 });
    set_values(sum, { 9 });
    for (ggml_task_type phase : { GGML_TASK_TYPE_INIT, GGML_TASK_TYPE_FINALIZE }) {
        ggml_compute_params p = { phase, 0, 1, 0, nullptr };
        ggml_compute_sqr(&p, node);
        ggml_compute_sum(&p, sum);
    }
    EXPECT_EQ(values(node), (std::vector<float>{ 9, 9, 9 }));
    EXPECT_EQ(values(sum), (std::vector<float>{ 9 }));
}

// -- assertions

TEST_F(KernelsArithEdge, Assertions) {
    // The tensors are left unfilled, since each call below is expected to stop at a check. ne_t
    // holds the same 12 elements as ne in another shape, so comparing element counts would not
    // tell them apart.
    const int64_t ne[4] = { 4, 3, 1, 1 }, ne_t[4] = { 3, 4, 1, 1 };
    ggml_tensor * h  = new_tensor(ctx, GGML_TYPE_F16, ne);
    ggml_tensor * a  = new_tensor(ctx, GGML_TYPE_F32, ne);
    ggml_tensor * at = new_tensor(ctx, GGML_TYPE_F32, ne, layout::transposed);
    ggml_tensor * i32 = new_tensor(ctx, GGML_TYPE_I32, ne);

    auto node = [&](ggml_op op, ggml_type type, const int64_t * shape, std::initializer_list<ggml_tensor *> s) {
        return new_node(ctx, op, type, shape, s);
    };
    // Thread 1 of 2 in the INIT phase. It is passed to the kernel directly to show that the thread
    // check comes before the phase is looked at.
    ggml_compute_params init = { GGML_TASK_TYPE_INIT, 1, 2, 0, nullptr };

    // The second argument is a regular expression matched against the assertion text, hence the
    // escaped brackets in those below. Plain "false" is the text of the assertion reached when no
    // branch handles the type.
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_sqr, node(GGML_OP_SQR, GGML_TYPE_F16, ne, { h }), 1), "false");
    // a result of another shape or type is not written past its end
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_sqr, node(GGML_OP_SQR, GGML_TYPE_F32, ne_t, { a }), 1),
                        "ggml_are_same_shape\\(src0, dst\\)");
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_sqrt, node(GGML_OP_SQRT, GGML_TYPE_F16, ne, { a }), 1),
                        "dst->type == GGML_TYPE_F32");
    EXPECT_ASSERT_DEATH(ggml_compute_log(&init, node(GGML_OP_LOG, GGML_TYPE_F32, ne, { a })), "params->ith == 0");
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_log, node(GGML_OP_LOG, GGML_TYPE_F32, ne, { at }), 1),
                        "src0->nb\\[0\\] == sizeof\\(float\\)");
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_scale, node(GGML_OP_SCALE, GGML_TYPE_F32, ne, { at }), 1),
                        "ggml_is_contiguous\\(src0\\)");
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_clamp, node(GGML_OP_CLAMP, GGML_TYPE_F32, ne, { at }), 1),
                        "nb00 == sizeof\\(float\\)");
    // I32 elements are as wide as floats, so a stride check would let them pass and only the type
    // can refuse them.
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_clamp, node(GGML_OP_CLAMP, GGML_TYPE_F32, ne, { i32 }), 1), "false");
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_sum, node(GGML_OP_SUM, GGML_TYPE_F32, ne, { i32 }), 1), "false");
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_argmax, node(GGML_OP_ARGMAX, GGML_TYPE_F32, ne, { a }), 1),
                        "dst->type == GGML_TYPE_I32");

    // a half second operand is not copied as 4-byte words
    const int64_t nd[4] = { 4, 3, 2, 1 };
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_concat, node(GGML_OP_CONCAT, GGML_TYPE_F32, nd, { a, h }), 1),
                        "ggml_type_size\\(src1->type\\) == sizeof\\(float\\)");
    // Two operands of one plane each cannot fill a result of three planes, 1 + 1 != 3.
    const int64_t nd_bad[4] = { 4, 3, 3, 1 };
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_concat, node(GGML_OP_CONCAT, GGML_TYPE_F32, nd_bad, { a, a }), 1),
                        "src0->ne\\[2\\] \\+ src1->ne\\[2\\] == dst->ne\\[2\\]");
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_concat, node(GGML_OP_CONCAT, GGML_TYPE_F16, nd, { h, h }), 1), "false");
}

} // namespace
