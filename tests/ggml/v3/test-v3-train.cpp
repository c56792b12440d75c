// The v3 optimizers: Adam and L-BFGS on a least-squares problem, the line
// search's result codes on constructed cases, and a run in a directory the
// process cannot write to (automatic differentiation and checkpointing in
// test-v3-gradients.cpp).

#include "test-oracle.h"
#include "test-v3-util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using lantern_test::v3_context;

namespace {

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
