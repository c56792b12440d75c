// The second-generation GPT-2 evaluator.

#include "gpt2-eval.h"

using namespace legacy_gpt;

namespace {

struct v2_generation {
    using ops = ops_v2;
    using model = gpt2_v2_model;
    static constexpr graph_shape graph = gpt2_v2_graph;
    // Must match the false that the loader passes to create_gpt2_tensors, since it tells how
    // c_attn and c_fc are stored.
    static constexpr bool older = false;
    // Needs no fallback to wte, because the loader fills lm_head even when the file has none.
    static ggml_v2_tensor * head(const model & m) { return m.lm_head; }
    static frame_request frame(const char * evaluator, const model &, const graph_extent & e, size_t mem_per_token) {
        // The two zeros stand where the third generation gives its scratch sizes.
        return {evaluator, graph, e, mem_per_token, 335544320, 0, 0, false};
    }
};

} // namespace

bool gpt2_v2_eval(const gpt2_v2_model & model, const int n_threads, const int n_past,
                  const std::vector<int> & embd_inp, std::vector<float> & embd_w, size_t & mem_per_token,
                  FileFormat) {
    return run_model_eval<v2_generation, gpt2_graph<v2_generation>>(__func__, model, n_threads, n_past, embd_inp,
                                                                    embd_w, mem_per_token, false);
}
