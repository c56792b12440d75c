// Weights of the stablelm architecture: norms with biases, optional Q, K and
// V biases, optional per-head Q and K norms, and an optional FFN norm (a
// layer without one is a parallel block).

#include "llama-weights.h"

namespace LLAMA_NS {

// Creates the globals, then for each layer the attention norm, the attention matrices, the
// optional extras and a gated feed-forward block. Optional tensors are asked for with required set
// to false, and a null pointer left in the layer records that the file has none.
void llm_create_weights_stablelm(llm_weight_builder & wb) {
    const auto & hp       = wb.model.hparams;
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_vocab = hp.n_vocab;
    const int64_t n_head_size = hp.n_embd_head_k;
    const LLM_TN tn = wb.tn();
    auto & model    = wb.model;

    // These are the four tensors create_globals would make with OUTPUT_REQUIRED and a norm bias,
    // except that the bias is created before the weight here.
    model.tok_embd      = wb.create(wb.ctx_input, tn(LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, n_vocab});
    model.output_norm_b = wb.create(wb.ctx_output, tn(LLM_TENSOR_OUTPUT_NORM, "bias"), {n_embd});
    model.output_norm   = wb.create(wb.ctx_output, tn(LLM_TENSOR_OUTPUT_NORM, "weight"), {n_embd});
    model.output        = wb.create(wb.ctx_output_split, tn(LLM_TENSOR_OUTPUT, "weight"), {n_embd, n_vocab});

    for (int i = 0; i < (int) hp.n_layer; ++i) {
        struct ggml_context * ctx_layer = wb.ctx_layer[i];
        auto & layer = model.layers[i];

        layer.attn_norm   = wb.create(ctx_layer, tn(LLM_TENSOR_ATTN_NORM, "weight", i), {n_embd});
        layer.attn_norm_b = wb.create(ctx_layer, tn(LLM_TENSOR_ATTN_NORM, "bias", i), {n_embd});

        wb.create_attention(i, n_embd);
        // False makes the Q, K and V biases optional; the qwen2 table passes true to the same
        // helper.
        wb.create_qkv_biases(i, false);

        // The norm has one row of n_head_size values per head, so Q counts n_head rows and K
        // n_head_kv. With a head size of 64, 32 heads and 8 key-value heads, the shapes are 64 x
        // 32 and 64 x 8.
        layer.attn_q_norm = wb.create(ctx_layer, tn(LLM_TENSOR_ATTN_Q_NORM, "weight", i),
                                      {n_head_size, (int64_t) hp.n_head}, false);
        layer.attn_k_norm = wb.create(ctx_layer, tn(LLM_TENSOR_ATTN_K_NORM, "weight", i),
                                      {n_head_size, (int64_t) hp.n_head_kv}, false);

        layer.ffn_norm   = wb.create(ctx_layer, tn(LLM_TENSOR_FFN_NORM, "weight", i), {n_embd}, false);
        layer.ffn_norm_b = wb.create(ctx_layer, tn(LLM_TENSOR_FFN_NORM, "bias", i), {n_embd}, false);

        wb.create_gated_ffn(i, hp.n_ff);
    }
}

} // namespace LLAMA_NS
