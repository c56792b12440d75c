// Adam and L-BFGS: settings, result codes, line searches, callbacks,
// resuming, and minimising a quadratic and the Rosenbrock function.
//
// Optimizer runs with the default print settings write "opt-forward.dot" and
// "opt-backward.dot" into the working directory, so the whole program runs
// in a temporary directory of its own.

#include "ggml.h"
#include "test-oracle.h"
#include "test-util.h"

// This generation's names of the settings (opt-defaults-cases.h).
#define OPT_PAST                 past
#define OPT_NO_IMPROVEMENT       max_no_improvement
#define OPT_PRINT_FORWARD        print_forward_graph
#define OPT_PRINT_BACKWARD       print_backward_graph
// The names with a dot in them work because the macro is pasted in as plain text after a settings
// object, so the shared header can reach a nested field through one name. The definitions have to
// come before that header is included.
#define OPT_ADAM_ITERATIONS      adam.n_iter
#define OPT_ADAM_EPS             adam.eps
#define OPT_ADAM_EPS_F           adam.eps_f
#define OPT_ADAM_EPS_G           adam.eps_g
#define OPT_LBFGS_M              lbfgs.m
#define OPT_LBFGS_ITERATIONS     lbfgs.n_iter
#define OPT_LBFGS_MAX_LINESEARCH lbfgs.max_linesearch
#define OPT_LBFGS_EPS            lbfgs.eps
#define OPT_LBFGS_FTOL           lbfgs.ftol
#define OPT_LBFGS_WOLFE          lbfgs.wolfe
#define OPT_LBFGS_LINESEARCH     lbfgs.linesearch
#include "opt-defaults-cases.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using lantern_test::context_holder;
using lantern_test::fill_tensor;

namespace {

// gtest calls SetUp before the first test and TearDown after the last. The working directory
// belongs to the whole process, so the relative file names used by the drawing test land in this
// directory too.
class TempWorkDir : public ::testing::Environment {
  public:
    void SetUp() override {
        // mkdtemp writes the generated name over the six X characters, so this has to be a
        // writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/lantern-opt-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    void TearDown() override {
        // The process leaves the directory before deleting it, and if that fails nothing is
        // deleted.
        if (chdir("/") == 0) {
            lantern_test::remove_tree(dir_);
        }
    }

  private:
    std::string dir_;
};

// Registration happens during static initialisation, before the tests start. gtest takes ownership
// of the environment and deletes it, so it must not be deleted here. The variable exists to give
// the call a place at namespace scope.
const ::testing::Environment * const temp_dir_env = ::testing::AddGlobalTestEnvironment(new TempWorkDir);

// Turns off both graph printouts, which also keeps the run from writing the two dot files. The
// remaining settings stay at the defaults of the given type.
ggml_opt_params quiet(ggml_opt_type type) {
    ggml_opt_params p = ggml_opt_default_params(type);
    p.print_forward_graph  = false;
    p.print_backward_graph = false;
    return p;
}

// f(x) = sum((x - c)^2), minimum 0 at c.
struct quadratic {
    // Both pointers refer to memory inside the ggml context, so the context must outlive this
    // struct.
    ggml_tensor * x;
    ggml_tensor * f;
    std::vector<float> c = { 1.5f, -2.0f, 0.25f, 3.0f };
    quadratic(ggml_context * ctx, const std::vector<float> & x0 = { 0, 0, 0, 0 }) {
        x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
        fill_tensor(x, x0);
        // Marking x as a parameter has to come before the operations are built on it, because an
        // operation gets a gradient only if one of its inputs already has one. The target tensor
        // is left unmarked and is therefore a constant to the optimizer.
        ggml_set_param(ctx, x);
        ggml_tensor * ct = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
        fill_tensor(ct, c);
        f = ggml_sum(ctx, ggml_sqr(ctx, ggml_sub(ctx, x, ct)));
    }
    // Largest deviation of a single element, not the Euclidean length. At the default start of
    // zeros it is 3.0, from the last element.
    double distance() const {
        double d = 0;
        for (int i = 0; i < 4; i++) {
            d = std::max(d, (double) std::fabs(ggml_get_f32_1d(x, i) - c[i]));
        }
        return d;
    }
};

// f(x0, x1) = 100 (x1 - x0^2)^2 + (1 - x0)^2, minimum 0 at (1, 1).
struct rosenbrock {
    ggml_tensor * x;
    ggml_tensor * f;
    rosenbrock(ggml_context * ctx) {
        x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2);
        // The usual hard starting point, on the far side of the curved valley: f = 100 (1 -
        // 1.44)^2 + 2.2^2 = 19.36 + 4.84 = 24.2.
        fill_tensor(x, { -1.2f, 1.0f });
        ggml_set_param(ctx, x);
        // Both coordinates are one-element views into the same parameter, the second at a byte
        // offset of one float. The optimizer thus sees one tensor of two elements, and the
        // gradients of both views flow back into it.
        ggml_tensor * x0  = ggml_view_1d(ctx, x, 1, 0);
        ggml_tensor * x1  = ggml_view_1d(ctx, x, 1, sizeof(float));
        ggml_tensor * one = ggml_new_f32(ctx, 1.0f);
        ggml_tensor * a   = ggml_sub(ctx, x1, ggml_sqr(ctx, x0));
        ggml_tensor * b   = ggml_sub(ctx, one, x0);
        f = ggml_add(ctx, ggml_scale(ctx, ggml_sqr(ctx, a), 100.0f), ggml_sqr(ctx, b));
    }
    double distance() const {
        return std::max(std::fabs(ggml_get_f32_1d(x, 0) - 1.0), std::fabs(ggml_get_f32_1d(x, 1) - 1.0));
    }
};

