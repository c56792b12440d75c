// The graphs of the GPT-style architectures (falcon, gpt2, starcoder,
// codeshell, starcoder2) and of the ALiBi ones (bloom, mpt): layer-normed
// pre-norm layers with a GELU feed-forward block without gate. All but
// falcon are the shared decoder stack; falcon runs attention and the
// feed-forward block side by side.

#include "llama-graph-decoder.h"

#include <cmath>

namespace LLAMA_NS {

namespace {

// up, GELU (divided by mpt's activation scales, when present), down, with
// the biases the layer has
struct ggml_tensor * gelu_ffn(llm_build_context & llm, struct ggml_tensor * x, const llama_layer & layer, int il) {
    return llm_graph_ffn(llm.ctx0, x, layer.ffn_up, layer.ffn_up_b, nullptr, layer.ffn_down, layer.ffn_down_b,
                         layer.ffn_act, LLM_FFN_GELU, LLM_FFN_SEQ, llm.cb, il);
}

// the learned position of every token added to its embedding, when the
// model has a position table
struct ggml_tensor * learned_positions(llm_build_context & llm, struct ggml_tensor * inpL) {
    if (llm.model.pos_embd == nullptr) {
        return inpL;
    }
    struct ggml_tensor * pos = ggml_get_rows(llm.ctx0, llm.model.pos_embd, llm.build_inp_pos());
    llm.cb(pos, "pos_embd", -1);
    inpL = ggml_add(llm.ctx0, inpL, pos);
    llm.cb(inpL, "inpL", -1);
    return inpL;
}

llm_decoder_variant gpt_variant() {
    llm_decoder_variant v;
    v.norm      = LLM_NORM;
    v.fused_qkv = true;
    v.clamp_kqv = false;
    v.rotate    = false;
    v.ffn       = gelu_ffn;
    return v;
}

} // namespace

struct ggml_cgraph * llm_build_context::build_gpt2() {
    llm_decoder_variant v = gpt_variant();
    v.input = learned_positions;
    return build_decoder(v);
}

struct ggml_cgraph * llm_build_context::build_codeshell() {
    llm_decoder_variant v = gpt_variant();
    v.rotate = true;
    return build_decoder(v);
}

struct ggml_cgraph * llm_build_context::build_starcoder2() {
    llm_decoder_variant v = gpt_variant();
    v.fused_qkv = false;
    v.rotate    = true;
    return build_decoder(v);
}

struct ggml_cgraph * llm_build_context::build_bloom() {
    llm_decoder_variant v = gpt_variant();
    v.kq_pos = true;
    v.input  = [](llm_build_context & llm, struct ggml_tensor * inpL) {
        inpL = llm_graph_norm(llm.ctx0, inpL, llm.hparams, llm.model.tok_norm, llm.model.tok_norm_b, LLM_NORM,
                              llm.cb, -1);
        llm.cb(inpL, "inp_norm", -1);
        return inpL;
    };
    return build_decoder(v);
}

struct ggml_cgraph * llm_build_context::build_mpt() {
    llm_decoder_variant v = gpt_variant();
    v.kq_pos    = true;
    v.clamp_kqv = hparams.f_clamp_kqv > 0.0f;
    v.qk_norm   = true;
    v.input     = learned_positions;
    return build_decoder(v);
}

std::string llm_graph_check_mpt(const llama_model & model) {
    const llama_hparams & hp = model.hparams;
    const std::string refusal = llm_graph_check_decoder(hp, LLM_NORM, false, 0);
    if (!refusal.empty()) {
        return refusal;
    }
    // the key norm's weights have n_embd values, one per key value only
    // when keys and values have as many heads as queries
    for (const llama_layer & layer : model.layers) {
        if (layer.attn_k_norm != nullptr && hp.n_embd_k_gqa() != hp.n_embd) {
            return llama_format_string("the key norm of %u values needs n_head_kv == n_head (%u, %u)", hp.n_embd,
                                       hp.n_head_kv, hp.n_head);
        }
    }
    return "";
}

struct ggml_cgraph * llm_build_context::build_falcon() {
    struct ggml_cgraph * gf = ggml_new_graph_custom(ctx0, max_nodes, false);

    const int64_t n_embd_head = n_embd_head_v;
    const float kq_scale      = 1.0f / sqrtf(float(n_embd_head));

    struct ggml_tensor * inp_pos = nullptr;
    struct ggml_tensor * inpL    = build_decoder_inputs(inp_pos);

    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[il];

        struct ggml_tensor * attn_norm =
            llm_graph_norm(ctx0, inpL, hparams, layer.attn_norm, layer.attn_norm_b, LLM_NORM, cb, il);
        cb(attn_norm, "attn_norm", il);

        // the larger models normalise the attention input on its own
        struct ggml_tensor * cur = attn_norm;
        if (layer.attn_norm_2 != nullptr) {
            cur = llm_graph_norm(ctx0, inpL, hparams, layer.attn_norm_2, layer.attn_norm_2_b, LLM_NORM, cb, il);
            cb(cur, "attn_norm_2", il);
        }

        cur = ggml_mul_mat(ctx0, layer.wqkv, cur);
        cb(cur, "wqkv", il);

        struct ggml_tensor * Qcur = nullptr;
        struct ggml_tensor * Kcur = nullptr;
        struct ggml_tensor * Vcur = nullptr;
        llm_graph_split_qkv(ctx0, cur, n_embd, n_embd_k_gqa, Qcur, Kcur, Vcur);
        cb(Qcur, "Qcur", il);
        cb(Kcur, "Kcur", il);
        cb(Vcur, "Vcur", il);

        build_rope_qk(Qcur, Kcur, inp_pos, n_embd_head, n_rot, il);

        struct ggml_tensor * attn_out = build_attn(gf, layer.wo, nullptr, Kcur, Vcur, Qcur, kq_scale, il);

        build_output_rows(il, {&attn_out, &inpL, &attn_norm});

        // the feed-forward block reads the first norm, beside the attention
        struct ggml_tensor * ffn = ggml_mul_mat(ctx0, layer.ffn_up, attn_norm);
        cb(ffn, "ffn_up", il);
        ffn = ggml_gelu(ctx0, ffn);
        cb(ffn, "ffn_gelu", il);
        ffn = ggml_mul_mat(ctx0, layer.ffn_down, ffn);
        cb(ffn, "ffn_out", il);

        cur = ggml_add(ctx0, ffn, attn_out);
        cb(cur, "l_out", il);
        cur = ggml_add(ctx0, cur, inpL);
        cb(cur, "l_out", il);
        inpL = cur;
    }

    return build_result(gf, build_output(inpL, LLM_NORM));
}

} // namespace LLAMA_NS
