// ADD, ADD1, ACC, SUB, MUL, DIV, REPEAT, REPEAT_BACK and SET against numpy:
// broadcasts over every dimension, gapped and transposed operands, in-place
// results, half-precision forms; quantized ADD and ADD1 through the type
// traits; the row primitives against their references; the assertions.

#include "test-kernels-common.h"

#include <algorithm>

using namespace lantern_test;
using namespace GGML_NS;

namespace {

// Writes the extents in numpy order, slowest dimension first: { 13, 4, 3, 2 } becomes
// "(2,3,4,13)". It serves for shapes as well as for repeat counts.
std::string tuple4(const int64_t v[4]) {
    std::ostringstream s;
    s << "(" << v[3] << "," << v[2] << "," << v[1] << "," << v[0] << ")";
    return s.str();
}

// The shapes of the two operands, in ggml order with the row length first. Each extent of b must
// divide the matching extent of a, or the repeat counts worked out in the test would be truncated.
struct broadcast_shape {
    int64_t a[4];
    int64_t b[4];
};

// The list covers equal shapes, one row for all rows, repeats over alternate dimensions, one value
// spread along a row, and repeats inside a row. In { 12, 4, 3, 2 } with { 4, 2, 1, 2 } three
// dimensions repeat at once, 3, 2 and 3 times.
const broadcast_shape SHAPES[] = {
    { { 13, 4, 3, 2 }, { 13, 4, 3, 2 } },
    { { 13, 4, 3, 2 }, { 13, 1, 1, 1 } },
    { { 13, 4, 3, 2 }, { 13, 1, 3, 1 } },
    { { 13, 4, 3, 2 }, { 1, 4, 3, 2 } },
    { { 6, 4, 1, 1 },  { 2, 1, 1, 1 } },
    { { 12, 4, 3, 2 }, { 4, 2, 1, 2 } },
    // fewer rows than threads: the values are split, across src1's repeats
    { { 200, 1, 1, 1 }, { 200, 1, 1, 1 } },
    { { 200, 1, 1, 1 }, { 40, 1, 1, 1 } },
    { { 301, 3, 1, 1 }, { 301, 1, 1, 1 } },
};

// One row of the operator table. broadcast tells whether src1 may be smaller than src0; where it
// is false the test keeps to equal shapes.
struct binop {
    const char * name;
    kernel_fn    fn;
    ggml_op      op;
    bool         split;
    bool         broadcast;
    const char * numpy; // $a op $bt, $bt being b tiled to a's shape
};

// sub differs from the others in both flags: its kernel asserts ggml_are_same_shape(src0, src1),
// so it cannot be given the repeating shapes.
const binop BINOPS[] = {
    { "add", ggml_compute_add, GGML_OP_ADD, true,  true,  "$a + $bt" },
    { "mul", ggml_compute_mul, GGML_OP_MUL, true,  true,  "$a * $bt" },
    { "div", ggml_compute_div, GGML_OP_DIV, true,  true,  "$a / $bt" },
    { "sub", ggml_compute_sub, GGML_OP_SUB, false, false, "$a - $bt" },
};

TEST(KernelsBinary, F32AgainstNumpy) {
    std::vector<kernel_case> cases;
    for (const binop & op : BINOPS) {
        for (const broadcast_shape & sh : SHAPES) {
            // The arrays hold plain 64-bit integers without padding, so comparing bytes is the
            // same as comparing the four extents.
            const bool same = memcmp(sh.a, sh.b, sizeof(sh.a)) == 0;
            if (!op.broadcast && !same) {
                continue;
            }
            // The first operand is never transposed, because the add kernel asserts nb00 ==
            // sizeof(float). The second one may be, which forces the kernel to step through src1
            // by its own element stride.
            for (layout la : { layout::contiguous, layout::row_gaps, layout::plane_gaps }) {
                for (layout lb : { layout::contiguous, layout::transposed, layout::plane_gaps }) {
                    // Each shape gives 3 * 3 cases out of place and 2 * 3 in place, 15 together.
                    // Three operators over nine shapes and sub over the two equal ones make 27 *
                    // 15 + 2 * 15 = 435 cases.
                    for (bool inplace : { false, true }) {
                        if (inplace && la == layout::row_gaps) {
                            continue;
                        }
                        kernel_case kc;
                        kc.name = std::string(op.name) + " a" + shape_str(sh.a) + " " + layout_name(la) + " b" +
                                  shape_str(sh.b) + " " + layout_name(lb) + (inplace ? " in place" : "");
                        kc.fn    = op.fn;
                        kc.split = op.split;
                        // The table row and the shape are copied into the builder, which run_cases
                        // calls after these loops have ended.
                        kc.build = [op, sh, la, lb, inplace](ggml_context * ctx, numpy_batch & o, const std::string & p,
                                                              std::mt19937 & rng) {
                            ggml_tensor * a = new_filled(ctx, GGML_TYPE_F32, sh.a, la, -4.0f, 4.0f, rng);
                            // The second operand starts at 0.5, so the quotients for div stay
                            // finite and need no special treatment in numpy.
                            ggml_tensor * b = new_filled(ctx, GGML_TYPE_F32, sh.b, lb, 0.5f, 3.0f, rng);
                            // In place the result takes over the memory and strides of a;
                            // otherwise it is a separate tensor with the same layout as a.
                            ggml_tensor * node = inplace ? new_inplace_node(ctx, op.op, a, { a, b })
                                                         : new_node(ctx, op.op, GGML_TYPE_F32, sh.a, { a, b }, la);
                            o.input(p + "a", a);
                            o.input(p + "b", b);
                            int64_t reps[4];
                            for (int d = 0; d < 4; d++) {
                                // For { 12, 4, 3, 2 } over { 4, 2, 1, 2 } this gives 3, 2, 3, 1,
                                // which tuple4 turns round to (1,3,2,3) for np.tile.
                                reps[d] = sh.a[d] / sh.b[d];
                            }
                            // Tiling b to the full shape first states the repetition outright.
                            // numpy's own broadcasting stretches only extents of 1 and would
                            // reject a 2 against a 6.
                            o.code(subst("$bt = np.tile($b, " + tuple4(reps) + ")", p));
                            o.code(subst(std::string("$out = ") + op.numpy, p));
                            return node;
                        };
                        cases.push_back(kc);
                    }
                }
            }
        }
    }
    run_cases(cases);
}

TEST(KernelsBinary, HalfAndScalarAgainstNumpy) {
    std::vector<kernel_case> cases;
    const int64_t ne[4] = { 19, 4, 3, 2 }, one[4] = { 1, 1, 1, 1 };
    // The types of the first operand, the second operand and the result, with the numpy statement
    // that belongs to that combination.
    struct form { ggml_type a, b, d; const char * numpy; };
    // With a half result the sum is formed first and narrowed once by half(). The last form keeps
    // the float sum, so narrowing it would lose bits that the comparison expects.
    const form adds[] = {
        { GGML_TYPE_F16, GGML_TYPE_F16, GGML_TYPE_F16, "$out = half($a + $b)" },
        { GGML_TYPE_F16, GGML_TYPE_F32, GGML_TYPE_F16, "$out = half($a + $b)" },
        { GGML_TYPE_F16, GGML_TYPE_F32, GGML_TYPE_F32, "$out = $a + $b" },
    };
    for (const form & f : adds) {
        for (layout l : { layout::contiguous, layout::plane_gaps }) {
            kernel_case kc;
            kc.name  = std::string("add ") + ggml_type_name(f.a) + "+" + ggml_type_name(f.b) + "->" +
                       ggml_type_name(f.d) + " " + layout_name(l);
            kc.fn    = ggml_compute_add;
            kc.split = true;
            kc.build = [=](ggml_context * ctx, numpy_batch & o, const std::string & p, std::mt19937 & rng) {
                ggml_tensor * a = new_filled(ctx, f.a, ne, l, -4.0f, 4.0f, rng);
                // The second operand has row gaps in every case while a and the result follow l,
                // so the three tensors do not share one set of strides.
                ggml_tensor * b = new_filled(ctx, f.b, ne, layout::row_gaps, -4.0f, 4.0f, rng);
                o.input(p + "a", a);
                o.input(p + "b", b);
                o.code(subst(f.numpy, p));
                return new_node(ctx, GGML_OP_ADD, f.d, ne, { a, b }, l);
            };
            cases.push_back(kc);
        }
    }
    // There is no half source with an F32 result here, unlike in the add list: add1 requires the
    // result to have the type of its first operand.
    const form add1s[] = {
        { GGML_TYPE_F32, GGML_TYPE_F32, GGML_TYPE_F32, "$out = $a + $b" },
        { GGML_TYPE_F16, GGML_TYPE_F16, GGML_TYPE_F16, "$out = half($a + $b)" },
        { GGML_TYPE_F16, GGML_TYPE_F32, GGML_TYPE_F16, "$out = half($a + $b)" },
    };
    for (const form & f : add1s) {
        for (layout l : { layout::contiguous, layout::row_gaps, layout::plane_gaps }) {
            kernel_case kc;
            kc.name  = std::string("add1 ") + ggml_type_name(f.a) + "+" + ggml_type_name(f.b) + " " + layout_name(l);
            kc.fn    = ggml_compute_add1;
            kc.split = true;
            kc.build = [=](ggml_context * ctx, numpy_batch & o, const std::string & p, std::mt19937 & rng) {
                ggml_tensor * a = new_filled(ctx, f.a, ne, l, -4.0f, 4.0f, rng);
                // The second operand is a single element, which numpy spreads over a by ordinary
                // broadcasting, so no tiling is needed.
                ggml_tensor * b = new_filled(ctx, f.b, one, layout::contiguous, -4.0f, 4.0f, rng);
                o.input(p + "a", a);
                o.input(p + "b", b);
                o.code(subst(f.numpy, p));
                return new_node(ctx, GGML_OP_ADD1, f.d, ne, { a, b }, l);
            };
            cases.push_back(kc);
        }
    }
    run_cases(cases);
}

// ACC and SET: src1 of shape nb written into the window of a (shape na)
// with the given view strides and offset, all in floats.
TEST(KernelsBinary, AccAndSetAgainstNumpy) {
    std::vector<kernel_case> cases;
    // Extents of src1, then the distances between its rows, planes and blocks inside a, and the
    // position of its first element.
    struct window { int64_t nb[4]; int64_t s1, s2, s3, off; };
    const int64_t na[4] = { 10, 6, 2, 1 };
    // a holds 10 * 6 * 2 = 120 floats, and the last position of a window must stay below that. The
    // first window starts at row 2, column 1, position 21, and ends at 21 + 3 + 2 * 10 + 60 = 104.
    // The second covers a completely and ends at 119. The fourth fills the second plane, positions
    // 60 to 119.
    const window windows[] = {
        { { 4, 3, 2, 1 }, 10, 60, 120, 1 + 2 * 10 },
        { { 10, 6, 2, 1 }, 10, 60, 120, 0 },
        { { 3, 2, 1, 2 }, 20, 60, 60, 5 },       // a window of every other row
        { { 60, 1, 1, 1 }, 60, 60, 60, 60 },     // one flat stretch
    };
    for (bool set : { false, true }) {
        for (const window & w : windows) {
            for (bool inplace : { false, true }) {
                for (layout lb : { layout::contiguous, layout::plane_gaps }) {
                    kernel_case kc;
                    kc.name  = std::string(set ? "set" : "acc") + " b" + shape_str(w.nb) + " offset " +
                               std::to_string(w.off) + (inplace ? " in place " : " ") + layout_name(lb);
                    kc.fn    = set ? ggml_compute_set : ggml_compute_acc;
                    kc.split = true;
                    kc.build = [=](ggml_context * ctx, numpy_batch & o, const std::string & p, std::mt19937 & rng) {
                        const ggml_op op = set ? GGML_OP_SET : GGML_OP_ACC;
                        ggml_tensor * a = new_filled(ctx, GGML_TYPE_F32, na, layout::contiguous, -4.0f, 4.0f, rng);
                        ggml_tensor * b = new_filled(ctx, GGML_TYPE_F32, w.nb, lb, -4.0f, 4.0f, rng);
                        ggml_tensor * node = inplace ? new_inplace_node(ctx, op, a, { a, b })
                                                     : new_node(ctx, op, GGML_TYPE_F32, na, { a, b });
                        // The kernel takes its strides and offset in bytes, so the float counts
                        // are multiplied by 4: the first window passes 40, 240, 480 and an offset
                        // of 84. The fifth word marks an in-place result.
                        const int32_t words[5] = { (int32_t) (w.s1 * 4), (int32_t) (w.s2 * 4), (int32_t) (w.s3 * 4),
                                                   (int32_t) (w.off * 4), inplace ? 1 : 0 };
                        set_op_params(node, words, sizeof(words));
                        o.input(p + "a", a);
                        o.input(p + "b", b);
                        std::ostringstream c;
                        // The index grids are made in the order i3 to i0 so that they have b's
                        // numpy shape. Flattening the positions and b then pairs each value with
                        // its own position. No window visits a position twice, which matters for
                        // acc, because numpy's indexed += would add only one of several values
                        // aimed at the same position. Starting from a copy of a also requires
                        // everything outside the window to be carried over unchanged.
                        c << "$i3, $i2, $i1, $i0 = np.meshgrid(*[np.arange(n) for n in " << tuple4(w.nb)
                          << "], indexing='ij')\n"
                          << "$pos = " << w.off << " + $i0 + $i1 * " << w.s1 << " + $i2 * " << w.s2 << " + $i3 * "
                          << w.s3 << "\n"
                          << "$flat = $a.reshape(-1).copy()\n"
                          << (set ? "$flat[$pos.reshape(-1)] = $b.reshape(-1)\n" : "$flat[$pos.reshape(-1)] += $b.reshape(-1)\n")
                          << "$out = $flat.reshape($a.shape)";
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

TEST(KernelsBinary, RepeatAgainstNumpy) {
    std::vector<kernel_case> cases;
    // The repeat counts are 2, 2, 3 and 1 in ggml order. The numpy text below has them written out
    // as (1, 3, 2, 2), so changing either shape means changing that text and the reshape for
    // repeat_back.
    const int64_t small[4] = { 3, 2, 1, 2 }, big[4] = { 6, 4, 3, 2 };
    for (ggml_type type : { GGML_TYPE_F32, GGML_TYPE_I32, GGML_TYPE_F16 }) {
        for (layout l : { layout::contiguous, layout::row_gaps, layout::plane_gaps }) {
            kernel_case kc;
            kc.name  = std::string("repeat ") + ggml_type_name(type) + " " + layout_name(l);
            kc.fn    = ggml_compute_repeat;
            kc.split = false;
            kc.build = [=](ggml_context * ctx, numpy_batch & o, const std::string & p, std::mt19937 & rng) {
                ggml_tensor * a = new_filled(ctx, type, small, l, -50.0f, 50.0f, rng);
                o.input(p + "a", a);
                o.code(subst("$out = np.tile($a, (1, 3, 2, 2))", p));
                return new_node(ctx, GGML_OP_REPEAT, type, big, { a }, l);
            };
            cases.push_back(kc);
        }
    }
    for (layout l : { layout::contiguous, layout::row_gaps, layout::plane_gaps }) {
        kernel_case kc;
        kc.name  = std::string("repeat_back ") + layout_name(l);
        kc.fn    = ggml_compute_repeat_back;
        kc.split = false;
        // Each result adds up 2 * 2 * 3 = 12 values. The expected sum is made in double and
        // rounded once, whereas float additions round at every step, so equal bits are not asked
        // for.
        kc.rtol  = 1e-6;
        kc.build = [=](ggml_context * ctx, numpy_batch & o, const std::string & p, std::mt19937 & rng) {
            ggml_tensor * a = new_filled(ctx, GGML_TYPE_F32, big, l, -4.0f, 4.0f, rng);
            o.input(p + "a", a);
            // Each numpy axis is split into a pair, repeat count and small extent: (2, 3, 4, 6)
            // becomes (1,2), (3,1), (2,2), (2,3). Summing over the four count axes folds all
            // repeats together and leaves (2, 1, 2, 3), the shape of small.
            o.code(subst("$out = f32($a.astype(np.float64).reshape(1, 2, 3, 1, 2, 2, 2, 3).sum(axis=(0, 2, 4, 6)))", p));
            ggml_tensor * node = new_node(ctx, GGML_OP_REPEAT_BACK, GGML_TYPE_F32, small, { a }, l);
            // The twelve elements of small start at 77 because the operation accumulates into its
            // result; a kernel that added without clearing would be off by 77 everywhere.
            set_values(node, std::vector<float>(12, 77.0f)); // must be cleared first
            return node;
        };
        cases.push_back(kc);
    }
    run_cases(cases);
}

TEST(KernelsBinary, RowPrimitivesMatchReferences) {
    std::mt19937 rng(3);
    // Pairs each fast row function with its plain reference. Both take the length, the result and
    // the two sources in that order.
    struct { void (*fast)(int, float *, const float *, const float *); void (*ref)(int, float *, const float *, const float *); } ops[] = {
        { ggml_vec_add_f32, ggml_vec_add_f32_ref },
        { ggml_vec_mul_f32, ggml_vec_mul_f32_ref },
        { ggml_vec_div_f32, ggml_vec_div_f32_ref },
    };
    for (int n : { 0, 1, 7, 8, 9, 31, 32, 33, 100 }) {
        std::vector<float> x = uniform(n, -5.0f, 5.0f, rng), y = uniform(n, -5.0f, 5.0f, rng);
        // The special values need five elements, so the guard keeps lengths 0 and 1 from being
        // written past their end. For division they produce an infinite numerator, a zero divisor,
        // a NaN and a negative zero divisor, whose sign decides the sign of the infinity.
        if (n > 4) {
            x[1] = INFINITY; y[2] = 0.0f; x[3] = NAN; y[4] = -0.0f;
        }
        for (auto & op : ops) {
            std::vector<float> a(n), b(n);
            op.fast(n, a.data(), x.data(), y.data());
            op.ref(n, b.data(), x.data(), y.data());
            // Bits are compared instead of values since NaN is unequal to itself, and since 0.0
            // and -0.0 would otherwise pass as the same result.
            EXPECT_TRUE(same_bits(a, b)) << n;
        }
    }
}

// -- quantized first operand

struct KernelsBinaryEdge : ::testing::Test {
    context_holder ctx{ 8u << 20 };
    // The size is given through a constructed vector because a member initializer cannot use
    // parentheses, and braces would ask for a list of one element.
    std::vector<uint8_t> work = std::vector<uint8_t>(1 << 20);
    void SetUp() override { ensure_initialized(); }
};

// The list includes types without an encoder or a decoder. The value test passes over those, and
// the assertion test looks among them for a missing decoder.
const ggml_type QUANT_TYPES[] = {
    GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0, GGML_TYPE_Q2_K,
    GGML_TYPE_Q3_K, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K, GGML_TYPE_IQ2_XXS, GGML_TYPE_IQ2_XS,
    GGML_TYPE_IQ3_XXS, GGML_TYPE_IQ1_S, GGML_TYPE_IQ4_NL, GGML_TYPE_IQ3_S, GGML_TYPE_IQ2_S, GGML_TYPE_IQ4_XS,
    GGML_TYPE_IQ1_M,
};

// A quantized tensor with gaps between its rows, encoded from uniform values.
ggml_tensor * new_quantized(ggml_context * ctx, ggml_type type, const int64_t ne[4], std::mt19937 & rng) {
    ggml_tensor * t = new_tensor(ctx, type, ne, layout::row_gaps);
    // Rows are encoded one at a time at the address kernel_row gives, since the gaps rule out one
    // encoder call for the whole tensor. The row length must be a whole number of the type's
    // blocks.
    for (int64_t ir = 0; ir < ggml_nrows(t); ir++) {
        const std::vector<float> v = uniform(ne[0], -2.0f, 2.0f, rng);
        type_traits(type).from_float(v.data(), kernel_row(t, ir), ne[0]);
    }
    return t;
}

TEST_F(KernelsBinaryEdge, QuantizedAddAndAdd1) {
    std::mt19937 rng(9);
    // 256 is a multiple of both the 32-value blocks and the 256-value super-blocks among these
    // types, so one shape serves them all. There are 3 * 2 * 2 = 12 rows.
    const int64_t ne[4] = { 256, 3, 2, 2 }, one[4] = { 1, 1, 1, 1 };
    int tested = 0;
    for (ggml_type type : QUANT_TYPES) {
        const ggml_type_traits_t & tr = type_traits(type);
        if (tr.to_float == nullptr || tr.from_float == nullptr) {
            continue; // covered by the assertion test below
        }
        SCOPED_TRACE(ggml_type_name(type));
        tested++;
        ggml_tensor * a = new_quantized(ctx, type, ne, rng);
        ggml_tensor * b = new_filled(ctx, GGML_TYPE_F32, ne, layout::plane_gaps, -1.0f, 1.0f, rng);
        ggml_tensor * v = new_filled(ctx, GGML_TYPE_F32, one, layout::contiguous, -1.0f, 1.0f, rng);
        // The operands are read back as floats before any kernel runs. For a these are the decoded
        // values, already changed by quantization, and they are what the kernel starts from, not
        // the uniform numbers that were encoded.
        const std::vector<float> av = values(a), bv = values(b);
        const float vv = values(v)[0];

        // into F32: the decoded row plus b, not re-encoded
        ggml_tensor * to_f32 = new_node(ctx, GGML_OP_ADD, GGML_TYPE_F32, ne, { a, b });
        // in place: each row decoded, added to and encoded into the same bytes
        ggml_tensor * inplace = new_inplace_node(ctx, GGML_OP_ADD, a, { a, b });
        // The result is quantized like a but has its own memory, so a keeps its values for the
        // checks that follow.
        ggml_tensor * add1 = new_node(ctx, GGML_OP_ADD1, type, ne, { a, v }, layout::row_gaps);

        std::vector<float> want_f32(av.size()), want_add1_f(av.size());
        for (size_t i = 0; i < av.size(); i++) {
            want_f32[i] = av[i] + bv[i];
            want_add1_f[i] = av[i] + vv;
        }
        // the encoded results: the same sums through the type's own encoder
        auto encode_decode = [&](const std::vector<float> & f) {
            // One row of blocks is enough, as it is overwritten for each row. The expected floats
            // go through the encoder and back because a quantized result can only be read in
            // decoded form, with the loss of one encoding included.
            std::vector<uint8_t> blocks(ggml_row_size(type, ne[0]));
            std::vector<float> out;
            for (int64_t r = 0; r < ggml_nrows(a); r++) {
                // Row r covers the floats from r * 256 up to but not including (r + 1) * 256, in
                // the packed order in which values() returned them.
                std::vector<float> row(f.begin() + r * ne[0], f.begin() + (r + 1) * ne[0]), dec(ne[0]);
                tr.from_float(row.data(), blocks.data(), ne[0]);
                tr.to_float(blocks.data(), dec.data(), ne[0]);
                out.insert(out.end(), dec.begin(), dec.end());
            }
            return out;
        };
        const std::vector<float> want_inplace = encode_decode(want_f32);
        const std::vector<float> want_add1 = encode_decode(want_add1_f);

        // Twelve rows do not divide evenly among 7 threads. The same nodes can be computed again
        // for each count because neither kernel call changes a, b or v.
        for (int nth : { 1, 2, 7 }) {
            run_kernel(ggml_compute_add, to_f32, nth, work.data(), work.size());
            EXPECT_TRUE(same_bits(values(to_f32), want_f32)) << nth;
            run_kernel(ggml_compute_add1, add1, nth, work.data(), work.size());
            EXPECT_TRUE(same_bits(values(add1), want_add1)) << nth;
        }
        // last: it overwrites a
        run_kernel(ggml_compute_add, inplace, 7, work.data(), work.size());
        EXPECT_TRUE(same_bits(values(a), want_inplace));
    }
    // Fails if every type was skipped for want of an encoder or decoder, in which case the loop
    // would have checked nothing.
    EXPECT_GT(tested, 0);
}

TEST_F(KernelsBinaryEdge, QuantizedAssertions) {
    const int64_t ne[4] = { 256, 2, 1, 1 };
    ggml_tensor * q  = new_tensor(ctx, GGML_TYPE_Q8_0, ne);
    ggml_tensor * b  = new_tensor(ctx, GGML_TYPE_F32, ne);
    memset(q->data, 0, ggml_nbytes(q));

    // no encoder for the result type: refused, never called
    ASSERT_EQ(type_traits(GGML_TYPE_IQ2_XXS).from_float, nullptr);
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_add, new_node(ctx, GGML_OP_ADD, GGML_TYPE_IQ2_XXS, ne, { q, b }), 1,
                                   work.data(), work.size()),
                        "from_float != NULL");
    // the scratch row must fit in the work buffer
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_add, new_node(ctx, GGML_OP_ADD, GGML_TYPE_F32, ne, { q, b }), 2,
                                   work.data(), 256 * 4),
                        "params->wsize");
    // a decoder that is missing is not called
    for (ggml_type type : QUANT_TYPES) {
        // One type without a decoder is enough to show the refusal, so the loop ends after the
        // first.
        if (type_traits(type).to_float == nullptr) {
            ggml_tensor * qa = new_tensor(ctx, type, ne);
            EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_add, new_node(ctx, GGML_OP_ADD, GGML_TYPE_F32, ne, { qa, b }), 1,
                                           work.data(), work.size()),
                                "to_float != NULL");
            break;
        }
    }
    // the dot-product partner types are not added to
    ggml_tensor * q81 = new_tensor(ctx, GGML_TYPE_Q8_1, ne);
    // Q8_1 is given as source and result alike, so no mismatch of types can be the cause; the type
    // itself has no branch in add.
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_add, new_node(ctx, GGML_OP_ADD, GGML_TYPE_Q8_1, ne, { q81, b }), 1,
                                   work.data(), work.size()),
                        "false");
    // a quantized second operand is not read as floats: its element stride
    // is checked first, then its type
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_add, new_node(ctx, GGML_OP_ADD, GGML_TYPE_Q8_0, ne, { q, q }), 1,
                                   work.data(), work.size()),
                        "nb10 == sizeof\\(float\\)");
    ggml_tensor * i32 = new_tensor(ctx, GGML_TYPE_I32, ne);
    // I32 elements are four bytes wide and pass the stride check that stopped the previous call,
    // so this one reaches the type check.
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_add, new_node(ctx, GGML_OP_ADD, GGML_TYPE_Q8_0, ne, { q, i32 }), 1,
                                   work.data(), work.size()),
                        "src1->type == GGML_TYPE_F32");
    const int64_t one[4] = { 1, 1, 1, 1 };
    ggml_tensor * h1 = new_tensor(ctx, GGML_TYPE_F16, one);
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_add1, new_node(ctx, GGML_OP_ADD1, GGML_TYPE_Q8_0, ne, { q, h1 }), 1,
                                   work.data(), work.size()),
                        "src1->type == GGML_TYPE_F32");
    // Here the second operand is half as well, yet the expected text is about the result type,
    // which means that comparison has to come before the check on src1.
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_add1, new_node(ctx, GGML_OP_ADD1, GGML_TYPE_F32, ne, { q, h1 }), 1,
                                   work.data(), work.size()),
                        "dst->type == src0->type");
}