TEST(OptParams, DefaultsOfBothTypes) {
    const ggml_opt_params a = ggml_opt_default_params(GGML_OPT_TYPE_ADAM);
    const ggml_opt_params l = ggml_opt_default_params(GGML_OPT_TYPE_LBFGS);
    lantern_test::expect_shared_opt_defaults(a, l, GGML_OPT_TYPE_ADAM, GGML_OPT_TYPE_LBFGS,
                                             GGML_LINESEARCH_BACKTRACKING_ARMIJO, GGML_LINESEARCH_BACKTRACKING_WOLFE);
    // the settings only this generation has
    EXPECT_EQ(a.graph_size, 2048u);
    // One means no accumulation: a single evaluation per optimizer step.
    EXPECT_EQ(a.n_gradient_accumulation, 1);
    EXPECT_EQ(a.adam.sched, 1.0f);
    EXPECT_EQ(a.adam.decay, 0.0f);
    EXPECT_EQ(a.adam.decay_min_ndim, 2);
    EXPECT_EQ(a.adam.gclip, 0.0f);
    EXPECT_EQ(l.graph_size, 2048u);
    // An L-BFGS settings object carries the Adam block too, and its fields are expected to be zero
    // here rather than Adam's own defaults of 1.0 and 2.
    EXPECT_EQ(l.adam.sched, 0.0f);
    EXPECT_EQ(l.adam.decay_min_ndim, 0);
}

// One optimizer paired with one function. The tolerance bounds the largest error of a single
// coordinate, as returned by distance().
struct minimise_case {
    const char * name;
    ggml_opt_type type;
    bool rosen;
    double tol;
};

class Minimise : public ::testing::TestWithParam<minimise_case> {};

TEST_P(Minimise, ReachesTheMinimum) {
    const minimise_case c = GetParam();
    context_holder ctx(64 * 1024 * 1024);
    ggml_opt_params p = quiet(c.type);
    // Adam moves by roughly alpha per step whatever the size of the gradient, so the curved valley
    // gets a smaller step and many more iterations. L-BFGS runs with its defaults.
    if (c.type == GGML_OPT_TYPE_ADAM) {
        p.adam.alpha = c.rosen ? 0.02f : 0.05f;
        p.adam.n_iter = c.rosen ? 20000 : 3000;
        p.adam.eps_f = 0.0f; // run to the iteration limit or a stall
        p.max_no_improvement = 200;
    }
    double dist;
    enum ggml_opt_result res;
    if (c.rosen) {
        rosenbrock r(ctx);
        res = ggml_opt(ctx, p, r.f);
        // ggml_opt leaves its result in the parameter tensor itself, so the distance is read from
        // x after the run.
        dist = r.distance();
    } else {
        quadratic q(ctx);
        res = ggml_opt(ctx, p, q.f);
        dist = q.distance();
    }
    // For Adam, running out of iterations is as acceptable as a stall, since the distance below is
    // the real check. L-BFGS has to report convergence itself.
    EXPECT_TRUE(res == GGML_OPT_RESULT_OK || res == GGML_OPT_RESULT_DID_NOT_CONVERGE) << res;
    if (c.type == GGML_OPT_TYPE_LBFGS) {
        EXPECT_EQ(res, GGML_OPT_RESULT_OK);
    }
    EXPECT_LT(dist, c.tol);
}

