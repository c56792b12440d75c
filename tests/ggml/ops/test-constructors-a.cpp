// Operation constructors of the element-wise, reduction and normalisation
// family, the copy/set/reshape/view/permute family and the unary, custom-map,
// loss and parameter family: what node each builds (operation, type, sizes,
// strides, sources, parameter words, view or new tensor, gradient, name) and
// which assertion stops each broken precondition.

#include "test-util.h"

#include "ggml-impl.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace lantern_test;

namespace {

// The value only has to lie outside the operand indices used in srcs, which run from 0 to 2 here.
// ggml_cast is the case that needs it: its node lists the tensor being cast as source 0 and itself
// as source 1.
constexpr int kSelf = 99; // source slot holding the result itself
// The meaning depends on the field. In srcs it stands for a source that must be set but is not one
// of the listed operands, such as the transposed tensor built inside the "cont" case. In view_of
// it means the result has storage of its own.
constexpr int kNone = -1;

// Recipe for one leaf tensor, which case_env turns into a real one. All four sizes are always
// given, with 1 for the dimensions not in use.
struct operand {
    ggml_type   type;
    int64_t     ne[4];
    // When set, case_env marks the tensor as a parameter, which gives it a gradient and so makes
    // constructors treat it as something to differentiate through.
    bool        grad;
    // Derived names are built from this, so the operands carry different letters: "B (copy of A)"
    // shows which operand supplied which part.
    const char * name;
};

using build_fn = std::function<ggml_tensor *(ggml_context *, ggml_tensor **)>;

// The rows in cases() fill this struct by position, so the field order here is the column order
// there. Inserting or moving a field shifts the meaning of the values in each row.
struct ctor_case {
    const char *         what;
    // Created in this order and handed to build as t[0], t[1] and t[2]. The same positions are the
    // indices used by srcs and view_of.
    std::vector<operand> operands;
    build_fn             build;
    ggml_op              op;
    ggml_type            type;
    int64_t              ne[4];
    // Slots past the end of this list must be null, so a constructor that leaves an extra source
    // behind fails the case.
    std::vector<int>     srcs;      // operand indices, kSelf for the result itself
    // Example: set_1d at offset 12 on a 10x4 F32 tensor expects {40, 160, 160, 12, 0}. The first
    // three words are the destination's own strides (10*4, then 40*4, then 160*1), followed by the
    // offset and an in-place flag, which is 1 for set_1d_inplace. Floats are given as raw bits
    // through fbits and 64-bit values as two words through words64.
    std::vector<int32_t> params;    // leading words; the rest must be zero
    // This names the tensor that owns the memory, not the nearest source. A view taken of a view
    // of A still expects 0 here, while its source slot holds the intermediate view.
    int                  view_of;   // operand whose data the result shares, or kNone
    // Having a parameter among the operands does not settle this. add_inplace, sqr_inplace and
    // cast expect no gradient even then, while add1_inplace, scale_inplace, set_inplace and the
    // reshape, view, permute and transpose forms keep one. rms_norm_back follows its first operand
    // only, so a parameter in second place leaves the result without a gradient.
    bool                 grad;
    // Empty for constructors that give their result no name. In-place forms are named as views of
    // the first operand, as in "A (view)".
    std::string          name;
    // In bytes per dimension. For a reshape these must be the packed strides of the new sizes:
    // reshaping to a transposed 4x6 tensor takes only its sizes 6x4 and expects {4, 24, 96, 96},
    // not the swapped strides of that tensor.
    std::vector<size_t>  nb;        // expected strides, empty when not checked
    // The gradient need not share the result's type: add_cast from Q8_0 to F16 yields an F16 node
    // with an F32 gradient, while unary on an F16 parameter yields an F16 gradient.
    ggml_type            grad_type; // checked when grad is expected
};

// Float parameters sit in the integer parameter words as raw bits, so they are compared bit for
// bit without a tolerance. 0.5f becomes 0x3F000000. Copying with memcpy avoids the undefined
// behaviour of reading a float through an int pointer.
int32_t fbits(float f) {
    int32_t i;
    memcpy(&i, &f, sizeof(i));
    return i;
}

// Splits a 64-bit value with the low word first, which is how a little-endian machine lays out an
// 8-byte value copied into the parameter words. 304 gives {304, 0}, and (1 << 33) + 4 gives {4,
// 2}. The casts go through uint32_t so that the upper bits are cut off before the sign is
// reinterpreted.
std::vector<int32_t> words64(uint64_t v) {
    return { (int32_t) (uint32_t) v, (int32_t) (uint32_t) (v >> 32) };
}

// Takes its argument by value so that a plain function name decays to a pointer. The one template
// therefore serves both the callbacks and the address of g_userdata.
template <typename F>
uint64_t fn_addr(F f) {
    return (uint64_t) reinterpret_cast<uintptr_t>(f);
}

// Builds the parameter words of the map_custom nodes: two words of function address, the task
// count, one zero word, then two words of user data. The zero word is there because the 8-byte
// pointer after a 4-byte count starts on the next 8-byte boundary. The first list is taken by
// value so it can be extended and returned without touching the caller's.
std::vector<int32_t> concat_words(std::vector<int32_t> a, const std::vector<int32_t> & b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// These callbacks are empty because the tests only build nodes and never compute them. What
// matters is that each has the signature its constructor takes and an address that can be looked
// for in the parameter words.
void row_fn(const int, float *, const float *) {}
void row2_fn(const int, float *, const float *, const float *) {}
void c1f_fn(ggml_tensor *, const ggml_tensor *) {}
void c2f_fn(ggml_tensor *, const ggml_tensor *, const ggml_tensor *) {}
void c3f_fn(ggml_tensor *, const ggml_tensor *, const ggml_tensor *, const ggml_tensor *) {}
void c1_fn(ggml_tensor *, const ggml_tensor *, int, int, void *) {}
void c2_fn(ggml_tensor *, const ggml_tensor *, const ggml_tensor *, int, int, void *) {}
void c3_fn(ggml_tensor *, const ggml_tensor *, const ggml_tensor *, const ggml_tensor *, int, int, void *) {}

// Only its address is used, as a non-null user data pointer that must come back out of the
// parameter words. Cases that pass nullptr leave those two words out of the expected list, since
// unlisted words must be zero anyway.
int g_userdata;

const ggml_type F32 = GGML_TYPE_F32;
const ggml_type F16 = GGML_TYPE_F16;
const ggml_type I32 = GGML_TYPE_I32;

// Unused sizes default to 1, so A(4, 3) describes {4, 3, 1, 1}. The type comes last, so an F16
// operand has to spell out all four sizes and the gradient flag before it.
operand A(int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1, bool grad = false, ggml_type t = F32) {
    return { t, { ne0, ne1, ne2, ne3 }, grad, "A" };
}
operand B(int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1, bool grad = false, ggml_type t = F32) {
    return { t, { ne0, ne1, ne2, ne3 }, grad, "B" };
}
operand C(int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1, bool grad = false, ggml_type t = F32) {
    return { t, { ne0, ne1, ne2, ne3 }, grad, "C" };
}
// ggml_cpy chooses the form of its result's name by whether the destination has one: with an empty
// name the result is "A (copy)", otherwise "B (copy of A)". This helper makes the first form
// reachable from the table.
operand unnamed(operand o) {
    o.name = "";
    return o;
}

// Wraps an expression in a capture-free lambda in which ctx and t are the only names supplied. The
// expression is a single macro argument, so commas must stay inside parentheses. The cast to void
// keeps a build that uses no operand from drawing an unused-parameter warning.
#define BUILD(expr) [](ggml_context * ctx, ggml_tensor ** t) -> ggml_tensor * { (void) t; return (expr); }

// The table is a function-local static, so it is built once on first use, and the returned
// reference stays valid until the program ends.
const std::vector<ctor_case> & cases() {
    // Permutation rows follow one rule: source dimension i moves to the position given by the i-th
    // axis argument. For {2, 3, 4, 5} with strides {4, 8, 24, 96}, the axes 1, 2, 3, 0 send size 2
    // to position 1, 3 to 2, 4 to 3 and 5 to 0. That gives sizes {5, 2, 3, 4} and strides {96, 4,
    // 8, 24}. The data does not move, so the strides travel with their sizes.
    static const std::vector<ctor_case> table = {
        // element-wise arithmetic
        { "dup", { A(4, 3) }, BUILD(ggml_dup(ctx, t[0])), GGML_OP_DUP, F32, {4, 3, 1, 1}, {0}, {}, kNone, false, "", {4, 16, 48, 48}, F32 },
        { "dup grad", { A(4, 3, 1, 1, true) }, BUILD(ggml_dup(ctx, t[0])), GGML_OP_DUP, F32, {4, 3, 1, 1}, {0}, {}, kNone, true, "", {}, F32 },
        { "dup_inplace grad", { A(4, 3, 1, 1, true) }, BUILD(ggml_dup_inplace(ctx, t[0])), GGML_OP_DUP, F32, {4, 3, 1, 1}, {0}, {}, 0, false, "A (view)", {}, F32 },
        { "add broadcast", { A(4, 3), B(4) }, BUILD(ggml_add(ctx, t[0], t[1])), GGML_OP_ADD, F32, {4, 3, 1, 1}, {0, 1}, {}, kNone, false, "", {}, F32 },
        { "add grad same shape", { A(4, 3), B(4, 3, 1, 1, true) }, BUILD(ggml_add(ctx, t[0], t[1])), GGML_OP_ADD, F32, {4, 3, 1, 1}, {0, 1}, {}, kNone, true, "", {}, F32 },
        { "add_inplace grad", { A(4, 3, 1, 1, true), B(4) }, BUILD(ggml_add_inplace(ctx, t[0], t[1])), GGML_OP_ADD, F32, {4, 3, 1, 1}, {0, 1}, {}, 0, false, "A (view)", {}, F32 },
        { "add_cast", { A(64, 3, 1, 1, false, F16), B(64) }, BUILD(ggml_add_cast(ctx, t[0], t[1], GGML_TYPE_F32)), GGML_OP_ADD, F32, {64, 3, 1, 1}, {0, 1}, {}, kNone, false, "", {}, F32 },
        { "add_cast grad is F32", { A(64, 3, 1, 1, true, GGML_TYPE_Q8_0), B(64, 3) }, BUILD(ggml_add_cast(ctx, t[0], t[1], GGML_TYPE_F16)), GGML_OP_ADD, F16, {64, 3, 1, 1}, {0, 1}, {}, kNone, true, "", {}, F32 },
        { "add1", { A(4, 3), B(1) }, BUILD(ggml_add1(ctx, t[0], t[1])), GGML_OP_ADD1, F32, {4, 3, 1, 1}, {0, 1}, {}, kNone, false, "", {}, F32 },
        { "add1_inplace keeps grad", { A(4, 3), B(1, 1, 1, 1, true) }, BUILD(ggml_add1_inplace(ctx, t[0], t[1])), GGML_OP_ADD1, F32, {4, 3, 1, 1}, {0, 1}, {}, 0, true, "A (view)", {}, F32 },
        { "acc", { A(10, 4), B(5, 2, 1, 1, true) }, BUILD(ggml_acc(ctx, t[0], t[1], 40, 160, 160, 8)), GGML_OP_ACC, F32, {10, 4, 1, 1}, {0, 1}, {40, 160, 160, 8, 0}, kNone, true, "", {}, F32 },
        { "acc_inplace", { A(10, 4, 1, 1, true), B(5, 2) }, BUILD(ggml_acc_inplace(ctx, t[0], t[1], 40, 160, 160, 8)), GGML_OP_ACC, F32, {10, 4, 1, 1}, {0, 1}, {40, 160, 160, 8, 1}, 0, false, "A (view)", {}, F32 },
        { "sub", { A(4, 3, 1, 1, true), B(4, 3) }, BUILD(ggml_sub(ctx, t[0], t[1])), GGML_OP_SUB, F32, {4, 3, 1, 1}, {0, 1}, {}, kNone, true, "", {}, F32 },
        { "sub_inplace", { A(4, 3, 1, 1, true), B(4, 3) }, BUILD(ggml_sub_inplace(ctx, t[0], t[1])), GGML_OP_SUB, F32, {4, 3, 1, 1}, {0, 1}, {}, 0, false, "A (view)", {}, F32 },
        { "mul broadcast", { A(4, 3, 2), B(4, 1, 2) }, BUILD(ggml_mul(ctx, t[0], t[1])), GGML_OP_MUL, F32, {4, 3, 2, 1}, {0, 1}, {}, kNone, false, "", {}, F32 },
        { "mul grad", { A(4, 3, 1, 1, true), B(4, 3) }, BUILD(ggml_mul(ctx, t[0], t[1])), GGML_OP_MUL, F32, {4, 3, 1, 1}, {0, 1}, {}, kNone, true, "", {}, F32 },
        { "mul_inplace grad broadcast", { A(4, 3, 1, 1, true), B(4) }, BUILD(ggml_mul_inplace(ctx, t[0], t[1])), GGML_OP_MUL, F32, {4, 3, 1, 1}, {0, 1}, {}, 0, false, "A (view)", {}, F32 },
        { "div broadcast grad", { A(4, 3, 1, 1, true), B(4) }, BUILD(ggml_div(ctx, t[0], t[1])), GGML_OP_DIV, F32, {4, 3, 1, 1}, {0, 1}, {}, kNone, true, "", {}, F32 },
        { "div_inplace", { A(4, 3, 1, 1, true), B(4) }, BUILD(ggml_div_inplace(ctx, t[0], t[1])), GGML_OP_DIV, F32, {4, 3, 1, 1}, {0, 1}, {}, 0, false, "A (view)", {}, F32 },
        { "sqr", { A(4, 3, 1, 1, true) }, BUILD(ggml_sqr(ctx, t[0])), GGML_OP_SQR, F32, {4, 3, 1, 1}, {0}, {}, kNone, true, "", {}, F32 },
        { "sqr_inplace", { A(4, 3, 1, 1, true) }, BUILD(ggml_sqr_inplace(ctx, t[0])), GGML_OP_SQR, F32, {4, 3, 1, 1}, {0}, {}, 0, false, "A (view)", {}, F32 },
        { "sqrt", { A(4, 3, 1, 1, false, F16) }, BUILD(ggml_sqrt(ctx, t[0])), GGML_OP_SQRT, F16, {4, 3, 1, 1}, {0}, {}, kNone, false, "", {}, F32 },
        { "sqrt_inplace", { A(4) }, BUILD(ggml_sqrt_inplace(ctx, t[0])), GGML_OP_SQRT, F32, {4, 1, 1, 1}, {0}, {}, 0, false, "A (view)", {}, F32 },
        { "log", { A(4, 3, 1, 1, true) }, BUILD(ggml_log(ctx, t[0])), GGML_OP_LOG, F32, {4, 3, 1, 1}, {0}, {}, kNone, true, "", {}, F32 },
        { "log_inplace", { A(4, 3, 1, 1, true) }, BUILD(ggml_log_inplace(ctx, t[0])), GGML_OP_LOG, F32, {4, 3, 1, 1}, {0}, {}, 0, false, "A (view)", {}, F32 },
        { "scale", { A(4, 3, 1, 1, true) }, BUILD(ggml_scale(ctx, t[0], 0.5f)), GGML_OP_SCALE, F32, {4, 3, 1, 1}, {0}, {fbits(0.5f)}, kNone, true, "", {}, F32 },
        { "scale_inplace keeps grad", { A(4, 3, 1, 1, true) }, BUILD(ggml_scale_inplace(ctx, t[0], -2.0f)), GGML_OP_SCALE, F32, {4, 3, 1, 1}, {0}, {fbits(-2.0f)}, 0, true, "A (view)", {}, F32 },
        { "leaky_relu", { A(4, 3, 1, 1, true) }, BUILD(ggml_leaky_relu(ctx, t[0], 0.1f, false)), GGML_OP_LEAKY_RELU, F32, {4, 3, 1, 1}, {0}, {fbits(0.1f)}, kNone, true, "", {}, F32 },
        { "leaky_relu inplace", { A(4, 3, 1, 1, true) }, BUILD(ggml_leaky_relu(ctx, t[0], 0.1f, true)), GGML_OP_LEAKY_RELU, F32, {4, 3, 1, 1}, {0}, {fbits(0.1f)}, 0, false, "A (view)", {}, F32 },
        { "silu_back", { A(4, 3), B(4, 3, 1, 1, true) }, BUILD(ggml_silu_back(ctx, t[0], t[1])), GGML_OP_SILU_BACK, F32, {4, 3, 1, 1}, {0, 1}, {}, kNone, true, "", {}, F32 },
        // reductions and repetition
        { "sum", { A(4, 3, 2, 1, true) }, BUILD(ggml_sum(ctx, t[0])), GGML_OP_SUM, F32, {1, 1, 1, 1}, {0}, {}, kNone, true, "", {}, F32 },
        { "sum F16", { A(4, 3, 1, 1, false, F16) }, BUILD(ggml_sum(ctx, t[0])), GGML_OP_SUM, F16, {1, 1, 1, 1}, {0}, {}, kNone, false, "", {}, F32 },
        { "sum_rows", { A(4, 3, 2, 5, true) }, BUILD(ggml_sum_rows(ctx, t[0])), GGML_OP_SUM_ROWS, F32, {1, 3, 2, 5}, {0}, {}, kNone, true, "", {}, F32 },
        { "mean", { A(4, 3, 2, 1, false, F16) }, BUILD(ggml_mean(ctx, t[0])), GGML_OP_MEAN, F32, {1, 3, 2, 1}, {0}, {}, kNone, false, "", {}, F32 },
        { "argmax", { A(5, 3) }, BUILD(ggml_argmax(ctx, t[0])), GGML_OP_ARGMAX, I32, {3, 1, 1, 1}, {0}, {}, kNone, false, "", {}, F32 },
        { "repeat", { A(4, 1, 1, 1, true), B(4, 3, 2) }, BUILD(ggml_repeat(ctx, t[0], t[1])), GGML_OP_REPEAT, F32, {4, 3, 2, 1}, {0}, {}, kNone, true, "", {}, F32 },
        { "repeat same shape", { A(4, 3), B(4, 3) }, BUILD(ggml_repeat(ctx, t[0], t[1])), GGML_OP_REPEAT, F32, {4, 3, 1, 1}, {0}, {}, kNone, false, "", {}, F32 },
        { "repeat_back", { A(4, 3, 2), B(4, 1, 2) }, BUILD(ggml_repeat_back(ctx, t[0], t[1])), GGML_OP_REPEAT_BACK, F32, {4, 1, 2, 1}, {0}, {}, kNone, false, "", {}, F32 },
        { "repeat_back same shape grad", { A(4, 3, 1, 1, true), B(4, 3) }, BUILD(ggml_repeat_back(ctx, t[0], t[1])), GGML_OP_REPEAT_BACK, F32, {4, 3, 1, 1}, {0}, {}, kNone, true, "", {}, F32 },
        { "concat", { A(2, 3, 4), B(2, 3, 5, 1, true) }, BUILD(ggml_concat(ctx, t[0], t[1])), GGML_OP_CONCAT, F32, {2, 3, 9, 1}, {0, 1}, {}, kNone, true, "", {}, F32 },
        // normalisation
        { "norm", { A(8, 3) }, BUILD(ggml_norm(ctx, t[0], 1e-5f)), GGML_OP_NORM, F32, {8, 3, 1, 1}, {0}, {fbits(1e-5f)}, kNone, false, "", {}, F32 },
        { "norm_inplace accepts grad", { A(8, 3, 1, 1, true) }, BUILD(ggml_norm_inplace(ctx, t[0], 1e-6f)), GGML_OP_NORM, F32, {8, 3, 1, 1}, {0}, {fbits(1e-6f)}, 0, false, "A (view)", {}, F32 },
        { "rms_norm", { A(8, 3, 1, 1, true) }, BUILD(ggml_rms_norm(ctx, t[0], 1e-5f)), GGML_OP_RMS_NORM, F32, {8, 3, 1, 1}, {0}, {fbits(1e-5f)}, kNone, true, "", {}, F32 },
        { "rms_norm_inplace", { A(8, 3, 1, 1, true) }, BUILD(ggml_rms_norm_inplace(ctx, t[0], 1e-5f)), GGML_OP_RMS_NORM, F32, {8, 3, 1, 1}, {0}, {fbits(1e-5f)}, 0, false, "A (view)", {}, F32 },
        { "rms_norm_back ignores b's grad", { A(8, 3), B(8, 3, 1, 1, true) }, BUILD(ggml_rms_norm_back(ctx, t[0], t[1], 1e-5f)), GGML_OP_RMS_NORM_BACK, F32, {8, 3, 1, 1}, {0, 1}, {fbits(1e-5f)}, kNone, false, "", {}, F32 },
        { "rms_norm_back a's grad", { A(8, 3, 1, 1, true), B(8, 3) }, BUILD(ggml_rms_norm_back(ctx, t[0], t[1], 1e-5f)), GGML_OP_RMS_NORM_BACK, F32, {8, 3, 1, 1}, {0, 1}, {fbits(1e-5f)}, kNone, true, "", {}, F32 },
        { "group_norm", { A(8, 8, 64) }, BUILD(ggml_group_norm(ctx, t[0], 32)), GGML_OP_GROUP_NORM, F32, {8, 8, 64, 1}, {0}, {32}, kNone, false, "", {}, F32 },
        { "group_norm_inplace accepts grad", { A(8, 8, 64, 1, true) }, BUILD(ggml_group_norm_inplace(ctx, t[0], 4)), GGML_OP_GROUP_NORM, F32, {8, 8, 64, 1}, {0}, {4}, 0, false, "A (view)", {}, F32 },

        // set into a window
        { "set", { A(10, 4), B(5, 2) }, BUILD(ggml_set(ctx, t[0], t[1], 40, 160, 160, 4)), GGML_OP_SET, F32, {10, 4, 1, 1}, {0, 1}, {40, 160, 160, 4, 0}, kNone, false, "", {}, F32 },
        { "set_inplace keeps grad", { A(10, 4), B(5, 2, 1, 1, true) }, BUILD(ggml_set_inplace(ctx, t[0], t[1], 40, 160, 160, 4)), GGML_OP_SET, F32, {10, 4, 1, 1}, {0, 1}, {40, 160, 160, 4, 1}, 0, true, "A (view)", {}, F32 },
        { "set_1d", { A(10, 4, 1, 1, true), B(5) }, BUILD(ggml_set_1d(ctx, t[0], t[1], 12)), GGML_OP_SET, F32, {10, 4, 1, 1}, {0, 1}, {40, 160, 160, 12, 0}, kNone, true, "", {}, F32 },
        { "set_1d_inplace", { A(10, 4), B(5) }, BUILD(ggml_set_1d_inplace(ctx, t[0], t[1], 12)), GGML_OP_SET, F32, {10, 4, 1, 1}, {0, 1}, {40, 160, 160, 12, 1}, 0, false, "A (view)", {}, F32 },
        { "set_2d", { A(10, 4, 2), B(5, 2) }, BUILD(ggml_set_2d(ctx, t[0], t[1], 80, 0)), GGML_OP_SET, F32, {10, 4, 2, 1}, {0, 1}, {80, 160, 320, 0, 0}, kNone, false, "", {}, F32 },
        { "set_2d_inplace", { A(10, 4, 2), B(5, 2) }, BUILD(ggml_set_2d_inplace(ctx, t[0], t[1], 80, 0)), GGML_OP_SET, F32, {10, 4, 2, 1}, {0, 1}, {80, 160, 320, 0, 1}, 0, false, "A (view)", {}, F32 },
        // copies
        { "cpy into unnamed", { A(4, 3, 1, 1, true), unnamed(B(12, 1, 1, 1, false, F16)) }, BUILD(ggml_cpy(ctx, t[0], t[1])), GGML_OP_CPY, F16, {12, 1, 1, 1}, {0, 1}, {}, 1, true, "A (copy)", {2, 24, 24, 24}, F16 },
        { "cpy into named", { A(4, 3), B(2, 6, 1, 1, false, F16) }, BUILD(ggml_cpy(ctx, t[0], t[1])), GGML_OP_CPY, F16, {2, 6, 1, 1}, {0, 1}, {}, 1, false, "B (copy of A)", {}, F32 },
        { "cast", { A(4, 3, 1, 1, true) }, BUILD(ggml_cast(ctx, t[0], GGML_TYPE_F16)), GGML_OP_CPY, F16, {4, 3, 1, 1}, {0, kSelf}, {}, kNone, false, "A (copy)", {2, 8, 24, 24}, F32 },
        { "cont", { A(4, 3, 1, 1, true) }, BUILD(ggml_cont(ctx, ggml_transpose(ctx, t[0]))), GGML_OP_CONT, F32, {3, 4, 1, 1}, {kNone}, {}, kNone, true, "A (transposed) (cont)", {4, 12, 48, 48}, F32 },
        { "cont_1d", { A(4, 3, 1, 1, true) }, BUILD(ggml_cont_1d(ctx, t[0], 12)), GGML_OP_CONT, F32, {12, 1, 1, 1}, {0}, {}, kNone, false, "A (cont)", {}, F32 },
        { "cont_2d", { A(4, 3, 2) }, BUILD(ggml_cont_2d(ctx, t[0], 6, 4)), GGML_OP_CONT, F32, {6, 4, 1, 1}, {0}, {}, kNone, false, "A (cont)", {}, F32 },
        { "cont_3d", { A(4, 3, 2) }, BUILD(ggml_cont_3d(ctx, t[0], 2, 3, 4)), GGML_OP_CONT, F32, {2, 3, 4, 1}, {0}, {}, kNone, false, "A (cont)", {}, F32 },
        { "cont_4d", { A(4, 3, 2, 1, false, F16) }, BUILD(ggml_cont_4d(ctx, t[0], 2, 2, 3, 2)), GGML_OP_CONT, F16, {2, 2, 3, 2}, {0}, {}, kNone, false, "A (cont)", {2, 4, 8, 24}, F32 },
        // reshapes
        { "reshape", { A(6, 4, 1, 1, true), B(8, 3) }, BUILD(ggml_reshape(ctx, t[0], t[1])), GGML_OP_RESHAPE, F32, {8, 3, 1, 1}, {0}, {}, 0, true, "A (reshaped)", {4, 32, 96, 96}, F32 },
        { "reshape to strided b", { A(6, 4), B(4, 6) }, BUILD(ggml_reshape(ctx, t[0], ggml_transpose(ctx, t[1]))), GGML_OP_RESHAPE, F32, {6, 4, 1, 1}, {0}, {}, 0, false, "A (reshaped)", {4, 24, 96, 96}, F32 },
        { "reshape_1d", { A(6, 4) }, BUILD(ggml_reshape_1d(ctx, t[0], 24)), GGML_OP_RESHAPE, F32, {24, 1, 1, 1}, {0}, {}, 0, false, "A (reshaped)", {4, 96, 96, 96}, F32 },
        { "reshape_2d", { A(6, 4) }, BUILD(ggml_reshape_2d(ctx, t[0], 8, 3)), GGML_OP_RESHAPE, F32, {8, 3, 1, 1}, {0}, {}, 0, false, "A (reshaped)", {4, 32, 96, 96}, F32 },
        { "reshape_3d", { A(6, 4, 1, 1, false, F16) }, BUILD(ggml_reshape_3d(ctx, t[0], 2, 3, 4)), GGML_OP_RESHAPE, F16, {2, 3, 4, 1}, {0}, {}, 0, false, "A (reshaped)", {2, 4, 12, 48}, F32 },
        { "reshape_4d", { A(6, 4, 1, 1, true) }, BUILD(ggml_reshape_4d(ctx, t[0], 2, 3, 2, 2)), GGML_OP_RESHAPE, F32, {2, 3, 2, 2}, {0}, {}, 0, true, "A (reshaped)", {4, 8, 24, 48}, F32 },
        // views
        { "view_1d", { A(16, 16, 1, 1, true) }, BUILD(ggml_view_1d(ctx, t[0], 5, 8)), GGML_OP_VIEW, F32, {5, 1, 1, 1}, {0}, words64(8), 0, true, "A (view)", {4, 20, 20, 20}, F32 },
        { "view_2d", { A(16, 16) }, BUILD(ggml_view_2d(ctx, t[0], 4, 3, 64, 128)), GGML_OP_VIEW, F32, {4, 3, 1, 1}, {0}, words64(128), 0, false, "A (view)", {4, 64, 192, 192}, F32 },
        { "view_3d", { A(16, 16) }, BUILD(ggml_view_3d(ctx, t[0], 4, 3, 2, 64, 320, 4)), GGML_OP_VIEW, F32, {4, 3, 2, 1}, {0}, words64(4), 0, false, "A (view)", {4, 64, 320, 640}, F32 },
        { "view_4d", { A(16, 16) }, BUILD(ggml_view_4d(ctx, t[0], 2, 2, 2, 2, 16, 64, 256, 0)), GGML_OP_VIEW, F32, {2, 2, 2, 2}, {0}, words64(0), 0, false, "A (view)", {4, 16, 64, 256}, F32 },
        { "view_4d reaching the last byte", { A(16, 16) }, BUILD(ggml_view_4d(ctx, t[0], 4, 2, 2, 2, 64, 128, 512, 304)), GGML_OP_VIEW, F32, {4, 2, 2, 2}, {0}, words64(304), 0, false, "A (view)", {4, 64, 128, 512}, F32 },
        { "view of a view is re-based", { A(16, 16) }, BUILD(ggml_view_1d(ctx, ggml_view_1d(ctx, t[0], 100, 64), 4, 16)), GGML_OP_VIEW, F32, {4, 1, 1, 1}, {kNone}, words64(16), 0, false, "A (view) (view)", {}, F32 },
        // permutations
        { "permute", { A(2, 3, 4, 5, true) }, BUILD(ggml_permute(ctx, t[0], 0, 2, 1, 3)), GGML_OP_PERMUTE, F32, {2, 4, 3, 5}, {0}, {0, 2, 1, 3}, 0, true, "A (permuted)", {4, 24, 8, 96}, F32 },
        { "permute identity", { A(2, 3, 4, 5) }, BUILD(ggml_permute(ctx, t[0], 0, 1, 2, 3)), GGML_OP_PERMUTE, F32, {2, 3, 4, 5}, {0}, {0, 1, 2, 3}, 0, false, "A (permuted)", {4, 8, 24, 96}, F32 },
        { "permute cycle", { A(2, 3, 4, 5) }, BUILD(ggml_permute(ctx, t[0], 1, 2, 3, 0)), GGML_OP_PERMUTE, F32, {5, 2, 3, 4}, {0}, {1, 2, 3, 0}, 0, false, "A (permuted)", {96, 4, 8, 24}, F32 },
        { "permute as transpose", { A(2, 3, 4, 5) }, BUILD(ggml_permute(ctx, t[0], 1, 0, 2, 3)), GGML_OP_PERMUTE, F32, {3, 2, 4, 5}, {0}, {1, 0, 2, 3}, 0, false, "A (permuted)", {8, 4, 24, 96}, F32 },
        { "transpose", { A(2, 3, 4, 1, true) }, BUILD(ggml_transpose(ctx, t[0])), GGML_OP_TRANSPOSE, F32, {3, 2, 4, 1}, {0}, {}, 0, true, "A (transposed)", {8, 4, 24, 96}, F32 },

        // unary activations
        { "unary_inplace hardswish", { A(4, 3, 1, 1, true) }, BUILD(ggml_unary_inplace(ctx, t[0], GGML_UNARY_OP_HARDSWISH)), GGML_OP_UNARY, F32, {4, 3, 1, 1}, {0}, {GGML_UNARY_OP_HARDSWISH}, 0, false, "A (view)", {}, F32 },
        { "unary", { A(4, 3, 1, 1, true, F16) }, BUILD(ggml_unary(ctx, t[0], GGML_UNARY_OP_HARDSIGMOID)), GGML_OP_UNARY, F16, {4, 3, 1, 1}, {0}, {GGML_UNARY_OP_HARDSIGMOID}, kNone, true, "", {}, F16 },
        // custom-mapped nodes
        { "map_unary_f32", { A(4, 3, 1, 1, true) }, BUILD(ggml_map_unary_f32(ctx, t[0], row_fn)), GGML_OP_MAP_UNARY, F32, {4, 3, 1, 1}, {0}, words64(fn_addr(row_fn)), kNone, true, "", {}, F32 },
        { "map_unary_inplace_f32", { A(4, 3, 1, 1, true) }, BUILD(ggml_map_unary_inplace_f32(ctx, t[0], row_fn)), GGML_OP_MAP_UNARY, F32, {4, 3, 1, 1}, {0}, words64(fn_addr(row_fn)), 0, false, "A (view)", {}, F32 },
        { "map_binary_f32", { A(4, 3), B(4, 3, 1, 1, true) }, BUILD(ggml_map_binary_f32(ctx, t[0], t[1], row2_fn)), GGML_OP_MAP_BINARY, F32, {4, 3, 1, 1}, {0, 1}, words64(fn_addr(row2_fn)), kNone, true, "", {}, F32 },
        { "map_binary_inplace_f32", { A(4, 3), B(4, 3, 1, 1, true) }, BUILD(ggml_map_binary_inplace_f32(ctx, t[0], t[1], row2_fn)), GGML_OP_MAP_BINARY, F32, {4, 3, 1, 1}, {0, 1}, words64(fn_addr(row2_fn)), 0, false, "A (view)", {}, F32 },
        { "map_custom1_f32", { A(4, 3, 1, 1, true) }, BUILD(ggml_map_custom1_f32(ctx, t[0], c1f_fn)), GGML_OP_MAP_CUSTOM1_F32, F32, {4, 3, 1, 1}, {0}, words64(fn_addr(c1f_fn)), kNone, true, "", {}, F32 },
        { "map_custom1_inplace_f32", { A(4, 3, 1, 1, true) }, BUILD(ggml_map_custom1_inplace_f32(ctx, t[0], c1f_fn)), GGML_OP_MAP_CUSTOM1_F32, F32, {4, 3, 1, 1}, {0}, words64(fn_addr(c1f_fn)), 0, false, "A (view)", {}, F32 },
        { "map_custom2_f32 any shapes", { A(4, 3), B(7, 1, 1, 1, true) }, BUILD(ggml_map_custom2_f32(ctx, t[0], t[1], c2f_fn)), GGML_OP_MAP_CUSTOM2_F32, F32, {4, 3, 1, 1}, {0, 1}, words64(fn_addr(c2f_fn)), kNone, true, "", {}, F32 },
        { "map_custom2_inplace_f32", { A(4, 3), B(7) }, BUILD(ggml_map_custom2_inplace_f32(ctx, t[0], t[1], c2f_fn)), GGML_OP_MAP_CUSTOM2_F32, F32, {4, 3, 1, 1}, {0, 1}, words64(fn_addr(c2f_fn)), 0, false, "A (view)", {}, F32 },
        { "map_custom3_f32", { A(4, 3), B(2), C(5, 1, 1, 1, true) }, BUILD(ggml_map_custom3_f32(ctx, t[0], t[1], t[2], c3f_fn)), GGML_OP_MAP_CUSTOM3_F32, F32, {4, 3, 1, 1}, {0, 1, 2}, words64(fn_addr(c3f_fn)), kNone, true, "", {}, F32 },
        { "map_custom3_inplace_f32", { A(4, 3), B(2), C(5, 1, 1, 1, true) }, BUILD(ggml_map_custom3_inplace_f32(ctx, t[0], t[1], t[2], c3f_fn)), GGML_OP_MAP_CUSTOM3_F32, F32, {4, 3, 1, 1}, {0, 1, 2}, words64(fn_addr(c3f_fn)), 0, false, "A (view)", {}, F32 },
        { "map_custom1 all threads", { A(4, 3, 1, 1, true) }, BUILD(ggml_map_custom1(ctx, t[0], c1_fn, GGML_N_TASKS_MAX, &g_userdata)), GGML_OP_MAP_CUSTOM1, F32, {4, 3, 1, 1}, {0},
          concat_words(concat_words(words64(fn_addr(c1_fn)), {-1, 0}), words64(fn_addr(&g_userdata))), kNone, true, "", {}, F32 },
        { "map_custom1_inplace", { A(4, 3, 1, 1, true) }, BUILD(ggml_map_custom1_inplace(ctx, t[0], c1_fn, 3, nullptr)), GGML_OP_MAP_CUSTOM1, F32, {4, 3, 1, 1}, {0},
          concat_words(words64(fn_addr(c1_fn)), {3, 0}), 0, false, "A (view)", {}, F32 },
        { "map_custom2", { A(4, 3), B(9, 1, 1, 1, true) }, BUILD(ggml_map_custom2(ctx, t[0], t[1], c2_fn, -1, &g_userdata)), GGML_OP_MAP_CUSTOM2, F32, {4, 3, 1, 1}, {0, 1},
          concat_words(concat_words(words64(fn_addr(c2_fn)), {-1, 0}), words64(fn_addr(&g_userdata))), kNone, true, "", {}, F32 },
        { "map_custom2_inplace", { A(4, 3), B(9, 1, 1, 1, true) }, BUILD(ggml_map_custom2_inplace(ctx, t[0], t[1], c2_fn, 2, &g_userdata)), GGML_OP_MAP_CUSTOM2, F32, {4, 3, 1, 1}, {0, 1},
          concat_words(concat_words(words64(fn_addr(c2_fn)), {2, 0}), words64(fn_addr(&g_userdata))), 0, false, "A (view)", {}, F32 },
        { "map_custom3", { A(4, 3), B(2), C(1, 1, 1, 1, true) }, BUILD(ggml_map_custom3(ctx, t[0], t[1], t[2], c3_fn, 1, &g_userdata)), GGML_OP_MAP_CUSTOM3, F32, {4, 3, 1, 1}, {0, 1, 2},
          concat_words(concat_words(words64(fn_addr(c3_fn)), {1, 0}), words64(fn_addr(&g_userdata))), kNone, true, "", {}, F32 },
        { "map_custom3_inplace", { A(4, 3), B(2), C(1, 1, 1, 1, true) }, BUILD(ggml_map_custom3_inplace(ctx, t[0], t[1], t[2], c3_fn, 8, &g_userdata)), GGML_OP_MAP_CUSTOM3, F32, {4, 3, 1, 1}, {0, 1, 2},
          concat_words(concat_words(words64(fn_addr(c3_fn)), {8, 0}), words64(fn_addr(&g_userdata))), 0, false, "A (view)", {}, F32 },
        // losses
        { "cross_entropy_loss", { A(10, 4, 1, 1, true), B(10, 4) }, BUILD(ggml_cross_entropy_loss(ctx, t[0], t[1])), GGML_OP_CROSS_ENTROPY_LOSS, F32, {1, 1, 1, 1}, {0, 1}, {}, kNone, true, "", {}, F32 },
        { "cross_entropy_loss_back", { A(10, 4, 1, 1, true), B(10, 4, 1, 1, true), C(1, 1, 1, 1, true) }, BUILD(ggml_cross_entropy_loss_back(ctx, t[0], t[1], t[2])), GGML_OP_CROSS_ENTROPY_LOSS_BACK, F32, {10, 4, 1, 1}, {0, 1, 2}, {}, kNone, false, "", {}, F32 },
    };
    return table;
}

// Owns the context and operands of one case. A new one per case keeps the pool, and so every
// pointer compared in check_case, free of nodes from earlier cases.
struct case_env {
    context_holder             ctx;
    // Plain pointers into the pool of ctx. They are valid only while this object lives, and
    // nothing frees them one by one.
    std::vector<ggml_tensor *> t;

    // 1 MiB holds the operands, their gradients, the result and any intermediate nodes, whose data
    // all come from the same pool.
    explicit case_env(const std::vector<operand> & operands) : ctx(1 << 20) {
        for (const operand & o : operands) {
            ggml_tensor * x = ggml_new_tensor(ctx, o.type, 4, o.ne);
            // The name is set before ggml_set_param because that call derives the gradient's name
            // from the tensor's name at that moment.
            ggml_set_name(x, o.name);
            if (o.grad) {
                ggml_set_param(ctx, x);
            }
            t.push_back(x);
        }
    }
};

// Runs one row: builds the operands, calls the constructor, then compares the node field by field.
// Mismatches are mostly reported with EXPECT so that one run shows every field that differs. The
// two ASSERT checks guard pointers that are dereferenced next, and they leave only this function,
// so the loop over the table goes on with the next row.
void check_case(const ctor_case & c) {
    // Adds the row's label to each failure below. The checks share the same source lines for the
    // whole table, so without it a failure could not be tied to its case.
    SCOPED_TRACE(c.what);
    case_env env(c.operands);
    ggml_tensor * r = c.build(env.ctx, env.t.data());
    ASSERT_NE(r, nullptr);

    EXPECT_EQ(r->op, c.op) << ggml_op_name(r->op);
    EXPECT_EQ(r->type, c.type);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(r->ne[i], c.ne[i]) << "ne" << i;
    }
    // An empty list skips the strides. Rows fill it mainly where layout is what the constructor
    // decides, as in views, reshapes and permutations.
    if (!c.nb.empty()) {
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(r->nb[i], c.nb[i]) << "nb" << i;
        }
    }

