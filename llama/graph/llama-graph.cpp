// The build context of a micro-batch's graph, the blocks every architecture
// is made of, the tensor callback and the dispatch to the builders.

#include "llama-graph.h"
#include "llama-graph-decoder.h"

#include <cmath>
#include <cstring>

namespace LLAMA_NS {

// Turns one micro-batch into a ggml compute graph. llama_build_graph_for_batch creates the
// context, init opens ctx0 over the metadata buffer, the builder chosen by architecture chains the
// block functions into nodes, and free closes ctx0 while the graph stays in the buffer. The
// methods share ctx0 and the input tensors kept in lctx.inp_*, so a mask or position input has to
// be made before the attention that reads it. With worst_case the sizes come from the whole cache:
// a non-recurrent cache of 4096 cells and a batch of 512 give n_kv 4096, kv_head 3584 and 512
// outputs.
llm_build_context::llm_build_context(llama_context & lctx, const llama_batch & batch, const llm_build_cb & cb,
                                     bool worst_case)
    : model(lctx.model),
      lctx(lctx),
      hparams(model.hparams),
      cparams(lctx.cparams),
      batch(batch),
      kv_self(lctx.kv_self),
      n_embd(hparams.n_embd),
      n_layer(hparams.n_layer),
      n_rot(hparams.n_rot),
      n_ctx(cparams.n_ctx),
      n_head(hparams.n_head),
      n_head_kv(hparams.n_head_kv),
      n_embd_head_k(hparams.n_embd_head_k),
      n_embd_k_gqa(hparams.n_embd_k_gqa()),
      n_embd_head_v(hparams.n_embd_head_v),
      n_embd_v_gqa(hparams.n_embd_v_gqa()),
      n_expert(hparams.n_expert),
      n_expert_used(hparams.n_expert_used),
      freq_base(cparams.rope_freq_base),
      freq_scale(cparams.rope_freq_scale),
      ext_factor(cparams.yarn_ext_factor),
      attn_factor(cparams.yarn_attn_factor),
      beta_fast(cparams.yarn_beta_fast),
      beta_slow(cparams.yarn_beta_slow),
      norm_eps(hparams.f_norm_eps),
      norm_rms_eps(hparams.f_norm_rms_eps),
      n_tokens(batch.n_tokens),
      n_kv(worst_case ? (int32_t) kv_self.size : (int32_t) kv_self.n),
      n_outputs(worst_case ? batch.n_tokens : lctx.n_outputs),
      kv_head(worst_case ? (kv_self.recurrent ? 0 : (int32_t) kv_self.size - batch.n_tokens) : (int32_t) kv_self.head),
      n_orig_ctx((int32_t) cparams.n_yarn_orig_ctx),
      pooling_type(cparams.pooling_type),
      rope_type(hparams.rope_type),
      cb(cb),
      buf_compute_meta(lctx.buf_compute_meta) {}

// Has to succeed before any build method runs, since they all create tensors in ctx0. The input
// pointers are cleared even when ggml_init fails and the result is false.
bool llm_build_context::init() {
    // With no_alloc the buffer receives only tensor and graph structures, no tensor data. ggml
    // does not own a buffer passed in this way, so building the next graph in it overwrites the
    // previous one.
    struct ggml_init_params params = {
        /*.mem_size   =*/ buf_compute_meta.size(),
        /*.mem_buffer =*/ buf_compute_meta.data(),
        /*.no_alloc   =*/ true,
    };
    ctx0 = ggml_init(params);

    // A graph makes only the inputs it needs. Clearing them all keeps pointers of an earlier
    // graph, whose memory is being reused, from passing for inputs of this one.
    lctx.inp_tokens  = nullptr;
    lctx.inp_embd    = nullptr;
    lctx.inp_pos     = nullptr;
    lctx.inp_out_ids = nullptr;
    lctx.inp_KQ_mask = nullptr;
    lctx.inp_KQ_pos  = nullptr;
    lctx.inp_K_shift = nullptr;
    lctx.inp_mean    = nullptr;
    lctx.inp_cls     = nullptr;
    lctx.inp_s_copy  = nullptr;
    lctx.inp_s_mask  = nullptr;
    lctx.inp_s_seq   = nullptr;

    return ctx0 != nullptr;
}

// Resetting ctx0 makes a second call do nothing.
void llm_build_context::free() {
    if (ctx0 != nullptr) {
        ggml_free(ctx0);
        ctx0 = nullptr;
    }
}

// One 32-bit position per token of the batch. ggml_set_input flags the tensor as one whose data is
// supplied from outside the graph, so here it has a shape but no values.
struct ggml_tensor * llm_build_context::build_inp_pos() {
    lctx.inp_pos = ggml_new_tensor_1d(ctx0, GGML_TYPE_I32, n_tokens);
    cb(lctx.inp_pos, "inp_pos", -1);
    ggml_set_input(lctx.inp_pos);
    return lctx.inp_pos;
}

// Holds the row numbers of the tokens whose results are wanted, n_outputs of them;
// build_output_rows picks rows by it.
struct ggml_tensor * llm_build_context::build_inp_out_ids() {
    lctx.inp_out_ids = ggml_new_tensor_1d(ctx0, GGML_TYPE_I32, n_outputs);
    cb(lctx.inp_out_ids, "inp_out_ids", -1);
    ggml_set_input(lctx.inp_out_ids);
    return lctx.inp_out_ids;
}

// One row per token. The causal form has a column per visible cache cell, matching the scores of
// llm_graph_kqv; the other form has a column per token of the batch, for attention that works
// without the cache.
struct ggml_tensor * llm_build_context::build_inp_KQ_mask(bool causal) {
    lctx.inp_KQ_mask = causal ? ggml_new_tensor_2d(ctx0, GGML_TYPE_F32, n_kv, n_tokens)
                              : ggml_new_tensor_2d(ctx0, GGML_TYPE_F32, n_tokens, n_tokens);
    cb(lctx.inp_KQ_mask, "KQ_mask", -1);
    ggml_set_input(lctx.inp_KQ_mask);
    return lctx.inp_KQ_mask;
}

// Expects x as head values x heads x tokens, because ggml matches the third dimension against the
// length of inp_pos. n_dims is passed separately from the head width, so a model may rotate only
// part of each head.
struct ggml_tensor * llm_build_context::build_rope(struct ggml_tensor * x, struct ggml_tensor * inp_pos,
                                                   int64_t n_dims) {
    return ggml_rope_custom(ctx0, x, inp_pos, (int) n_dims, rope_type, 0, n_orig_ctx, freq_base, freq_scale,
                            ext_factor, attn_factor, beta_fast, beta_slow);
}

// Call this before the first build_attn: the mask is not returned but left in lctx, where
// build_attn finds it. inp_pos is an output, null when the architecture uses no position input.
struct ggml_tensor * llm_build_context::build_decoder_inputs(struct ggml_tensor *& inp_pos, bool positions) {
    struct ggml_tensor * inpL = llm_graph_input_embeddings(ctx0, lctx, hparams, batch, model.tok_embd, cb);
    inp_pos = positions ? build_inp_pos() : nullptr;
    build_inp_KQ_mask();
    return inpL;
}

// Expanding from the logits pulls in whatever they depend on that is not in the graph yet; nodes
// expanded earlier, such as the cache writes, keep their earlier place.
struct ggml_cgraph * llm_build_context::build_result(struct ggml_cgraph * gf, struct ggml_tensor * logits) {
    cb(logits, "result_output", -1);
    ggml_build_forward_expand(gf, logits);
    return gf;
}

// Replaces q and k in the caller's variables. The reshape accepts both flat rows and tensors
// already split into heads, as the element count is the same, but they must be contiguous. The two
// differ in head count when key heads are shared: n_head for q, n_head_kv for k.
void llm_build_context::build_rope_qk(struct ggml_tensor *& q, struct ggml_tensor *& k, struct ggml_tensor * inp_pos,
                                      int64_t n_embd_head, int64_t n_dims, int il) {
    q = build_rope(ggml_reshape_3d(ctx0, q, n_embd_head, n_head, n_tokens), inp_pos, n_dims);
    cb(q, "Qcur", il);
    k = build_rope(ggml_reshape_3d(ctx0, k, n_embd_head, n_head_kv, n_tokens), inp_pos, n_dims);
    cb(k, "Kcur", il);
}

// With a bias, both the product and the sum are given the same name, so a callback that looks for
// the name sees two tensors. A null b leaves the plain product.
struct ggml_tensor * llm_build_context::build_proj(struct ggml_tensor * w, struct ggml_tensor * b,
                                                   struct ggml_tensor * x, const char * name, int il) {
    struct ggml_tensor * t = ggml_mul_mat(ctx0, w, x);
    cb(t, name, il);
    if (b) {
        t = ggml_add(ctx0, t, b);
        cb(t, name, il);
    }
    return t;
}

// Takes the mask and the KQ positions from lctx. The positions are null after init unless
// build_inp_KQ_pos has run, and the mask must already exist.
struct ggml_tensor * llm_build_context::build_attn(struct ggml_cgraph * gf, struct ggml_tensor * wo,
                                                   struct ggml_tensor * wo_b, struct ggml_tensor * k,
                                                   struct ggml_tensor * v, struct ggml_tensor * q, float kq_scale,
                                                   int il) {
    return llm_graph_kv_attention(ctx0, model, hparams, kv_self, gf, wo, wo_b, k, v, q, lctx.inp_KQ_mask,
                                  lctx.inp_KQ_pos, n_ctx, n_tokens, kv_head, n_kv, kq_scale, cb, il);
}

// Drops the rows of tokens without a wanted output, in the last layer only: with 32 layers it acts
// at il 31, where 512 rows with one output become 1. Call it after attention, which still needs
// every token for the cache, and pass each tensor that is combined later, or the row counts no
// longer match in the additions.
void llm_build_context::build_output_rows(int il, std::initializer_list<struct ggml_tensor **> tensors) {
    if (il != n_layer - 1) {
        return;
    }
    // One index tensor serves the whole list, so row i means the same token in each of them.
    struct ggml_tensor * inp_out_ids = build_inp_out_ids();
    for (struct ggml_tensor ** t : tensors) {
        *t = ggml_get_rows(ctx0, *t, inp_out_ids);
    }
}

// Computes down(op(gate x) * up x) without biases.
struct ggml_tensor * llm_build_context::build_gated_ffn(const llama_layer & layer, struct ggml_tensor * x,
                                                        llm_ffn_op_type op, int il) {
    struct ggml_tensor * cur = llm_graph_ffn(ctx0, x, layer.ffn_up, nullptr, layer.ffn_gate, layer.ffn_down, nullptr,
                                             nullptr, op, LLM_FFN_PAR, cb, il);
    cb(cur, "ffn_out", il);
    return cur;
}

// Adds attention output and layer input, normalises the sum for the feed-forward block, then adds
// the unnormalised sum back. The rows are reduced first, so that in the last layer the
// feed-forward block runs only for the wanted tokens.
struct ggml_tensor * llm_build_context::build_ffn_residual(const llama_layer & layer, struct ggml_tensor * attn,
                                                           struct ggml_tensor * inp, llm_norm_type norm,
                                                           llm_ffn_op_type op, int il) {
    build_output_rows(il, {&attn, &inp});

    struct ggml_tensor * ffn_inp = ggml_add(ctx0, attn, inp);
    cb(ffn_inp, "ffn_inp", il);

    struct ggml_tensor * cur = llm_graph_norm(ctx0, ffn_inp, hparams, layer.ffn_norm, layer.ffn_norm_b, norm, cb, il);
    cb(cur, "ffn_norm", il);

    return ggml_add(ctx0, build_gated_ffn(layer, cur, op, il), ffn_inp);
}

// Gives one score per vocabulary entry for each remaining row. The product is returned unnamed:
// build_result names it, or the builder first adds a bias or another step. The layer number -1
// marks tensors that belong to no layer.
struct ggml_tensor * llm_build_context::build_output(struct ggml_tensor * x, llm_norm_type type) {
    struct ggml_tensor * cur = llm_graph_norm(ctx0, x, hparams, model.output_norm, model.output_norm_b, type, cb, -1);
    cb(cur, "result_norm", -1);
    return ggml_mul_mat(ctx0, model.output, cur);
}

// One float per visible cache cell, handed to the softmax in llm_graph_kqv for the ALiBi bias.
// Graphs without that bias leave it null.
struct ggml_tensor * llm_build_context::build_inp_KQ_pos() {
    lctx.inp_KQ_pos = ggml_new_tensor_1d(ctx0, GGML_TYPE_F32, n_kv);
    cb(lctx.inp_KQ_pos, "KQ_pos", -1);
    ggml_set_input(lctx.inp_KQ_pos);
    return lctx.inp_KQ_pos;
}

// slot is a reference to the caller's pointer, so the new tensor is stored there as well as
// returned.
struct ggml_tensor * llm_build_context::build_input(struct ggml_tensor *& slot, enum ggml_type type, int64_t ne0,
                                                   int64_t ne1, const char * name) {
    slot = ggml_new_tensor_2d(ctx0, type, ne0, ne1);
    cb(slot, name, -1);
    ggml_set_input(slot);
    return slot;
}

// A batch carries either token ids or ready embeddings, and a non-null batch.token decides. Only
// the input in use is created; the other pointer keeps the null that init gave it. Both ways end
// in n_embd x n_tokens.
struct ggml_tensor * llm_graph_input_embeddings(struct ggml_context * ctx, llama_context & lctx,
                                                const llama_hparams & hparams, const llama_batch & batch,
                                                struct ggml_tensor * tok_embd, const llm_build_cb & cb) {
    const int64_t n_embd = hparams.n_embd;
    struct ggml_tensor * inpL;
    if (batch.token) {
        lctx.inp_tokens = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, batch.n_tokens);
        cb(lctx.inp_tokens, "inp_tokens", -1);
        ggml_set_input(lctx.inp_tokens);
        // Each id selects one row of the embedding matrix, so ids must lie within its row count.
        inpL = ggml_get_rows(ctx, tok_embd, lctx.inp_tokens);
    } else {
        lctx.inp_embd = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_embd, batch.n_tokens);
        inpL          = lctx.inp_embd;
        ggml_set_input(lctx.inp_embd);
    }
    cb(inpL, "inp_embd", -1);
    return inpL;
}