// The case name becomes the last part of the test name, as in
// Functions/Minimise.ReachesTheMinimum/adam_quadratic, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Functions, Minimise,
                         ::testing::Values(minimise_case{ "adam_quadratic", GGML_OPT_TYPE_ADAM, false, 1e-2 },
                                           minimise_case{ "adam_rosenbrock", GGML_OPT_TYPE_ADAM, true, 5e-2 },
                                           minimise_case{ "lbfgs_quadratic", GGML_OPT_TYPE_LBFGS, false, 1e-3 },
                                           minimise_case{ "lbfgs_rosenbrock", GGML_OPT_TYPE_LBFGS, true, 1e-2 }),
                         [](const auto & info) { return std::string(info.param.name); });

// Armijo alone does not keep y.s positive, which on Rosenbrock soon gives an
// ascent direction (-128); the curvature conditions do.
TEST(OptContext, OwnContextWhenNoneIsGiven) {
    context_holder ctx(1024 * 1024); // room for the tensors only
    quadratic q(ctx);
    // With a null context ggml_opt allocates its graphs and work vectors in a context of its own,
    // while x and f stay in the small one, where the result is read afterwards.
    EXPECT_EQ(ggml_opt(nullptr, quiet(GGML_OPT_TYPE_LBFGS), q.f), GGML_OPT_RESULT_OK);
    EXPECT_LT(q.distance(), 1e-3);

    // ggml_opt_init without a context sizes one for its own tensors
    ggml_opt_context opt;
    ggml_opt_params p = quiet(GGML_OPT_TYPE_ADAM);
    // A non-zero past makes the initialiser allocate pf, the history of earlier losses, which is
    // checked below.
    p.past = 4;
    ggml_opt_init(nullptr, &opt, p, 1000);
    ASSERT_NE(opt.ctx, nullptr);
    ASSERT_NE(opt.adam.pf, nullptr);
    EXPECT_EQ(ggml_nelements(opt.adam.m), 1000);
    // Reads the last of the 1000 elements, so clearing just part of the moment vector would show.
    EXPECT_EQ(ggml_get_f32_1d(opt.adam.v, 999), 0.0f);
    EXPECT_EQ(opt.iter, 0);
    EXPECT_TRUE(opt.just_initialized);
    // This context was created by ggml_opt_init, so the caller has to free it. In the tests that
    // pass their own context, opt.ctx is that same context and the holder releases it.
    ggml_free(opt.ctx);
}

TEST(OptLbfgs, WolfeVariantsConvergeOnRosenbrock) {
    for (ggml_linesearch ls : { GGML_LINESEARCH_BACKTRACKING_WOLFE, GGML_LINESEARCH_BACKTRACKING_STRONG_WOLFE }) {
        context_holder ctx(64 * 1024 * 1024);
        ggml_opt_params p = quiet(GGML_OPT_TYPE_LBFGS);
        p.lbfgs.linesearch = ls;
        // With no iteration limit the run can end only by converging or by a failed line search,
        // so the OK below cannot be confused with running out of iterations.
        p.lbfgs.n_iter = 0; // unlimited
        rosenbrock r(ctx);
        EXPECT_EQ(ggml_opt(ctx, p, r.f), GGML_OPT_RESULT_OK) << ls;
        EXPECT_LT(r.distance(), 1e-2) << ls;
    }
}

TEST(OptLbfgs, InvalidWolfeSettings) {
    struct wolfe_case {
        float wolfe, ftol;
    };
    // The Wolfe searches need ftol < wolfe < 1. The three cases break this by equality (0.9 and
    // 0.9), at the upper bound (1.0) and by reversed order (0.1 below 0.2).
    for (wolfe_case w : { wolfe_case{ 0.9f, 0.9f }, wolfe_case{ 1.0f, 1e-4f }, wolfe_case{ 0.1f, 0.2f } }) {
        for (ggml_linesearch ls : { GGML_LINESEARCH_BACKTRACKING_ARMIJO, GGML_LINESEARCH_BACKTRACKING_WOLFE,
                                    GGML_LINESEARCH_BACKTRACKING_STRONG_WOLFE }) {
            context_holder ctx(16 * 1024 * 1024);
            ggml_opt_params p = quiet(GGML_OPT_TYPE_LBFGS);
            p.lbfgs.wolfe = w.wolfe;
            p.lbfgs.ftol = w.ftol;
            p.lbfgs.linesearch = ls;
            quadratic q(ctx);
            const ggml_opt_result res = ggml_opt(ctx, p, q.f);
            // The Armijo search does not use the curvature constant, so the same settings must be
            // accepted and still reach the minimum.
            if (ls == GGML_LINESEARCH_BACKTRACKING_ARMIJO) {
                EXPECT_EQ(res, GGML_OPT_RESULT_OK);
                EXPECT_LT(q.distance(), 1e-3);
            } else {
                EXPECT_EQ(res, GGML_OPT_RESULT_INVALID_WOLFE);
                EXPECT_EQ(ggml_get_f32_1d(q.x, 0), 0.0f) << "nothing may be evaluated";
            }
        }
    }
}

