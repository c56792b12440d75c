// Constructors of the matrix-product, attention, rotary, convolution,
// pooling, generator, sorting, window and state-space operations: what node
// each one records (operation, type, sizes, sources, parameter words,
// gradient, view or new data), the node chains of the composite
// convolutions, and the assertion each broken precondition stops with.

#include "test-util.h"

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using lantern_test::context_holder;

// 32u << 20 is 33554432 bytes, a pool of 32 MiB. A fresh pool of this size is made for every table
// case, so nothing accumulates between cases. The padded win_part case, for instance, needs
// 768*14*14*4 = 602112 bytes for its operand and 768*4*4*16*4 = 786432 for its result, plus the
// tensor records. The exhausted-pool test at the end is the one place that picks its own size.
constexpr size_t kMem = 32u << 20;

// Returns the bit pattern of a float as an integer, because parameter words are compared as
// int32_t: F(1.0f) is 0x3F800000, not 1. memcpy does this without breaking the aliasing rules.
// F(0.0f) is 0, which is why the tables write a plain 0 where a float parameter is zero.
int32_t F(float f) {
    int32_t i;
    memcpy(&i, &f, sizeof(i));
    return i;
}

// Creates the tensor with all four dimensions spelled out, so unused ones must be given as 1. The
// default name is empty; a case whose result is a view passes a real name, since the view's name
// is derived from it and checked.
ggml_tensor * T(ggml_context * ctx, ggml_type type, std::array<int64_t, 4> ne, const char * name = "") {
    ggml_tensor * t = ggml_new_tensor(ctx, type, 4, ne.data());
    ggml_set_name(t, name);
    return t;
}

// Shorthand for the most common operand type. The name matters to cases that expect a view, whose
// result must be called "<name> (view)".
ggml_tensor * F32(ggml_context * ctx, std::array<int64_t, 4> ne, const char * name = "") {
    return T(ctx, GGML_TYPE_F32, ne, name);
}

// Index, position and sequence operands. It takes no name, as no view is made directly of such an
// operand here.
ggml_tensor * I32(ggml_context * ctx, std::array<int64_t, 4> ne) {
    return T(ctx, GGML_TYPE_I32, ne);
}

// Gives t a gradient the way marking a parameter does, without depending on
// the parameter constructor.
ggml_tensor * G(ggml_context * ctx, ggml_tensor * t) {
    // The gradient is a new tensor of t's type and sizes from the same context, so it takes pool
    // space and comes after t in creation order. Nothing but the grad pointer of t changes, and t
    // is returned so that the call can be nested in an operand list. It works on I32 tensors too,
    // which the cases about ignored gradients rely on.
    t->grad = ggml_dup_tensor(ctx, t);
    return t;
}

// Strides that are no longer those of a dense tensor.
ggml_tensor * strided(ggml_tensor * t) {
    // Doubles every stride but nb[0], so an F32 tensor of {10, 4, 1, 1} goes from 4, 40, 160, 160
    // to 4, 80, 320, 320. Elements within a row stay adjacent while rows have gaps, which fails
    // ggml_is_contiguous. The memory behind the tensor is not enlarged, so such a tensor may be
    // passed to a constructor but not read through its strides.
    t->nb[1] *= 2;
    t->nb[2] *= 2;
    t->nb[3] *= 2;
    return t;
}

// Exchanges the strides of dimensions 0 and 1 of a square matrix.
ggml_tensor * transposed(ggml_tensor * t) {
    // For F32 {64, 64, 1, 1} the strides 4 and 256 become 256 and 4, and ggml_is_transposed looks
    // for nb[0] > nb[1]. The sizes are left alone: with a square matrix the shape checks still
    // hold, so the transposition check is the one that stops the call.
    std::swap(t->nb[0], t->nb[1]);
    return t;
}

// What a case hands back to the table test. The operands are created inside the case's lambda, so
// their pointers have to travel out together with the result. They all belong to the context
// passed in and are valid as long as it lives.
struct built {
    ggml_tensor *              result;
    // A nullptr inside the list stands for a slot that must be empty although a later one is
    // filled, as with {a, nullptr, p} for a soft-max with positions and no mask.
    std::vector<ggml_tensor *> srcs;            // expected slots in order; the rest must be empty
    ggml_tensor *              view_of = nullptr; // in-place results share this tensor's data
};

// One row of the single-node table. make builds the operands in the given context and calls the
// constructor; the other fields are the expected state of the node it returns. Nothing is
// computed, so the operands' data is left uninitialized.
struct ctor_case {
    const char *                          name;
    std::function<built(ggml_context *)>  make;
    ggml_op                               op;
    ggml_type                             type;
    std::array<int64_t, 4>                ne;
    // Integers are written as they are and floats through F. Since the remaining words must be
    // zero, a case that forgets a nonzero trailing word fails instead of passing unnoticed.
    std::vector<int32_t>                  words; // leading parameter words; the rest must be zero
    // Whether the result must have a gradient tensor. This depends on the constructor as well as
    // on the operands: some ignore a gradient on certain operands, and some never pass one on.
    bool                                  grad;
};

// Used for the arange checks, where any ordered comparison with NaN is false, so both "stop >
// start" and "step > 0" must stop a NaN argument.
const float kNaN = NAN;

