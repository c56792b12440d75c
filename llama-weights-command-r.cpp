// Weights of the command-r architecture: one norm per layer, per-head Q and
// K norms in models of 64 layers and more, and the token embedding as the
// output matrix.

#include "llama-weights.h"

namespace LLAMA_NS {

void llm_create_weights_command_r(llm_weight_builder & wb) {
    const auto & hp       = wb.model.hparams;
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_vocab = hp.n_vocab;
    const int64_t n_head_size = hp.n_embd_head_k;
    const bool qk_norm    = hp.n_layer >= 64;
    const LLM_TN tn = wb.tn();
    auto & model    = wb.model;

    model.tok_embd    = wb.create(wb.ctx_input, tn(LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, n_vocab});
    model.output_norm = wb.create(wb.ctx_output, tn(LLM_TENSOR_OUTPUT_NORM, "weight"), {n_embd});
    model.output      = wb.tied_output();

    for (int i = 0; i < (int) hp.n_layer; ++i) {
        struct ggml_context * ctx_layer = wb.ctx_layer[i];
        auto & layer = model.layers[i];

        layer.attn_norm = wb.create(ctx_layer, tn(LLM_TENSOR_ATTN_NORM, "weight", i), {n_embd});
        if (qk_norm) {
            // one weight row per head
            layer.attn_q_norm =
                wb.create(ctx_layer, tn(LLM_TENSOR_ATTN_Q_NORM, "weight", i), {n_head_size, (int64_t) hp.n_head});
            layer.attn_k_norm =
                wb.create(ctx_layer, tn(LLM_TENSOR_ATTN_K_NORM, "weight", i), {n_head_size, (int64_t) hp.n_head_kv});
        }
        wb.attention_matrices(i);
        wb.gated_ffn(i, hp.n_ff);
    }
}

} // namespace LLAMA_NS
