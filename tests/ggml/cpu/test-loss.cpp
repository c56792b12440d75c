// Cross-entropy loss kernels against a numpy oracle, across thread counts,
// with the edge cases of the eps rescale and negative-infinity logits.

#include "ggml.h"
#include "test-util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

using lantern_test::compute_all_thread_counts;
using lantern_test::context_holder;
using lantern_test::fill_tensor;

namespace {

// Input file: nc, nr as float32, then logits, targets, d (one value).
// Output: the loss, then the gradient of nr * nc values.
const char * oracle = R"(
import sys, numpy as np
a = np.fromfile(sys.argv[1], dtype=np.float32)
nc, nr = int(a[0]), int(a[1])
x = a[2:2 + nc * nr].astype(np.float64).reshape(nr, nc)
t = a[2 + nc * nr:2 + 2 * nc * nr].astype(np.float64).reshape(nr, nc)
d = float(a[2 + 2 * nc * nr])
m = x.max(axis=1, keepdims=True)
e = np.where(np.isneginf(x), 0.0, np.exp(x - m))
p = e / e.sum(axis=1, keepdims=True) * (1 - 1e-9) + 1e-9
loss = -(t * np.log(p)).sum() / nr
grad = (p - t) * d / nr
np.concatenate([[loss], grad.ravel()]).astype(np.float32).tofile(sys.argv[2])
)";

// The values nc and nr also travel to the oracle as float32 header words, so they must stay
// exactly representable there (below 2^24).
struct loss_case {
    int nc, nr;
};

class CrossEntropy : public ::testing::TestWithParam<loss_case> {};

// One random input goes to the oracle once per shape, and both kernels are checked against that
// single reply: want[0] is the loss and want[1] onwards is the gradient.
TEST_P(CrossEntropy, LossAndGradientMatchOracle) {
    const loss_case c = GetParam();
    // The seed comes from the shape, so a failing case can be rerun on the same values: { 5, 3 }
    // seeds with 5 * 131 + 3 = 658.
    std::mt19937 rng(c.nc * 131 + c.nr);
    std::uniform_real_distribution<float> u(-3.0f, 3.0f), w(0.0f, 1.0f);
    std::vector<float> x(c.nc * c.nr), t(c.nc * c.nr);
    for (int r = 0; r < c.nr; r++) {
        float s = 0;
        for (int i = 0; i < c.nc; i++) {
            x[r * c.nc + i] = u(rng);
            t[r * c.nc + i] = w(rng);
            s += t[r * c.nc + i];
        }
        // Dividing by the row's sum turns the non-negative draws into a probability distribution.
        for (int i = 0; i < c.nc; i++) {
            t[r * c.nc + i] /= s;
        }
    }
    // A factor other than 1 makes the gradient check notice a kernel that drops d.
    const float d = 1.75f;

    // The order must match the offsets the oracle slices at. For { 5, 3 } that is 2 + 15 + 15 + 1
    // = 33 floats, with d at index 2 + 2 * 15 = 32.
    std::vector<float> in = { (float) c.nc, (float) c.nr };
    in.insert(in.end(), x.begin(), x.end());
    in.insert(in.end(), t.begin(), t.end());
    in.push_back(d);
    const std::vector<float> want = lantern_test::run_python_as<float>(oracle, in.data(), in.size() * sizeof(float));
    // Stops here if the script returned too little, since want[0] and want[i + 1] are read
    // unchecked below.
    ASSERT_EQ(want.size(), x.size() + 1);

    // Tensors belong to one context, so each run creates its own pair. With nc as the first
    // dimension, row r starts at r * nc, as in x and t.
    auto inputs = [&](ggml_context * ctx, ggml_tensor ** a, ggml_tensor ** b) {
        *a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.nc, c.nr);
        *b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.nc, c.nr);
        fill_tensor(*a, x);
        fill_tensor(*b, t);
    };
    // the per-thread partial sums make the last bits of the loss depend on
    // the thread count
    for (int nth : { 1, 2, 7, 16 }) {
        context_holder ctx(4 * 1024 * 1024);
        ggml_tensor *a, *b;
        inputs(ctx, &a, &b);
        ggml_tensor * l = ggml_cross_entropy_loss(ctx, a, b);
        ggml_cgraph * gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, l);
        ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, gf, nth), GGML_STATUS_SUCCESS);
        EXPECT_NEAR(ggml_get_f32_1d(l, 0), want[0], 1e-5 + 1e-5 * std::fabs(want[0])) << nth << " threads";
    }

    // By the oracle's formula a gradient value depends on its own row alone, with no sum over rows
    // as in the loss.
    const std::vector<float> grad = compute_all_thread_counts([&](ggml_context * ctx) {
        ggml_tensor *a, *b;
        inputs(ctx, &a, &b);
        return ggml_cross_entropy_loss_back(ctx, a, b, ggml_new_f32(ctx, d));
    }, { 1, 2, 7, 16 }, 4 * 1024 * 1024);
    ASSERT_EQ(grad.size(), x.size());
    for (size_t i = 0; i < grad.size(); i++) {
        // The shift by one skips the loss at the front of want.
        EXPECT_NEAR(grad[i], want[i + 1], 1e-6 + 1e-5 * std::fabs(want[i + 1])) << i;
    }
}

