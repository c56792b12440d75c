// Weights of the phi2 architecture: biases on every projection and on the
// output, and per layer either a fused QKV projection or three separate
// ones.

#include "llama-weights.h"

#include <stdexcept>

namespace LLAMA_NS {

// Creates the globals and then each layer's tensors through the builder, letting the file decide
// the attention layout. The fused matrix is asked for as optional, and its absence sends that
// layer to three separate matrices with their biases. The choice is made anew for each layer, so
// nothing carries over from one to the next.
void llm_create_weights_phi2(llm_weight_builder & wb) {
    const auto & hp          = wb.model.hparams;
    const int64_t n_embd     = hp.n_embd;
    const int64_t n_vocab    = hp.n_vocab;
    const int64_t n_embd_gqa = hp.n_embd_v_gqa();
    const LLM_TN tn = wb.tn();
    auto & model    = wb.model;

    wb.create_globals(llm_weight_builder::OUTPUT_REQUIRED, true);
    // create_globals makes the output matrix and the norm's bias but has no option for a bias on
    // the output itself, so it is added here, one value per vocabulary entry.
    model.output_b = wb.create(wb.ctx_output, tn(LLM_TENSOR_OUTPUT, "bias"), {n_vocab});

    for (int i = 0; i < (int) hp.n_layer; ++i) {
        struct ggml_context * ctx_layer = wb.ctx_layer[i];
        struct ggml_context * ctx_split = wb.ctx_layer_split[i];
        auto & layer = model.layers[i];

        layer.attn_norm   = wb.create(ctx_layer, tn(LLM_TENSOR_ATTN_NORM, "weight", i), {n_embd});
        layer.attn_norm_b = wb.create(ctx_layer, tn(LLM_TENSOR_ATTN_NORM, "bias", i), {n_embd});

        const std::string qkv_name = tn(LLM_TENSOR_ATTN_QKV, "weight", i);
        // Passing false lets a missing tensor come back as null instead of failing, and that null
        // is what selects the layout below.
        layer.wqkv = wb.create(ctx_split, qkv_name, {n_embd, n_embd + 2 * n_embd_gqa}, false);
        // Optional too, since a layer with separate matrices has no fused bias; the else branch
        // below makes it required again once the fused weight exists.
        layer.bqkv = wb.create(ctx_layer, tn(LLM_TENSOR_ATTN_QKV, "bias", i), {n_embd + 2 * n_embd_gqa}, false);
        if (layer.wqkv == nullptr) {
            // Q is n_embd wide while K and V are n_embd_gqa wide, which is smaller when heads
            // share keys and values. The widths add up to that of the fused matrix.
            layer.wq = wb.create(ctx_split, tn(LLM_TENSOR_ATTN_Q, "weight", i), {n_embd, n_embd});
            layer.bq = wb.create(ctx_layer, tn(LLM_TENSOR_ATTN_Q, "bias", i), {n_embd});
            layer.wk = wb.create(ctx_split, tn(LLM_TENSOR_ATTN_K, "weight", i), {n_embd, n_embd_gqa});
            layer.bk = wb.create(ctx_layer, tn(LLM_TENSOR_ATTN_K, "bias", i), {n_embd_gqa});
            layer.wv = wb.create(ctx_split, tn(LLM_TENSOR_ATTN_V, "weight", i), {n_embd, n_embd_gqa});
            layer.bv = wb.create(ctx_layer, tn(LLM_TENSOR_ATTN_V, "bias", i), {n_embd_gqa});
        } else if (layer.bqkv == nullptr) {
            // the graph adds the fused bias whenever the fused weight is there
            throw std::runtime_error(llama_format_string("tensor '%s' not found: it is required with '%s'",
                                                         tn(LLM_TENSOR_ATTN_QKV, "bias", i).c_str(),
                                                         qkv_name.c_str()));
        }

        layer.wo = wb.create(ctx_split, tn(LLM_TENSOR_ATTN_OUT, "weight", i), {n_embd, n_embd});
        layer.bo = wb.create(ctx_layer, tn(LLM_TENSOR_ATTN_OUT, "bias", i), {n_embd});

        wb.create_biased_ffn(i);
    }
}

} // namespace LLAMA_NS
