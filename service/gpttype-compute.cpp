// The one work area of every third-generation graph computation the service
// runs (the GPT-family and RWKV evaluators): a process-wide byte vector that
// is resized to each plan's work size and reused from call to call. Not
// locked: two computations through it must never overlap.

#include "gpttype_adapter.h"

#include <vector>

namespace {

std::vector<uint8_t> & compute_work() {
    static std::vector<uint8_t> work;
    return work;
}

} // namespace

void osrl_graph_compute_helper(ggml_v3_cgraph * graph, int n_threads) {
    ggml_v3_cplan plan = ggml_v3_graph_plan(graph, n_threads);
    if (plan.work_size > 0) {
        std::vector<uint8_t> & work = compute_work();
        work.resize(plan.work_size);
        plan.work_data = work.data();
    }
    ggml_v3_graph_compute(graph, &plan);
}
