#pragma once

// The gradient problem every generation's backward tests pose, and the check
// that keeping the forward gradients or checkpointing changes the graph but
// not the gradients: one source read under each generation's names (the v3
// test is compiled under the v3 renames, tests/ggml/v3/CMakeLists.txt).
// What a gradient is compared with (finite differences, torch) stays with
// each generation's test.

#include "ggml.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <type_traits>
#include <vector>

namespace lantern_test {

using grad_shape   = std::array<int64_t, 4>;
using grad_builder = std::function<ggml_tensor *(ggml_context *, const std::vector<ggml_tensor *> &)>;

// Reads element i of any F32 tensor, views included.
inline float grad_elem(const ggml_tensor * t, int64_t i) {
    int64_t i0, i1, i2, i3;
    ggml_unravel_index(t, i, &i0, &i1, &i2, &i3);
    return ggml_get_f32_nd(t, (int) i0, (int) i1, (int) i2, (int) i3);
}

// Runs a compute and checks its status where the generation gives one (the
// v3 compute returns none).
template <class Compute> void expect_computed(Compute && compute) {
    if constexpr (std::is_void_v<decltype(compute())>) {
        compute();
    } else {
        EXPECT_EQ((int) compute(), 0);
    }
}

struct grad_context_free {
    void operator()(ggml_context * c) const { ggml_free(c); }
};

// y = build(x) over F32 parameters x drawn from [lo, hi) (with |x| >= 0.1
// when `avoid_kink`, for functions with a kink at 0); the loss is
// f = sum(y * r) with fixed random weights r, so that the gradient reaching
// y differs from element to element.
struct grad_problem_base {
    std::unique_ptr<ggml_context, grad_context_free> owner;
    ggml_context * ctx;
    std::vector<ggml_tensor *> x;
    ggml_tensor * y = nullptr;
    ggml_tensor * r = nullptr;
    ggml_tensor * f = nullptr;
    ggml_cgraph * gf = nullptr;

    grad_problem_base(const std::vector<grad_shape> & params, const grad_builder & build, float lo, float hi,
                      bool avoid_kink, unsigned seed) {
        ggml_init_params ip = { 64 * 1024 * 1024, nullptr, false };
        owner.reset(ggml_init(ip));
        ctx = owner.get();
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(lo, hi);
        for (const grad_shape & s : params) {
            ggml_tensor * t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, s[0], s[1], s[2], s[3]);
            for (int64_t i = 0; i < ggml_nelements(t); i++) {
                float v = u(rng);
                if (avoid_kink) {
                    v = (v < 0 ? -1.0f : 1.0f) * (0.1f + 0.9f * std::fabs(v));
                }
                ggml_set_f32_1d(t, (int) i, v);
            }
            ggml_set_param(ctx, t);
            x.push_back(t);
        }
        y = build(ctx, x);
        r = ggml_new_tensor(ctx, GGML_TYPE_F32, GGML_MAX_DIMS, y->ne);
        std::uniform_real_distribution<float> ur(-1.0f, 1.0f);
        for (int64_t i = 0; i < ggml_nelements(r); i++) {
            ggml_set_f32_1d(r, (int) i, ur(rng));
        }
        f = ggml_sum(ctx, ggml_mul(ctx, y, r));
        gf = ggml_new_graph_custom(ctx, 4096, true);
        ggml_build_forward_expand(gf, f);
    }

    ggml_cgraph * backward(bool keep) {
        ggml_cgraph * gb = ggml_graph_dup(ctx, gf);
        ggml_build_backward_expand(ctx, gf, gb, keep);
        return gb;
    }

    // Seeds df = 1 and computes gb; every parameter's gradient.
    std::vector<std::vector<double>> analytic(ggml_cgraph * gb, int n_threads = 2) {
        ggml_graph_reset(gf);
        ggml_set_f32(f->grad, 1.0f);
        expect_computed([&] { return ggml_graph_compute_with_ctx(ctx, gb, n_threads); });
        std::vector<std::vector<double>> g;
        for (ggml_tensor * t : x) {
            std::vector<double> gt;
            for (int64_t i = 0; i < ggml_nelements(t); i++) {
                gt.push_back(grad_elem(t->grad, i));
            }
            g.push_back(gt);
        }
        return g;
    }
};

// Keeping the forward gradients gives the same gradients to the bit, and a
// graph checkpointed at every other forward node with sources the same up to
// a relative 1e-6. Problem is built from the case.
template <class Problem, class Case> void expect_keep_and_checkpointing_agree(const Case & c) {
    std::vector<std::vector<double>> plain;
    {
        Problem pb(c);
        plain = pb.analytic(pb.backward(false));
    }
    {
        Problem pb(c);
        EXPECT_EQ(pb.analytic(pb.backward(true)), plain) << c.name;
    }
    Problem pb(c);
    std::vector<ggml_tensor *> ckpt;
    for (int i = 0; i < pb.gf->n_nodes; i += 2) {
        ggml_tensor * n = pb.gf->nodes[i];
        if (n->src[0] != nullptr) {
            ckpt.push_back(n);
        }
    }
    ggml_cgraph * gb     = ggml_new_graph_custom(pb.ctx, 4096, true);
    ggml_cgraph * gb_tmp = ggml_new_graph_custom(pb.ctx, 4096, true);
    ggml_build_backward_gradient_checkpointing(pb.ctx, pb.gf, gb, gb_tmp, ckpt.data(), (int) ckpt.size());
    const std::vector<std::vector<double>> got = pb.analytic(gb);
    ASSERT_EQ(got.size(), plain.size()) << c.name;
    for (size_t p = 0; p < got.size(); p++) {
        ASSERT_EQ(got[p].size(), plain[p].size()) << c.name;
        for (size_t i = 0; i < got[p].size(); i++) {
            EXPECT_NEAR(got[p][i], plain[p][i], 1e-6 * (1.0 + std::fabs(plain[p][i])))
                << c.name << ": parameter " << p << " element " << i;
        }
    }
}

} // namespace lantern_test
