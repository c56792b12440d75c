// The third-generation graph computation of the GPT-family evaluators.

#include "gpt-graph-compute.h"

#include "ggml-v3.h"

void osrl_graph_compute_helper(ggml_v3_cgraph * graph, int n_threads, std::vector<uint8_t> & work) {
    ggml_v3_cplan plan = ggml_v3_graph_plan(graph, n_threads);
    if (plan.work_size > 0) {
        work.resize(plan.work_size);
        plan.work_data = work.data();
    }
    ggml_v3_graph_compute(graph, &plan);
}
