// Second-generation constructors, graphs and compute: each constructor's
// result shape, view and gradient rules and parameter tensors through a
// table of cases; the assertions that refuse bad shapes; the planner's task
// counts and work sizes (with the GPU hand-off through a fake offload);
// graph capacity; bitwise equal results for 1 to 16 threads; the
// element-wise and unary kernels against numpy; the report and the
// Graphviz drawing (checked by dot); the checks v1 makes alike in
// ../v1v2-core/v1v2-graph-cases.h.

#include "test-v2-util.h"
#include "../v1v2-core/v1v2-graph-cases.h"

#include "ggml-v2-graph.h"
#include "ggml-v2-kernels.h"
#include "ggml-v2-ops.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

using namespace lantern_test;

namespace {

// a: F32 {4, 3} without gradient; g: F32 {4, 3} with one.
const ctor_case<gen_v2> k_ctor_cases[] = {
    { "add", [](auto c, auto a, auto, auto) { return ggml_v2_add(c, a, a); },
      { GGML_V2_OP_ADD, GGML_V2_TYPE_F32, 2, { 4, 3, 1, 1 }, false, false } },
    { "add with grad", [](auto c, auto a, auto g, auto) { return ggml_v2_add(c, a, g); },
      { GGML_V2_OP_ADD, GGML_V2_TYPE_F32, 2, { 4, 3, 1, 1 }, false, true } },
    { "add_inplace with grad", [](auto c, auto, auto g, auto v) { *v = g; return ggml_v2_add_inplace(c, g, g); },
      { GGML_V2_OP_ADD, GGML_V2_TYPE_F32, 2, { 4, 3, 1, 1 }, true, false } },
    { "mul", [](auto c, auto, auto g, auto) { return ggml_v2_mul(c, g, g); },
      { GGML_V2_OP_MUL, GGML_V2_TYPE_F32, 2, { 4, 3, 1, 1 }, false, true } },
    { "neg_inplace", [](auto c, auto a, auto, auto v) { *v = a; return ggml_v2_neg_inplace(c, a); },
      { GGML_V2_OP_NEG, GGML_V2_TYPE_F32, 2, { 4, 3, 1, 1 }, true, false } },
    { "gelu", [](auto c, auto, auto g, auto) { return ggml_v2_gelu(c, g); },
      { GGML_V2_OP_GELU, GGML_V2_TYPE_F32, 2, { 4, 3, 1, 1 }, false, true } },
    { "add1", [](auto c, auto a, auto, auto) { return ggml_v2_add1(c, a, ggml_v2_new_f32(c, 1.0f)); },
      { GGML_V2_OP_ADD1, GGML_V2_TYPE_F32, 2, { 4, 3, 1, 1 }, false, false } },
    { "scale_inplace", [](auto c, auto a, auto, auto v) { *v = a; return ggml_v2_scale_inplace(c, a, ggml_v2_new_f32(c, 2.0f)); },
      { GGML_V2_OP_SCALE, GGML_V2_TYPE_F32, 2, { 4, 3, 1, 1 }, true, false } },
    { "sum", [](auto c, auto, auto g, auto) { return ggml_v2_sum(c, g); },
      { GGML_V2_OP_SUM, GGML_V2_TYPE_F32, 1, { 1, 1, 1, 1 }, false, true } },
    { "sum_rows", [](auto c, auto a, auto, auto) { return ggml_v2_sum_rows(c, a); },
      { GGML_V2_OP_SUM_ROWS, GGML_V2_TYPE_F32, 2, { 1, 3, 1, 1 }, false, false } },
    { "mean", [](auto c, auto a, auto, auto) { return ggml_v2_mean(c, a); },
      { GGML_V2_OP_MEAN, GGML_V2_TYPE_F32, 2, { 1, 3, 1, 1 }, false, false } },
    { "repeat", [](auto c, auto a, auto, auto) {
          // The source is a view of two elements, which goes twice across and three times down
          // into {4, 3}. A source of the target's own shape would not do, as ggml_v2_repeat can
          // then return it without recording an operation.
          return ggml_v2_repeat(c, ggml_v2_view_1d(c, a, 2, 0), a); },
      { GGML_V2_OP_REPEAT, GGML_V2_TYPE_F32, 2, { 4, 3, 1, 1 }, false, false } },
    { "norm_inplace of a gradient holder", [](auto c, auto, auto g, auto v) { *v = g; return ggml_v2_norm_inplace(c, g); },
      { GGML_V2_OP_NORM, GGML_V2_TYPE_F32, 2, { 4, 3, 1, 1 }, true, false } },
    { "mul_mat", [](auto c, auto a, auto g, auto) { return ggml_v2_mul_mat(c, a, g); },
      { GGML_V2_OP_MUL_MAT, GGML_V2_TYPE_F32, 2, { 3, 3, 1, 1 }, false, true } },
    { "cpy", [](auto c, auto a, auto g, auto v) { *v = g; return ggml_v2_cpy(c, a, g); },
      { GGML_V2_OP_CPY, GGML_V2_TYPE_F32, 2, { 4, 3, 1, 1 }, true, true } },
    { "cpy_inplace", [](auto c, auto a, auto g, auto v) { *v = g; return ggml_v2_cpy_inplace(c, a, g); },
      { GGML_V2_OP_CPY, GGML_V2_TYPE_F32, 2, { 4, 3, 1, 1 }, true, false } },
    { "cont", [](auto c, auto a, auto, auto) { return ggml_v2_cont(c, ggml_v2_transpose(c, a)); },
      { GGML_V2_OP_CONT, GGML_V2_TYPE_F32, 2, { 3, 4, 1, 1 }, false, false } },
    { "reshape_3d", [](auto c, auto, auto g, auto v) { *v = g; return ggml_v2_reshape_3d(c, g, 2, 2, 3); },
      { GGML_V2_OP_RESHAPE, GGML_V2_TYPE_F32, 3, { 2, 2, 3, 1 }, true, true } },
    { "reshape", [](auto c, auto a, auto, auto v) { *v = a; return ggml_v2_reshape(c, a, ggml_v2_new_tensor_1d(c, GGML_V2_TYPE_F32, 12)); },
      { GGML_V2_OP_RESHAPE, GGML_V2_TYPE_F32, 1, { 12, 1, 1, 1 }, true, false } },
    { "transpose", [](auto c, auto a, auto, auto v) { *v = a; return ggml_v2_transpose(c, a); },
      { GGML_V2_OP_TRANSPOSE, GGML_V2_TYPE_F32, 2, { 3, 4, 1, 1 }, true, false } },
    { "get_rows", [](auto c, auto a, auto, auto) { return ggml_v2_get_rows(c, a, ggml_v2_new_tensor_1d(c, GGML_V2_TYPE_I32, 5)); },
      { GGML_V2_OP_GET_ROWS, GGML_V2_TYPE_F32, 2, { 4, 5, 1, 1 }, false, false } },
    { "get_rows_back", [](auto c, auto a, auto, auto) {
          // Three indices match the three rows of a. The expected shape {4, 9} is that of the last
          // argument, which is there to give the result its size.
          return ggml_v2_get_rows_back(c, a, ggml_v2_new_tensor_1d(c, GGML_V2_TYPE_I32, 3), ggml_v2_new_tensor_2d(c, GGML_V2_TYPE_F32, 4, 9)); },
      { GGML_V2_OP_GET_ROWS_BACK, GGML_V2_TYPE_F32, 2, { 4, 9, 1, 1 }, false, false } },
    { "diag", [](auto c, auto a, auto, auto) { return ggml_v2_diag(c, ggml_v2_view_1d(c, a, 4, 0)); },
      { GGML_V2_OP_DIAG, GGML_V2_TYPE_F32, 2, { 4, 4, 1, 1 }, false, false } },
    { "diag_mask_inf_inplace keeps a gradient", [](auto c, auto, auto g, auto v) { *v = g; return ggml_v2_diag_mask_inf_inplace(c, g, 1); },
      { GGML_V2_OP_DIAG_MASK_INF, GGML_V2_TYPE_F32, 2, { 4, 3, 1, 1 }, true, true } },
    { "soft_max", [](auto c, auto, auto g, auto) { return ggml_v2_soft_max(c, g); },
      { GGML_V2_OP_SOFT_MAX, GGML_V2_TYPE_F32, 2, { 4, 3, 1, 1 }, false, true } },
    { "rope_inplace", [](auto c, auto, auto g, auto v) { *v = g; return ggml_v2_rope_inplace(c, g, 0, 2, 0); },
      { GGML_V2_OP_ROPE, GGML_V2_TYPE_F32, 2, { 4, 3, 1, 1 }, true, false } },
    { "rope", [](auto c, auto, auto g, auto) { return ggml_v2_rope(c, g, 0, 4, 2); },
      { GGML_V2_OP_ROPE, GGML_V2_TYPE_F32, 2, { 4, 3, 1, 1 }, false, true } },
    { "alibi", [](auto c, auto a, auto, auto v) { *v = a; return ggml_v2_alibi(c, a, 0, 2); },
      { GGML_V2_OP_ALIBI, GGML_V2_TYPE_F32, 2, { 4, 3, 1, 1 }, true, false } },
    { "conv_1d_2s", [](auto c, auto, auto, auto) {
          // A kernel of width 3 with 5 channels and 7 filters runs over 9 samples of 5 channels.
          // With a stride of two the result has 9 / 2 = 4 samples, rounded down, for 7 filters.
          return ggml_v2_conv_1d_2s(c, ggml_v2_new_tensor_3d(c, GGML_V2_TYPE_F16, 3, 5, 7), ggml_v2_new_tensor_2d(c, GGML_V2_TYPE_F32, 9, 5)); },
      { GGML_V2_OP_CONV_1D_2S, GGML_V2_TYPE_F32, 2, { 4, 7, 1, 1 }, false, false } },
    { "flash_attn", [](auto c, auto a, auto, auto) { return ggml_v2_flash_attn(c, a, a, a, true); },
      { GGML_V2_OP_FLASH_ATTN, GGML_V2_TYPE_F32, 4, { 4, 3, 1, 1 }, false, false } },
    { "map_unary", [](auto c, auto, auto g, auto) { return ggml_v2_map_unary_f32(c, g, nullptr); },
      { GGML_V2_OP_MAP_UNARY, GGML_V2_TYPE_F32, 2, { 4, 3, 1, 1 }, false, true } },
};

class V2Constructors : public testing::TestWithParam<ctor_case<gen_v2>> {};

// A case lists operation, type, dimensions and shape, then whether the result shares data with the
// tensor stored through v, then whether it has a gradient. In-place add, norm, rope and cpy on g
// come out without a gradient, while diag_mask_inf_inplace, plain cpy and reshape_3d share data
// and keep one. Both flags therefore have to be set by hand for a new case.
TEST_P(V2Constructors, EachResultHasItsShapeViewAndGradientRule) {
    expect_ctor_result<gen_v2>(GetParam());
}

// ValuesIn turns the rows into separate tests named by ctor_case_name, so a failing constructor is
// reported under its own name and the other rows still run.
INSTANTIATE_TEST_SUITE_P(Table, V2Constructors, testing::ValuesIn(k_ctor_cases), ctor_case_name<gen_v2>);

TEST(V2Constructors, ParameterTensorsCarryTheOperationsNumbers) {
    v2_context ctx(1 << 20);
    ggml_v2_tensor * a = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 16, 4);
    ggml_v2_tensor * b = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 8);

    // The call names one stride, 64, and a byte offset of 12, which is three floats into a. The
    // two strides it leaves out are filled in from a.
    ggml_v2_tensor * s = ggml_v2_set_2d_inplace(ctx, a, b, 64, 12);
    EXPECT_EQ(s->data, a->data);
    ASSERT_NE(s->opt[0], nullptr);
    // The order is three strides, the byte offset and the in-place flag. For a of 16 by 4 floats
    // that is 64, 256, 256, 12, 1. A kernel reads these numbers by position, so their order must
    // not change on one side only.
    const int32_t set_params[5] = { 64, (int32_t) a->nb[2], (int32_t) a->nb[3], 12, 1 };
    EXPECT_EQ(memcmp(s->opt[0]->data, set_params, sizeof(set_params)), 0);
    EXPECT_EQ(ggml_v2_set_1d_inplace(ctx, a, b, 4)->data, a->data);

    // All four numbers are distinct here, so swapped arguments would show in the comparison. The
    // last entry is 0 because ggml_v2_acc works on a copy.
    ggml_v2_tensor * acc = ggml_v2_acc(ctx, a, b, 8, 16, 32, 20);
    const int32_t acc_params[5] = { 8, 16, 32, 20, 0 };
    EXPECT_EQ(memcmp(acc->opt[0]->data, acc_params, sizeof(acc_params)), 0);

    ggml_v2_tensor * m = ggml_v2_diag_mask_zero(ctx, a, 3);
    EXPECT_EQ(ggml_v2_get_i32_1d(m->src1, 0), 3);
    // The second number is the in-place flag, 0 for the plain constructor. It decides whether the
    // kernel first copies the source, as the mask test further down shows through the untouched
    // input.
    EXPECT_EQ(ggml_v2_get_i32_1d(m->src1, 1), 0);
    EXPECT_STREQ(m->src1->name, "n_past, inplace");

    ggml_v2_tensor * r = ggml_v2_rope_back(ctx, a, 5, 8, 1);
    EXPECT_EQ(ggml_v2_get_i32_1d(r->src1, 0), 5);
    EXPECT_EQ(ggml_v2_get_i32_1d(r->src1, 1), 8);
    EXPECT_EQ(ggml_v2_get_i32_1d(r->src1, 2), 1);
    EXPECT_STREQ(r->src1->name, "n_past, n_dims, mode");

    ggml_v2_tensor * al = ggml_v2_alibi(ctx, a, 2, 12);
    EXPECT_EQ(ggml_v2_get_i32_1d(al->src1, 1), 12);

    ggml_v2_tensor * fa = ggml_v2_flash_attn(ctx, a, a, a, true);
    // The third input travels in opt[0] and the flag in opt[1] as a one-element tensor, so code
    // that walks a graph has to follow opt as well as the two sources.
    EXPECT_EQ(fa->opt[0], a);
    EXPECT_EQ(ggml_v2_get_i32_1d(fa->opt[1], 0), 1);

    // parameter tensors stay in the pool while a scratch is active
    alignas(16) static uint8_t scratch_buf[4096];
    ggml_v2_scratch sc = { 0, sizeof(scratch_buf), scratch_buf };
    ggml_v2_set_scratch(ctx, sc);
    // The result's data opens the scratch buffer, but the parameter tensor keeps its data right
    // behind its own record, 224 bytes on. Were it in the scratch, resetting the scratch for later
    // tensors could overwrite the numbers before the graph is computed.
    ggml_v2_tensor * mi = ggml_v2_diag_mask_inf(ctx, a, 1);
    EXPECT_EQ(mi->data, scratch_buf);
    EXPECT_EQ(mi->src1->data, (char *) mi->src1 + 224);
    ggml_v2_scratch none = { 0, 0, nullptr };
    ggml_v2_set_scratch(ctx, none);
}

