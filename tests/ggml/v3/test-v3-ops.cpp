// The v3 operation vocabulary and its constructors: numbers, names and
// symbols, then one table of constructors (operation, type, shape, sources,
// parameter words, gradient rule, result name) with their in-place and
// extent forms, the compositions (convolutions, top_k) by the chain of
// operations they build, the assertion texts with their v3 names, and the
// v3 forms of SOFT_MAX, MUL_MAT_ID, IM2COL and POOL_1D.

#include "test-v3-util.h"

#include <functional>
#include <string>
#include <vector>

using namespace lantern_test;

namespace {

// Gives the low 32 bits of a 64-bit value as the signed word that op_params holds. The
// custom-operator rows use it with word_hi to say where a function address must sit: low half in
// the first word, high half in the second.
int32_t word_lo(uint64_t v) {
    // The value is narrowed to uint32_t before it is made signed, so the bit pattern is kept.
    // 0x80000000 comes out as INT32_MIN, and comparing words still compares bits.
    return (int32_t) (uint32_t) (v & 0xffffffffu);
}

// The counterpart of word_lo for the upper half. A value below 2^32 gives 0 here, which is why the
// rows with user data 0x1234 and 0x55 can write that data as the plain words 0x1234, 0 and 0x55,
// 0.
int32_t word_hi(uint64_t v) {
    return (int32_t) (uint32_t) (v >> 32);
}

// The callbacks have empty bodies because the tests build nodes and compute no graph. What matters
// is the address: a row passes one to a constructor and expects the same address, split in two
// words, at the start of op_params. Each signature must match the callback type of its
// constructor.
void custom1(ggml_v3_tensor *, const ggml_v3_tensor *, int, int, void *) {}
void custom2(ggml_v3_tensor *, const ggml_v3_tensor *, const ggml_v3_tensor *, int, int, void *) {}
void custom3(ggml_v3_tensor *, const ggml_v3_tensor *, const ggml_v3_tensor *, const ggml_v3_tensor *, int, int, void *) {}
// The _f32 callbacks take neither a thread index, a thread count nor user data. Their rows
// therefore list the two address words and nothing more, where the custom1 to custom3 rows also
// list a task count and, if it is not null, the user data.
void custom1_f32(ggml_v3_tensor *, const ggml_v3_tensor *) {}
void custom2_f32(ggml_v3_tensor *, const ggml_v3_tensor *, const ggml_v3_tensor *) {}
void custom3_f32(ggml_v3_tensor *, const ggml_v3_tensor *, const ggml_v3_tensor *, const ggml_v3_tensor *) {}
// Row callbacks for the map_binary_f32 and map_unary_f32 forms. They work on a count and plain
// float pointers instead of tensors, and their nodes too hold just the two halves of the address.
void binary_row(const int, float *, const float *, const float *) {}
void unary_row(const int, float *, const float *) {}

// Expected words for float parameters are written as the bits of the float, not its rounded value:
// float_word(0.5f) is 0x3f000000, while a conversion would give 0. Since 0.0f has all bits zero,
// the rows write a plain 0 for it.
int32_t float_word(float f) {
    int32_t w;
    // memcpy copies the bits without reading a float through an int32_t pointer, which the
    // aliasing rules forbid.
    memcpy(&w, &f, sizeof(w));
    return w;
}

// Operands of every case: two F32 matrices [8, 4], a vector [8], a 3-D
// tensor [8, 4, 2], I32 rows [3] and positions [2], an F16 kernel [3, 4, 4],
// windows [8, 2, 2, 2], relative positions [4, 3] and [2, 2, 2], attention
// operands q [2, 5], k [2, 10], v [10, 2].
struct operands {
    // The context is borrowed: this struct has no destructor and does not free it. All the tensors
    // below are made in it, so they must not be used once the context is gone.
    ggml_v3_context * ctx;
    // The rows compare source pointers with these members, so one operands object has to serve
    // both the constructor call and the list of expected sources.
    ggml_v3_tensor *m, *m2, *v, *t3, *rows, *pos, *k, *scalar, *sq, *win;
    ggml_v3_tensor *rel, *rp, *aq, *ak, *av;
    // Builds a full set of operands in the given context. Every case gets its own set, because
    // marking parameters changes the tensors and a second ggml_v3_set_param on the same tensor
    // stops with an assertion.
    explicit operands(ggml_v3_context * c, bool grads) : ctx(c) {
        m = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 8, 4);
        m2 = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 8, 4);
        v = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 8);
        t3 = ggml_v3_new_tensor_3d(ctx, GGML_V3_TYPE_F32, 8, 4, 2);
        rows = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_I32, 3);
        pos = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_I32, 2);
        // The kernel is F16 while m is F32. The im2col row expects an F16 result from this pair,
        // and add_cast uses k twice to show that the requested type F32, not the type of the
        // operands, becomes the type of the result.
        k = ggml_v3_new_tensor_3d(ctx, GGML_V3_TYPE_F16, 3, 4, 4);
        scalar = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 1);
        // A square matrix whose first extent is 4. It serves the diagonal masks and add_rel_pos,
        // and as it differs from the 8 of m it is also the mismatched operand of the mul_mat
        // assertion case.
        sq = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 4, 4);
        // Four windows of [8, 2, 2], the input of win_unpart, which joins them to [8, 3, 2]. The
        // tensor also holds 64 elements like t3, so it can give the target shape of the reshape
        // row.
        win = ggml_v3_new_tensor_4d(ctx, GGML_V3_TYPE_F32, 8, 2, 2, 2);
        rel = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 4, 3);
        rp = ggml_v3_new_tensor_3d(ctx, GGML_V3_TYPE_F32, 2, 2, 2);
        aq = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 2, 5);
        ak = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 2, 10);
        av = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 10, 2);
        // Only m gets a name, so the name rules show up in two forms. A view of m is called "m
        // (view)", while a view of an unnamed tensor is called " (view)" with its leading blank.
        ggml_v3_set_name(m, "m");
        if (grads) {
            // Only these six become parameters. The integer tensors, k, win, rel, rp, aq, ak and
            // av have no gradient even in the run with gradients, so a row whose sources all come
            // from that group must say NEVER. For example view_4d reads win and says NEVER, while
            // view_3d reads t3 and says TRACKS.
            for (ggml_v3_tensor * t : { m, m2, v, t3, scalar, sq }) {
                ggml_v3_set_param(ctx, t);
            }
        }
    }
};

// REFUSES: an operand with a gradient stops the constructor ("false"); the
// case runs without gradients only.
// In-place forms of the rule "tracks" never get a gradient: NEVER here.
enum grad_rule { TRACKS, TRACKS_INPLACE, NEVER, REFUSES };

struct ctor_case {
    // Text for the failure trace. Nothing is looked up by it, so what a row really tests is
    // decided by the call in make.
    const char * what;
    // Called after the operands exist, in a fresh context for each run. The row lambdas capture no
    // operands and take them as an argument, so one static row can be run many times.
    std::function<ggml_v3_tensor *(operands &)> make;
    ggml_v3_op op;
    ggml_v3_type type;
    // Must list four extents, with 1 for the unused ones, because the test reads c.ne[0] to
    // c.ne[3] without looking at the size.
    std::vector<int64_t> ne;
    // The expected src entries in order. An argument that only lends its shape is left out: the
    // third argument of get_rows_back, the second of repeat and of reshape do not appear as
    // sources.
    std::function<std::vector<ggml_v3_tensor *>(operands &)> srcs;
    std::vector<int32_t> params; // the leading words; the rest are 0
    // Says what the run with gradients must find. TRACKS and TRACKS_INPLACE are checked alike, so
    // the second just marks an in-place form that still gets a gradient, such as add1_inplace,
    // next to add_inplace, which is NEVER.
    grad_rule grad;
    const char * name;           // "" for an unnamed result
};

