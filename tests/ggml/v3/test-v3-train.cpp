// v3 automatic differentiation against torch autograd, checkpointing, and
// the optimizers: Adam and L-BFGS on a least-squares problem, the line
// search's result codes on constructed cases, and a run in a directory the
// process cannot write to.

#include "test-oracle.h"
#include "test-v3-util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

using lantern_test::v3_context;

namespace {

using shape = std::array<int64_t, 4>;
using builder = std::function<ggml_v3_tensor *(ggml_v3_context *, const std::vector<ggml_v3_tensor *> &)>;

struct grad_case {
    const char * name;
    std::vector<shape> params; // F32 parameters (ggml extents), in builder order
    builder build;
    const char * torch; // Python: y from the list x of float64 tensors (shapes reversed)
    float lo = -1.0f, hi = 1.0f;
    double tol = 2e-4;
};

// Reads element i of any F32 tensor, views included.
float get_elem(const ggml_v3_tensor * t, int64_t i) {
    const int64_t i0 = i % t->ne[0], i1 = (i / t->ne[0]) % t->ne[1], i2 = (i / (t->ne[0] * t->ne[1])) % t->ne[2],
                  i3 = i / (t->ne[0] * t->ne[1] * t->ne[2]);
    return ggml_v3_get_f32_nd(t, (int) i0, (int) i1, (int) i2, (int) i3);
}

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

// y = build(x); the loss is f = sum(y * r) with fixed random weights r, so
// that the gradient reaching y differs from element to element.
struct grad_problem {
    v3_context ctx{ 64 * 1024 * 1024 };
    std::vector<ggml_v3_tensor *> x;
    ggml_v3_tensor * y = nullptr;
    ggml_v3_tensor * r = nullptr;
    ggml_v3_tensor * f = nullptr;
    ggml_v3_cgraph * gf = nullptr;

    explicit grad_problem(const grad_case & c, unsigned seed = 1234) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(c.lo, c.hi);
        for (const shape & s : c.params) {
            ggml_v3_tensor * t = ggml_v3_new_tensor_4d(ctx, GGML_V3_TYPE_F32, s[0], s[1], s[2], s[3]);
            for (int64_t i = 0; i < ggml_v3_nelements(t); i++) {
                ggml_v3_set_f32_1d(t, (int) i, u(rng));
            }
            ggml_v3_set_param(ctx, t);
            x.push_back(t);
        }
        y = c.build(ctx, x);
        r = ggml_v3_new_tensor(ctx, GGML_V3_TYPE_F32, GGML_V3_MAX_DIMS, y->ne);
        std::uniform_real_distribution<float> ur(-1.0f, 1.0f);
        for (int64_t i = 0; i < ggml_v3_nelements(r); i++) {
            ggml_v3_set_f32_1d(r, (int) i, ur(rng));
        }
        f = ggml_v3_sum(ctx, ggml_v3_mul(ctx, y, r));
        gf = ggml_v3_new_graph_custom(ctx, 4096, true);
        ggml_v3_build_forward_expand(gf, f);
    }

    ggml_v3_cgraph * backward(bool keep) {
        ggml_v3_cgraph * gb = ggml_v3_graph_dup(ctx, gf);
        ggml_v3_build_backward_expand(ctx, gf, gb, keep);
        return gb;
    }

    // Seeds df = 1 and computes gb; every parameter's gradient, in order.
    std::vector<float> analytic(ggml_v3_cgraph * gb, int n_threads = 2) {
        ggml_v3_graph_reset(gf);
        ggml_v3_set_f32(f->grad, 1.0f);
        ggml_v3_graph_compute_with_ctx(ctx, gb, n_threads);
        std::vector<float> g;
        for (ggml_v3_tensor * t : x) {
            for (int64_t i = 0; i < ggml_v3_nelements(t); i++) {
                g.push_back(get_elem(t->grad, i));
            }
        }
        return g;
    }

