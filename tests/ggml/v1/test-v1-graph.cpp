// First-generation constructors, graphs and compute: each constructor's
// result shape, view and gradient rules and parameter tensors through a
// table of cases (SCALE, DIAG_MASK_INF, SOFT_MAX and ROPE always in place);
// the assertions that refuse bad shapes and operands with gradients; the
// planner's task counts and work sizes; thread counts (0 becomes 8) with
// equal results; graph capacity; the listing and the Graphviz drawing
// (checked by dot); the checks v2 makes alike in
// ../v1v2-core/v1v2-graph-cases.h.

#include "test-v1-util.h"
#include "../v1v2-core/v1v2-graph-cases.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace lantern_test;

namespace {

// a: F32 {4, 3} without gradient; g: F32 {4, 3} with one.
const ctor_case<gen_v1> k_ctor_cases[] = {
    { "add", [](auto c, auto a, auto, auto) { return ggml_v1_add(c, a, a); },
      { GGML_V1_OP_ADD, GGML_V1_TYPE_F32, 2, { 4, 3, 1, 1 }, false, false } },
    { "add with grad", [](auto c, auto a, auto g, auto) { return ggml_v1_add(c, a, g); },
      { GGML_V1_OP_ADD, GGML_V1_TYPE_F32, 2, { 4, 3, 1, 1 }, false, true } },
    { "sub_inplace with grad", [](auto c, auto, auto g, auto v) { *v = g; return ggml_v1_sub_inplace(c, g, g); },
      { GGML_V1_OP_SUB, GGML_V1_TYPE_F32, 2, { 4, 3, 1, 1 }, true, false } },
    { "gelu", [](auto c, auto, auto g, auto) { return ggml_v1_gelu(c, g); },
      { GGML_V1_OP_GELU, GGML_V1_TYPE_F32, 2, { 4, 3, 1, 1 }, false, true } },
    { "sum", [](auto c, auto, auto g, auto) { return ggml_v1_sum(c, g); },
      { GGML_V1_OP_SUM, GGML_V1_TYPE_F32, 1, { 1, 1, 1, 1 }, false, true } },
    { "mean", [](auto c, auto a, auto, auto) { return ggml_v1_mean(c, a); },
      { GGML_V1_OP_MEAN, GGML_V1_TYPE_F32, 2, { 1, 3, 1, 1 }, false, false } },
    { "repeat onto same shape", [](auto, auto a, auto, auto v) { *v = a; return a; },
      { GGML_V1_OP_NONE, GGML_V1_TYPE_F32, 2, { 4, 3, 1, 1 }, true, false } },
    { "repeat", [](auto c, auto a, auto, auto) {
          // The source is a's first row, four values seen as a vector, which fits a's {4, 3} shape
          // three times over.
          return ggml_v1_repeat(c, ggml_v1_view_1d(c, a, 4, 0), a); },
      { GGML_V1_OP_REPEAT, GGML_V1_TYPE_F32, 2, { 4, 3, 1, 1 }, false, false } },
    { "norm", [](auto c, auto a, auto, auto) { return ggml_v1_norm(c, a); },
      { GGML_V1_OP_NORM, GGML_V1_TYPE_F32, 2, { 4, 3, 1, 1 }, false, false } },
    { "norm_inplace with grad", [](auto c, auto, auto g, auto v) { *v = g; return ggml_v1_norm_inplace(c, g); },
      { GGML_V1_OP_NORM, GGML_V1_TYPE_F32, 2, { 4, 3, 1, 1 }, true, false } },
    { "scale is in place", [](auto c, auto a, auto, auto v) { *v = a; return ggml_v1_scale(c, a, ggml_v1_new_f32(c, 2.0f)); },
      { GGML_V1_OP_SCALE, GGML_V1_TYPE_F32, 2, { 4, 3, 1, 1 }, true, false } },
    { "scale_inplace with grad", [](auto c, auto, auto g, auto v) { *v = g; return ggml_v1_scale_inplace(c, g, ggml_v1_new_f32(c, 2.0f)); },
      { GGML_V1_OP_SCALE, GGML_V1_TYPE_F32, 2, { 4, 3, 1, 1 }, true, false } },
    { "cpy views b", [](auto c, auto a, auto, auto v) {
          *v = ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_F16, 12); return ggml_v1_cpy(c, a, *v); },
      { GGML_V1_OP_CPY, GGML_V1_TYPE_F16, 1, { 12, 1, 1, 1 }, true, false } },
    { "reshape_3d", [](auto c, auto a, auto, auto v) { *v = a; return ggml_v1_reshape_3d(c, a, 2, 2, 3); },
      { GGML_V1_OP_RESHAPE, GGML_V1_TYPE_F32, 3, { 2, 2, 3, 1 }, true, false } },
    { "transpose", [](auto c, auto a, auto, auto v) { *v = a; return ggml_v1_transpose(c, a); },
      { GGML_V1_OP_TRANSPOSE, GGML_V1_TYPE_F32, 2, { 3, 4, 1, 1 }, true, false } },
    { "get_rows", [](auto c, auto a, auto, auto) {
          // The row length comes from a and the row count from the five indices.
          return ggml_v1_get_rows(c, a, ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_I32, 5)); },
      { GGML_V1_OP_GET_ROWS, GGML_V1_TYPE_F32, 2, { 4, 5, 1, 1 }, false, false } },
    { "diag_mask_inf is in place", [](auto c, auto a, auto, auto v) { *v = a; return ggml_v1_diag_mask_inf(c, a, 1); },
      { GGML_V1_OP_DIAG_MASK_INF, GGML_V1_TYPE_F32, 2, { 4, 3, 1, 1 }, true, false } },
    { "soft_max is in place", [](auto c, auto a, auto, auto v) { *v = a; return ggml_v1_soft_max(c, a); },
      { GGML_V1_OP_SOFT_MAX, GGML_V1_TYPE_F32, 2, { 4, 3, 1, 1 }, true, false } },
    { "rope is in place", [](auto c, auto a, auto, auto v) { *v = a; return ggml_v1_rope(c, a, 2, 4, 0); },
      { GGML_V1_OP_ROPE, GGML_V1_TYPE_F32, 2, { 4, 3, 1, 1 }, true, false } },
};