// Extents worked out from the operands: conv_transpose_1d with stride 2 gives (8 - 1) * 2 + 3 =
// 17. pad gives 8 + 1, 4 + 2, 1 + 3, 1 + 4. win_part with windows of 3 pads the extents 4 and 2 by
// 2 and 1, which makes 2 * 1 = 2 windows and the words 2, 1, 3. flash_attn_back holds 40 bytes for
// q rounded up to 48, then 80 for k up to 128, then 80 for v up to 208, and 208 / 4 = 52 floats.
const std::vector<ctor_case> & cases() {
    // Words worked out from the operands: a row of m takes 8 * 4 = 32 bytes and the matrix 128,
    // hence 32, 128, 128 in the acc and set rows, followed by the byte offset and a flag that is 1
    // in place. The rope rows have 13 words and start with a 0 that is no argument of the call. In
    // pool_2d the padding 0.5 is expected as the word 0, not as float bits.
    static const std::vector<ctor_case> all = {
        { "add", [](operands & o) { return ggml_v3_add(o.ctx, o.m, o.m2); }, GGML_V3_OP_ADD, GGML_V3_TYPE_F32, { 8, 4, 1, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m, o.m2 }; }, {}, TRACKS, "" },
        { "add_inplace", [](operands & o) { return ggml_v3_add_inplace(o.ctx, o.m, o.m2); }, GGML_V3_OP_ADD, GGML_V3_TYPE_F32,
          { 8, 4, 1, 1 }, [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m, o.m2 }; }, {}, NEVER, "m (view)" },
        { "add1", [](operands & o) { return ggml_v3_add1(o.ctx, o.m, o.scalar); }, GGML_V3_OP_ADD1, GGML_V3_TYPE_F32,
          { 8, 4, 1, 1 }, [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m, o.scalar }; }, {}, TRACKS, "" },
        { "acc", [](operands & o) { return ggml_v3_acc(o.ctx, o.m, o.v, 32, 128, 128, 4); }, GGML_V3_OP_ACC, GGML_V3_TYPE_F32,
          { 8, 4, 1, 1 }, [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m, o.v }; }, { 32, 128, 128, 4, 0 }, TRACKS, "" },
        { "sub", [](operands & o) { return ggml_v3_sub(o.ctx, o.m, o.m2); }, GGML_V3_OP_SUB, GGML_V3_TYPE_F32, { 8, 4, 1, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m, o.m2 }; }, {}, TRACKS, "" },
        { "mul", [](operands & o) { return ggml_v3_mul(o.ctx, o.m, o.m2); }, GGML_V3_OP_MUL, GGML_V3_TYPE_F32, { 8, 4, 1, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m, o.m2 }; }, {}, TRACKS, "" },
        { "div", [](operands & o) { return ggml_v3_div(o.ctx, o.m, o.m2); }, GGML_V3_OP_DIV, GGML_V3_TYPE_F32, { 8, 4, 1, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m, o.m2 }; }, {}, TRACKS, "" },
        { "sqr", [](operands & o) { return ggml_v3_sqr(o.ctx, o.m); }, GGML_V3_OP_SQR, GGML_V3_TYPE_F32, { 8, 4, 1, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m }; }, {}, TRACKS, "" },
        { "sum", [](operands & o) { return ggml_v3_sum(o.ctx, o.m); }, GGML_V3_OP_SUM, GGML_V3_TYPE_F32, { 1, 1, 1, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m }; }, {}, TRACKS, "" },
        { "sum_rows", [](operands & o) { return ggml_v3_sum_rows(o.ctx, o.t3); }, GGML_V3_OP_SUM_ROWS, GGML_V3_TYPE_F32,
          { 1, 4, 2, 1 }, [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.t3 }; }, {}, TRACKS, "" },
        { "mean", [](operands & o) { return ggml_v3_mean(o.ctx, o.m); }, GGML_V3_OP_MEAN, GGML_V3_TYPE_F32, { 1, 4, 1, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m }; }, {}, REFUSES, "" },
        { "argmax", [](operands & o) { return ggml_v3_argmax(o.ctx, o.m); }, GGML_V3_OP_ARGMAX, GGML_V3_TYPE_I32, { 4, 1, 1, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m }; }, {}, REFUSES, "" },
        { "repeat", [](operands & o) { return ggml_v3_repeat(o.ctx, o.v, o.m); }, GGML_V3_OP_REPEAT, GGML_V3_TYPE_F32,
          { 8, 4, 1, 1 }, [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.v }; }, {}, TRACKS, "" },
        { "scale", [](operands & o) { return ggml_v3_scale(o.ctx, o.m, 0.5f); }, GGML_V3_OP_SCALE, GGML_V3_TYPE_F32,
          { 8, 4, 1, 1 }, [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m }; }, { float_word(0.5f) }, TRACKS, "" },
        { "norm", [](operands & o) { return ggml_v3_rms_norm(o.ctx, o.m, 1e-6f); }, GGML_V3_OP_RMS_NORM, GGML_V3_TYPE_F32,
          { 8, 4, 1, 1 }, [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m }; }, { float_word(1e-6f) }, TRACKS, "" },
        { "cpy", [](operands & o) { return ggml_v3_cpy(o.ctx, o.m, o.m2); }, GGML_V3_OP_CPY, GGML_V3_TYPE_F32, { 8, 4, 1, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m, o.m2 }; }, {}, TRACKS, "m (copy)" },
        { "cont", [](operands & o) { return ggml_v3_cont(o.ctx, o.m); }, GGML_V3_OP_CONT, GGML_V3_TYPE_F32, { 8, 4, 1, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m }; }, {}, TRACKS, "m (cont)" },
        { "reshape_2d", [](operands & o) { return ggml_v3_reshape_2d(o.ctx, o.m, 4, 8); }, GGML_V3_OP_RESHAPE, GGML_V3_TYPE_F32,
          { 4, 8, 1, 1 }, [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m }; }, {}, TRACKS, "m (reshaped)" },
        { "view_1d", [](operands & o) { return ggml_v3_view_1d(o.ctx, o.m, 4, 8); }, GGML_V3_OP_VIEW, GGML_V3_TYPE_F32,
          { 4, 1, 1, 1 }, [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m }; }, { 8, 0 }, TRACKS, "m (view)" },
        { "permute", [](operands & o) { return ggml_v3_permute(o.ctx, o.t3, 1, 0, 2, 3); }, GGML_V3_OP_PERMUTE,
          GGML_V3_TYPE_F32, { 4, 8, 2, 1 }, [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.t3 }; }, { 1, 0, 2, 3 },
          TRACKS, " (permuted)" },
        { "transpose", [](operands & o) { return ggml_v3_transpose(o.ctx, o.m); }, GGML_V3_OP_TRANSPOSE, GGML_V3_TYPE_F32,
          { 4, 8, 1, 1 }, [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m }; }, {}, TRACKS, "m (transposed)" },
        { "get_rows", [](operands & o) { return ggml_v3_get_rows(o.ctx, o.m, o.rows); }, GGML_V3_OP_GET_ROWS, GGML_V3_TYPE_F32,
          { 8, 3, 1, 1 }, [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m, o.rows }; }, {}, TRACKS, "" },
        { "mul_mat", [](operands & o) { return ggml_v3_mul_mat(o.ctx, o.m, o.m2); }, GGML_V3_OP_MUL_MAT, GGML_V3_TYPE_F32,
          { 4, 4, 1, 1 }, [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m, o.m2 }; }, { 0 }, TRACKS, "" },
        { "diag_mask_inf", [](operands & o) { return ggml_v3_diag_mask_inf(o.ctx, o.sq, 1); }, GGML_V3_OP_DIAG_MASK_INF,
          GGML_V3_TYPE_F32, { 4, 4, 1, 1 }, [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.sq }; }, { 1 }, TRACKS, "" },
        { "diag_mask_inf_inplace", [](operands & o) { return ggml_v3_diag_mask_inf_inplace(o.ctx, o.sq, 2); },
          GGML_V3_OP_DIAG_MASK_INF, GGML_V3_TYPE_F32, { 4, 4, 1, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.sq }; }, { 2 }, TRACKS_INPLACE, " (view)" },
        { "soft_max", [](operands & o) { return ggml_v3_soft_max(o.ctx, o.m); }, GGML_V3_OP_SOFT_MAX, GGML_V3_TYPE_F32,
          { 8, 4, 1, 1 }, [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m }; }, { float_word(1.0f), 0 }, TRACKS, "" },
        { "soft_max_ext", [](operands & o) { return ggml_v3_soft_max_ext(o.ctx, o.m, o.v, 0.125f); }, GGML_V3_OP_SOFT_MAX,
          GGML_V3_TYPE_F32, { 8, 4, 1, 1 }, [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m, o.v }; },
          { float_word(0.125f), 0 }, TRACKS, "" },
        { "rope_custom_inplace",
          [](operands & o) { return ggml_v3_rope_custom_inplace(o.ctx, o.t3, o.pos, 8, 2, 0, 4096, 10000.0f, 0.5f, 0.0f, 1.0f, 32.0f, 1.0f); },
          GGML_V3_OP_ROPE, GGML_V3_TYPE_F32, { 8, 4, 2, 1 }, [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.t3, o.pos }; },
          { 0, 8, 2, 0, 4096, float_word(10000.0f), float_word(0.5f), 0, float_word(1.0f), float_word(32.0f), float_word(1.0f), 0, 0 },
          TRACKS_INPLACE, " (view)" },
        { "clamp", [](operands & o) { return ggml_v3_clamp(o.ctx, o.m2, -1.0f, 2.0f); }, GGML_V3_OP_CLAMP, GGML_V3_TYPE_F32,
          { 8, 4, 1, 1 }, [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m2 }; }, { float_word(-1.0f), float_word(2.0f) },
          REFUSES, " (view)" },
        { "gelu", [](operands & o) { return ggml_v3_gelu(o.ctx, o.m); }, GGML_V3_OP_UNARY, GGML_V3_TYPE_F32, { 8, 4, 1, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m }; }, { GGML_V3_UNARY_OP_GELU }, TRACKS, "" },
        { "silu_inplace", [](operands & o) { return ggml_v3_silu_inplace(o.ctx, o.m); }, GGML_V3_OP_UNARY, GGML_V3_TYPE_F32,
          { 8, 4, 1, 1 }, [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m }; }, { GGML_V3_UNARY_OP_SILU }, NEVER,
          "m (view)" },
        { "argsort", [](operands & o) { return ggml_v3_argsort(o.ctx, o.m, GGML_V3_SORT_ORDER_DESC); }, GGML_V3_OP_ARGSORT,
          GGML_V3_TYPE_I32, { 8, 4, 1, 1 }, [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m }; }, { 1 }, REFUSES, "" },
        { "im2col", [](operands & o) { return ggml_v3_im2col(o.ctx, o.k, o.m, 1, 0, 1, 0, 1, 0, false); }, GGML_V3_OP_IM2COL,
          GGML_V3_TYPE_F16, { 12, 8, 1, 1 }, [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.k, o.m }; },
          { 1, 0, 1, 0, 1, 0, 0 }, REFUSES, "" },
        { "dup", [](operands & o) { return ggml_v3_dup(o.ctx, o.m); }, GGML_V3_OP_DUP, GGML_V3_TYPE_F32, { 8, 4, 1, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m }; }, {}, TRACKS, "" },
        { "add1_inplace", [](operands & o) { return ggml_v3_add1_inplace(o.ctx, o.m, o.scalar); }, GGML_V3_OP_ADD1,
          GGML_V3_TYPE_F32, { 8, 4, 1, 1 }, [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m, o.scalar }; }, {},
          TRACKS_INPLACE, "m (view)" },
        { "scale_inplace", [](operands & o) { return ggml_v3_scale_inplace(o.ctx, o.m, 2.0f); }, GGML_V3_OP_SCALE,
          GGML_V3_TYPE_F32, { 8, 4, 1, 1 }, [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m }; },
          { float_word(2.0f) }, TRACKS_INPLACE, "m (view)" },
        { "div broadcast", [](operands & o) { return ggml_v3_div(o.ctx, o.m, o.v); }, GGML_V3_OP_DIV, GGML_V3_TYPE_F32,
          { 8, 4, 1, 1 }, [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m, o.v }; }, {}, TRACKS, "" },
        { "sqrt", [](operands & o) { return ggml_v3_sqrt(o.ctx, o.m); }, GGML_V3_OP_SQRT, GGML_V3_TYPE_F32, { 8, 4, 1, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m }; }, {}, TRACKS, "" },
        { "log", [](operands & o) { return ggml_v3_log(o.ctx, o.m); }, GGML_V3_OP_LOG, GGML_V3_TYPE_F32, { 8, 4, 1, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m }; }, {}, TRACKS, "" },
        { "concat", [](operands & o) { return ggml_v3_concat(o.ctx, o.t3, o.t3); }, GGML_V3_OP_CONCAT, GGML_V3_TYPE_F32,
          { 8, 4, 4, 1 }, [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.t3, o.t3 }; }, {}, TRACKS, "" },
        { "silu_back", [](operands & o) { return ggml_v3_silu_back(o.ctx, o.m, o.m2); }, GGML_V3_OP_SILU_BACK, GGML_V3_TYPE_F32,
          { 8, 4, 1, 1 }, [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m, o.m2 }; }, {}, TRACKS, "" },
        { "leaky_relu in place", [](operands & o) { return ggml_v3_leaky_relu(o.ctx, o.m, 0.25f, true); }, GGML_V3_OP_LEAKY_RELU,
          GGML_V3_TYPE_F32, { 8, 4, 1, 1 }, [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m }; },
          { float_word(0.25f) }, NEVER, "m (view)" },
        { "repeat_back", [](operands & o) { return ggml_v3_repeat_back(o.ctx, o.m, o.v); }, GGML_V3_OP_REPEAT_BACK,
          GGML_V3_TYPE_F32, { 8, 1, 1, 1 }, [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m }; }, {}, TRACKS, "" },
        { "map_custom1", [](operands & o) { return ggml_v3_map_custom1(o.ctx, o.m, custom1, 3, (void *) (uintptr_t) 0x1234); },
          GGML_V3_OP_MAP_CUSTOM1, GGML_V3_TYPE_F32, { 8, 4, 1, 1 }, [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m }; },
          { word_lo((uintptr_t) custom1), word_hi((uintptr_t) custom1), 3, 0, 0x1234, 0 }, TRACKS, "" },
        { "map_binary_f32", [](operands & o) { return ggml_v3_map_binary_f32(o.ctx, o.m, o.m2, binary_row); }, GGML_V3_OP_MAP_BINARY,
          GGML_V3_TYPE_F32, { 8, 4, 1, 1 }, [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m, o.m2 }; },
          { word_lo((uintptr_t) binary_row), word_hi((uintptr_t) binary_row) }, TRACKS, "" },
        { "abs", [](operands & o) { return ggml_v3_abs(o.ctx, o.m); }, GGML_V3_OP_UNARY, GGML_V3_TYPE_F32, { 8, 4, 1, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m }; }, { GGML_V3_UNARY_OP_ABS }, TRACKS, "" },
        { "relu_inplace", [](operands & o) { return ggml_v3_relu_inplace(o.ctx, o.m); }, GGML_V3_OP_UNARY, GGML_V3_TYPE_F32,
          { 8, 4, 1, 1 }, [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m }; }, { GGML_V3_UNARY_OP_RELU }, NEVER,
          "m (view)" },
        { "out_prod", [](operands & o) { return ggml_v3_out_prod(o.ctx, o.m, o.m2); }, GGML_V3_OP_OUT_PROD, GGML_V3_TYPE_F32,
          { 8, 8, 1, 1 }, [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m, o.m2 }; }, {}, TRACKS, "" },
        { "set_1d_inplace", [](operands & o) { return ggml_v3_set_1d_inplace(o.ctx, o.m, o.v, 16); }, GGML_V3_OP_SET,
          GGML_V3_TYPE_F32, { 8, 4, 1, 1 }, [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m, o.v }; },
          { 32, 128, 128, 16, 1 }, TRACKS_INPLACE, "m (view)" },
        { "view_3d", [](operands & o) { return ggml_v3_view_3d(o.ctx, o.t3, 4, 2, 2, 32, 128, 16); }, GGML_V3_OP_VIEW,
          GGML_V3_TYPE_F32, { 4, 2, 2, 1 }, [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.t3 }; }, { 16, 0 },
          TRACKS, " (view)" },
        { "cont_4d", [](operands & o) { return ggml_v3_cont_4d(o.ctx, o.t3, 8, 2, 2, 2); }, GGML_V3_OP_CONT, GGML_V3_TYPE_F32,
          { 8, 2, 2, 2 }, [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.t3 }; }, {}, NEVER, " (cont)" },
        { "get_rows_back", [](operands & o) { return ggml_v3_get_rows_back(o.ctx, o.m, o.pos, o.m2); }, GGML_V3_OP_GET_ROWS_BACK,
          GGML_V3_TYPE_F32, { 8, 4, 1, 1 }, [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m, o.pos }; }, {},
          TRACKS, "" },
        { "diag_mask_zero", [](operands & o) { return ggml_v3_diag_mask_zero(o.ctx, o.sq, 0); }, GGML_V3_OP_DIAG_MASK_ZERO,
          GGML_V3_TYPE_F32, { 4, 4, 1, 1 }, [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.sq }; }, { 0 }, TRACKS, "" },
        { "alibi", [](operands & o) { return ggml_v3_alibi(o.ctx, o.t3, 3, 2, 8.0f); }, GGML_V3_OP_ALIBI, GGML_V3_TYPE_F32,
          { 8, 4, 2, 1 }, [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.t3 }; }, { 3, 2, float_word(8.0f) }, REFUSES,
          " (view)" },
        { "flash_attn", [](operands & o) { return ggml_v3_flash_attn(o.ctx, o.t3, o.t3, o.t3, true); }, GGML_V3_OP_FLASH_ATTN,
          GGML_V3_TYPE_F32, { 8, 4, 2, 1 }, [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.t3, o.t3, o.t3 }; }, { 1 },
          TRACKS, "" },
        { "upscale", [](operands & o) { return ggml_v3_upscale(o.ctx, o.t3, 2); }, GGML_V3_OP_UPSCALE, GGML_V3_TYPE_F32,
          { 16, 8, 2, 1 }, [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.t3 }; }, { 2 }, REFUSES, "" },
        { "pad", [](operands & o) { return ggml_v3_pad(o.ctx, o.m, 1, 2, 3, 4); }, GGML_V3_OP_PAD, GGML_V3_TYPE_F32,
          { 9, 6, 4, 5 }, [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m }; }, {}, REFUSES, "" },
        { "win_part", [](operands & o) { return ggml_v3_win_part(o.ctx, o.t3, 3); }, GGML_V3_OP_WIN_PART, GGML_V3_TYPE_F32,
          { 8, 3, 3, 2 }, [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.t3 }; }, { 2, 1, 3 }, REFUSES, "" },
        { "norm_inplace", [](operands & o) { return ggml_v3_norm_inplace(o.ctx, o.m, 1e-5f); }, GGML_V3_OP_NORM, GGML_V3_TYPE_F32, { 8, 4, 1, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m }; }, { float_word(1e-5f) }, NEVER, "m (view)" },
        { "rms_norm_back", [](operands & o) { return ggml_v3_rms_norm_back(o.ctx, o.m, o.m2, 1e-5f); }, GGML_V3_OP_RMS_NORM_BACK, GGML_V3_TYPE_F32, { 8, 4, 1, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m, o.m2 }; }, { float_word(1e-5f) }, TRACKS, "" },
        { "group_norm_inplace", [](operands & o) { return ggml_v3_group_norm_inplace(o.ctx, o.t3, 2); }, GGML_V3_OP_GROUP_NORM, GGML_V3_TYPE_F32, { 8, 4, 2, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.t3 }; }, { 2 }, NEVER, " (view)" },
        { "soft_max_inplace", [](operands & o) { return ggml_v3_soft_max_inplace(o.ctx, o.m); }, GGML_V3_OP_SOFT_MAX, GGML_V3_TYPE_F32, { 8, 4, 1, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m }; }, { float_word(1.0f) }, TRACKS_INPLACE, "m (view)" },
        { "soft_max_back", [](operands & o) { return ggml_v3_soft_max_back(o.ctx, o.m, o.m2); }, GGML_V3_OP_SOFT_MAX_BACK, GGML_V3_TYPE_F32, { 8, 4, 1, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m, o.m2 }; }, {  }, TRACKS, "" },
        { "rope", [](operands & o) { return ggml_v3_rope(o.ctx, o.t3, o.pos, 8, 0, 0); }, GGML_V3_OP_ROPE, GGML_V3_TYPE_F32, { 8, 4, 2, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.t3, o.pos }; }, { 0, 8, 0, 0, 0, float_word(10000.0f), float_word(1.0f), 0, float_word(1.0f), 0, 0, 0, 0 }, TRACKS, "" },
        { "rope_xpos_inplace", [](operands & o) { return ggml_v3_rope_xpos_inplace(o.ctx, o.t3, o.pos, 8, 512.0f, true); }, GGML_V3_OP_ROPE, GGML_V3_TYPE_F32, { 8, 4, 2, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.t3, o.pos }; }, { 0, 8, 0, 0, 0, float_word(10000.0f), float_word(1.0f), 0, float_word(1.0f), 0, 0, float_word(512.0f), 1 }, TRACKS_INPLACE, " (view)" },
        { "flash_ff", [](operands & o) { return ggml_v3_flash_ff(o.ctx, o.m, o.m2, o.v, o.m, o.v); }, GGML_V3_OP_FLASH_FF, GGML_V3_TYPE_F32, { 8, 4, 1, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m, o.m2, o.v, o.m, o.v }; }, {  }, TRACKS, "" },
        { "cross_entropy_loss", [](operands & o) { return ggml_v3_cross_entropy_loss(o.ctx, o.m, o.m2); }, GGML_V3_OP_CROSS_ENTROPY_LOSS, GGML_V3_TYPE_F32, { 1, 1, 1, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m, o.m2 }; }, {  }, TRACKS, "" },
        { "cross_entropy_loss_back", [](operands & o) { return ggml_v3_cross_entropy_loss_back(o.ctx, o.m, o.m2, o.scalar); }, GGML_V3_OP_CROSS_ENTROPY_LOSS_BACK, GGML_V3_TYPE_F32, { 8, 4, 1, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m, o.m2, o.scalar }; }, {  }, NEVER, "" },
        { "conv_transpose_1d", [](operands & o) { return ggml_v3_conv_transpose_1d(o.ctx, o.k, o.m, 2, 0, 1); }, GGML_V3_OP_CONV_TRANSPOSE_1D, GGML_V3_TYPE_F32, { 17, 4, 1, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.k, o.m }; }, { 2, 0, 1 }, REFUSES, "" },
        { "conv_transpose_2d_p0", [](operands & o) { return ggml_v3_conv_transpose_2d_p0(o.ctx, o.k, o.m, 2); }, GGML_V3_OP_CONV_TRANSPOSE_2D, GGML_V3_TYPE_F32, { 17, 10, 4, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.k, o.m }; }, { 2 }, REFUSES, "" },
        { "pool_2d", [](operands & o) { return ggml_v3_pool_2d(o.ctx, o.t3, GGML_V3_OP_POOL_MAX, 2, 2, 2, 2, 0.5f, 0.0f); }, GGML_V3_OP_POOL_2D, GGML_V3_TYPE_F32, { 4, 2, 2, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.t3 }; }, { 0, 2, 2, 2, 2, 0, 0 }, REFUSES, "" },
        { "win_unpart", [](operands & o) { return ggml_v3_win_unpart(o.ctx, o.win, 3, 2, 2); }, GGML_V3_OP_WIN_UNPART, GGML_V3_TYPE_F32, { 8, 3, 2, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.win }; }, { 2 }, REFUSES, "" },
        { "map_unary_f32", [](operands & o) { return ggml_v3_map_unary_f32(o.ctx, o.m, unary_row); }, GGML_V3_OP_MAP_UNARY, GGML_V3_TYPE_F32, { 8, 4, 1, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m }; }, { word_lo((uintptr_t) unary_row), word_hi((uintptr_t) unary_row) }, TRACKS, "" },
        { "reshape_3d", [](operands & o) { return ggml_v3_reshape_3d(o.ctx, o.t3, 16, 2, 2); }, GGML_V3_OP_RESHAPE, GGML_V3_TYPE_F32, { 16, 2, 2, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.t3 }; }, {  }, TRACKS, " (reshaped)" },
        { "reshape", [](operands & o) { return ggml_v3_reshape(o.ctx, o.t3, o.win); }, GGML_V3_OP_RESHAPE, GGML_V3_TYPE_F32, { 8, 2, 2, 2 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.t3 }; }, {  }, TRACKS, " (reshaped)" },
        { "view_2d", [](operands & o) { return ggml_v3_view_2d(o.ctx, o.m, 4, 2, 32, 16); }, GGML_V3_OP_VIEW, GGML_V3_TYPE_F32, { 4, 2, 1, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m }; }, { 16, 0 }, TRACKS, "m (view)" },
        { "set_2d", [](operands & o) { return ggml_v3_set_2d(o.ctx, o.m, o.v, 32, 0); }, GGML_V3_OP_SET, GGML_V3_TYPE_F32, { 8, 4, 1, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m, o.v }; }, { 32, 128, 128, 0, 0 }, TRACKS, "" },
        { "cont_2d", [](operands & o) { return ggml_v3_cont_2d(o.ctx, o.m, 16, 2); }, GGML_V3_OP_CONT, GGML_V3_TYPE_F32, { 16, 2, 1, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m }; }, {  }, NEVER, "m (cont)" },
        { "diag", [](operands & o) { return ggml_v3_diag(o.ctx, o.v); }, GGML_V3_OP_DIAG, GGML_V3_TYPE_F32, { 8, 8, 1, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.v }; }, {  }, TRACKS, "" },
        { "tanh", [](operands & o) { return ggml_v3_tanh(o.ctx, o.m); }, GGML_V3_OP_UNARY, GGML_V3_TYPE_F32, { 8, 4, 1, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m }; }, { GGML_V3_UNARY_OP_TANH }, TRACKS, "" },
        { "gelu_quick_inplace", [](operands & o) { return ggml_v3_gelu_quick_inplace(o.ctx, o.m); }, GGML_V3_OP_UNARY, GGML_V3_TYPE_F32, { 8, 4, 1, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m }; }, { GGML_V3_UNARY_OP_GELU_QUICK }, NEVER, "m (view)" },
        { "pool_1d", [](operands & o) { return ggml_v3_pool_1d(o.ctx, o.t3, GGML_V3_OP_POOL_AVG, 2, 2, 0); }, GGML_V3_OP_POOL_1D,
          GGML_V3_TYPE_F32, { 4, 4, 1, 1 }, [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.t3 }; }, { 1, 2, 2, 0 },
          REFUSES, "" },
        { "add_cast", [](operands & o) { return ggml_v3_add_cast(o.ctx, o.k, o.k, GGML_V3_TYPE_F32); }, GGML_V3_OP_ADD, GGML_V3_TYPE_F32, { 3, 4, 4, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.k, o.k }; }, {}, NEVER, "" },
        { "get_rel_pos", [](operands & o) { return ggml_v3_get_rel_pos(o.ctx, o.rel, 2, 2); }, GGML_V3_OP_GET_REL_POS, GGML_V3_TYPE_F16, { 4, 2, 2, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.rel }; }, {}, NEVER, "" },
        { "add_rel_pos", [](operands & o) { return ggml_v3_add_rel_pos(o.ctx, o.sq, o.rp, o.rp); }, GGML_V3_OP_ADD_REL_POS, GGML_V3_TYPE_F32, { 4, 4, 1, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.sq, o.rp, o.rp }; }, { 0 }, TRACKS, "" },
        { "add_rel_pos_inplace", [](operands & o) { return ggml_v3_add_rel_pos_inplace(o.ctx, o.sq, o.rp, o.rp); }, GGML_V3_OP_ADD_REL_POS, GGML_V3_TYPE_F32, { 4, 4, 1, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.sq, o.rp, o.rp }; }, { 1 }, NEVER, " (view)" },
        // the gradients of q, k and v at bytes 0, 48 and 128
        { "flash_attn_back", [](operands & o) { return ggml_v3_flash_attn_back(o.ctx, o.aq, o.ak, o.av, o.aq, true); }, GGML_V3_OP_FLASH_ATTN_BACK, GGML_V3_TYPE_F32, { 52, 1, 1, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.aq, o.ak, o.av, o.aq }; }, { 1 }, NEVER, "" },
        { "rope_back", [](operands & o) { return ggml_v3_rope_back(o.ctx, o.t3, o.pos, 8, 2, 0, 4096, 10000.0f, 0.5f, 0.0f, 1.0f, 32.0f, 1.0f, 0.0f, false); },
          GGML_V3_OP_ROPE_BACK, GGML_V3_TYPE_F32, { 8, 4, 2, 1 }, [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.t3, o.pos }; },
          { 0, 8, 2, 0, 4096, float_word(10000.0f), float_word(0.5f), 0, float_word(1.0f), float_word(32.0f), float_word(1.0f), 0, 0 }, NEVER, "" },
        { "map_custom2", [](operands & o) { return ggml_v3_map_custom2(o.ctx, o.m, o.m2, custom2, 2, (void *) (uintptr_t) 0x55); },
          GGML_V3_OP_MAP_CUSTOM2, GGML_V3_TYPE_F32, { 8, 4, 1, 1 }, [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m, o.m2 }; },
          { word_lo((uintptr_t) custom2), word_hi((uintptr_t) custom2), 2, 0, 0x55, 0 }, TRACKS, "" },
        { "map_custom3 on every thread", [](operands & o) { return ggml_v3_map_custom3(o.ctx, o.m, o.m2, o.m, custom3, GGML_V3_N_TASKS_MAX, nullptr); },
          GGML_V3_OP_MAP_CUSTOM3, GGML_V3_TYPE_F32, { 8, 4, 1, 1 }, [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m, o.m2, o.m }; },
          { word_lo((uintptr_t) custom3), word_hi((uintptr_t) custom3), GGML_V3_N_TASKS_MAX }, TRACKS, "" },
        { "map_custom2_inplace", [](operands & o) { return ggml_v3_map_custom2_inplace(o.ctx, o.m, o.m2, custom2, 1, nullptr); },
          GGML_V3_OP_MAP_CUSTOM2, GGML_V3_TYPE_F32, { 8, 4, 1, 1 }, [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m, o.m2 }; },
          { word_lo((uintptr_t) custom2), word_hi((uintptr_t) custom2), 1 }, NEVER, "m (view)" },
        { "map_custom1_f32", [](operands & o) { return ggml_v3_map_custom1_f32(o.ctx, o.m, custom1_f32); }, GGML_V3_OP_MAP_CUSTOM1_F32, GGML_V3_TYPE_F32, { 8, 4, 1, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m }; }, { word_lo((uintptr_t) custom1_f32), word_hi((uintptr_t) custom1_f32) }, TRACKS, "" },
        { "map_custom2_f32", [](operands & o) { return ggml_v3_map_custom2_f32(o.ctx, o.m, o.m2, custom2_f32); }, GGML_V3_OP_MAP_CUSTOM2_F32, GGML_V3_TYPE_F32, { 8, 4, 1, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m, o.m2 }; }, { word_lo((uintptr_t) custom2_f32), word_hi((uintptr_t) custom2_f32) }, TRACKS, "" },
        { "map_custom3_f32", [](operands & o) { return ggml_v3_map_custom3_f32(o.ctx, o.m, o.m2, o.v, custom3_f32); }, GGML_V3_OP_MAP_CUSTOM3_F32, GGML_V3_TYPE_F32, { 8, 4, 1, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m, o.m2, o.v }; }, { word_lo((uintptr_t) custom3_f32), word_hi((uintptr_t) custom3_f32) }, TRACKS, "" },
        { "map_custom3_inplace_f32", [](operands & o) { return ggml_v3_map_custom3_inplace_f32(o.ctx, o.m, o.m2, o.v, custom3_f32); }, GGML_V3_OP_MAP_CUSTOM3_F32, GGML_V3_TYPE_F32, { 8, 4, 1, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m, o.m2, o.v }; }, { word_lo((uintptr_t) custom3_f32), word_hi((uintptr_t) custom3_f32) }, NEVER, "m (view)" },
    };
    // The table is a function-local static, built on the first call and shared afterwards, so the
    // returned reference stays valid until the program ends.
    return all;
}