    // Walks every source slot, not just the expected ones, so that an unexpected extra source is
    // caught too.
    for (int i = 0; i < GGML_MAX_SRC; ++i) {
        if (i < (int) c.srcs.size()) {
            // kSelf has to be tested before the value is used as an index, since 99 lies far
            // outside env.t. The same holds for kNone, which is negative.
            if (c.srcs[i] == kSelf) {
                EXPECT_EQ(r->src[i], r) << "src" << i;
            } else if (c.srcs[i] == kNone) {
                EXPECT_NE(r->src[i], nullptr) << "src" << i; // an intermediate node
            } else {
                EXPECT_EQ(r->src[i], env.t[c.srcs[i]]) << "src" << i;
            }
        } else {
            EXPECT_EQ(r->src[i], nullptr) << "src" << i;
        }
    }

    // The whole parameter area is compared, counted in 32-bit words.
    const int n_words = GGML_MAX_OP_PARAMS / sizeof(int32_t);
    for (int i = 0; i < n_words; ++i) {
        // Words past the listed ones must be zero. This catches values written to the wrong place
        // and leftover bytes from a struct that was not cleared, including its padding.
        const int32_t want = i < (int) c.params.size() ? c.params[i] : 0;
        EXPECT_EQ(r->op_params[i], want) << "word " << i;
    }