// One row, few rows for many threads, uneven blocks, long rows.
INSTANTIATE_TEST_SUITE_P(Shapes, CrossEntropy,
                         ::testing::Values(loss_case{ 2, 1 }, loss_case{ 5, 3 }, loss_case{ 7, 17 },
                                           loss_case{ 64, 40 }, loss_case{ 1000, 2 }));

// The row count follows from the data: 6 values with nc = 3 make 2 rows. So x must hold whole
// rows, and t must be as long as x.
float loss_of(const std::vector<float> & x, const std::vector<float> & t, int nc, int nth) {
    context_holder ctx(16 * 1024 * 1024);
    const int nr = (int) x.size() / nc;
    ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, nc, nr);
    ggml_tensor * b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, nc, nr);
    fill_tensor(a, x);
    fill_tensor(b, t);
    ggml_tensor * l = ggml_cross_entropy_loss(ctx, a, b);
    ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, l);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
    // function returns a float.
    EXPECT_EQ(ggml_graph_compute_with_ctx(ctx, gf, nth), GGML_STATUS_SUCCESS);
    return ggml_get_f32_1d(l, 0);
}

// Equal logits give p = 0.5 for both, and the targets sum to 1, so the loss reduces to -log(p),
// about 0.6931.
TEST(CrossEntropyEdges, UniformRowGivesLn2) {
    EXPECT_NEAR(loss_of({ 0, 0 }, { 0.5f, 0.5f }, 2, 1), -std::log(0.5 * (1 - 1e-9) + 1e-9), 1e-6);
}

// The first probability is exactly 0 before the rescale, which lifts it to 1e-9. Without that
// floor its log would make the loss infinite, as its target is 0.5.
TEST(CrossEntropyEdges, NegativeInfinityLogitHasProbabilityZero) {
    const float l = loss_of({ -INFINITY, 0, 0 }, { 0.5f, 0.25f, 0.25f }, 3, 2);
    const double p = 0.5 * (1 - 1e-9) + 1e-9;
    EXPECT_TRUE(std::isfinite(l));
    // The two finite logits share p = 0.5 and their targets add up to 0.5, hence the single second
    // term. The sum is about 10.361 + 0.347 = 10.708.
    EXPECT_NEAR(l, -(0.5 * std::log(1e-9) + 0.5 * std::log(p)), 1e-3);
}