TEST(V2Constructors, ViewsPermutationsAndRepeats) {
    v2_context ctx(1 << 20);
    ggml_v2_tensor * a = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 64, 8);
    // Offset 512 is the start of row 2, as a row of 64 floats has 256 bytes. The strides after the
    // given one are derived: 256 × 4 rows = 1024, repeated for the last dimension.
    ggml_v2_tensor * v = ggml_v2_view_2d(ctx, a, 8, 4, 256, 512);
    EXPECT_EQ(v->nb[1], 256u);
    EXPECT_EQ(v->nb[2], 1024u);
    EXPECT_EQ(v->nb[3], 1024u);
    EXPECT_EQ(v->data, (char *) a->data + 512);

    ggml_v2_tensor * p4 = ggml_v2_new_tensor_4d(ctx, GGML_V2_TYPE_F32, 64, 8, 32, 1);
    // Positions 1 and 2 trade places, in ne and nb alike: 8 and 32 become 32 and 8. No data moves,
    // so the result is no longer stored row after row.
    ggml_v2_tensor * p = ggml_v2_permute(ctx, p4, 0, 2, 1, 3);
    EXPECT_EQ(p->ne[1], 32);
    EXPECT_EQ(p->ne[2], 8);
    EXPECT_EQ(p->nb[1], p4->nb[2]);
    EXPECT_EQ(p->nb[2], p4->nb[1]);

    // views and permutations of gradient holders keep what the backward
    // pass needs
    ggml_v2_set_param(ctx, a);
    ggml_v2_tensor * vg = ggml_v2_view_1d(ctx, a, 16, 40);
    size_t offset = 0;
    // For a view, view_info starts with the byte offset as a size_t, while a permutation stores
    // its axes there as separate elements. memcpy reads the offset without treating those elements
    // as another type.
    memcpy(&offset, vg->view_info, sizeof(offset));
    EXPECT_EQ(offset, 40u);
    ggml_v2_tensor * p4g = ggml_v2_new_tensor_4d(ctx, GGML_V2_TYPE_F32, 2, 3, 4, 5);
    ggml_v2_set_param(ctx, p4g);
    ggml_v2_tensor * pg = ggml_v2_permute(ctx, p4g, 3, 0, 2, 1);
    // The four axes 3, 0, 2, 1 are kept in the order given. The backward pass needs them to undo
    // the permutation, which the result's shape alone cannot always tell.
    EXPECT_EQ(pg->view_info[0], 3);
    EXPECT_EQ(pg->view_info[3], 1);

    ggml_v2_tensor * b = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 64, 8);
    const size_t used = ggml_v2_used_mem(ctx);
    // Repeating b to its own shape returns b itself, and the unchanged pool size shows that no
    // record was made. Callers must not take the result for a fresh tensor here: writing to it
    // writes to b.
    EXPECT_EQ(ggml_v2_repeat(ctx, b, b), b);
    EXPECT_EQ(ggml_v2_used_mem(ctx), used);

    // The matrix would need 4096 × 11008 / 32 × 20 = 28180480 bytes, far beyond this pool of 1
    // MiB.
    ggml_v2_tensor * w = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q4_0, 4096, 11008);
    (void) w; // no room: the matrix-product shape is checked over a record without data below
    // With no_alloc a tensor costs 256 bytes whatever its shape, so 64 KiB are plenty for these
    // large matrices.
    v2_context big(1 << 16, true);
    ggml_v2_tensor * wa = ggml_v2_new_tensor_2d(big, GGML_V2_TYPE_Q4_0, 4096, 11008);
    ggml_v2_tensor * wb = ggml_v2_new_tensor_2d(big, GGML_V2_TYPE_F32, 4096, 7);
    ggml_v2_tensor * mm = ggml_v2_mul_mat(big, wa, wb);
    EXPECT_EQ(mm->type, GGML_V2_TYPE_F32);
    // The shared width 4096 disappears: the result takes 11008 from the second size of wa and 7
    // from that of wb. It is F32 although wa is quantized.
    EXPECT_EQ(mm->ne[0], 11008);
    EXPECT_EQ(mm->ne[1], 7);

    ggml_v2_tensor * sig = ggml_v2_new_tensor_2d(big, GGML_V2_TYPE_F32, 9, 2);
    ggml_v2_tensor * ker = ggml_v2_new_tensor_3d(big, GGML_V2_TYPE_F32, 3, 2, 5);
    EXPECT_EQ(ggml_v2_conv_1d_2s(big, ker, sig)->ne[0], 4);
}

