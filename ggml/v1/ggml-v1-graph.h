#pragma once

// Graphs, compute and the forward dispatcher of the first generation
// (internal names), over the shared legacy graph record and executor.

#include "ggml-v1-impl.h"

#include "legacy-compute.h"
#include "legacy-graph.h"

namespace ggml_v1 {

const char * op_name(ggml_v1_op op);
const char * op_symbol(ggml_v1_op op);

// Computes the node's share for one phase (ggml-v1-forward.cpp).
void compute_forward(const ggml_v1_compute_params * params, tensor * node);

struct graph_policy {
    using context        = ggml_v1_context;
    using tensor         = ggml_v1_tensor;
    using cgraph         = ggml_v1_cgraph;
    using compute_params = ggml_v1_compute_params;

    static constexpr ggml_v1_op kOpNone       = GGML_V1_OP_NONE;
    // a built graph leaves the count to the compute, which makes it 8
    static constexpr int        kBuildThreads = 0;
    static constexpr int        kDefaultThreads = 8;
    // this generation's workers spin bare
    static constexpr bool       kPause        = false;
    static constexpr ggml_v1_task_type kTaskInit     = GGML_V1_TASK_INIT;
    static constexpr ggml_v1_task_type kTaskCompute  = GGML_V1_TASK_COMPUTE;
    static constexpr ggml_v1_task_type kTaskFinalize = GGML_V1_TASK_FINALIZE;

    // 0 or less becomes 8, kept in the graph
    static int threads(cgraph * cgraph);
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

void build_forward_expand(ggml_v1_cgraph * cgraph, tensor * tensor);
ggml_v1_cgraph build_forward(tensor * tensor);
void graph_compute(context * ctx, ggml_v1_cgraph * cgraph);
void graph_reset(ggml_v1_cgraph * cgraph);
// The backward graph of gf (ggml-v1-backward.cpp).
ggml_v1_cgraph build_backward(context * ctx, ggml_v1_cgraph * gf, bool keep);
// Adam and L-BFGS (ggml-v1-opt.cpp).
ggml_v1_opt_params opt_default_params(ggml_v1_opt_type type);
ggml_v1_opt_result opt(context * ctx, ggml_v1_opt_params params, tensor * f);
void graph_print(const ggml_v1_cgraph * cgraph);
void graph_dump_dot(const ggml_v1_cgraph * gb, const ggml_v1_cgraph * gf, const char * filename);

} // namespace ggml_v1
