// Automatic differentiation and gradient checkpointing: every gradient rule
// against central finite differences, the structure of the backward graph,
// and checkpointed graphs giving the same gradients.

#include "ggml.h"
#include "grad-problem.h"
#include "grad-view-window.h"
#include "test-util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

using lantern_test::context_holder;
using lantern_test::grad_elem;

namespace {

using shape   = lantern_test::grad_shape;
using builder = lantern_test::grad_builder;

// The parameters' values, element by element, and y's values in element
// order: a double-precision forward for operations whose kernels read
// half-precision tables, too coarse for finite differences.
using host_forward = std::function<std::vector<double>(const std::vector<std::vector<double>> &)>;

// The cases are brace-initialised by position, so the field order is part of the contract: a case
// that supplies ref must also spell out lo, hi, avoid_kink, atol and rtol, even where they equal
// the defaults.
struct grad_case {
    const char * name;
    std::vector<shape> params; // F32 parameters, in builder argument order
    builder build;
    float lo = -1.0f, hi = 1.0f; // parameter values
    bool avoid_kink = false;     // keep |x| >= 0.1 (functions with a kink at 0)
    // An analytic gradient passes within atol + rtol * |numeric|: 0.002 around a zero gradient,
    // 0.012 around 0.5, 0.042 around 2.
    double atol = 2e-3, rtol = 2e-2;
    // When null, the differences come from running the ggml graph itself; when set, from this
    // function, which must compute the same y as build.
    host_forward ref = nullptr;
};

// The tensor is never marked as a parameter, so it enters a case as a constant and its gradient is
// not compared.
ggml_tensor * f32_const(ggml_context * ctx, shape ne, const std::vector<float> & v) {
    ggml_tensor * t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, ne[0], ne[1], ne[2], ne[3]);
    lantern_test::fill_tensor(t, v);
    return t;
}

// Row indices for get_rows and positions for rope are passed through this, as a one-dimensional
// constant with one entry per value.
ggml_tensor * i32_const(ggml_context * ctx, const std::vector<int32_t> & v) {
    ggml_tensor * t = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, (int64_t) v.size());
    for (size_t i = 0; i < v.size(); i++) {
        ggml_set_i32_1d(t, (int) i, v[i]);
    }
    return t;
}

// The shared problem (grad-problem.h) with the finite differences: they
// recompute y and form f in double on the host.
struct grad_problem : lantern_test::grad_problem_base {
    // The fixed default seed makes two problems built from the same case draw identical parameters
    // and weights. The keep and checkpointing check depends on this, since it compares gradients
    // between separately built problems.
    explicit grad_problem(const grad_case & c, unsigned seed = 1234)
        : grad_problem_base(c.params, c.build, c.lo, c.hi, c.avoid_kink, seed) {}

    // Runs the forward graph again with the parameters' present values and forms the weighted sum
    // from y in double. The graph's own f is ignored, because single-precision rounding in the sum
    // would be large beside a loss change of about 1e-3 times the gradient.
    double loss_host() {
        EXPECT_EQ(ggml_graph_compute_with_ctx(ctx, gf, 1), GGML_STATUS_SUCCESS);
        double s = 0.0;
        for (int64_t i = 0; i < ggml_nelements(y); i++) {
            s += (double) grad_elem(y, i) * (double) grad_elem(r, i);
        }
        return s;
    }

    // Central differences of the double-precision forward.
    std::vector<std::vector<double>> numeric_host(const host_forward & ref, double h = 1e-5) {
        // Works on a double copy of the parameters, so the tensors stay untouched and the probes
        // are not rounded to single precision.
        std::vector<std::vector<double>> v;
        for (ggml_tensor * t : x) {
            std::vector<double> vt;
            for (int64_t i = 0; i < ggml_nelements(t); i++) {
                vt.push_back(ggml_get_f32_1d(t, (int) i));
            }
            v.push_back(vt);
        }
        // Captures v by reference, so a change made to one element through e below is seen by the
        // next call.
        auto loss = [&]() {
            const std::vector<double> yv = ref(v);
            // The weights in r are matched to y by element index, so ref has to return exactly one
            // value per element of y, in element order.
            EXPECT_EQ((int64_t) yv.size(), ggml_nelements(y));
            double s = 0.0;
            for (size_t i = 0; i < yv.size(); i++) {
                s += yv[i] * (double) grad_elem(r, (int64_t) i);
            }
            return s;
        };
        std::vector<std::vector<double>> g;
        for (auto & vt : v) {
            std::vector<double> gt;
            for (double & e : vt) {
                const double e0 = e;
                e = e0 + h;
                const double fp = loss();
                e = e0 - h;
                const double fm = loss();
                e = e0;
                // Here the step is 2h without correction: in double, e0 + h and e0 - h are exact
                // enough for h = 1e-5, unlike the single-precision probes in numeric.
                gt.push_back((fp - fm) / (2 * h));
            }
            g.push_back(gt);
        }
        return g;
    }

    // Central differences of every parameter element.
    std::vector<std::vector<double>> numeric(double h = 1e-3) {
        // Costs two forward runs per parameter element: the 24 + 96 elements of
        // mul_mat_broadcast_2_3 take 240 runs. That is why the cases keep their shapes small.
        std::vector<std::vector<double>> g;
        for (ggml_tensor * t : x) {
            std::vector<double> gt;
            for (int64_t i = 0; i < ggml_nelements(t); i++) {
                const float x0 = ggml_get_f32_1d(t, (int) i);
                ggml_set_f32_1d(t, (int) i, (float) (x0 + h));
                const double fp = loss_host();
                ggml_set_f32_1d(t, (int) i, (float) (x0 - h));
                const double fm = loss_host();
                // Writes the saved value back instead of adding h again, so rounding cannot drift
                // into the differences of later elements.
                ggml_set_f32_1d(t, (int) i, x0);
                // the step actually taken in single precision
                const double step = (double) (float) (x0 + h) - (double) (float) (x0 - h);
                // Dividing by the nominal 2h would add the rounding of both probes to the result
                // as a relative error, so the divisor is the distance between the two floats
                // really stored.
                gt.push_back((fp - fm) / step);
            }
            g.push_back(gt);
        }
        // The parameters are restored by now, but y still holds the result of the last lowered
        // probe; a caller that wants y at the original point must compute the graph again.
        return g;
    }
};