    // The inputs of the torch oracle: the parameters' values, then r's.
    std::vector<float> oracle_input() const {
        std::vector<float> in;
        for (ggml_v3_tensor * t : x) {
            for (int64_t i = 0; i < ggml_v3_nelements(t); i++) {
                in.push_back(ggml_v3_get_f32_1d(t, (int) i));
            }
        }
        for (int64_t i = 0; i < ggml_v3_nelements(r); i++) {
            in.push_back(ggml_v3_get_f32_1d(r, (int) i));
        }
        return in;
    }

    // The Python call that reads those inputs at `off` and appends the
    // gradients of the same loss, by torch autograd in double precision.
    std::string oracle_call(const grad_case & c) const {
        std::string shapes = "[";
        for (ggml_v3_tensor * t : x) {
            shapes += torch_shape(t->ne) + ",";
        }
        return "off = grads(off, " + shapes + "], " + torch_shape(r->ne) + ", \"\"\"" + c.torch + "\"\"\")\n";
    }
};

void expect_close(const std::vector<float> & got, const std::vector<float> & want, double tol, const char * name) {
    ASSERT_EQ(got.size(), want.size()) << name;
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_NEAR(got[i], want[i], tol * (1.0 + std::fabs(want[i]))) << name << " element " << i;
    }
}

ggml_v3_tensor * positions(ggml_v3_context * ctx, int n) {
    ggml_v3_tensor * p = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_I32, n);
    for (int i = 0; i < n; i++) {
        ggml_v3_set_i32_1d(p, i, 3 * i + 1);
    }
    return p;
}

