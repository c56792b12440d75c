// The optimizers of the first and second generations: their defaults tables; Adam
// and L-BFGS with those defaults reach the minimum c of sum(sqr(x - c)),
// also with the cost shifted below zero (a negative cost is no reason to
// stop); the curvature checks return before any evaluation; the default
// dot files parse with Graphviz and, in a working directory where nothing
// can be created, give a message instead of ending the process; an empty
// L-BFGS memory, too many parameters and a pool without room for the
// working vectors.

#include "v1v2-generations.h"
#include "test-oracle.h"

// The names of the settings in these generations (../train/opt-defaults-cases.h).
#define OPT_PAST                 delta_window
#define OPT_NO_IMPROVEMENT       no_improvement_limit
#define OPT_PRINT_FORWARD        dump_forward_graph
#define OPT_PRINT_BACKWARD       dump_backward_graph
#define OPT_ADAM_ITERATIONS      adam.iterations
#define OPT_ADAM_EPS             adam.epsilon
#define OPT_ADAM_EPS_F           adam.cost_tolerance
#define OPT_ADAM_EPS_G           adam.gradient_tolerance
#define OPT_LBFGS_M              lbfgs.memory
#define OPT_LBFGS_ITERATIONS     lbfgs.iterations
#define OPT_LBFGS_MAX_LINESEARCH lbfgs.max_line_search
#define OPT_LBFGS_EPS            lbfgs.epsilon
#define OPT_LBFGS_FTOL           lbfgs.sufficient_decrease
#define OPT_LBFGS_WOLFE          lbfgs.curvature
#define OPT_LBFGS_LINESEARCH     lbfgs.line_search
#include "../train/opt-defaults-cases.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

using namespace lantern_test;