using V2ConstructorsDeathTest = testing::Test;

TEST_F(V2ConstructorsDeathTest, BadShapesAndParametersStopWithTheirConditions) {
    v2_context ctx(1 << 20);
    ggml_v2_tensor * a43 = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 4, 3);
    ggml_v2_tensor * a41 = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 4, 1);
    ggml_v2_tensor * a64 = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 64, 4);
    ggml_v2_tensor * odd = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 5, 4);
    // The square shape matters for the transposed case: sq and its transpose have the same sizes,
    // so the product can only be refused for the transposition.
    ggml_v2_tensor * sq  = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 4, 4);
    ggml_v2_tensor * g   = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 4, 3);
    // This gives g its gradient, which three cases rely on: mean and norm refuse a gradient
    // holder, and a second ggml_v2_set_param refuses a tensor that already has one.
    ggml_v2_set_param(ctx, g);
    // A case is a label, the call that must stop, and a regular expression for the condition in
    // the message, hence the escaped brackets. The inputs are picked to break one rule at a time:
    // width 66 exceeds the row of 64, 7 is within it but odd, and the tensor odd has rows of 5
    // with an even width of 4.
    expect_deaths<gen_v2>({
        { "add of {4,3} and {4,1}", [&] { ggml_v2_add(ctx, a43, a41); }, "ggml_v2_are_same_shape\\(a, b\\)" },
        { "mul_mat of a transposed matrix", [&] { ggml_v2_mul_mat(ctx, ggml_v2_transpose(ctx, sq), sq); },
          "!ggml_v2_is_transposed\\(a\\)" },
        { "scale of a vector", [&] { ggml_v2_scale(ctx, a43, ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 2)); },
          "ggml_v2_is_scalar\\(b\\)" },
        { "permute twice 1", [&] { ggml_v2_permute(ctx, a43, 0, 1, 1, 3); }, "axis1 != axis2" },
        { "rope n_past -1", [&] { ggml_v2_rope(ctx, a64, -1, 64, 0); }, "n_past >= 0" },
        // rotary widths that would reach past the row, or rotate nothing
        { "rope past the row", [&] { ggml_v2_rope(ctx, a64, 0, 66, 0); }, "n_dims >= 0 && n_dims <= a->ne\\[0\\]" },
        { "rope odd width", [&] { ggml_v2_rope(ctx, a64, 0, 7, 0); }, "n_dims % 2 == 0" },
        { "rope of no width", [&] { ggml_v2_rope(ctx, a64, 0, 0, 2); }, "n_dims > 0" },
        { "rope of odd rows", [&] { ggml_v2_rope(ctx, odd, 0, 4, 0); }, "a->ne\\[0\\] % 2 == 0" },
        { "get_rows of F32 indices", [&] { ggml_v2_get_rows(ctx, a43, a41); },
          "ggml_v2_is_matrix\\(a\\) && ggml_v2_is_vector\\(b\\)" },
        { "mean with grad", [&] { ggml_v2_mean(ctx, g); }, "false" },
        { "norm with grad", [&] { ggml_v2_norm(ctx, g); }, "false" },
        { "set_param twice", [&] { ggml_v2_set_param(ctx, g); }, "tensor->grad == NULL" },
    });
}

// A fake GPU offload that applies the offload's rule for the products it
// takes and counts what it is asked.
struct fake_offload {
    // The counters and the work size are static because the offload table holds plain function
    // pointers, which carry no object. They keep their values from test to test, so a test sets
    // what it reads before using it.
    static inline int    starts_new    = 0;
    static inline int    starts_legacy = 0;
    static inline size_t wsize         = 0;