// Normalises each row, then multiplies by mw and adds mb where they are given; both are repeated
// over the rows. The final result stays unnamed for the caller to name.
struct ggml_tensor * llm_graph_norm(struct ggml_context * ctx, struct ggml_tensor * cur, const llama_hparams & hparams,
                                    struct ggml_tensor * mw, struct ggml_tensor * mb, llm_norm_type type,
                                    const llm_build_cb & cb, int il) {
    switch (type) {
        case LLM_NORM: cur = ggml_norm(ctx, cur, hparams.f_norm_eps); break;
        case LLM_NORM_RMS: cur = ggml_rms_norm(ctx, cur, hparams.f_norm_rms_eps); break;
    }
    // The name "norm" has an effect: the graph callback uses it to choose a backend. A norm
    // without weight and bias does not get it, as there is no weight to stay close to.
    if (mw || mb) {
        cb(cur, "norm", il);
    }
    if (mw) {
        cur = ggml_mul(ctx, cur, mw);
        if (mb) {
            cb(cur, "norm_w", il);
        }
    }
    if (mb) {
        cur = ggml_add(ctx, cur, mb);
    }
    return cur;
}

// Cuts each row of a fused product into three tensors. The copies are needed because a view that
// skips from row to row is not contiguous, and a later reshape into heads requires that.
void llm_graph_split_qkv(struct ggml_context * ctx, struct ggml_tensor * qkv, int64_t n_embd, int64_t n_embd_gqa,
                         struct ggml_tensor *& q, struct ggml_tensor *& k, struct ggml_tensor *& v) {
    const int64_t n_tokens = qkv->ne[1];
    const size_t row       = qkv->nb[1];
    // rows: the query, then the key and the value
    q = ggml_cont(ctx, ggml_view_2d(ctx, qkv, n_embd, n_tokens, row, 0));
    // The offsets count bytes of 32-bit floats: with n_embd 4096 and n_embd_gqa 128 the key starts
    // at 16384 and the value at 4224 * 4 = 16896.
    k = ggml_cont(ctx, ggml_view_2d(ctx, qkv, n_embd_gqa, n_tokens, row, sizeof(float) * n_embd));
    v = ggml_cont(ctx, ggml_view_2d(ctx, qkv, n_embd_gqa, n_tokens, row, sizeof(float) * (n_embd + n_embd_gqa)));
}

