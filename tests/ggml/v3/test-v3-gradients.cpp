// v3 automatic differentiation against torch autograd and checkpointing,
// compiled under the v3 names: the problem and the checkpointing check are
// the current generation's (../train/grad-problem.h).

#include "../train/grad-problem.h"
#include "test-python.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using shape   = lantern_test::grad_shape;
using builder = lantern_test::grad_builder;

// One row of the table: the same function written twice, once as a ggml graph and once as Python.
// Both sides get the same input values, and the gradients of the same weighted sum are compared,
// so a change to one form has to be made in the other too.
struct grad_case {
    const char * name;
    std::vector<shape> params; // F32 parameters (ggml extents), in builder order
    builder build;
    // Run by exec with only torch and x defined, and must leave its result in y. Any shape of y
    // with as many elements as r will do, because grads() reshapes it. The text is pasted between
    // triple double quotes, so it must not contain those itself.
    const char * torch; // Python: y from the list x of float64 tensors (shapes reversed)
    // The range handed to the problem for the parameters. sqrt and log narrow it to 0.25 .. 2,
    // where the function is defined and its derivative stays finite.
    float lo = -1.0f, hi = 1.0f;
    double tol = 2e-4;
};

// ggml puts the fastest-varying extent first and numpy puts it last, so the extents are written in
// reverse, without the trailing ones but with at least one left. { 5, 3, 2, 1 } gives "(2,3,5,)"
// and { 1, 1, 1, 1 } gives "(1,)"; the comma after the last number keeps a single extent a Python
// tuple.
std::string torch_shape(const int64_t * ne) {
    int n = 4;
    while (n > 1 && ne[n - 1] == 1) {
        n--;
    }
    std::string s = "(";
    for (int i = n - 1; i >= 0; i--) {
        s += std::to_string(ne[i]) + ",";
    }
    return s + ")";
}

// The shared problem (grad-problem.h) with what the torch oracle reads and
// runs.
struct grad_problem : lantern_test::grad_problem_base {
    // The default seed matters: torch_gradients() and the test each build their own problem from
    // the same case, and their results can be compared only if both get the same x and r.
    explicit grad_problem(const grad_case & c, unsigned seed = 1234)
        : grad_problem_base(c.params, c.build, c.lo, c.hi, false, seed) {}

    // The inputs of the torch oracle: the parameters' values, then r's.
    std::vector<float> oracle_input() const {
        // The order must be the one in which grads() moves its offset: each parameter in turn,
        // then r. The "add" case writes 12 + 12 + 12 = 36 floats.
        std::vector<float> in;
        for (ggml_tensor * t : x) {
            for (int64_t i = 0; i < ggml_nelements(t); i++) {
                in.push_back(ggml_get_f32_1d(t, (int) i));
            }
        }
        for (int64_t i = 0; i < ggml_nelements(r); i++) {
            in.push_back(ggml_get_f32_1d(r, (int) i));
        }
        return in;
    }

    // The Python call that reads those inputs at `off` and appends the
    // gradients of the same loss, by torch autograd in double precision.
    std::string oracle_call(const grad_case & c) const {
        std::string shapes = "[";
        for (ggml_tensor * t : x) {
            shapes += torch_shape(t->ne) + ",";
        }
        // The call assigns its result back to off, so the next case starts reading right after
        // this case's r.
        return "off = grads(off, " + shapes + "], " + torch_shape(r->ne) + ", \"\"\"" + c.torch + "\"\"\")\n";
    }
};

// The parameters' gradients in order, against torch's.
void expect_close(const std::vector<std::vector<double>> & got, const std::vector<float> & want, double tol,
                  const char * name) {
    // The oracle joins the gradients of a case into one array, so the per-parameter vectors are
    // joined in the same order before comparing.
    std::vector<double> flat;
    for (const std::vector<double> & g : got) {
        flat.insert(flat.end(), g.begin(), g.end());
    }
    // Stops here on a size mismatch, since the loop below indexes want by the positions of flat.
    ASSERT_EQ(flat.size(), want.size()) << name;
    for (size_t i = 0; i < flat.size(); i++) {
        // The allowance is absolute near zero and relative for large values: with tol 2e-4, a
        // wanted 0 allows 2e-4 and a wanted 3 allows 8e-4.
        EXPECT_NEAR((float) flat[i], want[i], tol * (1.0 + std::fabs(want[i]))) << name << " element " << i;
    }
}

ggml_tensor * positions(ggml_context * ctx, int n) {
    ggml_tensor * p = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n);
    for (int i = 0; i < n; i++) {
        // For n = 3 this gives 1, 4, 7, the numbers written out in the Python body of "rope". They
        // differ from the indices 0, 1, 2, so a rule that used the index instead of the stored
        // position would not match.
        ggml_set_i32_1d(p, i, 3 * i + 1);
    }
    return p;
}