// A row's lambda receives the context, a, g and an out pointer. It stores there the tensor whose
// data the result must share, and does so exactly in the rows whose first flag is true; the second
// flag says whether the result must carry a gradient. The in-place rows that take g expect none,
// although g has one.
class V1Constructors : public testing::TestWithParam<ctor_case<gen_v1>> {};

TEST_P(V1Constructors, ResultHasItsShapeStorageAndGradient) {
    expect_ctor_result<gen_v1>(GetParam());
}

// GoogleTest lists this suite as Table/V1Constructors, apart from the plain V1Constructors tests
// below, so a filter on one prefix misses the other. Generated names must be unique and free of
// spaces, while the labels in the table contain them; a new label must stay distinct once it is
// converted.
INSTANTIATE_TEST_SUITE_P(Table, V1Constructors, testing::ValuesIn(k_ctor_cases), ctor_case_name<gen_v1>);

TEST(V1Constructors, ShapesStridesAndParameterTensors) {
    v1_context ctx(1 << 20);
    ggml_v1_tensor * a16 = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F16, 64, 10);
    ggml_v1_tensor * b32 = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 64, 7);
    // The operands must agree in their first extent, 64 here. The result takes its extents from
    // the second ones, {10, 7}, and is F32 although a16 is F16.
    ggml_v1_tensor * mm  = ggml_v1_mul_mat(ctx, a16, b32);
    EXPECT_EQ(mm->type, GGML_V1_TYPE_F32);
    EXPECT_EQ(mm->n_dims, 2);
    EXPECT_EQ(mm->ne[0], 10);
    EXPECT_EQ(mm->ne[1], 7);

    ggml_v1_tensor * sig = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 9, 2);
    ggml_v1_tensor * ker = ggml_v1_new_tensor_3d(ctx, GGML_V1_TYPE_F32, 3, 2, 5);
    // The kernel is 3 wide with 2 channels in and 5 out. The stride of 2 halves the signal's
    // length, 9 / 2 = 4 rounded down, and the output channels become the second extent.
    ggml_v1_tensor * cv  = ggml_v1_conv_1d_2s(ctx, ker, sig);
    EXPECT_EQ(cv->ne[0], 4);
    EXPECT_EQ(cv->ne[1], 5);

    // Each argument names the place its source axis moves to. Only extents and strides change: the
    // source has strides 4, 20, 140, 140, and the first two trade places while the data stays put.
    ggml_v1_tensor * p = ggml_v1_permute(ctx, ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 5, 7), 1, 0, 2, 3);
    const int32_t pne[4] = { 7, 5, 1, 1 };
    const size_t  pnb[4] = { 20, 4, 140, 140 };
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(p->ne[i], pne[i]) << i;
        EXPECT_EQ(p->nb[i], pnb[i]) << i;
    }

    ggml_v1_tensor * big = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 10, 6);
    // The view keeps big's row stride of 40 bytes and starts 8 bytes in, so it covers columns 2 to
    // 5 of rows 0 to 2. The strides above the second follow from the view's own rows, 3 * 40 =
    // 120, not from the 240 bytes of big.
    ggml_v1_tensor * v2  = ggml_v1_view_2d(ctx, big, 4, 3, 40, 8);
    EXPECT_EQ(v2->nb[0], 4u);
    EXPECT_EQ(v2->nb[1], 40u);
    EXPECT_EQ(v2->nb[2], 120u);
    EXPECT_EQ(v2->nb[3], 120u);
    EXPECT_EQ(v2->data, (char *) big->data + 8);

    // The mean is taken along the rows: the first extent falls to 1 while the others and the
    // number of dimensions stay.
    ggml_v1_tensor * m = ggml_v1_mean(ctx, ggml_v1_new_tensor_3d(ctx, GGML_V1_TYPE_F32, 6, 4, 2));
    EXPECT_EQ(m->n_dims, 3);
    EXPECT_EQ(m->ne[0], 1);
    EXPECT_EQ(m->ne[1], 4);
    EXPECT_EQ(m->ne[2], 2);

    // The masked flag travels as an I32 scalar tensor among the optional sources, true being
    // stored as 1.
    ggml_v1_tensor * fa = ggml_v1_flash_attn(ctx, b32, b32, ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 7, 64), true);
    EXPECT_EQ(fa->opt[1]->type, GGML_V1_TYPE_I32);
    EXPECT_EQ(ggml_v1_get_i32_1d(fa->opt[1], 0), 1);
}