const std::vector<grad_case> & grad_cases() {
    static const std::vector<grad_case> cases = {
        { "add", { { 4, 3, 1, 1 }, { 4, 3, 1, 1 } },
          [](auto ctx, auto & x) { return ggml_v3_add(ctx, x[0], x[1]); }, "y = x[0] + x[1]" },
        { "mul", { { 4, 3, 1, 1 }, { 4, 3, 1, 1 } },
          [](auto ctx, auto & x) { return ggml_v3_mul(ctx, x[0], x[1]); }, "y = x[0] * x[1]" },
        { "div", { { 4, 3, 1, 1 }, { 4, 3, 1, 1 } },
          [](auto ctx, auto & x) { return ggml_v3_div(ctx, x[0], ggml_v3_add1(ctx, x[1], ggml_v3_new_f32(ctx, 2.0f))); },
          "y = x[0] / (x[1] + 2)" },
        { "sqr", { { 5, 2, 1, 1 } }, [](auto ctx, auto & x) { return ggml_v3_sqr(ctx, x[0]); }, "y = x[0] ** 2" },
        { "sqrt", { { 5, 2, 1, 1 } }, [](auto ctx, auto & x) { return ggml_v3_sqrt(ctx, x[0]); }, "y = torch.sqrt(x[0])",
          0.25f, 2.0f },
        { "log", { { 5, 2, 1, 1 } }, [](auto ctx, auto & x) { return ggml_v3_log(ctx, x[0]); }, "y = torch.log(x[0])",
          0.25f, 2.0f },
        { "sum", { { 6, 2, 1, 1 } }, [](auto ctx, auto & x) { return ggml_v3_sum(ctx, ggml_v3_sqr(ctx, x[0])); },
          "y = (x[0] ** 2).sum()" },
        { "repeat", { { 4, 1, 1, 1 } },
          [](auto ctx, auto & x) {
              return ggml_v3_repeat(ctx, x[0], ggml_v3_new_tensor_3d(ctx, GGML_V3_TYPE_F32, 4, 3, 2));
          },
          "y = x[0].reshape(1, 1, 4).repeat(2, 3, 1)" },
        // the weights are shared by both matrices of the batch
        { "mul_mat_broadcast", { { 5, 4, 1, 1 }, { 5, 3, 2, 1 } },
          [](auto ctx, auto & x) { return ggml_v3_mul_mat(ctx, x[0], x[1]); }, "y = x[1] @ x[0].T" },
        { "soft_max", { { 6, 3, 1, 1 } }, [](auto ctx, auto & x) { return ggml_v3_soft_max(ctx, x[0]); },
          "y = torch.softmax(x[0], dim=-1)", -2.0f, 2.0f },
        { "rms_norm", { { 8, 3, 1, 1 } }, [](auto ctx, auto & x) { return ggml_v3_rms_norm(ctx, x[0], 1e-5f); },
          "y = x[0] / torch.sqrt((x[0] ** 2).mean(dim=-1, keepdim=True) + 1e-5)" },
        // normal mode over all 8 values of each head, positions 1, 4, 7
        { "rope", { { 8, 2, 3, 1 } },
          [](auto ctx, auto & x) { return ggml_v3_rope(ctx, x[0], positions(ctx, 3), 8, 0, 0); },
          R"PY(
p = torch.tensor([1.0, 4.0, 7.0], dtype=torch.float64).reshape(3, 1, 1)
theta = p * 10000.0 ** (-torch.arange(0, 8, 2, dtype=torch.float64) / 8)
a, b = x[0][..., 0::2], x[0][..., 1::2]
y = torch.stack([a * torch.cos(theta) - b * torch.sin(theta), a * torch.sin(theta) + b * torch.cos(theta)], dim=-1).reshape(3, 2, 8)
)PY" },
        // the targets are constants: their gradient is not computed
        { "cross_entropy", { { 5, 3, 1, 1 } },
          [](auto ctx, auto & x) {
              ggml_v3_tensor * t = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 5, 3);
              for (int i = 0; i < 15; i++) {
                  ggml_v3_set_f32_1d(t, i, 0.1f * (float) ((i * 7) % 5));
              }
              return ggml_v3_cross_entropy_loss(ctx, x[0], ggml_v3_soft_max(ctx, t));
          },
          R"PY(
t = torch.softmax(torch.tensor([0.1 * ((i * 7) % 5) for i in range(15)], dtype=torch.float64).reshape(3, 5), dim=-1)
sm = torch.softmax(x[0], dim=-1) * (1 - 1e-9) + 1e-9
y = -(t * torch.log(sm)).sum() / 3
)PY",
          -2.0f, 2.0f },
        // q [D=4, N=3, H=2], k [4, M=5, 2], v [M=5, D=4, 2], causal
        { "flash_attn", { { 4, 3, 2, 1 }, { 4, 5, 2, 1 }, { 5, 4, 2, 1 } },
          [](auto ctx, auto & x) { return ggml_v3_flash_attn(ctx, x[0], x[1], x[2], true); },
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
    static std::vector<std::vector<float>> all;
    if (!all.empty()) {
        return all;
    }
    std::vector<float> in;
    std::vector<size_t> sizes;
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
        for (ggml_v3_tensor * t : pb.x) {
            n += (size_t) ggml_v3_nelements(t);
        }
        sizes.push_back(n);
    }
    script += "np.concatenate(out).astype(np.float32).tofile(sys.argv[2])\n";
    const std::vector<float> flat = lantern_test::run_python_as<float>(script, in.data(), in.size() * sizeof(float));
    size_t at = 0;
    for (size_t n : sizes) {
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
    const std::vector<float> got = pb.analytic(pb.backward(false));
    ASSERT_GT(torch_gradients().size(), GetParam()) << "the torch oracle gave no gradients";
    expect_close(got, torch_gradients()[GetParam()], c.tol, c.name);
}

