// Weights of the plamo architecture: one norm per layer and no biases.

#include "llama-weights.h"

namespace LLAMA_NS {

void llm_create_weights_plamo(llm_weight_builder & wb) {
    const auto & hp = wb.model.hparams;

    wb.create_globals(llm_weight_builder::OUTPUT_REQUIRED);

    for (int i = 0; i < (int) hp.n_layer; ++i) {
        wb.model.layers[i].attn_norm =
            wb.create(wb.ctx_layer[i], wb.tn()(LLM_TENSOR_ATTN_NORM, "weight", i), {(int64_t) hp.n_embd});
        wb.create_attention(i, hp.n_embd);
        wb.create_gated_ffn(i, hp.n_ff);
    }
}

} // namespace LLAMA_NS