// Writes the batch's keys and values into cells kv_head to kv_head + n_tokens - 1 of layer il, so
// that range has to fit in the cache.
void llm_graph_kv_store(struct ggml_context * ctx, const llama_hparams & hparams, const llama_kv_cache & kv,
                        struct ggml_cgraph * graph, struct ggml_tensor * k_cur, struct ggml_tensor * v_cur,
                        int64_t n_ctx, int32_t n_tokens, int32_t kv_head, const llm_build_cb & cb, int64_t il) {
    const int64_t n_embd_k_gqa = hparams.n_embd_k_gqa();
    const int64_t n_embd_v_gqa = hparams.n_embd_v_gqa();

    // The value cache is addressed with rows of n_ctx cells, here and in llm_graph_kqv; any other
    // cache size would put values into the wrong channel.
    GGML_ASSERT(kv.size == n_ctx);

    // the V cache holds one row of cells per value channel
    struct ggml_tensor * v_cur_t = ggml_transpose(ctx, ggml_reshape_2d(ctx, v_cur, n_embd_v_gqa, n_tokens));
    cb(v_cur_t, "v_cur_t", (int) il);

    // Keys lie cell after cell, so a batch is one contiguous run. ggml_row_size also handles block
    // types: for 4096 F16 values a row is 8192 bytes and cell 100 starts at 819200.
    struct ggml_tensor * k_cache_view = ggml_view_1d(ctx, kv.k_l[il], n_tokens * n_embd_k_gqa,
                                                     ggml_row_size(kv.k_l[il]->type, n_embd_k_gqa) * kv_head);
    cb(k_cache_view, "k_cache_view", (int) il);

    // Values lie channel after channel, so a batch is a narrow column block: n_tokens wide, one
    // row per channel, n_ctx elements apart. For F16 and n_ctx 4096 rows are 8192 bytes apart and
    // cell 100 is 200 bytes in. Addressing single cells needs a type that is not stored in blocks.
    struct ggml_tensor * v_cache_view = ggml_view_2d(ctx, kv.v_l[il], n_tokens, n_embd_v_gqa,
                                                     (size_t) n_ctx * ggml_element_size(kv.v_l[il]),
                                                     (size_t) kv_head * ggml_element_size(kv.v_l[il]));
    cb(v_cache_view, "v_cache_view", (int) il);

    // No later node takes the copies as a source, so without these explicit expansions the graph
    // would not contain them and the cache would never be filled.
    ggml_build_forward_expand(graph, ggml_cpy(ctx, k_cur, k_cache_view));
    ggml_build_forward_expand(graph, ggml_cpy(ctx, v_cur_t, v_cache_view));
}

