// The first generation's optimizers on the shared legacy ones: up to 16
// parameter tensors, the backward graph built without keep.

#include "ggml-v1-graph.h"

#include "legacy-opt.h"

namespace ggml_v1 {

namespace {

// Adapts the first generation's types, enum values and free functions to the names that the shared
// legacy::optimizer template is instantiated with. The two functions at the end of the namespace
// hand straight over to that instantiation, so no optimization step is coded here. The policy has
// only constants and static functions, and so keeps no state between runs.
struct opt_policy {
    using context    = ggml_v1_context;
    using tensor     = ggml_v1_tensor;
    using cgraph     = ggml_v1_cgraph;
    using opt_params = ggml_v1_opt_params;

    static constexpr int  kMaxParams     = GGML_V1_MAX_PARAMS;
    // ggml-v1-switches.h states the same choice as V1V2_GEN_OPT_KEEP 0. The two are separate
    // constants, so changing one does not change the other.
    static constexpr bool kKeep          = false;
    static constexpr int  kOptOk         = GGML_V1_OPT_OK;
    static constexpr int  kNotConverged  = GGML_V1_OPT_NOT_CONVERGED;
    static constexpr int  kNoContext     = GGML_V1_OPT_NO_CONTEXT;
    static constexpr int  kBadCurvature  = GGML_V1_OPT_BAD_CURVATURE;
    static constexpr int  kAdam          = GGML_V1_OPT_ADAM;
    static constexpr int  kLbfgs         = GGML_V1_OPT_LBFGS;
    static constexpr int  kArmijo        = GGML_V1_LINE_SEARCH_ARMIJO;
    static constexpr int  kWolfe         = GGML_V1_LINE_SEARCH_WOLFE;
    static constexpr int  kNotDescent    = GGML_V1_LINE_SEARCH_NOT_DESCENT;
    static constexpr int  kStepTooSmall  = GGML_V1_LINE_SEARCH_STEP_TOO_SMALL;
    static constexpr int  kStepTooLarge  = GGML_V1_LINE_SEARCH_STEP_TOO_LARGE;
    static constexpr int  kTooManyTrials = GGML_V1_LINE_SEARCH_TOO_MANY_TRIALS;
    static constexpr int  kBadStep       = GGML_V1_LINE_SEARCH_BAD_STEP;

    static context * init(size_t mem) { return ggml_v1::init({ mem, nullptr }); }
    static void      free(context * ctx) { free_context(ctx); }
    static tensor *  new_vector(context * ctx, int n) { return new_tensor_1d(ctx, GGML_V1_TYPE_F32, n); }
    // The ggml_v1:: prefix is needed in wrappers that share a name with the function they call:
    // unqualified, the member would be found first and would call itself without end.
    static cgraph    build_forward(tensor * f) { return ggml_v1::build_forward(f); }
    static cgraph    build_backward(context * ctx, cgraph * gf, bool keep) { return ggml_v1::build_backward(ctx, gf, keep); }
    static void      graph_compute(context * ctx, cgraph * g) { ggml_v1::graph_compute(ctx, g); }
    static void      graph_reset(cgraph * g) { ggml_v1::graph_reset(g); }
    static void      graph_print(const cgraph * g) { ggml_v1::graph_print(g); }
    static void      graph_dump_dot(const cgraph * gb, const cgraph * gf, const char * name) {
        ggml_v1::graph_dump_dot(gb, gf, name);
    }
    static void    set_f32(tensor * t, float v) { ggml_v1::set_f32(t, v); }
    static float   get_f32_1d(const tensor * t, int i) { return ggml_v1::get_f32_1d(t, i); }
    // The const covers the tensor record, not the data it points to, so values can be written
    // through it.
    static void    set_f32_1d(const tensor * t, int i, float v) { ggml_v1::set_f32_1d(t, i, v); }
    static int64_t nelements(const tensor * t) { return ggml_v1::nelements(t); }
    static bool    is_scalar(const tensor * t) { return ggml_v1_is_scalar(t); }
    [[noreturn]] static void assert_fail(int line, const char * cond) { ggml_v1::assert_fail(line, cond); }
};

using optimizer = legacy::optimizer<opt_policy>;

} // namespace

ggml_v1_opt_params opt_default_params(ggml_v1_opt_type type) { return optimizer::defaults(type); }

ggml_v1_opt_result opt(context * ctx, ggml_v1_opt_params params, tensor * f) {
    // The policy hands out the enum values as plain ints; the cast turns the run's code back into
    // the public type.
    return (ggml_v1_opt_result) optimizer::run(ctx, params, f);
}

} // namespace ggml_v1
