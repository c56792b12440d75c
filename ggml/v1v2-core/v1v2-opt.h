#pragma once

// The optimizers of the second- and first-generation tensor libraries:
// Adam and L-BFGS with a backtracking line search, over the parameters
// that a scalar cost graph depends on. Every evaluation recomputes the
// backward graph; parameters move element by element through the
// generation's accessors. A template over the generation policy G:
//
//   context, tensor, cgraph, opt_params
//   kMaxParams             the most parameter tensors of one run
//   kKeep                  build_backward's keep flag
//   kOptOk, kNotConverged, kNoContext, kBadCurvature, kAdam, kLbfgs,
//   kArmijo, kWolfe, kNotDescent, kStepTooSmall, kStepTooLarge, kTooManyTrials,
//   kBadStep               the generation's enumeration values
//   init(mem), free(ctx), new_vector(ctx, n) (none when the pool is full)
//   build_forward, build_backward, graph_compute, graph_reset,
//   graph_print, graph_dump_dot, set_f32, get_f32_1d, set_f32_1d,
//   nelements, is_param, is_scalar, assert_fail
//
// Sound where the plain loops were not: the relative cost change divides
// by |fx| (a negative cost is no convergence) and a cost of 0 divides by
// nothing; the window of earlier costs is touched only when it exists; an
// empty L-BFGS memory stops at entry; working vectors that do not fit the
// pool give kNoContext.

#include "v1v2-assert.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <initializer_list>
#include <vector>