    static bool can_mul_mat(const ggml_v2_tensor * src0, const ggml_v2_tensor * src1, ggml_v2_tensor * dst) {
        const bool types = (src0->type == GGML_V2_TYPE_F32 || src0->type == GGML_V2_TYPE_F16 ||
                            ggml_v2_is_quantized(src0->type)) &&
                           src1->type == GGML_V2_TYPE_F32 && dst->type == GGML_V2_TYPE_F32;
        // The size rule needs all three lengths to be at least 32. A matrix marked for the GPU is
        // taken at any size, but the type rule still applies to it.
        const bool large = src1->ne[0] >= 32 && dst->ne[0] >= 32 && dst->ne[1] >= 32;
        return types && (large || src0->backend == GGML_V2_BACKEND_GPU);
    }
    static size_t get_wsize(const ggml_v2_tensor *, const ggml_v2_tensor *, ggml_v2_tensor *) { return wsize; }
    static void init() { starts_new++; }
    static void init_legacy() { starts_legacy++; }

    // The four null entries are operations this fake does not provide, so it can answer the
    // planner and be started but cannot compute. The tests that register it put the previous table
    // back before any graph is computed.
    static constexpr ggml_v2::offload_ops ops = { init, init_legacy, can_mul_mat, get_wsize, nullptr, nullptr, nullptr,
                                                  nullptr };
};

TEST(V2Planner, TaskCountsAndWorkSizes) {
    // The planner looks at shapes, types and thread counts, so tensors without data are enough.
    v2_context ctx(1 << 16, true);
    const int saved = GetQuantsUnshuffled();
    // The wrapper returns the work size in bytes and writes the number of tasks through its last
    // argument, so an expectation on tasks refers to the latest plan call before it.
    auto plan = [](ggml_v2_tensor * node, int n, int * tasks) { return ggml_v2::graph_policy::plan(node, n, tasks); };
    int tasks = 0;

    ggml_v2_tensor * x = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 4096, 8);
    ggml_v2_tensor * q40 = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q4_0, 4096, 64);
    ggml_v2_tensor * q41 = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q4_1, 4096, 64);
    ggml_v2_tensor * f16 = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, 4096, 64);

    SetQuantsUnshuffled(1);
    // A quantized product converts the F32 side to 8-bit blocks in the work buffer. x has 4096 × 8
    // = 32768 elements, or 1024 blocks, and at 36 bytes for q8_0 that makes 36864.
    EXPECT_EQ(plan(ggml_v2_mul_mat(ctx, q40, x), 4, &tasks), 4096u * 8 * 36 / 32);
    EXPECT_EQ(tasks, 4);
    // A q4_1 matrix pairs with a different block type for either layout: 40 bytes of q8_1 under
    // layout 1 give 40960, and 44 bytes of q8_1b under layout 0 give 45056. A buffer planned under
    // one layout is thus the wrong size for the other.
    EXPECT_EQ(plan(ggml_v2_mul_mat(ctx, q41, x), 4, &tasks), 4096u * 8 * 40 / 32);
    SetQuantsUnshuffled(0);
    EXPECT_EQ(plan(ggml_v2_mul_mat(ctx, q41, x), 4, &tasks), 4096u * 8 * 44 / 32);
    // For an F16 matrix x is converted to halves, two bytes an element, which gives 65536.
    EXPECT_EQ(plan(ggml_v2_mul_mat(ctx, f16, x), 3, &tasks), 2u * 4096 * 8);
    // With F32 on both sides nothing is converted, so no work buffer is asked for, yet the product
    // is still split into 3 tasks.
    EXPECT_EQ(plan(ggml_v2_mul_mat(ctx, ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 4096, 2), x), 3, &tasks), 0u);
    EXPECT_EQ(tasks, 3);

    ggml_v2_tensor * qdst = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q8_0, 64, 2);
    // Here the size grows with the threads: every one of the 4 gets a row of 64 floats to convert
    // through, 4 × 256 = 1024 bytes. The addition of quantized tensors below follows the same rule
    // with rows of 4096 and 2 threads.
    EXPECT_EQ(plan(ggml_v2_cpy(ctx, ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 64, 2), qdst), 4, &tasks), 4u * 64 * 4);
    EXPECT_EQ(plan(ggml_v2_add(ctx, q40, q40), 2, &tasks), 4u * 4096 * 2);
    EXPECT_EQ(plan(ggml_v2_cont(ctx, x), 8, &tasks), 0u);
    // A single task although 8 threads were offered. cont, sub and alibi are planned like this,
    // whereas gelu is split into all 8.
    EXPECT_EQ(tasks, 1);
    EXPECT_EQ(plan(ggml_v2_sub(ctx, x, x), 8, &tasks), 0u);
    EXPECT_EQ(tasks, 1);
    EXPECT_EQ(plan(ggml_v2_gelu(ctx, x), 8, &tasks), 0u);
    EXPECT_EQ(tasks, 8);
    EXPECT_EQ(plan(ggml_v2_alibi(ctx, x, 0, 8), 8, &tasks), 0u);
    EXPECT_EQ(tasks, 1);
    ggml_v2_tensor * k = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, 4096, 10);
    // The 10 rows of k round up to 12, the next multiple of four. At 8 bytes for each of them and
    // 2 tasks that is 192 bytes.
    EXPECT_EQ(plan(ggml_v2_flash_attn(ctx, x, k, k, true), 2, &tasks), 8u * 12 * 2);

    // the offload takes large products as one task with its own work size
    const ggml_v2::offload_ops * previous = ggml_v2::offload_register(&fake_offload::ops);
    fake_offload::wsize = 777;
    ggml_v2_tensor * x64 = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 4096, 64);
    // The product of 64 rows with 64 columns passes the size rule, so the planner hands over the
    // offload's own 777 bytes unchanged.
    EXPECT_EQ(plan(ggml_v2_mul_mat(ctx, q40, x64), 8, &tasks), 777u);
    EXPECT_EQ(tasks, 1);
    // With only 8 columns the product stays on the CPU and splits into 8 tasks. The layout is
    // still 0 here, but q4_0 uses the 36-byte blocks under both.
    EXPECT_EQ(plan(ggml_v2_mul_mat(ctx, q40, x), 8, &tasks), 4096u * 8 * 36 / 32);
    EXPECT_EQ(tasks, 8);
    // Marking the matrix for the GPU overrides the size rule, so the same product of 8 columns now
    // goes to the offload.
    q40->backend = GGML_V2_BACKEND_GPU;
    EXPECT_EQ(plan(ggml_v2_mul_mat(ctx, q40, x), 8, &tasks), 777u);
    EXPECT_EQ(tasks, 1);
    ggml_v2::offload_register(previous);
    SetQuantsUnshuffled(saved);
}