    // A view must point at the owner of the memory and agree with it on the address. For the view
    // of a view (offset 64, then 16) the owner is A and the data must lie at A's data plus the
    // accumulated offset, although the parameter words record just the 16 that was passed in.
    if (c.view_of != kNone) {
        ggml_tensor * owner = env.t[c.view_of];
        EXPECT_EQ(r->view_src, owner);
        EXPECT_EQ((char *) r->data, (char *) owner->data + r->view_offs);
    } else {
        // A result that is no view must have storage of its own, different from that of each
        // operand. This is what tells a copying form from its in-place twin when everything else
        // matches.
        EXPECT_EQ(r->view_src, nullptr);
        EXPECT_NE(r->data, nullptr);
        for (ggml_tensor * x : env.t) {
            EXPECT_NE(r->data, x->data);
        }
    }

    // The gradient must have the result's sizes and be packed, even where the result is not: a
    // permuted view has swapped strides, while its gradient is laid out afresh.
    if (c.grad) {
        ASSERT_NE(r->grad, nullptr);
        EXPECT_EQ(r->grad->type, c.grad_type);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(r->grad->ne[i], r->ne[i]);
        }
        EXPECT_TRUE(ggml_is_contiguous(r->grad));
        // The pool hands out rising addresses, so a higher address means a later allocation. The
        // comparison therefore pins the order in which the two tensors are created.
        EXPECT_GT((char *) r->grad, (char *) r); // made after the result
        // A new gradient is a leaf: no operation produces it yet.
        EXPECT_EQ(r->grad->op, GGML_OP_NONE);
    } else {
        // A gradient where none is expected is a failure as well.
        EXPECT_EQ(r->grad, nullptr);
    }

    EXPECT_STREQ(r->name, c.name.c_str());
}

