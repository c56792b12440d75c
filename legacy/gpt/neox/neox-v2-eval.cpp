// The second-generation GPT-NeoX evaluator and its feed-forward block.

#include "neox-eval.h"

using namespace legacy_gpt;

namespace {

// A compile-time policy: run_model_eval and neox_graph take the operations, model type, graph
// shape, memory request and rotation from here, so the evaluation code itself is shared between
// generations.
struct v2_generation {
    using ops = ops_v2;
    using model = gpt_neox_v2_model;
    static constexpr graph_shape graph = gpt_neox_v2_graph;
    // The two zeros stand where the v3 frame gives its scratch sizes, and gpt_neox_v2_eval
    // likewise passes false for use_scratch.
    static frame_request frame(const char * evaluator, const model &, const graph_extent & e, size_t mem_per_token) {
        return {evaluator, graph, e, mem_per_token, 377487360, 0, 0, false};
    }
    static void rotate(ggml_v2_context * ctx0, const model & m, int n_past, int, ggml_v2_tensor *& Qcur,
                       ggml_v2_tensor *& Kcur) {
        // This rope takes n_past directly, so the token count stays unnamed. The references are
        // reassigned so that the caller builds on from the rotated tensors.
        Qcur = ggml_v2_rope_inplace(ctx0, Qcur, n_past, m.hparams.n_rot, 2);
        Kcur = ggml_v2_rope_inplace(ctx0, Kcur, n_past, m.hparams.n_rot, 2);
    }
};

} // namespace

ggml_v2_tensor * gpt_neox_ff(const gpt_neox_layer_v2 & layer, ggml_v2_context * ctx0, ggml_v2_tensor * inp) {
    return neox_ff<ops_v2>(layer, ctx0, inp);
}

bool gpt_neox_v2_eval(const gpt_neox_v2_model & model, const int n_threads, const int n_past,
                      const std::vector<int> & embd_inp, std::vector<float> & embd_w, size_t & mem_per_token) {
    return run_model_eval<v2_generation, neox_graph<v2_generation>>(__func__, model, n_threads, n_past, embd_inp,
                                                                    embd_w, mem_per_token, false);
}
