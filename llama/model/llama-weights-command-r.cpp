// Weights of the command-r architecture: one norm per layer, per-head Q and
// K norms in models of 64 layers and more, and the token embedding as the
// output matrix.

#include "llama-weights.h"

namespace LLAMA_NS {

void llm_create_weights_command_r(llm_weight_builder & wb) {
    const auto & hp           = wb.model.hparams;
    const int64_t n_head_size = hp.n_embd_head_k;
    const bool qk_norm        = hp.n_layer >= 64;
    const LLM_TN tn = wb.tn();

    wb.create_globals(llm_weight_builder::OUTPUT_TIED);

    for (int i = 0; i < (int) hp.n_layer; ++i) {
        struct ggml_context * ctx_layer = wb.ctx_layer[i];
        auto & layer = wb.model.layers[i];

        layer.attn_norm = wb.create(ctx_layer, tn(LLM_TENSOR_ATTN_NORM, "weight", i), {(int64_t) hp.n_embd});
        if (qk_norm) {
            // one weight row per head
            layer.attn_q_norm =
                wb.create(ctx_layer, tn(LLM_TENSOR_ATTN_Q_NORM, "weight", i), {n_head_size, (int64_t) hp.n_head});
            layer.attn_k_norm =
                wb.create(ctx_layer, tn(LLM_TENSOR_ATTN_K_NORM, "weight", i), {n_head_size, (int64_t) hp.n_head_kv});
        }
        wb.create_attention(i, hp.n_embd);
        wb.create_gated_ffn(i, hp.n_ff);
    }
}

} // namespace LLAMA_NS
