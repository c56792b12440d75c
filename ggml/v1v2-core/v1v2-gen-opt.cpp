// The optimizers of the first and second generations on the shared ones:
// as many parameter tensors as the generation's MAX_PARAMS, the backward
// graph built with the generation's keep flag (the second generation's
// fresh gradients with in-place accumulation). Compiled once per generation
// under its names (ggml/v1v2-core/CMakeLists.txt).

namespace V1V2_NS {

namespace {

// Everything the shared optimizer needs from a generation. It sees enumerators as plain int, so it
// never has to name the generation's enum types; opt() casts the final code back.
struct opt_policy {
    using context    = v1v2_context;
    using tensor     = v1v2_tensor;
    using cgraph     = v1v2_cgraph;
    using opt_params = v1v2_opt_params;

    static constexpr int  kMaxParams     = V1V2_MAX_PARAMS;
    // With keep set, build_backward replaces the gradient of each forward node that has one. A
    // gradient pointer taken before that call is then no longer the node's gradient, so it has to
    // be read from the node again afterwards.
    static constexpr bool kKeep          = V1V2_GEN_OPT_KEEP;
    static constexpr int  kOptOk         = V1V2_OPT_OK;
    static constexpr int  kNotConverged  = V1V2_OPT_NOT_CONVERGED;
    static constexpr int  kNoContext     = V1V2_OPT_NO_CONTEXT;
    static constexpr int  kBadCurvature  = V1V2_OPT_BAD_CURVATURE;
    static constexpr int  kAdam          = V1V2_OPT_ADAM;
    static constexpr int  kLbfgs         = V1V2_OPT_LBFGS;
    static constexpr int  kArmijo        = V1V2_LINE_SEARCH_ARMIJO;
    static constexpr int  kWolfe         = V1V2_LINE_SEARCH_WOLFE;
    static constexpr int  kNotDescent    = V1V2_LINE_SEARCH_NOT_DESCENT;
    static constexpr int  kStepTooSmall  = V1V2_LINE_SEARCH_STEP_TOO_SMALL;
    static constexpr int  kStepTooLarge  = V1V2_LINE_SEARCH_STEP_TOO_LARGE;
    static constexpr int  kTooManyTrials = V1V2_LINE_SEARCH_TOO_MANY_TRIALS;
    static constexpr int  kBadStep       = V1V2_LINE_SEARCH_BAD_STEP;

    static context * init(size_t mem) {
        // The empty braces give every field but mem_size its zero or default value, so nothing
        // uninitialised reaches init.
        v1v2_init_params params = {};
        params.mem_size = mem;
        return V1V2_NS::init(params);
    }
    // Counterpart of init above: a context made there is released here.
    static void      free(context * ctx) { free_context(ctx); }
    static tensor *  new_vector(context * ctx, int n) { return new_tensor_1d(ctx, V1V2_TYPE_F32, n); }
    // The qualifier selects the generation's function; the bare name would resolve to this member
    // and call itself.
    static cgraph    build_forward(tensor * f) { return V1V2_NS::build_forward(f); }
    static cgraph    build_backward(context * ctx, cgraph * gf, bool keep) { return V1V2_NS::build_backward(ctx, gf, keep); }
    static void      graph_compute(context * ctx, cgraph * g) { V1V2_NS::graph_compute(ctx, g); }
    // Clears the gradient tensors listed in g's grads array and leaves the node values alone.
    // Backward rules that accumulate in place need this before each new evaluation, or the
    // previous sums would carry over.
    static void      graph_reset(cgraph * g) { V1V2_NS::graph_reset(g); }
    static void      graph_print(const cgraph * g) { V1V2_NS::graph_print(g); }
    static void      graph_dump_dot(const cgraph * gb, const cgraph * gf, const char * name) {
        V1V2_NS::graph_dump_dot(gb, gf, name);
    }
    static void    set_f32(tensor * t, float v) { V1V2_NS::set_f32(t, v); }
    static float   get_f32_1d(const tensor * t, int i) { return V1V2_NS::get_f32_1d(t, i); }
    static void    set_f32_1d(const tensor * t, int i, float v) { V1V2_NS::set_f32_1d(t, i, v); }
    // Returns int64_t whatever width the generation gives ne_t, so the shared code counts elements
    // in one type.
    static int64_t nelements(const tensor * t) { return V1V2_NS::nelements(t); }
    static bool    is_scalar(const tensor * t) { return v1v2_is_scalar(t); }
    [[noreturn]] static void assert_fail(int line, const char * cond) { V1V2_NS::assert_fail(line, cond); }
};

using optimizer = v1v2::optimizer<opt_policy>;

} // namespace

v1v2_opt_params opt_default_params(v1v2_opt_type type) { return optimizer::defaults(type); }

// The int from run is one of the codes the policy handed over, which is why casting it back to the
// generation's enum is meaningful. A new result code therefore has to be added to opt_policy as
// well.
v1v2_opt_result opt(context * ctx, v1v2_opt_params params, tensor * f) {
    return (v1v2_opt_result) optimizer::run(ctx, params, f);
}

} // namespace V1V2_NS
