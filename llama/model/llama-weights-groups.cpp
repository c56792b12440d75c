// Groups of weights that several architectures' tables create alike.

#include "llama-weights.h"

namespace LLAMA_NS {

// The required flag goes to all three biases: the llama table passes false and may get null
// fields, qwen2moe passes true. The query bias is n_embd long, so this fits layers whose query
// projection is that wide.
void llm_weight_builder::create_qkv_biases(int il, bool required) {
    const auto & hp           = model.hparams;
    struct ggml_context * ctx = ctx_layer[il];
    const LLM_TN names        = tn();
    auto & layer              = model.layers[il];

    layer.bq = create(ctx, names(LLM_TENSOR_ATTN_Q, "bias", il), {(int64_t) hp.n_embd}, required);
    layer.bk = create(ctx, names(LLM_TENSOR_ATTN_K, "bias", il), {(int64_t) hp.n_embd_k_gqa()}, required);
    layer.bv = create(ctx, names(LLM_TENSOR_ATTN_V, "bias", il), {(int64_t) hp.n_embd_v_gqa()}, required);
}

// Takes the width from the caller and creates matrices in the split context alone; a norm in front
// is the caller's job, and olmo has none.
void llm_weight_builder::create_gated_ffn(int il, int64_t n_ff) {
    const int64_t n_embd      = model.hparams.n_embd;
    struct ggml_context * ctx = ctx_layer_split[il];
    const LLM_TN names        = tn();
    auto & layer              = model.layers[il];

    layer.ffn_gate = create(ctx, names(LLM_TENSOR_FFN_GATE, "weight", il), {n_embd, n_ff});
    layer.ffn_down = create(ctx, names(LLM_TENSOR_FFN_DOWN, "weight", il), {n_ff, n_embd});
    layer.ffn_up   = create(ctx, names(LLM_TENSOR_FFN_UP, "weight", il), {n_embd, n_ff});
}

// Unlike the gated group, this reads n_ff from the hyperparameters and needs both layer contexts,
// since the biases go to the plain one.
void llm_weight_builder::create_biased_ffn(int il) {
    const int64_t n_embd = model.hparams.n_embd;
    const int64_t n_ff   = model.hparams.n_ff;
    const LLM_TN names   = tn();
    auto & layer         = model.layers[il];

    layer.ffn_down   = create(ctx_layer_split[il], names(LLM_TENSOR_FFN_DOWN, "weight", il), {n_ff, n_embd});
    layer.ffn_down_b = create(ctx_layer[il], names(LLM_TENSOR_FFN_DOWN, "bias", il), {n_embd});
    layer.ffn_up     = create(ctx_layer_split[il], names(LLM_TENSOR_FFN_UP, "weight", il), {n_embd, n_ff});
    layer.ffn_up_b   = create(ctx_layer[il], names(LLM_TENSOR_FFN_UP, "bias", il), {n_ff});
}

} // namespace LLAMA_NS
