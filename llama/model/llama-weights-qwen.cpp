// Weights of the qwen architectures: qwen with a fused QKV projection and a
// feed-forward block half as wide as its n_ff; qwen2 with Q, K and V biases
// and an output matrix that may fall back to the token embedding.

#include "llama-weights.h"

namespace LLAMA_NS {

void llm_create_weights_qwen(llm_weight_builder & wb) {
    const auto & hp      = wb.model.hparams;
    const int64_t n_embd = hp.n_embd;
    const bool qwen      = wb.model.arch == LLM_ARCH_QWEN;
    const LLM_TN tn = wb.tn();
    auto & model    = wb.model;

    wb.create_globals(qwen ? llm_weight_builder::OUTPUT_REQUIRED : llm_weight_builder::OUTPUT_OPTIONAL);

    for (int i = 0; i < (int) hp.n_layer; ++i) {
        struct ggml_context * ctx_layer = wb.ctx_layer[i];
        struct ggml_context * ctx_split = wb.ctx_layer_split[i];
        auto & layer = model.layers[i];

        layer.attn_norm = wb.create(ctx_layer, tn(LLM_TENSOR_ATTN_NORM, "weight", i), {n_embd});
        if (qwen) {
            layer.wqkv = wb.create(ctx_split, tn(LLM_TENSOR_ATTN_QKV, "weight", i), {n_embd, 3 * n_embd});
            layer.bqkv = wb.create(ctx_layer, tn(LLM_TENSOR_ATTN_QKV, "bias", i), {3 * n_embd});
            layer.wo   = wb.create(ctx_split, tn(LLM_TENSOR_ATTN_OUT, "weight", i), {n_embd, n_embd});
        } else {
            wb.create_attention(i, n_embd);
            wb.create_qkv_biases(i, true);
        }
        layer.ffn_norm = wb.create(ctx_layer, tn(LLM_TENSOR_FFN_NORM, "weight", i), {n_embd});
        // qwen's n_ff counts the gate and up widths together
        wb.create_gated_ffn(i, qwen ? hp.n_ff / 2 : hp.n_ff);
    }
}

} // namespace LLAMA_NS