// ROPE's parameters follow an active scratch; the mask's n_past stays in
// the pool.
TEST(V1Constructors, RopeParametersFollowTheScratchAndTheMaskConstantDoesNot) {
    v1_context ctx(1 << 20);
    std::vector<char> scratch(1 << 16);
    // This tensor is made before the scratch is set, so its own data lies in the pool.
    ggml_v1_tensor * a = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 8, 3);
    ggml_v1_scratch s = { 0, scratch.size(), scratch.data() };
    ggml_v1_set_scratch(ctx, s);
    ggml_v1_tensor * r = ggml_v1_rope(ctx, a, 5, 8, 1);
    ggml_v1_tensor * d = ggml_v1_diag_mask_inf(ctx, a, 3);
    ggml_v1_scratch none = { 0, 0, nullptr };
    // Switching the scratch off does not move what was placed there: the tensors keep their data
    // pointers, and the vector outlives the checks below.
    ggml_v1_set_scratch(ctx, none);
    auto in_scratch = [&](const void * p) {
        return (const char *) p >= scratch.data() && (const char *) p < scratch.data() + scratch.size();
    };
    EXPECT_TRUE(in_scratch(r->src1->data));
    // The parameter tensor holds n_past, n_dims and mode, in the order of the constructor's
    // arguments.
    EXPECT_EQ(((int32_t *) r->src1->data)[0], 5);
    EXPECT_EQ(((int32_t *) r->src1->data)[1], 8);
    EXPECT_EQ(((int32_t *) r->src1->data)[2], 1);
    // The mask's constant behaves as ggml_v1_new_f32 does in V1Core.ScratchAndConstants and goes
    // to the pool even while a scratch is active.
    EXPECT_FALSE(in_scratch(d->src1->data));
    EXPECT_EQ(ggml_v1_get_i32_1d(d->src1, 0), 3);
    // the view is made before the parameters
    EXPECT_LT((char *) r, (char *) r->src1);
}

using V1ConstructorsDeathTest = testing::Test;