// Row-wise soft-max of scale * x + mask over rows of nc values (mask empty
// or of x's size); entries at -inf give 0.
std::vector<double> soft_max_rows(const std::vector<double> & x, size_t nc, double scale,
                                  const std::vector<double> & mask) {
    // x.size() must be a multiple of nc, or the last row would be read past the end.
    std::vector<double> y(x.size());
    for (size_t r0 = 0; r0 < x.size(); r0 += nc) {
        double m = -INFINITY;
        for (size_t i = 0; i < nc; i++) {
            y[r0 + i] = scale * x[r0 + i] + (mask.empty() ? 0.0 : mask[r0 + i]);
            // Subtracting the row's maximum m before the exponential makes the largest term exp(0)
            // = 1. No term overflows and the sum is at least 1, provided the row has a finite
            // entry; a row of nothing but -inf would divide 0 by 0.
            m = std::max(m, y[r0 + i]);
        }
        double sum = 0.0;
        for (size_t i = 0; i < nc; i++) {
            y[r0 + i] = std::isinf(y[r0 + i]) ? 0.0 : std::exp(y[r0 + i] - m);
            sum += y[r0 + i];
        }
        for (size_t i = 0; i < nc; i++) {
            y[r0 + i] /= sum;
        }
    }
    return y;
}