// The forms that differ from a row above only by their function, their
// in-place flag or their extents: one row each.
typedef ggml_v3_tensor * (*unary_form)(ggml_v3_context *, ggml_v3_tensor *);
// Both form types are plain function pointers. A library constructor fits directly, and a lambda
// fits as long as it captures nothing, which is how the "unary" and "unary_inplace" rows bind
// their operation number.
typedef ggml_v3_tensor * (*binary_form)(ggml_v3_context *, ggml_v3_tensor *, ggml_v3_tensor *);

// Makes a row for a constructor that takes m alone and keeps its shape. An in-place form made here
// is expected to have no gradient and the name "m (view)". In-place forms that do track one, such
// as scale_inplace, need a row written out in full.
ctor_case unary_row_case(const char * what, unary_form f, ggml_v3_op op, int32_t word, bool inplace) {
    std::vector<int32_t> params;
    // Only a UNARY node carries the number of its function in the first word. For DUP, SQR, SQRT
    // and LOG the word argument is ignored and the list stays empty, so all words are expected to
    // be 0.
    if (op == GGML_V3_OP_UNARY) {
        params.push_back(word);
    }
    // f is captured by value because the std::function is kept in the static table long after this
    // call has returned. A reference to the argument would dangle.
    return { what, [f](operands & o) { return f(o.ctx, o.m); }, op, GGML_V3_TYPE_F32, { 8, 4, 1, 1 },
             [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m }; }, params, inplace ? NEVER : TRACKS,
             inplace ? "m (view)" : "" };
}