// The index into this table is the test parameter and also the index into torch_gradients(). The
// names become part of the gtest names, so they must be unique and made of letters, digits and
// underscores.
const std::vector<grad_case> & grad_cases() {
    static const std::vector<grad_case> cases = {
        { "add", { { 4, 3, 1, 1 }, { 4, 3, 1, 1 } },
          [](auto ctx, auto & x) { return ggml_add(ctx, x[0], x[1]); }, "y = x[0] + x[1]" },
        { "mul", { { 4, 3, 1, 1 }, { 4, 3, 1, 1 } },
          [](auto ctx, auto & x) { return ggml_mul(ctx, x[0], x[1]); }, "y = x[0] * x[1]" },
        { "div", { { 4, 3, 1, 1 }, { 4, 3, 1, 1 } },
          [](auto ctx, auto & x) { return ggml_div(ctx, x[0], ggml_add1(ctx, x[1], ggml_new_f32(ctx, 2.0f))); },
          "y = x[0] / (x[1] + 2)" },
        { "sqr", { { 5, 2, 1, 1 } }, [](auto ctx, auto & x) { return ggml_sqr(ctx, x[0]); }, "y = x[0] ** 2" },
        { "sqrt", { { 5, 2, 1, 1 } }, [](auto ctx, auto & x) { return ggml_sqrt(ctx, x[0]); }, "y = torch.sqrt(x[0])",
          0.25f, 2.0f },
        { "log", { { 5, 2, 1, 1 } }, [](auto ctx, auto & x) { return ggml_log(ctx, x[0]); }, "y = torch.log(x[0])",
          0.25f, 2.0f },
        { "sum", { { 6, 2, 1, 1 } }, [](auto ctx, auto & x) { return ggml_sum(ctx, ggml_sqr(ctx, x[0])); },
          "y = (x[0] ** 2).sum()" },
        { "repeat", { { 4, 1, 1, 1 } },
          [](auto ctx, auto & x) {
              // The second tensor only lends its shape, so its data is never filled. Each of the 4
              // inputs is copied 3 * 2 = 6 times, and its gradient is the sum over those six
              // places.
              return ggml_repeat(ctx, x[0], ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 4, 3, 2));
          },
          "y = x[0].reshape(1, 1, 4).repeat(2, 3, 1)" },
        // the weights are shared by both matrices of the batch
        { "mul_mat_broadcast", { { 5, 4, 1, 1 }, { 5, 3, 2, 1 } },
          [](auto ctx, auto & x) { return ggml_mul_mat(ctx, x[0], x[1]); }, "y = x[1] @ x[0].T" },
        { "soft_max", { { 6, 3, 1, 1 } }, [](auto ctx, auto & x) { return ggml_soft_max(ctx, x[0]); },
          "y = torch.softmax(x[0], dim=-1)", -2.0f, 2.0f },
        { "rms_norm", { { 8, 3, 1, 1 } }, [](auto ctx, auto & x) { return ggml_rms_norm(ctx, x[0], 1e-5f); },
          "y = x[0] / torch.sqrt((x[0] ** 2).mean(dim=-1, keepdim=True) + 1e-5)" },
        // normal mode over all 8 values of each head, positions 1, 4, 7
        { "rope", { { 8, 2, 3, 1 } },
          [](auto ctx, auto & x) { return ggml_rope(ctx, x[0], positions(ctx, 3), 8, 0, 0); },
          R"PY(
p = torch.tensor([1.0, 4.0, 7.0], dtype=torch.float64).reshape(3, 1, 1)
theta = p * 10000.0 ** (-torch.arange(0, 8, 2, dtype=torch.float64) / 8)
a, b = x[0][..., 0::2], x[0][..., 1::2]
y = torch.stack([a * torch.cos(theta) - b * torch.sin(theta), a * torch.sin(theta) + b * torch.cos(theta)], dim=-1).reshape(3, 2, 8)
)PY" },
        // the targets are constants: their gradient is not computed
        { "cross_entropy", { { 5, 3, 1, 1 } },
          [](auto ctx, auto & x) {
              ggml_tensor * t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 5, 3);
              for (int i = 0; i < 15; i++) {
                  // Gives 0, 0.2, 0.4, 0.1, 0.3 in each of the three rows, since the pattern
                  // repeats every five elements. The Python body builds the same numbers.
                  ggml_set_f32_1d(t, i, 0.1f * (float) ((i * 7) % 5));
              }
              return ggml_cross_entropy_loss(ctx, x[0], ggml_soft_max(ctx, t));
          },
          R"PY(
t = torch.softmax(torch.tensor([0.1 * ((i * 7) % 5) for i in range(15)], dtype=torch.float64).reshape(3, 5), dim=-1)
sm = torch.softmax(x[0], dim=-1) * (1 - 1e-9) + 1e-9
y = -(t * torch.log(sm)).sum() / 3
)PY",
          -2.0f, 2.0f },
        // q [D=4, N=3, H=2], k [4, M=5, 2], v [M=5, D=4, 2], causal
        { "flash_attn", { { 4, 3, 2, 1 }, { 4, 5, 2, 1 }, { 5, 4, 2, 1 } },
          [](auto ctx, auto & x) { return ggml_flash_attn(ctx, x[0], x[1], x[2], true); },
          R"PY(
q, k, v = x
s = q @ k.transpose(1, 2) / 2.0
i = torch.arange(3).reshape(3, 1)
j = torch.arange(5).reshape(1, 5)
s = s.masked_fill(j > i + 2, float('-inf'))
y = torch.softmax(s, dim=-1) @ v.transpose(1, 2)
)PY",
          -1.0f, 1.0f, 2e-3 },
    };
    return cases;
}