// Builds the table behind both parameterised tests. Each builder runs inside the problem's
// constructor, so constants it creates live in that problem's context. A case's name becomes part
// of a test name: it must be unique and use only letters, digits and underscores.
std::vector<grad_case> grad_cases() {
    std::vector<grad_case> cases;
    auto add = [&](grad_case c) { cases.push_back(std::move(c)); };
    const shape s43 = { 4, 3, 1, 1 };

    add({ "dup", { s43 }, [](ggml_context * ctx, auto & x) { return ggml_dup(ctx, x[0]); } });
    // The destination is a plain tensor, so the source is the one parameter whose gradient is
    // compared.
    add({ "cpy", { s43 }, [](ggml_context * ctx, auto & x) {
             return ggml_cpy(ctx, x[0], ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 3));
         } });
    add({ "add", { s43, s43 }, [](ggml_context * ctx, auto & x) { return ggml_add(ctx, x[0], x[1]); } });
    // the scalar is added to all twelve elements: its gradient is their sum
    add({ "add1", { s43, { 1, 1, 1, 1 } }, [](ggml_context * ctx, auto & x) { return ggml_add1(ctx, x[0], x[1]); } });
    // The offset of one row and two elements puts the 2x3 block on columns 2 to 3 of rows 1 to 3
    // of the 5x4 tensor. x[0] gets the incoming gradient everywhere, x[1] just the part inside
    // that window.
    add({ "acc", { { 5, 4, 1, 1 }, { 2, 3, 1, 1 } }, [](ggml_context * ctx, auto & x) {
             return ggml_acc(ctx, x[0], x[1], x[0]->nb[1], x[0]->nb[2], x[0]->nb[3], x[0]->nb[0] * 2 + x[0]->nb[1]);
         } });
    add({ "sub", { s43, s43 }, [](ggml_context * ctx, auto & x) { return ggml_sub(ctx, x[0], x[1]); } });
    add({ "mul", { s43, s43 }, [](ggml_context * ctx, auto & x) { return ggml_mul(ctx, x[0], x[1]); } });
    // Values from [0.5, 2) keep the divisor away from 0, where the quotient bends too sharply for
    // a step of 1e-3. The sqrt and log cases below use the same range for the same reason.
    add({ "div", { s43, s43 }, [](ggml_context * ctx, auto & x) { return ggml_div(ctx, x[0], x[1]); }, 0.5f, 2.0f });
    add({ "sqr", { s43 }, [](ggml_context * ctx, auto & x) { return ggml_sqr(ctx, x[0]); } });
    add({ "sqrt", { s43 }, [](ggml_context * ctx, auto & x) { return ggml_sqrt(ctx, x[0]); }, 0.5f, 2.0f });
    add({ "log", { s43 }, [](ggml_context * ctx, auto & x) { return ggml_log(ctx, x[0]); }, 0.5f, 2.0f });
    // y has a single element, hence a single weight in r, and the 12 gradients must all equal it.
    add({ "sum", { { 3, 2, 2, 1 } }, [](ggml_context * ctx, auto & x) { return ggml_sum(ctx, x[0]); } });
    // Each row of four collapses to one value, so the four elements of a row share that row's
    // weight as their gradient.
    add({ "sum_rows", { { 4, 3, 2, 1 } }, [](ggml_context * ctx, auto & x) { return ggml_sum_rows(ctx, x[0]); } });
    // Each of the two source values lands in 2 * 3 * 2 = 12 places of the 4x3x2 result, and its
    // gradient is the sum of those 12 weights.
    add({ "repeat", { { 2, 1, 1, 1 } }, [](ggml_context * ctx, auto & x) {
             return ggml_repeat(ctx, x[0], ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 4, 3, 2));
         } });
    // The reverse of the case above: 24 values fold into two sums of 12, and each value takes the
    // weight of the sum it went into.
    add({ "repeat_back", { { 4, 3, 2, 1 } }, [](ggml_context * ctx, auto & x) {
             return ggml_repeat_back(ctx, x[0], ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 2, 1, 1));
         } });
    // Positive values of at least 0.2 keep each row's mean square well above zero, so the
    // normalisation stays smooth at the scale of the step.
    add({ "rms_norm", { { 5, 3, 1, 1 } }, [](ggml_context * ctx, auto & x) { return ggml_rms_norm(ctx, x[0], 1e-6f); },
          0.2f, 1.0f });
    add({ "mul_mat", { s43, { 4, 2, 1, 1 } }, [](ggml_context * ctx, auto & x) { return ggml_mul_mat(ctx, x[0], x[1]); } });
    // a shared by b's batches (as grouped-query attention shares its key
    // heads): a's gradient sums them, b's is an outer product that repeats
    // a's planes
    add({ "mul_mat_broadcast", { { 4, 3, 1, 1 }, { 4, 2, 2, 1 } }, [](ggml_context * ctx, auto & x) {
             // The result is 3x2x2, with the one plane of x[0] serving both planes of x[1].
             return ggml_mul_mat(ctx, x[0], x[1]);
         } });
    // Broadcasts over both outer dimensions: x[1] has 4 * 3 = 12 planes and x[0] has 2, so each
    // plane of x[0] collects gradients from 6 products.
    add({ "mul_mat_broadcast_2_3", { { 4, 3, 2, 1 }, { 4, 2, 4, 3 } }, [](ggml_context * ctx, auto & x) {
             return ggml_mul_mat(ctx, x[0], x[1]);
         } });
    add({ "scale", { s43 }, [](ggml_context * ctx, auto & x) { return ggml_scale(ctx, x[0], 1.75f); } });
    // The 2x2 block overwrites columns 1 to 2 of rows 2 to 3, that is elements 11, 12, 16 and 17
    // of x[0]. Those no longer affect y, so their gradient must be 0, while x[1] receives the
    // weights found there.
    add({ "set", { { 5, 4, 1, 1 }, { 2, 2, 1, 1 } }, [](ggml_context * ctx, auto & x) {
             return ggml_set(ctx, x[0], x[1], x[0]->nb[1], x[0]->nb[2], x[0]->nb[3], x[0]->nb[0] + 2 * x[0]->nb[1]);
         } });
    add({ "transpose_cont", { s43 }, [](ggml_context * ctx, auto & x) {
             return ggml_cont(ctx, ggml_transpose(ctx, x[0]));
         } });
    add({ "reshape", { { 6, 2, 1, 1 } }, [](ggml_context * ctx, auto & x) { return ggml_reshape_2d(ctx, x[0], 4, 3); } });
    // The window starts at row 1, column 1 and covers elements 6 to 8 and 11 to 13; the other 14
    // elements of x must come out with a zero gradient.
    add({ "view", { { 5, 4, 1, 1 } }, [](ggml_context * ctx, auto & x) {
             return ggml_cont(ctx, ggml_view_2d(ctx, x[0], 3, 2, x[0]->nb[1], x[0]->nb[0] + x[0]->nb[1]));
         } });
    // The axis order is a three-step cycle, turning 2x3x4 into 4x2x3. It is not its own inverse,
    // so a backward rule that applied the same permutation again would be caught.
    add({ "permute", { { 2, 3, 4, 1 } }, [](ggml_context * ctx, auto & x) {
             return ggml_cont(ctx, ggml_permute(ctx, x[0], 1, 2, 0, 3));
         } });
    // row 2 is gathered twice: both gradients add up
    add({ "get_rows", { { 3, 4, 1, 1 } }, [](ggml_context * ctx, auto & x) {
             // Rows 1 and 3 are never gathered, so their gradients must be 0.
             return ggml_get_rows(ctx, x[0], i32_const(ctx, { 2, 0, 2 }));
         } });
    add({ "diag_mask_inf_soft_max", { { 4, 4, 1, 1 } }, [](ggml_context * ctx, auto & x) {
             return ggml_soft_max(ctx, ggml_diag_mask_inf(ctx, x[0], 1));
         }, -1.0f, 1.0f, false, 2e-3, 2e-2, [](const auto & v) {
             std::vector<double> mask(16, 0.0);
             // Blocks columns 2 and 3 of row 0 and column 3 of row 1; rows 2 and 3 are left whole.
             // Each row keeps a finite entry, as soft_max_rows needs.
             for (int row = 0; row < 4; row++) {
                 for (int col = row + 2; col < 4; col++) {
                     mask[row * 4 + col] = -INFINITY; // n_past 1: column j > row + 1
                 }
             }
             return soft_max_rows(v[0], 4, 1.0, mask);
         } });
    // With n_past 0 the six elements above the diagonal are replaced by 0 and must get no
    // gradient.
    add({ "diag_mask_zero", { { 4, 4, 1, 1 } },
          [](ggml_context * ctx, auto & x) { return ggml_diag_mask_zero(ctx, x[0], 0); } });
    add({ "soft_max", { { 5, 3, 1, 1 } }, [](ggml_context * ctx, auto & x) { return ggml_soft_max(ctx, x[0]); },
          -1.0f, 1.0f, false, 2e-3, 2e-2, [](const auto & v) { return soft_max_rows(v[0], 5, 1.0, {}); } });
    // the scale multiplies the gradient; the mask is a constant
    add({ "soft_max_ext_scaled", { { 5, 3, 1, 1 } }, [](ggml_context * ctx, auto & x) {
             // These mask values and the scale 2.5 are repeated in the host forward below. Change
             // both places together, or the differences will describe another function than the
             // graph computes.
             ggml_tensor * mask = f32_const(ctx, { 5, 3, 1, 1 }, { 0, -1, 0, 0.5f, 0, 0, 0, -2, 0, 0, 1, 0, 0, 0, -0.5f });
             return ggml_soft_max_ext(ctx, x[0], mask, nullptr, 2.5f, 0.0f);
         }, -1.0f, 1.0f, false, 2e-3, 2e-2, [](const auto & v) {
             return soft_max_rows(v[0], 5, 2.5, { 0, -1, 0, 0.5, 0, 0, 0, -2, 0, 0, 1, 0, 0, 0, -0.5 });
         } });
    // One position for each index of the third dimension. Position 0 is a rotation by no angle; 3
    // and 7 exercise real ones.
    add({ "rope", { { 4, 2, 3, 1 } }, [](ggml_context * ctx, auto & x) {
             return ggml_rope(ctx, x[0], i32_const(ctx, { 0, 3, 7 }), 4, 0, 0);
         } });
    // Rows are 6 wide while 4 dimensions are passed for the rotation, so the rule also runs on
    // rows wider than the rotated part.
    add({ "rope_neox", { { 6, 2, 3, 1 } }, [](ggml_context * ctx, auto & x) {
             return ggml_rope(ctx, x[0], i32_const(ctx, { 1, 2, 5 }), 4, 2, 0);
         } });
    // Three queries against five keys and values. All three inputs are parameters, so one case
    // compares the gradient of each of them.
    add({ "flash_attn", { { 4, 3, 1, 1 }, { 4, 5, 1, 1 }, { 5, 4, 1, 1 } },
          [](ggml_context * ctx, auto & x) { return ggml_flash_attn(ctx, x[0], x[1], x[2], false); } });
    add({ "flash_attn_masked", { { 4, 3, 1, 1 }, { 4, 5, 1, 1 }, { 5, 4, 1, 1 } },
          [](ggml_context * ctx, auto & x) { return ggml_flash_attn(ctx, x[0], x[1], x[2], true); } });
    // With |x| at least 0.1 and a step of 1e-3, both probes stay on the same side of 0. Otherwise
    // a difference taken across the kink would match neither slope.
    add({ "abs", { s43 }, [](ggml_context * ctx, auto & x) { return ggml_abs(ctx, x[0]); }, -1.0f, 1.0f, true });
    // Constant on either side of 0, so both probes give the same y and the expected gradient is
    // exactly 0; step below behaves likewise.
    add({ "sgn", { s43 }, [](ggml_context * ctx, auto & x) { return ggml_sgn(ctx, x[0]); }, -1.0f, 1.0f, true });
    add({ "step", { s43 }, [](ggml_context * ctx, auto & x) { return ggml_step(ctx, x[0]); }, -1.0f, 1.0f, true });
    add({ "neg", { s43 }, [](ggml_context * ctx, auto & x) { return ggml_neg(ctx, x[0]); } });
    add({ "relu", { s43 }, [](ggml_context * ctx, auto & x) { return ggml_relu(ctx, x[0]); }, -1.0f, 1.0f, true });
    add({ "silu", { s43 }, [](ggml_context * ctx, auto & x) { return ggml_silu(ctx, x[0]); }, -2.0f, 2.0f, false,
          2e-3, 2e-2, [](const auto & v) {
              std::vector<double> y;
              for (double e : v[0]) {
                  // x times the logistic function of x; at 0 the value is 0 and the slope 0.5.
                  y.push_back(e / (1.0 + std::exp(-e)));
              }
              return y;
          } });
    add({ "cross_entropy_loss", { s43 }, [](ggml_context * ctx, auto & x) {
             // One graded row, one one-hot row and one uniform row, each summing to 1. As
             // constants they leave the logits as the only parameter.
             ggml_tensor * t = f32_const(ctx, { 4, 3, 1, 1 }, { 0.1f, 0.2f, 0.3f, 0.4f, 1, 0, 0, 0, 0.25f, 0.25f, 0.25f, 0.25f });
             return ggml_cross_entropy_loss(ctx, x[0], t);
         } });
    // one parameter reaching the loss along three paths
    add({ "shared_parameter", { s43 }, [](ggml_context * ctx, auto & x) {
             // Amounts to x * x + 2x, so an element's gradient is its weight times 2x + 2: at x =
             // 0.5, three times the weight. Losing or overwriting one contribution shows at once.
             return ggml_add(ctx, ggml_mul(ctx, x[0], x[0]), ggml_sub(ctx, ggml_scale(ctx, x[0], 3.0f), x[0]));
         } });
    return cases;
}

