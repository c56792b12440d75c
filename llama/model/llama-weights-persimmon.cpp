// Weights of the persimmon architecture: a fused QKV projection, biases on
// every projection and norm, and Q and K norms of a fixed 64 values shared
// by every head.

#include "llama-weights.h"

namespace LLAMA_NS {

// Fills in the model's tensor pointers, the globals first and then one pass per layer, working
// through the builder that also supplies the contexts. Matrices go to a layer's split context,
// norms and biases to its plain one. The direct create calls leave out the last argument, so the
// tensors they ask for are required.
void llm_create_weights_persimmon(llm_weight_builder & wb) {
    const auto & hp          = wb.model.hparams;
    const int64_t n_embd     = hp.n_embd;
    const int64_t n_embd_gqa = hp.n_embd_v_gqa();
    const int64_t n_qk_norm  = 64; // whatever the head size
    const LLM_TN tn = wb.tn();
    auto & model    = wb.model;

    wb.create_globals(llm_weight_builder::OUTPUT_REQUIRED, true);

    for (int i = 0; i < (int) hp.n_layer; ++i) {
        struct ggml_context * ctx_layer = wb.ctx_layer[i];
        struct ggml_context * ctx_split = wb.ctx_layer_split[i];
        auto & layer = model.layers[i];

        layer.attn_norm   = wb.create(ctx_layer, tn(LLM_TENSOR_ATTN_NORM, "weight", i), {n_embd});
        layer.attn_norm_b = wb.create(ctx_layer, tn(LLM_TENSOR_ATTN_NORM, "bias", i), {n_embd});
        // One matrix yields Q, K and V together: n_embd outputs for Q and n_embd_gqa for K and for
        // V. With n_embd 4096 and n_embd_gqa 1024 that is 4096 + 2 * 1024 = 6144 outputs, and the
        // bias below must have the same length.
        layer.wqkv = wb.create(ctx_split, tn(LLM_TENSOR_ATTN_QKV, "weight", i), {n_embd, n_embd + 2 * n_embd_gqa});
        layer.bqkv = wb.create(ctx_layer, tn(LLM_TENSOR_ATTN_QKV, "bias", i), {n_embd + 2 * n_embd_gqa});
        layer.wo   = wb.create(ctx_split, tn(LLM_TENSOR_ATTN_OUT, "weight", i), {n_embd, n_embd});
        layer.bo   = wb.create(ctx_layer, tn(LLM_TENSOR_ATTN_OUT, "bias", i), {n_embd});

        wb.create_biased_ffn(i);

        layer.ffn_norm   = wb.create(ctx_layer, tn(LLM_TENSOR_FFN_NORM, "weight", i), {n_embd});
        layer.ffn_norm_b = wb.create(ctx_layer, tn(LLM_TENSOR_FFN_NORM, "bias", i), {n_embd});

        layer.attn_q_norm   = wb.create(ctx_layer, tn(LLM_TENSOR_ATTN_Q_NORM, "weight", i), {n_qk_norm});
        layer.attn_q_norm_b = wb.create(ctx_layer, tn(LLM_TENSOR_ATTN_Q_NORM, "bias", i), {n_qk_norm});
        layer.attn_k_norm   = wb.create(ctx_layer, tn(LLM_TENSOR_ATTN_K_NORM, "weight", i), {n_qk_norm});
        layer.attn_k_norm_b = wb.create(ctx_layer, tn(LLM_TENSOR_ATTN_K_NORM, "bias", i), {n_qk_norm});
    }
}

} // namespace LLAMA_NS
