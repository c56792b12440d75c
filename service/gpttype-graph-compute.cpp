// The third-generation graph computation that the legacy runtimes share:
// one work vector for the whole process, reused from call to call.

#include "gpttype_adapter.h"

#include "ggml-v3.h"

#include <cstdint>
#include <vector>

void osrl_graph_compute_helper(ggml_v3_cgraph * graph, int n_threads) {
    static std::vector<uint8_t> work; // shared: computations must not overlap
    ggml_v3_cplan plan = ggml_v3_graph_plan(graph, n_threads);
    if (plan.work_size > 0) {
        work.resize(plan.work_size);
        plan.work_data = work.data();
    }
    ggml_v3_graph_compute(graph, &plan);
}