// Attention of the batch's queries over cache cells 0 to n_kv - 1, read straight from the cache
// tensors. That covers earlier tokens and, once llm_graph_kv_store has run, the batch itself.
struct ggml_tensor * llm_graph_kqv(struct ggml_context * ctx, const llama_model & model, const llama_hparams & hparams,
                                   const llama_kv_cache & kv, struct ggml_cgraph * graph, struct ggml_tensor * wo,
                                   struct ggml_tensor * wo_b, struct ggml_tensor * q_cur, struct ggml_tensor * kq_mask,
                                   struct ggml_tensor * kq_pos, int64_t n_ctx, int32_t n_tokens, int32_t n_kv,
                                   float kq_scale, const llm_build_cb & cb, int il) {
    const int64_t n_head        = hparams.n_head;
    const int64_t n_head_kv     = hparams.n_head_kv;
    const int64_t n_embd_head_k = hparams.n_embd_head_k;
    const int64_t n_embd_k_gqa  = hparams.n_embd_k_gqa();
    const int64_t n_embd_head_v = hparams.n_embd_head_v;

    // From values x heads x tokens to values x tokens x heads, so that ggml_mul_mat treats the
    // heads as separate matrices.
    struct ggml_tensor * q = ggml_permute(ctx, q_cur, 0, 2, 1, 3);
    cb(q, "q", il);

    // Strides alone bring the keys into the order values x cells x heads: one cell is a full row
    // of all heads, one head a part of that row. Nothing is copied.
    struct ggml_tensor * k =
        ggml_view_3d(ctx, kv.k_l[il], n_embd_head_k, n_kv, n_head_kv, ggml_row_size(kv.k_l[il]->type, n_embd_k_gqa),
                     ggml_row_size(kv.k_l[il]->type, n_embd_head_k), 0);
    cb(k, "k", il);

    // The result is n_kv x n_tokens x n_head. With fewer key heads ggml repeats them: for 32 query
    // and 8 key heads, queries 0 to 3 use key head 0.
    struct ggml_tensor * kq = ggml_mul_mat(ctx, k, q);
    cb(kq, "kq", il);

    // Requests single precision for this product. Half precision ends at 65504, which large scores
    // can exceed; build_phi2 also scales the queries beforehand.
    if (model.arch == LLM_ARCH_PHI2) {
        ggml_mul_mat_set_prec(kq, GGML_PREC_F32);
    }
    // Bounds the scores smoothly to between -30 and 30: a score of 10 becomes about 0.88, one of
    // 1000 about 29.8. build_grok therefore passes a kq_scale of 1.
    if (model.arch == LLM_ARCH_GROK) {
        kq = ggml_tanh(ctx, ggml_scale(ctx, kq, 0.0029462783f));
        kq = ggml_scale(ctx, kq, 30.0f);
    }

    // Scales the scores, adds mask and ALiBi bias, and normalises over the cells in one operation.
    // A mask entry of minus infinity gives its cell weight 0. A positive f_max_alibi_bias needs
    // kq_pos.
    kq = ggml_soft_max_ext(ctx, kq, kq_mask, kq_pos, kq_scale, hparams.f_max_alibi_bias);
    cb(kq, "kq_soft_max_ext", il);

    GGML_ASSERT(kv.size == n_ctx);

    // The channel-wise storage pays off here: each row already runs over the cells, as the product
    // with the weights needs it, so no transpose is required.
    struct ggml_tensor * v =
        ggml_view_3d(ctx, kv.v_l[il], n_kv, n_embd_head_v, n_head_kv, ggml_element_size(kv.v_l[il]) * n_ctx,
                     ggml_element_size(kv.v_l[il]) * n_ctx * n_embd_head_v, 0);
    cb(v, "v", il);

    struct ggml_tensor * kqv = ggml_mul_mat(ctx, v, kq);
    cb(kqv, "kqv", il);

    // Back to values x heads x tokens, so that the heads of one token become neighbours.
    struct ggml_tensor * kqv_merged = ggml_permute(ctx, kqv, 0, 2, 1, 3);
    cb(kqv_merged, "kqv_merged", il);

    // The permuted tensor is not contiguous, hence the copy into one row per token. The width uses
    // n_embd_head_k although the data has n_embd_head_v values per head, so both must be equal,
    // which llm_graph_check_decoder tests.
    struct ggml_tensor * cur = ggml_cont_2d(ctx, kqv_merged, n_embd_head_k * n_head, n_tokens);
    cb(cur, "kqv_merged_cont", il);

    ggml_build_forward_expand(graph, cur);

    cur = ggml_mul_mat(ctx, wo, cur);
    if (wo_b) {
        cb(cur, "kqv_wo", il);
        cur = ggml_add(ctx, cur, wo_b);
    }
    return cur;
}