namespace v1v2 {

template <class G> struct optimizer {
    using context = typename G::context;
    using tensor  = typename G::tensor;
    using cgraph  = typename G::cgraph;
    using params  = typename G::opt_params;

    // One correction pair of L-BFGS.
    struct pair {
        float   alpha;
        float   ys;
        float * s;
        float * y;
    };

    struct problem {
        context * ctx;
        params    p;
        tensor *  f;
        cgraph *  gf;
        cgraph *  gb;
        tensor *  ps[G::kMaxParams];
        int       np;
        int       nx;
    };

    // The parameters among gf's nodes, in node order.
    static void collect(problem * pr) {
        pr->np = 0;
        pr->nx = 0;
        for (int i = 0; i < pr->gf->n_nodes; ++i) {
            tensor * node = pr->gf->nodes[i];
            if (node->is_param) {
                const int np = pr->np;
                constexpr int V1V2_MAX_PARAMS = G::kMaxParams;
                V1V2_ASSERT(np < V1V2_MAX_PARAMS);
                pr->ps[pr->np++] = node;
                pr->nx += (int) G::nelements(node);
            }
        }
    }

    static void gather_params(const problem * pr, float * x) {
        int k = 0;
        for (int p = 0; p < pr->np; ++p) {
            const int ne = (int) G::nelements(pr->ps[p]);
            for (int j = 0; j < ne; ++j) {
                x[k++] = G::get_f32_1d(pr->ps[p], j);
            }
        }
    }
    static void scatter_params(const problem * pr, const float * x) {
        int k = 0;
        for (int p = 0; p < pr->np; ++p) {
            const int ne = (int) G::nelements(pr->ps[p]);
            for (int j = 0; j < ne; ++j) {
                G::set_f32_1d(pr->ps[p], j, x[k++]);
            }
        }
    }
    static void gather_grads(const problem * pr, float * g) {
        int k = 0;
        for (int p = 0; p < pr->np; ++p) {
            const int ne = (int) G::nelements(pr->ps[p]);
            for (int j = 0; j < ne; ++j) {
                g[k++] = G::get_f32_1d(pr->ps[p]->grad, j);
            }
        }
    }

    // The cost at the parameters' current values; the gradient tensors hold
    // its gradient afterwards.
    static float evaluate(problem * pr) {
        G::graph_reset(pr->gf);
        G::set_f32(pr->f->grad, 1.0f);
        G::graph_compute(pr->ctx, pr->gb);
        return G::get_f32_1d(pr->f, 0);
    }

    // The working vectors, or false when the pool has no room for them.
    static bool vectors(problem * pr, std::initializer_list<float **> out) {
        for (float ** v : out) {
            tensor * t = G::new_vector(pr->ctx, pr->nx);
            if (t == nullptr) {
                return false;
            }
            *v = (float *) t->data;
        }
        return true;
    }

    // The window of delta_window earlier costs, none when it is off; false
    // when the pool has no room for it.
    static bool window(problem * pr, float ** pf) {
        *pf = nullptr;
        if (pr->p.delta_window <= 0) {
            return true;
        }
        tensor * t = G::new_vector(pr->ctx, pr->p.delta_window);
        if (t == nullptr) {
            return false;
        }
        *pf = (float *) t->data;
        return true;
    }

    static float dot(int n, const float * x, const float * y) {
        float s = 0.0f;
        for (int i = 0; i < n; ++i) {
            s += x[i] * y[i];
        }
        return s;
    }
    static float norm(int n, const float * x) { return sqrtf(dot(n, x, x)); }

    // |a - b| / |b| below tol (b the newer cost); no change at all counts
    // as below, and b = 0 otherwise never does.
    static bool relative_below(float a, float b, float tol) {
        const float change = fabsf(a - b);
        return change == 0.0f || (b != 0.0f && change / fabsf(b) < tol);
    }

    // The window of earlier costs: true when the cost has not fallen by
    // delta over it; then stores fx at slot k mod window.
    static bool window_flat(const problem * pr, float * pf, int k, float fx) {
        if (pf == nullptr) {
            return false;
        }
        const int w = pr->p.delta_window;
        if (w <= k && relative_below(pf[k % w], fx, pr->p.delta)) {
            return true;
        }
        pf[k % w] = fx;
        return false;
    }

    // A new best cost resets the count of iterations without one; true
    // when the count reaches the limit (0 or less: never).
    static bool stalled(const params & p, float fx, float * fx_best, int * no_improvement) {
        if (p.no_improvement_limit <= 0) {
            return false;
        }
        if (fx < *fx_best) {
            *fx_best        = fx;
            *no_improvement = 0;
            return false;
        }
        return ++*no_improvement >= p.no_improvement_limit;
    }

    static int adam(problem * pr) {
        const params & p = pr->p;
        const tensor * f = pr->f;
        auto v1v2_is_scalar = [](const tensor * t) { return G::is_scalar(t); };
        V1V2_ASSERT(v1v2_is_scalar(f));
        pr->gf->n_threads = p.n_threads;
        pr->gb->n_threads = p.n_threads;
        collect(pr);
        const int nx = pr->nx;
        float *x, *g, *g2, *m, *v, *mh, *vh, *pf;
        if (!vectors(pr, { &x, &g, &g2, &m, &v, &mh, &vh }) || !window(pr, &pf)) {
            return G::kNoContext;
        }
        memset(m, 0, sizeof(float) * (size_t) nx);
        memset(v, 0, sizeof(float) * (size_t) nx);
        gather_params(pr, x);

        float fx_prev = evaluate(pr);
        if (pf != nullptr) {
            pf[0] = fx_prev;
        }
        float fx_best        = fx_prev;
        int   no_improvement = 0;

        for (int t = 0; t < p.adam.iterations; ++t) {
            gather_grads(pr, g);
            const float beta1 = p.adam.beta1, beta2 = p.adam.beta2;
            for (int i = 0; i < nx; ++i) {
                m[i]  = beta1 * m[i] + (1.0f - beta1) * g[i];
                g2[i] = g[i] * g[i];
                v[i]  = beta2 * v[i] + (1.0f - beta2) * g2[i];
            }
            const float mscale = p.adam.alpha / (1.0f - powf(beta1, (float) (t + 1)));
            const float vscale = 1.0f / (1.0f - powf(beta2, (float) (t + 1)));
            for (int i = 0; i < nx; ++i) {
                mh[i] = m[i] * mscale;
                vh[i] = sqrtf(v[i] * vscale) + p.adam.epsilon;
                x[i]  = x[i] - mh[i] / vh[i];
            }
            scatter_params(pr, x);
            const float fx = evaluate(pr);

            if (relative_below(fx_prev, fx, p.adam.cost_tolerance)) {
                return G::kOptOk;
            }
            if (window_flat(pr, pf, t, fx)) {
                return G::kOptOk;
            }
            if (stalled(p, fx, &fx_best, &no_improvement)) {
                return G::kOptOk;
            }
            fx_prev = fx;
        }
        return G::kNotConverged;
    }

    // Backtracking from xp along d: x, g, fx and step of the accepted trial,
    // the trial count, or a negative line-search code.
    static int line_search(problem * pr, float * x, float * fx, float * g, const float * d, float * step,
                           const float * xp) {
        const params & p  = pr->p;
        const int      nx = pr->nx;
        if (*step <= 0.0f) {
            return G::kBadStep;
        }
        const float dginit = dot(nx, g, d);
        if (dginit > 0.0f) {
            return G::kNotDescent;
        }
        const float finit  = *fx;
        const float dgtest = p.lbfgs.sufficient_decrease * dginit;
        int         count  = 0;
        for (;;) {
            for (int i = 0; i < nx; ++i) {
                x[i] = xp[i] + *step * d[i];
            }
            scatter_params(pr, x);
            *fx = evaluate(pr);
            gather_grads(pr, g);
            ++count;

            float width;
            if (*fx > finit + *step * dgtest) {
                width = 0.5f;
            } else if (p.lbfgs.line_search == G::kArmijo) {
                return count;
            } else {
                const float dg = dot(nx, g, d);
                if (dg >= p.lbfgs.curvature * dginit) {
                    return count; // the Wolfe and strong Wolfe searches alike
                }
                width = 2.1f;
            }
            if (*step < p.lbfgs.min_step) {
                return G::kStepTooSmall;
            }
            if (*step > p.lbfgs.max_step) {
                return G::kStepTooLarge;
            }
            if (count >= p.lbfgs.max_line_search) {
                return G::kTooManyTrials;
            }
            *step = *step * width;
        }
    }

    static bool converged(int nx, const float * x, const float * g, float epsilon) {
        float xnorm = norm(nx, x);
        const float gnorm = norm(nx, g);
        xnorm = xnorm < 1.0f ? 1.0f : xnorm;
        return gnorm / xnorm <= epsilon;
    }

    static int lbfgs(problem * pr) {
        const params & p = pr->p;
        if (p.lbfgs.line_search != G::kArmijo &&
            (p.lbfgs.curvature <= p.lbfgs.sufficient_decrease || p.lbfgs.curvature >= 1.0f)) {
            return G::kBadCurvature;
        }
        const int M = p.lbfgs.memory;
        // the ring of correction pairs needs at least one
        V1V2_ASSERT(M >= 1);
        pr->gf->n_threads = p.n_threads;
        pr->gb->n_threads = p.n_threads;
        collect(pr);
        const int nx = pr->nx;
        float *x, *xp, *g, *gp, *d, *pf;
        if (!vectors(pr, { &x, &xp, &g, &gp, &d }) || !window(pr, &pf)) {
            return G::kNoContext;
        }
        std::vector<pair> lm((size_t) M);
        for (pair & e : lm) {
            e.alpha = 0.0f;
            e.ys    = 0.0f;
            if (!vectors(pr, { &e.s, &e.y })) {
                return G::kNoContext;
            }
        }

        gather_params(pr, x);
        scatter_params(pr, x);
        float fx = evaluate(pr);
        gather_grads(pr, g);
        if (pf != nullptr) {
            pf[0] = fx;
        }
        float fx_best = fx;
        for (int i = 0; i < nx; ++i) {
            d[i] = -g[i];
        }
        if (converged(nx, x, g, p.lbfgs.epsilon)) {
            return G::kOptOk;
        }
        float step           = 1.0f / norm(nx, d);
        int   k              = 1;
        int   end            = 0;
        int   no_improvement = 0;

        for (;;) {
            memcpy(xp, x, sizeof(float) * (size_t) nx);
            memcpy(gp, g, sizeof(float) * (size_t) nx);
            const int ls = line_search(pr, x, &fx, g, d, &step, xp);
            if (ls < 0) {
                // the vectors go back to the last accepted point; the
                // parameter tensors keep the last trial
                memcpy(x, xp, sizeof(float) * (size_t) nx);
                memcpy(g, gp, sizeof(float) * (size_t) nx);
                return ls;
            }
            if (converged(nx, x, g, p.lbfgs.epsilon)) {
                return G::kOptOk;
            }
            if (window_flat(pr, pf, k, fx)) {
                return G::kOptOk;
            }
            if (stalled(p, fx, &fx_best, &no_improvement)) {
                return G::kOptOk;
            }
            if (p.lbfgs.iterations != 0 && p.lbfgs.iterations <= k) {
                return G::kNotConverged;
            }

            pair & e = lm[(size_t) end];
            for (int i = 0; i < nx; ++i) {
                e.s[i] = x[i] - xp[i];
                e.y[i] = g[i] - gp[i];
            }
            const float ys = dot(nx, e.y, e.s);
            const float yy = dot(nx, e.y, e.y);
            e.ys = ys;

            const int bound = M < k ? M : k;
            ++k;
            end = (end + 1) % M;

            for (int i = 0; i < nx; ++i) {
                d[i] = -g[i];
            }
            int j = end;
            for (int n = 0; n < bound; ++n) {
                j = (j + M - 1) % M;
                lm[(size_t) j].alpha = dot(nx, lm[(size_t) j].s, d) / lm[(size_t) j].ys;
                for (int i = 0; i < nx; ++i) {
                    d[i] = d[i] - lm[(size_t) j].alpha * lm[(size_t) j].y[i];
                }
            }
            for (int i = 0; i < nx; ++i) {
                d[i] = d[i] * (ys / yy);
            }
            for (int n = 0; n < bound; ++n) {
                const float beta = dot(nx, lm[(size_t) j].y, d) / lm[(size_t) j].ys;
                for (int i = 0; i < nx; ++i) {
                    d[i] = d[i] + (lm[(size_t) j].alpha - beta) * lm[(size_t) j].s[i];
                }
                j = (j + 1) % M;
            }
            step = 1.0f;
        }
    }

    // One run: a context of 16 MiB when ctx is none, the forward and
    // backward graphs, the method, then the listings and drawings asked for
    // (a drawing that cannot be written is reported, never fatal).
    static int run(context * ctx, params p, tensor * f) {
        bool own = false;
        if (ctx == nullptr) {
            ctx = G::init((size_t) 16 * 1024 * 1024);
            if (ctx == nullptr) {
                return G::kNoContext;
            }
            own = true;
        }
        cgraph gf = G::build_forward(f);
        cgraph gb = G::build_backward(ctx, &gf, G::kKeep);

        problem pr;
        pr.ctx = ctx;
        pr.p   = p;
        pr.f   = f;
        pr.gf  = &gf;
        pr.gb  = &gb;
        int result = G::kOptOk;
        if (p.type == G::kAdam) {
            result = adam(&pr);
        } else if (p.type == G::kLbfgs) {
            result = lbfgs(&pr);
        }
        if (p.dump_forward_graph) {
            G::graph_print(&gf);
            G::graph_dump_dot(&gf, nullptr, "opt-forward.dot");
        }
        if (p.dump_backward_graph) {
            G::graph_print(&gb);
            G::graph_dump_dot(&gb, &gf, "opt-backward.dot");
        }
        if (own) {
            G::free(ctx);
        }
        return result;
    }

    // The defaults of a method; another type gets the common fields and
    // zeros.
    static params defaults(int type) {
        params r;
        memset(&r, 0, sizeof(r));
        r.type                 = (decltype(r.type)) type;
        r.n_threads            = 1;
        r.delta_window         = 0;
        r.delta                = 1e-5f;
        r.dump_forward_graph   = true;
        r.dump_backward_graph  = true;
        if (type == G::kAdam) {
            r.no_improvement_limit    = 100;
            r.adam.iterations         = 10000;
            r.adam.alpha              = 0.001f;
            r.adam.beta1              = 0.9f;
            r.adam.beta2              = 0.999f;
            r.adam.epsilon            = 1e-8f;
            r.adam.cost_tolerance     = 1e-5f;
            r.adam.gradient_tolerance = 1e-3f;
            r.lbfgs.line_search       = (decltype(r.lbfgs.line_search)) G::kArmijo;
        } else if (type == G::kLbfgs) {
            r.lbfgs.memory              = 6;
            r.lbfgs.iterations          = 100;
            r.lbfgs.max_line_search     = 20;
            r.lbfgs.epsilon             = 1e-5f;
            r.lbfgs.sufficient_decrease = 1e-4f;
            r.lbfgs.curvature           = 0.9f;
            r.lbfgs.min_step            = 1e-20f;
            r.lbfgs.max_step            = 1e+20f;
            r.lbfgs.line_search         = (decltype(r.lbfgs.line_search)) G::kWolfe;
        }
        return r;
    }
};

} // namespace v1v2