TEST(OptLbfgs, StartAtTheMinimumReturnsAtOnce) {
    context_holder ctx(16 * 1024 * 1024);
    // The start equals the target exactly, so the gradient is zero and the convergence test passes
    // before the first line search.
    quadratic q(ctx, { 1.5f, -2.0f, 0.25f, 3.0f });
    ggml_opt_context opt;
    ggml_opt_init(ctx, &opt, quiet(GGML_OPT_TYPE_LBFGS), 0);
    EXPECT_EQ(ggml_opt_resume(ctx, &opt, q.f), GGML_OPT_RESULT_OK);
    // Still set because no iteration was entered.
    EXPECT_TRUE(opt.just_initialized);
    // The initialiser was given 0 elements. The resume call counts the elements of the parameters,
    // finds 4, and sets the context up again for that size.
    EXPECT_EQ(opt.nx, 4);
}

TEST(OptLbfgs, UnboundedFunctionExhaustsTheLineSearch) {
    context_holder ctx(16 * 1024 * 1024);
    ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 3);
    fill_tensor(x, { 1, 2, 3 });
    ggml_set_param(ctx, x);
    // f = -sum(x): the slope never flattens, so the step keeps growing
    ggml_tensor * f = ggml_neg(ctx, ggml_sum(ctx, x));
    ggml_opt_context opt;
    ggml_opt_params p = quiet(GGML_OPT_TYPE_LBFGS);
    ggml_opt_init(ctx, &opt, p, 0);
    // The gradient is -1 in each element wherever x is, so a longer step always lowers f enough
    // but never meets the curvature condition. The search lengthens the step until its trial
    // limit, and its own code is passed on as the result.
    EXPECT_EQ(ggml_opt_resume(ctx, &opt, f), GGML_LINESEARCH_MAXIMUM_ITERATIONS);
    // These are the optimizer's own flat vectors, not the tensor x: the current point and the
    // point before the search. After a failed search the first is restored from the second.
    const float * xs  = (const float *) opt.lbfgs.x->data;
    const float * xps = (const float *) opt.lbfgs.xp->data;
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(xs[i], xps[i]);
        EXPECT_EQ(xs[i], (float) (i + 1)) << "back at the start";
    }
}

TEST(OptLbfgs, IterationLimitAndResume) {
    context_holder ctx(64 * 1024 * 1024);
    rosenbrock r(ctx);
    ggml_opt_params p = quiet(GGML_OPT_TYPE_LBFGS);
    // The limit is tested after a line search and before the pair is stored. With a limit of 2,
    // the third search is therefore still made, but its pair is not kept.
    p.lbfgs.n_iter = 2;
    ggml_opt_context opt;
    ggml_opt_init(ctx, &opt, p, 0);
    EXPECT_EQ(ggml_opt_resume(ctx, &opt, r.f), GGML_OPT_RESULT_DID_NOT_CONVERGE);
    // three accepted line searches, two stored pairs
    EXPECT_EQ(opt.lbfgs.k, 3);
    // k starts at 1 and end at 0, and both go up once per stored pair, so two pairs give 3 and 2.
    // Unlike k, end returns to 0 after m pairs.
    EXPECT_EQ(opt.lbfgs.end, 2);
    EXPECT_LE(opt.loss_after, opt.loss_before);
    // the stored pairs and step carry over into the next calls
    enum ggml_opt_result res = GGML_OPT_RESULT_DID_NOT_CONVERGE;
    // The bound of 40 calls turns a run that never converges into a failure instead of an endless
    // loop.
    for (int call = 0; call < 40 && res == GGML_OPT_RESULT_DID_NOT_CONVERGE; call++) {
        res = ggml_opt_resume(ctx, &opt, r.f);
    }
    EXPECT_EQ(res, GGML_OPT_RESULT_OK);
    EXPECT_LT(r.distance(), 1e-2);
    // k is one more than the number of pairs stored, so a value above 7 means at least 7 pairs
    // went into 6 slots.
    EXPECT_GT(opt.lbfgs.k, 7) << "the ring of m = 6 pairs has wrapped";
}