TEST_F(V1ConstructorsDeathTest, BadOperandsStopWithTheirConditions) {
    v1_context ctx(1 << 20);
    ggml_v1_tensor * a43 = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 4, 3);
    ggml_v1_tensor * a41 = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 4, 1);
    ggml_v1_tensor * g   = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 4, 3);
    // This gives g its gradient, which the cases marked "with grad" need, and it is also the first
    // of the two calls in "set_param twice".
    ggml_v1_set_param(ctx, g);
    // The last field of a case is a regular expression matched against the failed condition, hence
    // the escaped brackets. Each case should break one rule only: rows of a43 are 4 long, so a
    // rope width of 6 is even but too wide, and 3 fits but is odd. A case that broke two rules
    // would report whichever is checked first.
    expect_deaths<gen_v1>({
        { "add of {4,3} and {4,1}", [&] { ggml_v1_add(ctx, a43, a41); }, "ggml_v1_are_same_shape\\(a, b\\)" },
        { "mul_mat of unequal rows", [&] {
              // What has to match here is the first extent, the row length, 64 against 32; the
              // differing row counts 10 and 7 are allowed.
              ggml_v1_mul_mat(ctx, ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 64, 10),
                              ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 32, 7)); }, "ggml_v1_can_mul_mat\\(a, b\\)" },
        { "permute axis 4", [&] { ggml_v1_permute(ctx, a43, 4, 1, 2, 3); }, "axis0 >= 0 && axis0 < GGML_V1_MAX_DIMS" },
        { "permute twice 0", [&] { ggml_v1_permute(ctx, a43, 0, 0, 2, 3); }, "axis0 != axis1" },
        { "rope n_past -1", [&] { ggml_v1_rope(ctx, a43, -1, 4, 0); }, "n_past >= 0" },
        { "rope past the row", [&] { ggml_v1_rope(ctx, a43, 0, 6, 0); }, "n_dims >= 0 && n_dims <= a->ne\\[0\\]" },
        { "rope odd width", [&] { ggml_v1_rope(ctx, a43, 0, 3, 0); }, "n_dims % 2 == 0" },
        { "scale with grad", [&] { ggml_v1_scale(ctx, g, ggml_v1_new_f32(ctx, 2.0f)); }, "false" },
        { "scale of a vector", [&] { ggml_v1_scale(ctx, a43, a41); }, "ggml_v1_is_scalar\\(b\\)" },
        { "norm with grad", [&] { ggml_v1_norm(ctx, g); }, "false" },
        { "mean with grad", [&] { ggml_v1_mean(ctx, g); }, "false" },
        { "soft_max with grad", [&] { ggml_v1_soft_max(ctx, g); }, "false" },
        { "rope with grad", [&] { ggml_v1_rope(ctx, g, 0, 4, 0); }, "false" },
        { "get_rows of F32 indices", [&] { ggml_v1_get_rows(ctx, a43, a41); },
          "ggml_v1_is_matrix\\(a\\) && ggml_v1_is_vector\\(b\\) && b->type == GGML_V1_TYPE_I32" },
        { "set_param twice", [&] { ggml_v1_set_param(ctx, g); }, "tensor->grad == NULL" },
    });
}

TEST_F(V1ConstructorsDeathTest, AFullPoolStopsInsteadOfWritingThroughNull) {
    // The pool has room for one header, one record and 16 floats, 32 + 160 + 64 = 256 bytes, and a
    // takes all of it.
    v1_context ctx(GGML_V1_OBJECT_SIZE + sizeof(ggml_v1_tensor) + 64);
    ggml_v1_tensor * a = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, 16);
    ASSERT_NE(a, nullptr);
    // The constructor needs a new tensor for its result and gets null from the full pool; the
    // assertion has to stop it before a field of that result is set.
    EXPECT_ASSERT_DEATH(ggml_v1_neg(ctx, a), "tensor != NULL");
}

// The planner's counts and work bytes, through a compute of one node whose
// kernel runs (for MUL_MAT only the plan is taken: its kernel is not in
// this build's graph).
TEST(V1Graph, WorkBufferIsSizedFromTheLargestNode) {
    v1_context ctx(1 << 20);
    ggml_v1_tensor * a = v1_f32(ctx, { 4, 3 }, v1_random(12, 1));
    ggml_v1_tensor * b = v1_f32(ctx, { 4, 3 }, v1_random(12, 2));
    ggml_v1_cgraph gf = ggml_v1_build_forward(ggml_v1_add(ctx, a, b));
    EXPECT_EQ(gf.n_threads, 0);
    // A new graph carries a thread count of 0, so the count is set between building and computing.
    gf.n_threads = 4;
    ggml_v1_graph_compute(ctx, &gf);
    // Adding F32 tensors needs no extra memory, so no work tensor is made although the node is
    // split into 4 tasks.
    EXPECT_EQ(gf.work, nullptr);
    EXPECT_EQ(gf.work_size, 0u);
    EXPECT_EQ(gf.nodes[0]->n_tasks, 4);
}