// The table is rebuilt on each call and its lambdas capture nothing, so a case depends on nothing
// but the context it is given. To add a case, give the operands different sizes where the rules
// allow it, so that a result built from the wrong dimension shows up.
std::vector<ctor_case> single_node_cases() {
    return {
        // matrix products
        { "mul_mat", [](ggml_context * c) -> built {
              // The result takes the row count of a and the remaining sizes of b: {32, 7, 6, 1}.
              // The row length 64 must agree, and the 2 matrices of a are repeated over the 6 of
              // b, which works because 6 is a multiple of 2.
              auto a = F32(c, {64, 32, 2, 1}), b = F32(c, {64, 7, 6, 1});
              return { ggml_mul_mat(c, a, b), { a, b } }; },
          GGML_OP_MUL_MAT, GGML_TYPE_F32, {32, 7, 6, 1}, {}, false },
        { "mul_mat f16 weights, grad from b", [](ggml_context * c) -> built {
              // Half-precision weights still give an F32 result, and a gradient on b alone is
              // enough for the result to have one. The single matrix of a serves all 3 entries of
              // b's last dimension.
              auto a = T(c, GGML_TYPE_F16, {64, 32, 1, 1}), b = G(c, F32(c, {64, 7, 1, 3}));
              return { ggml_mul_mat(c, a, b), { a, b } }; },
          GGML_OP_MUL_MAT, GGML_TYPE_F32, {32, 7, 1, 3}, {}, true },
        { "mul_mat_set_prec", [](ggml_context * c) -> built {
              auto a = F32(c, {16, 4, 1, 1}), b = F32(c, {16, 3, 1, 1});
              auto r = ggml_mul_mat(c, a, b);
              // The precision goes into word 0 after the node has been built. The two cases above
              // expect zero there, the default.
              ggml_mul_mat_set_prec(r, GGML_PREC_F32);
              return { r, { a, b } }; },
          GGML_OP_MUL_MAT, GGML_TYPE_F32, {4, 3, 1, 1}, {GGML_PREC_F32}, false },
        { "mul_mat_id", [](ggml_context * c) -> built {
              // as holds 8 matrices and ids picks 2 of them for each of 5 tokens. b has one row
              // per token, shared by both picks (2 % 1 == 0). The result is {as.ne1, ids.ne0,
              // b.ne2, 1} = {128, 2, 5, 1}.
              auto as = F32(c, {64, 128, 8, 1}), b = F32(c, {64, 1, 5, 1}), ids = I32(c, {2, 5, 1, 1});
              return { ggml_mul_mat_id(c, as, b, ids), { as, b, ids } }; },
          GGML_OP_MUL_MAT_ID, GGML_TYPE_F32, {128, 2, 5, 1}, {}, false },
        { "mul_mat_id ignores a gradient on ids", [](ggml_context * c) -> built {
              // Here 4 picks share 2 rows of b, allowed because 4 % 2 == 0. The gradient sits on
              // the indices, and the expected result has none.
              auto as = F32(c, {64, 128, 8, 1}), b = F32(c, {64, 2, 5, 1}), ids = G(c, I32(c, {4, 5, 1, 1}));
              return { ggml_mul_mat_id(c, as, b, ids), { as, b, ids } }; },
          GGML_OP_MUL_MAT_ID, GGML_TYPE_F32, {128, 4, 5, 1}, {}, false },
        { "mul_mat_id grad from as", [](ggml_context * c) -> built {
              auto as = G(c, F32(c, {64, 128, 8, 1})), b = F32(c, {64, 1, 5, 1}), ids = I32(c, {2, 5, 1, 1});
              return { ggml_mul_mat_id(c, as, b, ids), { as, b, ids } }; },
          GGML_OP_MUL_MAT_ID, GGML_TYPE_F32, {128, 2, 5, 1}, {}, true },
        { "out_prod", [](ggml_context * c) -> built {
              // Unlike mul_mat, the operands share dimension 1 (6 and 6) and the result is {a.ne0,
              // b.ne0, b.ne2, b.ne3} = {10, 12, 4, 1}. The 2 matrices of a repeat over the 4 of b.
              auto a = G(c, F32(c, {10, 6, 2, 1})), b = F32(c, {12, 6, 4, 1});
              return { ggml_out_prod(c, a, b), { a, b } }; },
          GGML_OP_OUT_PROD, GGML_TYPE_F32, {10, 12, 4, 1}, {}, true },

        // row gathering and diagonals
        { "get_rows f16", [](ggml_context * c) -> built {
              // b lists 4 row numbers for each of the 3 matrices of a, so a.ne2 must equal b.ne1.
              // The result is {a.ne0, b.ne0, b.ne1, b.ne2} = {8, 4, 3, 1}, widened from F16 to
              // F32.
              auto a = T(c, GGML_TYPE_F16, {8, 10, 3, 1}), b = I32(c, {4, 3, 1, 1});
              return { ggml_get_rows(c, a, b), { a, b } }; },
          GGML_OP_GET_ROWS, GGML_TYPE_F32, {8, 4, 3, 1}, {}, false },
        { "get_rows quantized", [](ggml_context * c) -> built {
              // Q4_0 stores rows in blocks of 32 elements, so the row length has to be a multiple
              // of 32; 64 makes two blocks. The gathered rows come out as F32.
              auto a = T(c, GGML_TYPE_Q4_0, {64, 10, 1, 1}), b = I32(c, {5, 1, 1, 1});
              return { ggml_get_rows(c, a, b), { a, b } }; },
          GGML_OP_GET_ROWS, GGML_TYPE_F32, {64, 5, 1, 1}, {}, false },
        { "get_rows i32", [](ggml_context * c) -> built {
              // Integer rows stay I32 instead of becoming F32. The gradient is on the index tensor
              // b and does count here, in contrast to the ids of mul_mat_id.
              auto a = I32(c, {3, 10, 2, 1}), b = G(c, I32(c, {4, 2, 1, 1}));
              return { ggml_get_rows(c, a, b), { a, b } }; },
          GGML_OP_GET_ROWS, GGML_TYPE_I32, {3, 4, 2, 1}, {}, true },
        { "get_rows_back keeps c out of the sources", [](ggml_context * c) -> built {
              // The third operand lends its sizes to the result, {8, 10}, and is not recorded as a
              // source, so slot 2 must be empty.
              auto a = G(c, F32(c, {8, 4, 1, 1})), b = I32(c, {4, 1, 1, 1}), t = F32(c, {8, 10, 1, 1});
              return { ggml_get_rows_back(c, a, b, t), { a, b } }; },
          GGML_OP_GET_ROWS_BACK, GGML_TYPE_F32, {8, 10, 1, 1}, {}, true },
        { "diag", [](ggml_context * c) -> built {
              auto a = T(c, GGML_TYPE_F16, {5, 1, 3, 2});
              return { ggml_diag(c, a), { a } }; },
          GGML_OP_DIAG, GGML_TYPE_F16, {5, 5, 3, 2}, {}, false },

        // masks and soft-max
        { "diag_mask_inf", [](ggml_context * c) -> built {
              auto a = F32(c, {6, 6, 2, 1});
              return { ggml_diag_mask_inf(c, a, 3), { a } }; },
          GGML_OP_DIAG_MASK_INF, GGML_TYPE_F32, {6, 6, 2, 1}, {3}, false },
        { "diag_mask_inf_inplace keeps the gradient", [](ggml_context * c) -> built {
              // The operand is named because the result must be called "a (view)". Sharing data
              // with a does not stop the result from getting a gradient tensor of its own.
              auto a = G(c, F32(c, {6, 6, 2, 1}, "a"));
              return { ggml_diag_mask_inf_inplace(c, a, 0), { a }, a }; },
          GGML_OP_DIAG_MASK_INF, GGML_TYPE_F32, {6, 6, 2, 1}, {0}, true },
        { "diag_mask_zero", [](ggml_context * c) -> built {
              // A negative value is accepted here and stored unchanged, whereas alibi refuses a
              // negative n_past.
              auto a = G(c, F32(c, {6, 6, 1, 1}));
              return { ggml_diag_mask_zero(c, a, -1), { a } }; },
          GGML_OP_DIAG_MASK_ZERO, GGML_TYPE_F32, {6, 6, 1, 1}, {-1}, true },
        { "diag_mask_zero_inplace", [](ggml_context * c) -> built {
              auto a = F32(c, {6, 6, 1, 1}, "a");
              return { ggml_diag_mask_zero_inplace(c, a, 2), { a }, a }; },
          GGML_OP_DIAG_MASK_ZERO, GGML_TYPE_F32, {6, 6, 1, 1}, {2}, false },
        { "soft_max", [](ggml_context * c) -> built {
              // The plain form records the same words as the extended one would with scale 1 and
              // bias 0: the bits of 1.0f, then 0.
              auto a = F32(c, {10, 4, 3, 1});
              return { ggml_soft_max(c, a), { a } }; },
          GGML_OP_SOFT_MAX, GGML_TYPE_F32, {10, 4, 3, 1}, {F(1.0f), 0}, false },
        { "soft_max_inplace keeps the gradient", [](ggml_context * c) -> built {
              auto a = G(c, F32(c, {10, 4, 3, 1}, "a"));
              return { ggml_soft_max_inplace(c, a), { a }, a }; },
          GGML_OP_SOFT_MAX, GGML_TYPE_F32, {10, 4, 3, 1}, {F(1.0f), 0}, true },
        { "soft_max_ext mask and pos, their gradients ignored", [](ggml_context * c) -> built {
              // The mask may be F16, while pos has to be F32. A nonzero bias such as 8 needs pos;
              // the assertion table covers the call without it. Gradients on the mask and on pos
              // leave the result without one, because a alone is considered.
              auto a = F32(c, {10, 4, 3, 1}), m = G(c, T(c, GGML_TYPE_F16, {10, 4, 1, 1}));
              auto p = G(c, F32(c, {10, 1, 1, 1}));
              return { ggml_soft_max_ext(c, a, m, p, 0.125f, 8.0f), { a, m, p } }; },
          GGML_OP_SOFT_MAX, GGML_TYPE_F32, {10, 4, 3, 1}, {F(0.125f), F(8.0f)}, false },
        { "soft_max_ext pos only, mask slot empty", [](ggml_context * c) -> built {
              // The slots have fixed meanings: pos stays in slot 2 even when there is no mask, and
              // slot 1 is left empty rather than closed up.
              auto a = G(c, F32(c, {10, 4, 3, 1})), p = F32(c, {10, 1, 1, 1});
              return { ggml_soft_max_ext(c, a, nullptr, p, 2.0f, 0.0f), { a, nullptr, p } }; },
          GGML_OP_SOFT_MAX, GGML_TYPE_F32, {10, 4, 3, 1}, {F(2.0f), 0}, true },
        { "soft_max_ext no pos with max_bias 0", [](ggml_context * c) -> built {
              // A mask of a single row is repeated over the 4 rows of a. Its row length has to
              // match exactly, and a mask of 3 rows against 4 would be refused.
              auto a = F32(c, {10, 4, 1, 1}), m = F32(c, {10, 1, 1, 1});
              return { ggml_soft_max_ext(c, a, m, nullptr, 1.0f, 0.0f), { a, m } }; },
          GGML_OP_SOFT_MAX, GGML_TYPE_F32, {10, 4, 1, 1}, {F(1.0f), 0}, false },
        { "soft_max_back", [](ggml_context * c) -> built {
              // The gradient on b alone carries over, so both operands count here, unlike the mask
              // and pos of the forward operation.
              auto a = F32(c, {10, 4, 1, 1}), b = G(c, F32(c, {10, 4, 1, 1}));
              return { ggml_soft_max_back(c, a, b), { a, b } }; },
          GGML_OP_SOFT_MAX_BACK, GGML_TYPE_F32, {10, 4, 1, 1}, {}, true },
        { "soft_max_back_inplace keeps the gradient", [](ggml_context * c) -> built {
              auto a = F32(c, {10, 4, 1, 1}, "a"), b = G(c, F32(c, {10, 4, 1, 1}));
              return { ggml_soft_max_back_inplace(c, a, b), { a, b }, a }; },
          GGML_OP_SOFT_MAX_BACK, GGML_TYPE_F32, {10, 4, 1, 1}, {}, true },

        // fused attention
        { "flash_attn", [](ggml_context * c) -> built {
              // The result has the sizes of q but is F32 although all three operands are F16. The
              // masked flag is stored as the integer 1 in word 0.
              auto q = T(c, GGML_TYPE_F16, {16, 5, 4, 1}), k = T(c, GGML_TYPE_F16, {16, 7, 4, 1});
              auto v = G(c, T(c, GGML_TYPE_F16, {7, 16, 4, 1}));
              return { ggml_flash_attn(c, q, k, v, true), { q, k, v } }; },
          GGML_OP_FLASH_ATTN, GGML_TYPE_F32, {16, 5, 4, 1}, {1}, true },
        { "flash_ff", [](ggml_context * c) -> built {
              // Five sources are recorded in argument order, and the result has the sizes of a.
              // The gradient is on the last operand, which shows that all five positions reach the
              // decision.
              auto a = T(c, GGML_TYPE_F16, {16, 5, 1, 1}), b0 = T(c, GGML_TYPE_F16, {16, 32, 1, 1});
              auto b1 = F32(c, {32, 1, 1, 1}), c0 = T(c, GGML_TYPE_F16, {32, 16, 1, 1});
              auto c1 = G(c, F32(c, {16, 1, 1, 1}));
              return { ggml_flash_ff(c, a, b0, b1, c0, c1), { a, b0, b1, c0, c1 } }; },
          GGML_OP_FLASH_FF, GGML_TYPE_F32, {16, 5, 1, 1}, {}, true },
        { "flash_attn_back: 48 + 32 + 32 bytes", [](ggml_context * c) -> built {
              // The result is one flat F32 vector with room for the gradients of q, k and v, each
              // rounded up to 16 bytes: 2*5*4 = 40 becomes 48, and 2*3*4 and 3*2*4 = 24 become 32.
              // That makes 112 bytes, or 28 floats. The gradient on q is not passed on.
              auto q = G(c, F32(c, {2, 5, 1, 1})), k = F32(c, {2, 3, 1, 1});
              auto v = F32(c, {3, 2, 1, 1}), d = F32(c, {2, 5, 1, 1});
              return { ggml_flash_attn_back(c, q, k, v, d, false), { q, k, v, d } }; },
          GGML_OP_FLASH_ATTN_BACK, GGML_TYPE_F32, {28, 1, 1, 1}, {0}, false },
        { "flash_attn_back masked, batched", [](ggml_context * c) -> built {
              // The third dimension of k and v may be smaller than that of q, here 1 against 2, so
              // the blocks follow each operand's own sizes: 48, 40 and 40 floats. All are
              // multiples of 16 bytes already, so no padding is added.
              auto q = F32(c, {4, 3, 2, 2}), k = F32(c, {4, 5, 1, 2});
              auto v = F32(c, {5, 4, 1, 2}), d = F32(c, {4, 3, 2, 2});
              return { ggml_flash_attn_back(c, q, k, v, d, true), { q, k, v, d } }; },
          // 192 + 160 + 160 bytes
          GGML_OP_FLASH_ATTN_BACK, GGML_TYPE_F32, {128, 1, 1, 1}, {1}, false },

        // rotary embedding, ALiBi, clamp
        { "rope", [](ggml_context * c) -> built {
              // Thirteen words are recorded. Word 0 is 0; then come the dimension count, mode, two
              // context sizes, frequency base and scale, four extension parameters and two xpos
              // words. The short form fills in base 10000, scale 1 and attention factor 1. b holds
              // one position for each of the 3 entries of a.ne2.
              auto a = F32(c, {128, 4, 3, 1}), b = I32(c, {3, 1, 1, 1});
              return { ggml_rope(c, a, b, 128, 0, 0), { a, b } }; },
          GGML_OP_ROPE, GGML_TYPE_F32, {128, 4, 3, 1},
          {0, 128, 0, 0, 0, F(10000.0f), F(1.0f), 0, F(1.0f), 0, 0, 0, 0}, false },
        { "rope_inplace keeps the gradient", [](ggml_context * c) -> built {
              // The rotated width 32 is less than the row length 64, and mode and context size are
              // nonzero, so words 1 to 3 are all distinguishable. The view keeps the F16 type of
              // a.
              auto a = G(c, T(c, GGML_TYPE_F16, {64, 2, 3, 1}, "a")), b = I32(c, {3, 1, 1, 1});
              return { ggml_rope_inplace(c, a, b, 32, 2, 512), { a, b }, a }; },
          GGML_OP_ROPE, GGML_TYPE_F16, {64, 2, 3, 1},
          {0, 32, 2, 512, 0, F(10000.0f), F(1.0f), 0, F(1.0f), 0, 0, 0, 0}, true },
        { "rope ignores a gradient on the positions", [](ggml_context * c) -> built {
              auto a = F32(c, {8, 2, 3, 1}), b = G(c, I32(c, {3, 1, 1, 1}));
              return { ggml_rope(c, a, b, 8, 0, 0), { a, b } }; },
          GGML_OP_ROPE, GGML_TYPE_F32, {8, 2, 3, 1},
          {0, 8, 0, 0, 0, F(10000.0f), F(1.0f), 0, F(1.0f), 0, 0, 0, 0}, false },
        { "rope_custom", [](ggml_context * c) -> built {
              auto a = G(c, F32(c, {128, 4, 3, 1})), b = I32(c, {3, 1, 1, 1});
              // The arguments from 128 onwards land in words 1 to 10 in the order they are
              // written. The two xpos words at the end stay 0.
              return { ggml_rope_custom(c, a, b, 128, 2, 0, 4096, 10000.0f, 0.25f, 1.0f, 1.0f, 32.0f, 1.0f),
                       { a, b } }; },
          GGML_OP_ROPE, GGML_TYPE_F32, {128, 4, 3, 1},
          {0, 128, 2, 0, 4096, F(10000.0f), F(0.25f), F(1.0f), F(1.0f), F(32.0f), F(1.0f), 0, 0}, true },
        { "rope_custom_inplace", [](ggml_context * c) -> built {
              // Nearly all values differ from one another and from the defaults, so two exchanged
              // parameters would show up in the words. The zero extension factor is recorded as
              // plain 0.
              auto a = G(c, F32(c, {96, 4, 3, 1}, "a")), b = I32(c, {3, 1, 1, 1});
              return { ggml_rope_custom_inplace(c, a, b, 64, 0, 2048, 8192, 500000.0f, 0.5f, 0.0f, 0.75f,
                                                16.0f, 2.0f),
                       { a, b }, a }; },
          GGML_OP_ROPE, GGML_TYPE_F32, {96, 4, 3, 1},
          {0, 64, 0, 2048, 8192, F(500000.0f), F(0.5f), 0, F(0.75f), F(16.0f), F(2.0f), 0, 0}, true },
        { "rope_xpos_inplace", [](ggml_context * c) -> built {
              // The base 512 and the flag end up in words 11 and 12, the flag as integer 1. The
              // remaining words are those of the plain rotary call.
              auto a = G(c, F32(c, {64, 4, 3, 1}, "a")), b = I32(c, {3, 1, 1, 1});
              return { ggml_rope_xpos_inplace(c, a, b, 64, 512.0f, true), { a, b }, a }; },
          GGML_OP_ROPE, GGML_TYPE_F32, {64, 4, 3, 1},
          {0, 64, 0, 0, 0, F(10000.0f), F(1.0f), 0, F(1.0f), 0, 0, F(512.0f), 1}, true },
        { "rope_back never carries a gradient", [](ggml_context * c) -> built {
              // Takes the full parameter set, including the xpos pair, so all words after the
              // first are nonzero. The gradient on a is deliberately present: without it the
              // expectation of no gradient would prove nothing.
              auto a = G(c, F32(c, {64, 4, 3, 1})), b = I32(c, {3, 1, 1, 1});
              return { ggml_rope_back(c, a, b, 64, 2, 1024, 4096, 10000.0f, 0.25f, 1.0f, 1.0f, 32.0f, 1.0f,
                                      256.0f, true),
                       { a, b } }; },
          GGML_OP_ROPE_BACK, GGML_TYPE_F32, {64, 4, 3, 1},
          {0, 64, 2, 1024, 4096, F(10000.0f), F(0.25f), F(1.0f), F(1.0f), F(32.0f), F(1.0f), F(256.0f), 1},
          false },
        { "alibi", [](ggml_context * c) -> built {
              // Despite having no suffix in its name, this constructor returns a view that shares
              // the data of a, hence the third member and the operand name. An operand with a
              // gradient is refused, which the assertion table covers.
              auto a = F32(c, {10, 4, 8, 1}, "a");
              return { ggml_alibi(c, a, 5, 8, 8.0f), { a }, a }; },
          GGML_OP_ALIBI, GGML_TYPE_F32, {10, 4, 8, 1}, {5, 8, F(8.0f)}, false },
        { "clamp", [](ggml_context * c) -> built {
              // Also writes into its operand: the result is a view of a. The two limits are stored
              // as float bits, lower first.
              auto a = F32(c, {10, 4, 1, 1}, "a");
              return { ggml_clamp(c, a, -1.0f, 2.5f), { a }, a }; },
          GGML_OP_CLAMP, GGML_TYPE_F32, {10, 4, 1, 1}, {F(-1.0f), F(2.5f)}, false },

        // convolutions
        { "conv_transpose_1d", [](ggml_context * c) -> built {
              // The output length is (10 - 1)*2 - 2*0 + 1*(3 - 1) + 1 = 21, and the 5 output
              // channels come from a.ne1. The words keep stride, padding and dilation, although
              // padding must be 0 and dilation 1.
              auto a = T(c, GGML_TYPE_F16, {3, 5, 4, 1}), b = F32(c, {10, 4, 1, 1});
              return { ggml_conv_transpose_1d(c, a, b, 2, 0, 1), { a, b } }; },
          GGML_OP_CONV_TRANSPOSE_1D, GGML_TYPE_F32, {21, 5, 1, 1}, {2, 0, 1}, false },
        { "im2col 2d", [](ggml_context * c) -> built {
              // Each column holds one patch, 3*3*4 = 36 values, and the other sizes are output
              // width, output height and batch. The width is (32 + 2*1 - 1*(3 - 1) - 1)/1 + 1 =
              // 32. The arguments come as strides, paddings and dilations, horizontal before
              // vertical, and the last word records the 2d flag.
              auto a = T(c, GGML_TYPE_F16, {3, 3, 4, 8}), b = F32(c, {32, 32, 4, 2});
              return { ggml_im2col(c, a, b, 1, 1, 1, 1, 1, 1, true, GGML_TYPE_F16), { a, b } }; },
          GGML_OP_IM2COL, GGML_TYPE_F16, {36, 32, 32, 2}, {1, 1, 1, 1, 1, 1, 1}, false },
        { "im2col 2d stride 2", [](ggml_context * c) -> built {
              // With stride 2 the division rounds down: (32 + 2 - 2 - 1)/2 + 1 = 15 + 1 = 16. The
              // result type follows the last argument and not the F16 kernel.
              auto a = T(c, GGML_TYPE_F16, {3, 3, 4, 8}), b = F32(c, {32, 32, 4, 2});
              return { ggml_im2col(c, a, b, 2, 2, 1, 1, 1, 1, true, GGML_TYPE_F32), { a, b } }; },
          GGML_OP_IM2COL, GGML_TYPE_F32, {36, 16, 16, 2}, {2, 2, 1, 1, 1, 1, 1}, false },
        { "im2col 2d dilated, unequal strides", [](ggml_context * c) -> built {
              // Kernel, stride, padding and dilation all differ between the two axes, so an
              // exchange of width and height in any of them changes a size or a word.
              auto a = F32(c, {3, 2, 5, 1}), b = F32(c, {20, 11, 5, 3});
              return { ggml_im2col(c, a, b, 3, 2, 0, 2, 2, 3, true, GGML_TYPE_F16), { a, b } }; },
          // OW = (20 - 4 - 1)/3 + 1, OH = (11 + 4 - 3 - 1)/2 + 1
          GGML_OP_IM2COL, GGML_TYPE_F16, {30, 6, 6, 3}, {3, 2, 0, 2, 2, 3, 1}, false },
        // OW = (20 + 2 - 4 - 1)/1 + 1
        { "im2col 1d", [](ggml_context * c) -> built {
              // In the 1d form the channels are in dimension 1 and the batch in dimension 2. A
              // column has 3*4 = 12 values. The vertical stride of 0 is accepted because it is
              // checked and used in the 2d form alone.
              auto a = F32(c, {3, 4, 6, 1}), b = F32(c, {20, 4, 2, 1});
              return { ggml_im2col(c, a, b, 1, 0, 1, 0, 2, 0, false, GGML_TYPE_F16), { a, b } }; },
          GGML_OP_IM2COL, GGML_TYPE_F16, {12, 18, 2, 1}, {1, 0, 1, 0, 2, 0, 0}, false },
        { "im2col empty output", [](ggml_context * c) -> built {
              // The kernel is one longer than the input: (4 + 0 - 4 - 1)/1 + 1 = 0. A result of no
              // columns is still a valid node. One step further the size turns negative, and the
              // call ends in the failed assertion listed for a kernel wider than the input.
              auto a = F32(c, {5, 4, 6, 1}), b = F32(c, {4, 4, 1, 1});
              return { ggml_im2col(c, a, b, 1, 0, 0, 0, 1, 0, false, GGML_TYPE_F32), { a, b } }; },
          GGML_OP_IM2COL, GGML_TYPE_F32, {20, 0, 1, 1}, {1, 0, 0, 0, 1, 0, 0}, false },
        { "conv_transpose_2d_p0", [](ggml_context * c) -> built {
              // The sizes are (8 - 1)*2 + 3 = 17 and (7 - 1)*2 + 3 = 15. The 6 output channels
              // come from a.ne2, while a.ne3 = 4 has to match the input channels in b.ne2.
              auto a = T(c, GGML_TYPE_F16, {3, 3, 6, 4}), b = F32(c, {8, 7, 4, 2});
              return { ggml_conv_transpose_2d_p0(c, a, b, 2), { a, b } }; },
          GGML_OP_CONV_TRANSPOSE_2D, GGML_TYPE_F32, {17, 15, 6, 2}, {2}, false },

        // pooling, padding, upscaling
        { "pool_1d", [](ggml_context * c) -> built {
              // The length is (10 + 2*1 - 3)/2 + 1 = 5.5, cut to 5. Only the first dimension
              // shrinks; the other three are copied.
              auto a = F32(c, {10, 3, 2, 2});
              return { ggml_pool_1d(c, a, GGML_OP_POOL_AVG, 3, 2, 1), { a } }; },
          GGML_OP_POOL_1D, GGML_TYPE_F32, {5, 3, 2, 2}, {GGML_OP_POOL_AVG, 3, 2, 1}, false },
        { "pool_2d fractional padding", [](ggml_context * c) -> built {
              // Padding is a float per side, so 0.5 on both sides adds one column in total. The
              // sizes use the fractional value, but the parameter words are integers and cut it to
              // 0.
              auto a = T(c, GGML_TYPE_F16, {9, 7, 3, 1});
              return { ggml_pool_2d(c, a, GGML_OP_POOL_MAX, 3, 3, 2, 2, 0.5f, 0.5f), { a } }; },
          // OW = (9 + 1 - 3)/2 + 1 = 4.5, OH = (7 + 1 - 3)/2 + 1 = 3.5; the words hold 0
          GGML_OP_POOL_2D, GGML_TYPE_F32, {4, 3, 3, 1}, {GGML_OP_POOL_MAX, 3, 3, 2, 2, 0, 0}, false },
        { "pool_2d whole padding", [](ggml_context * c) -> built {
              // The sizes are (8 + 2*1 - 2)/2 + 1 = 5 and (6 + 2*2 - 4)/1 + 1 = 7. Whole paddings
              // survive the conversion to integer words.
              auto a = F32(c, {8, 6, 2, 1});
              return { ggml_pool_2d(c, a, GGML_OP_POOL_AVG, 2, 4, 2, 1, 1.0f, 2.0f), { a } }; },
          GGML_OP_POOL_2D, GGML_TYPE_F32, {5, 7, 2, 1}, {GGML_OP_POOL_AVG, 2, 4, 2, 1, 1, 2}, false },
        // (2 - 3)/3 + 1 truncates to 0 in floating point, where integer
        // division would give 1
        { "pool_1d window longer than the row", [](ggml_context * c) -> built {
              // A result of zero elements is a legal outcome here and not a failure, so the table
              // test must skip its data checks for it.
              auto a = F32(c, {2, 3, 1, 1});
              return { ggml_pool_1d(c, a, GGML_OP_POOL_MAX, 3, 3, 0), { a } }; },
          GGML_OP_POOL_1D, GGML_TYPE_F32, {0, 3, 1, 1}, {GGML_OP_POOL_MAX, 3, 3, 0}, false },
        { "pool_2d window taller than the plane", [](ggml_context * c) -> built {
              // The height is (2 + 0 - 3)/2 + 1 = 0.5, cut to 0, while the width is 4.5, cut to 4.
              // One empty dimension makes the whole result empty.
              auto a = F32(c, {9, 2, 1, 1});
              return { ggml_pool_2d(c, a, GGML_OP_POOL_MAX, 3, 3, 2, 2, 0.5f, 0.0f), { a } }; },
          GGML_OP_POOL_2D, GGML_TYPE_F32, {4, 0, 1, 1}, {GGML_OP_POOL_MAX, 3, 3, 2, 2, 0, 0}, false },
        // the kernel pools every plane: a result of one batch item would be overrun
        { "pool_2d keeps the batch", [](ggml_context * c) -> built {
              auto a = F32(c, {8, 6, 2, 3});
              return { ggml_pool_2d(c, a, GGML_OP_POOL_MAX, 2, 2, 2, 2, 0.0f, 0.0f), { a } }; },
          GGML_OP_POOL_2D, GGML_TYPE_F32, {4, 3, 2, 3}, {GGML_OP_POOL_MAX, 2, 2, 2, 2, 0, 0}, false },
        { "upscale", [](ggml_context * c) -> built {
              // The factor applies to the first two dimensions alone, 4*3 = 12 and 3*3 = 9, and
              // the type is kept.
              auto a = T(c, GGML_TYPE_F16, {4, 3, 2, 2});
              return { ggml_upscale(c, a, 3), { a } }; },
          GGML_OP_UPSCALE, GGML_TYPE_F16, {12, 9, 2, 2}, {3}, false },
        { "pad", [](ggml_context * c) -> built {
              // Each amount is added to its own dimension: 4+1, 3+2, 2+3 and 1+4 all give 5. The
              // amounts are not recorded as words, since they follow from comparing the sizes of
              // the result and its source.
              auto a = F32(c, {4, 3, 2, 1});
              return { ggml_pad(c, a, 1, 2, 3, 4), { a } }; },
          GGML_OP_PAD, GGML_TYPE_F32, {5, 5, 5, 5}, {}, false },

        // generators and sorting
        { "arange", [](ggml_context * c) -> built {
              // The count is (10 - 0)/3 rounded up, which is 4, for the values 0, 3, 6 and 9.
              // There are no sources; the three arguments are recorded as float bits, and the 0 is
              // the start.
              return { ggml_arange(c, 0.0f, 10.0f, 3.0f), {} }; },
          GGML_OP_ARANGE, GGML_TYPE_F32, {4, 1, 1, 1}, {0, F(10.0f), F(3.0f)}, false },
        { "arange fractional", [](ggml_context * c) -> built {
              // The stop value is excluded: 2/0.5 = 4 gives -1, -0.5, 0 and 0.5.
              return { ggml_arange(c, -1.0f, 1.0f, 0.5f), {} }; },
          GGML_OP_ARANGE, GGML_TYPE_F32, {4, 1, 1, 1}, {F(-1.0f), F(1.0f), F(0.5f)}, false },
        { "timestep_embedding odd dim", [](ggml_context * c) -> built {
              // An odd dimension is rounded up in the result, 7 to 8, while word 0 keeps the 7
              // that was asked for.
              auto t = F32(c, {6, 1, 1, 1});
              return { ggml_timestep_embedding(c, t, 7, 10000), { t } }; },
          GGML_OP_TIMESTEP_EMBEDDING, GGML_TYPE_F32, {8, 6, 1, 1}, {7, 10000}, false },
        { "timestep_embedding even dim", [](ggml_context * c) -> built {
              // An even dimension needs no extra column, so row length and word 0 are both 320.
              // Each of the 3 timesteps gets one row.
              auto t = F32(c, {3, 1, 1, 1});
              return { ggml_timestep_embedding(c, t, 320, 100), { t } }; },
          GGML_OP_TIMESTEP_EMBEDDING, GGML_TYPE_F32, {320, 3, 1, 1}, {320, 100}, false },
        { "argsort never carries a gradient", [](ggml_context * c) -> built {
              // The result holds positions and not values, so it is I32 whatever the type of a.
              auto a = G(c, F32(c, {5, 4, 3, 2}));
              return { ggml_argsort(c, a, GGML_SORT_ORDER_DESC), { a } }; },
          GGML_OP_ARGSORT, GGML_TYPE_I32, {5, 4, 3, 2}, {GGML_SORT_ORDER_DESC}, false },
        { "argsort ascending", [](ggml_context * c) -> built {
              auto a = T(c, GGML_TYPE_F16, {7, 2, 1, 1});
              return { ggml_argsort(c, a, GGML_SORT_ORDER_ASC), { a } }; },
          GGML_OP_ARGSORT, GGML_TYPE_I32, {7, 2, 1, 1}, {GGML_SORT_ORDER_ASC}, false },

        // windows and relative positions
        { "win_part exact", [](ggml_context * c) -> built {
              // 14 divides evenly by 7, giving 2 by 2 windows, and the windows are stacked in the
              // last dimension. The words are the two window counts, then the window size.
              auto a = F32(c, {768, 14, 14, 1});
              return { ggml_win_part(c, a, 7), { a } }; },
          GGML_OP_WIN_PART, GGML_TYPE_F32, {768, 7, 7, 4}, {2, 2, 7}, false },
        { "win_part padded", [](ggml_context * c) -> built {
              // 14 is padded to 16, the next multiple of 4, so there are 4 by 4 = 16 windows.
              auto a = F32(c, {768, 14, 14, 1});
              return { ggml_win_part(c, a, 4), { a } }; },
          GGML_OP_WIN_PART, GGML_TYPE_F32, {768, 4, 4, 16}, {4, 4, 4}, false },
        { "win_part unequal padding", [](ggml_context * c) -> built {
              // The two axes are padded separately: 10 to 12 gives 3 windows and 7 to 8 gives 2,
              // together 6.
              auto a = F32(c, {8, 10, 7, 1});
              return { ggml_win_part(c, a, 4), { a } }; },
          GGML_OP_WIN_PART, GGML_TYPE_F32, {8, 4, 4, 6}, {3, 2, 4}, false },
        { "win_unpart", [](ggml_context * c) -> built {
              // Undoes the partition above: 6 windows of 4 by 4 go back to 10 by 7, dropping the
              // padding. The original sizes show in the result, so the window size is the sole
              // word.
              auto a = F32(c, {8, 4, 4, 6});
              return { ggml_win_unpart(c, a, 10, 7, 4), { a } }; },
          GGML_OP_WIN_UNPART, GGML_TYPE_F32, {8, 10, 7, 1}, {4}, false },
        { "win_unpart exact", [](ggml_context * c) -> built {
              auto a = F32(c, {768, 7, 7, 4});
              return { ggml_win_unpart(c, a, 14, 14, 7), { a } }; },
          GGML_OP_WIN_UNPART, GGML_TYPE_F32, {768, 14, 14, 1}, {7}, false },
        { "get_rel_pos", [](ggml_context * c) -> built {
              // A table of 2*14 - 1 = 27 rows covers all offsets from -13 to 13 between two axes
              // of 14. The result has one table row for each pair of positions.
              auto a = T(c, GGML_TYPE_F16, {16, 27, 1, 1});
              return { ggml_get_rel_pos(c, a, 14, 14), { a } }; },
          GGML_OP_GET_REL_POS, GGML_TYPE_F16, {16, 14, 14, 1}, {}, false },
        { "add_rel_pos", [](ggml_context * c) -> built {
              // The sizes are tied together: pw.ne0 squared is a.ne0 (4*4 = 16), pw.ne1*pw.ne2 is
              // a.ne1 (3*4 = 12) and pw.ne3 is a.ne2 (3). Word 0 is 0 for the copying form.
              auto a = F32(c, {16, 12, 3, 1}), pw = G(c, F32(c, {4, 3, 4, 3})), ph = F32(c, {4, 3, 4, 3});
              return { ggml_add_rel_pos(c, a, pw, ph), { a, pw, ph } }; },
          GGML_OP_ADD_REL_POS, GGML_TYPE_F32, {16, 12, 3, 1}, {0}, true },
        { "add_rel_pos_inplace never carries a gradient", [](ggml_context * c) -> built {
              // The in-place form is told apart by word 0 being 1. Even gradients on both a and pw
              // do not give the result one.
              auto a = G(c, F32(c, {16, 12, 3, 1}, "a")), pw = G(c, F32(c, {4, 3, 4, 3}));
              auto ph = F32(c, {4, 3, 4, 3});
              return { ggml_add_rel_pos_inplace(c, a, pw, ph), { a, pw, ph }, a }; },
          GGML_OP_ADD_REL_POS, GGML_TYPE_F32, {16, 12, 3, 1}, {1}, false },

        // state space
        { "ssm_conv", [](ggml_context * c) -> built {
              // The outputs and the updated states share one flat vector. The state has 4 - 1 = 3
              // columns, one fewer than the kernel is wide, and sq gives 2 sequence entries for
              // each of the 5 tokens.
              auto s = F32(c, {3, 6, 2, 1}), x = F32(c, {6, 5, 1, 1}), w = F32(c, {4, 6, 1, 1});
              auto sq = I32(c, {2, 5, 1, 1});
              return { ggml_ssm_conv(c, s, x, w, sq), { s, x, w, sq } }; },
          // 6*5 outputs and 4*6*2 state elements
          GGML_OP_SSM_CONV, GGML_TYPE_F32, {78, 1, 1, 1}, {}, false },
        { "ssm_scan", [](ggml_context * c) -> built {
              // The vector holds 6*5 = 30 outputs followed in count by 16*6*2 = 192 state
              // elements, 222 in all. Seven sources are recorded in argument order.
              auto s = F32(c, {16, 6, 2, 1}), x = F32(c, {6, 5, 1, 1}), dt = F32(c, {6, 5, 1, 1});
              auto A = F32(c, {16, 6, 1, 1}), B = F32(c, {16, 5, 1, 1}), C = F32(c, {16, 5, 1, 1});
              auto sq = I32(c, {2, 5, 1, 1});
              return { ggml_ssm_scan(c, s, x, dt, A, B, C, sq), { s, x, dt, A, B, C, sq } }; },
          GGML_OP_SSM_SCAN, GGML_TYPE_F32, {222, 1, 1, 1}, {}, false },
    };
}

