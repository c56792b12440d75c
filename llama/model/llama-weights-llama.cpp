// Weights of the LLaMA family: llama, refact and minicpm (dense or
// mixture-of-experts feed-forward, optional attention biases, an output
// matrix that may fall back to the token embedding), and the plainer table
// of baichuan, xverse, internlm2 and orion (with orion's norm biases).

#include "llama-weights.h"

namespace LLAMA_NS {

void llm_create_weights_llama(llm_weight_builder & wb) {
    const auto & hp      = wb.model.hparams;
    const int64_t n_embd = hp.n_embd;
    const LLM_TN tn = wb.tn();

    // minicpm multiplies by the token embedding itself
    wb.create_globals(wb.model.arch == LLM_ARCH_MINICPM ? llm_weight_builder::OUTPUT_NONE
                                                        : llm_weight_builder::OUTPUT_OPTIONAL);

    for (int i = 0; i < (int) hp.n_layer; ++i) {
        struct ggml_context * ctx_layer = wb.ctx_layer[i];
        auto & layer = wb.model.layers[i];

        layer.attn_norm = wb.create(ctx_layer, tn(LLM_TENSOR_ATTN_NORM, "weight", i), {n_embd});

        wb.create_attention(i, n_embd);
        wb.create_qkv_biases(i, false);
        layer.bo = wb.create(ctx_layer, tn(LLM_TENSOR_ATTN_OUT, "bias", i), {n_embd}, false);

        layer.ffn_norm = wb.create(ctx_layer, tn(LLM_TENSOR_FFN_NORM, "weight", i), {n_embd});

        if (hp.n_expert == 0) {
            wb.create_gated_ffn(i, hp.n_ff);
        } else {
            wb.create_experts(i, hp.n_ff, true);
        }
    }
}

void llm_create_weights_baichuan(llm_weight_builder & wb) {
    const auto & hp      = wb.model.hparams;
    const int64_t n_embd = hp.n_embd;
    const LLM_TN tn = wb.tn();
    // orion's norms are layer norms with a bias after each weight
    const bool norm_bias = wb.model.arch == LLM_ARCH_ORION;

    wb.create_globals(llm_weight_builder::OUTPUT_REQUIRED, norm_bias);

    for (int i = 0; i < (int) hp.n_layer; ++i) {
        struct ggml_context * ctx_layer = wb.ctx_layer[i];
        auto & layer = wb.model.layers[i];

        layer.attn_norm = wb.create(ctx_layer, tn(LLM_TENSOR_ATTN_NORM, "weight", i), {n_embd});
        if (norm_bias) {
            layer.attn_norm_b = wb.create(ctx_layer, tn(LLM_TENSOR_ATTN_NORM, "bias", i), {n_embd});
        }

        wb.create_attention(i, n_embd);

        layer.ffn_norm = wb.create(ctx_layer, tn(LLM_TENSOR_FFN_NORM, "weight", i), {n_embd});
        if (norm_bias) {
            layer.ffn_norm_b = wb.create(ctx_layer, tn(LLM_TENSOR_FFN_NORM, "bias", i), {n_embd});
        }

        wb.create_gated_ffn(i, hp.n_ff);
    }
}

} // namespace LLAMA_NS
