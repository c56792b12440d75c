// Limited-memory BFGS: the two-loop recursion over the last m position and
// gradient differences, with a backtracking line search under the Armijo,
// Wolfe or strong Wolfe conditions.
//
// Element counts and row offsets are 64-bit: nx * m may exceed 2^31.

#include "ggml-opt-impl.h"
#include "vec.h"

#include <limits.h>
#include <math.h>
#include <string.h>

namespace GGML_NS {

// The dot product in pieces the row primitive can count.
static float lbfgs_dot(int64_t n, const float * x, const float * y) {
    float sum = 0.0f;
    // The row primitive takes an int count, so a long vector is cut into runs of at most INT_MAX:
    // 3,000,000,000 elements become runs of 2,147,483,647 and 852,516,353. An empty vector gives
    // 0.
    for (int64_t i0 = 0; i0 < n; i0 += INT_MAX) {
        const int len = (int) (n - i0 < INT_MAX ? n - i0 : INT_MAX);
        float s = 0.0f;
        ggml_vec_dot_f32_f32(len, &s, 0, x + i0, 0, y + i0, 0, 1);
        sum += s;
    }
    return sum;
}

static float lbfgs_norm(int64_t n, const float * x) {
    return sqrtf(lbfgs_dot(n, x, x));
}

static void lbfgs_cpy(int64_t n, float * y, const float * x) {
    memcpy(y, x, sizeof(float) * n);
}

static void lbfgs_neg(int64_t n, float * y, const float * x) {
    for (int64_t i = 0; i < n; ++i) {
        y[i] = -x[i];
    }
}

static void lbfgs_sub(int64_t n, float * z, const float * x, const float * y) {
    for (int64_t i = 0; i < n; ++i) {
        z[i] = x[i] - y[i];
    }
}

static void lbfgs_scale(int64_t n, float * y, float v) {
    for (int64_t i = 0; i < n; ++i) {
        y[i] *= v;
    }
}

// y += x * v
static void lbfgs_mad(int64_t n, float * y, const float * x, float v) {
    for (int64_t i = 0; i < n; ++i) {
        y[i] += x[i] * v;
    }
}

// What one evaluation needs besides the point.
struct lbfgs_eval_ctx {
    const struct ggml_opt_params * params;
    struct ggml_tensor * f;
    struct ggml_cgraph * gb;
    struct ggml_cplan  * cplan;
    const struct opt_param_list * list;
    bool * cancel;
    ggml_opt_callback callback;
    void * callback_data;
};

// Loss and gradient at x, averaged over the accumulation steps; false when
// the callback cancelled.
static bool lbfgs_eval(const lbfgs_eval_ctx & e, const float * x, float * fx, float * g) {
    // The graph reads the parameters from their tensors, so x is written there before computing.
    // The gradient buffer is cleared first because opt_acc_grad adds to what it finds.
    opt_set_params(e.list, x);
    memset(g, 0, sizeof(float) * e.list->nx);

    const int   n_accum    = e.params->n_gradient_accumulation > 1 ? e.params->n_gradient_accumulation : 1;
    const float accum_norm = 1.0f / (float) n_accum;

    float sum = 0.0f;
    for (int accum_step = 0; accum_step < n_accum; ++accum_step) {
        if (e.callback) {
            // this optimizer has no learning rate to schedule
            float sched = 0.0f;
            e.callback(e.callback_data, accum_step, &sched, e.cancel);
            // On this path *fx is not written and g may hold only some of the accumulation steps,
            // so the caller has to stop on false and use neither.
            if (*e.cancel) {
                return false;
            }
        }
        // Seeds the backward pass with df/df = 1. gb starts as a copy of the forward graph in
        // ggml_opt_resume, so computing it also refreshes the loss read from f below.
        ggml_set_f32(e.f->grad, 1.0f);
        ggml_graph_compute(e.gb, e.cplan);
        opt_acc_grad(e.list, g, accum_norm);
        sum += ggml_get_f32_1d(e.f, 0);
    }
    *fx = sum * accum_norm;
    return true;
}

// Backtracking from xp along d. Returns the number of trials, a negative
// line-search code, or CANCEL.
static int ggml_opt_line_search(const lbfgs_eval_ctx & e, int64_t nx, float * x, float * fx, float * g,
                                const float * d, float * step, const float * xp) {
    const struct ggml_opt_params & params = *e.params;

    const float dec = 0.5f;
    const float inc = 2.1f;

    if (*step <= 0.0f) {
        return GGML_LINESEARCH_INVALID_PARAMETERS;
    }

    // The slope along d at the starting point. It has to be taken before the first trial, because
    // lbfgs_eval overwrites g. A positive slope means that d leads uphill, and no step is tried.
    const float dginit = lbfgs_dot(nx, g, d);
    if (dginit > 0) {
        return GGML_LINESEARCH_FAIL;
    }

    const float finit  = *fx;
    const float dgtest = params.lbfgs.ftol * dginit;

    int count = 0;
    while (true) {
        lbfgs_cpy(nx, x, xp);
        lbfgs_mad(nx, x, d, *step);

        if (!lbfgs_eval(e, x, fx, g)) {
            return GGML_OPT_RESULT_CANCEL;
        }

        ++count;

        float width;
        // Sufficient decrease: with finit 5, slope -10, ftol 1e-4 and step 1 the loss must not
        // exceed 4.999. A failed test halves the step.
        if (*fx > finit + (*step) * dgtest) {
            width = dec;
        } else {
            if (params.lbfgs.linesearch == GGML_LINESEARCH_BACKTRACKING_ARMIJO) {
                return count;
            }
            const float dg = lbfgs_dot(nx, g, d);
            // The slope is still steeply downhill, so the step was too short and grows by 2.1.
            // With a starting slope of -10 and wolfe 0.9 this holds for dg below -9.
            if (dg < params.lbfgs.wolfe * dginit) {
                width = inc;
            } else {
                if (params.lbfgs.linesearch == GGML_LINESEARCH_BACKTRACKING_WOLFE) {
                    return count;
                }
                // The strong form also bounds the slope from above: in the same example a dg over
                // 9 means that the trial overshot the minimum, and the step is halved. Slopes from
                // -9 to 9 are accepted.
                if (dg > -params.lbfgs.wolfe * dginit) {
                    width = dec;
                } else {
                    return count;
                }
            }
        }

        // The limits are tested after the acceptance tests, so a trial that meets the conditions
        // is taken even at the last allowed count. They look at the step just tried, not at the
        // rescaled one.
        if (*step < params.lbfgs.min_step) {
            return GGML_LINESEARCH_MINIMUM_STEP;
        }
        if (*step > params.lbfgs.max_step) {
            return GGML_LINESEARCH_MAXIMUM_STEP;
        }
        if (count >= params.lbfgs.max_linesearch) {
            return GGML_LINESEARCH_MAXIMUM_ITERATIONS;
        }

        (*step) *= width;
    }
}

// ||g|| relative to max(1, ||x||).
static float lbfgs_rel_gnorm(int64_t nx, const float * x, const float * g) {
    float xnorm = lbfgs_norm(nx, x);
    const float gnorm = lbfgs_norm(nx, g);
    // The floor keeps the ratio from growing near the origin: with ||x|| = 0.01 and ||g|| = 1e-6
    // the result is 1e-6 and not 1e-4.
    if (lbfgs_dot(nx, x, x) < 1.0f) {
        xnorm = 1.0f;
    }
    return gnorm / xnorm;
}

enum ggml_opt_result ggml_opt_run_lbfgs(struct ggml_context * ctx, struct ggml_opt_context * opt,
                                        struct ggml_opt_params params, struct ggml_tensor * f,
                                        struct ggml_cgraph * gf, struct ggml_cgraph * gb,
                                        ggml_opt_callback callback, void * callback_data) {
    if (params.lbfgs.linesearch == GGML_LINESEARCH_BACKTRACKING_WOLFE ||
        params.lbfgs.linesearch == GGML_LINESEARCH_BACKTRACKING_STRONG_WOLFE) {
        // The Wolfe rules need ftol < wolfe < 1; the defaults 1e-4 and 0.9 satisfy this. Armijo
        // does not use wolfe and skips the check.
        if (params.lbfgs.wolfe <= params.lbfgs.ftol || 1.0f <= params.lbfgs.wolfe) {
            return GGML_OPT_RESULT_INVALID_WOLFE;
        }
    }

    const int m = params.lbfgs.m;

    struct opt_param_list list;
    opt_collect_params(gf, &list);
    const int64_t nx = list.nx;

    // Saved vectors fit only the same optimizer type, element count, past and m, so a change in
    // one of them rebuilds the state. ggml_opt_init zeroes iter, which is therefore carried
    // across.
    if (opt->params.type != params.type || opt->nx != nx || opt->params.past != params.past ||
        opt->params.lbfgs.m != m) {
        const int iter = opt->iter;
        ggml_opt_init(ctx, opt, params, nx);
        opt->iter = iter;
    }
    if (opt->lbfgs.x == NULL || opt->lbfgs.xp == NULL || opt->lbfgs.g == NULL || opt->lbfgs.gp == NULL ||
        opt->lbfgs.d == NULL || opt->lbfgs.lmal == NULL || opt->lbfgs.lmys == NULL || opt->lbfgs.lms == NULL ||
        opt->lbfgs.lmy == NULL || (params.past > 0 && opt->lbfgs.pf == NULL)) {
        return GGML_OPT_RESULT_NO_CONTEXT;
    }

    struct ggml_cplan cplan;
    if (!opt_plan(ctx, gb, params.n_threads, &cplan)) {
        return GGML_OPT_RESULT_NO_CONTEXT;
    }

    // These pointers are taken after the possible rebuild above, which replaces the tensors behind
    // them.
    float * x  = (float *) opt->lbfgs.x->data;
    float * xp = (float *) opt->lbfgs.xp->data;
    float * g  = (float *) opt->lbfgs.g->data;
    float * gp = (float *) opt->lbfgs.gp->data;
    float * d  = (float *) opt->lbfgs.d->data;
    float * pf = params.past > 0 ? (float *) opt->lbfgs.pf->data : NULL;

    float * lm_alpha = (float *) opt->lbfgs.lmal->data;
    float * lm_ys    = (float *) opt->lbfgs.lmys->data;
    float * lm_s     = (float *) opt->lbfgs.lms->data;
    float * lm_y     = (float *) opt->lbfgs.lmy->data;

    bool cancel = false;
    const lbfgs_eval_ctx e = { &params, f, gb, &cplan, &list, &cancel, callback, callback_data };

    opt_get_params(&list, x);

    float fx = 0.0f;
    if (!lbfgs_eval(e, x, &fx, g)) {
        return GGML_OPT_RESULT_CANCEL;
    }

    opt->loss_before = fx;
    opt->loss_after  = fx;

    lbfgs_neg(nx, d, g);

    if (lbfgs_rel_gnorm(nx, x, g) <= params.lbfgs.eps) {
        return GGML_OPT_RESULT_OK; // already optimal
    }

    // This comes after the optimality test, so a run that returns there leaves the flag set and a
    // later run still sets up the state. A resumed run skips the block and keeps its step and its
    // stored pairs.
    if (opt->just_initialized) {
        if (pf) {
            pf[0] = fx;
        }
        opt->lbfgs.fx_best = fx;
        // Makes the first trial move x by a length of 1: with ||d|| = 4 the step is 0.25.
        opt->lbfgs.step = 1.0f / lbfgs_norm(nx, d);
        opt->lbfgs.j = 0;
        opt->lbfgs.k = 1;
        opt->lbfgs.end = 0;
        opt->lbfgs.n_no_improvement = 0;
        opt->just_initialized = false;
    }

    float * fx_best        = &opt->lbfgs.fx_best;
    float * step           = &opt->lbfgs.step;
    int   * j              = &opt->lbfgs.j;
    int   * k              = &opt->lbfgs.k;
    int   * end            = &opt->lbfgs.end;
    int   * n_no_improvement = &opt->lbfgs.n_no_improvement;

    int it = 0;
    while (true) {
        // The line search overwrites x and g with each trial. The copies serve as its base point,
        // as the state to return to on failure, and as the older half of the next difference pair.
        lbfgs_cpy(nx, xp, x);
        lbfgs_cpy(nx, gp, g);

        const int ls = ggml_opt_line_search(e, nx, x, &fx, g, d, step, xp);

        // The flag is tested before the sign of ls, since trial counts, error codes and the cancel
        // result share one int.
        if (cancel) {
            return GGML_OPT_RESULT_CANCEL;
        }

        if (ls < 0) {
            // back to the last accepted point (the parameter tensors keep
            // the last trial)
            lbfgs_cpy(nx, x, xp);
            lbfgs_cpy(nx, g, gp);
            return (enum ggml_opt_result) ls;
        }

        opt->loss_after = fx;

        if (lbfgs_rel_gnorm(nx, x, g) <= params.lbfgs.eps) {
            return GGML_OPT_RESULT_OK;
        }

        if (pf) {
            // k starts at 1 and pf[0] holds the starting loss. With past 3, the passes at k = 1
            // and 2 only fill slots 1 and 2; at k = 3 slot 0 gives the loss three steps back.
            if (params.past <= *k) {
                const float rate = (pf[*k % params.past] - fx) / fx;
                if (fabsf(rate) < params.delta) {
                    return GGML_OPT_RESULT_OK;
                }
            }
            pf[*k % params.past] = fx;
        }

        if (params.max_no_improvement > 0) {
            if (fx < *fx_best) {
                *fx_best = fx;
                *n_no_improvement = 0;
            } else {
                ++(*n_no_improvement);
                if (*n_no_improvement >= params.max_no_improvement) {
                    return GGML_OPT_RESULT_OK;
                }
            }
        }

        // An n_iter of 0 means no iteration limit.
        if (params.lbfgs.n_iter != 0 && params.lbfgs.n_iter < it + 1) {
            return GGML_OPT_RESULT_DID_NOT_CONVERGE;
        }

        // the newest pair: s = x - xp, y = g - gp
        float * s_end = lm_s + (int64_t) *end * nx;
        float * y_end = lm_y + (int64_t) *end * nx;
        lbfgs_sub(nx, s_end, x, xp);
        lbfgs_sub(nx, y_end, g, gp);

        // The recursion divides by ys. Under both Wolfe rules an accepted step has ys = step * (dg
        // - dginit) > 0, because dg >= wolfe * dginit with wolfe < 1 and a negative dginit.
        const float ys = lbfgs_dot(nx, y_end, s_end);
        const float yy = lbfgs_dot(nx, y_end, y_end);
        lm_ys[*end] = ys;

        // The number of pairs stored so far, capped at m. It is read before k is incremented, so
        // the first pass, with k = 1, uses the one pair just written.
        const int bound = m <= *k ? m : *k;
        ++(*k);
        ++it;
        *end = (*end + 1) % m;

        // two-loop recursion: d = -H g
        lbfgs_neg(nx, d, g);

        *j = *end;
        // From the newest pair to the oldest. With m = 6, six stored pairs and end = 2, j visits
        // 1, 0, 5, 4, 3, 2.
        for (int i = 0; i < bound; ++i) {
            *j = (*j + m - 1) % m;
            const float * s_j = lm_s + (int64_t) *j * nx;
            const float * y_j = lm_y + (int64_t) *j * nx;
            // alpha is kept per slot because the second loop needs the same value again.
            lm_alpha[*j] = lbfgs_dot(nx, s_j, d) / lm_ys[*j];
            lbfgs_mad(nx, d, y_j, -lm_alpha[*j]);
        }

        // Applies the starting estimate of the inverse Hessian, a multiple of the identity taken
        // from the newest pair. It belongs between the two loops.
        lbfgs_scale(nx, d, ys / yy);

        // From the oldest pair back to the newest. j is not reset, since the first loop left it on
        // the oldest slot: the example goes on with 2, 3, 4, 5, 0, 1.
        for (int i = 0; i < bound; ++i) {
            const float * s_j = lm_s + (int64_t) *j * nx;
            const float * y_j = lm_y + (int64_t) *j * nx;
            const float beta = lbfgs_dot(nx, y_j, d) / lm_ys[*j];
            lbfgs_mad(nx, d, s_j, lm_alpha[*j] - beta);
            *j = (*j + 1) % m;
        }

        *step = 1.0f;
    }
}

} // namespace GGML_NS