// Keeping the forward gradients and checkpointing change the graph, not the
// gradients.
TEST_P(V3GradientRule, KeepAndCheckpointingGiveTheSameGradients) {
    const grad_case & c = grad_cases()[GetParam()];
    std::vector<float> plain;
    {
        grad_problem pb(c);
        plain = pb.analytic(pb.backward(false));
    }
    {
        grad_problem pb(c);
        EXPECT_EQ(pb.analytic(pb.backward(true)), plain) << c.name;
    }
    {
        grad_problem pb(c);
        // every other forward node with sources is a checkpoint
        std::vector<ggml_v3_tensor *> ckpt;
        for (int i = 0; i < pb.gf->n_nodes; i += 2) {
            ggml_v3_tensor * n = pb.gf->nodes[i];
            if (n->src[0] != nullptr) {
                ckpt.push_back(n);
            }
        }
        ggml_v3_cgraph * gb     = ggml_v3_new_graph_custom(pb.ctx, 4096, true);
        ggml_v3_cgraph * gb_tmp = ggml_v3_new_graph_custom(pb.ctx, 4096, true);
        ggml_v3_build_backward_gradient_checkpointing(pb.ctx, pb.gf, gb, gb_tmp, ckpt.data(), (int) ckpt.size());
        expect_close(pb.analytic(gb), plain, 1e-6, c.name);
    }
}

INSTANTIATE_TEST_SUITE_P(Ops, V3GradientRule, ::testing::Range((size_t) 0, grad_cases().size()),
                         [](const ::testing::TestParamInfo<size_t> & info) { return std::string(grad_cases()[info.param].name); });

// -- optimizers

// f = sum((A w - b)^2) over a 6 x 3 system with the exact solution w* = (1,
// -2, 0.5): the minimum is 0 at w*.
struct least_squares {
    v3_context ctx{ 64 * 1024 * 1024 };
    ggml_v3_tensor * w;
    ggml_v3_tensor * f;

    least_squares() {
        const float a[6][3] = { { 1, 0, 2 }, { 0, 1, 1 }, { 2, 1, 0 }, { 1, 1, 1 }, { 0, 2, 1 }, { 3, 0, 1 } };
        const float ws[3] = { 1, -2, 0.5f };
        ggml_v3_tensor * A = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 3, 6);
        ggml_v3_tensor * b = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 1, 6);
        for (int i = 0; i < 6; i++) {
            float bi = 0;
            for (int j = 0; j < 3; j++) {
                ggml_v3_set_f32_1d(A, i * 3 + j, a[i][j]);
                bi += a[i][j] * ws[j];
            }
            ggml_v3_set_f32_1d(b, i, bi);
        }
        w = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 3, 1);
        ggml_v3_set_f32(w, 0.0f);
        ggml_v3_set_param(ctx, w);
        f = ggml_v3_sum(ctx, ggml_v3_sqr(ctx, ggml_v3_sub(ctx, ggml_v3_mul_mat(ctx, w, A), b)));
    }

    // The graphs ggml_v3_opt_resume_g runs on.
    ggml_v3_cgraph * forward() {
        ggml_v3_cgraph * gf = ggml_v3_new_graph_custom(ctx, 256, true);
        ggml_v3_build_forward_expand(gf, f);
        return gf;
    }
    ggml_v3_cgraph * backward(ggml_v3_cgraph * gf) {
        ggml_v3_cgraph * gb = ggml_v3_graph_dup(ctx, gf);
        ggml_v3_build_backward_expand(ctx, gf, gb, true);
        return gb;
    }
};

ggml_v3_opt_params quiet(ggml_v3_opt_type type) {
    ggml_v3_opt_params p = ggml_v3_opt_default_params(type);
    p.print_forward_graph = false;
    p.print_backward_graph = false;
    return p;
}

TEST(V3Opt, AdamAndLbfgsSolveLeastSquares) {
    for (ggml_v3_opt_type type : { GGML_V3_OPT_ADAM, GGML_V3_OPT_LBFGS }) {
        least_squares ls;
        ggml_v3_opt_params p = quiet(type);
        if (type == GGML_V3_OPT_ADAM) {
            p.adam.alpha = 0.05f;
            p.adam.n_iter = 3000;
            p.adam.loss_eps = 1e-9f;
        }
        const ggml_v3_opt_result res = ggml_v3_opt(ls.ctx, p, ls.f);
        EXPECT_TRUE(res == GGML_V3_OPT_OK || res == GGML_V3_OPT_DID_NOT_CONVERGE) << type << ": " << res;
        const float want[3] = { 1, -2, 0.5f };
        for (int j = 0; j < 3; j++) {
            EXPECT_NEAR(ggml_v3_get_f32_1d(ls.w, j), want[j], 2e-2) << "type " << type << " w" << j;
        }
    }
}

