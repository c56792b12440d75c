// Weights of the olmo architecture: no norm weights at all, and an output
// matrix that may fall back to the token embedding.

#include "llama-weights.h"

namespace LLAMA_NS {

void llm_create_weights_olmo(llm_weight_builder & wb) {
    const auto & hp       = wb.model.hparams;
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_vocab = hp.n_vocab;
    auto & model          = wb.model;

    model.tok_embd = wb.create(wb.ctx_input, wb.tn()(LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, n_vocab});
    model.output   = wb.create(wb.ctx_output_split, wb.tn()(LLM_TENSOR_OUTPUT, "weight"), {n_embd, n_vocab}, false);
    if (model.output == nullptr) {
        model.output = wb.tied_output();
    }

    // only the layer matrix contexts
    for (int i = 0; i < (int) hp.n_layer; ++i) {
        wb.create_attention(i, n_embd);
        wb.create_gated_ffn(i, hp.n_ff);
    }
}

} // namespace LLAMA_NS