TEST(CrossEntropyEdges, DividedByRowsNotElementsAndMoreThreadsThanRows) {
    // two identical rows: the same loss as one of them, on any thread count
    const float one = loss_of({ 1, 2, 3 }, { 0.2f, 0.3f, 0.5f }, 3, 1);
    for (int nth : { 1, 2, 8 }) {
        // The doubled sum is divided by nr = 2, which restores the one-row loss. EXPECT_FLOAT_EQ
        // tolerates 4 units in the last place, leaving room for rounding in the partial sums.
        EXPECT_FLOAT_EQ(loss_of({ 1, 2, 3, 1, 2, 3 }, { 0.2f, 0.3f, 0.5f, 0.2f, 0.3f, 0.5f }, 3, nth), one) << nth;
    }
}

// Identical logits make p = 1 / nc whatever their value, so the gradient has two distinct values:
// (0.25 - 1) * 3 / 2 = -1.125 at a hot entry and 0.25 * 3 / 2 = 0.375 elsewhere.
TEST(CrossEntropyEdges, BackwardOfOneHotOverIdenticalLogits) {
    const int nc = 4, nr = 2;
    const float d = 3.0f;
    context_holder ctx(1024 * 1024);
    ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, nc, nr);
    ggml_tensor * b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, nc, nr);
    fill_tensor(a, std::vector<float>(nc * nr, 0.5f));
    fill_tensor(b, { 0, 0, 1, 0, 1, 0, 0, 0 });
    ggml_tensor * g = ggml_cross_entropy_loss_back(ctx, a, b, ggml_new_f32(ctx, d));
    ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, g);
    ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, gf, 3), GGML_STATUS_SUCCESS);
    const double p = 1.0 / nc * (1 - 1e-9) + 1e-9;
    for (int i = 0; i < nc * nr; i++) {
        // Row 0 is hot in column 2 and row 1 in column 0, which is flat index 1 * 4 + 0 = 4. These
        // must follow the targets filled in above.
        const bool hot = i == 2 || i == 4;
        EXPECT_NEAR(ggml_get_f32_1d(g, i), (p - (hot ? 1.0 : 0.0)) * d / nr, 1e-6) << i;
    }
}

// The first two statements give the backward and then the forward kernel F16 tensors, and each
// must stop on an assertion whose condition is the literal false. The line number in the message
// is matched by a pattern, so moving the assertion doesn't break the test.
TEST(CrossEntropyDeath, HalfPrecisionLogitsStop) {
    EXPECT_ASSERT_DEATH(
        {
            context_holder ctx(1024 * 1024);
            ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 4, 2);
            ggml_tensor * b = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 4, 2);
            ggml_cgraph * gf = ggml_new_graph(ctx);
            ggml_build_forward_expand(gf, ggml_cross_entropy_loss_back(ctx, a, b, ggml_new_f32(ctx, 1.0f)));
            ggml_graph_compute_with_ctx(ctx, gf, 1);
        },
        "GGML_ASSERT: ggml:[0-9]+: false");
    EXPECT_ASSERT_DEATH(
        {
            context_holder ctx(1024 * 1024);
            ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 4, 2);
            ggml_tensor * b = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 4, 2);
            ggml_cgraph * gf = ggml_new_graph(ctx);
            ggml_build_forward_expand(gf, ggml_cross_entropy_loss(ctx, a, b));
            ggml_graph_compute_with_ctx(ctx, gf, 1);
        },
        "GGML_ASSERT: ggml:[0-9]+: false");
    // The targets are a 4-wide view over rows of 8 floats: the shape still equals the logits', but
    // rows lie 32 bytes apart instead of 16. Only src1 is strided, so the message must name src1.
    EXPECT_ASSERT_DEATH(
        {
            context_holder ctx(1024 * 1024);
            ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 2);
            ggml_tensor * b = ggml_view_2d(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 2), 4, 2,
                                           8 * sizeof(float), 0);
            ggml_cgraph * gf = ggml_new_graph(ctx);
            ggml_build_forward_expand(gf, ggml_cross_entropy_loss(ctx, a, b));
            ggml_graph_compute_with_ctx(ctx, gf, 1);
        },
        "GGML_ASSERT: ggml:[0-9]+: ggml_is_contiguous\\(src1\\)");
}

} // namespace
