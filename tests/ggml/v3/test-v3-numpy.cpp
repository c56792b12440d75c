// The v3 kernels against a numpy float64 rendering of their formulas
// (v3_kernel_oracle.py): one table of cases over contiguous and permuted
// operands, in F32 and, where the kernel takes it, F16, each computed on
// several threads; and a tiny transformer layer over quantized weights
// against its numpy rendering (v3_layer_oracle.py), bitwise the same on
// every thread count.

#include "test-v3-util.h"
#include "test-oracle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace lantern_test;

namespace {

// Checks kernels against float64 results from Python scripts in two passes over one case table.
// The first pass draws the operand values and packs all cases into a single request, which the
// script answers with the results laid end to end. The second pass builds each case's node, runs
// it on 1 and 3 threads and compares it with its slice of the answer through a running offset, so
// both passes depend on the same case order. The layer test chains many kernels over quantized
// weights, sends the stored weight bytes to its own script and compares across thread counts.
const char * k_oracle = LANTERN_V3_TESTS_DIR "/v3_kernel_oracle.py";

// PERMUTED operands are stored with dimensions 1 and 2 exchanged and seen
// through ggml_v3_permute(0, 2, 1, 3): rows stay packed, planes do not.
enum layout { CONTIG, PERMUTED };

// The extents are the ones the kernel sees; for a PERMUTED operand the storage underneath has a
// different shape.
struct operand {
    std::vector<int64_t> ne; // four extents
    ggml_v3_type type;
    layout lay;
    // Bounds of the uniform values. Cases narrow them where the formula needs it, such as 0.1 to 4
    // for the logarithm or 0.5 to 2 for a divisor.
    float lo, hi;
};

typedef std::vector<ggml_v3_tensor *> tensors;

struct kernel_case {
    const char * what;
    // Several cases may share one formula: the broadcast, permuted and half-precision additions
    // all name "add".
    const char * oracle;             // the oracle's name of the formula
    // These must repeat the constants written into make, such as the 0.37 of the scale case,
    // because the script sees params and never the lambda.
    std::vector<float> params;       // the oracle's parameter words
    std::vector<operand> operands;
    // Receives the operand tensors in the order of operands and returns the node to compute; it
    // does not run anything.
    std::function<ggml_v3_tensor *(ggml_v3_context *, const tensors &)> make;
    // A tolerance of 0 demands the exact value. With 1e-6 and a wanted value of 0.5 the allowed
    // error is 1.5e-6, so the bound is absolute near zero and relative for large values.
    double tol;                      // |got - want| <= tol * (1 + |want|)
};

// Missing extents become 1, so { 19, 5, 3 } turns into { 19, 5, 3, 1 }. The request copies four
// extents per operand and make_operand() reads four, so a shorter vector would be read past its
// end.
operand f32(std::vector<int64_t> ne, layout lay = CONTIG, float lo = -1.0f, float hi = 1.0f) {
    ne.resize(4, 1);
    return { ne, GGML_V3_TYPE_F32, lay, lo, hi };
}

// The same padding for an operand stored in half precision; operand_values() rounds its numbers
// before anything uses them.
operand f16(std::vector<int64_t> ne, layout lay = CONTIG, float lo = -1.0f, float hi = 1.0f) {
    ne.resize(4, 1);
    return { ne, GGML_V3_TYPE_F16, lay, lo, hi };
}

// Row indices below hi, as I32.
operand rows(int64_t n, float hi) {
    // hi is the number of rows to choose from: uniform values from 0 up to 9, rounded down, give
    // the row numbers 0 to 8.
    return { { n, 1, 1, 1 }, GGML_V3_TYPE_I32, CONTIG, 0.0f, hi };
}

// Values of an operand as the kernel sees them (rounded to half for F16,
// whole numbers for I32), in logical order.
std::vector<float> operand_values(const operand & o, uint32_t seed) {
    const size_t n = (size_t) (o.ne[0] * o.ne[1] * o.ne[2] * o.ne[3]);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(o.lo, o.hi);
    std::vector<float> v(n);
    for (float & x : v) {
        x = d(rng);
        // Rounding here, before the values go to the script, means both sides start from identical
        // inputs. The tolerance then has to cover the kernel's arithmetic and not the conversion
        // of its operands. Storing the rounded value as a half later loses nothing.
        if (o.type == GGML_V3_TYPE_F16) {
            x = ggml_v3_fp16_to_fp32(ggml_v3_fp32_to_fp16(x));
        } else if (o.type == GGML_V3_TYPE_I32) {
            x = floorf(x);
        }
    }
    return v;
}

// at is a byte offset computed from the strides, not an element number, so the same function
// serves packed and permuted tensors.
void store(ggml_v3_tensor * t, size_t at, float v) {
    char * p = (char *) t->data + at;
    switch (t->type) {
        case GGML_V3_TYPE_F32: *(float *) p = v; break;
        case GGML_V3_TYPE_F16: *(ggml_v3_fp16_t *) p = ggml_v3_fp32_to_fp16(v); break;
        case GGML_V3_TYPE_I32: *(int32_t *) p = (int32_t) v; break;
        // FAIL() returns from the function, which works here because store() returns void. load()
        // has to return a float, so it records the failure and gives NaN instead.
        default: FAIL() << "operand type";
    }
}

// The counterpart of store() for results, with the same byte offsets. Index results such as those
// of argmax and argsort are small whole numbers, which a float holds exactly.
float load(const ggml_v3_tensor * t, size_t at) {
    const char * p = (const char *) t->data + at;
    switch (t->type) {
        case GGML_V3_TYPE_F32: return *(const float *) p;
        case GGML_V3_TYPE_F16: return ggml_v3_fp16_to_fp32(*(const ggml_v3_fp16_t *) p);
        case GGML_V3_TYPE_I32: return (float) *(const int32_t *) p;
        default: ADD_FAILURE() << "result type"; return NAN;
    }
}

// Visits the logical elements with i0 running fastest and numbers them in that order, whatever the
// strides are. For extents { 19, 5, 3, 1 } the element (2, 1, 0) gets number 19 + 2 = 21. Operand
// values, the request and the collected results all share this numbering.
template <typename F>
void each_element(const int64_t * ne, F f) {
    size_t k = 0;
    for (int64_t i3 = 0; i3 < ne[3]; i3++)
        for (int64_t i2 = 0; i2 < ne[2]; i2++)
            for (int64_t i1 = 0; i1 < ne[1]; i1++)
                for (int64_t i0 = 0; i0 < ne[0]; i0++) {
                    f(k++, i0, i1, i2, i3);
                }
}

ggml_v3_tensor * make_operand(ggml_v3_context * ctx, const operand & o, const std::vector<float> & v) {
    const int64_t * ne = o.ne.data();
    if (o.lay == CONTIG) {
        ggml_v3_tensor * t = ggml_v3_new_tensor_4d(ctx, o.type, ne[0], ne[1], ne[2], ne[3]);
        each_element(ne, [&](size_t k, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
            // The byte offset is the sum of index times stride over the four dimensions, and the
            // strides come from the tensor itself.
            store(t, i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3], v[k]);
        });
        return t;
    }
    // For logical extents { 19, 5, 3 } in F32 the storage is [19, 3, 5]. After the permutation, a
    // step in dimension 1 is 19 * 3 * 4 = 228 bytes and a step in dimension 2 is 76, so a kernel
    // that assumes packed rows in sequence reads the wrong ones.
    ggml_v3_tensor * s = ggml_v3_new_tensor_4d(ctx, o.type, ne[0], ne[2], ne[1], ne[3]);
    ggml_v3_tensor * t = ggml_v3_permute(ctx, s, 0, 2, 1, 3);
    EXPECT_EQ(t->ne[1], ne[1]);
    each_element(ne, [&](size_t k, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        // t is a view of s, so writing into s at the strides of t puts each value where the kernel
        // will look for it through t.
        store(s, i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3], v[k]);
    });
    return t;
}

