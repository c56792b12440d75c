// Optimizer settings and state, the entry points, and the Adam loop
// (decoupled weight decay, gradient clipping, gradient accumulation and a
// schedule set by the callback).

#include "ggml-opt-impl.h"

#include <math.h>
#include <string.h>

namespace GGML_NS {

// The list fixes the layout of the flat vectors: the elements of ps[0] come first, then those of
// ps[1], and so on. Saved moments and L-BFGS pairs are matched by position alone, so a resumed run
// needs the same parameters in the same node order.
void opt_collect_params(const struct ggml_cgraph * gf, struct opt_param_list * list) {
    int     np = 0;
    int64_t nx = 0;
    for (int i = 0; i < gf->n_nodes; ++i) {
        if (tensor_is_param(gf->nodes[i])) {
            // ps is a fixed array inside the struct, so too many parameters abort here instead of
            // writing past its end.
            GGML_ASSERT(np < GGML_MAX_PARAMS);
            list->ps[np++] = gf->nodes[i];
            nx += ggml_nelements(gf->nodes[i]);
        }
    }
    list->np = np;
    list->nx = nx;
}

// The work buffer is an object inside ctx's memory, so the plan is usable only while ctx lives.
// Each call takes a new object, and ctx needs that much room for every run made with it.
bool opt_plan(struct ggml_context * ctx, struct ggml_cgraph * gb, int n_threads, struct ggml_cplan * cplan) {
    *cplan = ggml_graph_plan(gb, n_threads);
    struct ggml_object * obj = ggml_new_object(ctx, GGML_OBJECT_TYPE_WORK_BUFFER, cplan->work_size);
    if (obj == NULL) {
        return false;
    }
    // offs counts from the start of the context's memory, so the base address is added to get a
    // pointer.
    cplan->work_data = (uint8_t *) ctx->mem_buffer + obj->offs;
    return true;
}

void opt_get_params(const struct opt_param_list * list, float * x) {
    int64_t i = 0;
    for (int p = 0; p < list->np; ++p) {
        const int64_t ne = ggml_nelements(list->ps[p]);
        for (int64_t j = 0; j < ne; ++j) {
            x[i++] = ggml_get_f32_1d(list->ps[p], (int) j);
        }
    }
}

// The index i runs on across tensors while j restarts in each. This must stay the same walk as in
// opt_get_params and opt_acc_grad, or values and gradients would land on different elements.
void opt_set_params(const struct opt_param_list * list, const float * x) {
    int64_t i = 0;
    for (int p = 0; p < list->np; ++p) {
        const int64_t ne = ggml_nelements(list->ps[p]);
        for (int64_t j = 0; j < ne; ++j) {
            ggml_set_f32_1d(list->ps[p], (int) j, x[i++]);
        }
    }
}

// Adds to g without clearing it, so the caller zeroes it once before the first accumulation step.
// With a scale of 1/n the sum over n steps is the mean.
void opt_acc_grad(const struct opt_param_list * list, float * g, float scale) {
    int64_t i = 0;
    for (int p = 0; p < list->np; ++p) {
        const int64_t ne = ggml_nelements(list->ps[p]);
        for (int64_t j = 0; j < ne; ++j) {
            g[i++] += ggml_get_f32_1d(list->ps[p]->grad, (int) j) * scale;
        }
    }
}

// One evaluation: the mean loss and gradient over the accumulation steps,
// the callback called before each. CANCEL when the callback asked for it.
static enum ggml_opt_result adam_eval(struct ggml_tensor * f, struct ggml_cgraph * gb, struct ggml_cplan * cplan,
                                      const struct opt_param_list * list, int n_accum, float * g, float * sched,
                                      ggml_opt_callback callback, void * callback_data, float * fx_out) {
    // The caller passes n_accum of at least 1, which keeps this division defined.
    const float accum_norm = 1.0f / (float) n_accum;
    float fx = 0.0f;
    memset(g, 0, sizeof(float) * list->nx);
    for (int accum_step = 0; accum_step < n_accum; ++accum_step) {
        if (callback) {
            bool cancel = false;
            callback(callback_data, accum_step, sched, &cancel);
            // Returns without writing *fx_out and with g possibly covering only some of the steps.
            // When this happens inside the Adam loop, the parameters already hold the latest
            // update and opt->iter counts it.
            if (cancel) {
                return GGML_OPT_RESULT_CANCEL;
            }
        }
        // Seeds the backward pass with df/df = 1, so the gradients that follow are those of the
        // loss itself. The loss value is read from f once gb has been computed.
        ggml_set_f32(f->grad, 1.0f);
        ggml_graph_compute(gb, cplan);
        opt_acc_grad(list, g, accum_norm);
        fx += ggml_get_f32_1d(f, 0);
    }
    *fx_out = fx * accum_norm;
    return GGML_OPT_RESULT_OK;
}

static enum ggml_opt_result ggml_opt_run_adam(struct ggml_context * ctx, struct ggml_opt_context * opt,
                                              struct ggml_opt_params params, struct ggml_tensor * f,
                                              struct ggml_cgraph * gf, struct ggml_cgraph * gb,
                                              ggml_opt_callback callback, void * callback_data) {
    GGML_ASSERT(ggml_is_scalar(f));

    struct opt_param_list list;
    opt_collect_params(gf, &list);
    const int64_t nx = list.nx;

    // ggml_opt_resume_g passes opt->params itself, so on that path nx is what can differ, as it
    // does after ggml_opt, which starts with nx = 0. The step count is put back because the
    // rebuild zeroes it.
    if (opt->params.type != params.type || opt->nx != nx || opt->params.past != params.past) {
        const int iter = opt->iter;
        ggml_opt_init(opt->ctx, opt, params, nx);
        opt->iter = iter;
    }
    // ggml_opt_init reports no failure of its own; tensors it could not make show up here as NULL.
    if (opt->adam.g == NULL || opt->adam.m == NULL || opt->adam.v == NULL || (params.past > 0 && opt->adam.pf == NULL)) {
        return GGML_OPT_RESULT_NO_CONTEXT;
    }

    // A local copy that the callback may change through its pointer. The value then holds for
    // later steps until it is changed again, and is not stored in opt.
    float sched = params.adam.sched;
    const float alpha = params.adam.alpha;
    // The decay is multiplied by the learning rate here and by sched in the loop, so it follows
    // the schedule as the step size does.
    const float decay = params.adam.decay * alpha;
    const float beta1 = params.adam.beta1;
    const float beta2 = params.adam.beta2;
    const float eps   = params.adam.eps;
    const float gclip = params.adam.gclip;
    const int decay_min_ndim = params.adam.decay_min_ndim;
    const int n_accum = params.n_gradient_accumulation > 1 ? params.n_gradient_accumulation : 1;

    float * g  = (float *) opt->adam.g->data;
    float * m  = (float *) opt->adam.m->data;
    float * v  = (float *) opt->adam.v->data;
    float * pf = params.past > 0 ? (float *) opt->adam.pf->data : NULL;

    struct ggml_cplan cplan;
    if (!opt_plan(ctx, gb, params.n_threads, &cplan)) {
        return GGML_OPT_RESULT_NO_CONTEXT;
    }

    float fx;
    // The loop starts each pass with an update, so it needs a gradient for the current parameters
    // beforehand. Later gradients come from the evaluation at the end of each pass.
    enum ggml_opt_result res = adam_eval(f, gb, &cplan, &list, n_accum, g, &sched, callback, callback_data, &fx);
    if (res != GGML_OPT_RESULT_OK) {
        return res;
    }

    // The previous and best loss restart from this evaluation in every run, while the count of
    // steps without improvement carries over on a resumed one.
    opt->adam.fx_prev = fx;
    opt->adam.fx_best = fx;
    if (pf) {
        pf[opt->iter % params.past] = fx;
    }
    opt->loss_before = fx;
    opt->loss_after  = fx;

    if (opt->just_initialized) {
        opt->adam.n_no_improvement = 0;
        opt->just_initialized = false;
    }

    float * fx_best = &opt->adam.fx_best;
    float * fx_prev = &opt->adam.fx_prev;
    int * n_no_improvement = &opt->adam.n_no_improvement;

    // The step count continues over resumed runs, so the bias correction does not start again
    // while the moments are already warm.
    const int iter0 = opt->iter;

    for (int t = 0; t < params.adam.n_iter; ++t) {
        // Starts at 1 for a new state; at 0 both bias corrections below would divide by 1 - beta^0
        // = 0.
        opt->iter = iter0 + t + 1;

        float gnorm = 1.0f;
        // Clips by the norm over all parameters together, which keeps the gradient's direction:
        // with gclip 1 and a norm of 5 every element is scaled by 0.2. A gclip of 0 turns this
        // off.
        if (gclip > 0.0f) {
            double sum = 0.0;
            for (int64_t i = 0; i < nx; ++i) {
                sum += (double) (g[i] * g[i]);
            }
            const float norm = (float) sqrt(sum);
            if (norm > gclip) {
                gnorm = gclip / norm;
            }
        }

        // The moments start at zero and are too small at first. At step 1 with beta1 0.9, m is 0.1
        // * g and the division by 0.1 restores g. The learning rate and schedule are folded into
        // the same factor.
        const float beta1h = alpha * sched / (1.0f - powf(beta1, (float) opt->iter));
        const float beta2h = 1.0f / (1.0f - powf(beta2, (float) opt->iter));

        int64_t i = 0;
        for (int p = 0; p < list.np; ++p) {
            struct ggml_tensor * param = list.ps[p];
            const int64_t ne = ggml_nelements(param);
            // Tensors with fewer dimensions than decay_min_ndim are not decayed; with the default
            // of 2 these are the 1-D ones. With decay 0.01, alpha 0.001 and sched 1 the others
            // keep 0.99999 of their value per step.
            const float p_decay = (ggml_n_dims(param) >= decay_min_ndim ? decay : 0.0f) * sched;
            const float keep = 1.0f - p_decay;
            for (int64_t j = 0; j < ne; ++j) {
                const float x  = ggml_get_f32_1d(param, (int) j);
                const float gi = g[i] * gnorm;
                // Running means of the gradient and of its square, taken from the clipped
                // gradient. The decay stays out of both, which is what makes it decoupled.
                m[i] = fmaf(m[i], beta1, gi * (1.0f - beta1));
                v[i] = fmaf(v[i], beta2, gi * gi * (1.0f - beta2));
                const float mh = m[i] * beta1h;
                // eps is added after the root and keeps the divisor above zero for an element
                // whose gradients have all been 0.
                const float vh = sqrtf(v[i] * beta2h) + eps;
                // Computes x * keep - mh / vh. At step 1 mh is alpha * sched * g and vh is about
                // |g|, so the element moves by about alpha * sched whatever the size of its
                // gradient.
                ggml_set_f32_1d(param, (int) j, fmaf(x, keep, -mh / vh));
                ++i;
            }
        }

        // Evaluates the updated parameters. This gives the loss for the tests below and also the
        // gradient for the next pass.
        res = adam_eval(f, gb, &cplan, &list, n_accum, g, &sched, callback, callback_data, &fx);
        if (res != GGML_OPT_RESULT_OK) {
            return res;
        }
        opt->loss_after = fx;

        // relative to the loss's magnitude: a negative loss is no sign of
        // convergence
        if (fabsf(fx - *fx_prev) / fabsf(fx) < params.adam.eps_f) {
            return GGML_OPT_RESULT_OK;
        }

        if (pf) {
            // For a run starting at iter 0 with past 3, the updates t = 0, 1 and 2 only fill the
            // slots; t = 3 compares its loss with the one from t = 0 before replacing it.
            const int slot = (iter0 + t) % params.past;
            if (params.past <= iter0 + t) {
                const float rate = (pf[slot] - fx) / fx;
                if (fabsf(rate) < params.delta) {
                    return GGML_OPT_RESULT_OK;
                }
            }
            pf[slot] = fx;
        }

        // An equal loss counts as no improvement. Reaching the limit ends the run with OK, and a
        // limit of 0 turns the test off.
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

        *fx_prev = fx;
    }

    return GGML_OPT_RESULT_DID_NOT_CONVERGE;
}

// Bytes of a context holding the optimizer's tensors for nx elements.
static size_t opt_ctx_size(const struct ggml_opt_params & params, int64_t nx) {
    const size_t o = ggml_tensor_overhead();
    const size_t f = sizeof(float);
    size_t size = 0;
    switch (params.type) {
        case GGML_OPT_TYPE_ADAM:
            // Three vectors of nx floats, g, m and v, each with its tensor overhead and 16 bytes
            // of slack for alignment. For nx = 1000 the data alone is 12,000 bytes.
            size = 3 * 16 + 3 * o + f * 3 * (size_t) nx;
            break;
        case GGML_OPT_TYPE_LBFGS: {
            const size_t m = (size_t) params.lbfgs.m;
            // Nine tensors: five of nx floats, two of m and two of nx * m. For nx = 1000 and m = 6
            // the data is 4 * (5000 + 12 + 12000) = 68,048 bytes. This must change together with
            // the allocations in ggml_opt_init.
            size = 9 * 16 + 9 * o + f * (5 * (size_t) nx + 2 * m + 2 * (size_t) nx * m);
            break;
        }
    }
    if (params.past > 0) {
        size += 16 + o + f * (size_t) params.past;
    }
    return size;
}

} // namespace GGML_NS