// Serves both as the record of the callback's calls and as its instructions. A negative set_sched
// means the schedule is left alone, and a null watch means no values are copied.
struct callback_log {
    std::vector<int> steps;
    std::vector<float> sched_seen;
    bool cancel_at_first = false;
    float set_sched = -1.0f;
    ggml_tensor * watch = nullptr; // parameter whose value each evaluation sees
    std::vector<std::vector<float>> seen;
};

void log_callback(void * data, int accum_step, float * sched, bool * cancel) {
    callback_log * log = (callback_log *) data;
    log->steps.push_back(accum_step);
    // Recorded before the overwrite further down, so the log holds what the optimizer passed in
    // and not what the callback made of it.
    log->sched_seen.push_back(*sched);
    // The callback runs before the evaluation, so the values copied here are the point about to be
    // evaluated.
    if (log->watch) {
        std::vector<float> v;
        for (int64_t i = 0; i < ggml_nelements(log->watch); i++) {
            v.push_back(ggml_get_f32_1d(log->watch, (int) i));
        }
        log->seen.push_back(v);
    }
    if (log->set_sched >= 0) {
        *sched = log->set_sched;
    }
    if (log->cancel_at_first) {
        *cancel = true;
    }
}

// Builds the graphs by hand so that a callback can be passed and the optimizer state inspected
// between calls. The order of the members matters: q is built inside ctx, so ctx has to be
// declared first.
struct resume_setup {
    context_holder ctx{ 64 * 1024 * 1024 };
    quadratic q{ ctx };
    ggml_cgraph * gf;
    ggml_cgraph * gb;
    ggml_opt_context opt;
    explicit resume_setup(const ggml_opt_params & p) {
        gf = ggml_new_graph_custom(ctx, 256, true);
        ggml_build_forward_expand(gf, q.f);
        // The copy is taken before the gradient nodes are added, so gf keeps the loss alone while
        // gb holds the loss followed by its gradients.
        gb = ggml_graph_dup(ctx, gf);
        ggml_build_backward_expand(ctx, gf, gb, true);
        ggml_opt_init(ctx, &opt, p, 0);
    }
    // Repeated calls continue from the state in opt. Without a log the callback is null as well,
    // so log_callback never sees a null pointer.
    ggml_opt_result run(callback_log * log) {
        return ggml_opt_resume_g(ctx, &opt, q.f, gf, gb, log ? log_callback : nullptr, log);
    }
};

// Euclidean distance, summed in double so that the checks against 1.0 and 2.1 are not blurred by
// rounding. b must have at least as many elements as a.
double dist(const std::vector<float> & a, const std::vector<float> & b) {
    double s = 0;
    for (size_t i = 0; i < a.size(); i++) {
        s += ((double) a[i] - b[i]) * ((double) a[i] - b[i]);
    }
    return std::sqrt(s);
}

// The first trial of a fresh context lies at distance 1 along -g. Far from
// the minimum it still descends steeply: the Wolfe search grows the step by
// 2.1, while Armijo takes it.
TEST(OptLbfgs, FirstTrialHasUnitLengthAndWolfeGrowsIt) {
    for (ggml_linesearch ls : { GGML_LINESEARCH_BACKTRACKING_ARMIJO, GGML_LINESEARCH_BACKTRACKING_WOLFE }) {
        ggml_opt_params p = quiet(GGML_OPT_TYPE_LBFGS);
        p.lbfgs.linesearch = ls;
        p.lbfgs.n_iter = 1;
        resume_setup s(p);
        // Replacing the start after the graphs are built is fine, because they read x when they
        // are computed. From here the minimum is about 39.2 away and the gradient has length 78.4.
        // One unit of travel lowers the slope to 76.4, too small a drop for the curvature
        // condition.
        fill_tensor(s.q.x, { -20, 30, 0, 10 });
        callback_log log;
        log.watch = s.q.x;
        s.run(&log);
        // Entry 0 is the start, entry 1 the first trial and entry 2 whatever is evaluated next.
        // The limit of one iteration still leaves room for a second search, so Armijo also
        // produces a third entry.
        ASSERT_GE(log.seen.size(), 3u);
        EXPECT_NEAR(dist(log.seen[1], log.seen[0]), 1.0, 1e-5) << ls;
        // the second evaluation: the grown trial on the same line, or the
        // first trial of the next search
        const double d2 = dist(log.seen[2], log.seen[0]);
        if (ls == GGML_LINESEARCH_BACKTRACKING_WOLFE) {
            EXPECT_NEAR(d2, 2.1, 1e-4);
        } else {
            // Armijo has accepted the unit step, and the next search uses the curvature learned
            // from it. On this quadratic that leads close to the minimum, about 39 from the start
            // and so far from 2.1.
            EXPECT_GT(std::fabs(d2 - 2.1), 1e-2);
        }
    }
}