// The new keys and values reach the attention only by way of the cache; q_cur is used directly.
struct ggml_tensor * llm_graph_kv_attention(struct ggml_context * ctx, const llama_model & model,
                                            const llama_hparams & hparams, const llama_kv_cache & kv,
                                            struct ggml_cgraph * graph, struct ggml_tensor * wo,
                                            struct ggml_tensor * wo_b, struct ggml_tensor * k_cur,
                                            struct ggml_tensor * v_cur, struct ggml_tensor * q_cur,
                                            struct ggml_tensor * kq_mask, struct ggml_tensor * kq_pos, int64_t n_ctx,
                                            int32_t n_tokens, int32_t kv_head, int32_t n_kv, float kq_scale,
                                            const llm_build_cb & cb, int il) {
    // these nodes are added to the graph together, so the cache is written
    // before it is read
    ggml_build_forward_expand(graph, q_cur);
    ggml_build_forward_expand(graph, k_cur);
    ggml_build_forward_expand(graph, v_cur);

    // The read views refer to the cache tensors and not to the copy nodes, so ggml sees no
    // dependency between write and read. Only the order of the nodes ensures that a token finds
    // its own batch's keys and values.
    llm_graph_kv_store(ctx, hparams, kv, graph, k_cur, v_cur, n_ctx, n_tokens, kv_head, cb, il);

    struct ggml_tensor * cur = llm_graph_kqv(ctx, model, hparams, kv, graph, wo, wo_b, q_cur, kq_mask, kq_pos, n_ctx,
                                             n_tokens, n_kv, kq_scale, cb, il);
    cb(cur, "kqv_out", il);
    return cur;
}

// With a gate, LLM_FFN_PAR applies the activation to gate x and multiplies by up x, while
// LLM_FFN_SEQ applies gate to the result of up. Without a gate the activation works on up x.
struct ggml_tensor * llm_graph_ffn(struct ggml_context * ctx, struct ggml_tensor * cur, struct ggml_tensor * up,
                                   struct ggml_tensor * up_b, struct ggml_tensor * gate, struct ggml_tensor * down,
                                   struct ggml_tensor * down_b, struct ggml_tensor * act_scales,
                                   llm_ffn_op_type type_op, llm_ffn_gate_type type_gate, const llm_build_cb & cb,
                                   int il) {
    struct ggml_tensor * tmp = ggml_mul_mat(ctx, up, cur);
    cb(tmp, "ffn_up", il);
    if (up_b) {
        tmp = ggml_add(ctx, tmp, up_b);
        cb(tmp, "ffn_up_b", il);
    }

    if (gate) {
        switch (type_gate) {
            case LLM_FFN_SEQ: cur = ggml_mul_mat(ctx, gate, tmp); break;
            case LLM_FFN_PAR: cur = ggml_mul_mat(ctx, gate, cur); break;
        }
        cb(cur, "ffn_gate", il);
    } else {
        cur = tmp;
    }

    switch (type_op) {
        case LLM_FFN_SILU:
            cur = ggml_silu(ctx, cur);
            cb(cur, "ffn_silu", il);
            break;
        case LLM_FFN_GELU:
            cur = ggml_gelu(ctx, cur);
            cb(cur, "ffn_gelu", il);
            // Only the GELU branch looks at act_scales; for the other activations the argument has
            // no effect.
            if (act_scales != nullptr) {
                cur = ggml_div(ctx, cur, act_scales);
                cb(cur, "ffn_act", il);
            }
            break;
        case LLM_FFN_RELU:
            cur = ggml_relu(ctx, cur);
            cb(cur, "ffn_relu", il);
            break;
        case LLM_FFN_RELU_SQR:
            cur = ggml_relu(ctx, cur);
            cb(cur, "ffn_relu", il);
            cur = ggml_sqr(ctx, cur);
            cb(cur, "ffn_sqr(relu)", il);
            break;
    }

    // Decided by type_gate alone, not by the presence of a gate, so a block without one must pass
    // LLM_FFN_SEQ, as build_phi2 and build_persimmon do.
    if (type_gate == LLM_FFN_PAR) {
        cur = ggml_mul(ctx, cur, tmp);
        cb(cur, "ffn_gate_par", il);
    }

    cur = ggml_mul_mat(ctx, down, cur);
    if (down_b) {
        cb(cur, "ffn_down", il);
        cur = ggml_add(ctx, cur, down_b);
    }
    return cur;
}

