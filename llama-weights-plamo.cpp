// Weights of the plamo architecture: one norm per layer and no biases.

#include "llama-weights.h"

namespace LLAMA_NS {

// Registers the tensors a plamo model needs: token embedding, output norm and a separate output
// matrix, then per layer a norm, the attention matrices and a gated feed-forward block made by the
// builder's helpers.
void llm_create_weights_plamo(llm_weight_builder & wb) {
    const auto & hp       = wb.model.hparams;
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_vocab = hp.n_vocab;
    const LLM_TN tn = wb.tn();
    auto & model    = wb.model;

    model.tok_embd    = wb.create(wb.ctx_input, tn(LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, n_vocab});
    model.output_norm = wb.create(wb.ctx_output, tn(LLM_TENSOR_OUTPUT_NORM, "weight"), {n_embd});
    model.output      = wb.create(wb.ctx_output_split, tn(LLM_TENSOR_OUTPUT, "weight"), {n_embd, n_vocab});

    for (int i = 0; i < (int) hp.n_layer; ++i) {
        // Neither model.layers nor wb.ctx_layer is resized here, so both must already have n_layer
        // entries.
        model.layers[i].attn_norm = wb.create(wb.ctx_layer[i], tn(LLM_TENSOR_ATTN_NORM, "weight", i), {n_embd});
        wb.attention_matrices(i);
        wb.gated_ffn(i, hp.n_ff);
    }
}

} // namespace LLAMA_NS