TEST(OptCallback, CancelOnFirstCallComputesNothing) {
    for (ggml_opt_type type : { GGML_OPT_TYPE_ADAM, GGML_OPT_TYPE_LBFGS }) {
        resume_setup s(quiet(type));
        // A marker the loss cannot take, since a sum of squares is never negative. Any evaluation
        // would overwrite it, with 15.3125 at this start.
        ggml_set_f32(s.q.f, -123.0f);
        callback_log log;
        log.cancel_at_first = true;
        EXPECT_EQ(s.run(&log), GGML_OPT_RESULT_CANCEL) << type;
        EXPECT_EQ(log.steps.size(), 1u);
        EXPECT_EQ(ggml_get_f32_1d(s.q.f, 0), -123.0f) << "the graph was computed";
    }
}

TEST(OptCallback, AccumulationStepsAndSchedule) {
    struct accum_case {
        int n_accum;
        std::vector<int> steps_per_eval;
    };
    // Counts of zero and below are treated as 1, so those cases expect the single step index 0.
    for (const accum_case & c : { accum_case{ 3, { 0, 1, 2 } }, accum_case{ 0, { 0 } }, accum_case{ -2, { 0 } } }) {
        ggml_opt_params p = quiet(GGML_OPT_TYPE_ADAM);
        p.n_gradient_accumulation = c.n_accum;
        p.adam.n_iter = 2;
        resume_setup s(p);
        callback_log log;
        log.set_sched = 0.5f;
        EXPECT_EQ(s.run(&log), GGML_OPT_RESULT_DID_NOT_CONVERGE);
        // one evaluation before the loop and one per iteration
        ASSERT_EQ(log.steps.size(), 3 * c.steps_per_eval.size()) << c.n_accum;
        // With three accumulation steps there are 3 x 3 = 9 calls, and the indices must run 0, 1,
        // 2 again for each evaluation. Entry 4, for example, is compared with index 4 % 3 = 1.
        for (size_t i = 0; i < log.steps.size(); i++) {
            EXPECT_EQ(log.steps[i], c.steps_per_eval[i % c.steps_per_eval.size()]);
        }
        // Adam's schedule starts from the setting and keeps the callback's value
        EXPECT_EQ(log.sched_seen[0], 1.0f);
        EXPECT_EQ(log.sched_seen.back(), 0.5f);
    }
    // L-BFGS hands the callback a fresh 0 each time
    ggml_opt_params p = quiet(GGML_OPT_TYPE_LBFGS);
    p.lbfgs.n_iter = 1;
    resume_setup s(p);
    callback_log log;
    log.set_sched = 0.5f;
    s.run(&log);
    ASSERT_FALSE(log.sched_seen.empty());
    // The callback writes 0.5 on each call, so a value carried over would appear from the second
    // entry on.
    for (float v : log.sched_seen) {
        EXPECT_EQ(v, 0.0f);
    }
}

TEST(OptAdam, NegativeLossIsNotConvergence) {
    ggml_opt_params p = quiet(GGML_OPT_TYPE_ADAM);
    p.adam.n_iter = 50;
    // Together with 50 iterations this small step keeps x well short of the minimum, so the loss
    // is still falling when the limit is reached.
    p.adam.alpha = 0.01f;
    context_holder ctx(64 * 1024 * 1024);
    quadratic q(ctx);
    // shifted far below zero: |fx - fx_prev| / fx is negative at once
    ggml_tensor * f = ggml_add1(ctx, q.f, ggml_new_f32(ctx, -1000.0f));
    ggml_opt_context opt;
    ggml_opt_init(ctx, &opt, p, 0);
    // The loss starts at 15.3125 - 1000 = -984.6875. A signed ratio would lie below any positive
    // threshold and end the run as converged, so this result depends on the test using its
    // magnitude.
    EXPECT_EQ(ggml_opt_resume(ctx, &opt, f), GGML_OPT_RESULT_DID_NOT_CONVERGE);
    EXPECT_EQ(opt.iter, 50);
    EXPECT_LT(opt.loss_after, opt.loss_before);
    EXPECT_LT(opt.loss_after, 0.0f);
}