// Makes a row for an in-place constructor on m and m2. There is no flag for a plain form: the
// expected NEVER and "m (view)" are fixed, so a constructor that returns a new tracked tensor
// would fail both checks.
ctor_case binary_row_case(const char * what, binary_form f, ggml_v3_op op) {
    return { what, [f](operands & o) { return f(o.ctx, o.m, o.m2); }, op, GGML_V3_TYPE_F32, { 8, 4, 1, 1 },
             [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m, o.m2 }; }, {}, NEVER, "m (view)" };
}

// Rows that are run just like those of cases(), to which the table test appends them. The view_4d
// row ends exactly at the end of its source: offset 16, a row of 16 bytes and one step each of 32,
// 64 and 128 make 256 bytes, the 64 floats of win.
const std::vector<ctor_case> & form_cases() {
    // The cont forms with explicit extents are NEVER here as in the first table, though plain cont
    // tracks a gradient. The reshape forms do track one, so the two families must not be given the
    // same rule when a row is copied.
    static const std::vector<ctor_case> all = {
        unary_row_case("abs_inplace", ggml_v3_abs_inplace, GGML_V3_OP_UNARY, GGML_V3_UNARY_OP_ABS, true),
        unary_row_case("sgn", ggml_v3_sgn, GGML_V3_OP_UNARY, GGML_V3_UNARY_OP_SGN, false),
        unary_row_case("sgn_inplace", ggml_v3_sgn_inplace, GGML_V3_OP_UNARY, GGML_V3_UNARY_OP_SGN, true),
        unary_row_case("neg", ggml_v3_neg, GGML_V3_OP_UNARY, GGML_V3_UNARY_OP_NEG, false),
        unary_row_case("neg_inplace", ggml_v3_neg_inplace, GGML_V3_OP_UNARY, GGML_V3_UNARY_OP_NEG, true),
        unary_row_case("step", ggml_v3_step, GGML_V3_OP_UNARY, GGML_V3_UNARY_OP_STEP, false),
        unary_row_case("step_inplace", ggml_v3_step_inplace, GGML_V3_OP_UNARY, GGML_V3_UNARY_OP_STEP, true),
        unary_row_case("tanh_inplace", ggml_v3_tanh_inplace, GGML_V3_OP_UNARY, GGML_V3_UNARY_OP_TANH, true),
        unary_row_case("elu", ggml_v3_elu, GGML_V3_OP_UNARY, GGML_V3_UNARY_OP_ELU, false),
        unary_row_case("elu_inplace", ggml_v3_elu_inplace, GGML_V3_OP_UNARY, GGML_V3_UNARY_OP_ELU, true),
        unary_row_case("gelu_inplace", ggml_v3_gelu_inplace, GGML_V3_OP_UNARY, GGML_V3_UNARY_OP_GELU, true),
        unary_row_case("gelu_quick", ggml_v3_gelu_quick, GGML_V3_OP_UNARY, GGML_V3_UNARY_OP_GELU_QUICK, false),
        unary_row_case("unary", [](ggml_v3_context * c, ggml_v3_tensor * a) { return ggml_v3_unary(c, a, GGML_V3_UNARY_OP_ELU); },
                       GGML_V3_OP_UNARY, GGML_V3_UNARY_OP_ELU, false),
        unary_row_case("unary_inplace", [](ggml_v3_context * c, ggml_v3_tensor * a) { return ggml_v3_unary_inplace(c, a, GGML_V3_UNARY_OP_SILU); },
                       GGML_V3_OP_UNARY, GGML_V3_UNARY_OP_SILU, true),
        unary_row_case("dup_inplace", ggml_v3_dup_inplace, GGML_V3_OP_DUP, 0, true),
        unary_row_case("sqr_inplace", ggml_v3_sqr_inplace, GGML_V3_OP_SQR, 0, true),
        unary_row_case("sqrt_inplace", ggml_v3_sqrt_inplace, GGML_V3_OP_SQRT, 0, true),
        unary_row_case("log_inplace", ggml_v3_log_inplace, GGML_V3_OP_LOG, 0, true),
        binary_row_case("sub_inplace", ggml_v3_sub_inplace, GGML_V3_OP_SUB),
        binary_row_case("mul_inplace", ggml_v3_mul_inplace, GGML_V3_OP_MUL),
        binary_row_case("div_inplace", ggml_v3_div_inplace, GGML_V3_OP_DIV),
        { "soft_max_back_inplace", [](operands & o) { return ggml_v3_soft_max_back_inplace(o.ctx, o.m, o.m2); }, GGML_V3_OP_SOFT_MAX_BACK, GGML_V3_TYPE_F32, { 8, 4, 1, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m, o.m2 }; }, {}, TRACKS_INPLACE, "m (view)" },
        { "acc_inplace", [](operands & o) { return ggml_v3_acc_inplace(o.ctx, o.m, o.v, 32, 128, 128, 4); }, GGML_V3_OP_ACC, GGML_V3_TYPE_F32, { 8, 4, 1, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m, o.v }; }, { 32, 128, 128, 4, 1 }, NEVER, "m (view)" },
        { "rms_norm_inplace", [](operands & o) { return ggml_v3_rms_norm_inplace(o.ctx, o.m, 1e-6f); }, GGML_V3_OP_RMS_NORM, GGML_V3_TYPE_F32, { 8, 4, 1, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m }; }, { float_word(1e-6f) }, NEVER, "m (view)" },
        { "diag_mask_zero_inplace", [](operands & o) { return ggml_v3_diag_mask_zero_inplace(o.ctx, o.sq, 1); }, GGML_V3_OP_DIAG_MASK_ZERO, GGML_V3_TYPE_F32, { 4, 4, 1, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.sq }; }, { 1 }, TRACKS_INPLACE, " (view)" },
        { "set", [](operands & o) { return ggml_v3_set(o.ctx, o.m, o.v, 32, 128, 128, 8); }, GGML_V3_OP_SET, GGML_V3_TYPE_F32, { 8, 4, 1, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m, o.v }; }, { 32, 128, 128, 8, 0 }, TRACKS, "" },
        { "set_inplace", [](operands & o) { return ggml_v3_set_inplace(o.ctx, o.m, o.v, 32, 128, 128, 8); }, GGML_V3_OP_SET, GGML_V3_TYPE_F32, { 8, 4, 1, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m, o.v }; }, { 32, 128, 128, 8, 1 }, TRACKS_INPLACE, "m (view)" },
        { "set_1d", [](operands & o) { return ggml_v3_set_1d(o.ctx, o.m, o.v, 64); }, GGML_V3_OP_SET, GGML_V3_TYPE_F32, { 8, 4, 1, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m, o.v }; }, { 32, 128, 128, 64, 0 }, TRACKS, "" },
        { "set_2d_inplace", [](operands & o) { return ggml_v3_set_2d_inplace(o.ctx, o.m, o.v, 32, 32); }, GGML_V3_OP_SET, GGML_V3_TYPE_F32, { 8, 4, 1, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m, o.v }; }, { 32, 128, 128, 32, 1 }, TRACKS_INPLACE, "m (view)" },
        { "cont_1d", [](operands & o) { return ggml_v3_cont_1d(o.ctx, o.m, 32); }, GGML_V3_OP_CONT, GGML_V3_TYPE_F32, { 32, 1, 1, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m }; }, {}, NEVER, "m (cont)" },
        { "cont_3d", [](operands & o) { return ggml_v3_cont_3d(o.ctx, o.t3, 4, 4, 4); }, GGML_V3_OP_CONT, GGML_V3_TYPE_F32, { 4, 4, 4, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.t3 }; }, {}, NEVER, " (cont)" },
        { "reshape_1d", [](operands & o) { return ggml_v3_reshape_1d(o.ctx, o.m, 32); }, GGML_V3_OP_RESHAPE, GGML_V3_TYPE_F32, { 32, 1, 1, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m }; }, {}, TRACKS, "m (reshaped)" },
        { "reshape_4d", [](operands & o) { return ggml_v3_reshape_4d(o.ctx, o.t3, 2, 4, 2, 4); }, GGML_V3_OP_RESHAPE, GGML_V3_TYPE_F32, { 2, 4, 2, 4 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.t3 }; }, {}, TRACKS, " (reshaped)" },
        { "view_4d", [](operands & o) { return ggml_v3_view_4d(o.ctx, o.win, 4, 2, 2, 2, 32, 64, 128, 16); }, GGML_V3_OP_VIEW, GGML_V3_TYPE_F32, { 4, 2, 2, 2 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.win }; }, { 16, 0 }, NEVER, " (view)" },
        { "map_unary_inplace_f32", [](operands & o) { return ggml_v3_map_unary_inplace_f32(o.ctx, o.m, unary_row); }, GGML_V3_OP_MAP_UNARY, GGML_V3_TYPE_F32, { 8, 4, 1, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m }; }, { word_lo((uintptr_t) unary_row), word_hi((uintptr_t) unary_row) }, NEVER, "m (view)" },
        { "map_binary_inplace_f32", [](operands & o) { return ggml_v3_map_binary_inplace_f32(o.ctx, o.m, o.m2, binary_row); }, GGML_V3_OP_MAP_BINARY, GGML_V3_TYPE_F32, { 8, 4, 1, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m, o.m2 }; }, { word_lo((uintptr_t) binary_row), word_hi((uintptr_t) binary_row) }, NEVER, "m (view)" },
        { "map_custom1_inplace_f32", [](operands & o) { return ggml_v3_map_custom1_inplace_f32(o.ctx, o.m, custom1_f32); }, GGML_V3_OP_MAP_CUSTOM1_F32, GGML_V3_TYPE_F32, { 8, 4, 1, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m }; }, { word_lo((uintptr_t) custom1_f32), word_hi((uintptr_t) custom1_f32) }, NEVER, "m (view)" },
        { "map_custom2_inplace_f32", [](operands & o) { return ggml_v3_map_custom2_inplace_f32(o.ctx, o.m, o.m2, custom2_f32); }, GGML_V3_OP_MAP_CUSTOM2_F32, GGML_V3_TYPE_F32, { 8, 4, 1, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m, o.m2 }; }, { word_lo((uintptr_t) custom2_f32), word_hi((uintptr_t) custom2_f32) }, NEVER, "m (view)" },
        { "map_custom1_inplace", [](operands & o) { return ggml_v3_map_custom1_inplace(o.ctx, o.m, custom1, 4, nullptr); }, GGML_V3_OP_MAP_CUSTOM1, GGML_V3_TYPE_F32, { 8, 4, 1, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m }; }, { word_lo((uintptr_t) custom1), word_hi((uintptr_t) custom1), 4 }, NEVER, "m (view)" },
        { "map_custom3_inplace", [](operands & o) { return ggml_v3_map_custom3_inplace(o.ctx, o.m, o.m2, o.v, custom3, 1, nullptr); }, GGML_V3_OP_MAP_CUSTOM3, GGML_V3_TYPE_F32, { 8, 4, 1, 1 },
          [](operands & o) { return std::vector<ggml_v3_tensor *>{ o.m, o.m2, o.v }; }, { word_lo((uintptr_t) custom3), word_hi((uintptr_t) custom3), 1 }, NEVER, "m (view)" },
    };
    // The caller takes begin() and end() from two separate calls, which works because both calls
    // return a reference to this one object.
    return all;
}