TEST(V3Opt, LbfgsStopsAtOnceWithBadWolfeOrAtTheMinimum) {
    least_squares ls;
    ggml_v3_opt_params p = quiet(GGML_V3_OPT_LBFGS);
    p.lbfgs.wolfe = p.lbfgs.ftol;
    EXPECT_EQ(ggml_v3_opt(ls.ctx, p, ls.f), GGML_V3_OPT_INVALID_WOLFE);
    EXPECT_EQ(ggml_v3_get_f32_1d(ls.w, 0), 0.0f);

    // already at the minimum: one evaluation, nothing changes
    ggml_v3_set_f32_1d(ls.w, 0, 1.0f);
    ggml_v3_set_f32_1d(ls.w, 1, -2.0f);
    ggml_v3_set_f32_1d(ls.w, 2, 0.5f);
    EXPECT_EQ(ggml_v3_opt(ls.ctx, quiet(GGML_V3_OPT_LBFGS), ls.f), GGML_V3_OPT_OK);
    EXPECT_EQ(ggml_v3_get_f32_1d(ls.w, 1), -2.0f);
}

// The line search's result codes on constructed cases. Along a slope that
// never turns (f = -sum(x)) the Wolfe search keeps growing the step: past
// max_step, or out of trials. On f = sum(x^2) from |x| < 1/2, the first
// trial (of unit length) overshoots and the halved step falls below a large
// min_step.
TEST(V3Opt, LineSearchResultCodes) {
    struct line_case {
        const char * name;
        std::function<void(ggml_v3_opt_params &)> set;
        bool unbounded;
        ggml_v3_opt_result want;
    } cases[] = {
        { "max_step", [](auto & p) { p.lbfgs.max_step = 4.0f; }, true, GGML_V3_LINESEARCH_MAXIMUM_STEP },
        { "max_iterations", [](auto & p) { p.lbfgs.max_line_search = 2; }, true, GGML_V3_LINESEARCH_MAXIMUM_ITERATIONS },
        { "min_step", [](auto & p) { p.lbfgs.min_step = 10.0f; }, false, GGML_V3_LINESEARCH_MINIMUM_STEP },
    };
    for (const auto & c : cases) {
        v3_context ctx(16 << 20);
        ggml_v3_tensor * x = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 2);
        ggml_v3_set_f32(x, c.unbounded ? 1.0f : 0.1f);
        ggml_v3_set_param(ctx, x);
        ggml_v3_tensor * f = c.unbounded ? ggml_v3_neg(ctx, ggml_v3_sum(ctx, x)) : ggml_v3_sum(ctx, ggml_v3_sqr(ctx, x));
        ggml_v3_opt_params p = quiet(GGML_V3_OPT_LBFGS);
        c.set(p);
        EXPECT_EQ(ggml_v3_opt(ctx, p, f), c.want) << c.name;
        EXPECT_TRUE(std::isfinite(ggml_v3_get_f32_1d(x, 0))) << c.name;
    }
}

// A stored step of 0, with which a resumed run starts its line search, gives
// the invalid-parameters code and leaves the parameters alone.
TEST(V3Opt, LineSearchRefusesAStepOfZero) {
    least_squares ls;
    ggml_v3_opt_params p = quiet(GGML_V3_OPT_LBFGS);
    p.lbfgs.n_iter = 1;
    ggml_v3_opt_context opt;
    ggml_v3_opt_init(ls.ctx, &opt, p, 0);
    ggml_v3_cgraph * gf = ls.forward();
    ggml_v3_cgraph * gb = ls.backward(gf);
    EXPECT_EQ(ggml_v3_opt_resume_g(ls.ctx, &opt, ls.f, gf, gb, nullptr, nullptr), GGML_V3_OPT_DID_NOT_CONVERGE);

    opt.lbfgs.step = 0.0f;
    const float w0 = ggml_v3_get_f32_1d(ls.w, 0);
    EXPECT_EQ(ggml_v3_opt_resume_g(ls.ctx, &opt, ls.f, gf, gb, nullptr, nullptr), GGML_V3_LINESEARCH_INVALID_PARAMETERS);
    EXPECT_EQ(ggml_v3_get_f32_1d(ls.w, 0), w0);
}