// All rows run inside one test. A broken row is told apart by the trace that check_case sets up.
TEST(Constructors, Table) {
    for (const ctor_case & c : cases()) {
        check_case(c);
    }
}

// The twelve named activations and the ten named in-place forms forward their
// fixed sub-operation code.
TEST(Constructors, NamedUnaryForms) {
    using fn = ggml_tensor * (*)(ggml_context *, ggml_tensor *);
    // Indexed by the ggml_unary_op value, so the order must follow that enum exactly. If the enum
    // grew without a new entry here, the added slots would be null function pointers and the loop
    // below would call one.
    const fn named[GGML_UNARY_OP_COUNT] = {
        ggml_abs, ggml_sgn, ggml_neg, ggml_step, ggml_tanh, ggml_elu, ggml_relu, ggml_gelu, ggml_gelu_quick,
        ggml_silu, ggml_hardswish, ggml_hardsigmoid,
    };
    // Also indexed by the enum value, but shorter: hardswish and hardsigmoid have no named
    // in-place form. This works because those two come last in the order above. The loop takes its
    // bound from the array and not from the enum.
    const fn named_inplace[] = {
        ggml_abs_inplace, ggml_sgn_inplace, ggml_neg_inplace, ggml_step_inplace, ggml_tanh_inplace,
        ggml_elu_inplace, ggml_relu_inplace, ggml_gelu_inplace, ggml_gelu_quick_inplace, ggml_silu_inplace,
    };
    // One context serves both loops, since the nodes only need to exist side by side and none of
    // the checks depend on an empty pool.
    context_holder ctx(1 << 20);
    ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 3);
    ggml_set_name(a, "x");
    // Making the operand a parameter is what gives the two loops something to tell apart: the
    // plain forms must carry a gradient and the in-place forms must not.
    ggml_set_param(ctx, a);
    for (int op = 0; op < GGML_UNARY_OP_COUNT; ++op) {
        SCOPED_TRACE(ggml_unary_op_name((ggml_unary_op) op));
        ggml_tensor * r = named[op](ctx, a);
        EXPECT_EQ(r->op, GGML_OP_UNARY);
        EXPECT_EQ(ggml_get_unary_op(r), op);
        // For unary nodes the description is the name of the sub-operation, not that of the shared
        // GGML_OP_UNARY.
        EXPECT_STREQ(ggml_op_desc(r), ggml_unary_op_name((ggml_unary_op) op));
        EXPECT_NE(r->grad, nullptr);
        EXPECT_EQ(r->src[0], a);
        EXPECT_EQ(r->view_src, nullptr);
        // Word 0 holds the sub-operation code, so checking starts at 1, and the remaining words
        // must be zero.
        for (int i = 1; i < 16; ++i) {
            EXPECT_EQ(r->op_params[i], 0);
        }
    }
    for (int op = 0; op < (int) (sizeof(named_inplace) / sizeof(named_inplace[0])); ++op) {
        SCOPED_TRACE(ggml_unary_op_name((ggml_unary_op) op));
        ggml_tensor * r = named_inplace[op](ctx, a);
        EXPECT_EQ(r->op, GGML_OP_UNARY);
        EXPECT_EQ(ggml_get_unary_op(r), op);
        EXPECT_EQ(r->grad, nullptr);
        // Both view_src and data are checked: the node must record whose memory it uses and also
        // point at that very address, with no offset.
        EXPECT_EQ(r->view_src, a);
        EXPECT_EQ(r->data, a->data);
        EXPECT_STREQ(r->name, "x (view)");
    }
}