// Runs each table row in its own context and compares the whole node: recorded operation, sizes,
// all source slots, all parameter words, the gradient and where the data lives. Sizes and words
// are checked one by one, so a failure names the dimension or word.
TEST(ConstructorsB, SingleNodeTable) {
    for (const ctor_case & tc : single_node_cases()) {
        SCOPED_TRACE(tc.name);
        context_holder ctx(kMem);
        const built b = tc.make(ctx);
        ggml_tensor * r = b.result;
        // The later lines dereference r, so a null result has to end the test here. This also
        // abandons the cases that follow.
        ASSERT_NE(r, nullptr);

        EXPECT_EQ(r->op, tc.op) << ggml_op_name(r->op);
        EXPECT_EQ(r->type, tc.type) << ggml_type_name(r->type);
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(r->ne[i], tc.ne[i]) << "dimension " << i;
        }

        for (int i = 0; i < GGML_MAX_SRC; i++) {
            // Slots beyond the listed ones are compared with nullptr, so an extra source is an
            // error as well. The cast keeps the comparison signed.
            ggml_tensor * want = i < (int) b.srcs.size() ? b.srcs[i] : nullptr;
            EXPECT_EQ(r->src[i], want) << "source slot " << i;
        }

        // GGML_MAX_OP_PARAMS counts bytes, hence the division. Going through all the words also
        // catches parameters written in the wrong place.
        const int n_words = GGML_MAX_OP_PARAMS / sizeof(int32_t);
        for (int i = 0; i < n_words; i++) {
            const int32_t want = i < (int) tc.words.size() ? tc.words[i] : 0;
            EXPECT_EQ(r->op_params[i], want) << "parameter word " << i;
        }

        if (tc.grad) {
            ASSERT_NE(r->grad, nullptr);
            // The gradient has to be a tensor of its own with the result's type and sizes, and an
            // operation of NONE shows that it has not been computed from anything yet.
            EXPECT_NE(r->grad, r);
            EXPECT_EQ(r->grad->type, r->type);
            for (int i = 0; i < 4; i++) {
                EXPECT_EQ(r->grad->ne[i], r->ne[i]);
            }
            EXPECT_EQ(r->grad->op, GGML_OP_NONE);
        } else {
            EXPECT_EQ(r->grad, nullptr);
        }

        // An in-place result must point to the operand's data, name it as view source and copy its
        // strides, or a kernel would write somewhere else or in another layout.
        if (b.view_of) {
            EXPECT_EQ(r->view_src, b.view_of);
            EXPECT_EQ(r->data, b.view_of->data);
            for (int i = 0; i < 4; i++) {
                EXPECT_EQ(r->nb[i], b.view_of->nb[i]);
            }
            EXPECT_STREQ(r->name, (std::string(b.view_of->name) + " (view)").c_str());
        } else {
            EXPECT_EQ(r->view_src, nullptr);
            EXPECT_STREQ(r->name, "");
            // contiguous strides of its own
            EXPECT_EQ(r->nb[0], ggml_type_size(r->type));
            EXPECT_TRUE(ggml_is_contiguous(r));
            // Cases with a zero dimension, such as the empty im2col and the pooling windows that
            // do not fit, have no bytes, so nothing is demanded of their data pointer.
            if (ggml_nbytes(r) > 0) {
                EXPECT_NE(r->data, nullptr);
                for (ggml_tensor * s : b.srcs) {
                    // Skips the empty slot of a case that lists nullptr among its sources, which
                    // would otherwise be dereferenced.
                    if (s) {
                        EXPECT_NE(r->data, s->data);
                    }
                }
            }
        }
    }
}