void append(std::vector<uint8_t> & out, const void * p, size_t n) {
    out.insert(out.end(), (const uint8_t *) p, (const uint8_t *) p + n);
}

// Adapts a one-operand function to the shape the case table needs, passing the first tensor on and
// ignoring others.
ggml_v3_tensor * unary_of(ggml_v3_tensor * (*f)(ggml_v3_context *, ggml_v3_tensor *), ggml_v3_context * c, const tensors & x) {
    return f(c, x[0]);
}

// Both passes of the test index this table, so its order decides which part of the script's answer
// belongs to which case.
const std::vector<kernel_case> & cases() {
    // Built on the first call and kept, so references to its cases stay valid. A new case needs a
    // formula of its name in the script, the same constants in params and in the lambda, and
    // operands in the order the lambda indexes them. Many rows have 19 values: an 8-wide loop
    // makes two steps and leaves 3 for the tail. The 67 values of two normalisation cases likewise
    // leave 3 after steps of 8, 16 or 32.
    static const std::vector<kernel_case> all = {
        // element-wise arithmetic, broadcasting src1 over src0
        { "add", "add", {}, { f32({ 19, 5, 3 }), f32({ 19, 5, 3 }) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_add(c, x[0], x[1]); }, 1e-6 },
        { "add permuted", "add", {}, { f32({ 19, 5, 3 }, PERMUTED), f32({ 19, 5, 3 }, PERMUTED) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_add(c, x[0], x[1]); }, 1e-6 },
        { "add broadcast", "add", {}, { f32({ 19, 5, 3 }), f32({ 19, 1, 3 }) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_add(c, x[0], x[1]); }, 1e-6 },
        { "add f16 + f32", "add", {}, { f16({ 19, 5, 3 }), f32({ 19, 5, 3 }) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_add(c, x[0], x[1]); }, 2e-3 },
        { "sub", "sub", {}, { f32({ 19, 5, 3 }, PERMUTED), f32({ 19, 5, 3 }) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_sub(c, x[0], x[1]); }, 1e-6 },
        { "mul broadcast", "mul", {}, { f32({ 19, 5, 3 }), f32({ 19, 1, 1 }) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_mul(c, x[0], x[1]); }, 1e-6 },
        { "mul permuted", "mul", {}, { f32({ 19, 5, 3 }, PERMUTED), f32({ 19, 5, 3 }, PERMUTED) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_mul(c, x[0], x[1]); }, 1e-6 },
        { "div", "div", {}, { f32({ 19, 5, 3 }, PERMUTED), f32({ 19, 5, 3 }, CONTIG, 0.5f, 2.0f) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_div(c, x[0], x[1]); }, 1e-6 },
        { "sqr", "sqr", {}, { f32({ 19, 5, 3 }, PERMUTED) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_sqr(c, x[0]); }, 1e-6 },
        { "sqrt", "sqrt", {}, { f32({ 19, 5, 3 }, PERMUTED, 0.0f, 4.0f) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_sqrt(c, x[0]); }, 1e-6 },
        { "log", "log", {}, { f32({ 19, 5, 3 }, PERMUTED, 0.1f, 4.0f) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_log(c, x[0]); }, 1e-6 },
        { "scale", "scale", { 0.37f }, { f32({ 19, 5, 3 }) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_scale(c, x[0], 0.37f); }, 1e-6 },
        { "clamp", "clamp", { -0.5f, 0.25f }, { f32({ 19, 5, 3 }, PERMUTED) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_clamp(c, x[0], -0.5f, 0.25f); }, 0 },
        { "leaky_relu", "leaky_relu", { 0.1f }, { f32({ 19, 5, 3 }, PERMUTED) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_leaky_relu(c, x[0], 0.1f, false); }, 1e-6 },
        // sums
        { "sum", "sum", {}, { f32({ 19, 5, 3 }) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_sum(c, x[0]); }, 1e-6 },
        { "sum_rows", "sum_rows", {}, { f32({ 19, 5, 3 }, PERMUTED) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_sum_rows(c, x[0]); }, 1e-6 },
        { "mean", "mean", {}, { f32({ 19, 5, 3 }) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_mean(c, x[0]); }, 1e-6 },
        { "argmax", "argmax", {}, { f32({ 19, 7 }) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_argmax(c, x[0]); }, 0 },
        { "repeat", "repeat", {}, { f32({ 19, 1, 3 }), f32({ 38, 5, 3 }) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_repeat(c, x[0], x[1]); }, 0 },
        // unary activations
        { "abs", "abs", {}, { f32({ 19, 5, 3 }, PERMUTED) }, [](ggml_v3_context * c, const tensors & x) { return unary_of(ggml_v3_abs, c, x); }, 0 },
        { "sgn", "sgn", {}, { f32({ 19, 5, 3 }, PERMUTED) }, [](ggml_v3_context * c, const tensors & x) { return unary_of(ggml_v3_sgn, c, x); }, 0 },
        { "neg", "neg", {}, { f32({ 19, 5, 3 }, PERMUTED) }, [](ggml_v3_context * c, const tensors & x) { return unary_of(ggml_v3_neg, c, x); }, 0 },
        { "step", "step", {}, { f32({ 19, 5, 3 }, PERMUTED) }, [](ggml_v3_context * c, const tensors & x) { return unary_of(ggml_v3_step, c, x); }, 0 },
        { "tanh", "tanh", {}, { f32({ 19, 5, 3 }, PERMUTED, -3.0f, 3.0f) }, [](ggml_v3_context * c, const tensors & x) { return unary_of(ggml_v3_tanh, c, x); }, 1e-6 },
        { "elu", "elu", {}, { f32({ 19, 5, 3 }, PERMUTED, -3.0f, 3.0f) }, [](ggml_v3_context * c, const tensors & x) { return unary_of(ggml_v3_elu, c, x); }, 1e-6 },
        { "relu", "relu", {}, { f32({ 19, 5, 3 }, PERMUTED) }, [](ggml_v3_context * c, const tensors & x) { return unary_of(ggml_v3_relu, c, x); }, 0 },
        // the table activations see and give half precision
        { "gelu", "gelu", {}, { f32({ 19, 5, 3 }, CONTIG, -4.0f, 4.0f) }, [](ggml_v3_context * c, const tensors & x) { return unary_of(ggml_v3_gelu, c, x); }, 3e-3 },
        { "gelu_quick", "gelu_quick", {}, { f32({ 19, 5, 3 }, CONTIG, -4.0f, 4.0f) }, [](ggml_v3_context * c, const tensors & x) { return unary_of(ggml_v3_gelu_quick, c, x); }, 3e-3 },
        { "silu", "silu", {}, { f32({ 19, 5, 3 }, CONTIG, -4.0f, 4.0f) }, [](ggml_v3_context * c, const tensors & x) { return unary_of(ggml_v3_silu, c, x); }, 3e-3 },
        { "silu_back", "silu_back", {}, { f32({ 19, 5, 3 }), f32({ 19, 5, 3 }) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_silu_back(c, x[0], x[1]); }, 1e-4 },
        // normalisation
        { "norm", "norm", { 1e-5f }, { f32({ 67, 5, 3 }, PERMUTED) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_norm(c, x[0], 1e-5f); }, 1e-5 },
        { "rms_norm", "rms_norm", { 1e-6f }, { f32({ 67, 5, 3 }, PERMUTED) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_rms_norm(c, x[0], 1e-6f); }, 1e-5 },
        { "group_norm", "group_norm", { 2 }, { f32({ 9, 4, 6 }) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_group_norm(c, x[0], 2); }, 1e-5 },
        // soft-max, masks, ALiBi
        { "soft_max", "soft_max", {}, { f32({ 37, 6, 3 }, CONTIG, -4.0f, 4.0f) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_soft_max(c, x[0]); }, 2e-3 },
        { "soft_max with mask", "soft_max_ext", { 0.5f }, { f32({ 37, 6, 3 }, CONTIG, -4.0f, 4.0f), f32({ 37, 6 }) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_soft_max_ext(c, x[0], x[1], 0.5f); }, 2e-3 },
        { "soft_max_back", "soft_max_back", {}, { f32({ 37, 6 }), f32({ 37, 6 }, CONTIG, 0.0f, 0.1f) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_soft_max_back(c, x[0], x[1]); }, 1e-5 },
        { "diag_mask_inf", "diag_mask_inf", { 2 }, { f32({ 9, 6, 3 }) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_diag_mask_inf(c, x[0], 2); }, 0 },
        { "diag_mask_zero", "diag_mask_zero", { 1 }, { f32({ 9, 6, 3 }) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_diag_mask_zero(c, x[0], 1); }, 0 },
        { "alibi", "alibi", { 8.0f }, { f32({ 9, 6, 6 }) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_alibi(c, x[0], 0, 6, 8.0f); }, 1e-6 },
        { "alibi f16", "alibi", { 8.0f }, { f16({ 9, 6, 4 }) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_alibi(c, x[0], 0, 4, 8.0f); }, 3e-3 },
        // copies and conversions
        { "cont of a permuted view", "copy", {}, { f32({ 19, 5, 3 }, PERMUTED) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_cont(c, x[0]); }, 0 },
        { "cont f16 permuted", "copy", {}, { f16({ 19, 5, 3 }, PERMUTED) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_cont(c, x[0]); }, 0 },
        { "cpy f32 to f16", "copy_f16", {}, { f32({ 19, 5, 3 }, PERMUTED) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_cpy(c, x[0], ggml_v3_new_tensor_3d(c, GGML_V3_TYPE_F16, 19, 5, 3)); }, 0 },
        { "cpy f16 to f32", "copy", {}, { f16({ 19, 5, 3 }, PERMUTED) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_cpy(c, x[0], ggml_v3_new_tensor_3d(c, GGML_V3_TYPE_F32, 19, 5, 3)); }, 0 },
        // rows and matrices
        { "get_rows", "get_rows", {}, { f32({ 19, 9 }), rows(5, 9) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_get_rows(c, x[0], x[1]); }, 0 },
        { "get_rows f16", "get_rows", {}, { f16({ 19, 9 }), rows(5, 9) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_get_rows(c, x[0], x[1]); }, 0 },
        { "diag", "diag", {}, { f32({ 7 }) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_diag(c, x[0]); }, 0 },
        { "mul_mat", "mul_mat", {}, { f32({ 40, 9 }), f32({ 40, 6 }) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_mul_mat(c, x[0], x[1]); }, 1e-5 },
        { "mul_mat broadcast planes", "mul_mat", {}, { f32({ 40, 9, 2 }), f32({ 40, 6, 4 }, PERMUTED) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_mul_mat(c, x[0], x[1]); }, 1e-5 },
        { "mul_mat f16 weights", "mul_mat", {}, { f16({ 40, 9, 2 }), f32({ 40, 6, 2 }, CONTIG, -0.5f, 0.5f) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_mul_mat(c, x[0], x[1]); }, 3e-3 },
        { "mul_mat f16 prompt-sized", "mul_mat", {}, { f16({ 64, 33 }), f32({ 64, 40 }, CONTIG, -0.5f, 0.5f) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_mul_mat(c, x[0], x[1]); }, 3e-3 },
        { "mul_mat f32 permuted activations", "mul_mat", {}, { f32({ 40, 9, 3 }), f32({ 40, 6, 3 }, PERMUTED) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_mul_mat(c, x[0], x[1]); }, 1e-5 },
        // one activation row: the threads take the weight rows in chunks
        { "mul_mat matrix-vector", "mul_mat", {}, { f32({ 64, 300 }), f32({ 64, 1 }) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_mul_mat(c, x[0], x[1]); }, 1e-5 },
        { "mul_mat f16 matrix-vector", "mul_mat", {}, { f16({ 64, 203 }), f32({ 64, 1 }, CONTIG, -0.5f, 0.5f) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_mul_mat(c, x[0], x[1]); }, 3e-3 },
        { "out_prod", "out_prod", {}, { f32({ 9, 40 }), f32({ 6, 40 }) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_out_prod(c, x[0], x[1]); }, 1e-5 },
        { "argsort ascending", "argsort_asc", {}, { f32({ 19, 5 }) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_argsort(c, x[0], GGML_V3_SORT_ORDER_ASC); }, 0 },
        { "argsort descending", "argsort_desc", {}, { f32({ 19, 5 }) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_argsort(c, x[0], GGML_V3_SORT_ORDER_DESC); }, 0 },
        // attention and loss
        { "flash_attn", "flash_attn", { 0 }, { f32({ 16, 5, 3 }), f32({ 16, 7, 3 }), f32({ 7, 16, 3 }) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_flash_attn(c, x[0], x[1], x[2], false); }, 1e-5 },
        { "flash_attn masked", "flash_attn", { 1 }, { f32({ 16, 5, 3 }), f32({ 16, 7, 3 }), f32({ 7, 16, 3 }) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_flash_attn(c, x[0], x[1], x[2], true); }, 1e-5 },
        { "flash_attn f16", "flash_attn", { 1 }, { f16({ 16, 5, 3 }), f16({ 16, 7, 3 }), f16({ 7, 16, 3 }) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_flash_attn(c, x[0], x[1], x[2], true); }, 3e-3 },
        // concatenation, pooling, resampling, windows, relative positions
        { "concat", "concat", {}, { f32({ 5, 4, 2 }, PERMUTED), f32({ 5, 4, 3 }) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_concat(c, x[0], x[1]); }, 0 },
        { "pool_1d max", "pool_1d_max", { 3 }, { f32({ 10, 3 }) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_pool_1d(c, x[0], GGML_V3_OP_POOL_MAX, 3, 3, 0); }, 0 },
        { "pool_1d avg", "pool_1d_avg", { 2 }, { f32({ 10, 3 }) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_pool_1d(c, x[0], GGML_V3_OP_POOL_AVG, 2, 2, 0); }, 1e-6 },
        { "pool_2d max padded", "pool_2d_max", { 3, 3, 2, 2, 1, 1 }, { f32({ 9, 7, 3 }, PERMUTED) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_pool_2d(c, x[0], GGML_V3_OP_POOL_MAX, 3, 3, 2, 2, 1.0f, 1.0f); }, 0 },
        // padding counts as zeros in the average
        { "pool_2d avg padded", "pool_2d_avg", { 3, 2, 1, 2, 1, 0 }, { f32({ 9, 7, 3 }) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_pool_2d(c, x[0], GGML_V3_OP_POOL_AVG, 3, 2, 1, 2, 1.0f, 0.0f); }, 1e-6 },
        { "upscale", "upscale", { 2 }, { f32({ 3, 2, 4 }, PERMUTED) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_upscale(c, x[0], 2); }, 0 },
        { "pad", "pad", { 2, 1, 1, 0 }, { f32({ 5, 3, 2 }, PERMUTED) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_pad(c, x[0], 2, 1, 1, 0); }, 0 },
        { "win_part", "win_part", { 3 }, { f32({ 4, 5, 5 }) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_win_part(c, x[0], 3); }, 0 },
        { "win_unpart of win_part", "win_round_trip", {}, { f32({ 4, 7, 5 }) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_win_unpart(c, ggml_v3_win_part(c, x[0], 3), 7, 5, 3); }, 0 },
        { "get_rel_pos", "get_rel_pos", { 4 }, { f16({ 6, 7 }) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_get_rel_pos(c, x[0], 4, 4); }, 0 },
        { "add_rel_pos", "add_rel_pos", {}, { f32({ 9, 6, 2 }), f32({ 3, 3, 2, 2 }), f32({ 3, 3, 2, 2 }) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_add_rel_pos(c, x[0], x[1], x[2]); }, 1e-6 },
        // image-to-column and convolutions against torch
        { "im2col 2-D", "im2col", { 2, 1, 1, 0, 1, 2 }, { f16({ 3, 2, 3, 4 }), f32({ 9, 8, 3, 2 }) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_im2col(c, x[0], x[1], 2, 1, 1, 0, 1, 2, true); }, 0 },
        { "im2col 1-D", "im2col_1d", { 1, 1, 2 }, { f16({ 3, 2, 4 }), f32({ 11, 2, 2 }) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_im2col(c, x[0], x[1], 1, 0, 1, 0, 2, 0, false); }, 0 },
        { "conv_transpose_1d f32", "conv_transpose_1d", { 2 }, { f32({ 3, 5, 4 }), f32({ 7, 4 }) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_conv_transpose_1d(c, x[0], x[1], 2, 0, 1); }, 1e-5 },
        { "conv_transpose_1d f16", "conv_transpose_1d", { 3 }, { f16({ 4, 5, 6 }), f32({ 7, 6 }) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_conv_transpose_1d(c, x[0], x[1], 3, 0, 1); }, 3e-3 },
        { "conv_transpose_2d", "conv_transpose_2d", { 2 }, { f16({ 3, 2, 5, 4 }), f32({ 6, 5, 4, 2 }) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_conv_transpose_2d_p0(c, x[0], x[1], 2); }, 1e-5 },
        { "conv_1d", "conv_1d", { 2, 1, 1 }, { f16({ 3, 4, 5 }), f32({ 17, 4, 2 }) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_conv_1d(c, x[0], x[1], 2, 1, 1); }, 1e-5 },
        // two images: the product's planes are put back in batch order
        { "conv_2d of two images", "conv_2d", { 1, 2, 1, 1, 1, 1 }, { f16({ 3, 3, 4, 5 }), f32({ 8, 9, 4, 2 }) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_conv_2d(c, x[0], x[1], 1, 2, 1, 1, 1, 1); }, 1e-5 },
        { "cross_entropy_loss", "cross_entropy_loss", {}, { f32({ 11, 4 }, CONTIG, -2.0f, 2.0f), f32({ 11, 4 }, CONTIG, 0.0f, 0.2f) }, [](ggml_v3_context * c, const tensors & x) { return ggml_v3_cross_entropy_loss(c, x[0], x[1]); }, 1e-4 },
    };
    return all;
}