// With equal shapes and no gradient involved, ggml_repeat_back returns its first operand itself.
// The table covers the other side: with equal shapes and a parameter it still builds a node, so
// the shortcut must not apply there.
TEST(Constructors, RepeatBackReturnsOperandWhenNothingToSum) {
    context_holder ctx(1 << 16);
    ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 3);
    ggml_tensor * b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 3);
    // Sampled after both operands exist, so any growth afterwards can only come from the call
    // being tested.
    const size_t used = ggml_used_mem(ctx);
    EXPECT_EQ(ggml_repeat_back(ctx, a, b), a);
    EXPECT_EQ(ggml_used_mem(ctx), used); // nothing created
}

// Uses an F16 tensor with a name and a flag already set, to show what marking it as a parameter
// keeps and what it takes over for the gradient.
TEST(Constructors, SetParam) {
    context_holder ctx(1 << 16);
    ggml_tensor * w = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 4, 3, 2);
    ggml_set_name(w, "weight");
    // The input flag is set first so that the check on flags proves ggml_set_param adds its bit
    // and does not overwrite the field.
    ggml_set_input(w);
    ggml_set_param(ctx, w);
    EXPECT_EQ(w->flags, GGML_TENSOR_FLAG_INPUT | GGML_TENSOR_FLAG_PARAM);
    ASSERT_NE(w->grad, nullptr);
    // The gradient takes the tensor's own type, not F32.
    EXPECT_EQ(w->grad->type, GGML_TYPE_F16);
    EXPECT_TRUE(ggml_are_same_shape(w, w->grad));
    EXPECT_TRUE(ggml_is_contiguous(w->grad));
    EXPECT_STREQ(w->grad->name, "weight (grad)");
    // A parameter stays a leaf, with no operation attached.
    EXPECT_EQ(w->op, GGML_OP_NONE);

    // a node built from a parameter carries a gradient
    EXPECT_NE(ggml_sqr(ctx, w)->grad, nullptr);
}