// Holds no state: each test builds its own problem from the case, so the two tests below do not
// affect one another.
class GradientRule : public ::testing::TestWithParam<grad_case> {};

// Tolerances scale with want, so the finite differences belong in the second argument. A size
// mismatch ends this helper before any element is indexed.
void expect_close(const std::vector<std::vector<double>> & got, const std::vector<std::vector<double>> & want,
                  const grad_case & c) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t p = 0; p < got.size(); p++) {
        ASSERT_EQ(got[p].size(), want[p].size());
        for (size_t i = 0; i < got[p].size(); i++) {
            EXPECT_NEAR(got[p][i], want[p][i], c.atol + c.rtol * std::fabs(want[p][i]))
                << c.name << ": parameter " << p << " element " << i;
        }
    }
}

TEST_P(GradientRule, MatchesCentralDifferences) {
    const grad_case & c = GetParam();
    grad_problem pb(c);
    ggml_cgraph * gb = pb.backward(false);
    const auto analytic = pb.analytic(gb);
    // Cases with a host forward bypass the graph here, since the coarse tables would swamp a
    // difference over a small step.
    const auto numeric  = c.ref ? pb.numeric_host(c.ref) : pb.numeric();
    expect_close(analytic, numeric, c);
}

// Keeping the forward gradients and checkpointing change the graph, not the
// gradients.
TEST_P(GradientRule, KeepAndCheckpointingGiveTheSameGradients) {
    // Builds three problems from the case, all with the default seed: a plain backward, one that
    // keeps the forward gradients, and one with checkpoints.
    lantern_test::expect_keep_and_checkpointing_agree<grad_problem>(GetParam());
}

