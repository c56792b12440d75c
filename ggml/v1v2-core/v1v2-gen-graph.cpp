// Graphs of the first and second generations over the shared graph record
// and executor: the policy's rules, building, computing and resetting
// graphs, and the backward graph by the generation's rules. Compiled once
// per generation under its names (ggml/v1v2-core/CMakeLists.txt).

#include <stdio.h>

namespace V1V2_NS {

int graph_policy::threads(cgraph * cgraph) {
#if V1V2_GEN_DEFAULT_THREADS
    // 0 or less becomes the default, kept in the graph
    if (cgraph->n_threads <= 0) {
        cgraph->n_threads = V1V2_GEN_DEFAULT_THREADS;
    }
    return cgraph->n_threads;
#else
    return cgraph->n_threads > 1 ? cgraph->n_threads : 1;
#endif
}

tensor * graph_policy::new_work(context * ctx, size_t bytes) {
#if V1V2_GEN_WORK_COUNT_CHECK
    // The buffer's element count: a larger one is no work buffer, and the
    // executor stops on it instead of wrapping the count.
    if (bytes > (size_t) policy::kMaxElements) {
        fprintf(stderr, "%s%s: work buffer of %zu bytes exceeds a 32-bit count\n", V1V2_LOWER, __func__, bytes);
        return nullptr;
    }
#endif
    return new_tensor_1d(ctx, V1V2_TYPE_I8, (ne_t) bytes);
}

void build_forward_expand(v1v2_cgraph * cgraph, tensor * tensor) { graph::build_forward_expand(cgraph, tensor); }
v1v2_cgraph build_forward(tensor * tensor) { return graph::build_forward(tensor); }
void graph_compute(context * ctx, v1v2_cgraph * cgraph) { executor::compute(ctx, cgraph); }
void graph_reset(v1v2_cgraph * cgraph) { graph::reset(cgraph); }

v1v2_cgraph build_backward(context * ctx, v1v2_cgraph * gf, bool keep) {
    return graph::build_backward(
        gf, keep, [ctx](tensor * node) { return checked(dup_tensor(ctx, node)); },
        [ctx, keep](tensor * node) { backward_node(ctx, keep, node); });
}

} // namespace V1V2_NS