using namespace GGML_NS;

extern "C" {

struct ggml_opt_params ggml_opt_default_params(enum ggml_opt_type type) {
    struct ggml_opt_params result;
    // Settings of the type that was not chosen stay zero, so changing result.type afterwards does
    // not give usable settings for the other optimizer.
    memset(&result, 0, sizeof(result));

    result.type                    = type;
    result.graph_size              = GGML_DEFAULT_GRAPH_SIZE;
    result.n_threads               = 1;
    // With 0 the comparison against older losses is off, no pf tensor is made, and delta has no
    // effect.
    result.past                    = 0;
    result.delta                   = 1e-5f;
    result.print_forward_graph     = true;
    result.print_backward_graph    = true;
    result.n_gradient_accumulation = 1;

    switch (type) {
        case GGML_OPT_TYPE_ADAM:
            result.max_no_improvement   = 100;
            result.adam.n_iter          = 10000;
            result.adam.sched           = 1.000f;
            result.adam.decay           = 0.0f;
            result.adam.decay_min_ndim  = 2;
            result.adam.alpha           = 0.001f;
            result.adam.beta1           = 0.9f;
            result.adam.beta2           = 0.999f;
            result.adam.eps             = 1e-8f;
            result.adam.eps_f           = 1e-5f;
            result.adam.eps_g           = 1e-3f;
            result.adam.gclip           = 0.0f;
            break;
        case GGML_OPT_TYPE_LBFGS:
            result.max_no_improvement   = 0;
            result.lbfgs.m              = 6;
            result.lbfgs.n_iter         = 100;
            result.lbfgs.max_linesearch = 20;
            result.lbfgs.eps            = 1e-5f;
            result.lbfgs.ftol           = 1e-4f;
            result.lbfgs.wolfe          = 0.9f;
            result.lbfgs.min_step       = 1e-20f;
            result.lbfgs.max_step       = 1e+20f;
            result.lbfgs.linesearch     = GGML_LINESEARCH_BACKTRACKING_WOLFE;
            break;
    }

    return result;
}

// Resets the whole state, including iter, and makes the tensors in ctx. With a NULL ctx it creates
// a context of the computed size and keeps it in opt->ctx. The run functions call this again when
// the state does not fit the parameters found in the graph.
void ggml_opt_init(struct ggml_context * ctx, struct ggml_opt_context * opt, struct ggml_opt_params params,
                   int64_t nx) {
    opt->ctx              = ctx;
    opt->params           = params;
    opt->iter             = 0;
    opt->nx               = nx;
    opt->just_initialized = true;
    // no tensor of an earlier initialisation survives
    memset(&opt->adam, 0, sizeof(opt->adam));
    memset(&opt->lbfgs, 0, sizeof(opt->lbfgs));

    if (opt->ctx == NULL) {
        struct ggml_init_params ctx_opt_params = { opt_ctx_size(params, nx), NULL, false };
        opt->ctx = ggml_init(ctx_opt_params);
        if (opt->ctx == NULL) {
            return; // the run reports the missing tensors
        }
    }

    struct ggml_context * c = opt->ctx;
    switch (opt->params.type) {
        case GGML_OPT_TYPE_ADAM:
            opt->adam.g = ggml_new_tensor_1d(c, GGML_TYPE_F32, nx);
            opt->adam.m = ggml_new_tensor_1d(c, GGML_TYPE_F32, nx);
            opt->adam.v = ggml_new_tensor_1d(c, GGML_TYPE_F32, nx);
            opt->adam.pf = params.past > 0 ? ggml_new_tensor_1d(c, GGML_TYPE_F32, params.past) : NULL;
            // The moments must start at zero for the bias correction to hold. g needs no clearing
            // here, since adam_eval zeroes it before adding to it.
            if (opt->adam.m) ggml_set_zero(opt->adam.m);
            if (opt->adam.v) ggml_set_zero(opt->adam.v);
            if (opt->adam.pf) ggml_set_zero(opt->adam.pf);
            break;
        case GGML_OPT_TYPE_LBFGS: {
            const int m = opt->params.lbfgs.m;
            struct ggml_tensor ** vecs[] = { &opt->lbfgs.x, &opt->lbfgs.xp, &opt->lbfgs.g, &opt->lbfgs.gp,
                                             &opt->lbfgs.d };
            for (struct ggml_tensor ** t : vecs) {
                *t = ggml_new_tensor_1d(c, GGML_TYPE_F32, nx);
            }
            opt->lbfgs.pf   = params.past > 0 ? ggml_new_tensor_1d(c, GGML_TYPE_F32, params.past) : NULL;
            opt->lbfgs.lmal = ggml_new_tensor_1d(c, GGML_TYPE_F32, m);
            opt->lbfgs.lmys = ggml_new_tensor_1d(c, GGML_TYPE_F32, m);
            opt->lbfgs.lms  = ggml_new_tensor_2d(c, GGML_TYPE_F32, nx, m);
            opt->lbfgs.lmy  = ggml_new_tensor_2d(c, GGML_TYPE_F32, nx, m);
            struct ggml_tensor * all[] = { opt->lbfgs.x,    opt->lbfgs.xp,   opt->lbfgs.g,   opt->lbfgs.gp,
                                           opt->lbfgs.d,    opt->lbfgs.pf,   opt->lbfgs.lmal, opt->lbfgs.lmys,
                                           opt->lbfgs.lms,  opt->lbfgs.lmy };
            for (struct ggml_tensor * t : all) {
                // pf is NULL when past is 0.
                if (t) {
                    ggml_set_zero(t);
                }
            }
            break;
        }
    }
}

enum ggml_opt_result ggml_opt(struct ggml_context * ctx, struct ggml_opt_params params, struct ggml_tensor * f) {
    // Only a context created here is freed at the end; one passed in by the caller stays with its
    // objects in it.
    bool free_ctx = false;
    if (ctx == NULL) {
        // This memory holds the optimizer's tensors, both graphs and the work buffer, so larger
        // problems need a ctx from the caller.
        struct ggml_init_params params_ctx = { 16 * 1024 * 1024, NULL, false };
        ctx = ggml_init(params_ctx);
        if (ctx == NULL) {
            return GGML_OPT_RESULT_NO_CONTEXT;
        }
        free_ctx = true;
    }

    enum ggml_opt_result result;

    struct ggml_opt_context opt;
    // The element count is not known before the graph exists. The 0 makes the run find a mismatch
    // and rebuild the state with the real count.
    ggml_opt_init(ctx, &opt, params, 0);
    result = ggml_opt_resume(ctx, &opt, f);

    if (free_ctx) {
        ggml_free(ctx);
    }
    return result;
}

enum ggml_opt_result ggml_opt_resume(struct ggml_context * ctx, struct ggml_opt_context * opt,
                                     struct ggml_tensor * f) {
    struct ggml_cgraph * gf = ggml_new_graph_custom(ctx, opt->params.graph_size, true);
    if (gf == NULL) {
        return GGML_OPT_RESULT_NO_CONTEXT;
    }
    ggml_build_forward_expand(gf, f);

    // gb begins as a copy of the finished forward graph and is then extended with the gradient
    // nodes, so the forward expansion has to come first.
    struct ggml_cgraph * gb = ggml_graph_dup(ctx, gf);
    if (gb == NULL) {
        return GGML_OPT_RESULT_NO_CONTEXT;
    }
    ggml_build_backward_expand(ctx, gf, gb, true);

    return ggml_opt_resume_g(ctx, opt, f, gf, gb, NULL, NULL);
}

enum ggml_opt_result ggml_opt_resume_g(struct ggml_context * ctx, struct ggml_opt_context * opt,
                                       struct ggml_tensor * f, struct ggml_cgraph * gf, struct ggml_cgraph * gb,
                                       ggml_opt_callback callback, void * callback_data) {
    enum ggml_opt_result result = GGML_OPT_RESULT_OK;

    switch (opt->params.type) {
        case GGML_OPT_TYPE_ADAM:
            result = ggml_opt_run_adam(ctx, opt, opt->params, f, gf, gb, callback, callback_data);
            break;
        case GGML_OPT_TYPE_LBFGS:
            result = ggml_opt_run_lbfgs(ctx, opt, opt->params, f, gf, gb, callback, callback_data);
            break;
    }

    // Printing follows the run whatever its result. Both flags are true in the default parameters,
    // so a run then also writes two .dot files to the working directory.
    if (opt->params.print_forward_graph) {
        ggml_graph_print(gf);
        ggml_graph_dump_dot(gf, NULL, "opt-forward.dot");
    }

    if (opt->params.print_backward_graph) {
        ggml_graph_print(gb);
        ggml_graph_dump_dot(gb, gf, "opt-backward.dot");
    }

    return result;
}

} // extern "C"