TEST(V1Graph, ZeroThreadsComputeWithEightAndKeepIt) {
    v1_context ctx(1 << 20);
    const std::vector<float> xv = v1_random(40 * 9, 3);
    std::vector<float> first;
    // The run with 0 comes first, so its result, computed with eight threads, is what the other
    // counts are compared with.
    for (int n_threads : { 0, 1, 3, 8 }) {
        ggml_v1_tensor * x = v1_f32(ctx, { 40, 9 }, xv);
        // ADD and NORM write to new tensors, while SOFT_MAX overwrites the one NORM made; y
        // therefore shares NORM's data, and x keeps its values.
        ggml_v1_tensor * y = ggml_v1_soft_max(ctx, ggml_v1_norm(ctx, ggml_v1_add(ctx, x, x)));
        ggml_v1_cgraph gf = ggml_v1_build_forward(y);
        gf.n_threads = n_threads;
        ggml_v1_graph_compute(ctx, &gf);
        // The compute writes the replaced count back into the graph, so a caller that passed 0
        // reads 8 afterwards.
        EXPECT_EQ(gf.n_threads, n_threads == 0 ? 8 : n_threads);
        EXPECT_EQ(gf.perf_runs, 1);
        for (int i = 0; i < gf.n_nodes; ++i) {
            EXPECT_EQ(gf.nodes[i]->perf_runs, 1);
            // The three operations are all planned for the full thread count, so each result below
            // really comes from a different split of the 9 rows.
            EXPECT_EQ(gf.nodes[i]->n_tasks, gf.n_threads) << i;
        }
        const std::vector<float> got((float *) y->data, (float *) y->data + xv.size());
        if (first.empty()) {
            first = got;
        } else {
            // The vectors are compared exactly, without a tolerance: how the rows are split must
            // not change a single value.
            EXPECT_EQ(got, first) << n_threads;
        }
    }
}

TEST(V1Graph, LeafsExpansionAndCapacity) {
    v1_context ctx(8 << 20);
    ggml_v1_tensor * x = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, 4);
    // A tensor without an operation or a gradient is filed as a leaf, so this graph has nothing to
    // compute.
    ggml_v1_cgraph leaf = ggml_v1_build_forward(x);
    EXPECT_EQ(leaf.n_nodes, 0);
    EXPECT_EQ(leaf.n_leafs, 1);

    ggml_v1_tensor * n = ggml_v1_neg(ctx, x);
    ggml_v1_cgraph gf = ggml_v1_build_forward(n);
    // Expanding by a tensor the graph already holds adds nothing: the counts stay at one node and
    // one leaf.
    ggml_v1_build_forward_expand(&gf, n);
    EXPECT_EQ(gf.n_nodes, 1);
    EXPECT_EQ(gf.n_leafs, 1);
}

using V1GraphDeathTest = testing::Test;

TEST_F(V1GraphDeathTest, TheNodeAfterTheLastStops) {
    v1_context ctx(16 << 20);
    ggml_v1_tensor * t = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, 1);
    // The loop runs once more than the graph has node slots. Working in place keeps each step to a
    // header and a record, 192 bytes, instead of adding data as well.
    for (int i = 0; i <= GGML_V1_MAX_NODES; ++i) {
        t = ggml_v1_neg_inplace(ctx, t);
    }
    EXPECT_ASSERT_DEATH(ggml_v1_build_forward(t), "cgraph->n_nodes < GGML_V1_MAX_NODES");
}

TEST_F(V1GraphDeathTest, ASmallerExistingWorkBufferStops) {
    v1_context ctx(1 << 20);
    ggml_v1_tensor * a = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F16, 64, 10);
    ggml_v1_tensor * b = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 64, 7);
    ggml_v1_cgraph gf = ggml_v1_build_forward(ggml_v1_mul_mat(ctx, a, b));
    gf.n_threads = 4;
    // A work buffer set by the caller is not replaced by a larger one. Turning the F32 operand
    // into F16 alone takes 64 * 7 * 2 = 896 bytes, so 100 cannot serve and the plan stops.
    gf.work      = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_I8, 100);
    gf.work_size = 100;
    EXPECT_ASSERT_DEATH(ggml_v1_graph_compute(ctx, &gf), "GGML_V1_ASSERT(.|\n)*false");
}