TEST(V2Offload, EachLayoutsTwinStartsOnceWhenAContextIsMadeUnderIt) {
    const int saved = GetQuantsUnshuffled();
    const ggml_v2::offload_ops * previous = ggml_v2::offload_register(&fake_offload::ops);
    // The counters may hold starts from an earlier use of the fake, so they are cleared before the
    // first context is made.
    fake_offload::starts_new = fake_offload::starts_legacy = 0;
    SetQuantsUnshuffled(1);
    { v2_context a(64); v2_context b(64); }
    // Two contexts under layout 1 cause one start. The context made under layout 0 afterwards
    // starts the other twin and must not start the first again.
    EXPECT_EQ(fake_offload::starts_new, 1);
    EXPECT_EQ(fake_offload::starts_legacy, 0);
    SetQuantsUnshuffled(0);
    { v2_context c(64); }
    EXPECT_EQ(fake_offload::starts_new, 1);
    EXPECT_EQ(fake_offload::starts_legacy, 1);
    // The fake has no compute functions, so it has to go before the loop below runs a graph.
    ggml_v2::offload_register(previous);
    SetQuantsUnshuffled(saved);
    // without an offload, contexts under either layout compute on the CPU
    for (int flag : { 0, 1 }) {
        SetQuantsUnshuffled(flag);
        v2_context ctx(1 << 16);
        ggml_v2_tensor * t = v2_f32(ctx, { 4 }, { 1, -2, 3, -4 });
        ggml_v2_tensor * r = ggml_v2_abs(ctx, t);
        ggml_v2_cgraph gf = ggml_v2_build_forward(r);
        ggml_v2_graph_compute(ctx, &gf);
        EXPECT_EQ(((float *) r->data)[3], 4.0f);
    }
    SetQuantsUnshuffled(saved);
}

TEST(V2Graph, BuildCollectsNodesAndLeafsOnce) {
    v2_context ctx(1 << 20);
    ggml_v2_tensor * a = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 4);
    ggml_v2_tensor * b = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 4);
    ggml_v2_tensor * s = ggml_v2_add(ctx, a, b);
    ggml_v2_tensor * m = ggml_v2_mul(ctx, s, a);
    // Building walks back from m and lists a result only after its inputs, so s comes before m and
    // the array can be computed front to back. The tensor a is used by both but is listed once.
    ggml_v2_cgraph gf = ggml_v2_build_forward(m);
    EXPECT_EQ(gf.n_threads, GGML_V2_DEFAULT_N_THREADS);
    EXPECT_EQ(gf.n_nodes, 2);
    EXPECT_EQ(gf.n_leafs, 2);
    EXPECT_EQ(gf.nodes[0], s);
    EXPECT_EQ(gf.nodes[1], m);
    EXPECT_EQ(gf.leafs[0], a);
    EXPECT_EQ(gf.leafs[1], b);
    // Expanding with a tensor the graph already holds adds nothing, so graphs can be extended by
    // results that share inputs.
    ggml_v2_build_forward_expand(&gf, m);
    EXPECT_EQ(gf.n_nodes, 2);
    EXPECT_EQ(gf.n_leafs, 2);
}

using V2GraphDeathTest = testing::Test;

TEST_F(V2GraphDeathTest, AGraphBeyondItsNodeCapacityIsRefused) {
    // At 256 bytes for a tensor without data, 8 MiB hold 32768 of them, so the pool must not run
    // out before the node limit does.
    v2_context ctx(8 << 20, true);
    ggml_v2_tensor * t = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 1);
    // The loop runs up to and including the limit, which makes one operation more than the graph
    // can hold. The starting tensor is no operation and counts as a leaf.
    for (int i = 0; i <= GGML_V2_MAX_NODES; ++i) {
        t = ggml_v2_neg(ctx, t);
    }
    // The record carries its node and leaf arrays inside, so it is made on the heap to keep it off
    // the stack. The empty parentheses zero it, counts included.
    ggml_v2_cgraph * gf = new ggml_v2_cgraph();
    EXPECT_ASSERT_DEATH(ggml_v2_build_forward_expand(gf, t),
                        "GGML_V2_ASSERT: otherarch/ggml_v2:[0-9]+: cgraph->n_nodes < GGML_V2_MAX_NODES");
    delete gf;
}

TEST_F(V2GraphDeathTest, AWorkBufferOutgrownByALaterComputeStops) {
    v2_context ctx(1 << 20);
    ggml_v2_tensor * x = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 64, 2);
    ggml_v2_tensor * y = ggml_v2_cpy(ctx, x, ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q8_0, 64, 2));
    ggml_v2_cgraph gf = ggml_v2_build_forward(y);
    gf.n_threads = 4;
    // Four threads need a row of 64 floats apiece, 4 × 256 = 1024 bytes, and the preset buffer is
    // one byte short. It stands for a buffer left by an earlier compute with fewer threads; such a
    // buffer is not replaced, so the compute has to stop.
    gf.work_size = 1023;
    gf.work = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I8, 1023);
    EXPECT_ASSERT_DEATH(ggml_v2_graph_compute(ctx, &gf), "GGML_V2_ASSERT: otherarch/ggml_v2:[0-9]+: false");
}

// A context too small for the work buffer stops with a clear message
// before any kernel runs without one.
TEST_F(V2GraphDeathTest, AWorkBufferThatCannotBeMadeStops) {
    v2_context ctx(4096);
    ggml_v2_tensor * x = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 64, 2);
    ggml_v2_tensor * y = ggml_v2_cpy(ctx, x, ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q8_0, 64, 2));
    ggml_v2_cgraph gf = ggml_v2_build_forward(y);
    // The tensors already take 768, 400 and 256 of the 4096 bytes, and the work buffer grows by a
    // row of 256 bytes with every thread. A lower thread count or a larger pool could let the
    // buffer fit, and the test would lose its subject.
    gf.n_threads = 8;
    EXPECT_ASSERT_DEATH(ggml_v2_graph_compute(ctx, &gf),
                        "GGML_V2_ASSERT: otherarch/ggml_v2:[0-9]+: cgraph->work != NULL");
}

TEST_F(V2GraphDeathTest, KernelsRefuseTypesTheyDoNotHandleAlreadyInInit) {
    v2_context ctx(1 << 20);
    ggml_v2_tensor * h = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F16, 4);
    ggml_v2_cgraph gf = ggml_v2_build_forward(ggml_v2_sub(ctx, h, h));
    gf.n_threads = 1;
    EXPECT_ASSERT_DEATH(ggml_v2_graph_compute(ctx, &gf), "GGML_V2_ASSERT: otherarch/ggml_v2:[0-9]+: false");
    ggml_v2_tensor * x = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 4);
    ggml_v2_tensor * u = ggml_v2_map_unary_f32(ctx, x, nullptr);
    // The constructor always gives matching shapes, so the mismatch is made by hand afterwards.
    // The null function is never reached, because the shape check comes first.
    u->ne[0] = 2;
    ggml_v2_cgraph gu = ggml_v2_build_forward(u);
    EXPECT_ASSERT_DEATH(ggml_v2_graph_compute(ctx, &gu),
                        "GGML_V2_ASSERT: otherarch/ggml_v2:[0-9]+: ggml_v2_are_same_shape\\(src0, dst\\)");
}

// A graph over every kernel of the element-wise family.
ggml_v2_tensor * elementwise_graph(ggml_v2_context * ctx, const std::vector<float> & xv, const std::vector<float> & yv,
                                   int64_t C, int64_t R) {
    ggml_v2_tensor * x = v2_f32(ctx, { C, R }, xv);
    ggml_v2_tensor * y = v2_f32(ctx, { C, R }, yv);
    // The values of y must stay away from zero because of the division. The caller draws them from
    // 0.5 to 4.
    ggml_v2_tensor * t = ggml_v2_mul(ctx, ggml_v2_sub(ctx, x, y), ggml_v2_div(ctx, x, y));
    t = ggml_v2_gelu(ctx, t);
    t = ggml_v2_silu(ctx, ggml_v2_scale(ctx, t, ggml_v2_new_f32(ctx, 0.25f)));
    t = ggml_v2_silu_back(ctx, t, x);
    t = ggml_v2_mul(ctx, ggml_v2_relu(ctx, t), ggml_v2_sgn(ctx, y));
    // The row sums have one column, so they are repeated to the full width before they can be
    // combined with t, as the element-wise operations want equal shapes. The chain thus mixes
    // split kernels with single-task ones, and a node started before its input was finished would
    // change the output.
    ggml_v2_tensor * rows = ggml_v2_repeat(ctx, ggml_v2_sum_rows(ctx, t), t);
    ggml_v2_tensor * means = ggml_v2_repeat(ctx, ggml_v2_mean(ctx, ggml_v2_abs(ctx, rows)), t);
    return ggml_v2_sub(ctx, ggml_v2_sqr(ctx, t), ggml_v2_div(ctx, rows, means));
}

