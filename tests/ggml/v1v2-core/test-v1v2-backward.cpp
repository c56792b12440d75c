// The backward graphs of the first and second generations against torch autograd:
// relu, mul, the matrix product (both operands in the second generation,
// the second one in the first), a chain of sqr, div, sub, abs and sqrt, and
// in the second generation soft-max, permute, view/acc and add1, each with keep
// on and off and on several thread counts. The first generation's missing
// rules and an empty graph stop with their conditions.

#include "v1v2-generations.h"
#include "test-util.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>
#include <string>

using namespace lantern_test;

namespace {

// Compares gradients computed by the library's backward graphs with those torch returns for the
// same random inputs. A grad_case describes the inputs and a lambda builds a scalar cost from
// them; expect_matches_torch draws the values, asks the script once through torch_grads, then runs
// graph_grads for each keep setting and thread count. Costs multiply the tested result by a
// constant random tensor before summing, so that elements carry different weights and a misplaced
// gradient shows. The last tests look at the graph structure itself and at the conditions that
// stop a build.
const char * k_oracle_path = LANTERN_V1V2_TESTS_DIR "/v1v2_backward_oracle.py";

// The fixed seed makes a failing case repeat with the same values.
std::vector<float> draw(size_t n, uint32_t seed, float lo, float hi) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (float & x : v) {
        x = dist(rng);
    }
    return v;
}