TEST(V3KernelsNumpy, EveryKernelMatchesItsFormula) {
    std::ifstream f(k_oracle);
    LANTERN_ASSERT_ORACLE(f.good(), k_oracle);
    const std::string script((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());

    // every case's operand values, and the oracle's input
    std::vector<std::vector<std::vector<float>>> inputs;
    // The request is the case count, then for each case a 32-byte name, the parameter count and
    // parameters, the operand count, and for each operand four int64 extents followed by its float
    // values. Element types are not sent: half values travel as floats already rounded, and row
    // indices as whole floats.
    std::vector<uint8_t> request;
    const int32_t n_cases = (int32_t) cases().size();
    append(request, &n_cases, 4);
    uint32_t seed = 1;
    for (const kernel_case & c : cases()) {
        // The field is cleared and at most 31 characters are copied, so the name always ends in a
        // zero byte and its length in the request is fixed.
        char name[32] = {};
        strncpy(name, c.oracle, sizeof(name) - 1);
        append(request, name, sizeof(name));
        const int32_t n_params = (int32_t) c.params.size();
        append(request, &n_params, 4);
        append(request, c.params.data(), c.params.size() * sizeof(float));
        const int32_t n_ops = (int32_t) c.operands.size();
        append(request, &n_ops, 4);
        // Opens the value list of this case; the operands fill it in order, and the second pass
        // finds them as inputs[ci][k].
        inputs.emplace_back();
        for (const operand & o : c.operands) {
            // The seed moves on with each operand, so the two sides of an addition or a product
            // hold different numbers. The values are kept because both thread counts must use
            // exactly what the script was sent.
            inputs.back().push_back(operand_values(o, seed++));
            append(request, o.ne.data(), 4 * sizeof(int64_t));
            append(request, inputs.back().back().data(), inputs.back().back().size() * sizeof(float));
        }
    }
    // One script run answers for the whole table, so the interpreter starts once rather than once
    // per case.
    const std::vector<double> want = run_python_as<double>(script, request.data(), request.size());

    // Start of the current case's results in want. The answer carries no separators, so a result
    // of the wrong length would shift all later cases.
    size_t at = 0;
    for (size_t ci = 0; ci < cases().size(); ci++) {
        const kernel_case & c = cases()[ci];
        std::vector<float> first;
        for (int n_threads : { 1, 3 }) {
            // A fresh context for each thread count, so the second run cannot find results left by
            // the first in its memory.
            v3_context ctx(16 << 20);
            tensors x;
            for (size_t k = 0; k < c.operands.size(); k++) {
                x.push_back(make_operand(ctx, c.operands[k], inputs[ci][k]));
            }
            ggml_v3_tensor * out = c.make(ctx, x);
            // Bytes of 0xff make a float NaN, and a NaN fails the comparison below. The fill must
            // come after the node is built, which allocates its data, and before the run. It
            // applies just where the product itself is the result node.
            if (out->op == GGML_V3_OP_MUL_MAT) {
                // a product's row left unwritten shows as NaN
                memset(out->data, 0xff, ggml_v3_nbytes(out));
            }
            ggml_v3_cgraph * gf = ggml_v3_new_graph(ctx);
            ggml_v3_build_forward_expand(gf, out);
            ggml_v3_graph_compute_with_ctx(ctx, gf, n_threads);

            std::vector<float> got;
            // Collects the result in logical order through its own strides, which is the order of
            // the script's answer.
            each_element(out->ne, [&](size_t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                got.push_back(load(out, i0 * out->nb[0] + i1 * out->nb[1] + i2 * out->nb[2] + i3 * out->nb[3]));
            });
            // Checked before the loop, since the loop reads want[at + i] for each element.
            ASSERT_LE(at + got.size(), want.size()) << c.what;
            for (size_t i = 0; i < got.size(); i++) {
                const double w = want[at + i];
                // Masked entries are infinite, and infinity minus infinity is NaN, which no
                // tolerance accepts. Equality handles them and also checks the sign.
                if (std::isinf(w)) {
                    ASSERT_EQ((double) got[i], w) << c.what << " element " << i;
                } else {
                    ASSERT_LE(std::fabs(got[i] - w), c.tol * (1 + std::fabs(w))) << c.what << " element " << i
                                                                                 << ": got " << got[i] << ", want " << w;
                }
            }
            // The run on one thread becomes the reference. The run on three must match it byte for
            // byte, a stricter demand than the tolerance: how the work is divided may not affect
            // the rounding.
            if (first.empty()) {
                first = got;
            } else {
                EXPECT_EQ(0, memcmp(first.data(), got.data(), got.size() * sizeof(float))) << c.what;
            }
            // Both thread counts are compared with the same slice, so the offset moves on after
            // the last of them. The 3 has to stay equal to the last entry of the thread list
            // above.
            if (n_threads == 3) {
                at += got.size();
            }
        }
    }
    // The kernels' results must use up the whole answer; values left over mean that the script
    // produced a larger shape somewhere.
    EXPECT_EQ(at, want.size());
}

// -- a transformer layer

struct layer_dims {
    // E / H gives 64 values per head, of which n_rot = 32 rotate in the queries. E is 256 because
    // the Q4_K and Q6_K rows come in blocks of 256 values.
    int32_t E = 256, H = 4, T = 6, V = 16, F = 128, n_rot = 32;
    float eps = 1e-5f, freq_base = 10000.0f, max_bias = 8.0f;
};

// Fills a weight tensor from seeded random numbers, converts it to the given type and appends the
// stored bytes to the request. The script thus receives the weights after quantization, and the
// loss from quantizing them is not part of the error that the test measures.
ggml_v3_tensor * quantized(ggml_v3_context * ctx, ggml_v3_type type, int64_t ne0, int64_t ne1, uint32_t seed,
                           std::vector<uint8_t> & request) {
    ggml_v3_tensor * t = ggml_v3_new_tensor_2d(ctx, type, ne0, ne1);
    std::mt19937 rng(seed);
    // A spread of 1 / sqrt(ne0), 1/16 for rows of 256, keeps a sum of ne0 products about as large
    // as the values that went in, so the numbers neither grow nor fade from one product to the
    // next.
    std::normal_distribution<float> d(0.0f, 1.0f / sqrtf((float) ne0));
    std::vector<float> v((size_t) (ne0 * ne1));
    for (float & x : v) {
        x = d(rng);
    }
    if (type == GGML_V3_TYPE_F32) {
        memcpy(t->data, v.data(), ggml_v3_nbytes(t));
    } else if (type == GGML_V3_TYPE_F16) {
        ggml_v3_fp32_to_fp16_row(v.data(), (ggml_v3_fp16_t *) t->data, (int) v.size());
    } else {
        int64_t hist[16] = {};
        // The call inside the check does the actual quantizing. It returns the number of bytes
        // written, which must fill the tensor exactly.
        EXPECT_EQ(ggml_v3_quantize_chunk(type, v.data(), t->data, 0, (int) v.size(), hist), ggml_v3_nbytes(t));
    }
    append(request, t->data, ggml_v3_nbytes(t));
    return t;
}

// Builds the layer in ctx into gf, the copy into the key cache first;
// request receives the oracle's input. Returns the layer's output.
ggml_v3_tensor * build_layer(ggml_v3_context * ctx, ggml_v3_cgraph * gf, const layer_dims & d,
                             std::vector<uint8_t> & request) {
    // Fixed header of the request: six int32, then three floats. Tokens, positions and the weights
    // follow in the order in which they are created below.
    const int32_t head[6] = { d.E, d.H, d.T, d.V, d.F, d.n_rot };
    const float words[3] = { d.eps, d.freq_base, d.max_bias };
    append(request, head, sizeof(head));
    append(request, words, sizeof(words));
    const int64_t D = d.E / d.H;

    ggml_v3_tensor * tokens = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_I32, d.T);
    ggml_v3_tensor * pos    = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_I32, d.T);
    // With V = 16 the tokens are 3, 10, 1, 8, 15, 6: all within the embedding table and all
    // different, so an exchanged row would show.
    for (int i = 0; i < d.T; i++) {
        ((int32_t *) tokens->data)[i] = (i * 7 + 3) % d.V;
        ((int32_t *) pos->data)[i] = i;
    }
    append(request, tokens->data, ggml_v3_nbytes(tokens));
    append(request, pos->data, ggml_v3_nbytes(pos));

    // Each call also appends to the request, so the order of these eight lines is the order in
    // which the script gets the weights. The types vary on purpose of the check: the products
    // below run over Q4_0, Q4_K, Q6_K, Q8_0, F16 and F32 weights.
    ggml_v3_tensor * emb  = quantized(ctx, GGML_V3_TYPE_Q4_0, d.E, d.V, 1, request);
    ggml_v3_tensor * norm = quantized(ctx, GGML_V3_TYPE_F32, d.E, 1, 2, request);
    ggml_v3_tensor * wq   = quantized(ctx, GGML_V3_TYPE_Q4_0, d.E, d.E, 3, request);
    ggml_v3_tensor * wk   = quantized(ctx, GGML_V3_TYPE_Q4_K, d.E, d.E, 4, request);
    ggml_v3_tensor * wv   = quantized(ctx, GGML_V3_TYPE_Q6_K, d.E, d.E, 5, request);
    ggml_v3_tensor * wo   = quantized(ctx, GGML_V3_TYPE_Q8_0, d.E, d.E, 6, request);
    ggml_v3_tensor * up   = quantized(ctx, GGML_V3_TYPE_F16, d.E, d.F, 7, request);
    ggml_v3_tensor * down = quantized(ctx, GGML_V3_TYPE_F32, d.F, d.E, 8, request);
    // Not part of the request; the graph fills it through the copy below.
    ggml_v3_tensor * k_cache = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F16, d.E * d.T);

    ggml_v3_tensor * x = ggml_v3_get_rows(ctx, emb, tokens);
    // The single row of norm is broadcast over all T rows of x.
    ggml_v3_tensor * h = ggml_v3_mul(ctx, ggml_v3_rms_norm(ctx, x, d.eps), norm);

    // Splitting each row into heads gives [D, H, T] = [64, 4, 6]. The positions belong to the
    // third dimension, so the rotation has to happen before the permutation that exchanges heads
    // and tokens.
    ggml_v3_tensor * q = ggml_v3_reshape_3d(ctx, ggml_v3_mul_mat(ctx, wq, h), D, d.H, d.T);
    q = ggml_v3_rope_custom(ctx, q, pos, d.n_rot, 0, 0, 0, d.freq_base, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    ggml_v3_tensor * k = ggml_v3_reshape_3d(ctx, ggml_v3_mul_mat(ctx, wk, h), D, d.H, d.T);
    // The keys rotate all 64 values in mode 2, while the queries rotate 32 of 64 in mode 0, so one
    // layer exercises both pairings and both widths.
    k = ggml_v3_rope_custom(ctx, k, pos, (int) D, 2, 0, 0, d.freq_base, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    ggml_v3_tensor * v = ggml_v3_reshape_3d(ctx, ggml_v3_mul_mat(ctx, wv, h), D, d.H, d.T);

    // the keys go through the half-precision cache
    ggml_v3_build_forward_expand(gf, ggml_v3_cpy(ctx, k, ggml_v3_view_1d(ctx, k_cache, d.E * d.T, 0)));
    // This view depends on k_cache but has no link in the graph to the copy that fills it. Nodes
    // run in listing order, so the copy must be expanded before anything that reads the view, or
    // the attention would see unwritten keys. The strides are those of packed halves: 64 * 2 = 128
    // bytes per head and 512 per token.
    ggml_v3_tensor * K = ggml_v3_view_3d(ctx, k_cache, D, d.H, d.T, D * sizeof(ggml_v3_fp16_t),
                                         d.E * sizeof(ggml_v3_fp16_t), 0);
    // Now [D, T, H]: one plane per head, with a row of 64 values for each token.
    K = ggml_v3_permute(ctx, K, 0, 2, 1, 3);
    ggml_v3_tensor * Q = ggml_v3_permute(ctx, q, 0, 2, 1, 3);

    // The result is [T, T, H], with the keys along a row and one row per query, the arrangement
    // that the mask and the soft-max below work on.
    ggml_v3_tensor * kq = ggml_v3_mul_mat(ctx, K, Q);
    // With 64 values per head the factor is 1/8.
    kq = ggml_v3_scale(ctx, kq, 1.0f / sqrtf((float) D));
    kq = ggml_v3_alibi(ctx, kq, 0, d.H, d.max_bias);
    // The mask must come before the soft-max: an entry of minus infinity gets weight 0 there, so
    // query 0 sees key 0 alone and query 5 sees all six.
    kq = ggml_v3_diag_mask_inf(ctx, kq, 0);
    kq = ggml_v3_soft_max(ctx, kq);

    // The permutation turns [D, H, T] into [T, D, H], so that a row holds one value component over
    // all tokens and can be multiplied with a row of attention weights. The copy packs these rows,
    // as mul_mat needs for its first operand.
    ggml_v3_tensor * vt  = ggml_v3_cont(ctx, ggml_v3_permute(ctx, v, 1, 2, 0, 3));
    ggml_v3_tensor * kqv = ggml_v3_mul_mat(ctx, vt, kq);
    // kqv is [D, T, H]; exchanging tokens and heads and packing the result lets the four heads of
    // a token lie side by side. The reshape to [E, T] needs contiguous data, hence the copy.
    ggml_v3_tensor * o   = ggml_v3_cont(ctx, ggml_v3_permute(ctx, kqv, 0, 2, 1, 3));
    o = ggml_v3_mul_mat(ctx, wo, ggml_v3_reshape_2d(ctx, o, d.E, d.T));
    // The residual adds the embeddings as they were before the normalisation.
    ggml_v3_tensor * x2 = ggml_v3_add(ctx, x, o);
    // up widens or narrows each row from E to F, here 256 to 128, and down brings it back to E so
    // that it can be added to x2.
    ggml_v3_tensor * f  = ggml_v3_mul_mat(ctx, down, ggml_v3_mul_mat(ctx, up, x2));
    ggml_v3_tensor * out = ggml_v3_add(ctx, x2, f);
    // The copy and the nodes it needed are already listed, so this call appends the rest behind
    // them and the cache is filled first.
    ggml_v3_build_forward_expand(gf, out);
    return out;
}

TEST(V3KernelsNumpy, TransformerLayerMatchesNumpyOnEveryThreadCount) {
    const char * oracle = LANTERN_V3_TESTS_DIR "/v3_layer_oracle.py";
    std::ifstream f(oracle);
    LANTERN_ASSERT_ORACLE(f.good(), oracle);
    const std::string script((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());

    const layer_dims d;
    // Filled in the first round and reused. The fixed seeds make build_layer() produce the same
    // request each time, so one answer is valid for all thread counts.
    std::vector<double> want;
    std::vector<float> first;
    // 7 and 16 are more than the 6 tokens, so a kernel that divides its work by token rows has
    // threads left with nothing to do.
    for (int n_threads : { 1, 2, 7, 16 }) {
        v3_context ctx(32 << 20);
        std::vector<uint8_t> request;
        ggml_v3_cgraph * gf = ggml_v3_new_graph(ctx);
        ggml_v3_tensor * out = build_layer(ctx, gf, d, request);
        if (want.empty()) {
            // The request is complete once the layer is built, because the weights are written at
            // that point; the script does not depend on the graph having run.
            want = run_python_as<double>(script, request.data(), request.size());
            ASSERT_EQ(want.size(), (size_t) (d.E * d.T));
        }
        ggml_v3_graph_compute_with_ctx(ctx, gf, n_threads);
        // The output is E * T = 1536 packed floats, the count just required of the script's
        // answer.
        const std::vector<float> got((const float *) out->data, (const float *) out->data + want.size());

        // the activations meet the quantized weights as 8-bit blocks: the
        // error is relative to the size of the values, not to each one
        double rms = 0;
        // Root mean square over all wanted values. If it were 0.5, each element could be off by
        // 0.015, however small that element is.
        for (double w : want) {
            rms += w * w;
        }
        rms = sqrt(rms / want.size());
        for (size_t i = 0; i < want.size(); i++) {
            ASSERT_NEAR(got[i], want[i], 0.03 * rms) << "element " << i << ", " << n_threads << " threads";
        }
        if (first.empty()) {
            first = got;
        } else {
            // Byte equality with the single-thread run: splitting the layer's work differently may
            // not change one bit of the output.
            EXPECT_EQ(0, memcmp(first.data(), got.data(), got.size() * sizeof(float))) << n_threads << " threads";
        }
    }
}

} // namespace