// The case name replaces the numeric index, so the add case runs as
// Ops/GradientRule.MatchesCentralDifferences/add and can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Ops, GradientRule, ::testing::ValuesIn(grad_cases()),
                         [](const ::testing::TestParamInfo<grad_case> & info) { return std::string(info.param.name); });

// -- structure of the backward graph

struct small_graph {
    // Tensors live as long as this holder. The tests using this struct look only at nodes,
    // operations and pointers and never compute, so parameter values are left unset.
    context_holder ctx{ 16 * 1024 * 1024 };
    ggml_tensor * param(int64_t n0, int64_t n1, const char * name) {
        ggml_tensor * t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n0, n1);
        ggml_set_name(t, name);
        // Has to come before any operation uses t: a result is given a gradient when it is
        // created, and only if one of its sources already has one.
        ggml_set_param(ctx, t);
        return t;
    }
    ggml_cgraph * forward(ggml_tensor * f) {
        ggml_cgraph * gf = ggml_new_graph_custom(ctx, 256, true);
        ggml_build_forward_expand(gf, f);
        return gf;
    }
    ggml_cgraph * backward(ggml_cgraph * gf, bool keep = false) {
        // The backward graph begins as a copy of the forward one and gains the gradient nodes
        // after it. Expanding also replaces grad pointers on the tensors, so tests that need an
        // old pointer save it before this call.
        ggml_cgraph * gb = ggml_graph_dup(ctx, gf);
        ggml_build_backward_expand(ctx, gf, gb, keep);
        return gb;
    }
};

TEST(BackwardGraph, SingleUseGetsTheContributionItself) {
    small_graph s;
    ggml_tensor * x = s.param(3, 2, "x");
    ggml_tensor * f = ggml_sum(s.ctx, x);
    // Saved before the backward pass, so the check below can show that the same tensor is what
    // gets broadcast.
    ggml_tensor * seed = f->grad;
    s.backward(s.forward(f));
    // the scalar gradient broadcast to x's shape, no ADD on top
    ASSERT_EQ(x->grad->op, GGML_OP_REPEAT);
    EXPECT_EQ(x->grad->src[0], seed);
    EXPECT_TRUE(ggml_are_same_shape(x->grad, x));
}

TEST(BackwardGraph, TwoUsesAddLaterContributionFirst) {
    small_graph s;
    ggml_tensor * x  = s.param(3, 2, "x");
    ggml_tensor * y1 = ggml_scale(s.ctx, x, 2.0f);
    ggml_tensor * y2 = ggml_scale(s.ctx, x, 3.0f);
    // The backward pass walks the nodes in reverse, so y2 delivers its contribution first and y1's
    // is added to it. The resulting sum has the factor 3 as first operand and 2 as second.
    s.backward(s.forward(ggml_sum(s.ctx, ggml_add(s.ctx, y1, y2))));
    ASSERT_EQ(x->grad->op, GGML_OP_ADD);
    ASSERT_EQ(x->grad->src[0]->op, GGML_OP_SCALE);
    ASSERT_EQ(x->grad->src[1]->op, GGML_OP_SCALE);
    float s0, s1;
    // op_params stores the factor as raw bytes in an integer array, hence the copy instead of a
    // read through a float pointer.
    memcpy(&s0, x->grad->src[0]->op_params, sizeof(float));
    memcpy(&s1, x->grad->src[1]->op_params, sizeof(float));
    EXPECT_EQ(s0, 3.0f);
    EXPECT_EQ(s1, 2.0f);
}

TEST(BackwardGraph, SubtrahendGetsNegatedGradient) {
    small_graph s;
    ggml_tensor * a = s.param(3, 2, "a");
    ggml_tensor * b = s.param(3, 2, "b");
    ggml_tensor * d = ggml_sub(s.ctx, a, b);
    ggml_tensor * g = d->grad;
    s.backward(s.forward(ggml_sum(s.ctx, d)));
    ASSERT_EQ(b->grad->op, GGML_OP_UNARY);
    EXPECT_EQ(ggml_get_unary_op(b->grad), GGML_UNARY_OP_NEG);
    // d's gradient is itself the REPEAT of the seed, which b negates
    EXPECT_NE(d->grad, g);
    EXPECT_EQ(b->grad->src[0], d->grad);
    // The minuend passes the gradient on unchanged, so the two must be the same tensor and not
    // merely equal in value.
    EXPECT_EQ(a->grad, d->grad);
}

TEST(BackwardGraph, PermuteIsInverted) {
    small_graph s;
    // Unequal sizes make a wrong inverse visible in the shape. The forward step sends axes 0, 1, 2
    // to 1, 2, 0 and gives 4x2x3; undoing it takes 2, 0, 1, which leads back to 2x3x4.
    ggml_tensor * x = ggml_new_tensor_3d(s.ctx, GGML_TYPE_F32, 2, 3, 4);
    ggml_set_param(s.ctx, x);
    ggml_tensor * p = ggml_permute(s.ctx, x, 1, 2, 0, 3);
    s.backward(s.forward(ggml_sum(s.ctx, ggml_cont(s.ctx, p))));
    ASSERT_EQ(x->grad->op, GGML_OP_PERMUTE);
    EXPECT_EQ(x->grad->op_params[0], 2);
    EXPECT_EQ(x->grad->op_params[1], 0);
    EXPECT_EQ(x->grad->op_params[2], 1);
    EXPECT_EQ(x->grad->op_params[3], 3);
    EXPECT_TRUE(ggml_are_same_shape(x->grad, x));
}

