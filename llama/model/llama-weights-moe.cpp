// Weights of the architectures whose every layer is a mixture of experts:
// grok (stacked or per-expert files, norms around both sublayers), dbrx (a
// fused attention projection) and qwen2moe (narrower routed experts beside
// a gated shared expert).

#include "llama-weights.h"

#include <stdexcept>

namespace LLAMA_NS {

namespace {

// What one row of a layer's table needs.
struct layer_rows {
    llm_weight_builder & wb;
    int il;
    llama_layer & layer;
    const LLM_TN tn;

    // a norm, bias or router, in the layer context
    struct ggml_tensor * plain(llm_tensor kind, const char * suffix, const std::vector<int64_t> & ne) {
        return wb.create(wb.ctx_layer[il], tn(kind, suffix, il), ne);
    }
    // a matrix, in the layer matrix context
    struct ggml_tensor * matrix(llm_tensor kind, const std::vector<int64_t> & ne) {
        return wb.create(wb.ctx_layer_split[il], tn(kind, "weight", il), ne);
    }
};

// Refuses a model without experts, makes the global tensors, then each
// layer's rows from its attention norm on.
template <typename Rows>
void create_moe_model(llm_weight_builder & wb, const char * no_experts, llm_weight_builder::output_kind output,
                      Rows rows) {
    const auto & hp = wb.model.hparams;
    if (hp.n_expert == 0) {
        throw std::runtime_error(no_experts);
    }
    wb.create_globals(output);
    for (int i = 0; i < (int) hp.n_layer; ++i) {
        layer_rows r = {wb, i, wb.model.layers[i], wb.tn()};
        r.layer.attn_norm = r.plain(LLM_TENSOR_ATTN_NORM, "weight", {(int64_t) hp.n_embd});
        rows(r);
    }
}

} // namespace

void llm_create_weights_grok(llm_weight_builder & wb) {
    const int64_t n_embd = wb.model.hparams.n_embd;
    create_moe_model(wb, "Grok model cannot have zero experts", llm_weight_builder::OUTPUT_OPTIONAL,
                     [&](layer_rows & r) {
                         r.wb.create_attention(r.il, n_embd);
                         r.layer.attn_out_norm  = r.plain(LLM_TENSOR_ATTN_OUT_NORM, "weight", {n_embd});
                         r.layer.ffn_norm       = r.plain(LLM_TENSOR_FFN_NORM, "weight", {n_embd});
                         r.wb.create_experts(r.il, r.wb.model.hparams.n_ff, true);
                         r.layer.layer_out_norm = r.plain(LLM_TENSOR_LAYER_OUT_NORM, "weight", {n_embd});
                     });
}

void llm_create_weights_dbrx(llm_weight_builder & wb) {
    const int64_t n_embd = wb.model.hparams.n_embd;
    // the fused projection's rows: the query, then the key and the value
    const int64_t n_qkv = n_embd + 2 * (int64_t) wb.model.hparams.n_embd_k_gqa();
    create_moe_model(wb, "DBRX model cannot have zero experts", llm_weight_builder::OUTPUT_REQUIRED,
                     [&](layer_rows & r) {
                         r.layer.wqkv = r.matrix(LLM_TENSOR_ATTN_QKV, {n_embd, n_qkv});
                         r.layer.wo   = r.matrix(LLM_TENSOR_ATTN_OUT, {n_embd, n_embd});
                         // the norm in front of the experts
                         r.layer.attn_out_norm = r.plain(LLM_TENSOR_ATTN_OUT_NORM, "weight", {n_embd});
                         r.wb.create_experts(r.il, r.wb.model.hparams.n_ff, false);
                     });
}

void llm_create_weights_qwen2moe(llm_weight_builder & wb) {
    const auto & hp      = wb.model.hparams;
    const int64_t n_embd = hp.n_embd;
    const int64_t n_ff   = hp.n_ff;

    create_moe_model(wb, "hparams.n_expert > 0", llm_weight_builder::OUTPUT_REQUIRED, [&](layer_rows & r) {
        // the routed experts share the feed-forward width, the shared one
        // keeps it; with experts the hyperparameters have n_expert_used > 0
        const int64_t n_ff_exp = n_ff / (int64_t) hp.n_expert_used;

        r.wb.create_attention(r.il, n_embd);
        r.wb.create_qkv_biases(r.il, true);

        r.layer.ffn_norm = r.plain(LLM_TENSOR_FFN_NORM, "weight", {n_embd});
        r.wb.create_experts(r.il, n_ff_exp, false);

        // one gate value per token
        r.layer.ffn_gate_inp_shexp = r.plain(LLM_TENSOR_FFN_GATE_INP_SHEXP, "weight", {n_embd});
        r.layer.ffn_gate_shexp     = r.matrix(LLM_TENSOR_FFN_GATE_SHEXP, {n_embd, n_ff});
        r.layer.ffn_down_shexp     = r.matrix(LLM_TENSOR_FFN_DOWN_SHEXP, {n_ff, n_embd});
        r.layer.ffn_up_shexp       = r.matrix(LLM_TENSOR_FFN_UP_SHEXP, {n_embd, n_ff});
    });
}

} // namespace LLAMA_NS
