// The graph of the bidirectional encoders bert and nomic-bert: attention
// among the micro-batch's own tokens (no cache), post-norm layers, and the
// pooling of the token embeddings into sequence embeddings.

#include "llama-graph.h"

#include <cmath>

namespace LLAMA_NS {

// Builds the graph for one micro-batch: embeddings, then per layer attention and feed-forward,
// each added to its input and normalized afterwards, and last the optional pooling. The two
// architectures share the attention core and differ in position handling, projections and
// feed-forward form.
struct ggml_cgraph * llm_build_context::build_bert() {
    struct ggml_cgraph * gf = ggml_new_graph_custom(ctx0, max_nodes, false);

    const int64_t n_embd_head = n_embd_head_v;
    const bool nomic          = model.arch == LLM_ARCH_NOMIC_BERT;

    struct ggml_tensor * inp_pos  = build_inp_pos();
    // Both pooling inputs are sized for as many sequences as there are tokens, the most a batch
    // with one token per sequence needs.
    struct ggml_tensor * inp_mean = build_input(lctx.inp_mean, GGML_TYPE_F32, n_tokens, n_tokens, "inp_mean");
    struct ggml_tensor * inp_cls  = build_input(lctx.inp_cls, GGML_TYPE_I32, n_tokens, 1, "inp_cls");

    struct ggml_tensor * inpL = llm_graph_input_embeddings(ctx0, lctx, hparams, batch, model.tok_embd, cb);
    // token types are no input: every token is of type 0
    inpL = ggml_add(ctx0, inpL, ggml_view_1d(ctx0, model.type_embd, n_embd, 0));
    // Only bert adds learned position embeddings; nomic-bert gets its positions by rotating
    // queries and keys in each layer.
    if (!nomic) {
        inpL = ggml_add(ctx0, ggml_get_rows(ctx0, model.pos_embd, inp_pos), inpL);
    }
    cb(inpL, "inp_embd", -1);

    inpL = llm_graph_norm(ctx0, inpL, hparams, model.tok_norm, model.tok_norm_b, LLM_NORM, cb, -1);
    cb(inpL, "inp_norm", -1);

    struct ggml_tensor * KQ_mask = build_inp_KQ_mask(false);

    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[il];

        struct ggml_tensor * Qcur = nullptr;
        struct ggml_tensor * Kcur = nullptr;
        struct ggml_tensor * Vcur = nullptr;
        if (nomic) {
            struct ggml_tensor * qkv = ggml_mul_mat(ctx0, layer.wqkv, inpL);
            cb(qkv, "wqkv", il);
            // One matrix yields all three projections for nomic-bert, and they are separated here
            // before the rotation.
            llm_graph_split_qkv(ctx0, qkv, n_embd, n_embd_v_gqa, Qcur, Kcur, Vcur);
            cb(Qcur, "Qcur", il);
            cb(Kcur, "Kcur", il);
            cb(Vcur, "Vcur", il);
            build_rope_qk(Qcur, Kcur, inp_pos, n_embd_head, n_rot, il);
        } else {
            Qcur = ggml_reshape_3d(ctx0, build_proj(layer.wq, layer.bq, inpL, "Qcur", il), n_embd_head, n_head,
                                   n_tokens);
            Kcur = ggml_reshape_3d(ctx0, build_proj(layer.wk, layer.bk, inpL, "Kcur", il), n_embd_head, n_head_kv,
                                   n_tokens);
            // V stays two-dimensional, unlike Q and K, because it is transposed as a whole before
            // being split into heads.
            Vcur = build_proj(layer.wv, layer.bv, inpL, "Vcur", il);
        }

        // Moves the head dimension outward, giving head size by tokens by heads, so that the
        // product below is computed separately for each head.
        struct ggml_tensor * q = ggml_permute(ctx0, Qcur, 0, 2, 1, 3);
        struct ggml_tensor * k = ggml_cont(ctx0, ggml_permute(ctx0, Kcur, 0, 2, 1, 3));