TEST(BackwardGraph, Add1GradientIsTheSumAndScaledSoftMaxIsScaled) {
    small_graph s;
    ggml_tensor * a = s.param(3, 2, "a");
    ggml_tensor * b = ggml_new_tensor_1d(s.ctx, GGML_TYPE_F32, 1);
    ggml_set_param(s.ctx, b);
    ggml_tensor * y = ggml_soft_max_ext(s.ctx, ggml_add1(s.ctx, a, b), nullptr, nullptr, 0.5f, 0.0f);
    s.backward(s.forward(ggml_sum(s.ctx, ggml_sqr(s.ctx, y))));
    // b reaches all six elements of a, so its one-element gradient has to gather theirs.
    EXPECT_EQ(b->grad->op, GGML_OP_SUM);
    // the ADD1 node's gradient is the scaled soft-max gradient
    ggml_tensor * add1 = y->src[0];
    ASSERT_EQ(add1->grad->op, GGML_OP_SCALE);
    float sc;
    memcpy(&sc, add1->grad->op_params, sizeof(float));
    EXPECT_EQ(sc, 0.5f);
    // The order matters to the check: the soft-max rule is applied first and its result is then
    // multiplied by the scale.
    EXPECT_EQ(add1->grad->src[0]->op, GGML_OP_SOFT_MAX_BACK);
}

TEST(BackwardGraph, KeepGivesFreshGradientsAndLeavesTheOldOnes) {
    small_graph s;
    ggml_tensor * x = s.param(3, 2, "x");
    ggml_tensor * y = ggml_sqr(s.ctx, x);
    ggml_tensor * f = ggml_sum(s.ctx, y);
    ggml_cgraph * gf = s.forward(f);
    // Copies the pointers, because the backward pass overwrites gf->grads. Every node here is the
    // parameter or derives from it, so none of the entries is null and reading g->op is valid.
    std::vector<ggml_tensor *> old(gf->grads, gf->grads + gf->n_nodes);
    // Operations are recorded apart from the pointers: an old gradient rewritten in place would
    // keep its address, and only the changed op would give it away.
    std::vector<ggml_op> old_ops;
    for (ggml_tensor * g : old) {
        old_ops.push_back(g->op);
    }
    s.backward(gf, true);
    for (int i = 0; i < gf->n_nodes; i++) {
        EXPECT_NE(gf->grads[i], old[i]);
        EXPECT_EQ(old[i]->op, old_ops[i]) << "old gradient " << i << " changed";
        EXPECT_TRUE(ggml_are_same_shape(gf->grads[i], gf->nodes[i]));
    }
    // f is the last forward node; the tensor's own grad field must follow the graph's array, or a
    // seed written through f->grad would miss the gradient the graph reads.
    EXPECT_EQ(f->grad, gf->grads[gf->n_nodes - 1]);
}

TEST(BackwardGraph, OnlyReachedParametersAreAdded) {
    small_graph s;
    ggml_tensor * x = s.param(3, 2, "x");
    ggml_tensor * unused = s.param(3, 2, "unused");
    // An unchanged pointer afterwards shows that the pass never assigned this parameter a
    // gradient.
    ggml_tensor * unused_grad = unused->grad;
    ggml_cgraph * gf = s.forward(ggml_sum(s.ctx, ggml_sqr(s.ctx, x)));
    ggml_cgraph * gb = s.backward(gf);
    EXPECT_EQ(unused->grad, unused_grad);
    bool found = false;
    for (int i = 0; i < gb->n_nodes; i++) {
        EXPECT_NE(gb->nodes[i], unused_grad);
        found = found || gb->nodes[i] == x->grad;
    }
    EXPECT_TRUE(found);
    // Parameter gradients are appended after the rest, so with one reached parameter its gradient
    // closes the graph.
    EXPECT_EQ(gb->nodes[gb->n_nodes - 1], x->grad);
}

TEST(BackwardGraph, NodeWithoutRuleIsSkippedWithoutGradient) {
    small_graph s;
    ggml_tensor * x = s.param(3, 2, "x");
    ggml_tensor * a = ggml_new_tensor_3d(s.ctx, GGML_TYPE_F32, 3, 2, 1);
    // Since a is no parameter, neither c nor its sum carries a gradient and the pass goes by them.
    // The death test below joins a parameter instead and must stop.
    ggml_tensor * c = ggml_concat(s.ctx, a, a); // no gradient: no rule needed
    ggml_tensor * f = ggml_add(s.ctx, ggml_sum(s.ctx, x), ggml_sum(s.ctx, c));
    s.backward(s.forward(f));
    EXPECT_EQ(x->grad->op, GGML_OP_REPEAT);
}

