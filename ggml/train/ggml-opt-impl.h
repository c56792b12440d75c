#pragma once

// What the Adam and L-BFGS loops share: the parameter list, the plan with
// its work buffer, and the L-BFGS entry point.

#include "ggml-impl.h"

namespace GGML_NS {

// The tensors with the parameter flag among the forward graph's nodes, in
// node order, and their total element count.
struct opt_param_list {
    struct ggml_tensor * ps[GGML_MAX_PARAMS];
    int     np;
    int64_t nx;
};

void opt_collect_params(const struct ggml_cgraph * gf, struct opt_param_list * list);

// Plans gb for n_threads with a work buffer taken from ctx; false when ctx
// has no room for it.
bool opt_plan(struct ggml_context * ctx, struct ggml_cgraph * gb, int n_threads, struct ggml_cplan * cplan);

// Parameter values, element by element in list order, to and from a flat
// vector; gradients are added to it times scale.
void opt_get_params(const struct opt_param_list * list, float * x);
void opt_set_params(const struct opt_param_list * list, const float * x);
void opt_acc_grad(const struct opt_param_list * list, float * g, float scale);

enum ggml_opt_result ggml_opt_run_lbfgs(struct ggml_context * ctx, struct ggml_opt_context * opt,
                                        struct ggml_opt_params params, struct ggml_tensor * f,
                                        struct ggml_cgraph * gf, struct ggml_cgraph * gb,
                                        ggml_opt_callback callback, void * callback_data);

} // namespace GGML_NS