// One node of an expected chain: the operation, the result's type and sizes
// and its sources, each named "a", "b" (the operands) or "#i" (the i-th node
// the constructor created).
struct chain_node {
    ggml_op                   op;
    ggml_type                 type;
    std::array<int64_t, 4>    ne;
    // Names are used because the nodes do not exist yet when the table is written; the test turns
    // them into pointers once the constructor has run.
    std::vector<std::string>  srcs;
    // Just the words listed here are compared. Unlike in the single-node table, the rest are not
    // required to be zero, so an empty list checks nothing.
    std::vector<int32_t>      words;
};

// One composite constructor with its operands and the complete list of nodes it must create, in
// creation order. The test creates the operands itself, so that it knows where the constructor's
// own nodes begin.
struct chain_case {
    const char *                                                          name;
    // All constructors get both operands, so one signature fits the table. top_k takes a single
    // tensor and leaves b unused, which is why its b is a dummy of one element.
    std::function<ggml_tensor *(ggml_context *, ggml_tensor *, ggml_tensor *)> make;
    ggml_type                                                             a_type;
    std::array<int64_t, 4>                                                a_ne;
    std::array<int64_t, 4>                                                b_ne;
    std::vector<chain_node>                                               chain;
};

// The plain convolutions share a pattern: im2col gathers patches as columns, two reshapes flatten
// patches and kernel, mul_mat multiplies them and a reshape restores the sizes. In the strided
// conv_1d, 9 positions times 2 sequences become 18 columns of 3*4 = 12 values; the product {18, 5}
// is split back into {9, 5, 2}. The im2col node is F16 even where the kernel is F32, and the
// product is F32.
std::vector<chain_case> chain_cases() {
    const ggml_type f16 = GGML_TYPE_F16, f32 = GGML_TYPE_F32, i32 = GGML_TYPE_I32;
    return {
        { "conv_1d",
          [](ggml_context * c, ggml_tensor * a, ggml_tensor * b) { return ggml_conv_1d(c, a, b, 1, 1, 1); },
          f16, {3, 4, 6, 1}, {20, 4, 1, 1},
          {
              { GGML_OP_IM2COL,  f16, {12, 20, 1, 1}, {"a", "b"}, {1, 0, 1, 0, 1, 0, 0} },
              { GGML_OP_RESHAPE, f16, {12, 20, 1, 1}, {"#0"}, {} },
              { GGML_OP_RESHAPE, f16, {12, 6, 1, 1},  {"a"}, {} },
              { GGML_OP_MUL_MAT, f32, {20, 6, 1, 1},  {"#1", "#2"}, {} },
              { GGML_OP_RESHAPE, f32, {20, 6, 1, 1},  {"#3"}, {} },
          } },
        { "conv_1d strided, dilated, two sequences",
          [](ggml_context * c, ggml_tensor * a, ggml_tensor * b) { return ggml_conv_1d(c, a, b, 2, 0, 2); },
          f32, {3, 4, 5, 1}, {21, 4, 2, 1},
          {
              // OL = (21 - 4 - 1)/2 + 1 = 9
              { GGML_OP_IM2COL,  f16, {12, 9, 2, 1}, {"a", "b"}, {2, 0, 0, 0, 2, 0, 0} },
              { GGML_OP_RESHAPE, f16, {12, 18, 1, 1}, {"#0"}, {} },
              { GGML_OP_RESHAPE, f32, {12, 5, 1, 1},  {"a"}, {} },
              { GGML_OP_MUL_MAT, f32, {18, 5, 1, 1},  {"#1", "#2"}, {} },
              { GGML_OP_RESHAPE, f32, {9, 5, 2, 1},   {"#3"}, {} },
          } },
        { "conv_1d_ph",
          [](ggml_context * c, ggml_tensor * a, ggml_tensor * b) { return ggml_conv_1d_ph(c, a, b, 2, 1); },
          f16, {5, 4, 6, 1}, {20, 4, 1, 1},
          {
              // padding a.ne0/2 = 2: OL = (20 + 4 - 4 - 1)/2 + 1 = 10
              { GGML_OP_IM2COL,  f16, {20, 10, 1, 1}, {"a", "b"}, {2, 0, 2, 0, 1, 0, 0} },
              { GGML_OP_RESHAPE, f16, {20, 10, 1, 1}, {"#0"}, {} },
              { GGML_OP_RESHAPE, f16, {20, 6, 1, 1},  {"a"}, {} },
              { GGML_OP_MUL_MAT, f32, {10, 6, 1, 1},  {"#1", "#2"}, {} },
              { GGML_OP_RESHAPE, f32, {10, 6, 1, 1},  {"#3"}, {} },
          } },
        { "conv_2d",
          [](ggml_context * c, ggml_tensor * a, ggml_tensor * b) {
              // The 16*12*2 = 384 positions are multiplied with 8 flattened kernels of 36 values.
              // The product is first read as {16, 12, 2, 8}, since the batch belongs to the
              // positions and varies faster than the channel. The permutation 0, 1, 3, 2 then
              // swaps batch and channels to {16, 12, 8, 2}, and the final CONT makes that layout
              // dense again.
              return ggml_conv_2d(c, a, b, 1, 1, 1, 1, 1, 1); },
          f16, {3, 3, 4, 8}, {16, 12, 4, 2},
          {
              { GGML_OP_IM2COL,  f16, {36, 16, 12, 2}, {"a", "b"}, {1, 1, 1, 1, 1, 1, 1} },
              { GGML_OP_RESHAPE, f16, {36, 384, 1, 1}, {"#0"}, {} },
              { GGML_OP_RESHAPE, f16, {36, 8, 1, 1},   {"a"}, {} },
              { GGML_OP_MUL_MAT, f32, {384, 8, 1, 1},  {"#1", "#2"}, {} },
              { GGML_OP_RESHAPE, f32, {16, 12, 2, 8},  {"#3"}, {} },
              { GGML_OP_PERMUTE, f32, {16, 12, 8, 2},  {"#4"}, {0, 1, 3, 2} },
              { GGML_OP_CONT,    f32, {16, 12, 8, 2},  {"#5"}, {} },
          } },
        { "conv_2d_sk_p0",
          [](ggml_context * c, ggml_tensor * a, ggml_tensor * b) { return ggml_conv_2d_sk_p0(c, a, b); },
          f16, {4, 2, 3, 5}, {16, 8, 3, 1},
          {
              { GGML_OP_IM2COL,  f16, {24, 4, 4, 1}, {"a", "b"}, {4, 2, 0, 0, 1, 1, 1} },
              { GGML_OP_RESHAPE, f16, {24, 16, 1, 1}, {"#0"}, {} },
              { GGML_OP_RESHAPE, f16, {24, 5, 1, 1},  {"a"}, {} },
              { GGML_OP_MUL_MAT, f32, {16, 5, 1, 1},  {"#1", "#2"}, {} },
              { GGML_OP_RESHAPE, f32, {4, 4, 1, 5},   {"#3"}, {} },
              { GGML_OP_PERMUTE, f32, {4, 4, 5, 1},   {"#4"}, {0, 1, 3, 2} },
              { GGML_OP_CONT,    f32, {4, 4, 5, 1},   {"#5"}, {} },
          } },
        { "conv_2d_s1_ph keeps width and height",
          [](ggml_context * c, ggml_tensor * a, ggml_tensor * b) { return ggml_conv_2d_s1_ph(c, a, b); },
          f16, {5, 3, 2, 4}, {9, 7, 2, 1},
          {
              { GGML_OP_IM2COL,  f16, {30, 9, 7, 1}, {"a", "b"}, {1, 1, 2, 1, 1, 1, 1} },
              { GGML_OP_RESHAPE, f16, {30, 63, 1, 1}, {"#0"}, {} },
              { GGML_OP_RESHAPE, f16, {30, 4, 1, 1},  {"a"}, {} },
              { GGML_OP_MUL_MAT, f32, {63, 4, 1, 1},  {"#1", "#2"}, {} },
              { GGML_OP_RESHAPE, f32, {9, 7, 1, 4},   {"#3"}, {} },
              { GGML_OP_PERMUTE, f32, {9, 7, 4, 1},   {"#4"}, {0, 1, 3, 2} },
              { GGML_OP_CONT,    f32, {9, 7, 4, 1},   {"#5"}, {} },
          } },
        { "conv_depthwise_2d",
          [](ggml_context * c, ggml_tensor * a, ggml_tensor * b) {
              // Folding channels and batch together, 6*2 = 12, lets im2col treat each plane as a
              // one-channel image. The patches are then split again into {9, 80, 6, 2}, with 10*8
              // = 80 positions. Here the flattened kernel is the first factor, so its single row
              // per channel is repeated over the 2 batch items; the product {1, 80, 6, 2} is
              // reshaped to the image.
              return ggml_conv_depthwise_2d(c, a, b, 1, 1, 1, 1, 1, 1); },
          f16, {3, 3, 1, 6}, {10, 8, 6, 2},
          {
              { GGML_OP_RESHAPE, f16, {3, 3, 1, 6},   {"a"}, {} },
              { GGML_OP_RESHAPE, f32, {10, 8, 1, 12}, {"b"}, {} },
              { GGML_OP_IM2COL,  f16, {9, 10, 8, 12}, {"#0", "#1"}, {1, 1, 1, 1, 1, 1, 1} },
              { GGML_OP_RESHAPE, f16, {9, 80, 6, 2},  {"#2"}, {} },
              { GGML_OP_RESHAPE, f16, {9, 1, 6, 1},   {"#0"}, {} },
              { GGML_OP_MUL_MAT, f32, {1, 80, 6, 2},  {"#4", "#3"}, {} },
              { GGML_OP_RESHAPE, f32, {10, 8, 6, 2},  {"#5"}, {} },
          } },
        { "top_k",
          [](ggml_context * c, ggml_tensor * a, ggml_tensor *) { return ggml_top_k(c, a, 3); },
          f32, {10, 4, 3, 1}, {1, 1, 1, 1},
          {
              { GGML_OP_ARGSORT, i32, {10, 4, 3, 1}, {"a"}, {GGML_SORT_ORDER_DESC} },
              { GGML_OP_VIEW,    i32, {3, 4, 3, 1},  {"#0"}, {0, 0} },
          } },
        { "top_k of the whole row",
          [](ggml_context * c, ggml_tensor * a, ggml_tensor *) { return ggml_top_k(c, a, 10); },
          f32, {10, 4, 1, 1}, {1, 1, 1, 1},
          {
              { GGML_OP_ARGSORT, i32, {10, 4, 1, 1}, {"a"}, {GGML_SORT_ORDER_DESC} },
              { GGML_OP_VIEW,    i32, {10, 4, 1, 1}, {"#0"}, {0, 0} },
          } },
    };
}

