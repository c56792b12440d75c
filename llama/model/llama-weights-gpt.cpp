// Weights of the GPT-style architectures: falcon, gpt2, starcoder, codeshell,
// starcoder2, bloom and mpt. Fused or separate attention projections, a
// two-matrix feed-forward network, layer norms with biases; mpt makes most
// of them optional.

#include "llama-weights.h"

namespace LLAMA_NS {

// Creates the global tensors, then one of three layer layouts. Falcon and starcoder2 each fill
// their own and leave the iteration early; every other architecture runs on to the shared fused
// layout at the end, where mpt also gets its optional extras. Architecture differences are
// expressed through the flags below and the required argument, so an absent optional tensor shows
// up as a null field.
void llm_create_weights_gpt(llm_weight_builder & wb) {
    llama_model & model        = wb.model;
    const auto & hp            = model.hparams;
    const llm_arch arch        = model.arch;
    const int64_t n_embd       = hp.n_embd;
    const int64_t n_vocab      = hp.n_vocab;
    const int64_t n_ff         = hp.n_ff;
    const int64_t n_embd_gqa   = hp.n_embd_v_gqa();
    const int64_t n_ctx_train  = hp.n_ctx_train;
    const LLM_TN tn            = wb.tn();

    const bool falcon     = arch == LLM_ARCH_FALCON;
    const bool mpt        = arch == LLM_ARCH_MPT;
    const bool starcoder2 = arch == LLM_ARCH_STARCODER2;
    // mpt's biases, position table and output norm bias may be absent
    const bool bias_required = !mpt;

    model.tok_embd = wb.create(wb.ctx_input, tn(LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, n_vocab});
    if (arch == LLM_ARCH_GPT2 || arch == LLM_ARCH_STARCODER || mpt) {
        // The table is mandatory for gpt2 and starcoder. An mpt file may lack it, which leaves
        // pos_embd null, so users of the field have to test it.
        model.pos_embd = wb.create(wb.ctx_input, tn(LLM_TENSOR_POS_EMBD, "weight"), {n_embd, n_ctx_train}, !mpt);
    }
    if (arch == LLM_ARCH_BLOOM) {
        model.tok_norm   = wb.create(wb.ctx_output, tn(LLM_TENSOR_TOKEN_EMBD_NORM, "weight"), {n_embd});
        model.tok_norm_b = wb.create(wb.ctx_output, tn(LLM_TENSOR_TOKEN_EMBD_NORM, "bias"), {n_embd});
    }
    model.output_norm   = wb.create(wb.ctx_output, tn(LLM_TENSOR_OUTPUT_NORM, "weight"), {n_embd});
    model.output_norm_b = wb.create(wb.ctx_output, tn(LLM_TENSOR_OUTPUT_NORM, "bias"), {n_embd}, bias_required);
    // For the other architectures the output matrix is required, so the fallback below serves
    // these three.
    const bool tied_allowed = falcon || mpt || starcoder2;
    model.output = wb.create(wb.ctx_output_split, tn(LLM_TENSOR_OUTPUT, "weight"), {n_embd, n_vocab}, !tied_allowed);
    if (model.output == nullptr) {
        // The context passed here decides where the reused embedding is placed: starcoder2 uses
        // the plain output context, falcon and mpt the one for matrices.
        model.output = wb.tied_output(starcoder2 ? wb.ctx_output : wb.ctx_output_split);
    }

    for (int i = 0; i < (int) hp.n_layer; ++i) {
        struct ggml_context * ctx       = wb.ctx_layer[i];
        struct ggml_context * ctx_split = wb.ctx_layer_split[i];
        auto & layer = model.layers[i];
        // Norms and biases can be optional through the last argument; the matrix helper has no
        // such argument, so an optional matrix would need a direct call to create.
        auto plain   = [&](llm_tensor kind, const char * suffix, int64_t n, bool required = true) {
            return wb.create(ctx, tn(kind, suffix, i), {n}, required);
        };
        auto matrix = [&](llm_tensor kind, int64_t n_in, int64_t n_out) {
            return wb.create(ctx_split, tn(kind, "weight", i), {n_in, n_out});
        };

        layer.attn_norm   = plain(LLM_TENSOR_ATTN_NORM, "weight", n_embd);
        layer.attn_norm_b = plain(LLM_TENSOR_ATTN_NORM, "bias", n_embd, bias_required);

        if (falcon) {
            // Both tensors of the second norm may be absent, and they are requested independently
            // of each other.
            layer.attn_norm_2   = plain(LLM_TENSOR_ATTN_NORM_2, "weight", n_embd, false);
            layer.attn_norm_2_b = plain(LLM_TENSOR_ATTN_NORM_2, "bias", n_embd, false);
            // With n_embd 4544 and n_embd_gqa 64 the fused result is 4544 + 2 * 64 = 4672 wide:
            // the full query, then a much narrower key and value.
            layer.wqkv     = matrix(LLM_TENSOR_ATTN_QKV, n_embd, n_embd + 2 * n_embd_gqa);
            layer.wo       = matrix(LLM_TENSOR_ATTN_OUT, n_embd, n_embd);
            layer.ffn_down = matrix(LLM_TENSOR_FFN_DOWN, n_ff, n_embd);
            layer.ffn_up   = matrix(LLM_TENSOR_FFN_UP, n_embd, n_ff);
            // Needed because the shared layout below would request wqkv again and demand
            // projection biases and an ffn_norm, none of which this layout has.
            continue;
        }

        if (starcoder2) {
            layer.wq = matrix(LLM_TENSOR_ATTN_Q, n_embd, n_embd);
            layer.wk = matrix(LLM_TENSOR_ATTN_K, n_embd, n_embd_gqa);
            layer.wv = matrix(LLM_TENSOR_ATTN_V, n_embd, n_embd_gqa);
            layer.wo = matrix(LLM_TENSOR_ATTN_OUT, n_embd, n_embd);
            // Each bias is as long as its matrix's output, so K and V use n_embd_gqa while Q and
            // the attention output use n_embd. All are required here.
            layer.bq = plain(LLM_TENSOR_ATTN_Q, "bias", n_embd);
            layer.bk = plain(LLM_TENSOR_ATTN_K, "bias", n_embd_gqa);
            layer.bv = plain(LLM_TENSOR_ATTN_V, "bias", n_embd_gqa);
            layer.bo = plain(LLM_TENSOR_ATTN_OUT, "bias", n_embd);
            layer.ffn_norm   = plain(LLM_TENSOR_FFN_NORM, "weight", n_embd);
            layer.ffn_norm_b = plain(LLM_TENSOR_FFN_NORM, "bias", n_embd);
            layer.ffn_down   = matrix(LLM_TENSOR_FFN_DOWN, n_ff, n_embd);
            layer.ffn_up     = matrix(LLM_TENSOR_FFN_UP, n_embd, n_ff);
            layer.ffn_down_b = plain(LLM_TENSOR_FFN_DOWN, "bias", n_embd);
            layer.ffn_up_b   = plain(LLM_TENSOR_FFN_UP, "bias", n_ff);
            continue;
        }

        layer.wqkv       = matrix(LLM_TENSOR_ATTN_QKV, n_embd, n_embd + 2 * n_embd_gqa);
        // Covers query, key and value in one vector, so its length must stay equal to the row
        // count of wqkv.
        layer.bqkv       = plain(LLM_TENSOR_ATTN_QKV, "bias", n_embd + 2 * n_embd_gqa, bias_required);
        layer.wo         = matrix(LLM_TENSOR_ATTN_OUT, n_embd, n_embd);
        layer.bo         = plain(LLM_TENSOR_ATTN_OUT, "bias", n_embd, bias_required);
        layer.ffn_norm   = plain(LLM_TENSOR_FFN_NORM, "weight", n_embd);
        layer.ffn_norm_b = plain(LLM_TENSOR_FFN_NORM, "bias", n_embd, bias_required);
        layer.ffn_down   = matrix(LLM_TENSOR_FFN_DOWN, n_ff, n_embd);
        layer.ffn_down_b = plain(LLM_TENSOR_FFN_DOWN, "bias", n_embd, bias_required);
        layer.ffn_up     = matrix(LLM_TENSOR_FFN_UP, n_embd, n_ff);
        // The up projection ends at n_ff and the down projection at n_embd, which is why the two
        // bias lengths differ.
        layer.ffn_up_b   = plain(LLM_TENSOR_FFN_UP, "bias", n_ff, bias_required);

        if (mpt) {
            // the key norm spans the whole query width, as the query norm does
            layer.attn_q_norm   = plain(LLM_TENSOR_ATTN_Q_NORM, "weight", n_embd, false);
            layer.attn_q_norm_b = plain(LLM_TENSOR_ATTN_Q_NORM, "bias", n_embd, false);
            layer.attn_k_norm   = plain(LLM_TENSOR_ATTN_K_NORM, "weight", n_embd, false);
            layer.attn_k_norm_b = plain(LLM_TENSOR_ATTN_K_NORM, "bias", n_embd, false);
            // One factor per hidden unit of the feed-forward network. The suffix is part of the
            // tensor name, so it has to stay "scales" and not "weight".
            layer.ffn_act       = plain(LLM_TENSOR_FFN_ACT, "scales", n_ff, false);
        }
    }
}

} // namespace LLAMA_NS