namespace {

template <class G> class V1V2Opt : public ::testing::Test {};
TYPED_TEST_SUITE(V1V2Opt, v1v2_generations);

const float k_target[4] = { 0.75f, -1.25f, 0.5f, 2.0f };

// Runs in a fresh temporary working directory (removed afterwards, or
// before the body when `removed`: nothing can then be created in it, even
// by root).
struct temp_cwd {
    std::string old, dir;
    explicit temp_cwd(bool removed) {
        char buf[4096];
        old = getcwd(buf, sizeof(buf)) ? buf : "/";
        char tmpl[] = "/tmp/lantern-opt-XXXXXX";
        dir = mkdtemp(tmpl);
        EXPECT_EQ(chdir(dir.c_str()), 0);
        if (removed) {
            EXPECT_EQ(rmdir(dir.c_str()), 0);
        }
    }
    ~temp_cwd() {
        EXPECT_EQ(chdir(old.c_str()), 0);
        unlink((dir + "/opt-forward.dot").c_str());
        unlink((dir + "/opt-backward.dot").c_str());
        unlink((dir + "/opt-forward.dot.svg").c_str());
        unlink((dir + "/opt-backward.dot.svg").c_str());
        rmdir(dir.c_str());
    }
};

// f = sum(sqr(x - c)) + shift over a 4-element parameter x starting at 0.
template <class G> struct quadratic {
    typename G::owned    ctx;
    typename G::tensor * x;
    typename G::tensor * f;
    explicit quadratic(float shift) : ctx(G::init(16 << 20)) {
        x = G::new_tensor(ctx.get(), false, { 4 });
        fill<G>(x, { 0, 0, 0, 0 });
        G::set_param(ctx.get(), x);
        auto * c = G::new_tensor(ctx.get(), false, { 4 });
        fill<G>(c, std::vector<float>(k_target, k_target + 4));
        f = G::sum(ctx.get(), G::sqr(ctx.get(), G::sub(ctx.get(), x, c)));
        if (shift != 0.0f) {
            auto * s = G::new_tensor(ctx.get(), false, { 1 });
            fill<G>(s, { -shift });
            f = G::sub(ctx.get(), f, s);
        }
    }
    float max_error() const {
        float e = 0;
        for (int i = 0; i < 4; ++i) {
            e = std::max(e, std::fabs(G::get_f32(x, i) - k_target[i]));
        }
        return e;
    }
};

TYPED_TEST(V1V2Opt, DefaultsTable) {
    using G = TypeParam;
    expect_shared_opt_defaults(G::defaults(G::kAdam), G::defaults(G::kLbfgs), G::kAdam, G::kLbfgs, G::kArmijo,
                               G::kWolfe);

    // another type: the common fields, zeros elsewhere
    const auto o = G::defaults((decltype(G::kAdam)) 7);
    EXPECT_EQ(o.n_threads, 1);
    EXPECT_EQ(o.delta, 1e-5f);
    EXPECT_EQ(o.adam.alpha, 0.0f);
    EXPECT_EQ(o.lbfgs.min_step, 0.0f);
}

// Both methods with their defaults (dot files included) reach c; the
// shifted cost is negative near the minimum.
TYPED_TEST(V1V2Opt, DefaultsReachTheMinimum) {
    using G = TypeParam;
    struct method_case {
        decltype(G::kAdam) type;
        float shift;
        float tol;
    };
    // Adam's relative test against |fx| near -10 stops once the steps of
    // alpha change the cost by too little; it no longer stops after the
    // first step (the error would then be 2)
    for (const method_case & m : { method_case{ G::kAdam, 0.0f, 0.02f }, method_case{ G::kAdam, -1.0f, 0.06f },
                                   method_case{ G::kAdam, -10.0f, 0.25f },
                                   method_case{ G::kLbfgs, 0.0f, 1e-3f }, method_case{ G::kLbfgs, -10.0f, 1e-3f } }) {
        SCOPED_TRACE(testing::Message() << "type " << m.type << " shift " << m.shift);
        temp_cwd cwd(false);
        quadratic<G> q(m.shift);
        testing::internal::CaptureStdout();
        const int rc = G::opt(q.ctx.get(), G::defaults(m.type), q.f);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, G::kOk);
        EXPECT_LT(q.max_error(), m.tol);
        for (const char * name : { "opt-forward.dot", "opt-backward.dot" }) {
            const lantern_test::process_result dot =
                lantern_test::run_process({ "dot", "-Tsvg", name, "-o", std::string(name) + ".svg" });
            EXPECT_TRUE(dot.ok()) << dot;
        }
    }
}

// Without a context the run works in its own pool and leaves the final
// point in the parameters.
TYPED_TEST(V1V2Opt, OwnContextWhenNoneIsGiven) {
    using G = TypeParam;
    temp_cwd cwd(false);
    quadratic<G> q(0.0f);
    auto p = G::defaults(G::kLbfgs);
    p.dump_forward_graph = p.dump_backward_graph = false;
    EXPECT_EQ(G::opt(nullptr, p, q.f), G::kOk);
    EXPECT_LT(q.max_error(), 1e-3f);
}

// The dot files of a working directory where nothing can be created (it
// has been removed): a message for each, the result, the process lives.
TYPED_TEST(V1V2Opt, UnwritableWorkingDirectoryIsNoAbort) {
    using G = TypeParam;
    temp_cwd cwd(true);
    quadratic<G> q(0.0f);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = G::opt(q.ctx.get(), G::defaults(G::kLbfgs), q.f);
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, G::kOk);
    EXPECT_NE(err.find("cannot open opt-forward.dot"), std::string::npos) << err;
    EXPECT_NE(err.find("cannot open opt-backward.dot"), std::string::npos) << err;
}

