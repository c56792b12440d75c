// The second generation's optimizers on the shared legacy ones: up to 256
// parameter tensors, the backward graph built with keep (fresh gradients,
// in-place accumulation).

#include "ggml-v2-graph.h"

#include "legacy-opt.h"

namespace ggml_v2 {

namespace {

// Adapts this generation's types, constants and graph functions to the optimizer template in
// legacy-opt.h, which reaches them through the policy's names. The policy has no state and its
// functions only forward. opt_default_params and opt below are the entry points, and both go
// straight to the instantiated optimizer.
struct opt_policy {
    using context    = ggml_v2_context;
    using tensor     = ggml_v2_tensor;
    using cgraph     = ggml_v2_cgraph;
    using opt_params = ggml_v2_opt_params;

    static constexpr int  kMaxParams     = GGML_V2_MAX_PARAMS;
    static constexpr bool kKeep          = true;
    // These are plain ints holding the values of this generation's enums, which is why opt can
    // turn the optimizer's result back into ggml_v2_opt_result with a bare cast.
    static constexpr int  kOptOk         = GGML_V2_OPT_OK;
    static constexpr int  kNotConverged  = GGML_V2_OPT_NOT_CONVERGED;
    static constexpr int  kNoContext     = GGML_V2_OPT_NO_CONTEXT;
    static constexpr int  kBadCurvature  = GGML_V2_OPT_BAD_CURVATURE;
    static constexpr int  kAdam          = GGML_V2_OPT_ADAM;
    static constexpr int  kLbfgs         = GGML_V2_OPT_LBFGS;
    static constexpr int  kArmijo        = GGML_V2_LINE_SEARCH_ARMIJO;
    static constexpr int  kWolfe         = GGML_V2_LINE_SEARCH_WOLFE;
    static constexpr int  kNotDescent    = GGML_V2_LINE_SEARCH_NOT_DESCENT;
    static constexpr int  kStepTooSmall  = GGML_V2_LINE_SEARCH_STEP_TOO_SMALL;
    static constexpr int  kStepTooLarge  = GGML_V2_LINE_SEARCH_STEP_TOO_LARGE;
    static constexpr int  kTooManyTrials = GGML_V2_LINE_SEARCH_TOO_MANY_TRIALS;
    static constexpr int  kBadStep       = GGML_V2_LINE_SEARCH_BAD_STEP;

    // Asks for a context of mem bytes with no caller-supplied buffer and with tensor data
    // allocated, so vectors made in it can be used at once.
    static context * init(size_t mem) { return ggml_v2::init({ mem, nullptr, false }); }
    static void      free(context * ctx) { free_context(ctx); }
    static tensor *  new_vector(context * ctx, int n) { return new_tensor_1d(ctx, GGML_V2_TYPE_F32, n); }
    // The ggml_v2:: prefix is required here and in the forwarders below: inside the struct the
    // bare name would find the member itself instead of the namespace function.
    static cgraph    build_forward(tensor * f) { return ggml_v2::build_forward(f); }
    static cgraph    build_backward(context * ctx, cgraph * gf, bool keep) { return ggml_v2::build_backward(ctx, gf, keep); }
    static void      graph_compute(context * ctx, cgraph * g) { ggml_v2::graph_compute(ctx, g); }
    static void      graph_reset(cgraph * g) { ggml_v2::graph_reset(g); }
    static void      graph_print(const cgraph * g) { ggml_v2::graph_print(g); }
    static void      graph_dump_dot(const cgraph * gb, const cgraph * gf, const char * name) {
        ggml_v2::graph_dump_dot(gb, gf, name);
    }
    static void    set_f32(tensor * t, float v) { ggml_v2::set_f32(t, v); }
    static float   get_f32_1d(const tensor * t, int i) { return ggml_v2::get_f32_1d(t, i); }
    // The tensor is const although an element is written: the const covers the tensor record, not
    // the data it points to.
    static void    set_f32_1d(const tensor * t, int i, float v) { ggml_v2::set_f32_1d(t, i, v); }
    static int64_t nelements(const tensor * t) { return ggml_v2::nelements(t); }
    static bool    is_scalar(const tensor * t) { return ggml_v2::is_scalar(t); }
    // Being noreturn, it lets the compiler treat the code after a failed check as unreachable.
    [[noreturn]] static void assert_fail(int line, const char * cond) { ggml_v2::assert_fail(line, cond); }
};

using optimizer = legacy::optimizer<opt_policy>;

} // namespace

ggml_v2_opt_params opt_default_params(ggml_v2_opt_type type) { return optimizer::defaults(type); }

ggml_v2_opt_result opt(context * ctx, ggml_v2_opt_params params, tensor * f) {
    // params is passed by value, so the caller's copy is not changed by the run.
    return (ggml_v2_opt_result) optimizer::run(ctx, params, f);
}

} // namespace ggml_v2
