// Groups of weights that several architectures' tables create alike.

#include "llama-weights.h"

namespace LLAMA_NS {

// Creates tensors that recur across architectures and stores them in the model record, so that an
// architecture's table can call a group in place of its own create lines. The first method serves
// the whole model, the others one layer each time they are called. Layer matrices go to the split
// contexts and layer biases to the plain ones.
void llm_weight_builder::embedding_and_output(bool norm_bias, output_source output) {
    const int64_t n_embd  = model.hparams.n_embd;
    const int64_t n_vocab = model.hparams.n_vocab;
    const LLM_TN names    = tn();

    model.tok_embd    = create(ctx_input, names(LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, n_vocab});
    model.output_norm = create(ctx_output, names(LLM_TENSOR_OUTPUT_NORM, "weight"), {n_embd});
    if (norm_bias) {
        model.output_norm_b = create(ctx_output, names(LLM_TENSOR_OUTPUT_NORM, "bias"), {n_embd});
    }
    // Three cases: OUTPUT_OWN requires the tensor, OUTPUT_TIED skips this lookup, and any other
    // value accepts its absence.
    if (output != OUTPUT_TIED) {
        model.output = create(ctx_output_split, names(LLM_TENSOR_OUTPUT, "weight"), {n_embd, n_vocab},
                              output == OUTPUT_OWN);
    }
    // Covers both the tied case and an optional tensor that was absent; the tied case relies on
    // model.output being null on entry.
    if (model.output == nullptr) {
        model.output = tied_output();
    }
}

void llm_weight_builder::attention_matrices(int il, int64_t n_embd_q) {
    const auto & hp          = model.hparams;
    const int64_t n_embd     = hp.n_embd;
    // K takes V's width here, so this fits only models whose K and V are equally wide.
    const int64_t n_embd_gqa = hp.n_embd_v_gqa();
    struct ggml_context * ctx = ctx_layer_split[il];
    const LLM_TN names        = tn();
    auto & layer              = model.layers[il];

    layer.wq = create(ctx, names(LLM_TENSOR_ATTN_Q, "weight", il), {n_embd, n_embd_q});
    layer.wk = create(ctx, names(LLM_TENSOR_ATTN_K, "weight", il), {n_embd, n_embd_gqa});
    layer.wv = create(ctx, names(LLM_TENSOR_ATTN_V, "weight", il), {n_embd, n_embd_gqa});
    layer.wo = create(ctx, names(LLM_TENSOR_ATTN_OUT, "weight", il), {n_embd_q, n_embd});
}

// bq is n_embd long, so these biases pair with attention_matrices only when its n_embd_q equals
// n_embd.
void llm_weight_builder::qkv_biases(int il, bool required) {
    const auto & hp          = model.hparams;
    const int64_t n_embd     = hp.n_embd;
    const int64_t n_embd_gqa = hp.n_embd_v_gqa();
    struct ggml_context * ctx = ctx_layer[il];
    const LLM_TN names        = tn();
    auto & layer              = model.layers[il];

    layer.bq = create(ctx, names(LLM_TENSOR_ATTN_Q, "bias", il), {n_embd}, required);
    layer.bk = create(ctx, names(LLM_TENSOR_ATTN_K, "bias", il), {n_embd_gqa}, required);
    layer.bv = create(ctx, names(LLM_TENSOR_ATTN_V, "bias", il), {n_embd_gqa}, required);
}

// The caller chooses n_ff, whereas biased_ffn takes it from the hyperparameters.
void llm_weight_builder::gated_ffn(int il, int64_t n_ff) {
    const int64_t n_embd      = model.hparams.n_embd;
    struct ggml_context * ctx = ctx_layer_split[il];
    const LLM_TN names        = tn();
    auto & layer              = model.layers[il];

    layer.ffn_gate = create(ctx, names(LLM_TENSOR_FFN_GATE, "weight", il), {n_embd, n_ff});
    layer.ffn_down = create(ctx, names(LLM_TENSOR_FFN_DOWN, "weight", il), {n_ff, n_embd});
    layer.ffn_up   = create(ctx, names(LLM_TENSOR_FFN_UP, "weight", il), {n_embd, n_ff});
}

void llm_weight_builder::biased_ffn(int il) {
    const int64_t n_embd = model.hparams.n_embd;
    const int64_t n_ff   = model.hparams.n_ff;
    const LLM_TN names   = tn();
    auto & layer         = model.layers[il];

    layer.ffn_down   = create(ctx_layer_split[il], names(LLM_TENSOR_FFN_DOWN, "weight", il), {n_ff, n_embd});
    layer.ffn_down_b = create(ctx_layer[il], names(LLM_TENSOR_FFN_DOWN, "bias", il), {n_embd});
    layer.ffn_up     = create(ctx_layer_split[il], names(LLM_TENSOR_FFN_UP, "weight", il), {n_embd, n_ff});
    // A bias is as long as its matrix's output: n_ff on the way up, n_embd on the way down.
    layer.ffn_up_b   = create(ctx_layer[il], names(LLM_TENSOR_FFN_UP, "bias", il), {n_ff});
}

} // namespace LLAMA_NS
