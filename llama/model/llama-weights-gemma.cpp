// Weights of the gemma architecture: attention n_embd_head_k x n_head wide,
// which need not be n_embd, and the token embedding as the output matrix.

#include "llama-weights.h"

namespace LLAMA_NS {

void llm_create_weights_gemma(llm_weight_builder & wb) {
    const auto & hp      = wb.model.hparams;
    const int64_t n_embd = hp.n_embd;
    const int64_t n_ff   = hp.n_ff;
    const LLM_TN tn = wb.tn();

    wb.create_globals(llm_weight_builder::OUTPUT_TIED);

    for (int i = 0; i < (int) hp.n_layer; ++i) {
        struct ggml_context * ctx_layer = wb.ctx_layer[i];
        struct ggml_context * ctx_split = wb.ctx_layer_split[i];
        auto & layer = wb.model.layers[i];

        layer.attn_norm = wb.create(ctx_layer, tn(LLM_TENSOR_ATTN_NORM, "weight", i), {n_embd});
        wb.create_attention(i, (int64_t) hp.n_embd_head_k * hp.n_head);

        // gate, up, down
        layer.ffn_norm = wb.create(ctx_layer, tn(LLM_TENSOR_FFN_NORM, "weight", i), {n_embd});
        layer.ffn_gate = wb.create(ctx_split, tn(LLM_TENSOR_FFN_GATE, "weight", i), {n_embd, n_ff});
        layer.ffn_up   = wb.create(ctx_split, tn(LLM_TENSOR_FFN_UP, "weight", i), {n_embd, n_ff});
        layer.ffn_down = wb.create(ctx_split, tn(LLM_TENSOR_FFN_DOWN, "weight", i), {n_ff, n_embd});
    }
}

} // namespace LLAMA_NS