// -- edge cases

TEST_F(KernelsBinaryEdge, MulInterleavesRows) {
    const int64_t ne[4] = { 2, 7, 1, 1 };
    ggml_tensor * a = new_tensor(ctx, GGML_TYPE_F32, ne);
    ggml_tensor * b = new_tensor(ctx, GGML_TYPE_F32, ne);
    set_values(a, std::vector<float>(14, 2.0f));
    set_values(b, std::vector<float>(14, 3.0f));
    ggml_tensor * node = new_node(ctx, GGML_OP_MUL, GGML_TYPE_F32, ne, { a, b });
    const std::vector<int> rows_of[3] = { { 0, 3, 6 }, { 1, 4 }, { 2, 5 } };
    for (int ith = 0; ith < 3; ith++) {
        // Clearing the result before each call makes untouched rows read 0, while rows this thread
        // computed read 2 * 3 = 6.
        set_values(node, std::vector<float>(14, 0.0f));
        ggml_compute_params p = { GGML_TASK_TYPE_COMPUTE, ith, 3, 0, nullptr };
        ggml_compute_mul(&p, node);
        const std::vector<float> v = values(node);
        for (int r = 0; r < 7; r++) {
            // Only the first of the two values in a row is looked at, index 2 * r, as the row is
            // the unit of division.
            const bool mine = std::find(rows_of[ith].begin(), rows_of[ith].end(), r) != rows_of[ith].end();
            EXPECT_EQ(v[2 * r], mine ? 6.0f : 0.0f) << ith << " " << r;
        }
    }
}