// The constructors that are compositions make no node of their own: the
// result's operation, type and shape, and the operations met following
// src[0] down to the kernel.
struct composed_case {
    const char * what;
    // Takes just a context, not an operands object: every composition needs input extents of its
    // own and makes its tensors inside the lambda.
    std::function<ggml_v3_tensor *(ggml_v3_context *)> make;
    ggml_v3_type type;
    // As in ctor_case, four extents are read, so four must be given.
    std::vector<int64_t> ne;
    // Begins with the operation of the result itself and ends with NONE, the operation of the
    // tensor that was created directly. Branches through src[1] and later sources are not part of
    // it.
    std::vector<ggml_v3_op> chain;
};

// Keeps the table rows short. Unused extents are passed as 1, so the 1-D convolution inputs and
// the top_k matrix can go through the same helper.
ggml_v3_tensor * tensor4(ggml_v3_context * ctx, ggml_v3_type type, int64_t n0, int64_t n1, int64_t n2, int64_t n3) {
    return ggml_v3_new_tensor_4d(ctx, type, n0, n1, n2, n3);
}

// The product's rows are [OW*OH*N] ([OL*N]) per output channel: the planes
// are put in [OW, OH, OC, N] ([OL, OC, N]) order by a permutation and a copy.
const std::vector<ggml_v3_op> k_conv_1d_chain = { GGML_V3_OP_CONT, GGML_V3_OP_PERMUTE, GGML_V3_OP_RESHAPE, GGML_V3_OP_MUL_MAT,
                                                  GGML_V3_OP_RESHAPE, GGML_V3_OP_IM2COL, GGML_V3_OP_NONE };
