#pragma once

// Graphs, compute and the forward dispatcher of the second generation
// (internal names), over the shared legacy graph record and executor.

#include "ggml-v2-impl.h"

#include "legacy-compute.h"
#include "legacy-graph.h"

namespace ggml_v2 {

// Computes the node's share for one phase (ggml-v2-forward.cpp).
void compute_forward(ggml_v2_compute_params * params, tensor * node);

struct graph_policy {
    using context        = ggml_v2_context;
    using tensor         = ggml_v2_tensor;
    using cgraph         = ggml_v2_cgraph;
    using compute_params = ggml_v2_compute_params;

    static constexpr ggml_v2_op kOpNone       = GGML_V2_OP_NONE;
    static constexpr int        kBuildThreads = GGML_V2_DEFAULT_N_THREADS;
    static constexpr bool       kPause        = true;
    static constexpr ggml_v2_task_type kTaskInit     = GGML_V2_TASK_INIT;
    static constexpr ggml_v2_task_type kTaskCompute  = GGML_V2_TASK_COMPUTE;
    static constexpr ggml_v2_task_type kTaskFinalize = GGML_V2_TASK_FINALIZE;

    static int threads(const cgraph * cgraph) { return cgraph->n_threads > 1 ? cgraph->n_threads : 1; }
    // the node's task count and work bytes for n_threads threads
    static size_t plan(tensor * node, int n_threads, int * n_tasks);
    static tensor * new_work(context * ctx, size_t bytes);
    static size_t work_bytes(const tensor * work);
    static void forward(compute_params * params, tensor * node);
    static void set_zero(tensor * t);
    [[noreturn]] static void assert_fail(int line, const char * cond);
};

using graph    = legacy::graph<graph_policy>;
using executor = legacy::executor<graph_policy>;

void build_forward_expand(ggml_v2_cgraph * cgraph, tensor * tensor);
ggml_v2_cgraph build_forward(tensor * tensor);
void graph_compute(context * ctx, ggml_v2_cgraph * cgraph);
void graph_reset(ggml_v2_cgraph * cgraph);
// The backward graph of gf (ggml-v2-backward.cpp).
ggml_v2_cgraph build_backward(context * ctx, ggml_v2_cgraph * gf, bool keep);
// Adam and L-BFGS (ggml-v2-opt.cpp).
ggml_v2_opt_params opt_default_params(ggml_v2_opt_type type);
ggml_v2_opt_result opt(context * ctx, ggml_v2_opt_params params, tensor * f);
void graph_print(const ggml_v2_cgraph * cgraph);
void graph_dump_dot(const ggml_v2_cgraph * gb, const ggml_v2_cgraph * gf, const char * filename);

} // namespace ggml_v2