// A Wolfe search needs sufficient_decrease < curvature < 1: otherwise 3,
// before any evaluation (f keeps what it held); Armijo does not ask.
TYPED_TEST(V1V2Opt, CurvatureChecks) {
    using G = TypeParam;
    struct curv_case {
        decltype(G::kArmijo) search;
        float decrease, curvature;
        bool  refused;
    };
    for (const curv_case & c : { curv_case{ G::kWolfe, 0.95f, 0.9f, true }, curv_case{ G::kWolfe, 1e-4f, 1.0f, true },
                                 curv_case{ G::kStrongWolfe, 1e-4f, 1e-5f, true },
                                 curv_case{ G::kWolfe, 1e-4f, 0.9f, false },
                                 curv_case{ G::kArmijo, 0.95f, 0.9f, false } }) {
        SCOPED_TRACE(testing::Message() << "search " << c.search << " " << c.decrease << " " << c.curvature);
        quadratic<G> q(0.0f);
        auto p = G::defaults(G::kLbfgs);
        p.dump_forward_graph = p.dump_backward_graph = false;
        p.lbfgs.line_search         = c.search;
        p.lbfgs.sufficient_decrease = c.decrease;
        p.lbfgs.curvature           = c.curvature;
        fill<G>(q.f, { 12345.0f });
        const int rc = G::opt(q.ctx.get(), p, q.f);
        if (c.refused) {
            EXPECT_EQ(rc, G::kBadCurvature);
            EXPECT_EQ(G::get_f32(q.f, 0), 12345.0f);
        } else {
            EXPECT_NE(rc, G::kBadCurvature);
            EXPECT_NE(G::get_f32(q.f, 0), 12345.0f);
        }
    }
}

TYPED_TEST(V1V2Opt, IterationLimitsAndPoolLimits) {
    using G = TypeParam;
    {
        // Adam with no iterations: one evaluation, x unchanged
        quadratic<G> q(0.0f);
        auto p = G::defaults(G::kAdam);
        p.dump_forward_graph = p.dump_backward_graph = false;
        p.adam.iterations = 0;
        EXPECT_EQ(G::opt(q.ctx.get(), p, q.f), G::kNotConverged);
        EXPECT_EQ(G::get_f32(q.x, 0), 0.0f);
    }
    {
        // the working vectors do not fit the rest of the pool
        const int n = 20000;
        auto build = [&](typename G::context * ctx) {
            auto * x = G::new_tensor(ctx, false, { n });
            G::set_param(ctx, x);
            return G::sum(ctx, G::sqr(ctx, x));
        };
        size_t need;
        {
            auto probe = G::init(64 << 20);
            auto * f = build(probe.get());
            typename G::cgraph gf = G::build_forward(f);
            G::build_backward(probe.get(), &gf, G::id == 2);
            need = G::used_mem(probe.get());
        }
        auto ctx = G::init(need + 4 * (size_t) n);
        auto * f = build(ctx.get());
        auto p = G::defaults(G::kAdam);
        p.dump_forward_graph = p.dump_backward_graph = false;
        testing::internal::CaptureStderr();
        EXPECT_EQ(G::opt(ctx.get(), p, f), G::kNoContext);
        testing::internal::GetCapturedStderr();
    }
}

TYPED_TEST(V1V2Opt, BadSettingsStop) {
    using G = TypeParam;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string prefix = G::kAssert;
    EXPECT_DEATH(
        {
            quadratic<G> q(0.0f);
            auto p = G::defaults(G::kLbfgs);
            p.lbfgs.memory = 0;
            G::opt(q.ctx.get(), p, q.f);
        },
        prefix + "M >= 1");
    EXPECT_DEATH(
        {
            auto ctx = G::init(16 << 20);
            auto * f = G::new_tensor(ctx.get(), false, { 1 });
            G::set_param(ctx.get(), f);
            for (int i = 0; i < G::kMaxParams; ++i) {
                auto * x = G::new_tensor(ctx.get(), false, { 1 });
                G::set_param(ctx.get(), x);
                f = G::add(ctx.get(), f, x);
            }
            G::opt(ctx.get(), G::defaults(G::kAdam), f);
        },
        prefix + "np < GGML_V[12]_MAX_PARAMS");
}

} // namespace