// 1 + 2^-12 is exact in float, but the half value after 1 is 1 + 2^-10. The excess is less than
// half of that step, so narrowing returns 1.
TEST_F(KernelsBinaryEdge, HalfSumIsNarrowed) {
    const int64_t ne[4] = { 1, 1, 1, 1 };
    ggml_tensor * a = new_tensor(ctx, GGML_TYPE_F16, ne);
    ggml_tensor * b = new_tensor(ctx, GGML_TYPE_F32, ne);
    set_values(a, { 1.0f });
    set_values(b, { ldexpf(1.0f, -12) });
    ggml_tensor * node = new_node(ctx, GGML_OP_ADD, GGML_TYPE_F16, ne, { a, b });
    run_kernel(ggml_compute_add, node, 1);
    EXPECT_EQ(values(node)[0], 1.0f);
}

TEST_F(KernelsBinaryEdge, RepeatOfHalfWordsAndSmallCases) {
    // The pair is repeated three times along the row and over two rows. 0x7e01 is a NaN when read
    // as a half, so the words have to be copied as they are and not converted on the way.
    const int64_t n2[4] = { 2, 1, 1, 1 }, n62[4] = { 6, 2, 1, 1 };
    ggml_tensor * a = new_tensor(ctx, GGML_TYPE_I16, n2);
    ((int16_t *) a->data)[0] = -7;
    ((int16_t *) a->data)[1] = 0x7e01;
    ggml_tensor * node = new_node(ctx, GGML_OP_REPEAT, GGML_TYPE_I16, n62, { a });
    run_kernel(ggml_compute_repeat, node, 1);
    // A row holds an even number of words, so the parity of the flat index alone tells which
    // source word belongs there, in both rows.
    for (int i = 0; i < 12; i++) {
        EXPECT_EQ(((int16_t *) node->data)[i], i % 2 ? 0x7e01 : -7);
    }

    ggml_tensor * g = new_tensor(ctx, GGML_TYPE_F32, n62);
    set_values(g, { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 });
    ggml_tensor * back = new_node(ctx, GGML_OP_REPEAT_BACK, GGML_TYPE_F32, n2, { g });
    run_kernel(ggml_compute_repeat_back, back, 1);
    // Each result gathers three columns from each of two rows: the odd numbers add up to 36 and
    // the even ones to 42, small whole numbers that float sums exactly in any order.
    EXPECT_EQ(values(back), (std::vector<float>{ 1 + 3 + 5 + 7 + 9 + 11, 2 + 4 + 6 + 8 + 10 + 12 }));
}