// Calls each composite constructor and compares the tensors it added to the context with the
// expected chain, node by node. An additional, missing or reordered node is an error even if the
// final result looks right.
TEST(ConstructorsB, CompositeChains) {
    for (const chain_case & tc : chain_cases()) {
        SCOPED_TRACE(tc.name);
        context_holder ctx(kMem);
        ggml_tensor * a = T(ctx, tc.a_type, tc.a_ne);
        ggml_tensor * b = F32(ctx, tc.b_ne);
        // b is the last tensor created before the call, so a walk that starts behind it meets the
        // constructor's nodes and not the operands. Any tensor added between this line and the
        // call would end up in the chain.
        ggml_tensor * last = b;

        ggml_tensor * r = tc.make(ctx, a, b);

        // every tensor made after the operands, in creation order
        std::vector<ggml_tensor *> made;
        for (ggml_tensor * t = ggml_get_next_tensor(ctx, last); t; t = ggml_get_next_tensor(ctx, t)) {
            made.push_back(t);
        }
        // Must stop on a mismatch: the code below reads back() and indexes both lists with the
        // same number.
        ASSERT_EQ(made.size(), tc.chain.size());
        EXPECT_EQ(r, made.back());

        // Turns a source name into a pointer: "#3" loses its first character and "3" becomes
        // made.at(3). A number beyond the chain throws instead of reading past the end.
        auto resolve = [&](const std::string & s) -> ggml_tensor * {
            if (s == "a") return a;
            if (s == "b") return b;
            return made.at(std::stoul(s.substr(1)));
        };

        for (size_t n = 0; n < made.size(); n++) {
            SCOPED_TRACE("node #" + std::to_string(n));
            const chain_node & want = tc.chain[n];
            ggml_tensor * t = made[n];
            EXPECT_EQ(t->op, want.op) << ggml_op_name(t->op);
            EXPECT_EQ(t->type, want.type) << ggml_type_name(t->type);
            for (int i = 0; i < 4; i++) {
                EXPECT_EQ(t->ne[i], want.ne[i]) << "dimension " << i;
            }
            for (int i = 0; i < GGML_MAX_SRC; i++) {
                ggml_tensor * s = i < (int) want.srcs.size() ? resolve(want.srcs[i]) : nullptr;
                EXPECT_EQ(t->src[i], s) << "source slot " << i;
            }
            for (size_t i = 0; i < want.words.size(); i++) {
                EXPECT_EQ(t->op_params[i], want.words[i]) << "parameter word " << i;
            }
            // The operands have no gradients, so none may appear on any node, intermediate ones
            // included.
            EXPECT_EQ(t->grad, nullptr);
        }
    }
}

// Looks at what the chain table leaves out for top_k: the returned tensor is a window on the
// sorted indices and not a copy. The first 3 entries of each row are the wanted ones because the
// sort is descending.
TEST(ConstructorsB, TopKViewOfArgsort) {
    context_holder ctx(kMem);
    ggml_tensor * a = F32(ctx, {10, 4, 3, 1}, "logits");
    ggml_tensor * r = ggml_top_k(ctx, a, 3);
    ggml_tensor * sorted = r->src[0];
    ASSERT_NE(sorted, nullptr);
    EXPECT_EQ(r->view_src, sorted);
    EXPECT_EQ(r->data, sorted->data);
    EXPECT_EQ(r->view_offs, 0u);
    // The row stride stays that of the full row, 10 indices of 4 bytes = 40, although the view is
    // 3 wide. The view is therefore not contiguous and must be read through its strides.
    for (int i = 1; i < 4; i++) {
        EXPECT_EQ(r->nb[i], sorted->nb[i]);
    }
    // the sort node has no name of its own
    EXPECT_STREQ(r->name, " (view)");
}

// Sets the precision on a node that already exists, forwards and back again, to show that the
// request can be withdrawn and leaves operation and sources untouched.
TEST(ConstructorsB, PrecisionRequestChangesOnlyWordZero) {
    context_holder ctx(kMem);
    ggml_tensor * a = F32(ctx, {16, 4, 1, 1});
    ggml_tensor * b = F32(ctx, {16, 3, 1, 1});
    ggml_tensor * r = ggml_mul_mat(ctx, a, b);
    EXPECT_EQ(r->op_params[0], GGML_PREC_DEFAULT);
    ggml_mul_mat_set_prec(r, GGML_PREC_F32);
    EXPECT_EQ(r->op_params[0], GGML_PREC_F32);
    ggml_mul_mat_set_prec(r, GGML_PREC_DEFAULT);
    EXPECT_EQ(r->op_params[0], GGML_PREC_DEFAULT);
    EXPECT_EQ(r->op, GGML_OP_MUL_MAT);
    EXPECT_EQ(r->src[0], a);
    EXPECT_EQ(r->src[1], b);
}

// The block offsets that automatic differentiation takes its views at.
TEST(ConstructorsB, FlashAttnBackBlocks) {
    // elements counts floats while the rounding happens in bytes: in the first case 48 + 32 + 32 =
    // 112 bytes are 28 floats.
    struct shape_case { std::array<int64_t, 4> q, k, v; int64_t elements; };
    const shape_case cases[] = {
        // 40 -> 48, 24 -> 32, 24 -> 32 bytes
        { {2, 5, 1, 1}, {2, 3, 1, 1}, {3, 2, 1, 1}, 28 },
        // multiples of 16 bytes stay as they are
        { {4, 4, 1, 1}, {4, 8, 1, 1}, {8, 4, 1, 1}, 16 + 32 + 32 },
        // 3 floats -> 16 bytes each
        { {3, 1, 1, 1}, {3, 1, 1, 1}, {1, 3, 1, 1}, 12 },
    };
    for (const shape_case & sc : cases) {
        context_holder ctx(kMem);
        // d takes the sizes of q, as the checks on d demand, so it needs no entry in the case.
        ggml_tensor * q = F32(ctx, sc.q), * k = F32(ctx, sc.k), * v = F32(ctx, sc.v), * d = F32(ctx, sc.q);
        ggml_tensor * r = ggml_flash_attn_back(ctx, q, k, v, d, false);
        EXPECT_EQ(ggml_nelements(r), sc.elements);
        EXPECT_TRUE(ggml_is_vector(r));
    }
}

// The correction range against the closed form n_dims*ln(n_orig/(2 pi r)) /
// (2 ln base), evaluated by numpy in double precision.
TEST(ConstructorsB, RopeYarnCorrDims) {
    // No context is created in this test, so it asks for the library's initialization itself.
    lantern_test::ensure_initialized();
    // The array is handed to the script as raw bytes, so the struct has to be exactly five floats
    // without padding, and a new field means changing the 5 in the script's reshape. The two
    // counts are stored as floats for that reason and cast back for the call; values like 16384
    // are exact in a float.
    struct yarn_case { float n_dims, n_orig_ctx, freq_base, beta_fast, beta_slow; };
    const std::vector<yarn_case> cases = {
        { 128, 4096, 10000.0f, 32.0f, 1.0f },
        { 64, 2048, 10000.0f, 32.0f, 1.0f },
        { 128, 8192, 500000.0f, 32.0f, 1.0f },
        { 80, 4096, 10000.0f, 16.0f, 2.0f },
        { 128, 4096, 1000000.0f, 64.0f, 0.5f },
        { 96, 16384, 10000.0f, 4.0f, 1.5f },
        // start below 0 and end beyond n_dims - 1 are clipped
        { 32, 64, 10.0f, 64.0f, 0.001f },
    };
    // Reads the cases from its first argument and writes two floats per case to the second: the
    // start, rounded down and not below 0, then the end, rounded up and not above n - 1. For 32
    // dimensions, context 64 and base 10, the raw values are about -12.8 and 64.1, so the pair
    // becomes 0 and 31.
    const std::string script = R"(
import sys, numpy as np
c = np.fromfile(sys.argv[1], dtype=np.float32).reshape(-1, 5).astype(np.float64)
n, ctx, base, bf, bs = c.T
dim = lambda r: n * np.log(ctx / (2 * np.pi * r)) / (2 * np.log(base))
lo = np.maximum(0, np.floor(dim(bf)))
hi = np.minimum(n - 1, np.ceil(dim(bs)))
np.stack([lo, hi], axis=1).astype(np.float32).tofile(sys.argv[2])
)";
    const std::vector<float> want =
        lantern_test::run_python_as<float>(script, cases.data(), cases.size() * sizeof(yarn_case));
    // The loop reads want at 2*i and 2*i + 1, so a short output from the script must end the test
    // first.
    ASSERT_EQ(want.size(), cases.size() * 2);
    for (size_t i = 0; i < cases.size(); i++) {
        const yarn_case & yc = cases[i];
        // Starts from a value no correct result can have, so an entry the function leaves
        // unwritten is noticed.
        float dims[2] = { -7.0f, -7.0f };
        ggml_rope_yarn_corr_dims((int) yc.n_dims, (int) yc.n_orig_ctx, yc.freq_base, yc.beta_fast, yc.beta_slow,
                                 dims);
        // Exact comparison is fine because both sides are whole numbers after rounding, even
        // though one is computed in single and the other in double precision.
        EXPECT_EQ(dims[0], want[2 * i]) << "case " << i;
        EXPECT_EQ(dims[1], want[2 * i + 1]) << "case " << i;
    }

    float dims[2];
    // A fixed value that does not depend on the script: 128*ln(4096/(2 pi 32))/(2 ln 10000) is
    // about 20.9, rounded down to 20, and with 1 in place of 32 about 45.03, rounded up to 46.
    ggml_rope_yarn_corr_dims(128, 4096, 10000.0f, 32.0f, 1.0f, dims);
    EXPECT_EQ(dims[0], 20.0f);
    EXPECT_EQ(dims[1], 46.0f);

    // 0 * ln(inf) is not a number: the start falls back to 0
    ggml_rope_yarn_corr_dims(0, 4096, 10000.0f, 0.0f, 1.0f, dims);
    EXPECT_EQ(dims[0], 0.0f);
    EXPECT_FALSE(std::isnan(dims[0]));
}

