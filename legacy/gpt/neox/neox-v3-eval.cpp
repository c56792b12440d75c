// The third-generation GPT-NeoX evaluator and its feed-forward block, with
// the layers' intermediates in the model's two scratch buffers when
// use_scratch is set.

#include "neox-eval.h"

using namespace legacy_gpt;

namespace {

// The v3 counterpart of v2_generation for the same templates; it differs in asking for scratch
// memory and in rotating by a tensor of positions.
struct v3_generation {
    using ops = ops_v3;
    using model = gpt_neox_model;
    static constexpr graph_shape graph = gpt_neox_v3_graph;
    // the scratch sizes of a model's first call come from the model
    static frame_request frame(const char * evaluator, const model & m, const graph_extent & e, size_t mem_per_token) {
        // Wide models double both scratch sizes, and a context above 8192 doubles the first once
        // more. For n_embd 2560 and n_ctx 16384, base is 512 MiB, so the first buffer is 1 GiB and
        // the second 512 MiB.
        const size_t base = m.hparams.n_embd <= 2400 ? 268435456 : 536870912;
        return {evaluator, graph, e, mem_per_token, 377487360, m.hparams.n_ctx <= 8192 ? base : 2 * base, base, false};
    }
    static void rotate(ggml_v3_context * ctx0, const model & m, int n_past, int N, ggml_v3_tensor *& Qcur,
                       ggml_v3_tensor *& Kcur) {
        const gpt_neox_hparams & hp = m.hparams;
        // One position tensor, made from n_past and N, serves both rotations. Q and K must be
        // rotated with identical arguments, because attention relies on the relative angle between
        // them; change the two calls together. The frequency base and scale come from the
        // hyperparameters, so they must be set before evaluation.
        ggml_v3_tensor * positions = position_input<ops>(ctx0, n_past, N);
        Qcur = ggml_v3_rope_custom_inplace(ctx0, Qcur, positions, hp.n_rot, 2, hp.n_ctx, 0, hp.rope_freq_base,
                                           hp.rope_freq_scale, 0.0f, 1.0f, 32.0f, 1.0f);
        Kcur = ggml_v3_rope_custom_inplace(ctx0, Kcur, positions, hp.n_rot, 2, hp.n_ctx, 0, hp.rope_freq_base,
                                           hp.rope_freq_scale, 0.0f, 1.0f, 32.0f, 1.0f);
    }
};

} // namespace

ggml_v3_tensor * gpt_neox_ff(const gpt_neox_layer & layer, ggml_v3_context * ctx0, ggml_v3_tensor * inp) {
    return neox_ff<ops_v3>(layer, ctx0, inp);
}

bool gpt_neox_eval(const gpt_neox_model & model, const int n_threads, const int n_past,
                   const std::vector<int> & embd_inp, std::vector<float> & embd_w, size_t & mem_per_token,
                   bool use_scratch) {
    return run_model_eval<v3_generation, neox_graph<v3_generation>>(__func__, model, n_threads, n_past, embd_inp,
                                                                    embd_w, mem_per_token, use_scratch);
}