TEST(OptAdam, DeltaTestFirstAppliesAfterPastIterations) {
    ggml_opt_params p = quiet(GGML_OPT_TYPE_ADAM);
    p.past = 3;
    p.delta = 1e30f; // any change counts as small once the test applies
    // Switches off the test on the change from one iteration to the next, which could otherwise
    // end the run before the one under test.
    p.adam.eps_f = 0.0f;
    resume_setup s(p);
    EXPECT_EQ(s.run(nullptr), GGML_OPT_RESULT_OK);
    // The first three iterations fill the history, and the fourth is the first with a loss from
    // three iterations back to compare with.
    EXPECT_EQ(s.opt.iter, 4);
    ASSERT_NE(s.opt.adam.pf, nullptr);
    // resuming keeps the counter: the test applies at once
    EXPECT_EQ(s.run(nullptr), GGML_OPT_RESULT_OK);
    EXPECT_EQ(s.opt.iter, 5);
}

TEST(OptAdam, StallStopsAfterMaxNoImprovement) {
    ggml_opt_params p = quiet(GGML_OPT_TYPE_ADAM);
    // At zero the relative change test cannot fire even for an unchanged loss, because 0 is not
    // less than 0. That leaves the stall counter as what ends the run.
    p.adam.eps_f = 0.0f;
    p.max_no_improvement = 3;
    context_holder ctx(16 * 1024 * 1024);
    ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2);
    fill_tensor(x, { 1, 2 });
    ggml_set_param(ctx, x);
    // a constant loss never improves
    ggml_tensor * f = ggml_add1(ctx, ggml_sum(ctx, ggml_scale(ctx, x, 0.0f)), ggml_new_f32(ctx, 5.0f));
    ggml_opt_context opt;
    ggml_opt_init(ctx, &opt, p, 0);
    EXPECT_EQ(ggml_opt_resume(ctx, &opt, f), GGML_OPT_RESULT_OK);
    // No iteration beats the best loss of 5, so the counter reaches its limit of 3 after three of
    // them.
    EXPECT_EQ(opt.iter, 3);
}

TEST(OptAdam, WeightDecaySkipsOneDimensionalParameters) {
    ggml_opt_params p = quiet(GGML_OPT_TYPE_ADAM);
    p.adam.n_iter = 3;
    p.adam.decay = 0.1f;
    p.adam.alpha = 0.5f;
    p.adam.eps_f = 0.0f;
    context_holder ctx(16 * 1024 * 1024);
    ggml_tensor * v = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2);
    ggml_tensor * w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2, 2);
    fill_tensor(v, { 1, 2 });
    fill_tensor(w, { 1, 2, 3, 4 });
    ggml_set_param(ctx, v);
    ggml_set_param(ctx, w);
    // zero gradients: only the decay moves the parameters
    ggml_tensor * f = ggml_add(ctx, ggml_sum(ctx, ggml_scale(ctx, v, 0.0f)), ggml_sum(ctx, ggml_scale(ctx, w, 0.0f)));
    EXPECT_EQ(ggml_opt(ctx, p, f), GGML_OPT_RESULT_DID_NOT_CONVERGE);
    // Decay multiplies a weight by 1 - decay * alpha = 0.95 per step. After three steps the factor
    // is 0.857375, so the element 4 ends at about 3.4295. The vector v has one dimension, below
    // the default minimum of two, and must stay exactly as it was.
    const float keep = 1.0f - 0.1f * 0.5f;
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(ggml_get_f32_1d(v, i), (float) (i + 1));
    }
    for (int i = 0; i < 4; i++) {
        EXPECT_NEAR(ggml_get_f32_1d(w, i), (i + 1) * keep * keep * keep, 1e-6);
    }
}