// The names the view and copy constructors give their results, for operand
// names from empty to the longest the field holds: cut exactly where the
// printf form of each name would cut it.
TEST(Constructors, DerivedNamesAreCutAtTheNameField) {
    // The longest name that fits, leaving one byte for the terminator. sizeof does not evaluate
    // its operand, so the null pointer is never dereferenced.
    const size_t cap = sizeof(((ggml_tensor *) nullptr)->name) - 1;
    // The lengths sit around the points where a suffix stops fitting. " (reshaped)" and "
    // (permuted)" are 11 characters long: at cap - 11 they fit exactly, at cap - 12 one byte is
    // left over, and at cap - 10 the closing bracket is lost. At cap - 1 only the space before the
    // bracket survives, and at cap no part of a suffix does.
    for (const size_t len : { (size_t) 0, (size_t) 1, cap - 20, cap - 12, cap - 11, cap - 10, cap - 1, cap }) {
        SCOPED_TRACE(len);
        // Only names are compared, so the tensors need no data.
        context_holder ctx(1 << 20, /*no_alloc=*/true);
        // The second name is one character shorter, except that it cannot go below zero. Lengths 0
        // and 1 therefore both leave b without a name, which is the condition tested before the
        // ggml_cpy check below.
        const std::string an(len, 'a'), bn(len > 0 ? len - 1 : 0, 'b');
        ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 3);
        // The shape differs from a's but has the same 12 elements, which is all ggml_cpy demands.
        ggml_tensor * b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 4);
        ggml_set_name(a, an.c_str());
        ggml_set_name(b, bn.c_str());
        // Produces the expected name by printing into a buffer of exactly the field's size, so
        // snprintf does the cutting and adds the terminator. The second string is always passed.
        // Formats with a single %s ignore it, which printf rules allow.
        auto want = [](const char * fmt, const std::string & x, const std::string & y = "") {
            char buf[sizeof(((ggml_tensor *) nullptr)->name)];
            snprintf(buf, sizeof(buf), fmt, x.c_str(), y.c_str());
            return std::string(buf);
        };
        EXPECT_EQ(ggml_view_tensor(ctx, a)->name, want("%s (view)", an));
        EXPECT_EQ(ggml_view_1d(ctx, a, 4, 0)->name, want("%s (view)", an));
        EXPECT_EQ(ggml_view_2d(ctx, a, 2, 3, a->nb[1], 0)->name, want("%s (view)", an));
        EXPECT_EQ(ggml_reshape_2d(ctx, a, 3, 4)->name, want("%s (reshaped)", an));
        EXPECT_EQ(ggml_permute(ctx, a, 1, 0, 2, 3)->name, want("%s (permuted)", an));
        EXPECT_EQ(ggml_transpose(ctx, a)->name, want("%s (transposed)", an));
        EXPECT_EQ(ggml_cont(ctx, a)->name, want("%s (cont)", an));
        EXPECT_EQ(ggml_cont_2d(ctx, a, 3, 4)->name, want("%s (cont)", an));
        EXPECT_EQ(ggml_cast(ctx, a, GGML_TYPE_F16)->name, want("%s (copy)", an));
        // With a named destination the result shows both names, destination first, so a long b can
        // push a out of the field entirely. With an empty b the short form built from a alone is
        // expected.
        if (len > 1) {
            EXPECT_EQ(ggml_cpy(ctx, a, b)->name, want("%s (copy of %s)", bn, an));
        } else {
            EXPECT_EQ(ggml_cpy(ctx, a, b)->name, want("%s (copy)", an));
        }
    }
}

// Strides, byte offsets and function pointers keep all 64 bits where they are
// stored whole.
TEST(Constructors, WideValuesKeptWhole) {
    // Without allocation the context stores tensor headers only, so a 64 KiB pool can describe a
    // tensor of 16 GiB: 1024 * 1024 * 2048 * 2 elements of 4 bytes. That size is needed so that
    // offsets beyond 32 bits still lie inside the owner.
    context_holder ctx(1 << 16, /*no_alloc=*/true);
    ggml_tensor * big = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1024, 1024, 2048, 2); // 16 GiB, no data

    // An offset of 8 GiB + 4 splits into the words 4 and 2. Had it been narrowed to 32 bits, the
    // high word would be 0 and the view would seem to start at byte 4.
    ggml_tensor * v = ggml_view_1d(ctx, big, 4, (1ull << 33) + 4);
    EXPECT_EQ(v->op_params[0], 4);
    EXPECT_EQ(v->op_params[1], 2);
    EXPECT_EQ(v->view_offs, (1ull << 33) + 4);
    // The owner has no data, so the view must stay at null as well. Adding the offset to null
    // would give a pointer that looks real.
    EXPECT_EQ(v->data, nullptr);

    // A second value with a different high word, just past the 32-bit limit: 4 GiB + 8 gives 8 and
    // 1.
    ggml_tensor * w = ggml_view_1d(ctx, big, 4, (1ull << 32) + 8);
    EXPECT_EQ(w->op_params[0], 8);
    EXPECT_EQ(w->op_params[1], 1);

    // 3 GiB is more than INT32_MAX, and the next stride, 6 GiB, does not fit in 32 bits at all.
    // The view still ends inside the 16 GiB owner: its last dimension has size 1, so the 6 GiB
    // stride is never stepped.
    const size_t nb2 = 3ull << 30;
    ggml_tensor * s = ggml_view_4d(ctx, big, 4, 2, 2, 1, 4096, nb2, 2 * nb2, 0);
    // Swaps dimensions 1 and 2, so the 3 GiB stride must turn up in nb[1] and the 4096 in nb[2],
    // both unchanged.
    ggml_tensor * p = ggml_permute(ctx, s, 0, 2, 1, 3);
    EXPECT_EQ(p->nb[1], nb2);
    EXPECT_EQ(p->nb[2], 4096u);
    // p is made from s, which is a view itself, yet the recorded owner is the tensor at the root.
    EXPECT_EQ(p->view_src, big);
}

// A context too small for the result: the constructors stop with
// "tensor != NULL" after the pool has reported the shortage.
TEST(ConstructorsDeath, PoolExhausted) {
    using fn = std::function<void(ggml_context *, ggml_tensor *)>;
    // One constructor from each group that reaches the allocator by its own route. In the
    // set_param entry it is the gradient that no longer fits, not a result node. This local name
    // hides the function cases() above.
    const std::vector<std::pair<const char *, fn>> cases = {
        { "add", [](ggml_context * c, ggml_tensor * a) { ggml_add(c, a, a); } },
        { "sum", [](ggml_context * c, ggml_tensor * a) { ggml_sum(c, a); } },
        { "scale", [](ggml_context * c, ggml_tensor * a) { ggml_scale(c, a, 2.0f); } },
        { "reshape_1d", [](ggml_context * c, ggml_tensor * a) { ggml_reshape_1d(c, a, 12); } },
        { "view_2d", [](ggml_context * c, ggml_tensor * a) { ggml_view_2d(c, a, 2, 2, 16, 0); } },
        { "transpose", [](ggml_context * c, ggml_tensor * a) { ggml_transpose(c, a); } },
        { "permute", [](ggml_context * c, ggml_tensor * a) { ggml_permute(c, a, 1, 0, 2, 3); } },
        { "cpy", [](ggml_context * c, ggml_tensor * a) { ggml_cpy(c, a, a); } },
        { "cast", [](ggml_context * c, ggml_tensor * a) { ggml_cast(c, a, GGML_TYPE_F16); } },
        { "gelu", [](ggml_context * c, ggml_tensor * a) { ggml_gelu(c, a); } },
        { "map_custom1", [](ggml_context * c, ggml_tensor * a) { ggml_map_custom1(c, a, c1_fn, 1, nullptr); } },
        { "set_param", [](ggml_context * c, ggml_tensor * a) { ggml_set_param(c, a); } },
    };
    // Context and operand are created inside the death statement, so each case starts from an
    // untouched pool. The pool has room for one tensor header plus 64 bytes. The 4x3 F32 operand
    // takes 48 of those for its data, so it succeeds itself and leaves too little for another
    // header.
    for (const auto & c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_ASSERT_DEATH(
            {
                context_holder ctx(ggml_tensor_overhead() + 64);
                ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 3);
                c.second(ctx, a);
            },
            "GGML_ASSERT: [^ ]+:[0-9]+: tensor != NULL\n");
    }
}

// Makes a condition match literally when placed in a regular expression. "a->ne[0]" becomes
// "a->ne\[0\]". Unescaped, the brackets would form a character set, the parentheses a group and
// the stars a repetition. Other characters pass through unchanged.
std::string regex_escape(const std::string & s) {
    std::string out;
    for (char ch : s) {
        if (strchr("\\^$.|?*+()[]{}", ch) != nullptr) {
            out += '\\';
        }
        out += ch;
    }
    return out;
}

// One call that must stop the process, together with the assertion that must stop it. Nothing
// after the failing call is examined.
struct death_case {
    const char * what;
    // Builds its own operands in the context it is given. Those must be valid in themselves, since
    // an earlier assertion would be reported in place of the expected one.
    std::function<void(ggml_context *)> run;
    // The source text of the asserted expression, as the assertion macro prints it. Spacing and
    // operand order count: ggml_acc is expected to report "ggml_nelements(b) <=
    // ggml_nelements(a)", but ggml_set "ggml_nelements(a) >= ggml_nelements(b)". Rewording an
    // assertion in the library means changing the text here too.
    const char * cond;
};

// Plain tensor without a gradient, for use inside the death cases. Sizes not given are 1, and the
// type follows all four sizes.
ggml_tensor * T(ggml_context * ctx, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1,
                ggml_type type = GGML_TYPE_F32) {
    return ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
}

// Same as T, but marked as a parameter, for assertions that apply only when a gradient is needed.
// For example, adding a 4-element b to a 4x3 tensor is allowed until one of them is a parameter,
// and then equal shapes are required.
ggml_tensor * G(ggml_context * ctx, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1,
                ggml_type type = GGML_TYPE_F32) {
    ggml_tensor * t = T(ctx, ne0, ne1, ne2, ne3, type);
    ggml_set_param(ctx, t);
    return t;
}