// ---------------------------------------------------------------------------
// Assertions

std::string escape_regex(const std::string & s) {
    std::string out;
    for (char ch : s) {
        if (strchr("\\^$.|?*+()[]{}", ch)) {
            out += '\\';
        }
        out += ch;
    }
    return out;
}

// A call that must stop on a failed assertion. The call's result is discarded, as the process is
// expected to end first.
struct death_case {
    const char *                          name;
    std::function<void(ggml_context *)>   run;
    // The condition as it is spelled in the asserting code, since GGML_ASSERT prints its argument
    // as text. Changing spaces or a variable name there breaks the case even if the check does the
    // same.
    const char *                          cond; // the assertion text reported
};

// Wraps a call in a lambda without captures whose context parameter is named c, so the code in
// each row must refer to c. The condition comes before the code here, although it is the last
// member of the struct.
#define DC(label, cond_text, ...) { label, [](ggml_context * c) { __VA_ARGS__; }, cond_text }

// Most rows break a single requirement of an otherwise valid call. Rows labelled "order" or
// "before gradient" break several on purpose and so fix which check reports first: "mul_mat_id
// order" has a fourth dimension, wrong row lengths and wrong index sizes as well, yet the index
// type must be named. The text "false" belongs to operands with a gradient the operation does not
// support.
std::vector<death_case> death_cases() {
    // Some rows stop further down than the broken argument. A kernel of 40 on an input of 32 gives
    // a width of 32 - 39 - 1 + 1 = -7, and upscaling 4 by -2 gives -8; both are reported as
    // "tensor != NULL" when the result is created. In the 64-bit arange row, 1e30/1e-10 exceeds
    // even the float range and becomes infinite. Unpartitioning 10 by 9 with window 4 needs 3*3 =
    // 9 windows, but 6 are there.
    return {
        // matrix products
        DC("mul_mat batch", "ggml_can_mul_mat(a, b)",
           ggml_mul_mat(c, F32(c, {64, 32, 2, 1}), F32(c, {64, 7, 5, 1}))),
        DC("mul_mat rows", "ggml_can_mul_mat(a, b)",
           ggml_mul_mat(c, F32(c, {64, 32, 1, 1}), F32(c, {63, 7, 1, 1}))),
        DC("mul_mat transposed", "!ggml_is_transposed(a)",
           ggml_mul_mat(c, transposed(F32(c, {64, 64, 1, 1})), F32(c, {64, 7, 1, 1}))),
        DC("mul_mat_id transposed", "!ggml_is_transposed(as)",
           ggml_mul_mat_id(c, transposed(F32(c, {64, 64, 8, 1})), F32(c, {64, 1, 5, 1}), I32(c, {2, 5, 1, 1}))),
        DC("mul_mat_id ids type", "ids->type == GGML_TYPE_I32",
           ggml_mul_mat_id(c, F32(c, {64, 128, 8, 1}), F32(c, {64, 1, 5, 1}), F32(c, {2, 5, 1, 1}))),
        DC("mul_mat_id as 4d", "as->ne[3] == 1",
           ggml_mul_mat_id(c, F32(c, {64, 128, 8, 2}), F32(c, {64, 1, 5, 1}), I32(c, {2, 5, 1, 1}))),
        DC("mul_mat_id b 4d", "b->ne[3] == 1",
           ggml_mul_mat_id(c, F32(c, {64, 128, 8, 1}), F32(c, {64, 1, 5, 2}), I32(c, {2, 5, 1, 1}))),
        DC("mul_mat_id ids 3d", "ids->ne[2] == 1 && ids->ne[3] == 1",
           ggml_mul_mat_id(c, F32(c, {64, 128, 8, 1}), F32(c, {64, 1, 5, 1}), I32(c, {2, 5, 2, 1}))),
        DC("mul_mat_id ids tokens", "ids->ne[1] == b->ne[2]",
           ggml_mul_mat_id(c, F32(c, {64, 128, 8, 1}), F32(c, {64, 1, 5, 1}), I32(c, {2, 4, 1, 1}))),
        DC("mul_mat_id rows", "as->ne[0] == b->ne[0]",
           ggml_mul_mat_id(c, F32(c, {32, 128, 8, 1}), F32(c, {64, 1, 5, 1}), I32(c, {2, 5, 1, 1}))),
        DC("mul_mat_id used experts", "ids->ne[0] % b->ne[1] == 0",
           ggml_mul_mat_id(c, F32(c, {64, 128, 8, 1}), F32(c, {64, 3, 5, 1}), I32(c, {2, 5, 1, 1}))),
        DC("mul_mat_id empty b", "b->ne[1] > 0",
           ggml_mul_mat_id(c, F32(c, {64, 128, 8, 1}), F32(c, {64, 0, 5, 1}), I32(c, {2, 5, 1, 1}))),
        DC("mul_mat_id order", "ids->type == GGML_TYPE_I32",
           ggml_mul_mat_id(c, F32(c, {64, 128, 8, 2}), F32(c, {32, 3, 5, 2}), F32(c, {2, 4, 2, 1}))),
        DC("out_prod", "ggml_can_out_prod(a, b)",
           ggml_out_prod(c, F32(c, {10, 6, 1, 1}), F32(c, {12, 7, 1, 1}))),
        DC("out_prod transposed", "!ggml_is_transposed(a)",
           ggml_out_prod(c, transposed(F32(c, {6, 6, 1, 1})), F32(c, {12, 6, 1, 1}))),

        // row gathering and diagonals
        DC("get_rows batch", "a->ne[2] == b->ne[1]",
           ggml_get_rows(c, F32(c, {8, 10, 3, 1}), I32(c, {4, 2, 1, 1}))),
        DC("get_rows 4d indices", "b->ne[3] == 1",
           ggml_get_rows(c, F32(c, {8, 10, 3, 1}), I32(c, {4, 3, 1, 2}))),
        DC("get_rows index type after the sizes", "b->type == GGML_TYPE_I32",
           ggml_get_rows(c, F32(c, {8, 10, 3, 1}), F32(c, {4, 3, 1, 1}))),
        DC("get_rows order", "a->ne[2] == b->ne[1]",
           ggml_get_rows(c, F32(c, {8, 10, 3, 1}), F32(c, {4, 2, 1, 2}))),
        DC("get_rows_back a", "ggml_is_matrix(a) && ggml_is_vector(b) && b->type == GGML_TYPE_I32",
           ggml_get_rows_back(c, F32(c, {8, 4, 2, 1}), I32(c, {4, 1, 1, 1}), F32(c, {8, 10, 1, 1}))),
        DC("get_rows_back index type", "ggml_is_matrix(a) && ggml_is_vector(b) && b->type == GGML_TYPE_I32",
           ggml_get_rows_back(c, F32(c, {8, 4, 1, 1}), F32(c, {4, 1, 1, 1}), F32(c, {8, 10, 1, 1}))),
        DC("get_rows_back c", "ggml_is_matrix(c) && (a->ne[0] == c->ne[0])",
           ggml_get_rows_back(c, F32(c, {8, 4, 1, 1}), I32(c, {4, 1, 1, 1}), F32(c, {9, 10, 1, 1}))),
        DC("diag", "a->ne[1] == 1", ggml_diag(c, F32(c, {5, 2, 1, 1}))),

        // soft-max
        DC("soft_max", "ggml_is_contiguous(a)", ggml_soft_max(c, strided(F32(c, {10, 4, 1, 1})))),
        DC("soft_max_inplace", "ggml_is_contiguous(a)", ggml_soft_max_inplace(c, strided(F32(c, {10, 4, 1, 1})))),
        DC("soft_max_ext a", "ggml_is_contiguous(a)",
           ggml_soft_max_ext(c, strided(F32(c, {10, 4, 1, 1})), F32(c, {9, 4, 2, 1}), nullptr, 1.0f, 8.0f)),
        DC("soft_max_ext mask strides", "ggml_is_contiguous(mask)",
           ggml_soft_max_ext(c, F32(c, {10, 4, 1, 1}), strided(F32(c, {10, 4, 1, 1})), nullptr, 1.0f, 0.0f)),
        DC("soft_max_ext mask 3d", "ggml_is_matrix(mask)",
           ggml_soft_max_ext(c, F32(c, {10, 4, 2, 1}), F32(c, {10, 4, 2, 1}), nullptr, 1.0f, 0.0f)),
        DC("soft_max_ext mask row length", "ggml_can_repeat_rows(mask, a)",
           ggml_soft_max_ext(c, F32(c, {10, 4, 3, 1}), F32(c, {9, 4, 1, 1}), nullptr, 1.0f, 0.0f)),
        DC("soft_max_ext mask rows", "ggml_can_repeat_rows(mask, a)",
           ggml_soft_max_ext(c, F32(c, {10, 4, 3, 1}), F32(c, {10, 3, 1, 1}), nullptr, 1.0f, 0.0f)),
        DC("soft_max_ext pos 2d", "ggml_is_vector(pos)",
           ggml_soft_max_ext(c, F32(c, {10, 4, 1, 1}), nullptr, F32(c, {10, 2, 1, 1}), 1.0f, 0.0f)),
        DC("soft_max_ext pos type", "pos->type == GGML_TYPE_F32",
           ggml_soft_max_ext(c, F32(c, {10, 4, 1, 1}), nullptr, T(c, GGML_TYPE_F16, {10, 1, 1, 1}), 1.0f, 0.0f)),
        DC("soft_max_ext pos length", "pos->ne[0] == a->ne[0]",
           ggml_soft_max_ext(c, F32(c, {10, 4, 1, 1}), nullptr, F32(c, {9, 1, 1, 1}), 1.0f, 0.0f)),
        DC("soft_max_ext alibi without pos", "pos",
           ggml_soft_max_ext(c, F32(c, {10, 4, 1, 1}), F32(c, {10, 4, 1, 1}), nullptr, 1.0f, 8.0f)),

        // fused attention
        DC("flash_attn", "ggml_can_mul_mat(k, q)",
           ggml_flash_attn(c, F32(c, {16, 5, 4, 1}), F32(c, {8, 7, 4, 1}), F32(c, {7, 16, 4, 1}), false)),
        DC("flash_ff", "ggml_can_mul_mat(b0, a)",
           ggml_flash_ff(c, F32(c, {16, 5, 1, 1}), F32(c, {15, 32, 1, 1}), F32(c, {32, 1, 1, 1}),
                         F32(c, {32, 16, 1, 1}), F32(c, {16, 1, 1, 1}))),
        DC("flash_attn_back k", "ggml_can_mul_mat(k, q)",
           ggml_flash_attn_back(c, F32(c, {2, 5, 1, 1}), F32(c, {3, 3, 1, 1}), F32(c, {3, 2, 1, 1}),
                                F32(c, {2, 5, 1, 1}), false)),
        DC("flash_attn_back v.ne0", "v->ne[0] == M",
           ggml_flash_attn_back(c, F32(c, {2, 5, 1, 1}), F32(c, {2, 3, 1, 1}), F32(c, {4, 2, 1, 1}),
                                F32(c, {2, 5, 1, 1}), false)),
        DC("flash_attn_back v.ne1", "v->ne[1] == D",
           ggml_flash_attn_back(c, F32(c, {2, 5, 1, 1}), F32(c, {2, 3, 1, 1}), F32(c, {3, 3, 1, 1}),
                                F32(c, {2, 5, 1, 1}), false)),
        DC("flash_attn_back d.ne0", "d->ne[0] == D",
           ggml_flash_attn_back(c, F32(c, {2, 5, 1, 1}), F32(c, {2, 3, 1, 1}), F32(c, {3, 2, 1, 1}),
                                F32(c, {3, 5, 1, 1}), false)),
        DC("flash_attn_back d.ne1", "d->ne[1] == N",
           ggml_flash_attn_back(c, F32(c, {2, 5, 1, 1}), F32(c, {2, 3, 1, 1}), F32(c, {3, 2, 1, 1}),
                                F32(c, {2, 4, 1, 1}), false)),
        DC("flash_attn_back k.ne3", "k->ne[3] == ne3",
           ggml_flash_attn_back(c, F32(c, {2, 5, 1, 2}), F32(c, {2, 3, 1, 1}), F32(c, {3, 2, 1, 2}),
                                F32(c, {2, 5, 1, 2}), false)),
        DC("flash_attn_back v.ne2", "v->ne[2] == kvne2",
           ggml_flash_attn_back(c, F32(c, {2, 5, 2, 1}), F32(c, {2, 3, 1, 1}), F32(c, {3, 2, 2, 1}),
                                F32(c, {2, 5, 2, 1}), false)),
        DC("flash_attn_back v.ne3", "v->ne[3] == ne3",
           ggml_flash_attn_back(c, F32(c, {2, 5, 1, 2}), F32(c, {2, 3, 1, 2}), F32(c, {3, 2, 1, 1}),
                                F32(c, {2, 5, 1, 2}), false)),
        DC("flash_attn_back d.ne2", "d->ne[2] == ne2",
           ggml_flash_attn_back(c, F32(c, {2, 5, 2, 1}), F32(c, {2, 3, 1, 1}), F32(c, {3, 2, 1, 1}),
                                F32(c, {2, 5, 1, 1}), false)),
        DC("flash_attn_back d.ne3", "d->ne[3] == ne3",
           ggml_flash_attn_back(c, F32(c, {2, 5, 1, 2}), F32(c, {2, 3, 1, 2}), F32(c, {3, 2, 1, 2}),
                                F32(c, {2, 5, 1, 1}), false)),

        // rotary embedding, ALiBi, clamp
        DC("rope_back glm", "(mode & 4) == 0 && \"ggml_rope_back() for ChatGLM not implemented yet\"",
           ggml_rope_back(c, F32(c, {8, 2, 3, 1}), I32(c, {3, 1, 1, 1}), 8, 4, 0, 0, 10000.0f, 1.0f, 0.0f, 1.0f,
                          0.0f, 0.0f, 0.0f, false)),
        DC("rope_back glm after the positions", "a->ne[2] == b->ne[0]",
           ggml_rope_back(c, F32(c, {8, 2, 3, 1}), I32(c, {2, 1, 1, 1}), 8, 6, 0, 0, 10000.0f, 1.0f, 0.0f, 1.0f,
                          0.0f, 0.0f, 0.0f, false)),
        DC("alibi n_past", "n_past >= 0", ggml_alibi(c, F32(c, {10, 4, 8, 1}), -1, 8, 8.0f)),
        DC("alibi gradient", "false", ggml_alibi(c, G(c, F32(c, {10, 4, 8, 1})), 0, 8, 8.0f)),
        DC("alibi order", "n_past >= 0", ggml_alibi(c, G(c, F32(c, {10, 4, 8, 1})), -1, 8, 8.0f)),
        DC("clamp gradient", "false", ggml_clamp(c, G(c, F32(c, {10, 4, 1, 1})), 0.0f, 1.0f)),

        // convolutions
        DC("conv_transpose_1d b", "ggml_is_matrix(b)",
           ggml_conv_transpose_1d(c, F32(c, {3, 5, 4, 1}), F32(c, {10, 4, 2, 1}), 1, 0, 1)),
        DC("conv_transpose_1d channels", "a->ne[2] == b->ne[1]",
           ggml_conv_transpose_1d(c, F32(c, {3, 5, 4, 1}), F32(c, {10, 3, 1, 1}), 1, 0, 1)),
        DC("conv_transpose_1d a 4d", "a->ne[3] == 1",
           ggml_conv_transpose_1d(c, F32(c, {3, 5, 4, 2}), F32(c, {10, 4, 1, 1}), 1, 0, 1)),
        DC("conv_transpose_1d padding", "p0 == 0",
           ggml_conv_transpose_1d(c, F32(c, {3, 5, 4, 1}), F32(c, {10, 4, 1, 1}), 1, 1, 1)),
        DC("conv_transpose_1d dilation", "d0 == 1",
           ggml_conv_transpose_1d(c, F32(c, {3, 5, 4, 1}), F32(c, {10, 4, 1, 1}), 1, 0, 2)),
        DC("conv_transpose_1d gradient", "false",
           ggml_conv_transpose_1d(c, F32(c, {3, 5, 4, 1}), G(c, F32(c, {10, 4, 1, 1})), 1, 0, 1)),
        DC("conv_transpose_1d zero stride", "s0 > 0",
           ggml_conv_transpose_1d(c, F32(c, {3, 5, 4, 1}), F32(c, {10, 4, 1, 1}), 0, 0, 1)),
        DC("conv_transpose_1d negative stride", "s0 > 0",
           ggml_conv_transpose_1d(c, F32(c, {3, 5, 4, 1}), F32(c, {10, 4, 1, 1}), -1, 0, 1)),
        DC("conv_transpose_1d shape before gradient", "p0 == 0",
           ggml_conv_transpose_1d(c, G(c, F32(c, {3, 5, 4, 1})), F32(c, {10, 4, 1, 1}), 1, 1, 1)),
        DC("im2col 2d channels", "a->ne[2] == b->ne[2]",
           ggml_im2col(c, F32(c, {3, 3, 4, 8}), F32(c, {32, 32, 3, 2}), 1, 1, 1, 1, 1, 1, true, GGML_TYPE_F16)),
        DC("im2col 1d channels", "a->ne[1] == b->ne[1]",
           ggml_im2col(c, F32(c, {3, 4, 6, 1}), F32(c, {20, 5, 1, 1}), 1, 0, 1, 0, 1, 0, false, GGML_TYPE_F16)),
        DC("im2col gradient", "false",
           ggml_im2col(c, G(c, F32(c, {3, 4, 6, 1})), F32(c, {20, 4, 1, 1}), 1, 0, 1, 0, 1, 0, false,
                       GGML_TYPE_F16)),
        DC("im2col shape before gradient", "a->ne[2] == b->ne[2]",
           ggml_im2col(c, G(c, F32(c, {3, 3, 4, 8})), F32(c, {32, 32, 3, 2}), 1, 1, 1, 1, 1, 1, true,
                       GGML_TYPE_F16)),
        DC("im2col zero stride", "s0 > 0",
           ggml_im2col(c, F32(c, {3, 4, 6, 1}), F32(c, {20, 4, 1, 1}), 0, 0, 1, 0, 1, 0, false, GGML_TYPE_F16)),
        DC("im2col zero vertical stride", "s1 > 0",
           ggml_im2col(c, F32(c, {3, 3, 4, 8}), F32(c, {32, 32, 4, 2}), 1, 0, 1, 1, 1, 1, true, GGML_TYPE_F16)),
        DC("im2col kernel wider than the input", "tensor != NULL",
           ggml_im2col(c, F32(c, {40, 3, 4, 8}), F32(c, {32, 32, 4, 1}), 1, 1, 0, 0, 1, 1, true, GGML_TYPE_F16)),
        DC("conv_1d checks before any node", "a->ne[1] == b->ne[1]",
           ggml_conv_1d(c, F32(c, {3, 4, 6, 1}), F32(c, {20, 5, 1, 1}), 1, 0, 1)),
        DC("conv_2d gradient", "false",
           ggml_conv_2d(c, G(c, F32(c, {3, 3, 4, 8})), F32(c, {16, 16, 4, 1}), 1, 1, 1, 1, 1, 1)),
        DC("conv_2d channels", "a->ne[2] == b->ne[2]",
           ggml_conv_2d_s1_ph(c, F32(c, {3, 3, 4, 8}), F32(c, {16, 16, 5, 1}))),
        DC("conv_transpose_2d_p0 channels", "a->ne[3] == b->ne[2]",
           ggml_conv_transpose_2d_p0(c, F32(c, {3, 3, 6, 4}), F32(c, {8, 8, 5, 1}), 2)),
        DC("conv_transpose_2d_p0 gradient", "false",
           ggml_conv_transpose_2d_p0(c, F32(c, {3, 3, 6, 4}), G(c, F32(c, {8, 8, 4, 1})), 2)),
        DC("conv_transpose_2d_p0 negative stride", "stride > 0",
           ggml_conv_transpose_2d_p0(c, F32(c, {3, 3, 6, 4}), F32(c, {8, 8, 4, 1}), -1)),

        // pooling, padding, upscaling
        DC("pool_1d gradient", "false", ggml_pool_1d(c, G(c, F32(c, {10, 3, 1, 1})), GGML_OP_POOL_MAX, 2, 2, 0)),
        DC("pool_1d zero stride", "s0 > 0", ggml_pool_1d(c, F32(c, {10, 3, 1, 1}), GGML_OP_POOL_MAX, 2, 0, 0)),
        DC("pool_2d gradient", "false",
           ggml_pool_2d(c, G(c, F32(c, {8, 8, 1, 1})), GGML_OP_POOL_AVG, 2, 2, 2, 2, 0.0f, 0.0f)),
        DC("pool_2d zero stride", "s0 > 0",
           ggml_pool_2d(c, F32(c, {8, 8, 1, 1}), GGML_OP_POOL_AVG, 2, 2, 0, 2, 0.0f, 0.0f)),
        DC("pool_2d zero vertical stride", "s1 > 0",
           ggml_pool_2d(c, F32(c, {8, 8, 1, 1}), GGML_OP_POOL_AVG, 2, 2, 2, 0, 0.0f, 0.0f)),
        DC("upscale gradient", "false", ggml_upscale(c, G(c, F32(c, {4, 4, 1, 1})), 2)),
        DC("upscale negative factor", "tensor != NULL", ggml_upscale(c, F32(c, {4, 4, 1, 1}), -2)),
        DC("pad gradient", "false", ggml_pad(c, G(c, F32(c, {4, 4, 1, 1})), 1, 1, 0, 0)),

        // generators
        DC("arange empty", "stop > start", ggml_arange(c, 5.0f, 5.0f, 1.0f)),
        DC("arange reversed", "stop > start", ggml_arange(c, 5.0f, 1.0f, -1.0f)),
        DC("arange NaN", "stop > start", ggml_arange(c, 0.0f, kNaN, 1.0f)),
        DC("arange zero step", "step > 0", ggml_arange(c, 0.0f, 10.0f, 0.0f)),
        DC("arange negative step", "step > 0", ggml_arange(c, 0.0f, 10.0f, -1.0f)),
        DC("arange NaN step", "step > 0", ggml_arange(c, 0.0f, 10.0f, kNaN)),
        DC("arange count beyond 64 bits", "steps < (float) INT64_MAX", ggml_arange(c, 0.0f, 1e30f, 1e-10f)),
        DC("timestep_embedding gradient", "false",
           ggml_timestep_embedding(c, G(c, F32(c, {4, 1, 1, 1})), 8, 10000)),
        DC("top_k beyond the row", "a->ne[0] >= k", ggml_top_k(c, F32(c, {10, 4, 1, 1}), 11)),

        // windows and relative positions
        DC("win_part 4d", "a->ne[3] == 1", ggml_win_part(c, F32(c, {8, 10, 7, 2}), 4)),
        DC("win_part type", "a->type == GGML_TYPE_F32", ggml_win_part(c, T(c, GGML_TYPE_F16, {8, 10, 7, 1}), 4)),
        DC("win_part gradient", "false", ggml_win_part(c, G(c, F32(c, {8, 10, 7, 1})), 4)),
        DC("win_part zero window", "w > 0", ggml_win_part(c, F32(c, {8, 10, 7, 1}), 0)),
        DC("win_unpart type", "a->type == GGML_TYPE_F32",
           ggml_win_unpart(c, T(c, GGML_TYPE_F16, {8, 4, 4, 6}), 10, 7, 4)),
        DC("win_unpart gradient", "false", ggml_win_unpart(c, G(c, F32(c, {8, 4, 4, 6})), 10, 7, 4)),
        DC("win_unpart zero window", "w > 0", ggml_win_unpart(c, F32(c, {8, 4, 4, 6}), 10, 7, 0)),
        DC("win_unpart window size", "a->ne[1] == w && a->ne[2] == w",
           ggml_win_unpart(c, F32(c, {8, 4, 4, 6}), 10, 7, 5)),
        DC("win_unpart too few windows", "n_windows <= a->ne[3]",
           ggml_win_unpart(c, F32(c, {8, 4, 4, 6}), 10, 9, 4)),
        DC("get_rel_pos sizes", "qh == kh", ggml_get_rel_pos(c, F32(c, {16, 27, 1, 1}), 14, 7)),
        DC("get_rel_pos table", "2*MAX(qh, kh) - 1 == a->ne[1]", ggml_get_rel_pos(c, F32(c, {16, 26, 1, 1}), 14, 14)),
        DC("get_rel_pos gradient", "false", ggml_get_rel_pos(c, G(c, F32(c, {16, 27, 1, 1})), 14, 14)),
        DC("add_rel_pos shapes", "ggml_are_same_shape(pw, ph)",
           ggml_add_rel_pos(c, F32(c, {16, 12, 3, 1}), F32(c, {4, 3, 4, 3}), F32(c, {4, 4, 3, 3}))),
        DC("add_rel_pos a strides", "ggml_is_contiguous(a)",
           ggml_add_rel_pos(c, strided(F32(c, {16, 12, 3, 1})), F32(c, {4, 3, 4, 3}), F32(c, {4, 3, 4, 3}))),
        DC("add_rel_pos pw strides", "ggml_is_contiguous(pw)",
           ggml_add_rel_pos(c, F32(c, {16, 12, 3, 1}), strided(F32(c, {4, 3, 4, 3})), F32(c, {4, 3, 4, 3}))),
        DC("add_rel_pos ph strides", "ggml_is_contiguous(ph)",
           ggml_add_rel_pos_inplace(c, F32(c, {16, 12, 3, 1}), F32(c, {4, 3, 4, 3}), strided(F32(c, {4, 3, 4, 3})))),
        DC("add_rel_pos ph type", "ph->type == GGML_TYPE_F32",
           ggml_add_rel_pos(c, F32(c, {16, 12, 3, 1}), T(c, GGML_TYPE_F16, {4, 3, 4, 3}),
                            T(c, GGML_TYPE_F16, {4, 3, 4, 3}))),
        DC("add_rel_pos pw type", "pw->type == GGML_TYPE_F32",
           ggml_add_rel_pos(c, F32(c, {16, 12, 3, 1}), T(c, GGML_TYPE_F16, {4, 3, 4, 3}), F32(c, {4, 3, 4, 3}))),
        DC("add_rel_pos batch", "pw->ne[3] == a->ne[2]",
           ggml_add_rel_pos(c, F32(c, {16, 12, 2, 1}), F32(c, {4, 3, 4, 3}), F32(c, {4, 3, 4, 3}))),
        DC("add_rel_pos width", "pw->ne[0]*pw->ne[0] == a->ne[0]",
           ggml_add_rel_pos(c, F32(c, {15, 12, 3, 1}), F32(c, {4, 3, 4, 3}), F32(c, {4, 3, 4, 3}))),
        DC("add_rel_pos height", "pw->ne[1]*pw->ne[2] == a->ne[1]",
           ggml_add_rel_pos_inplace(c, F32(c, {16, 13, 3, 1}), F32(c, {4, 3, 4, 3}), F32(c, {4, 3, 4, 3}))),

        // state space: s [3, 6, 2], x [6, 5], c [4, 6], sq [2, 5] are valid
        DC("ssm_conv s 4d", "ggml_is_3d(s)",
           ggml_ssm_conv(c, F32(c, {3, 6, 2, 2}), F32(c, {6, 5, 1, 1}), F32(c, {4, 6, 1, 1}), I32(c, {2, 5, 1, 1}))),
        DC("ssm_conv x 3d", "ggml_is_matrix(x)",
           ggml_ssm_conv(c, F32(c, {3, 6, 2, 1}), F32(c, {6, 5, 2, 1}), F32(c, {4, 6, 1, 1}), I32(c, {2, 5, 1, 1}))),
        DC("ssm_conv c 3d", "ggml_is_matrix(c)",
           ggml_ssm_conv(c, F32(c, {3, 6, 2, 1}), F32(c, {6, 5, 1, 1}), F32(c, {4, 6, 2, 1}), I32(c, {2, 5, 1, 1}))),
        DC("ssm_conv sq 3d", "ggml_is_matrix(sq)",
           ggml_ssm_conv(c, F32(c, {3, 6, 2, 1}), F32(c, {6, 5, 1, 1}), F32(c, {4, 6, 1, 1}), I32(c, {2, 5, 2, 1}))),
        DC("ssm_conv sq type", "sq->type == GGML_TYPE_I32",
           ggml_ssm_conv(c, F32(c, {3, 6, 2, 1}), F32(c, {6, 5, 1, 1}), F32(c, {4, 6, 1, 1}), F32(c, {2, 5, 1, 1}))),
        DC("ssm_conv state columns", "s->ne[0] == d_conv - 1",
           ggml_ssm_conv(c, F32(c, {2, 6, 2, 1}), F32(c, {6, 5, 1, 1}), F32(c, {4, 6, 1, 1}), I32(c, {2, 5, 1, 1}))),
        DC("ssm_conv state rows", "s->ne[1] == d_inner",
           ggml_ssm_conv(c, F32(c, {3, 5, 2, 1}), F32(c, {6, 5, 1, 1}), F32(c, {4, 6, 1, 1}), I32(c, {2, 5, 1, 1}))),
        DC("ssm_conv x rows", "x->ne[0] == d_inner",
           ggml_ssm_conv(c, F32(c, {3, 6, 2, 1}), F32(c, {7, 5, 1, 1}), F32(c, {4, 6, 1, 1}), I32(c, {2, 5, 1, 1}))),
        DC("ssm_conv sq sequences", "sq->ne[0] == n_kv",
           ggml_ssm_conv(c, F32(c, {3, 6, 2, 1}), F32(c, {6, 5, 1, 1}), F32(c, {4, 6, 1, 1}), I32(c, {3, 5, 1, 1}))),
        DC("ssm_conv sq tokens", "sq->ne[1] == n_tokens",
           ggml_ssm_conv(c, F32(c, {3, 6, 2, 1}), F32(c, {6, 5, 1, 1}), F32(c, {4, 6, 1, 1}), I32(c, {2, 4, 1, 1}))),
        DC("ssm_conv gradient", "false",
           ggml_ssm_conv(c, F32(c, {3, 6, 2, 1}), F32(c, {6, 5, 1, 1}), G(c, F32(c, {4, 6, 1, 1})),
                         I32(c, {2, 5, 1, 1}))),
        DC("ssm_conv shape before gradient", "sq->ne[1] == n_tokens",
           ggml_ssm_conv(c, G(c, F32(c, {3, 6, 2, 1})), F32(c, {6, 5, 1, 1}), F32(c, {4, 6, 1, 1}),
                         I32(c, {2, 4, 1, 1}))),
    };
}