// The update against the textbook algorithm in double precision on the
// quadratic, whose gradient is 2 (x - c): bias-corrected moments, clipping
// of the gradient norm, decoupled decay of matrices only.
TEST(OptAdam, UpdatesFollowTheAlgorithm) {
    struct adam_case {
        float gclip, decay;
        int min_ndim;
    };
    // Plain Adam, then clipping alone, then decay alone. The last case lowers the minimum
    // dimension to 1, since otherwise the one-dimensional x would not decay at all.
    for (adam_case ac : { adam_case{ 0.0f, 0.0f, 2 }, adam_case{ 0.5f, 0.0f, 2 }, adam_case{ 0.0f, 0.2f, 1 } }) {
        ggml_opt_params p = quiet(GGML_OPT_TYPE_ADAM);
        p.adam.n_iter = 5;
        p.adam.alpha = 0.1f;
        p.adam.gclip = ac.gclip;
        p.adam.decay = ac.decay;
        p.adam.decay_min_ndim = ac.min_ndim;
        p.adam.eps_f = 0.0f;
        context_holder ctx(16 * 1024 * 1024);
        quadratic q(ctx);
        EXPECT_EQ(ggml_opt(ctx, p, q.f), GGML_OPT_RESULT_DID_NOT_CONVERGE);

        std::vector<double> x(4, 0.0), m(4, 0.0), v(4, 0.0);
        const double b1 = p.adam.beta1, b2 = p.adam.beta2, alpha = p.adam.alpha;
        // Counting starts at 1 because the bias corrections divide by 1 - beta^t, which is 0 for t
        // = 0.
        for (int t = 1; t <= 5; t++) {
            std::vector<double> g(4);
            double norm = 0;
            for (int i = 0; i < 4; i++) {
                g[i] = 2.0 * (x[i] - q.c[i]);
                norm += g[i] * g[i];
            }
            norm = std::sqrt(norm);
            // Clipping scales the whole gradient by one factor and so keeps its direction. At the
            // start g = (-3, 4, -0.5, -6) has norm 7.83, which gives a factor of about 0.064 for a
            // limit of 0.5. The norm needs all elements, hence the separate loop before any of
            // them is updated.
            const double clip = ac.gclip > 0 && norm > ac.gclip ? ac.gclip / norm : 1.0;
            const double keep = 1.0 - (double) ac.decay * alpha; // x is one-dimensional
            for (int i = 0; i < 4; i++) {
                const double gi = g[i] * clip;
                m[i] = b1 * m[i] + (1 - b1) * gi;
                v[i] = b2 * v[i] + (1 - b2) * gi * gi;
                const double mh = m[i] / (1 - std::pow(b1, t));
                const double vh = v[i] / (1 - std::pow(b2, t));
                // The decay acts on x directly and does not pass through the moments. In the first
                // step mh equals the gradient and the root of vh its magnitude, so without decay
                // each element moves by almost exactly alpha = 0.1 towards its target.
                x[i] = x[i] * keep - alpha * mh / (std::sqrt(vh) + p.adam.eps);
            }
        }
        for (int i = 0; i < 4; i++) {
            EXPECT_NEAR(ggml_get_f32_1d(q.x, i), x[i], 2e-5) << "gclip " << ac.gclip << " decay " << ac.decay;
        }
    }
}

// An empty file counts as missing, so a file that was opened but never written does not pass.
bool file_exists(const char * name) {
    struct stat st;
    return stat(name, &st) == 0 && st.st_size > 0;
}

TEST(OptDefaults, EveryRunPrintsAndDrawsBothGraphs) {
    // Clears any files left in the shared directory, so the ones found below come from this run.
    std::remove("opt-forward.dot");
    std::remove("opt-backward.dot");
    context_holder ctx(64 * 1024 * 1024);
    quadratic q(ctx);
    ggml_opt_params p = ggml_opt_default_params(GGML_OPT_TYPE_ADAM);
    p.adam.n_iter = 2;
    testing::internal::CaptureStdout();
    ggml_opt(ctx, p, q.f);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("=== GRAPH ==="), std::string::npos);
    EXPECT_NE(out.find("ggml_graph_dump_dot: dot -Tpng opt-forward.dot -o opt-forward.dot.png"), std::string::npos);
    EXPECT_NE(out.find("ggml_graph_dump_dot: dot -Tpng opt-backward.dot -o opt-backward.dot.png"), std::string::npos);
    ASSERT_TRUE(file_exists("opt-forward.dot"));
    ASSERT_TRUE(file_exists("opt-backward.dot"));
    // Stands after the checks that need no outside program, so those are made whether or not dot
    // is installed.
    LANTERN_ASSERT_ORACLE(access("/usr/bin/dot", X_OK) == 0, "graphviz dot");
    for (const char * name : { "opt-forward.dot", "opt-backward.dot" }) {
        // The drawing itself is thrown away. What counts is that dot accepts the file and prints
        // nothing to its error output.
        const lantern_test::process_result dot = lantern_test::run_process({ "/usr/bin/dot", "-Tsvg", name, "-o", "/dev/null" });
        EXPECT_TRUE(dot.ok()) << dot;
        EXPECT_EQ(dot.err, "") << name << ": dot warned";
    }
}

TEST(OptDeath, NonScalarLossStops) {
    // The whole setup is inside the statement, so it runs in the child process that is expected to
    // die. Squaring a two-element tensor gives two elements and so no scalar loss. The parentheses
    // in the pattern are escaped because it is a regular expression.
    EXPECT_ASSERT_DEATH(
        {
            context_holder ctx(16 * 1024 * 1024);
            ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2);
            ggml_set_param(ctx, x);
            ggml_opt(ctx, quiet(GGML_OPT_TYPE_ADAM), ggml_sqr(ctx, x));
        },
        "GGML_ASSERT: .*: ggml_is_scalar\\(f\\)");
}

} // namespace
