// Weights of the bidirectional encoders bert and nomic-bert (post-norm
// layers, token-type embeddings, no output head) and of the state-space
// model mamba (no attention: a convolution and a selective scan per layer).

#include "llama-weights.h"

#include <stdexcept>

namespace LLAMA_NS {

// Asks the builder for each tensor by name and shape. Norms and biases go to the plain layer
// context, matrices to the split one. The bert flag picks one of two layouts: separate Q, K and V
// with biases, or a fused projection with a gated feed-forward network.
void llm_create_weights_bert(llm_weight_builder & wb) {
    llama_model & model      = wb.model;
    const auto & hp          = model.hparams;
    const bool bert          = model.arch == LLM_ARCH_BERT;
    const int64_t n_embd     = hp.n_embd;
    const int64_t n_ff       = hp.n_ff;
    const int64_t n_embd_gqa = hp.n_embd_v_gqa();
    const LLM_TN tn          = wb.tn();

    model.tok_embd  = wb.create(wb.ctx_input, tn(LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, (int64_t) hp.n_vocab});
    model.type_embd = wb.create(wb.ctx_input, tn(LLM_TENSOR_TOKEN_TYPES, "weight"), {n_embd, (int64_t) hp.n_vocab_type});
    // The table has one row for each of the n_ctx_train positions, so a later position has no row
    // to look up. For the other architecture pos_embd is left untouched.
    if (bert) {
        model.pos_embd = wb.create(wb.ctx_input, tn(LLM_TENSOR_POS_EMBD, "weight"), {n_embd, (int64_t) hp.n_ctx_train});
    }
    model.tok_norm   = wb.create(wb.ctx_output, tn(LLM_TENSOR_TOKEN_EMBD_NORM, "weight"), {n_embd});
    model.tok_norm_b = wb.create(wb.ctx_output, tn(LLM_TENSOR_TOKEN_EMBD_NORM, "bias"), {n_embd});

    for (int i = 0; i < (int) hp.n_layer; ++i) {
        struct ggml_context * ctx       = wb.ctx_layer[i];
        struct ggml_context * ctx_split = wb.ctx_layer_split[i];
        auto & layer = model.layers[i];
        auto plain   = [&](llm_tensor kind, const char * suffix, int64_t n) {
            return wb.create(ctx, tn(kind, suffix, i), {n});
        };
        // ggml puts the row length first, so n_in is the width of the vector being multiplied and
        // n_out the width of the result.
        auto matrix = [&](llm_tensor kind, int64_t n_in, int64_t n_out) {
            return wb.create(ctx_split, tn(kind, "weight", i), {n_in, n_out});
        };

        if (bert) {
            layer.wq = matrix(LLM_TENSOR_ATTN_Q, n_embd, n_embd);
            layer.bq = plain(LLM_TENSOR_ATTN_Q, "bias", n_embd);
            layer.wk = matrix(LLM_TENSOR_ATTN_K, n_embd, n_embd_gqa);
            layer.bk = plain(LLM_TENSOR_ATTN_K, "bias", n_embd_gqa);
            layer.wv = matrix(LLM_TENSOR_ATTN_V, n_embd, n_embd_gqa);
            layer.bv = plain(LLM_TENSOR_ATTN_V, "bias", n_embd_gqa);
        } else {
            // One matrix yields query, key and value side by side: n_embd 768 and n_embd_gqa 768
            // give 768 + 2 * 768 = 2304 rows. Code that splits the result has to use the same
            // widths.
            layer.wqkv = matrix(LLM_TENSOR_ATTN_QKV, n_embd, n_embd + 2 * n_embd_gqa);
        }
        layer.wo              = matrix(LLM_TENSOR_ATTN_OUT, n_embd, n_embd);
        layer.attn_out_norm   = plain(LLM_TENSOR_ATTN_OUT_NORM, "weight", n_embd);
        layer.attn_out_norm_b = plain(LLM_TENSOR_ATTN_OUT_NORM, "bias", n_embd);
        layer.ffn_up          = matrix(LLM_TENSOR_FFN_UP, n_embd, n_ff);
        layer.ffn_down        = matrix(LLM_TENSOR_FFN_DOWN, n_ff, n_embd);
        if (bert) {
            layer.bo         = plain(LLM_TENSOR_ATTN_OUT, "bias", n_embd);
            layer.ffn_up_b   = plain(LLM_TENSOR_FFN_UP, "bias", n_ff);
            layer.ffn_down_b = plain(LLM_TENSOR_FFN_DOWN, "bias", n_embd);
        } else {
            // The gate has the shape of ffn_up because the two results are multiplied element by
            // element.
            layer.ffn_gate = matrix(LLM_TENSOR_FFN_GATE, n_embd, n_ff);
        }
        layer.layer_out_norm   = plain(LLM_TENSOR_LAYER_OUT_NORM, "weight", n_embd);
        layer.layer_out_norm_b = plain(LLM_TENSOR_LAYER_OUT_NORM, "bias", n_embd);
    }
}

// Both size checks come before the first tensor is created, so a model with unusable dimensions
// ends in an exception and not in a partly filled table.
void llm_create_weights_mamba(llm_weight_builder & wb) {
    llama_model & model     = wb.model;
    const auto & hp         = model.hparams;
    const int64_t n_embd    = hp.n_embd;
    const int64_t d_conv    = hp.ssm_d_conv;
    const int64_t d_inner   = hp.ssm_d_inner;
    const int64_t d_state   = hp.ssm_d_state;
    const int64_t dt_rank   = hp.ssm_dt_rank;
    const LLM_TN tn         = wb.tn();

    // the layer splits its input projection into two halves of d_inner, and
    // the convolution keeps the last d_conv - 1 inputs as its state
    if (2 * n_embd != d_inner) {
        // With n_embd 768, d_inner has to be 1536. The message names the condition that must hold,
        // then the actual values.
        throw std::runtime_error(llama_format_string("2 * n_embd == d_inner (n_embd %lld, d_inner %lld)",
                                                     (long long) n_embd, (long long) d_inner));
    }
    if (d_conv == 0) {
        throw std::runtime_error("ssm_d_conv > 0 (the convolution needs a kernel)");
    }

    model.tok_embd    = wb.create(wb.ctx_input, tn(LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, (int64_t) hp.n_vocab});
    model.output_norm = wb.create(wb.ctx_output, tn(LLM_TENSOR_OUTPUT_NORM, "weight"), {n_embd});
    // The false lets a file omit this matrix; the null result then selects the token embedding
    // below.
    model.output = wb.create(wb.ctx_output_split, tn(LLM_TENSOR_OUTPUT, "weight"), {n_embd, (int64_t) hp.n_vocab},
                             false);
    if (model.output == nullptr) {
        model.output = wb.tied_output(wb.ctx_output_split);
    }

    for (int i = 0; i < (int) hp.n_layer; ++i) {
        struct ggml_context * ctx       = wb.ctx_layer[i];
        struct ggml_context * ctx_split = wb.ctx_layer_split[i];
        auto & layer = model.layers[i];

        layer.attn_norm    = wb.create(ctx, tn(LLM_TENSOR_ATTN_NORM, "weight", i), {n_embd});
        // With d_inner 1536 this has 3072 rows, 1536 for each half of the split.
        layer.ssm_in       = wb.create(ctx_split, tn(LLM_TENSOR_SSM_IN, "weight", i), {n_embd, 2 * d_inner});
        // One kernel of d_conv values per inner channel, so each channel is convolved on its own.
        layer.ssm_conv1d   = wb.create(ctx_split, tn(LLM_TENSOR_SSM_CONV1D, "weight", i), {d_conv, d_inner});
        layer.ssm_conv1d_b = wb.create(ctx, tn(LLM_TENSOR_SSM_CONV1D, "bias", i), {d_inner});
        // Holds the low-rank time step and the two d_state-wide scan inputs in one result: dt_rank
        // 48 and d_state 16 give 48 + 2 * 16 = 80 rows.
        layer.ssm_x        = wb.create(ctx_split, tn(LLM_TENSOR_SSM_X, "weight", i), {d_inner, dt_rank + 2 * d_state});
        layer.ssm_dt       = wb.create(ctx_split, tn(LLM_TENSOR_SSM_DT, "weight", i), {dt_rank, d_inner});
        layer.ssm_dt_b     = wb.create(ctx, tn(LLM_TENSOR_SSM_DT, "bias", i), {d_inner});
        // no suffix: the bare pattern with the layer index
        layer.ssm_a        = wb.create(ctx_split, tn(LLM_TENSOR_SSM_A, i), {d_state, d_inner});
        // One value per inner channel makes this a vector, hence the plain context, while the
        // matrix ssm_a uses the split one.
        layer.ssm_d        = wb.create(ctx, tn(LLM_TENSOR_SSM_D, i), {d_inner});
        layer.ssm_out      = wb.create(ctx_split, tn(LLM_TENSOR_SSM_OUT, "weight", i), {d_inner, n_embd});
    }
}

} // namespace LLAMA_NS
