// Weights of the gemma architecture: attention n_embd_head_k x n_head wide,
// which need not be n_embd, and the token embedding as the output matrix.

#include "llama-weights.h"

namespace LLAMA_NS {

// Creates the model's tensors and sorts them by context: the embedding in the input one, the
// output norm in the output one, each layer's norms in its layer context and its matrices in the
// split one. Shapes come from the hyperparameters, a matrix giving its input width first and its
// output width second, as ggml_mul_mat expects.
void llm_create_weights_gemma(llm_weight_builder & wb) {
    const auto & hp         = wb.model.hparams;
    const int64_t n_embd    = hp.n_embd;
    const int64_t n_vocab   = hp.n_vocab;
    const int64_t n_ff      = hp.n_ff;
    // With 16 heads of 256 values Q is 4096 wide even if n_embd is 3072; the cast makes the
    // product 64-bit.
    const int64_t n_embd_q  = (int64_t) hp.n_embd_head_k * hp.n_head;
    const int64_t n_embd_k  = hp.n_embd_k_gqa();
    const int64_t n_embd_v  = hp.n_embd_v_gqa();
    const LLM_TN tn = wb.tn();
    auto & model    = wb.model;

    model.tok_embd    = wb.create(wb.ctx_input, tn(LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, n_vocab});
    model.output_norm = wb.create(wb.ctx_output, tn(LLM_TENSOR_OUTPUT_NORM, "weight"), {n_embd});
    model.output      = wb.tied_output();

    for (int i = 0; i < (int) hp.n_layer; ++i) {
        struct ggml_context * ctx_layer = wb.ctx_layer[i];
        struct ggml_context * ctx_split = wb.ctx_layer_split[i];
        auto & layer = model.layers[i];

        layer.attn_norm = wb.create(ctx_layer, tn(LLM_TENSOR_ATTN_NORM, "weight", i), {n_embd});

        layer.wq = wb.create(ctx_split, tn(LLM_TENSOR_ATTN_Q, "weight", i), {n_embd, n_embd_q});
        layer.wk = wb.create(ctx_split, tn(LLM_TENSOR_ATTN_K, "weight", i), {n_embd, n_embd_k});
        layer.wv = wb.create(ctx_split, tn(LLM_TENSOR_ATTN_V, "weight", i), {n_embd, n_embd_v});
        // Takes the joined heads from n_embd_q back to n_embd, so that the result can be added to
        // the layer's input.
        layer.wo = wb.create(ctx_split, tn(LLM_TENSOR_ATTN_OUT, "weight", i), {n_embd_q, n_embd});

        layer.ffn_norm = wb.create(ctx_layer, tn(LLM_TENSOR_FFN_NORM, "weight", i), {n_embd});
        layer.ffn_gate = wb.create(ctx_split, tn(LLM_TENSOR_FFN_GATE, "weight", i), {n_embd, n_ff});
        layer.ffn_up   = wb.create(ctx_split, tn(LLM_TENSOR_FFN_UP, "weight", i), {n_embd, n_ff});
        layer.ffn_down = wb.create(ctx_split, tn(LLM_TENSOR_FFN_DOWN, "weight", i), {n_ff, n_embd});
    }
}

} // namespace LLAMA_NS