void cancel_in_second_step(void * data, int accum_step, float *, bool * cancel) {
    int * calls = (int *) data;
    (*calls)++;
    *cancel = accum_step == 1;
}

TEST(V3Opt, CancelInTheSecondAccumulationStepChangesNothing) {
    for (ggml_v3_opt_type type : { GGML_V3_OPT_ADAM, GGML_V3_OPT_LBFGS }) {
        least_squares ls;
        ggml_v3_opt_params p = quiet(type);
        p.n_accum_steps = 2;
        ggml_v3_opt_context opt;
        ggml_v3_opt_init(ls.ctx, &opt, p, 0);
        ggml_v3_cgraph * gf = ls.forward();
        ggml_v3_cgraph * gb = ls.backward(gf);
        int calls = 0;
        EXPECT_EQ(ggml_v3_opt_resume_g(ls.ctx, &opt, ls.f, gf, gb, cancel_in_second_step, &calls), GGML_V3_OPT_CANCEL);
        EXPECT_EQ(calls, 2);
        for (int j = 0; j < 3; j++) {
            EXPECT_EQ(ggml_v3_get_f32_1d(ls.w, j), 0.0f);
        }
    }
}

// With the default printing on, a run in a directory it cannot write to
// reports the drawings it could not make and still returns its result; in a
// writable one both drawings are valid Graphviz files.
void run_in(const std::string & dir, ggml_v3_opt_result * res, std::string * err) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    least_squares ls;
    ggml_v3_opt_params p = ggml_v3_opt_default_params(GGML_V3_OPT_LBFGS);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    *res = ggml_v3_opt(ls.ctx, p, ls.f);
    *err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(chdir(cwd), 0);
}

TEST(V3Opt, ReadOnlyDirectoryDoesNotAbort) {
    char tmpl[] = "/tmp/lantern-v3-opt-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    ggml_v3_opt_result res;
    std::string err;

    run_in(dir, &res, &err);
    EXPECT_EQ(res, GGML_V3_OPT_OK);
    LANTERN_ASSERT_ORACLE(access("/usr/bin/dot", X_OK) == 0, "graphviz dot");
    for (const char * name : { "opt-forward.dot", "opt-backward.dot" }) {
        const std::string path = dir + "/" + name;
        const lantern_test::process_result dot =
            lantern_test::run_process({ "/usr/bin/dot", "-Tsvg", path, "-o", "/dev/null" });
        EXPECT_TRUE(dot.ok()) << dot;
        std::remove(path.c_str());
    }

    ASSERT_EQ(chmod(dir.c_str(), 0500), 0);
    // a privileged process writes anyway; the check is then on the result only
    const bool writable = access(dir.c_str(), W_OK) == 0;
    if (writable) {
        ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
        rmdir(dir.c_str());
        // /proc refuses new files for everyone, root included
        run_in("/proc", &res, &err);
    } else {
        run_in(dir, &res, &err);
        chmod(dir.c_str(), 0700);
        rmdir(dir.c_str());
    }
    EXPECT_EQ(res, GGML_V3_OPT_OK);
    EXPECT_NE(err.find("ggml_v3_graph_dump_dot: failed to open opt-forward.dot"), std::string::npos) << err;
    EXPECT_NE(err.find("ggml_v3_graph_dump_dot: failed to open opt-backward.dot"), std::string::npos) << err;
}

} // namespace