// Copied from the vector above, so this definition must stay below it. Objects at namespace scope
// in one source file are constructed in the order they are written, and a copy made earlier would
// read a vector that is not built yet.
const std::vector<ggml_v3_op> k_conv_2d_chain = k_conv_1d_chain;

// The extents follow (input + 2 * padding - dilation * (kernel - 1) - 1) / stride + 1, rounded
// down in the division. conv_1d: (100 + 2 - 4 - 1) / 2 + 1 = 49. conv_1d_ph pads by 5 / 2 = 2 and
// keeps 100. conv_2d without padding gives 32 - 2 - 1 + 1 = 30, the s1_ph form pads by 1 and keeps
// 32, and the sk_p0 form steps by the kernel size, 32 / 4 = 8.
const std::vector<composed_case> & composed_cases() {
    // Built on the first call, which comes from a test body. By then the chain vectors at
    // namespace scope, which are copied into the rows, have been constructed.
    static const std::vector<composed_case> all = {
        { "conv_1d", [](ggml_v3_context * c) { return ggml_v3_conv_1d(c, tensor4(c, GGML_V3_TYPE_F16, 5, 4, 16, 1), tensor4(c, GGML_V3_TYPE_F32, 100, 4, 2, 1), 2, 1, 1); },
          GGML_V3_TYPE_F32, { 49, 16, 2, 1 }, k_conv_1d_chain },
        { "conv_1d_ph", [](ggml_v3_context * c) { return ggml_v3_conv_1d_ph(c, tensor4(c, GGML_V3_TYPE_F16, 5, 4, 16, 1), tensor4(c, GGML_V3_TYPE_F32, 100, 4, 1, 1), 1, 1); },
          GGML_V3_TYPE_F32, { 100, 16, 1, 1 }, k_conv_1d_chain },
        { "conv_2d", [](ggml_v3_context * c) { return ggml_v3_conv_2d(c, tensor4(c, GGML_V3_TYPE_F16, 3, 3, 4, 8), tensor4(c, GGML_V3_TYPE_F32, 32, 32, 4, 2), 1, 1, 0, 0, 1, 1); },
          GGML_V3_TYPE_F32, { 30, 30, 8, 2 }, k_conv_2d_chain },
        { "conv_2d_s1_ph", [](ggml_v3_context * c) { return ggml_v3_conv_2d_s1_ph(c, tensor4(c, GGML_V3_TYPE_F16, 3, 3, 4, 8), tensor4(c, GGML_V3_TYPE_F32, 32, 32, 4, 2)); },
          GGML_V3_TYPE_F32, { 32, 32, 8, 2 }, k_conv_2d_chain },
        { "conv_2d_sk_p0", [](ggml_v3_context * c) { return ggml_v3_conv_2d_sk_p0(c, tensor4(c, GGML_V3_TYPE_F16, 4, 4, 4, 8), tensor4(c, GGML_V3_TYPE_F32, 32, 32, 4, 2)); },
          GGML_V3_TYPE_F32, { 8, 8, 8, 2 }, k_conv_2d_chain },
        { "top_k", [](ggml_v3_context * c) { return ggml_v3_top_k(c, tensor4(c, GGML_V3_TYPE_F32, 5, 3, 1, 1), 2); },
          GGML_V3_TYPE_I32, { 2, 3, 1, 1 }, { GGML_V3_OP_VIEW, GGML_V3_OP_ARGSORT, GGML_V3_OP_NONE } },
    };
    return all;
}

} // namespace

// Checks the lookup functions at a few places of the vocabulary. A name table that has slipped
// against the enum by one entry would show up here as a wrong string.
TEST(V3Vocabulary, NumbersNamesAndSymbols) {
    EXPECT_STREQ(ggml_v3_op_name(GGML_V3_OP_ARGSORT), "ARGSORT");
    EXPECT_STREQ(ggml_v3_op_name(GGML_V3_OP_WIN_PART), "WIN_PART");
    EXPECT_STREQ(ggml_v3_op_name(GGML_V3_OP_CROSS_ENTROPY_LOSS_BACK), "CROSS_ENTROPY_LOSS_BACK");
    // The comparison is byte by byte. The last hex escape ends before the x because x is not a hex
    // digit; a letter from a to f in its place would be taken into the escape.
    EXPECT_STREQ(ggml_v3_op_symbol(GGML_V3_OP_SQRT), "\xe2\x88\x9ax");
    // After C++ unescaping the expected symbol has five characters, and the backslash before the >
    // is one of them.
    EXPECT_STREQ(ggml_v3_op_symbol(GGML_V3_OP_CPY), "x-\\>y");
    EXPECT_STREQ(ggml_v3_unary_op_name(GGML_V3_UNARY_OP_SILU), "SILU");
    // The number itself is fixed, not just the name. An operation inserted or removed before this
    // one shifts it and fails here.
    EXPECT_EQ((int) GGML_V3_OP_FLASH_ATTN, 54);
    // A second anchor further up. If this one fails while FLASH_ATTN still matches, the change to
    // the enum lies between the two.
    EXPECT_EQ((int) GGML_V3_OP_MAP_CUSTOM3, 69);
    v3_context ctx(1 << 16);
    ggml_v3_tensor * a = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 4);
    // For a UNARY node the description is the name of the function in its parameter word. For
    // another operation, such as the MUL_MAT below, it is the name of the operation.
    EXPECT_STREQ(ggml_v3_op_desc(ggml_v3_gelu(ctx, a)), "GELU");
    EXPECT_STREQ(ggml_v3_op_desc(ggml_v3_mul_mat(ctx, a, a)), "MUL_MAT");
}