// Turns statements into a capture-free lambda that sees ctx alone. Commas inside parentheses are
// fine, but one that stands free within braces, as in a declaration of two variables, would split
// the macro argument.
#define RUN(body) [](ggml_context * ctx) { body; }

// Each case breaks one precondition (and, where an order is fixed, also a
// later one) and names the assertion that must be reported.
const std::vector<death_case> & death_cases() {
    // Views meet two checks. For a 48-byte 4x3 owner, 16 bytes at offset 36 end at 52 and fail the
    // packed-size test. A 4x3 view with stride 20 has a packed size of 48 and passes that, but its
    // last row ends at 2*20 + 16 = 56, which view_within_owner must catch. In the wrapping case, a
    // stride of 2^63 (64-bit size_t) times 2 overflows to 0, so a plain sum would seem to fit.
    // Likewise, offsets such as 2^32 + 4 would look harmless once cut to 32 bits.
    static const std::vector<death_case> table = {
        { "add grad broadcast", RUN(ggml_add(ctx, G(ctx, 4, 3), T(ctx, 4))), "ggml_are_same_shape(a, b)" },
        { "add empty b", RUN(ggml_add(ctx, T(ctx, 4, 3), T(ctx, 0))), "ggml_can_repeat(b, a)" },
        { "add_inplace no repeat", RUN(ggml_add_inplace(ctx, G(ctx, 4, 3), T(ctx, 3))), "ggml_can_repeat(b, a)" },
        { "add_cast rows", RUN(ggml_add_cast(ctx, T(ctx, 4, 3, 1, 1, GGML_TYPE_F16), T(ctx, 2), GGML_TYPE_F32)), "ggml_can_repeat_rows(b, a)" },
        { "add_cast type", RUN(ggml_add_cast(ctx, G(ctx, 4, 3), T(ctx, 4), GGML_TYPE_F32)), "ggml_is_quantized(a->type) || a->type == GGML_TYPE_F16" },
        { "add_cast grad broadcast", RUN(ggml_add_cast(ctx, G(ctx, 4, 3, 1, 1, GGML_TYPE_F16), T(ctx, 4), GGML_TYPE_F32)), "ggml_are_same_shape(a, b)" },
        { "add1 vector b", RUN(ggml_add1(ctx, ggml_transpose(ctx, T(ctx, 4, 3)), T(ctx, 2))), "ggml_is_scalar(b)" },
        { "add1 transposed a", RUN(ggml_add1(ctx, ggml_transpose(ctx, T(ctx, 4, 3)), T(ctx, 1))), "ggml_is_padded_1d(a)" },
        { "add1_inplace", RUN(ggml_add1_inplace(ctx, T(ctx, 4, 3), T(ctx, 1, 2))), "ggml_is_scalar(b)" },
        { "acc b larger first", RUN(ggml_acc(ctx, T(ctx, 4, 1, 1, 1, GGML_TYPE_F16), T(ctx, 5), 16, 16, 16, 0)), "ggml_nelements(b) <= ggml_nelements(a)" },
        { "acc strided a", RUN(ggml_acc(ctx, ggml_transpose(ctx, T(ctx, 4, 3)), T(ctx, 2), 16, 48, 48, 0)), "ggml_is_contiguous(a)" },
        { "acc F16 a", RUN(ggml_acc(ctx, T(ctx, 4, 3, 1, 1, GGML_TYPE_F16), T(ctx, 2, 1, 1, 1, GGML_TYPE_F16), 8, 24, 24, 0)), "a->type == GGML_TYPE_F32" },
        { "acc_inplace F16 b", RUN(ggml_acc_inplace(ctx, T(ctx, 4, 3), T(ctx, 2, 1, 1, 1, GGML_TYPE_F16), 16, 48, 48, 0)), "b->type == GGML_TYPE_F32" },
        { "acc nb1 beyond 31 bits", RUN(ggml_acc(ctx, T(ctx, 4, 3), T(ctx, 2), 1ull << 31, 48, 48, 0)), "nb1 <= INT32_MAX" },
        { "acc nb2 beyond 31 bits", RUN(ggml_acc(ctx, T(ctx, 4, 3), T(ctx, 2), 16, 1ull << 32, 48, 0)), "nb2 <= INT32_MAX" },
        { "acc nb3 beyond 31 bits", RUN(ggml_acc_inplace(ctx, T(ctx, 4, 3), T(ctx, 2), 16, 48, (1ull << 32) + 48, 0)), "nb3 <= INT32_MAX" },
        { "acc offset beyond 31 bits", RUN(ggml_acc(ctx, T(ctx, 4, 3), T(ctx, 2), 16, 48, 48, (1ull << 32) + 4)), "offset <= INT32_MAX" },
        { "sub broadcast", RUN(ggml_sub(ctx, T(ctx, 4, 3), T(ctx, 4))), "ggml_are_same_shape(a, b)" },
        { "sub_inplace broadcast", RUN(ggml_sub_inplace(ctx, T(ctx, 4, 3), T(ctx, 4))), "ggml_are_same_shape(a, b)" },
        { "mul no repeat", RUN(ggml_mul(ctx, G(ctx, 4, 3), T(ctx, 3))), "ggml_can_repeat(b, a)" },
        { "mul grad broadcast", RUN(ggml_mul(ctx, T(ctx, 4, 3), G(ctx, 4))), "ggml_are_same_shape(a, b)" },
        { "mul_inplace no repeat", RUN(ggml_mul_inplace(ctx, T(ctx, 4, 3), T(ctx, 4, 2))), "ggml_can_repeat(b, a)" },
        { "div no repeat", RUN(ggml_div(ctx, T(ctx, 4, 3), T(ctx, 4, 2))), "ggml_can_repeat(b, a)" },
        { "div_inplace no repeat", RUN(ggml_div_inplace(ctx, T(ctx, 4, 3), T(ctx, 3))), "ggml_can_repeat(b, a)" },
        { "scale transposed", RUN(ggml_scale(ctx, ggml_transpose(ctx, T(ctx, 4, 3)), 2.0f)), "ggml_is_padded_1d(a)" },
        { "scale_inplace transposed", RUN(ggml_scale_inplace(ctx, ggml_transpose(ctx, T(ctx, 4, 3)), 2.0f)), "ggml_is_padded_1d(a)" },
        { "mean grad", RUN(ggml_mean(ctx, G(ctx, 4, 3))), "false" },
        { "argmax 3d before grad", RUN(ggml_argmax(ctx, G(ctx, 4, 3, 2))), "ggml_is_matrix(a)" },
        { "argmax grad", RUN(ggml_argmax(ctx, G(ctx, 4, 3))), "false" },
        { "repeat", RUN(ggml_repeat(ctx, T(ctx, 3), T(ctx, 4, 3))), "ggml_can_repeat(a, b)" },
        { "repeat empty a", RUN(ggml_repeat(ctx, T(ctx, 0), T(ctx, 4, 3))), "ggml_can_repeat(a, b)" },
        { "repeat_back", RUN(ggml_repeat_back(ctx, T(ctx, 4, 3), T(ctx, 4, 2))), "ggml_can_repeat(b, a)" },
        { "concat", RUN(ggml_concat(ctx, T(ctx, 2, 3, 4), T(ctx, 2, 2, 4))), "a->ne[0] == b->ne[0] && a->ne[1] == b->ne[1] && a->ne[3] == b->ne[3]" },
        { "concat ne3", RUN(ggml_concat(ctx, T(ctx, 2, 3, 4, 2), T(ctx, 2, 3, 4, 1))), "a->ne[0] == b->ne[0] && a->ne[1] == b->ne[1] && a->ne[3] == b->ne[3]" },
        { "norm grad", RUN(ggml_norm(ctx, G(ctx, 4, 3), 1e-5f)), "false" },
        { "group_norm grad", RUN(ggml_group_norm(ctx, G(ctx, 4, 3, 8), 2)), "false" },
        { "group_norm no groups", RUN(ggml_group_norm(ctx, T(ctx, 4, 3, 8), 0)), "n_groups >= 1" },
        { "group_norm_inplace negative groups", RUN(ggml_group_norm_inplace(ctx, T(ctx, 4, 3, 8), -2)), "n_groups >= 1" },

        { "set b larger", RUN(ggml_set(ctx, T(ctx, 4), T(ctx, 5), 16, 16, 16, 0)), "ggml_nelements(a) >= ggml_nelements(b)" },
        { "set_inplace b larger", RUN(ggml_set_inplace(ctx, T(ctx, 4), T(ctx, 5), 16, 16, 16, 0)), "ggml_nelements(a) >= ggml_nelements(b)" },
        { "set nb1 beyond 31 bits", RUN(ggml_set(ctx, T(ctx, 4, 3), T(ctx, 2), 1ull << 31, 48, 48, 0)), "nb1 <= INT32_MAX" },
        { "set nb2 beyond 31 bits", RUN(ggml_set_inplace(ctx, T(ctx, 4, 3), T(ctx, 2), 16, 1ull << 40, 48, 0)), "nb2 <= INT32_MAX" },
        { "set nb3 beyond 31 bits", RUN(ggml_set(ctx, T(ctx, 4, 3), T(ctx, 2), 16, 48, 1ull << 31, 0)), "nb3 <= INT32_MAX" },
        { "set_2d offset beyond 31 bits", RUN(ggml_set_2d(ctx, T(ctx, 4, 3), T(ctx, 2), 16, 1ull << 31)), "offset <= INT32_MAX" },
        { "set_1d_inplace offset beyond 31 bits", RUN(ggml_set_1d_inplace(ctx, T(ctx, 4, 3), T(ctx, 2), (1ull << 32) + 4)), "offset <= INT32_MAX" },
        { "set_1d on a tensor whose strides exceed 31 bits", RUN({
              ggml_set_no_alloc(ctx, true);
              ggml_tensor * big = T(ctx, 1024, 1024, 1024, 2); // nb3 = 4 GiB
              ggml_set_1d(ctx, big, T(ctx, 2), 0);
          }), "nb3 <= INT32_MAX" },
        { "cpy", RUN(ggml_cpy(ctx, T(ctx, 4, 3), T(ctx, 11))), "ggml_nelements(a) == ggml_nelements(b)" },
        { "cont_2d", RUN(ggml_cont_2d(ctx, T(ctx, 4, 3, 2), 6, 5)), "ggml_nelements(a) == (ne0*ne1*ne2*ne3)" },
        { "cont_1d", RUN(ggml_cont_1d(ctx, T(ctx, 4, 3), 11)), "ggml_nelements(a) == (ne0*ne1*ne2*ne3)" },
        { "reshape strided a", RUN(ggml_reshape(ctx, ggml_transpose(ctx, T(ctx, 4, 3)), T(ctx, 12))), "ggml_is_contiguous(a)" },
        { "reshape count", RUN(ggml_reshape(ctx, T(ctx, 4, 3), T(ctx, 13))), "ggml_nelements(a) == ggml_nelements(b)" },
        { "reshape_1d strided first", RUN(ggml_reshape_1d(ctx, ggml_transpose(ctx, T(ctx, 4, 3)), 13)), "ggml_is_contiguous(a)" },
        { "reshape_1d count", RUN(ggml_reshape_1d(ctx, T(ctx, 4, 3), 13)), "ggml_nelements(a) == ne0" },
        { "reshape_2d strided", RUN(ggml_reshape_2d(ctx, ggml_transpose(ctx, T(ctx, 4, 3)), 6, 2)), "ggml_is_contiguous(a)" },
        { "reshape_2d count", RUN(ggml_reshape_2d(ctx, T(ctx, 4, 3), 5, 2)), "ggml_nelements(a) == ne0*ne1" },
        { "reshape_3d count", RUN(ggml_reshape_3d(ctx, T(ctx, 4, 3), 2, 2, 2)), "ggml_nelements(a) == ne0*ne1*ne2" },
        { "reshape_4d count", RUN(ggml_reshape_4d(ctx, T(ctx, 4, 3), 2, 2, 2, 2)), "ggml_nelements(a) == ne0*ne1*ne2*ne3" },
        { "view_1d past the end", RUN(ggml_view_1d(ctx, T(ctx, 4, 3), 4, 36)), "view_src == NULL || data_size == 0 || data_size + view_offs <= ggml_nbytes(view_src)" },
        { "view of a view past the owner", RUN(ggml_view_1d(ctx, ggml_view_1d(ctx, T(ctx, 4, 3), 4, 32), 2, 12)), "view_src == NULL || data_size == 0 || data_size + view_offs <= ggml_nbytes(view_src)" },
        { "view_2d contiguous size past the owner", RUN(ggml_view_2d(ctx, T(ctx, 4, 3), 4, 4, 16, 0)), "view_src == NULL || data_size == 0 || data_size + view_offs <= ggml_nbytes(view_src)" },
        { "view_2d stride past the owner", RUN(ggml_view_2d(ctx, T(ctx, 4, 3), 4, 3, 20, 0)), "view_within_owner(result)" },
        { "view_2d offset and stride past the owner", RUN(ggml_view_2d(ctx, T(ctx, 16, 16), 4, 3, 64, 1024 - 128 - 12)), "view_within_owner(result)" },
        { "view_3d stride past the owner", RUN(ggml_view_3d(ctx, T(ctx, 16, 16), 4, 3, 2, 64, 1024, 0)), "view_within_owner(result)" },
        { "view_4d stride past the owner", RUN(ggml_view_4d(ctx, T(ctx, 16, 16), 4, 2, 2, 2, 64, 128, 512, 308)), "view_within_owner(result)" },
        { "view_4d wrapping stride", RUN(ggml_view_4d(ctx, T(ctx, 16, 16), 4, 2, 2, 3, 64, 128, SIZE_MAX / 2 + 1, 0)), "view_within_owner(result)" },
        { "view_2d of a view past the owner", RUN(ggml_view_2d(ctx, ggml_view_1d(ctx, T(ctx, 16, 16), 64, 512), 4, 3, 256, 0)), "view_within_owner(result)" },
        { "permute axis0", RUN(ggml_permute(ctx, T(ctx, 2, 3), 4, 1, 2, 3)), "axis0 >= 0 && axis0 < GGML_MAX_DIMS" },
        { "permute axis0 negative", RUN(ggml_permute(ctx, T(ctx, 2, 3), -1, 1, 2, 3)), "axis0 >= 0 && axis0 < GGML_MAX_DIMS" },
        { "permute axis1", RUN(ggml_permute(ctx, T(ctx, 2, 3), 0, 4, 2, 3)), "axis1 >= 0 && axis1 < GGML_MAX_DIMS" },
        { "permute axis2", RUN(ggml_permute(ctx, T(ctx, 2, 3), 0, 1, -2, 3)), "axis2 >= 0 && axis2 < GGML_MAX_DIMS" },
        { "permute axis3 before duplicates", RUN(ggml_permute(ctx, T(ctx, 2, 3), 0, 0, 2, 7)), "axis3 >= 0 && axis3 < GGML_MAX_DIMS" },
        { "permute 0 1", RUN(ggml_permute(ctx, T(ctx, 2, 3), 0, 0, 2, 3)), "axis0 != axis1" },
        { "permute 0 2", RUN(ggml_permute(ctx, T(ctx, 2, 3), 1, 0, 1, 3)), "axis0 != axis2" },
        { "permute 0 3", RUN(ggml_permute(ctx, T(ctx, 2, 3), 3, 0, 1, 3)), "axis0 != axis3" },
        { "permute 1 2", RUN(ggml_permute(ctx, T(ctx, 2, 3), 0, 1, 1, 3)), "axis1 != axis2" },
        { "permute 1 3", RUN(ggml_permute(ctx, T(ctx, 2, 3), 0, 2, 1, 2)), "axis1 != axis3" },
        { "permute 2 3", RUN(ggml_permute(ctx, T(ctx, 2, 3), 0, 1, 2, 2)), "axis2 != axis3" },

        { "map_binary_f32 shapes", RUN(ggml_map_binary_f32(ctx, T(ctx, 4, 3), T(ctx, 4), row2_fn)), "ggml_are_same_shape(a, b)" },
        { "map_binary_inplace_f32 shapes", RUN(ggml_map_binary_inplace_f32(ctx, T(ctx, 4, 3), T(ctx, 3, 4), row2_fn)), "ggml_are_same_shape(a, b)" },
        { "map_custom1 zero tasks", RUN(ggml_map_custom1(ctx, T(ctx, 4), c1_fn, 0, nullptr)), "n_tasks == GGML_N_TASKS_MAX || n_tasks > 0" },
        { "map_custom1_inplace -2 tasks", RUN(ggml_map_custom1_inplace(ctx, T(ctx, 4), c1_fn, -2, nullptr)), "n_tasks == GGML_N_TASKS_MAX || n_tasks > 0" },
        { "map_custom2 zero tasks", RUN(ggml_map_custom2(ctx, T(ctx, 4), T(ctx, 4), c2_fn, 0, nullptr)), "n_tasks == GGML_N_TASKS_MAX || n_tasks > 0" },
        { "map_custom2 -2 tasks", RUN(ggml_map_custom2(ctx, T(ctx, 4), T(ctx, 4), c2_fn, -2, nullptr)), "n_tasks == GGML_N_TASKS_MAX || n_tasks > 0" },
        { "map_custom2_inplace zero tasks", RUN(ggml_map_custom2_inplace(ctx, T(ctx, 4), T(ctx, 4), c2_fn, 0, nullptr)), "n_tasks == GGML_N_TASKS_MAX || n_tasks > 0" },
        { "map_custom3 zero tasks", RUN(ggml_map_custom3(ctx, T(ctx, 4), T(ctx, 4), T(ctx, 4), c3_fn, 0, nullptr)), "n_tasks == GGML_N_TASKS_MAX || n_tasks > 0" },
        { "map_custom3_inplace -5 tasks", RUN(ggml_map_custom3_inplace(ctx, T(ctx, 4), T(ctx, 4), T(ctx, 4), c3_fn, -5, nullptr)), "n_tasks == GGML_N_TASKS_MAX || n_tasks > 0" },
        { "cross_entropy_loss shapes", RUN(ggml_cross_entropy_loss(ctx, T(ctx, 10, 4), T(ctx, 10, 3))), "ggml_are_same_shape(a, b)" },
        { "cross_entropy_loss_back shapes first", RUN(ggml_cross_entropy_loss_back(ctx, T(ctx, 10, 4), T(ctx, 10, 3), T(ctx, 2))), "ggml_are_same_shape(a, b)" },
        { "cross_entropy_loss_back c", RUN(ggml_cross_entropy_loss_back(ctx, T(ctx, 10, 4), T(ctx, 10, 4), T(ctx, 2))), "ggml_is_scalar(c)" },
        { "set_param twice", RUN({ ggml_tensor * w = T(ctx, 4); ggml_set_param(ctx, w); ggml_set_param(ctx, w); }), "tensor->grad == NULL" },
    };
    return table;
}

// Checks each row of death_cases() by the assertion it reports, so a call that dies for a
// different reason counts as a failure.
TEST(ConstructorsDeath, AssertionTexts) {
    for (const death_case & c : death_cases()) {
        SCOPED_TRACE(c.what);
        // the report ends the line with the condition exactly
        const std::string regex = "GGML_ASSERT: [^ ]+:[0-9]+: " + regex_escape(c.cond) + "\n";
        // The pattern is bound on both sides: file and line number before the condition, a newline
        // after it. Without the newline, the reshape_1d text "ggml_nelements(a) == ne0" would also
        // accept the reshape_2d report "ggml_nelements(a) == ne0*ne1". The context is made inside
        // the statement, so a row that turns allocation off, as one of the set_1d cases does,
        // cannot affect the next.
        EXPECT_ASSERT_DEATH(
            {
                context_holder ctx(1 << 20);
                c.run(ctx);
            },
            regex);
    }
}

} // namespace