TEST(V1Graph, ListingShowsNamesRunsAndEveryOpTotal) {
    v1_context ctx(1 << 20);
    ggml_v1_tensor * x = v1_f32(ctx, { 4, 2 }, { 1, 2, 3, 4, 5, 6, 7, 8 });
    // As a parameter x is filed as a node, not a leaf, which gives the three nodes NONE, NEG and
    // ADD; k has neither an operation nor a gradient and is the only leaf.
    ggml_v1_set_param(ctx, x);
    ggml_v1_tensor * n = ggml_v1_neg(ctx, x);
    ggml_v1_tensor * k = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 4, 2);
    ggml_v1_tensor * s = ggml_v1_add(ctx, n, k);
    ggml_v1_cgraph gf = ggml_v1_build_forward(s);
    gf.n_threads = 1;
    ggml_v1_graph_compute(ctx, &gf);
    const std::string out = printed<gen_v1>(&gf);
    // Searching backwards from position 0 can only match at the start, so this tests a prefix.
    EXPECT_EQ(out.rfind("=== GRAPH ===\nn_nodes = 3\n", 0), 0u) << out;
    // The parameter is marked x and the other nodes with a gradient g. This row can be compared
    // with its times because NONE does no work; the two below stop after the run count, as their
    // times vary.
    EXPECT_NE(out.find(" -   0: [      4,      2,      1]             NONE x (  1) cpu =   0.000 /   0.000 ms, wall =   0.000 /   0.000 ms\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" -   1: [      4,      2,      1]              NEG g (  1)"), std::string::npos) << out;
    EXPECT_NE(out.find(" -   2: [      4,      2,      1]              ADD g (  1)"), std::string::npos) << out;
    EXPECT_NE(out.find("n_leafs = 1\n -   0: [      4,      2]     NONE\n"), std::string::npos) << out;
    // every operation's total, also those that did not run
    EXPECT_NE(out.find("perf_total_per_op_us[            NONE] =   0.000 ms\n"), std::string::npos) << out;
    // FLASH_FF is the last operation, so its total has to be followed directly by the closing
    // line.
    EXPECT_NE(out.find("perf_total_per_op_us[        FLASH_FF] =   0.000 ms\n========================================\n"),
              std::string::npos) << out;

    // The sum inherits a gradient tensor through n from x, and the reset has to clear it.
    ggml_v1_graph_reset(&gf);
    EXPECT_EQ(((float *) s->grad->data)[0], 0.0f);
}

TEST(V1Graph, DotDumpIsAcceptedByGraphviz) {
    v1_context ctx(1 << 20);
    ggml_v1_tensor * x = v1_f32(ctx, { 4, 2 }, { 1, 2, 3, 4, 5, 6, 7, 8 });
    ggml_v1_set_param(ctx, x);
    ggml_v1_tensor * c   = ggml_v1_new_f32(ctx, 1.5f);
    ggml_v1_tensor * big = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 4, 2);
    ggml_v1_tensor * y   = ggml_v1_mul(ctx, x, big);
    // The chain gives the drawing a product, a scaling and a copy, each with its own symbol. The
    // scaling works in place on y.
    ggml_v1_tensor * z   = ggml_v1_cpy(ctx, ggml_v1_scale_inplace(ctx, y, c), ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 4, 2));
    // Sources come before their users: x is node 0 and y node 1, the numbers that the labels below
    // rely on.
    ggml_v1_cgraph gf = ggml_v1_build_forward(z);
    expect_dot_drawing<gen_v1>(&gf, "/tmp/v1-dot", "ggml_v1_graph_dump_dot", [](const std::string & text) {
        EXPECT_NE(text.find("fillcolor = yellow; shape = record; label=\"0 [4, 2] | <x>none | <g>none\"; ]"), std::string::npos) << text;
        // a gradient node without parent is green when no forward graph is given
        EXPECT_NE(text.find("fillcolor = green; shape = record; label=\"1 [4, 2] | <x>x*y | <g>none\"; ]"), std::string::npos) << text;
        EXPECT_NE(text.find("<x>x*v\"; ]"), std::string::npos) << text;
        // The > sign has a meaning of its own in Graphviz record labels, so it must reach the file
        // with a backslash in front.
        EXPECT_NE(text.find("<x>x-\\>y\"; ]"), std::string::npos) << text;
        // A leaf of one element is drawn with its value, while a larger one such as big is drawn
        // as CONST.
        EXPECT_NE(text.find("label=\"<x>1.5e+00\"; ]"), std::string::npos) << text;
        EXPECT_NE(text.find("label=\"<x>CONST "), std::string::npos) << text;
        EXPECT_NE(text.find("[ arrowhead = vee; style = solid; label = \"x\"; ]"), std::string::npos) << text;
    });
}

} // namespace