TEST_F(KernelsBinaryEdge, Assertions) {
    const int64_t ne[4] = { 4, 3, 1, 1 }, ne_t[4] = { 3, 4, 1, 1 }, one[4] = { 1, 1, 1, 1 };
    ggml_tensor * a   = new_tensor(ctx, GGML_TYPE_F32, ne);
    ggml_tensor * h   = new_tensor(ctx, GGML_TYPE_F16, ne);
    ggml_tensor * i32 = new_tensor(ctx, GGML_TYPE_I32, ne);
    ggml_tensor * at  = new_tensor(ctx, GGML_TYPE_F32, ne, layout::transposed);
    ggml_tensor * h1  = new_tensor(ctx, GGML_TYPE_F16, one);
    auto node = [&](ggml_op op, ggml_type type, const int64_t * shape, std::initializer_list<ggml_tensor *> s) {
        return new_node(ctx, op, type, shape, s);
    };
    // A thread other than 0 in the INIT phase, for the kernel that insists on thread 0 before it
    // looks at the phase.
    ggml_compute_params init1 = { GGML_TASK_TYPE_INIT, 1, 2, 0, nullptr };

    // second operands of another type are refused, not read as floats
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_add, node(GGML_OP_ADD, GGML_TYPE_F32, ne, { a, h }), 1), "false");
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_add, node(GGML_OP_ADD, GGML_TYPE_F16, ne, { h, i32 }), 1), "false");
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_sub, node(GGML_OP_SUB, GGML_TYPE_F32, ne, { a, h }), 1), "false");
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_div, node(GGML_OP_DIV, GGML_TYPE_F32, ne, { a, i32 }), 1), "false");
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_add1, node(GGML_OP_ADD1, GGML_TYPE_F32, ne, { a, h1 }), 1), "false");
    // The pattern includes the message joined to the condition by &&, so it matches only this
    // assertion and not another check of src1's type.
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_mul, node(GGML_OP_MUL, GGML_TYPE_F32, ne, { a, h }), 1),
                        "src1->type == GGML_TYPE_F32 && \"only f32 src1 supported for now\"");
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_mul, node(GGML_OP_MUL, GGML_TYPE_F32, ne, { h, a }), 1), "false");
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_add, node(GGML_OP_ADD, GGML_TYPE_I32, ne, { i32, a }), 1), "false");

    // shapes, strides and results
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_add, node(GGML_OP_ADD, GGML_TYPE_F32, ne, { a, node(GGML_OP_NONE, GGML_TYPE_F32, ne_t, {}) }), 1),
                        "ggml_can_repeat\\(src1, src0\\) && ggml_are_same_shape\\(src0, dst\\)");
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_add, node(GGML_OP_ADD, GGML_TYPE_F32, ne, { at, a }), 1),
                        "nb00 == sizeof\\(float\\)");
    // Both operands are F32, so the half result is the only thing wrong.
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_add, node(GGML_OP_ADD, GGML_TYPE_F16, ne, { a, a }), 1),
                        "dst->type == GGML_TYPE_F32");
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_sub, node(GGML_OP_SUB, GGML_TYPE_F32, ne, { a, node(GGML_OP_NONE, GGML_TYPE_F32, ne_t, {}) }), 1),
                        "ggml_are_same_shape\\(src0, src1\\)");
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_add1, node(GGML_OP_ADD1, GGML_TYPE_F32, ne, { a, a }), 1),
                        "ggml_is_scalar\\(src1\\)");
    EXPECT_ASSERT_DEATH(ggml_compute_repeat(&init1, node(GGML_OP_REPEAT, GGML_TYPE_F32, ne, { a })), "params->ith == 0");
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_repeat, node(GGML_OP_REPEAT, GGML_TYPE_F32, ne_t, { a }), 1),
                        "ggml_can_repeat\\(src0, dst\\)");
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_repeat, node(GGML_OP_REPEAT, GGML_TYPE_F16, ne, { a }), 1),
                        "dst->type == src0->type");
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_repeat_back, node(GGML_OP_REPEAT_BACK, GGML_TYPE_F32, ne, { h }), 1), "false");

    // ACC and SET windows
    const int64_t nsmall[4] = { 2, 2, 1, 1 };
    ggml_tensor * b  = new_tensor(ctx, GGML_TYPE_F32, nsmall);
    ggml_tensor * bt = new_tensor(ctx, GGML_TYPE_F32, nsmall, layout::transposed);
    ggml_tensor * bh = new_tensor(ctx, GGML_TYPE_F16, nsmall);
    // Builds an ACC or SET node over the 4 by 3 tensor a. A plane is three rows, hence nb1 * 3 for
    // both outer strides, and the closing 0 says the result is not in place. All values are bytes,
    // 16 being one row of a.
    auto view = [&](ggml_op op, ggml_tensor * src1, int32_t nb1, int32_t offset) {
        ggml_tensor * n = node(op, GGML_TYPE_F32, ne, { a, src1 });
        const int32_t w[5] = { nb1, nb1 * 3, nb1 * 3, offset, 0 };
        set_op_params(n, w, sizeof(w));
        return n;
    };
    // Offset 32 is the start of the last row, so the second row of b would fall outside: its last
    // element begins at byte 32 + 4 + 16 = 52, and the result has 48 bytes.
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_acc, view(GGML_OP_ACC, b, 16, 8 * 4), 1),
                        "offset \\+ \\(ne10 == 0 \\? 0 : ne10-1\\)\\*nb0 \\+ .* < ggml_nbytes\\(dst\\)");
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_set, view(GGML_OP_SET, b, 16, 8 * 4), 1),
                        "< ggml_nbytes\\(dst\\)");
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_acc, view(GGML_OP_ACC, bt, 16, 0), 1), "nb10 == sizeof\\(float\\)");
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_acc, view(GGML_OP_ACC, bh, 16, 0), 1), "false");
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_set, view(GGML_OP_SET, b, 16, -4), 1), "offset >= 0");
    // Offset 2 lies inside the result but in the middle of a float, so only the divisibility check
    // can refuse it.
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_set, view(GGML_OP_SET, b, 16, 2), 1), "offset % sizeof\\(float\\) == 0");
    // With a stride of -16 and an offset of 16 the second row of b would land at byte 0. Every
    // position is within the result, so the end check is satisfied and the sign of the stride has
    // to be tested separately.
    EXPECT_ASSERT_DEATH(run_kernel(ggml_compute_acc, view(GGML_OP_ACC, b, -16, 16), 1), "nb1 >= 0");
}

} // namespace
