// The decoder layer stack shared by the llama, qwen, LLaMA-family and
// mixture-of-experts graphs: norm, attention over the cache, residual, norm, feed-forward,
// residual, with the changes each architecture's variant asks for.

#include "llama-graph-decoder.h"

#include <cmath>

namespace LLAMA_NS {

// Records the ggml operations of a whole decoder as graph nodes; the numbers are computed only
// when the graph is run. An architecture fills in a variant, and the builder reads its switches
// while the graph is being laid out, so a step that is switched off adds no node. Each layer's
// output in inpL becomes the next layer's input, and the last one passes through the final norm
// and the output matrix to become the logits. The routed-experts factory supplies a callable that
// the layer loop invokes in place of the dense feed-forward block.
llm_decoder_ffn llm_decoder_routed_experts(llm_ffn_op_type act) {
    // act is captured by value because the callable runs after this function has returned, once
    // per layer.
    return [act](llm_build_context & llm, struct ggml_tensor * x, const llama_layer & layer, int il) {
        return llm_graph_moe_ffn(llm.ctx0, x, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps,
                                 layer.ffn_down_exps, llm.n_expert, llm.n_expert_used, true, llm.cb, il, act);
    };
}

struct ggml_cgraph * llm_build_context::build_decoder(const llm_decoder_variant & v) {
    struct ggml_cgraph * gf = ggml_new_graph_custom(ctx0, max_nodes, false);

    const int64_t n_embd_head = hparams.n_embd_head_v;
    // With the field left at 0, a head size of 64 gives 1 / sqrt(64) = 0.125.
    const float kq_scale      = v.kq_scale != 0.0f ? v.kq_scale : 1.0f / sqrtf(float(n_embd_head));

    struct ggml_tensor * inp_pos = nullptr;
    struct ggml_tensor * inpL    = build_decoder_inputs(inp_pos, v.rotate);
    if (v.embd_scale != 0.0f) {
        inpL = ggml_scale(ctx0, inpL, v.embd_scale);
        cb(inpL, "inp_scaled", -1);
    }
    // Runs after the scaling, so whatever the hook adds, such as learned positions, is not
    // multiplied by embd_scale.
    if (v.input) {
        inpL = v.input(*this, inpL);
    }
    // Called for its effect on the context, as the result is not kept here; it has to precede the
    // layers whose attention reads it.
    if (v.kq_pos) {
        build_inp_KQ_pos();
    }

    // A scale of 0 means no scaling, not a zeroed branch. minicpm sets 1.4 / sqrt(n_layer), about
    // 0.22 for 40 layers.
    auto scale_branch = [&](struct ggml_tensor * cur, const char * name, int il) {
        if (v.branch_scale != 0.0f) {
            cur = ggml_scale(ctx0, cur, v.branch_scale);
            cb(cur, name, il);
        }
        return cur;
    };
    auto post_norm = [&](struct ggml_tensor * cur, struct ggml_tensor * w, const char * name, int il) {
        if (v.post_norms && w != nullptr) {
            cur = llm_graph_norm(ctx0, cur, hparams, w, nullptr, LLM_NORM_RMS, cb, il);
            cb(cur, name, il);
        }
        return cur;
    };

    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer  = model.layers[il];
        // Kept before the norm, so the residual sum adds the unnormalised input.
        struct ggml_tensor * inpSA = inpL;

        struct ggml_tensor * cur = llm_graph_norm(ctx0, inpL, hparams, layer.attn_norm, layer.attn_norm_b, v.norm,
                                                  cb, il);
        cb(cur, "attn_norm", il);