// Runs every row of both tables twice, without and with gradients, and compares each part of the
// node the constructor returns. The operation, extents, sources and words must be the same in both
// runs; only the expectation for grad changes.
TEST(V3Constructors, Table) {
    // A copy, because the tables are returned as const references to shared objects and must not
    // grow when the rows of form_cases() are appended.
    std::vector<ctor_case> all = cases();
    all.insert(all.end(), form_cases().begin(), form_cases().end());
    for (bool grads : { false, true }) {
        for (const ctor_case & c : all) {
            // These constructors stop the process when an operand has a gradient, which would end
            // the whole test program and not just this row. The death test below covers that path
            // for some of them.
            if (grads && c.grad == REFUSES) {
                continue;
            }
            // Names the row and the run in every failure message of this pass. Without it a failed
            // "dimension 1" could not be traced to a row.
            SCOPED_TRACE(std::string(c.what) + (grads ? " with gradients" : ""));
            // A new context for each row and run, so no parameter mark or tensor is left over from
            // the previous one. It is declared before the operands because their tensors live in
            // it.
            v3_context ctx(1 << 20);
            operands o(ctx, grads);
            ggml_v3_tensor * r = c.make(o);
            // The fatal form is needed because the lines below read through r. It leaves the test
            // body at once, so the remaining rows are not run after such a failure.
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->op, c.op);
            EXPECT_EQ(r->type, c.type);
            for (int i = 0; i < 4; i++) {
                EXPECT_EQ(r->ne[i], c.ne[i]) << "dimension " << i;
            }
            // Must be given the same object as make. A second operands object would hold equal
            // tensors at other addresses, and the pointer comparison would fail.
            const std::vector<ggml_v3_tensor *> srcs = c.srcs(o);
            // Goes through all source slots, not just the listed ones, so that a source too many
            // fails as well. soft_max without a mask, for instance, must leave src[1] null.
            for (int i = 0; i < GGML_V3_MAX_SRC; i++) {
                EXPECT_EQ(r->src[i], i < (int) srcs.size() ? srcs[i] : nullptr) << "source " << i;
            }
            for (int i = 0; i < 16; i++) {
                // Words beyond the list must be 0, which also catches a constructor that leaves
                // them unset. It makes { 0 } and {} the same expectation: the 0 in the mul_mat row
                // is there for the reader.
                EXPECT_EQ(r->op_params[i], i < (int) c.params.size() ? c.params[i] : 0) << "word " << i;
            }
            // Without gradients this is false for every row, so a constructor that adds a gradient
            // when no operand has one fails in the first run.
            const bool want_grad = grads && (c.grad == TRACKS || c.grad == TRACKS_INPLACE);
            // Compares both ways: a missing gradient and an unwanted one are both failures. The
            // rows marked NEVER are tested by the second.
            EXPECT_EQ(r->grad != nullptr, want_grad);
            if (r->grad != nullptr) {
                // A gradient has the type and the shape of its own node, not of an operand. For
                // sum that means a single element although m is [8, 4].
                EXPECT_EQ(r->grad->type, r->type);
                EXPECT_TRUE(ggml_v3_are_same_shape(r->grad, r));
            }
            // Names are compared whole, so a result that should stay unnamed must have an empty
            // string here.
            EXPECT_STREQ(r->name, c.name);
        }
    }
}

// Checks compositions by their outside, type and extents, and by their structure, the operations
// passed on the way down. An implementation with the right shape but another order of steps fails
// on the chain.
TEST(V3Constructors, Compositions) {
    for (const composed_case & c : composed_cases()) {
        SCOPED_TRACE(c.what);
        v3_context ctx(1 << 20, true);
        ggml_v3_tensor * r = c.make(ctx);
        EXPECT_EQ(r->type, c.type);
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(r->ne[i], c.ne[i]) << "dimension " << i;
        }
        std::vector<ggml_v3_op> chain;
        // Follows the first source until there is none. In a convolution this leads from the
        // product to the reshaped IM2COL node and on to the kernel, which is the first source of
        // IM2COL; the data tensor hangs on src[1] and is not visited.
        for (const ggml_v3_tensor * t = r; t != nullptr; t = t->src[0]) {
            chain.push_back(t->op);
        }
        // The vectors are compared as a whole, so an extra step at any place fails too, not just a
        // changed one.
        EXPECT_EQ(chain, c.chain);
    }
    // the view of top_k keeps the strides of the sorted rows
    v3_context ctx(1 << 20, true);
    // Rows of 5 values with the first 2 indices taken: the result is a [2, 3] view into the [5, 3]
    // indices that ARGSORT yields.
    ggml_v3_tensor * k = ggml_v3_top_k(ctx, ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 5, 3), 2);
    EXPECT_EQ(k->nb[1], k->src[0]->nb[1]);
    // The step between rows is 5 * 4 = 20 bytes, not the 2 * 4 = 8 of a packed [2, 3] tensor. Code
    // that reads the result as one packed block would run into the third index of the first row.
    EXPECT_EQ(k->nb[1], 5 * sizeof(int32_t));
}

// b repeats onto a without gradients (with them both must have one shape).
TEST(V3Constructors, BroadcastAdd) {
    v3_context ctx(1 << 16);
    operands o(ctx, false);
    ggml_v3_tensor * r = ggml_v3_add(ctx, o.m, o.v);
    // The vector itself is the second source. No REPEAT node is put in between, so the repetition
    // over the 4 rows of m is left to the ADD operation.
    EXPECT_EQ(r->src[1], o.v);
    EXPECT_EQ(r->ne[1], 4);
    EXPECT_EQ(r->grad, nullptr);
}

TEST(V3Constructors, SetParamAndMaskedSoftMax) {
    v3_context ctx(1 << 16);
    ggml_v3_tensor * w = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 4, 2);
    // The name must be set before ggml_v3_set_param, since the name of the gradient, checked
    // below, is made from the name the tensor has at that moment.
    ggml_v3_set_name(w, "w");
    ggml_v3_set_param(ctx, w);
    EXPECT_TRUE(w->is_param);
    // Fatal, as the next line reads the name through this pointer.
    ASSERT_NE(w->grad, nullptr);
    EXPECT_STREQ(w->grad->name, "w (grad)");
    // a [32, 1] mask on a [32, 8] input is accepted
    ggml_v3_tensor * a = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 32, 8);
    // One row of 32 for an input with 8 rows. The mask has to match the first extent and is
    // repeated over the rows; the death test has the opposite case, a mask of 3 values for rows of
    // 8.
    ggml_v3_tensor * mask = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 32, 1);
    // The call must pass its assertions, and the node must hold no more than the input and the
    // mask: src[2] stays empty.
    EXPECT_EQ(ggml_v3_soft_max_ext(ctx, a, mask, 1.0f)->src[2], nullptr);
}

// A VIEW node keeps its byte offset in two words, low half first.
TEST(V3Constructors, ViewOffsetWords) {
    v3_context ctx(1 << 16, true);
    // 2^20 * 2^13 = 2^33 bytes, far more than the 64 KiB context has room for. The tensor can
    // exist because the context was opened with the second argument true, and nothing here reads
    // its data.
    ggml_v3_tensor * big = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_I8, 1 << 20, 1 << 13);
    // The offset 2^32 is the smallest that no longer fits into one word. The cast comes before the
    // shift because shifting an int by 32 is undefined.
    ggml_v3_tensor * v = ggml_v3_view_1d(ctx, big, 16, (size_t) 1 << 32);
    // 2^32 has a low half of 0 and a high half of 1. An offset cut to 32 bits would leave 0 in
    // both words and point at the start of the source.
    EXPECT_EQ(v->op_params[0], 0);
    EXPECT_EQ(v->op_params[1], 1);
    // The node also holds the offset undivided, and both forms have to agree.
    EXPECT_EQ(v->view_offs, (size_t) 1 << 32);
}

// In this form the candidate matrices are passed as an array with a count, and the indices come
// before the input. The test fixes where each argument ends up in the node.
TEST(V3Constructors, OldFormMulMatId) {
    v3_context ctx(1 << 20);
    // Eight is the largest count accepted. The assertion asks for at most GGML_V3_MAX_SRC - 2
    // because two source slots go to ids and b, and the death test shows that 9 is refused.
    ggml_v3_tensor * as[8];
    for (int i = 0; i < 8; i++) {
        as[i] = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 16, 6);
    }
    ggml_v3_tensor * b = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 16, 5);
    // Two indices for each of the 5 rows of b. The call selects entry 1 of each pair, the last
    // valid one.
    ggml_v3_tensor * ids = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_I32, 2, 5);
    ggml_v3_tensor * r = ggml_v3_mul_mat_id(ctx, as, 8, ids, 1, b);
    EXPECT_EQ(r->op, GGML_V3_OP_MUL_MAT_ID);
    // The shape is that of a product of one candidate with b: 6 from the rows of the [16, 6]
    // candidate and 5 from the rows of b. The shared extent 16 drops out.
    EXPECT_EQ(r->ne[0], 6);
    EXPECT_EQ(r->ne[1], 5);
    EXPECT_EQ(r->src[0], ids);
    EXPECT_EQ(r->src[1], b);
    for (int i = 0; i < 8; i++) {
        // The candidates follow ids and b, so candidate i is found at src[2 + i]. Code that reads
        // the node must add the 2.
        EXPECT_EQ(r->src[2 + i], as[i]);
    }
    // The first word is the entry used in each group of ids, the second the number of candidates,
    // which tells how many of the slots from src[2] on are filled.
    EXPECT_EQ(r->op_params[0], 1);
    EXPECT_EQ(r->op_params[1], 8);
}

