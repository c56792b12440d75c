// Weights of the llama, refact and minicpm architectures: dense or
// mixture-of-experts feed-forward, optional attention biases, and an output
// matrix that may fall back to the token embedding.

#include "llama-weights.h"

namespace LLAMA_NS {

// Creates the tensors for three architectures in one table; the hyperparameters and the optional
// tensors that turn up settle the model's final form. The whole-model tensors come first, then
// each layer gets its norms, its attention matrices and one of two feed-forward forms. A false
// last argument to create marks a tensor that may be absent, in which case null comes back for the
// code to test.
void llm_create_weights_llama(llm_weight_builder & wb) {
    const auto & hp        = wb.model.hparams;
    const int64_t n_embd   = hp.n_embd;
    const int64_t n_vocab  = hp.n_vocab;
    const int64_t n_ff     = hp.n_ff;
    const int64_t n_expert = hp.n_expert;
    const int64_t n_embd_k_gqa = hp.n_embd_k_gqa();
    const LLM_TN tn = wb.tn();
    auto & model    = wb.model;

    model.tok_embd    = wb.create(wb.ctx_input, tn(LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, n_vocab});
    model.output_norm = wb.create(wb.ctx_output, tn(LLM_TENSOR_OUTPUT_NORM, "weight"), {n_embd});
    // minicpm multiplies by the token embedding itself
    if (model.arch != LLM_ARCH_MINICPM) {
        // Absence is allowed here because the token embedding can take over as the output matrix.
        model.output = wb.create(wb.ctx_output_split, tn(LLM_TENSOR_OUTPUT, "weight"), {n_embd, n_vocab}, false);
        if (model.output == nullptr) {
            model.output = wb.tied_output();
        }
    }

    for (int i = 0; i < (int) hp.n_layer; ++i) {
        struct ggml_context * ctx_layer = wb.ctx_layer[i];
        struct ggml_context * ctx_split = wb.ctx_layer_split[i];
        auto & layer = model.layers[i];

        layer.attn_norm = wb.create(ctx_layer, tn(LLM_TENSOR_ATTN_NORM, "weight", i), {n_embd});

        layer.wq = wb.create(ctx_split, tn(LLM_TENSOR_ATTN_Q, "weight", i), {n_embd, n_embd});
        // K and V share one width, which is below n_embd when heads are grouped: 8 K heads of 128
        // values give 1024 beside an n_embd of 4096.
        layer.wk = wb.create(ctx_split, tn(LLM_TENSOR_ATTN_K, "weight", i), {n_embd, n_embd_k_gqa});
        layer.wv = wb.create(ctx_split, tn(LLM_TENSOR_ATTN_V, "weight", i), {n_embd, n_embd_k_gqa});
        layer.wo = wb.create(ctx_split, tn(LLM_TENSOR_ATTN_OUT, "weight", i), {n_embd, n_embd});

        // Each bias is optional by itself, so finding one does not make the others required.
        layer.bq = wb.create(ctx_layer, tn(LLM_TENSOR_ATTN_Q, "bias", i), {n_embd}, false);
        layer.bk = wb.create(ctx_layer, tn(LLM_TENSOR_ATTN_K, "bias", i), {n_embd_k_gqa}, false);
        layer.bv = wb.create(ctx_layer, tn(LLM_TENSOR_ATTN_V, "bias", i), {n_embd_k_gqa}, false);
        layer.bo = wb.create(ctx_layer, tn(LLM_TENSOR_ATTN_OUT, "bias", i), {n_embd}, false);

        layer.ffn_norm = wb.create(ctx_layer, tn(LLM_TENSOR_FFN_NORM, "weight", i), {n_embd});

        if (n_expert == 0) {
            layer.ffn_gate = wb.create(ctx_split, tn(LLM_TENSOR_FFN_GATE, "weight", i), {n_embd, n_ff});
            layer.ffn_down = wb.create(ctx_split, tn(LLM_TENSOR_FFN_DOWN, "weight", i), {n_ff, n_embd});
            layer.ffn_up   = wb.create(ctx_split, tn(LLM_TENSOR_FFN_UP, "weight", i), {n_embd, n_ff});
        } else {
            // Scores the experts: n_embd values in and one value per expert out, so 8 experts give
            // 8 scores per token.
            layer.ffn_gate_inp = wb.create(ctx_layer, tn(LLM_TENSOR_FFN_GATE_INP, "weight", i), {n_embd, n_expert});

            // The gate tensor decides the storage form: if the stacked one is there, the stacked
            // down and up tensors are created without the optional flag, so they must be there
            // too.
            layer.ffn_gate_exps =
                wb.create(ctx_split, tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", i), {n_embd, n_ff, n_expert}, false);
            if (layer.ffn_gate_exps != nullptr) {
                layer.ffn_down_exps =
                    wb.create(ctx_split, tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", i), {n_ff, n_embd, n_expert});
                layer.ffn_up_exps =
                    wb.create(ctx_split, tn(LLM_TENSOR_FFN_UP_EXPS, "weight", i), {n_embd, n_ff, n_expert});
            } else {
                // one tensor per expert in the file
                wb.merge_experts(i);
            }
        }
    }
}

} // namespace LLAMA_NS