// torch's gradients of every case, from one interpreter run (starting torch
// takes most of the time), in case order.
const std::vector<std::vector<float>> & torch_gradients() {
    // Filled by the first call and reused after that. An empty vector means there is no result
    // yet, so a run that gave nothing is tried again by the next call.
    static std::vector<std::vector<float>> all;
    if (!all.empty()) {
        return all;
    }
    std::vector<float> in;
    // Counts the parameters' elements of each case without r, because the script returns gradients
    // for the parameters only.
    std::vector<size_t> sizes;
    // grads() cuts x and r out of the shared array, runs the body, and reduces y to the scalar
    // sum(y * r) so that backward() can start from it. The n in its return value is r's element
    // count, so the offset passes r as well: "add" reads 36 numbers and appends 24.
    std::string script = R"PY(
import sys
import numpy as np
import torch
data = np.fromfile(sys.argv[1], dtype=np.float32).astype(np.float64)
out = []
def grads(off, shapes, rshape, body):
    x = []
    for s in shapes:
        n = int(np.prod(s))
        x.append(torch.tensor(data[off:off + n].reshape(s), requires_grad=True))
        off += n
    n = int(np.prod(rshape))
    r = torch.tensor(data[off:off + n].reshape(rshape))
    scope = {'torch': torch, 'x': x}
    exec(body, scope)
    f = (scope['y'].reshape(r.shape) * r).sum()
    f.backward()
    out.append(np.concatenate([t.grad.numpy().ravel() for t in x]))
    return off + n
off = 0
)PY";
    for (const grad_case & c : grad_cases()) {
        grad_problem pb(c);
        const std::vector<float> v = pb.oracle_input();
        in.insert(in.end(), v.begin(), v.end());
        script += pb.oracle_call(c);
        size_t n = 0;
        for (ggml_tensor * t : pb.x) {
            n += (size_t) ggml_nelements(t);
        }
        sizes.push_back(n);
    }
    script += "np.concatenate(out).astype(np.float32).tofile(sys.argv[2])\n";
    const std::vector<float> flat = lantern_test::run_python_as<float>(script, in.data(), in.size() * sizeof(float));
    size_t at = 0;
    for (size_t n : sizes) {
        // Output that is short or empty leaves the remaining cases out of the result, and the
        // test's size check then reports them.
        if (at + n > flat.size()) {
            break;
        }
        all.emplace_back(flat.begin() + (long) at, flat.begin() + (long) (at + n));
        at += n;
    }
    return all;
}

class V3GradientRule : public ::testing::TestWithParam<size_t> {};

TEST_P(V3GradientRule, MatchesTorchAutograd) {
    const grad_case & c = grad_cases()[GetParam()];
    grad_problem pb(c);
    const std::vector<std::vector<double>> got = pb.analytic(pb.backward(false));
    // Has to come before the indexing below, which is valid only if the oracle reached this case.
    ASSERT_GT(torch_gradients().size(), GetParam()) << "the torch oracle gave no gradients";
    expect_close(got, torch_gradients()[GetParam()], c.tol, c.name);
}

TEST_P(V3GradientRule, KeepAndCheckpointingGiveTheSameGradients) {
    // The template argument makes the shared check build this file's problem type from the case.
    lantern_test::expect_keep_and_checkpointing_agree<grad_problem>(grad_cases()[GetParam()]);
}

// The range excludes its end, so the parameters are exactly the table's valid indices.
INSTANTIATE_TEST_SUITE_P(Ops, V3GradientRule, ::testing::Range((size_t) 0, grad_cases().size()),
                         [](const ::testing::TestParamInfo<size_t> & info) { return std::string(grad_cases()[info.param].name); });

} // namespace