TEST(BackwardGraphDeath, BrokenPreconditionsStop) {
    // An empty forward graph has no last node to start from and must be refused.
    EXPECT_ASSERT_DEATH(
        {
            small_graph s;
            ggml_cgraph * gf = ggml_new_graph_custom(s.ctx, 16, true);
            ggml_build_backward_expand(s.ctx, gf, ggml_graph_dup(s.ctx, gf), false);
        },
        "GGML_ASSERT: .*: gf->n_nodes > 0");
    // operations without a rule stop when they carry a gradient
    for (ggml_tensor * (*op)(ggml_context *, ggml_tensor *) : { ggml_tanh, ggml_gelu, ggml_elu }) {
        // x is a parameter, so the result of op carries a gradient and the pass has to look for
        // its rule; the expected message is the assertion reached when there is none.
        EXPECT_ASSERT_DEATH(
            {
                small_graph s;
                ggml_tensor * x = s.param(3, 2, "x");
                s.backward(s.forward(ggml_sum(s.ctx, op(s.ctx, x))));
            },
            "GGML_ASSERT: ggml:[0-9]+: false");
    }
    EXPECT_ASSERT_DEATH(
        {
            small_graph s;
            ggml_tensor * x = ggml_new_tensor_3d(s.ctx, GGML_TYPE_F32, 3, 2, 1);
            ggml_set_param(s.ctx, x);
            s.backward(s.forward(ggml_sum(s.ctx, ggml_concat(s.ctx, x, x))));
        },
        "GGML_ASSERT: ggml:[0-9]+: false");
}

// -- gradient checkpointing

struct ckpt_graph {
    context_holder ctx{ 16 * 1024 * 1024 };
    ggml_tensor * x;
    ggml_tensor * h1;
    ggml_tensor * h2;
    ggml_tensor * h3;
    ggml_tensor * f;
    ggml_cgraph * gf;

    ckpt_graph() {
        x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 3);
        ggml_set_name(x, "x");
        ggml_set_param(ctx, x);
        // Positive values keep the division by x and the logarithm of h3 defined.
        lantern_test::fill_tensor(x, { 0.5f, 1.0f, 1.5f, 2.0f, 0.7f, 0.9f, 1.1f, 1.3f, 0.2f, 0.4f, 0.6f, 0.8f });
        h1 = ggml_set_name(ggml_sqr(ctx, x), "h1");
        h2 = ggml_set_name(ggml_sqrt(ctx, ggml_add1(ctx, h1, ggml_new_f32(ctx, 1.0f))), "h2");
        // h2 feeds two backward rules (DIV and MUL)
        h3 = ggml_set_name(ggml_mul(ctx, ggml_div(ctx, h2, x), h2), "h3");
        // In closed form h3 is (x * x + 1) / x, so the gradient of f is 2x / (x * x + 1) - 1 / x:
        // 0 at x = 1 and 0.3 at x = 2.
        f  = ggml_sum(ctx, ggml_log(ctx, h3));
        gf = ggml_new_graph_custom(ctx, 512, true);
        ggml_build_forward_expand(gf, f);
    }

    std::vector<float> gradient(ggml_cgraph * gb) {
        // The reset clears the gradients, so the seed must be written after it. It goes through
        // f->grad as it stands after the backward graph was built, since building may have
        // replaced that tensor.
        ggml_graph_reset(gf);
        ggml_set_f32(f->grad, 1.0f);
        EXPECT_EQ(ggml_graph_compute_with_ctx(ctx, gb, 2), GGML_STATUS_SUCCESS);
        std::vector<float> g;
        for (int64_t i = 0; i < ggml_nelements(x); i++) {
            g.push_back(grad_elem(x->grad, i));
        }
        return g;
    }
};

TEST(GradientCheckpointing, NoCheckpointsEqualsBackwardWithKeep) {
    // Stores operations and not tensors, because the first graph's context is released at the end
    // of the block below.
    std::vector<ggml_op> plain_ops;
    {
        ckpt_graph c;
        ggml_cgraph * gb = ggml_graph_dup(c.ctx, c.gf);
        ggml_build_backward_expand(c.ctx, c.gf, gb, true);
        for (int i = 0; i < gb->n_nodes; i++) {
            plain_ops.push_back(gb->nodes[i]->op);
        }
    }
    ckpt_graph c;
    ggml_cgraph * gb     = ggml_new_graph_custom(c.ctx, 512, true);
    ggml_cgraph * gb_tmp = ggml_new_graph_custom(c.ctx, 512, true);
    ggml_build_backward_gradient_checkpointing(c.ctx, c.gf, gb, gb_tmp, nullptr, 0);
    ASSERT_EQ(gb->n_nodes, (int) plain_ops.size());
    for (int i = 0; i < gb->n_nodes; i++) {
        EXPECT_EQ(gb->nodes[i]->op, plain_ops[i]) << i;
        EXPECT_EQ(std::string(gb->nodes[i]->name).find("(clone)"), std::string::npos);
    }
}

TEST(GradientCheckpointing, ClonesStopAtCheckpointsAndAreShared) {
    // A second, identical graph supplies the reference gradients, so the two backward passes do
    // not replace each other's grad pointers.
    ckpt_graph ref;
    ggml_cgraph * gb_ref = ggml_graph_dup(ref.ctx, ref.gf);
    ggml_build_backward_expand(ref.ctx, ref.gf, gb_ref, true);
    const std::vector<float> want = ref.gradient(gb_ref);

    ckpt_graph c;
    ggml_tensor * checkpoints[] = { c.h1 };
    ggml_cgraph * gb     = ggml_new_graph_custom(c.ctx, 512, true);
    ggml_cgraph * gb_tmp = ggml_new_graph_custom(c.ctx, 512, true);
    ggml_build_backward_gradient_checkpointing(c.ctx, c.gf, gb, gb_tmp, checkpoints, 1);

    int n_h2 = 0, n_h3 = 0;
    // Starts past the forward nodes, which may rightly read h2 and h3; the restriction applies to
    // the backward part alone.
    for (int i = c.gf->n_nodes; i < gb->n_nodes; i++) {
        ggml_tensor * n = gb->nodes[i];
        const std::string name = n->name;
        EXPECT_NE(name, "h1 (clone)") << "a checkpoint was cloned";
        // Adds 1 on a match. Although two rules need h2, the count must end at 1: they share one
        // recomputed copy.
        n_h2 += name == "h2 (clone)";
        n_h3 += name == "h3 (clone)";
        for (int k = 0; k < GGML_MAX_SRC; k++) {
            if (n->src[k] == nullptr) {
                continue;
            }
            // no backward node reads a forward intermediate other than
            // the checkpoint, the parameter or leaves
            EXPECT_FALSE(n->src[k] == c.h2 || n->src[k] == c.h3) << name << " reads a forward intermediate";
        }
        if (name == "h2 (clone)") {
            // the clone of sqrt reads the clone of add1, which reads the checkpoint
            ASSERT_NE(n->src[0], nullptr);
            // Two steps back from the cloned sqrt lies h1 itself, which shows that recomputation
            // ended at the checkpoint and did not go on to x.
            EXPECT_EQ(n->src[0]->src[0], c.h1);
        }
    }
    EXPECT_EQ(n_h2, 1);
    EXPECT_EQ(n_h3, 1);

    const std::vector<float> got = c.gradient(gb);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_FLOAT_EQ(got[i], want[i]) << i;
    }
}