// Scores all experts for each token, runs only the n_expert_used best ones and adds their outputs
// weighted by probability. n_expert_used must be from 1 to n_expert.
struct ggml_tensor * llm_graph_moe_ffn(struct ggml_context * ctx, struct ggml_tensor * cur,
                                       struct ggml_tensor * gate_inp, struct ggml_tensor * up_exps,
                                       struct ggml_tensor * gate_exps, struct ggml_tensor * down_exps,
                                       int64_t n_expert, int64_t n_expert_used, bool norm_w, const llm_build_cb & cb,
                                       int il, llm_ffn_op_type type_op) {
    const int64_t n_embd   = cur->ne[0];
    const int64_t n_tokens = cur->ne[1];

    struct ggml_tensor * logits = ggml_mul_mat(ctx, gate_inp, cur); // [n_expert, n_tokens]
    cb(logits, "ffn_moe_logits", il);

    // The softmax covers all experts, so the probabilities of the chosen ones usually add up to
    // less than 1.
    struct ggml_tensor * probs = ggml_soft_max(ctx, logits);
    cb(probs, "ffn_moe_probs", il);

    // the selected experts of each token
    struct ggml_tensor * selected_experts = ggml_top_k(ctx, probs, (int) n_expert_used); // [n_expert_used, n_tokens]
    // ggml_top_k returns a view of a full sort, so the sorting node is reached through src[0].
    cb(selected_experts->src[0], "ffn_moe_argsort", il);
    cb(selected_experts, "ffn_moe_topk", il);

    // Seen as rows of a single value, the probabilities can be picked by expert number, giving 1 x
    // n_expert_used x n_tokens.
    struct ggml_tensor * weights =
        ggml_get_rows(ctx, ggml_reshape_3d(ctx, probs, 1, n_expert, n_tokens), selected_experts);
    cb(weights, "ffn_moe_weights", il);

    // Makes the chosen weights sum to 1: 0.5 and 0.2 become about 0.71 and 0.29. The detour
    // through two dimensions lets ggml_sum_rows add up one token's experts.
    if (norm_w) {
        weights = ggml_reshape_2d(ctx, weights, n_expert_used, n_tokens);

        struct ggml_tensor * weights_sum = ggml_sum_rows(ctx, weights);
        cb(weights_sum, "ffn_moe_weights_sum", il);

        weights = ggml_div(ctx, weights, weights_sum);
        cb(weights, "ffn_moe_weights_norm", il);

        weights = ggml_reshape_3d(ctx, weights, 1, n_expert_used, n_tokens);
    }

    // The extra dimension of 1 gives each token a single input column, which ggml_mul_mat_id
    // multiplies by each of the token's selected expert matrices.
    cur = ggml_reshape_3d(ctx, cur, n_embd, 1, n_tokens);
    struct ggml_tensor * up = ggml_mul_mat_id(ctx, up_exps, cur, selected_experts);
    cb(up, "ffn_moe_up", il);

    struct ggml_tensor * gate = ggml_mul_mat_id(ctx, gate_exps, cur, selected_experts);
    cb(gate, "ffn_moe_gate", il);

    // Any type other than GELU ends up as SiLU.
    if (type_op == LLM_FFN_GELU) {
        gate = ggml_gelu(ctx, gate);
        cb(gate, "ffn_moe_gelu", il);
    } else {
        gate = ggml_silu(ctx, gate);
        cb(gate, "ffn_moe_silu", il);
    }

    struct ggml_tensor * par = ggml_mul(ctx, up, gate);
    cb(par, "ffn_moe_gate_par", il);

    struct ggml_tensor * experts = ggml_mul_mat_id(ctx, down_exps, par, selected_experts); // [n_embd, n_used, n_tokens]
    cb(experts, "ffn_moe_down", il);

    // The leading dimension of 1 in weights makes one factor apply to all n_embd values of an
    // expert's output.
    experts = ggml_mul(ctx, experts, weights);

    // sum over the selected experts
    struct ggml_tensor * moe_out = nullptr;
    // View i takes expert i of each token: it starts i * nb[1] bytes in and steps by nb[2] from
    // token to token. With two experts the sum is view 0 plus view 1.
    for (int i = 0; i < n_expert_used; ++i) {
        struct ggml_tensor * cur_expert =
            ggml_view_2d(ctx, experts, n_embd, n_tokens, experts->nb[2], i * experts->nb[1]);
        moe_out = i == 0 ? cur_expert : ggml_add(ctx, moe_out, cur_expert);
    }
    if (n_expert_used == 1) {
        // views are not contiguous for the next operations
        moe_out = ggml_cont(ctx, moe_out);
    }
    return moe_out;
}

// Returns an empty string if the graph can be built, otherwise the condition that fails. This
// reports as text what the builders would stop on with an assertion. n_dims 0 means no rotation
// and skips that test.
std::string llm_graph_check_decoder(const llama_hparams & hp, llm_norm_type norm, bool whole_rotation,
                                    uint32_t n_dims, bool heads_fill_embd) {
    // the output rows are chosen in the last layer
    if (hp.n_layer == 0) {
        return "n_layer > 0 (the graph needs a layer)";
    }
    if (hp.n_embd_head_v != hp.n_embd_head_k) {
        return "n_embd_head == hparams.n_embd_head_k";
    }
    if (whole_rotation && hp.n_embd_head_v != hp.n_rot) {
        return "n_embd_head == hparams.n_rot";
    }
    const float eps = norm == LLM_NORM ? hp.f_norm_eps : hp.f_norm_rms_eps;
    // Written as a negation so that NaN is refused too.
    if (!(eps > 0.0f)) {
        return llama_format_string("%s is %g, it must be positive", norm == LLM_NORM ? "f_norm_eps" : "f_norm_rms_eps",
                                   (double) eps);
    }
    // the projections' rows are reshaped into n_head heads and merged back
    if (heads_fill_embd && (uint64_t) hp.n_embd_head_k * hp.n_head != hp.n_embd) {
        // The product is formed in 64 bits so that it cannot wrap around and match by accident; 32
        // heads of 128 pass for n_embd 4096.
        return llama_format_string("n_embd_head * n_head == n_embd (%u heads of %u for n_embd %u)", hp.n_head,
                                   hp.n_embd_head_k, hp.n_embd);
    }
    // the rotation turns pairs of values (adjacent ones in the plain layout)
    if (n_dims > 0 && (n_dims % 2 != 0 || n_dims > hp.n_embd_head_k ||
                       (hp.rope_type == LLAMA_ROPE_TYPE_NORM && hp.n_embd_head_k % 2 != 0))) {
        // Of 80 values, 32 can turn, while 33 is odd and 96 is too many.
        return llama_format_string("cannot rotate %u of the %u values of a head", n_dims, hp.n_embd_head_k);
    }
    return "";
}