TEST(V2Compute, ResultsAreBitwiseEqualForEveryThreadCount) {
    // 37 is prime, so the rows never split evenly among several threads, and 67 = 2 × 32 + 3
    // leaves a tail after vector blocks. Both bring out errors at the edges of a range.
    const int64_t C = 67, R = 37;
    const std::vector<float> xv = random_values(C * R, 1), yv = random_values(C * R, 2, 0.5f, 4.0f);
    std::vector<float> first;
    for (int n : { 1, 2, 3, 8, 16 }) {
        SCOPED_TRACE(n);
        // A fresh context for every thread count keeps an earlier result or work buffer from
        // hiding a kernel that wrote nothing.
        v2_context ctx(16 << 20);
        ggml_v2_tensor * out = elementwise_graph(ctx, xv, yv, C, R);
        ggml_v2_cgraph gf = ggml_v2_build_forward(out);
        gf.n_threads = n;
        // a second compute over the same graph (an in-place chain would
        // differ; this one recomputes the same values)
        const int runs = n == 3 ? 2 : 1;
        for (int r = 0; r < runs; ++r) {
            ggml_v2_graph_compute(ctx, &gf);
        }
        EXPECT_EQ(gf.perf_runs, runs);
        std::vector<float> got((float *) out->data, (float *) out->data + C * R);
        // The run with one thread comes first and becomes the reference for the others.
        if (first.empty()) {
            first = got;
        } else {
            // Comparing bytes is stricter than comparing floats: it tells -0 from 0 and accepts
            // only identical NaNs.
            EXPECT_EQ(memcmp(got.data(), first.data(), got.size() * sizeof(float)), 0);
        }
        for (int i = 0; i < gf.n_nodes; ++i) {
            EXPECT_EQ(gf.nodes[i]->perf_runs, runs);
        }
    }
}

TEST(V2Compute, NodesThatOnlyRecordComputeNothing) {
    v2_context ctx(1 << 20);
    ggml_v2_tensor * x = v2_f32(ctx, { 4, 2 }, { 1, 2, 3, 4, 5, 6, 7, 8 });
    ggml_v2_tensor * r = ggml_v2_reshape_1d(ctx, x, 8);
    // An offset of 16 bytes skips four floats, so v sees 5, 6, 7, 8 and the negation starts with
    // -5. The value is right only if reshape and view share the data of x.
    ggml_v2_tensor * v = ggml_v2_view_1d(ctx, r, 4, 16);
    ggml_v2_tensor * p = ggml_v2_permute(ctx, ggml_v2_transpose(ctx, x), 1, 0, 2, 3);
    ggml_v2_tensor * n = ggml_v2_neg(ctx, v);
    ggml_v2_cgraph gf = ggml_v2_build_forward(n);
    ggml_v2_build_forward_expand(&gf, p);
    ggml_v2_tensor * beyond = ggml_v2_neg(ctx, x);
    // An operation number past the end of the enum has to be passed over as well. The byte pattern
    // written next makes any write to the tensor visible.
    beyond->op = (ggml_v2_op) (GGML_V2_OP_COUNT + 1);
    memset(beyond->data, 0x7f, 8 * sizeof(float));
    ggml_v2_build_forward_expand(&gf, beyond);
    gf.n_threads = 3;
    ggml_v2_graph_compute(ctx, &gf);
    EXPECT_EQ(((float *) n->data)[0], -5.0f);
    EXPECT_EQ(((float *) x->data)[7], 8.0f);
    EXPECT_EQ(((uint32_t *) beyond->data)[0], 0x7f7f7f7fu);
}

const char * k_oracle_path = LANTERN_V2_TESTS_DIR "/v2_elementwise_oracle.py";

TEST(V2Kernels, ElementWiseAndUnaryKernelsMatchNumpy) {
    std::ifstream f(k_oracle_path);
    LANTERN_ASSERT_ORACLE(f.good(), k_oracle_path);
    const std::string script((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());

    const int32_t R = 6, C = 37;
    std::vector<float> xv = random_values(R * C, 11), yv = random_values(R * C, 12, 0.25f, 3.0f),
                       dyv = random_values(R * C, 13);
    // Zero of either sign is where sgn, step and relu change, and the bitwise comparison also sees
    // a lost sign of -0. The inputs in y start at 0.25, so the division stays finite.
    xv[0] = -0.0f;
    xv[1] = 0.0f;
    xv[2] = 1.0f;
    // The script reads a fixed byte layout: R and C as 32-bit integers, then x, y and dy as
    // floats. With 6 × 37 = 222 values in each that is 8 + 3 × 888 = 2672 bytes. A change here has
    // to be made in the script too.
    std::vector<uint8_t> input(8);
    memcpy(input.data(), &R, 4);
    memcpy(input.data() + 4, &C, 4);
    for (const auto * v : { &xv, &yv, &dyv }) {
        input.insert(input.end(), (const uint8_t *) v->data(), (const uint8_t *) (v->data() + v->size()));
    }
    const std::vector<float> want = run_python_as<float>(script, input.data(), input.size());

    v2_context ctx(16 << 20);
    ggml_v2_tensor * x = v2_f32(ctx, { C, R }, xv);
    ggml_v2_tensor * y = v2_f32(ctx, { C, R }, yv);
    ggml_v2_tensor * dy = v2_f32(ctx, { C, R }, dyv);
    ggml_v2_tensor * ax = ggml_v2_abs(ctx, x);
    std::vector<float> shifted(R * C);
    for (size_t i = 0; i < shifted.size(); ++i) {
        // The logarithm needs positive input, and adding 0.1 keeps it away from zero, where the
        // result would run to minus infinity.
        shifted[i] = fabsf(xv[i]) + 0.1f;
    }
    struct out_t { const char * name; ggml_v2_tensor * t; int ulps; };
    // The order must be that of the script's output, because the results are matched by position
    // and not by name. An ulps value of 0 asks for identical bits, and a larger one sets a
    // tolerance.
    const std::vector<out_t> outs = {
        { "sub", ggml_v2_sub(ctx, x, y), 0 },
        { "mul", ggml_v2_mul(ctx, x, y), 0 },
        { "div", ggml_v2_div(ctx, x, y), 0 },
        { "sqr", ggml_v2_sqr(ctx, x), 0 },
        { "sqrt", ggml_v2_sqrt(ctx, ax), 0 },
        { "log", ggml_v2_log(ctx, v2_f32(ctx, { C, R }, shifted)), 1 },
        { "abs", ax, 0 },
        { "sgn", ggml_v2_sgn(ctx, x), 0 },
        { "neg", ggml_v2_neg(ctx, x), 0 },
        { "step", ggml_v2_step(ctx, x), 0 },
        { "relu", ggml_v2_relu(ctx, x), 0 },
        { "gelu", ggml_v2_gelu(ctx, x), 0 },
        { "silu", ggml_v2_silu(ctx, x), 0 },
        { "silu_back", ggml_v2_silu_back(ctx, x, dy), 2 },
        { "scale", ggml_v2_scale(ctx, x, ggml_v2_new_f32(ctx, 0.37f)), 0 },
        { "sum", ggml_v2_sum(ctx, x), 0 },
        { "sum_rows", ggml_v2_sum_rows(ctx, x), 0 },
        { "mean", ggml_v2_mean(ctx, x), 0 },
        { "repeat", ggml_v2_repeat(ctx, ggml_v2_view_1d(ctx, x, 2, 0), ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 6, 3)), 0 },
        { "diag", ggml_v2_diag(ctx, ggml_v2_view_1d(ctx, x, C, 0)), 0 },
    };
    // The graph starts out zeroed and grows by one output at a time. ax is both an output and the
    // input of sqrt, and is still computed only once.
    ggml_v2_cgraph gf = {};
    for (const out_t & o : outs) {
        ggml_v2_build_forward_expand(&gf, o.t);
    }
    gf.n_threads = 3;
    ggml_v2_graph_compute(ctx, &gf);

    size_t at = 0;
    for (const out_t & o : outs) {
        SCOPED_TRACE(o.name);
        const size_t n = (size_t) ggml_v2_nelements(o.t);
        // The outputs differ in length: 222 for most, 1 for sum, 6 for sum_rows and mean, 18 for
        // repeat and 37 × 37 = 1369 for diag. This check keeps the comparison from reading past
        // the script's output.
        ASSERT_LE(at + n, want.size());
        const float * got = (const float *) o.t->data;
        for (size_t i = 0; i < n; ++i) {
            if (o.ulps == 0) {
                ASSERT_EQ(memcmp(&got[i], &want[at + i], sizeof(float)), 0)
                    << "element " << i << ": " << got[i] << " vs " << want[at + i];
            } else {
                // The tolerance scales with the expected value but not below 1: two ulps around 3
                // allow 7.2e-7, and around 0.01 still 2.4e-7. For small values it is thus an
                // absolute bound.
                ASSERT_NEAR(got[i], want[at + i], o.ulps * 1.2e-7f * std::max(1.0f, fabsf(want[at + i])))
                    << "element " << i;
            }
        }
        at += n;
    }
    // The lengths add up to 4730 values. A script that prints more than is compared fails here.
    EXPECT_EQ(at, want.size());
}