// SSM_SCAN has fifteen checks: each case breaks one operand of a valid set
// (s [16, 6, 2], x and dt [6, 5], A [16, 6], B and C [16, 5], sq I32 [2, 5]).
struct scan_operands {
    // The pointers are public so that a case can replace an operand or change one in place before
    // the call. The initializers below run in this declaration order.
    ggml_tensor * s, * x, * dt, * A, * B, * C, * sq;
    explicit scan_operands(ggml_context * c)
        : s(F32(c, {16, 6, 2, 1})), x(F32(c, {6, 5, 1, 1})), dt(F32(c, {6, 5, 1, 1})), A(F32(c, {16, 6, 1, 1})),
          B(F32(c, {16, 5, 1, 1})), C(F32(c, {16, 5, 1, 1})), sq(I32(c, {2, 5, 1, 1})) {}
    // Reads the pointers at the time of the call, so changes made after construction take effect.
    // The returned node is dropped.
    void run(ggml_context * c) const { ggml_ssm_scan(c, s, x, dt, A, B, C, sq); }
};

// Builds a valid operand set o, applies the row's statements to it and then makes the call, so a
// row states just the damage. The condition text doubles as the case name. The statements can use
// c to create replacements, and may be several, separated by semicolons.
#define SC(cond_text, ...) \
    { cond_text, [](ggml_context * c) { scan_operands o(c); __VA_ARGS__; o.run(c); }, cond_text }