// The stream holds id and flag as two 32-bit integers, then the raw floats of each input in order.
// It carries no shapes or lengths, so a shape changed in a test has to agree with what the script
// assumes for that id.
std::vector<float> torch_grads(int id, int flag, const std::vector<std::vector<float>> & arrays) {
    std::ifstream f(k_oracle_path);
    const std::string script((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (script.empty()) {
        // A fatal assertion cannot be used in a function that returns a value, so this records the
        // failure and returns nothing; the size check in the caller then ends the case.
        ADD_FAILURE() << "missing oracle: " << k_oracle_path;
        return {};
    }
    std::vector<uint8_t> in;
    const int32_t head[2] = { id, flag };
    in.insert(in.end(), (const uint8_t *) head, (const uint8_t *) (head + 2));
    for (const auto & a : arrays) {
        in.insert(in.end(), (const uint8_t *) a.data(), (const uint8_t *) (a.data() + a.size()));
    }
    return run_python_as<float>(script, in.data(), in.size());
}

// One graph: its inputs (values and shapes, parameters marked), the cost
// built from them, and the oracle's case.
struct grad_case {
    // shapes, params and ranges run in parallel, one entry per input, and the cost lambda finds
    // its inputs under the same indices. The matrix product sets flag to 1 when gradients of both
    // operands are wanted.
    const char * name;
    int          oracle;
    int          flag;
    std::vector<std::vector<int>> shapes; // ne, innermost first
    std::vector<bool>             params;
    std::vector<std::pair<float, float>> ranges;
};

// Builds the cost from the inputs; G's constructors.
template <class G>
using cost_fn = std::function<typename G::tensor *(typename G::context *, std::vector<typename G::tensor *> &)>;

// The parameters' gradients on n_threads threads.
template <class G>
std::vector<float> graph_grads(const grad_case & c, const std::vector<std::vector<float>> & inputs,
                               const cost_fn<G> & cost, bool keep, int n_threads) {
    // Each call has its own context and graph, so no gradient accumulates from one run into the
    // next.
    auto ctx = G::init(8 << 20);
    std::vector<typename G::tensor *> in;
    for (size_t i = 0; i < c.shapes.size(); ++i) {
        std::vector<typename G::ne_t> ne(c.shapes[i].begin(), c.shapes[i].end());
        typename G::tensor * t = G::new_tensor(ctx.get(), false, ne);
        fill<G>(t, inputs[i]);
        if (c.params[i]) {
            // Parameters must be marked before cost runs, because the constructors create gradient
            // tensors only for results that depend on a parameter.
            G::set_param(ctx.get(), t);
        }
        in.push_back(t);
    }
    typename G::tensor * f = cost(ctx.get(), in);
    typename G::cgraph gf  = G::build_forward(f);
    typename G::cgraph gb  = G::build_backward(ctx.get(), &gf, keep);
    // The order matters: the reset clears the gradients, so the seed d f / d f = 1 has to be
    // written after it. Both come after build_backward, which with keep on swaps the forward
    // tensors' gradients, so an f->grad fetched earlier would be the wrong tensor.
    G::graph_reset(&gf);
    G::set_f32(f->grad, 1.0f);
    gb.n_threads = n_threads;
    G::compute(ctx.get(), &gb);
    std::vector<float> out;
    for (size_t i = 0; i < in.size(); ++i) {
        if (c.params[i]) {
            // The gradient is read through the tensor after the compute for the same reason.
            // Results are joined in input order, the order in which the script's output is
            // compared.
            const std::vector<float> g = values<G>(in[i]->grad);
            out.insert(out.end(), g.begin(), g.end());
        }
    }
    return out;
}


// The script runs once per case and its answer serves every combination of keep and thread count,
// four runs when both keep values are given. A failed assertion leaves only this helper, so the
// cases after it in the same test still run.
template <class G>
void expect_matches_torch(const grad_case & c, const cost_fn<G> & cost, const std::vector<bool> & keeps) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<float>> values;
    for (size_t i = 0; i < c.shapes.size(); ++i) {
        size_t n = 1;
        for (int e : c.shapes[i]) {
            n *= (size_t) e;
        }
        // Input i uses seed 40 + i, so two inputs of equal shape still get different values.
        values.push_back(draw(n, 40 + (uint32_t) i, c.ranges[i].first, c.ranges[i].second));
    }
    const std::vector<float> want = torch_grads(c.oracle, c.flag, values);
    for (bool keep : keeps) {
        for (int n : { 1, 3 }) {
            const std::vector<float> got = graph_grads<G>(c, values, cost, keep, n);
            ASSERT_EQ(got.size(), want.size()) << "keep " << keep;
            for (size_t i = 0; i < got.size(); ++i) {
                // The allowance is absolute near zero and relative for large values: 1e-4 for an
                // expected 0 and 3e-4 for an expected 2.
                ASSERT_NEAR(got[i], want[i], 1e-4f * (1.0f + std::fabs(want[i])))
                    << "keep " << keep << " threads " << n << " at " << i;
            }
        }
    }
}

// This range spans both signs, so relu and abs are tried on either side of zero.
const std::pair<float, float> k_any = { -2.0f, 2.0f };
// Staying at 0.5 or above keeps divisors and square-root arguments, and the gradients that divide
// by them, away from zero.
const std::pair<float, float> k_pos = { 0.5f, 2.0f };

template <class G> class V1V2Backward : public ::testing::Test {};
// Each TYPED_TEST below is run once for every generation in this list.
TYPED_TEST_SUITE(V1V2Backward, v1v2_generations);

// The rules both generations have.
TYPED_TEST(V1V2Backward, SharedRulesMatchTorch) {
    using G = TypeParam;
    using T = typename G::tensor;
    using C = typename G::context;
    expect_matches_torch<G>({ "relu", 0, 0, { { 5, 3 }, { 5, 3 } }, { true, false }, { k_any, k_any } },
                            [](C * c, std::vector<T *> & in) {
                                // The gradient of in[0] is the weight where the input is positive
                                // and 0 elsewhere: an input of 1.5 with weight 0.7 gives 0.7, an
                                // input of -1 gives 0.
                                return G::sum(c, G::mul(c, G::relu(c, in[0]), in[1]));
                            },
                            { false, true });
    expect_matches_torch<G>({ "mul", 1, 0, { { 4, 3 }, { 4, 3 }, { 4, 3 } }, { true, true, false },
                              { k_any, k_any, k_any } },
                            [](C * c, std::vector<T *> & in) {
                                // With two parameters each gradient is the product of the other
                                // two inputs, so mixing up the operands would show.
                                return G::sum(c, G::mul(c, G::mul(c, in[0], in[1]), in[2]));
                            },
                            { false, true });
    expect_matches_torch<G>({ "mul_mat x", 2, 0, { { 4, 3 }, { 4, 2 }, { 3, 2 } }, { false, true, false },
                              { k_any, k_any, k_any } },
                            [](C * c, std::vector<T *> & in) {
                                // A {4, 3} matrix times {4, 2} gives {3, 2}, the shape in[2] must
                                // have. Only in[1] is a parameter, since the first generation
                                // stops on a gradient for in[0].
                                return G::sum(c, G::mul(c, G::mul_mat(c, in[0], in[1]), in[2]));
                            },
                            { false, true });
    expect_matches_torch<G>({ "chain", 3, 0, { { 6 }, { 6 }, { 6 } }, { true, true, false }, { k_any, k_pos, k_any } },
                            [](C * c, std::vector<T *> & in) {
                                // in[1] reaches the cost twice, as divisor and under the square
                                // root, so its gradient must add both parts. With x = 1, y = 1 and
                                // weight 2 that is -2 + 0.5 = -1.5, while x gets (2 - 1) * 2 = 2.
                                T * u = G::sub(c, G::div(c, G::sqr(c, in[0]), in[1]), G::abs(c, in[0]));
                                return G::add(c, G::sum(c, G::mul(c, u, in[2])), G::sum(c, G::sqrt(c, in[1])));
                            },
                            { false, true });
}

using C2 = ggml_v2_context;
using T2 = ggml_v2_tensor;

// The second generation's rules beyond the shared ones.
TEST(V2Backward, RulesMatchTorch) {
    using G = gen_v2;
    // Both operands are parameters, so 12 gradients of w come first and 8 of x after them.
    expect_matches_torch<G>({ "mul_mat w and x", 2, 1, { { 4, 3 }, { 4, 2 }, { 3, 2 } }, { true, true, false },
                              { k_any, k_any, k_any } },
                            [](C2 * c, std::vector<T2 *> & in) {
                                return G::sum(c, G::mul(c, G::mul_mat(c, in[0], in[1]), in[2]));
                            },
                            { false, true });
    expect_matches_torch<G>({ "soft_max", 4, 0, { { 5, 3 }, { 5, 3 } }, { true, false }, { k_any, k_any } },
                            [](C2 * c, std::vector<T2 *> & in) {
                                // The weights are essential here: each soft-max row sums to 1, so
                                // a plain sum would be constant and its gradient zero whatever the
                                // rule did.
                                return G::sum(c, G::mul(c, ggml_v2_soft_max(c, in[0]), in[1]));
                            },
                            { false, true });
    // axes (1, 2, 0, 3), undone by (2, 0, 1, 3)
    expect_matches_torch<G>({ "permute", 5, 0, { { 2, 3, 4 }, { 4, 2, 3 } }, { true, false }, { k_any, k_any } },
                            [](C2 * c, std::vector<T2 *> & in) {
                                // The permute turns {2, 3, 4} into {4, 2, 3}, the shape of in[1].
                                // Since the three sizes differ, a wrong axis order cannot keep the
                                // right shape. cont then lays the permuted elements out
                                // contiguously for the product.
                                T2 * p = ggml_v2_cont(c, ggml_v2_permute(c, in[0], 1, 2, 0, 3));
                                return G::sum(c, G::mul(c, p, in[1]));
                            },
                            { false, true });
    expect_matches_torch<G>({ "view and acc", 6, 0, { { 6, 4 }, { 3, 2 }, { 6, 4 }, { 3, 2 } },
                              { true, true, false, false }, { k_any, k_any, k_any, k_any } },
                            [](C2 * c, std::vector<T2 *> & in) {
                                T2 * x = in[0];
                                // An offset of one float adds the {3, 2} input to columns 1 to 3
                                // of rows 0 and 1 of x.
                                T2 * y = ggml_v2_acc(c, x, in[1], x->nb[1], x->nb[2], x->nb[3], 1 * sizeof(float));
                                // The view starts one row and two floats in, at byte 24 + 8 = 32,
                                // and covers columns 2 to 4 of rows 1 and 2. x thus feeds the cost
                                // along two paths: its element at row 1, column 2 must receive
                                // in[2][8] + in[3][0].
                                T2 * v = ggml_v2_view_2d(c, x, 3, 2, x->nb[1], x->nb[1] + 2 * sizeof(float));
                                return G::add(c, G::sum(c, G::mul(c, y, in[2])),
                                              G::sum(c, G::mul(c, ggml_v2_cont(c, v), in[3])));
                            },
                            { false, true });
    // b is added to every element: its gradient is the sum, not the mean
    expect_matches_torch<G>({ "add1", 7, 0, { { 4, 3 }, { 1 }, { 4, 3 } }, { true, true, false },
                              { k_any, k_any, k_any } },
                            [](C2 * c, std::vector<T2 *> & in) {
                                return G::sum(c, G::mul(c, ggml_v2_add1(c, in[0], in[1]), in[2]));
                            },
                            { false, true });
}

// keep gives gf fresh gradients (its grads list them) while the returned
// graph keeps the ones the constructors made; accumulations are in place.
TYPED_TEST(V1V2Backward, KeepReplacesTheForwardGradients) {
    using G = TypeParam;
    auto ctx = G::init(1 << 20);
    auto * x = G::new_tensor(ctx.get(), false, { 4 });
    G::set_param(ctx.get(), x);
    // Saved before the backward build, because with keep on x->grad points to another tensor
    // afterwards.
    auto * old_grad = x->grad;
    auto * f = G::sum(ctx.get(), G::relu(ctx.get(), x));
    typename G::cgraph gf = G::build_forward(f);
    typename G::cgraph gb = G::build_backward(ctx.get(), &gf, true);
    // x is the graph's first node, as inputs are visited before the operations that use them, so
    // index 0 is its gradient in both graphs.
    EXPECT_EQ(gb.grads[0], old_grad);
    EXPECT_NE(gf.grads[0], old_grad);
    EXPECT_EQ(x->grad->data, gf.grads[0]->data); // the sum went into the fresh tensor
}

TYPED_TEST(V1V2Backward, EmptyGraphStops) {
    using G = TypeParam;
    // The threadsafe style runs the dying statement in a freshly started process, which matters in
    // a program that may already have started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The zeroed graph has n_nodes == 0, and the expected message begins with the generation's own
    // assertion prefix.
    EXPECT_DEATH(
        {
            auto ctx = G::init(1 << 20);
            typename G::cgraph gf;
            memset(&gf, 0, sizeof(gf));
            G::build_backward(ctx.get(), &gf, false);
        },
        std::string(G::kAssert) + "gf->n_nodes > 0");
}

// The first generation has no rule for the matrix product's first operand:
// the build names the operation and stops.
TEST(V1Backward, MissingRuleStopsNamingTheOperation) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Marking w, the first operand, as the parameter is what makes the build need the absent rule;
    // with x marked instead it would succeed, as the shared test shows. The pattern accepts any
    // line number in the assertion text.
    EXPECT_DEATH(
        {
            auto ctx = gen_v1::init(1 << 20);
            auto * w = gen_v1::new_tensor(ctx.get(), false, { 4, 3 });
            auto * x = gen_v1::new_tensor(ctx.get(), false, { 4, 2 });
            gen_v1::set_param(ctx.get(), w);
            auto * f = gen_v1::sum(ctx.get(), gen_v1::mul_mat(ctx.get(), w, x));
            ggml_v1_cgraph gf = gen_v1::build_forward(f);
            gen_v1::build_backward(ctx.get(), &gf, false);
        },
        "ggml_v1_build_backward: no gradient rule for MUL_MAT\nGGML_V1_ASSERT: otherarch/ggml_v1:[0-9]+: false");
}

} // namespace