// The dot products against a double-precision sum: the F32 tail is added
// in single precision, the F16 tail in double; n = 0 gives 0.
TEST(V2Kernels, DotProductsOverBlocksOfThirtyTwoAndTheirTails) {
    // The lengths sit around the block of 32: 31 is all tail, 32 has none, 33 has a tail of one,
    // and 257 is eight blocks and one more.
    for (int n : { 0, 1, 31, 32, 33, 64, 100, 257 }) {
        SCOPED_TRACE(n);
        const std::vector<float> x = random_values(n, 40 + n), y = random_values(n, 80 + n);
        std::vector<ggml_v2_fp16_t> hx(n), hy(n);
        double want = 0.0, want16 = 0.0;
        for (int i = 0; i < n; ++i) {
            hx[i] = ggml_v2_fp32_to_fp16(x[i]);
            hy[i] = ggml_v2_fp32_to_fp16(y[i]);
            want += (double) x[i] * y[i];
            // The reference for halves starts from the rounded values, so the loss in converting x
            // and y is not counted as an error of the kernel.
            want16 += (double) ggml_v2_fp16_to_fp32(hx[i]) * ggml_v2_fp16_to_fp32(hy[i]);
        }
        // Starting from -1 shows whether the kernel writes its result at all, which matters most
        // for n = 0, where 0 is expected.
        float got = -1.0f, got16 = -1.0f;
        ggml_v2::vec_dot_f32(n, &got, x.data(), y.data());
        ggml_v2::vec_dot_f16(n, &got16, hx.data(), hy.data());
        EXPECT_NEAR(got, want, 1e-4 * (1 + fabs(want)));
        EXPECT_NEAR(got16, want16, 1e-4 * (1 + fabs(want16)));
        // the tail of the half-precision dot is summed in double: a short
        // row is the correctly rounded product sum up to the float products
        if (n > 0 && n < 32) {
            double tail = 0.0;
            for (int i = 0; i < n; ++i) {
                // The product is taken in single precision and only then widened, the way the
                // kernel does it. Widening the factors first could change the last bit and break
                // the exact comparison.
                tail += (double) (ggml_v2_fp16_to_fp32(hx[i]) * ggml_v2_fp16_to_fp32(hy[i]));
            }
            EXPECT_EQ(got16, (float) tail);
        }
    }
}

TEST(V2Kernels, NormalisationsAndSoftMaxMatchNumpy) {
    const char * oracle = LANTERN_V2_TESTS_DIR "/v2_norm_oracle.py";
    std::ifstream f(oracle);
    LANTERN_ASSERT_ORACLE(f.good(), oracle);
    const std::string script((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());

    const int32_t R = 5, C = 45;
    std::vector<float> xv = random_values(R * C, 21), dzv = random_values(R * C, 22), sv = random_values(R * C, 23, -8, 8);
    // a row of minus infinity gives zeros; a row with one keeps the rest
    for (int i = 0; i < C; ++i) {
        // This fills row 2 completely, while row 3 below gets a single minus infinity at column 4.
        sv[2 * C + i] = -INFINITY;
    }
    sv[3 * C + 4] = -INFINITY;
    std::vector<uint8_t> input(8);
    memcpy(input.data(), &R, 4);
    memcpy(input.data() + 4, &C, 4);
    for (const auto * v : { &xv, &dzv, &sv }) {
        input.insert(input.end(), (const uint8_t *) v->data(), (const uint8_t *) (v->data() + v->size()));
    }
    const std::vector<float> want = run_python_as<float>(script, input.data(), input.size());
    // Four outputs of 5 × 45 = 225 values make 900. Checking this first lets the loops below index
    // the script's output without further bounds checks.
    ASSERT_EQ(want.size(), 4u * R * C);

    for (int n : { 1, 3, 8 }) {
        SCOPED_TRACE(n);
        v2_context ctx(8 << 20);
        ggml_v2_tensor * x = v2_f32(ctx, { C, R }, xv);
        ggml_v2_tensor * dz = v2_f32(ctx, { C, R }, dzv);
        ggml_v2_tensor * s = v2_f32(ctx, { C, R }, sv);
        // The order is again the script's: output k is compared with the 225 values from k × 225
        // on.
        ggml_v2_tensor * outs[4] = { ggml_v2_norm(ctx, x), ggml_v2_rms_norm(ctx, x), ggml_v2_rms_norm_back(ctx, x, dz),
                                     ggml_v2_soft_max(ctx, s) };
        ggml_v2_cgraph gf = {};
        for (ggml_v2_tensor * o : outs) {
            ggml_v2_build_forward_expand(&gf, o);
        }
        gf.n_threads = n;
        ggml_v2_graph_compute(ctx, &gf);
        for (int k = 0; k < 4; ++k) {
            const float * got = (const float *) outs[k]->data;
            for (int i = 0; i < R * C; ++i) {
                // the square roots and reciprocals are IEEE: bitwise
                ASSERT_EQ(got[i], want[k * R * C + i]) << "output " << k << " element " << i;
            }
        }
    }
}

TEST(V2Kernels, CausalMasksKeepTheDiagonalAndCopyWhenNotInPlace) {
    v2_context ctx(1 << 20);
    const int64_t nc = 6, nr = 3, nz = 2;
    std::vector<float> v(nc * nr * nz);
    for (size_t i = 0; i < v.size(); ++i) {
        // Values start at 1, so a kept element can never be mistaken for a masked zero.
        v[i] = (float) i + 1;
    }
    for (int n_past : { 0, 2 }) {
        ggml_v2_tensor * a = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F32, nc, nr, nz);
        memcpy(a->data, v.data(), v.size() * sizeof(float));
        ggml_v2_tensor * inf = ggml_v2_diag_mask_inf(ctx, a, n_past);
        ggml_v2_tensor * zero = ggml_v2_diag_mask_zero(ctx, a, n_past);
        ggml_v2_cgraph gf = ggml_v2_build_forward(inf);
        // Both masks read the same a in one graph, which works only because neither writes to it.
        ggml_v2_build_forward_expand(&gf, zero);
        gf.n_threads = 2;
        ggml_v2_graph_compute(ctx, &gf);
        for (int64_t k = 0; k < nz; ++k) {
            for (int64_t j = 0; j < nr; ++j) {
                for (int64_t i = 0; i < nc; ++i) {
                    const size_t at = (k * nr + j) * nc + i;
                    // Row j keeps its columns up to n_past + j. With n_past 2, row 1 keeps columns
                    // 0 to 3 and loses 4 and 5; with n_past 0 it keeps just 0 and 1. The rule
                    // starts afresh in both layers, as k plays no part in it.
                    const bool masked = i > n_past + j;
                    EXPECT_EQ(((float *) inf->data)[at], masked ? -INFINITY : v[at]) << n_past << " " << at;
                    EXPECT_EQ(((float *) zero->data)[at], masked ? 0.0f : v[at]);
                    EXPECT_EQ(((float *) a->data)[at], v[at]);
                }
            }
        }
    }
    ggml_v2_tensor * b = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 3, 3);
    ggml_v2_set_f32(b, 1.0f);
    ggml_v2_tensor * in_place = ggml_v2_diag_mask_inf_inplace(ctx, b, 0);
    ggml_v2_cgraph gi = ggml_v2_build_forward(in_place);
    ggml_v2_graph_compute(ctx, &gi);
    // Element 1 is row 0, column 1, above the diagonal. Element 3 is row 1, column 0, below it,
    // and keeps its 1. Reading b and not the result shows that the mask was written into the
    // source.
    EXPECT_EQ(((float *) b->data)[1], -INFINITY);
    EXPECT_EQ(((float *) b->data)[3], 1.0f);
}