// Tells whether cached keys already contain their position: the rotary builders turn the keys
// before build_attn stores them.
bool llama_graph_rotates_keys(const llama_model & model) {
    if (model.hparams.rope_type == LLAMA_ROPE_TYPE_NONE) {
        return false;
    }
    // baichuan's ALiBi form stores its keys unrotated, whatever the
    // architecture's rotary type says
    return model.arch != LLM_ARCH_BAICHUAN || llm_baichuan_rotates(model);
}

// Picks the conditions that match each architecture's builder, including which epsilon is used. A
// new architecture needs a case here and in llama_build_graph_for_batch, where an unknown one hits
// an assertion instead of returning a message.
std::string llama_graph_check(const llama_model & model) {
    const llama_hparams & hparams = model.hparams;
    switch (model.arch) {
        case LLM_ARCH_LLAMA:
        case LLM_ARCH_GROK:
        case LLM_ARCH_QWEN2MOE:
        case LLM_ARCH_QWEN2:
        case LLM_ARCH_PLAMO: return llm_graph_check_decoder(hparams, LLM_NORM_RMS, true, hparams.n_rot);
        case LLM_ARCH_DBRX:
        case LLM_ARCH_OLMO: return llm_graph_check_decoder(hparams, LLM_NORM, true, hparams.n_rot);
        case LLM_ARCH_REFACT:
        case LLM_ARCH_MINICPM:
        case LLM_ARCH_BAICHUAN:
        case LLM_ARCH_XVERSE:
        case LLM_ARCH_ORION:
        case LLM_ARCH_INTERNLM2: return llm_graph_check_llama_family(model);
        // the whole head turns and the attention has a width of its own
        case LLM_ARCH_GEMMA:
            return llm_graph_check_decoder(hparams, LLM_NORM_RMS, false, hparams.n_embd_head_k, false);
        case LLM_ARCH_COMMAND_R:
        case LLM_ARCH_STABLELM:
        case LLM_ARCH_PHI2: return llm_graph_check_decoder(hparams, LLM_NORM, false, hparams.n_rot);
        case LLM_ARCH_QWEN:
            // The fused product is split into three parts of n_embd values, so the key heads must
            // fill n_embd too; the common check only covers n_head.
            if (hparams.n_embd_head_v * hparams.n_head_kv != hparams.n_embd) {
                return "n_head_kv * n_embd_head == n_embd";
            }
            return llm_graph_check_decoder(hparams, LLM_NORM_RMS, false, hparams.n_rot);
        case LLM_ARCH_PERSIMMON:
            // The builder rotates the first n_rot values and passes the next n_rot through, and
            // together they have to make up the head: 64 values need n_rot 32.
            if (hparams.n_embd_head_v / 2 != hparams.n_rot) {
                return "n_embd_head/2 == hparams.n_rot";
            }
            // The fused row is reshaped into equal Q, K and V parts for each head, which leaves no
            // room for shared key heads.
            if (hparams.n_head_kv != hparams.n_head) {
                return "n_head_kv == n_head";
            }
            // one 64-value Q and K norm weight repeats along each head
            if (hparams.n_embd_head_v % 64 != 0) {
                return llama_format_string("heads of %u values are not a multiple of the 64 of the Q and K norms",
                                           hparams.n_embd_head_v);
            }
            return llm_graph_check_decoder(hparams, LLM_NORM, false, hparams.n_rot);
        case LLM_ARCH_FALCON:
        case LLM_ARCH_CODESHELL:
        case LLM_ARCH_STARCODER2: return llm_graph_check_decoder(hparams, LLM_NORM, true, hparams.n_rot);
        // The 0 states that these graphs rotate nothing, so n_rot may hold any value.
        case LLM_ARCH_GPT2:
        case LLM_ARCH_STARCODER:
        case LLM_ARCH_BLOOM: return llm_graph_check_decoder(hparams, LLM_NORM, false, 0);
        case LLM_ARCH_MPT: return llm_graph_check_mpt(model);
        case LLM_ARCH_BERT: return llm_graph_check_decoder(hparams, LLM_NORM, false, 0);
        case LLM_ARCH_NOMIC_BERT: return llm_graph_check_decoder(hparams, LLM_NORM, false, hparams.n_rot);
        // This architecture has no attention heads, so the conditions on heads and rotation do not
        // apply.
        case LLM_ARCH_MAMBA: return hparams.n_layer == 0 ? "n_layer > 0 (the graph needs a layer)" : "";
        default:
            return llama_format_string("no graph for the architecture %s", llm_arch_name(model.arch));
    }
}

namespace {

// "name-il", as "%s-%d" would print it, cut to the tensor's name field:
// built by hand, since every token's graph names some hundred tensors.
void set_layer_name(struct ggml_tensor * t, const char * name, int il) {
    // A 32-bit number has at most 10 digits, so 12 places are enough.
    char digits[12];
    int n_digits = 0;
    unsigned v = (unsigned) il;
    // The body runs at least once, so layer 0 yields a digit. Digits come out last one first: 31
    // is stored as 1, 3.
    do {
        digits[n_digits++] = (char) ('0' + v % 10);
        v /= 10;
    } while (v != 0);
    // One byte is kept back for the terminating zero.
    const size_t cap = sizeof(t->name) - 1;
    size_t len = strnlen(name, cap);
    memcpy(t->name, name, len);
    if (len < cap) {
        t->name[len++] = '-';
    }
    // Reads the digits backwards, turning "Qcur" and 31 into "Qcur-31". A full field ends the loop
    // early, so a very long name can lose its number.
    while (n_digits > 0 && len < cap) {
        t->name[len++] = digits[--n_digits];
    }
    t->name[len] = '\0';
}

} // namespace