        struct ggml_tensor * kq = ggml_mul_mat(ctx0, k, q);
        cb(kq, "kq", il);
        // The scale keeps the scores from growing with head size: for 64 values per head it is 1 /
        // 8 = 0.125.
        kq = ggml_soft_max_ext(ctx0, kq, KQ_mask, nullptr, 1.0f / sqrtf(float(n_embd_head)),
                               hparams.f_max_alibi_bias);
        cb(kq, "kq_soft_max_ext", il);

        // The product with the attention weights sums over the first dimension, so V must have
        // tokens there. The copy makes the transposed data contiguous, which the reshape requires.
        struct ggml_tensor * v =
            ggml_cont(ctx0, ggml_transpose(ctx0, ggml_reshape_2d(ctx0, Vcur, n_embd_v_gqa, n_tokens)));
        cb(v, "v", il);

        struct ggml_tensor * kqv =
            ggml_mul_mat(ctx0, ggml_reshape_3d(ctx0, v, n_tokens, n_embd_head, n_head_kv), kq);
        cb(kqv, "kqv", il);

        // Brings the heads of each token next to each other, so the copy below can join them: 12
        // heads of 64 values become one row of 768.
        struct ggml_tensor * kqv_merged = ggml_permute(ctx0, kqv, 0, 2, 1, 3);
        cb(kqv_merged, "kqv_merged", il);

        // every query head's values, also when heads share keys and values
        struct ggml_tensor * cur = ggml_cont_2d(ctx0, kqv_merged, n_embd_head * n_head, n_tokens);
        cb(cur, "kqv_merged_cont", il);
        ggml_build_forward_expand(gf, cur);

        cur = ggml_mul_mat(ctx0, layer.wo, cur);
        if (layer.bo != nullptr) {
            cb(cur, "kqv_wo", il);
            cur = ggml_add(ctx0, cur, layer.bo);
        }
        cb(cur, "kqv_out", il);

        // pooling reads every row
        if (pooling_type == LLAMA_POOLING_TYPE_NONE) {
            // Both tensors are passed, because the residual addition below needs them to have the
            // same rows.
            build_output_rows(il, {&cur, &inpL});
        }

        cur = ggml_add(ctx0, cur, inpL);
        cur = llm_graph_norm(ctx0, cur, hparams, layer.attn_out_norm, layer.attn_out_norm_b, LLM_NORM, cb, il);
        cb(cur, "ffn_inp", il);
        struct ggml_tensor * ffn_inp = cur;

        // nomic-bert uses a SiLU gate parallel to the up projection and no biases; bert uses a
        // plain GELU network with biases.
        if (nomic) {
            cur = llm_graph_ffn(ctx0, cur, layer.ffn_up, nullptr, layer.ffn_gate, layer.ffn_down, nullptr, nullptr,
                                LLM_FFN_SILU, LLM_FFN_PAR, cb, il);
        } else {
            cur = llm_graph_ffn(ctx0, cur, layer.ffn_up, layer.ffn_up_b, nullptr, layer.ffn_down, layer.ffn_down_b,
                                nullptr, LLM_FFN_GELU, LLM_FFN_SEQ, cb, il);
        }
        cb(cur, "ffn_out", il);

        cur  = ggml_add(ctx0, cur, ffn_inp);
        inpL = llm_graph_norm(ctx0, cur, hparams, layer.layer_out_norm, layer.layer_out_norm_b, LLM_NORM, cb, il);
    }

    struct ggml_tensor * cur = inpL;
    cb(cur, "result_embd", -1);

    switch (pooling_type) {
        case LLAMA_POOLING_TYPE_MEAN:
            // Each column of inp_mean holds one sequence's token weights. Weights of 0.25 on four
            // tokens give the average of their embeddings.
            cur = ggml_mul_mat(ctx0, ggml_cont(ctx0, ggml_transpose(ctx0, cur)), inp_mean);
            cb(cur, "result_embd_pooled", -1);
            break;
        case LLAMA_POOLING_TYPE_CLS:
            // Picks one token's row per entry of inp_cls instead of mixing rows.
            cur = ggml_get_rows(ctx0, cur, inp_cls);
            cb(cur, "result_embd_pooled", -1);
            break;
        default: break; // the context resolved an unspecified type before
    }

    // Expanded last, so the result is the final node of the graph.
    ggml_build_forward_expand(gf, cur);
    return gf;
}

} // namespace LLAMA_NS