// Where two checks overlap, a row has to keep the earlier one satisfied: x with 7 rows needs a dt
// of the same shape, or the shape comparison would stop first. Setting nb[0] to 8 doubles the 4
// bytes of an F32 element, so the row is no longer dense. The last two rows are written out
// because their names differ from the condition; a gradient on the indices alone is already
// refused.
std::vector<death_case> scan_death_cases() {
    // B and C must have dense rows but may have strided columns
    return {
        SC("ggml_is_contiguous(s)", strided(o.s)),
        SC("ggml_is_contiguous(x)", strided(o.x)),
        SC("ggml_is_contiguous(dt)", strided(o.dt)),
        SC("ggml_is_contiguous(A)", strided(o.A)),
        SC("sq->type == GGML_TYPE_I32", o.sq = F32(c, {2, 5, 1, 1})),
        SC("B->nb[0] == ggml_type_size(B->type)", o.B->nb[0] = 8),
        SC("C->nb[0] == ggml_type_size(C->type)", o.C->nb[0] = 8),
        SC("ggml_are_same_shape(x, dt)", o.dt = F32(c, {6, 4, 1, 1})),
        SC("x->ne[0] == d_inner", o.x = F32(c, {7, 5, 1, 1}); o.dt = F32(c, {7, 5, 1, 1})),
        SC("A->ne[0] == d_state", o.A = F32(c, {15, 6, 1, 1})),
        SC("A->ne[1] == d_inner", o.A = F32(c, {16, 5, 1, 1})),
        SC("B->ne[0] == d_state", o.B = F32(c, {15, 5, 1, 1})),
        SC("B->ne[1] == n_tokens", o.B = F32(c, {16, 4, 1, 1})),
        SC("C->ne[0] == d_state", o.C = F32(c, {15, 5, 1, 1})),
        SC("C->ne[1] == n_tokens", o.C = F32(c, {16, 4, 1, 1})),
        { "ssm_scan gradient", [](ggml_context * c) { scan_operands o(c); G(c, o.sq); o.run(c); }, "false" },
        { "ssm_scan shape before gradient",
          [](ggml_context * c) { scan_operands o(c); G(c, o.x); o.C = F32(c, {16, 4, 1, 1}); o.run(c); },
          "C->ne[1] == n_tokens" },
    };
}

// Runs the cases one after another, each in a context of its own, so an operand damaged by one
// case cannot reach the next. A case that does not stop as expected is recorded and the loop goes
// on.
void expect_deaths(const std::vector<death_case> & cases) {
    for (const death_case & dc : cases) {
        SCOPED_TRACE(dc.name);
        context_holder ctx(kMem);
        // Converts the holder to the plain pointer once, before the death check, as the lambdas
        // take a ggml_context pointer.
        ggml_context * c = ctx;
        // "[^\n]*" skips the source position without tying the test to it. The ": " in front and
        // the newline behind pin both ends of the condition: the text "pos" must not be satisfied
        // by "pos->type == GGML_TYPE_F32".
        const std::string regex = "GGML_ASSERT: [^\n]*: " + escape_regex(dc.cond) + "\n";
        EXPECT_ASSERT_DEATH(dc.run(c), regex);
    }
}

// GoogleTest runs suites whose names end in DeathTest before the others, which is why these tests
// form a suite separate from the node checks.
TEST(ConstructorsBDeathTest, Assertions) {
    expect_deaths(death_cases());
}

TEST(ConstructorsBDeathTest, ScanAssertions) {
    expect_deaths(scan_death_cases());
}

// The position checks of all six rotary constructors, in their order.
TEST(ConstructorsBDeathTest, RopePositions) {
    using rope_fn = std::function<void(ggml_context *, ggml_tensor *, ggml_tensor *)>;
    // The lambdas bring constructors of different signatures to one form: context, tensor,
    // positions. The fixed arguments are otherwise acceptable, with 8 rotated dimensions for rows
    // of 8.
    const std::vector<std::pair<const char *, rope_fn>> ctors = {
        { "rope", [](ggml_context * c, ggml_tensor * a, ggml_tensor * b) { ggml_rope(c, a, b, 8, 0, 0); } },
        { "rope_inplace",
          [](ggml_context * c, ggml_tensor * a, ggml_tensor * b) { ggml_rope_inplace(c, a, b, 8, 0, 0); } },
        { "rope_custom", [](ggml_context * c, ggml_tensor * a, ggml_tensor * b) {
              ggml_rope_custom(c, a, b, 8, 0, 0, 4096, 10000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f); } },
        { "rope_custom_inplace", [](ggml_context * c, ggml_tensor * a, ggml_tensor * b) {
              ggml_rope_custom_inplace(c, a, b, 8, 0, 0, 4096, 10000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f); } },
        { "rope_xpos_inplace", [](ggml_context * c, ggml_tensor * a, ggml_tensor * b) {
              ggml_rope_xpos_inplace(c, a, b, 8, 512.0f, false); } },
        { "rope_back", [](ggml_context * c, ggml_tensor * a, ggml_tensor * b) {
              // Mode 4 is itself refused by this constructor, so the position checks can be
              // reported here only if they come before the mode check.
              ggml_rope_back(c, a, b, 8, 4, 0, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, false); } },
    };
    struct pos_case { const char * cond; ggml_type type; std::array<int64_t, 4> ne; };
    // Each row keeps the earlier checks satisfied and the first two also violate a later one,
    // which proves the order vector, type, length. {3, 2} has the right first size but two rows,
    // {2} as F32 has both wrong type and wrong length, and {2} as I32 fails the length alone
    // against the 3 in a.ne2.
    const pos_case bad[] = {
        { "ggml_is_vector(b)", GGML_TYPE_F32, {3, 2, 1, 1} }, // also the wrong type
        { "b->type == GGML_TYPE_I32", GGML_TYPE_F32, {2, 1, 1, 1} }, // also the wrong length
        { "a->ne[2] == b->ne[0]", GGML_TYPE_I32, {2, 1, 1, 1} },
    };
    // Six constructors with three bad position tensors each give 18 expected stops, every one in a
    // fresh context.
    for (const auto & ctor : ctors) {
        for (const pos_case & pc : bad) {
            SCOPED_TRACE(std::string(ctor.first) + ": " + pc.cond);
            context_holder ctx(kMem);
            ggml_context * c = ctx;
            const std::string regex = "GGML_ASSERT: [^\n]*: " + escape_regex(pc.cond) + "\n";
            EXPECT_ASSERT_DEATH(ctor.second(c, F32(c, {8, 2, 3, 1}), T(c, pc.type, pc.ne)), regex);
        }
    }
}

// A pool without room for the result stops before anything is written.
TEST(ConstructorsBDeathTest, ExhaustedPool) {
    using make_fn = std::function<void(ggml_context *, ggml_tensor *, ggml_tensor *)>;
    // Covers a result with new data, one that shares its operand's data and one without operands.
    // The in-place case shows that a view needs space too, namely for its own record.
    const std::vector<std::pair<const char *, make_fn>> ctors = {
        { "mul_mat", [](ggml_context * c, ggml_tensor * a, ggml_tensor *) { ggml_mul_mat(c, a, a); } },
        { "soft_max_inplace", [](ggml_context * c, ggml_tensor * a, ggml_tensor *) { ggml_soft_max_inplace(c, a); } },
        { "rope", [](ggml_context * c, ggml_tensor * a, ggml_tensor * b) { ggml_rope(c, a, b, 8, 0, 0); } },
        { "arange", [](ggml_context * c, ggml_tensor *, ggml_tensor *) { ggml_arange(c, 0.0f, 4.0f, 1.0f); } },
    };
    for (const auto & ctor : ctors) {
        SCOPED_TRACE(ctor.first);
        // room for exactly the two operands' records
        context_holder ctx(2 * ggml_tensor_overhead(), true);
        ggml_context * c = ctx;
        ggml_tensor * a = F32(c, {8, 2, 3, 1});
        ggml_tensor * b = I32(c, {3, 1, 1, 1});
        // Makes sure both operands fitted, so that the stop expected below comes from the
        // constructor and not from the setup.
        ASSERT_NE(b, nullptr);
        EXPECT_ASSERT_DEATH(ctor.second(c, a, b), "GGML_ASSERT: [^\n]*: tensor != NULL\n");
    }
}

} // namespace