TEST(V2Kernels, MapOperationsCallTheCallersFunctionPerRow) {
    v2_context ctx(1 << 20);
    ggml_v2_tensor * x = v2_f32(ctx, { 3, 2 }, { 1, 2, 3, 4, 5, 6 });
    ggml_v2_tensor * y = v2_f32(ctx, { 3, 2 }, { 10, 20, 30, 40, 50, 60 });
    // A lambda without captures converts to the plain function pointer the constructor takes. One
    // with captures would not, so state would have to reach it some other way.
    auto twice = [](const int n, float * d, const float * s) {
        for (int i = 0; i < n; ++i) d[i] = 2 * s[i];
    };
    auto maximum = [](const int n, float * d, const float * a, const float * b) {
        // The added 1 sets this apart from an ordinary maximum: for 6 and 60 it gives 61, a value
        // only the caller's function can produce.
        for (int i = 0; i < n; ++i) d[i] = a[i] > b[i] ? a[i] : b[i] + 1;
    };
    ggml_v2_tensor * u = ggml_v2_map_unary_f32(ctx, x, twice);
    ggml_v2_tensor * b = ggml_v2_map_binary_inplace_f32(ctx, x, y, maximum);
    // The order of the two outputs matters, because the binary map overwrites x. With u first, its
    // last element is 2 × 6 = 12; the other way round it would double the 61 already written.
    ggml_v2_cgraph gf = ggml_v2_build_forward(u);
    ggml_v2_build_forward_expand(&gf, b);
    ggml_v2_graph_compute(ctx, &gf);
    EXPECT_EQ(((float *) u->data)[5], 12.0f);
    EXPECT_EQ(((float *) x->data)[5], 61.0f);
    EXPECT_EQ(b->data, x->data);
}

TEST(V2Graph, ReportShowsRunsAndTotals) {
    v2_context ctx(1 << 20);
    ggml_v2_tensor * x = v2_f32(ctx, { 4, 2 }, { 1, 2, 3, 4, 5, 6, 7, 8 });
    // As a parameter x is listed as a node of its own with operation NONE, which is why the report
    // counts two nodes for one negation.
    ggml_v2_set_param(ctx, x);
    ggml_v2_tensor * n = ggml_v2_neg(ctx, x);
    ggml_v2_cgraph gf = ggml_v2_build_forward(n);
    ggml_v2_graph_compute(ctx, &gf);
    // The second compute is what the report's run column of 2 comes from, for the parameter as
    // well as for the negation.
    ggml_v2_graph_compute(ctx, &gf);
    const std::string out = printed<gen_v2>(&gf);
    EXPECT_NE(out.find("=== GRAPH ===\nn_nodes = 2\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" -   0: [     4,     2,     1]             NONE x (  2) cpu =   0.000 /   0.000 ms, wall =   0.000 /   0.000 ms\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" -   1: [     4,     2,     1]              NEG g (  2)"), std::string::npos) << out;
    // The total for an operation shows 0.001 ms, which is one microsecond, while the times in the
    // line for x are all zero.
    EXPECT_NE(out.find("perf_total_per_op_us[             NEG] =   0.001 ms\n"), std::string::npos) << out;
    EXPECT_NE(out.find("========================================\n"), std::string::npos);

    // Resetting clears the gradient data, so a further backward pass does not add to old values.
    ggml_v2_graph_reset(&gf);
    EXPECT_EQ(((float *) n->grad->data)[0], 0.0f);
}

TEST(V2Graph, DotDumpIsAcceptedByGraphviz) {
    v2_context ctx(1 << 20);
    ggml_v2_tensor * x = v2_f32(ctx, { 4, 2 }, { 1, 2, 3, 4, 5, 6, 7, 8 });
    ggml_v2_set_param(ctx, x);
    ggml_v2_set_name(x, "weights");
    ggml_v2_tensor * c = ggml_v2_new_f32(ctx, 1.5f);
    ggml_v2_tensor * i = ggml_v2_new_i32(ctx, 3);
    ggml_v2_set_name(i, "n");
    // The data of big is never filled in, as this graph is only drawn and not computed.
    ggml_v2_tensor * big = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 4, 2);
    ggml_v2_tensor * y = ggml_v2_scale(ctx, ggml_v2_mul(ctx, x, big), c);
    ggml_v2_tensor * z = ggml_v2_add(ctx, y, ggml_v2_repeat(ctx, ggml_v2_view_1d(ctx, big, 1, 0), y));
    ggml_v2_tensor * w = ggml_v2_diag_mask_inf(ctx, z, 0);
    ggml_v2_cgraph gf = ggml_v2_build_forward(w);
    // an I32 leaf is drawn with its value
    ggml_v2_tensor * m = ggml_v2_map_binary_f32(ctx, w, w, nullptr);
    // The I32 constant is hung into a spare slot so that the walk from m reaches it as a leaf. The
    // null function passed to the map is never called, because no compute follows.
    m->opt[1] = i;
    ggml_v2_build_forward_expand(&gf, m);

    expect_dot_drawing<gen_v2>(&gf, "/tmp/v2-dot", "ggml_v2_graph_dump_dot", [](const std::string & text) {
        EXPECT_NE(text.find("fillcolor = yellow"), std::string::npos);
        EXPECT_NE(text.find("fillcolor = green"), std::string::npos);
        // The label joins the name, the position 0 in the graph and the shape, then the operation
        // of the tensor and of its gradient, none for both here.
        EXPECT_NE(text.find("label=\"weights |0 [4, 2] | <x>none | <g>none\"; ]"), std::string::npos) << text;
        EXPECT_NE(text.find("<x>1.5e+00"), std::string::npos);
        EXPECT_NE(text.find("<x>n | 3\""), std::string::npos);
        EXPECT_NE(text.find("CONST "), std::string::npos);
        EXPECT_NE(text.find("x*v"), std::string::npos);
    });
}

} // namespace