// Each case breaks one precondition and must stop with the text of exactly that assertion. The
// view case has rows of 32 bytes 40 apart: the fourth starts at 120 and ends at 152, past the 128
// bytes of m. The offset and the stride of 2^31 are one more than INT32_MAX. The rope case gives 3
// positions for an extent of 2.
TEST(V3ConstructorsDeathTest, AssertionTexts) {
    // text is a regular expression, so the brackets and parentheses of an assertion are escaped.
    // In "set_param twice" the first call is valid and the second one stops. The cases with a
    // gradient mark m themselves, as the operands are built without gradients.
    const struct { const char * what; std::function<void(operands &)> call; const char * text; } cases[] = {
        { "broadcast", [](operands & o) { ggml_v3_add(o.ctx, o.v, o.m); }, "ggml_v3_can_repeat\\(b, a\\)" },
        { "acc offset 2^31", [](operands & o) { ggml_v3_acc(o.ctx, o.m, o.v, 32, 128, 128, (size_t) 1 << 31); },
          "offset <= INT32_MAX" },
        { "set stride 2^31", [](operands & o) { ggml_v3_set_2d(o.ctx, o.m, o.v, (size_t) 1 << 31, 0); }, "nb1 <= INT32_MAX" },
        { "view past the source", [](operands & o) { ggml_v3_view_2d(o.ctx, o.m, 8, 4, 40, 0); }, "view_within_owner\\(result\\)" },
        { "mul_mat", [](operands & o) { ggml_v3_mul_mat(o.ctx, o.m, o.sq); }, "ggml_v3_can_mul_mat\\(a, b\\)" },
        { "unary op of ADD", [](operands & o) { ggml_v3_get_unary_op(ggml_v3_add(o.ctx, o.m, o.m2)); },
          "tensor->op == GGML_V3_OP_UNARY" },
        { "set_param twice", [](operands & o) { ggml_v3_set_param(o.ctx, o.m); ggml_v3_set_param(o.ctx, o.m); },
          "tensor->grad == NULL" },
        { "soft_max mask rows", [](operands & o) { ggml_v3_soft_max_ext(o.ctx, o.m, o.rows, 1.0f); },
          "ggml_v3_can_repeat_rows\\(mask, a\\)" },
        { "soft_max 3-D mask", [](operands & o) { ggml_v3_soft_max_ext(o.ctx, o.t3, o.t3, 1.0f); }, "mask->ne\\[2\\] == 1" },
        { "rope positions", [](operands & o) { ggml_v3_rope_inplace(o.ctx, o.t3, o.rows, 8, 0, 0); }, "a->ne\\[2\\] == b->ne\\[0\\]" },
        { "mul_mat_id candidates", [](operands & o) {
              // The same matrix nine times is enough, because it is the count that is refused.
              ggml_v3_tensor * as[9] = { o.m, o.m, o.m, o.m, o.m, o.m, o.m, o.m, o.m };
              // The 4 index rows agree with the 4 rows of m2, so the count is the one thing wrong
              // with this call.
              ggml_v3_tensor * ids = ggml_v3_new_tensor_2d(o.ctx, GGML_V3_TYPE_I32, 1, 4);
              ggml_v3_mul_mat_id(o.ctx, as, 9, ids, 0, o.m2);
          }, "n_as > 0 && n_as <= GGML_V3_MAX_SRC - 2" },
        { "norm with gradient", [](operands & o) { ggml_v3_set_param(o.ctx, o.m); ggml_v3_group_norm(o.ctx, o.m, 2); }, "false" },
        { "mean with gradient", [](operands & o) { ggml_v3_set_param(o.ctx, o.m); ggml_v3_mean(o.ctx, o.m); }, "false" },
        { "clamp with gradient", [](operands & o) { ggml_v3_set_param(o.ctx, o.m); ggml_v3_clamp(o.ctx, o.m, 0, 1); }, "false" },
        { "argmax of a 3-D tensor", [](operands & o) { ggml_v3_argmax(o.ctx, o.t3); }, "ggml_v3_is_matrix\\(a\\)" },
        { "im2col stride 0", [](operands & o) { ggml_v3_im2col(o.ctx, o.k, o.m, 0, 0, 1, 0, 1, 0, false); }, "s0 > 0" },
        { "group_norm of 0 groups", [](operands & o) { ggml_v3_group_norm(o.ctx, o.t3, 0); }, "n_groups >= 1" },
        { "win_part of size 0", [](operands & o) { ggml_v3_win_part(o.ctx, o.t3, 0); }, "w > 0" },
    };
    for (const auto & c : cases) {
        // Tells the cases apart in a failure message, which matters for the three that share the
        // text "false".
        SCOPED_TRACE(c.what);
        // Context and operands are built inside the statement, so each case starts from unmarked
        // tensors.
        EXPECT_ASSERT_DEATH(
            {
                v3_context ctx(1 << 20);
                operands o(ctx, false);
                c.call(o);
            },
            std::string("GGML_V3_ASSERT: ggml:[0-9]+: ") + c.text);
    }
}

// Empty operands: the broadcast and product checks answer without dividing
// by an empty size.
TEST(V3Constructors, EmptyOperands) {
    v3_context ctx(1 << 16);
    ggml_v3_tensor * e = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 0, 4);
    ggml_v3_tensor * e2 = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 0, 4);
    // Both tensors have a first extent of 0. A repeat check that took one extent modulo the other
    // would divide by zero here; reaching ADD shows that the empty case is decided before that.
    EXPECT_EQ(ggml_v3_add(ctx, e, e2)->op, GGML_V3_OP_ADD);
    ggml_v3_tensor * no_rows = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 4, 0);
    ggml_v3_tensor * no_rows2 = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 3, 0);
    // The extent the operands share is 0, but the result [4, 3] is made of their first extents and
    // is not empty. A computed result would have 12 elements although there is nothing to sum up.
    ggml_v3_tensor * op = ggml_v3_out_prod(ctx, no_rows, no_rows2);
    EXPECT_EQ(op->ne[0], 4);
    EXPECT_EQ(op->ne[1], 3);
    // The first extents agree (2 and 2), so the decision falls on the third: 1 in x against 0 in
    // w. Taking the remainder by 0 would end in an arithmetic fault, and the test asks for the
    // regular assertion text.
    ggml_v3_tensor * w = ggml_v3_new_tensor_3d(ctx, GGML_V3_TYPE_F32, 2, 3, 0);
    ggml_v3_tensor * x = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 2, 2);
    EXPECT_ASSERT_DEATH(ggml_v3_mul_mat(ctx, w, x), "GGML_V3_ASSERT: ggml:[0-9]+: ggml_v3_can_mul_mat\\(a, b\\)");
}

// The views the legacy evaluators make of their key/value memory lie inside
// it and are accepted.
TEST(V3Constructors, CacheViewsStayInside) {
    const int n_embd = 64, n_ctx = 32, n_layer = 2, n_head = 4;
    v3_context ctx(1 << 20);
    // 64 * 32 * 2 = 4096 F16 values, 8192 bytes, 4096 for each layer. The first factor is widened
    // so that the product is formed in 64 bits.
    ggml_v3_tensor * kv = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F16, (int64_t) n_embd * n_ctx * n_layer);
    // 2 bytes for F16. As es is a size_t and comes first, the offset products below are formed in
    // size_t as well.
    const size_t es = ggml_v3_element_size(kv);
    for (int il = 0; il < n_layer; il++) {
        // An empty memory, a partly filled one and one with a single place left. Each of the three
        // runs for both layers, and the second layer is the one whose views reach the end of kv.
        for (int n_past : { 0, 7, n_ctx - 1 }) {
            // The number of new positions that just fills the context: 32, 25 and 1, so no view is
            // empty and each ends on its limit.
            const int N = n_ctx - n_past;
            // Keys are stored position after position. For il = 1 and n_past = 7 the offset is 2 *
            // 64 * (32 + 7) = 4992 and the view has 25 * 64 * 2 = 3200 bytes, which ends at 8192,
            // the last byte of kv. A bounds check that is strict by one would refuse it.
            ggml_v3_tensor * k = ggml_v3_view_1d(ctx, kv, (int64_t) N * n_embd, es * n_embd * ((size_t) il * n_ctx + n_past));
            EXPECT_EQ(k->view_src, kv);
            // Values are stored the other way round, one row of n_ctx places for each of the 64
            // components. For il = 1 and n_past = 7 the view starts at 4096 + 14 = 4110, its last
            // row at 4110 + 63 * 64 = 8142, and 25 * 2 = 50 more bytes end at 8192. Counting 64
            // full rows from the offset would overshoot by 14.
            ggml_v3_tensor * v = ggml_v3_view_2d(ctx, kv, N, n_embd, es * n_ctx, es * n_embd * n_ctx * il + es * n_past);
            EXPECT_EQ(v->ne[1], n_embd);
            // Reads the stored keys as [16, 4, n_past + 1], heads split out, from the start of the
            // layer. With n_past = 31 it covers 32 * 128 = 4096 bytes, the whole layer and nothing
            // of the next.
            ggml_v3_tensor * k3 = ggml_v3_view_3d(ctx, kv, n_embd / n_head, n_head, n_past + 1, es * n_embd / n_head,
                                                  es * n_embd, es * n_embd * n_ctx * il);
            EXPECT_EQ(k3->ne[2], n_past + 1);
        }
    }
}
