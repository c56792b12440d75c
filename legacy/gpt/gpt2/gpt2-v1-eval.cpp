// The first-generation GPT-2 evaluator: multiplies by the transposes of the
// three matrices the older files store the other way round, and by wte as
// the output head.

#include "gpt2-eval.h"

using namespace legacy_gpt;

namespace {

struct v1_generation {
    using ops = ops_v1;
    using model = gpt2_v1_model;
    static constexpr graph_shape graph = gpt2_v1_graph;
    static constexpr bool older = true;
    static ggml_v1_tensor * head(const model & m) { return m.wte; }
    static frame_request frame(const char * evaluator, const model &, const graph_extent & e, size_t mem_per_token) {
        return {evaluator, graph, e, mem_per_token, 0, 0, 0, false};
    }
};

} // namespace

bool legacy_gpt2_eval(const gpt2_v1_model & model, const int n_threads, const int n_past,
                      const std::vector<int> & embd_inp, std::vector<float> & embd_w, size_t & mem_per_token,
                      FileFormat) {
    return run_model_eval<v1_generation, gpt2_graph<v1_generation>>(__func__, model, n_threads, n_past, embd_inp,
                                                                    embd_w, mem_per_token, false);
}