// The returned graph lies in lctx.buf_compute_meta and is valid until that buffer is reused. On
// failure the result is null and n_tensors is left untouched; on success it counts all tensors of
// the context, inputs and views included.
struct ggml_cgraph * llama_build_graph_for_batch(llama_context & lctx, const llama_batch & batch, bool worst_case,
                                                 size_t max_nodes, int * n_tensors) {
    const llama_model & model = lctx.model;

    // names the tensor and pins the few that must run on a chosen backend;
    // it holds two references, so that the callback object needs no heap
    const llm_build_cb cb = [&lctx, &batch](struct ggml_tensor * cur, const char * name, int il) {
        const llama_model & model = lctx.model;
        if (il >= 0) {
            set_layer_name(cur, name, il);
        } else {
            ggml_set_name(cur, name);
        }

        // Matches the name given in llm_graph_kqv, the last node before the output projection.
        // Renaming it there would end the pinning without any error.
        if (!lctx.cparams.offload_kqv && strcmp(name, "kqv_merged_cont") == 0) {
            ggml_backend_sched_set_tensor_backend(lctx.sched, cur, lctx.backend_cpu);
        }

        // small batches keep the norms with their layer's weights, where
        // that backend runs them
        const bool full_offload = model.n_gpu_layers > (int) model.hparams.n_layer;
        // Full offload means more GPU layers than the model has: with 32 layers it starts at 33.
        if (batch.n_tokens < 32 || full_offload) {
            // The final norm has layer number -1 and must stay out, since il indexes layer_bufts
            // below.
            if (il != -1 && strcmp(name, "norm") == 0) {
                for (ggml_backend_t backend : lctx.backends) {
                    // The first backend that can both use the layer's buffer type and run the
                    // operation is taken.
                    if (ggml_backend_buft_supports_backend(model.layer_bufts[il].plain_buft, backend) &&
                        ggml_backend_supports_op(backend, cur)) {
                        ggml_backend_sched_set_tensor_backend(lctx.sched, cur, backend);
                        break;
                    }
                }
            }
        }
    };

    llm_build_context llm(lctx, batch, cb, worst_case);
    // The constructor does not receive the node limit, yet the builders size their graph by it, so
    // it has to be set before the dispatch.
    llm.max_nodes = max_nodes;
    if (!llm.init()) {
        llama_log_error("%s: no tensor context is free for the graph\n", __func__);
        return nullptr;
    }

    struct ggml_cgraph * result = nullptr;
    switch (model.arch) {
        case LLM_ARCH_LLAMA: result = llm.build_llama(); break;
        case LLM_ARCH_GEMMA: result = llm.build_gemma(); break;
        case LLM_ARCH_COMMAND_R: result = llm.build_command_r(); break;
        case LLM_ARCH_OLMO: result = llm.build_olmo(); break;
        case LLM_ARCH_QWEN: result = llm.build_qwen(); break;
        case LLM_ARCH_QWEN2: result = llm.build_qwen2(); break;
        case LLM_ARCH_STABLELM: result = llm.build_stablelm(); break;
        case LLM_ARCH_PLAMO: result = llm.build_plamo(); break;
        case LLM_ARCH_PHI2: result = llm.build_phi2(); break;
        case LLM_ARCH_PERSIMMON: result = llm.build_persimmon(); break;
        case LLM_ARCH_REFACT: result = llm.build_refact(); break;
        case LLM_ARCH_MINICPM: result = llm.build_minicpm(); break;
        case LLM_ARCH_BAICHUAN: result = llm.build_baichuan(); break;
        case LLM_ARCH_XVERSE: result = llm.build_xverse(); break;
        case LLM_ARCH_ORION: result = llm.build_orion(); break;
        case LLM_ARCH_INTERNLM2: result = llm.build_internlm2(); break;
        case LLM_ARCH_GROK: result = llm.build_grok(); break;
        case LLM_ARCH_DBRX: result = llm.build_dbrx(); break;
        case LLM_ARCH_QWEN2MOE: result = llm.build_qwen2moe(); break;
        case LLM_ARCH_FALCON: result = llm.build_falcon(); break;
        case LLM_ARCH_GPT2:
        case LLM_ARCH_STARCODER: result = llm.build_gpt2(); break;
        case LLM_ARCH_CODESHELL: result = llm.build_codeshell(); break;
        case LLM_ARCH_STARCODER2: result = llm.build_starcoder2(); break;
        case LLM_ARCH_BLOOM: result = llm.build_bloom(); break;
        case LLM_ARCH_MPT: result = llm.build_mpt(); break;
        case LLM_ARCH_BERT:
        case LLM_ARCH_NOMIC_BERT: result = llm.build_bert(); break;
        case LLM_ARCH_MAMBA: result = llm.build_mamba(); break;
        default: GGML_ASSERT(false);
    }

    if (n_tensors != nullptr) {
        *n_tensors = 0;
        // The walk goes through ctx0 and so has to finish before llm.free().
        for (struct ggml_tensor * t = ggml_get_first_tensor(llm.ctx0); t != nullptr;
             t = ggml_get_next_tensor(llm.ctx0, t)) {
            (*n_tensors)++;
        }
    }
    // Closes the context only; the graph's structures are in the external buffer and remain
    // readable for the caller.
    llm.free();
    return result;
}

} // namespace LLAMA_NS