TEST(GradientCheckpointing, CloneOfViewSharesTheViewSourceMemory) {
    context_holder ctx(16 * 1024 * 1024);
    ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 3);
    ggml_set_param(ctx, x);
    ggml_tensor * h = ggml_sqr(ctx, x);
    // Covers elements 2 to 5 of h, starting 8 bytes into its data.
    ggml_tensor * v = ggml_set_name(ggml_view_1d(ctx, h, 4, 2 * sizeof(float)), "v");
    ggml_tensor * f = ggml_sum(ctx, ggml_sqr(ctx, v));
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 256, true);
    ggml_build_forward_expand(gf, f);
    ggml_cgraph * gb     = ggml_new_graph_custom(ctx, 256, true);
    ggml_cgraph * gb_tmp = ggml_new_graph_custom(ctx, 256, true);
    // Listing f makes the list non-empty without shielding v, whose value the gradient of the
    // square needs and which is therefore cloned.
    ggml_tensor * checkpoints[] = { f };
    ggml_build_backward_gradient_checkpointing(ctx, gf, gb, gb_tmp, checkpoints, 1);
    ggml_tensor * clone = nullptr;
    for (int i = 0; i < gb->n_nodes; i++) {
        if (std::string(gb->nodes[i]->name) == "v (clone)") {
            clone = gb->nodes[i];
        }
    }
    ASSERT_NE(clone, nullptr);
    // The clone must point at the original h and at the same address inside it; a view with memory
    // of its own would hold no values, since a view computes none.
    EXPECT_EQ(clone->view_src, h);
    EXPECT_EQ(clone->view_offs, 2 * sizeof(float));
    EXPECT_EQ(clone->data, (char *) h->data + 2 * sizeof(float));
}

TEST(GradientCheckpointingDeath, CheckpointListedTwiceStops) {
    EXPECT_ASSERT_DEATH(
        {
            ckpt_graph c;
            ggml_tensor * checkpoints[2];
            checkpoints[0] = c.h1;
            checkpoints[1] = c.h1;
            ggml_cgraph * gb     = ggml_new_graph_custom(c.ctx, 512, true);
            ggml_cgraph * gb_tmp = ggml_new_graph_custom(c.ctx, 512, true);
            ggml_build_backward_gradient_checkpointing(c.ctx, c.gf, gb, gb_tmp, checkpoints, 2);
        },
        "GGML_ASSERT: .*: replacements->set.keys\\[k\\] == NULL");
}

} // namespace

// A view's window over a half-precision tensor, restated for a gradient of
// single-precision elements (the rule both generations' backward passes
// share): every value doubles; a value that is no whole number of elements
// cannot be restated.
TEST(GradientViewWindow, RestatesWholeElementsInTheGradientsSize) {
    // n0 is the element size the window was written for, ng the gradient's. Each quantity is
    // divided by n0 and multiplied by ng: an offset of 6 with sizes 2 and 4 is element 3, so byte
    // 12.
    struct row {
        grad_view::window w;
        size_t            n0, ng;
        bool              whole;
        grad_view::window want;
    };
    // The second row shrinks elements from 4 to 2 bytes and the third keeps the size, with offset
    // 0 allowed. Each of the last four spoils one quantity by a single byte, so every field must
    // be checked on its own.
    const row rows[] = {
        { { 6, 12, 36, 72 }, 2, 4, true, { 12, 24, 72, 144 } },
        { { 8, 16, 48, 96 }, 4, 2, true, { 4, 8, 24, 48 } },
        { { 0, 4, 4, 4 }, 4, 4, true, { 0, 4, 4, 4 } },
        { { 3, 12, 36, 72 }, 2, 4, false, {} },
        { { 6, 13, 36, 72 }, 2, 4, false, {} },
        { { 6, 12, 37, 72 }, 2, 4, false, {} },
        { { 6, 12, 36, 73 }, 2, 4, false, {} },
    };
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
        const row & r = rows[i];
        SCOPED_TRACE(i);
        ASSERT_EQ(grad_view::whole(r.w, r.n0), r.whole);
        // A window that fails the check has no restated form; its want is only a filler and is not
        // compared.
        if (!r.whole) {
            continue;
        }
        const grad_view::window got = grad_view::restate(r.w, r.n0, r.ng);
        EXPECT_EQ(got.offset, r.want.offset);
        EXPECT_EQ(got.nb1, r.want.nb1);
        EXPECT_EQ(got.nb2, r.want.nb2);
        EXPECT_EQ(got.nb3, r.want.nb3);
    }
}