        // self-attention
        {
            struct ggml_tensor * Qcur = nullptr;
            struct ggml_tensor * Kcur = nullptr;
            struct ggml_tensor * Vcur = nullptr;
            if (v.fused_qkv) {
                cur = ggml_mul_mat(ctx0, layer.wqkv, cur);
                cb(cur, "wqkv", il);
                if (layer.bqkv != nullptr) {
                    cur = ggml_add(ctx0, cur, layer.bqkv);
                    cb(cur, "bqkv", il);
                }
                // The bias is already in, so the limit holds for the final values. A limit of 0
                // would flatten Q, K and V to zero, which is why mpt sets the switch only for a
                // positive f_clamp_kqv.
                if (v.clamp_kqv) {
                    cur = ggml_clamp(ctx0, cur, -hparams.f_clamp_kqv, hparams.f_clamp_kqv);
                    cb(cur, "wqkv_clamped", il);
                }
                llm_graph_split_qkv(ctx0, cur, n_embd, n_embd_k_gqa, Qcur, Kcur, Vcur);
                cb(Qcur, "Qcur", il);
                cb(Kcur, "Kcur", il);
                cb(Vcur, "Vcur", il);
            } else {
                Qcur = build_proj(layer.wq, v.qkv_bias ? layer.bq : nullptr, cur, "Qcur", il);
                Kcur = build_proj(layer.wk, v.qkv_bias ? layer.bk : nullptr, cur, "Kcur", il);
                Vcur = build_proj(layer.wv, v.qkv_bias ? layer.bv : nullptr, cur, "Vcur", il);
            }

            // Has to come before the split into heads below, since the weights span a whole row
            // and not one head.
            if (v.qk_norm && layer.attn_q_norm != nullptr) {
                Qcur = llm_graph_norm(ctx0, Qcur, hparams, layer.attn_q_norm, layer.attn_q_norm_b, LLM_NORM, cb, il);
                cb(Qcur, "Qcur", il);
                Kcur = llm_graph_norm(ctx0, Kcur, hparams, layer.attn_k_norm, layer.attn_k_norm_b, LLM_NORM, cb, il);
                cb(Kcur, "Kcur", il);
            }

            if (v.rotate) {
                build_rope_qk(Qcur, Kcur, inp_pos, n_embd_head, n_rot, il);
            } else {
                // Without rotation the split into heads still has to happen, so it is done here.
                Qcur = ggml_reshape_3d(ctx0, Qcur, n_embd_head, n_head, n_tokens);
                Kcur = ggml_reshape_3d(ctx0, Kcur, n_embd_head, v.keys_n_head ? n_head : n_head_kv, n_tokens);
                cb(Qcur, "Qcur", il);
                cb(Kcur, "Kcur", il);
            }

            cur = build_attn(gf, layer.wo, v.out_bias ? layer.bo : nullptr, Kcur, Vcur, Qcur, kq_scale, il);
        }

        // Passed by address so that both can be replaced together; the sum below needs their rows
        // to match.
        build_output_rows(il, {&cur, &inpSA});

        // Scaling precedes the optional RMS norm, which divides out the size of its input, so a
        // variant setting both would keep little of the scale.
        cur = scale_branch(cur, "hidden_scaled", il);
        cur = post_norm(cur, layer.attn_out_norm, "attn_out_norm", il);

        struct ggml_tensor * ffn_inp = ggml_add(ctx0, cur, inpSA);
        cb(ffn_inp, "ffn_inp", il);

        // Only the weight is switched; the bias comes from ffn_norm_b either way.
        struct ggml_tensor * ffn_norm = v.ffn_norm_attn_out ? layer.attn_out_norm : layer.ffn_norm;
        cur = llm_graph_norm(ctx0, ffn_inp, hparams, ffn_norm, layer.ffn_norm_b, v.norm, cb, il);
        cb(cur, v.ffn_norm_attn_out ? "attn_out_norm" : "ffn_norm", il);

        // An empty std::function tests false, which selects the dense block.
        cur = v.ffn ? v.ffn(*this, cur, layer, il) : build_gated_ffn(layer, cur, LLM_FFN_SILU, il);
        cb(cur, v.ffn_name, il);

        cur = scale_branch(cur, "hidden_scaled_ffn", il);
        cur = post_norm(cur, layer.layer_out_norm, "layer_out_norm", il);

        cur = ggml_add(ctx0, cur, ffn_inp);
        // Applied after the residual sum, so the next layer's skip path carries the vector too.
        if (v.control_vector) {
            cb(cur, "ffn_out", il);
            cur = lctx.cvec.apply_to(ctx0, cur, il);
        }
        cb(cur, "l_out", il);

        inpL = cur;
    }

    struct ggml_tensor * cur =
        llm_graph_norm(ctx0, inpL, hparams, model.output_norm, model.output_norm_b, v.norm, cb, -1);
    cb(cur, "result_norm", -1);

    // Scales after "result_norm" is named, so that tensor stays unscaled.
    if (v.head_scale != 0.0f) {
        cur = ggml_scale(ctx0, cur, v.head_scale);
        cb(cur, "lmhead_scaling", -1);
    }

    cur = ggml_mul_mat(ctx0, v.tied_embd_output ? model.tok_embd : model.output, cur);
    if (v.logit_scale != 0.0f) {
        cur = ggml_scale(ctx0, cur, v.logit_scale);
    }
    return build_result(gf, cur);
}

} // namespace LLAMA_NS
