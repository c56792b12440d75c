// The third-generation GPT-2 evaluator, with the layers' intermediates in
// the model's two scratch buffers when use_scratch is set.

#include "gpt2-eval.h"

using namespace legacy_gpt;

namespace {

struct v3_generation {
    using ops = ops_v3;
    using model = gpt2_model;
    static constexpr graph_shape graph = gpt2_v3_graph;
    static constexpr bool older = false;
    static ggml_v3_tensor * head(const model & m) { return m.lm_head; }
    // the scratch sizes of a model's first call come from the model
    static frame_request frame(const char * evaluator, const model & m, const graph_extent & e, size_t mem_per_token) {
        const size_t base = m.hparams.n_embd <= 2400 ? 268435456 : 536870912;
        const size_t size0 = m.hparams.n_ctx <= 8192 ? base : (m.hparams.n_embd <= 2400 ? 536870912 : 1073741824);
        return {evaluator, graph, e, mem_per_token, 335544320, size0, base, false};
    }
};

} // namespace

bool gpt2_eval(const gpt2_model & model, const int n_threads, const int n_past, const std::vector<int> & embd_inp,
               std::vector<float> & embd_w, size_t & mem_per_token, bool use_scratch) {
    return run_model_eval<v3_generation, gpt2_graph<v3_generation>>(__func__, model, n_threads, n_past, embd_inp,
                                                                    embd_w, mem_per_token, use_scratch);
}
