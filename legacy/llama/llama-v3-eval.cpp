// Third-generation evaluation: one graph of named nodes per call, built in
// the context's compute buffer with its per-layer intermediates in two
// scratch buffers, its nodes placed on the GPU by the layers the model was
// loaded with (where the offload has a device), the rest computed on the
// CPU; the batch's keys and values go into the cache, the logits and the
// embedding into the context.

#include "llama-v3-model.h"

#include "llama-legacy-eval.h"
#include "llama-v3-gpu.h"
#include "llama-v3-log.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace legacy_llama;

namespace {

// Selects scratch buffer i (-1: none), recording how much of the one left
// was used.
void use_scratch(llama_v3_context & lctx, ggml_v3_context * ctx, int i) {
    select_scratch(lctx.scratch_bufs, lctx.current_scratch, lctx.scratch_high_water, i,
                   [ctx](size_t size, void * addr) { return ggml_v3_set_scratch(ctx, { 0, size, addr }); });
}

// Why a call cannot be evaluated, or null: checked before anything changes,
// since the tensor library stops the process on a view outside the cache or
// a row outside the embedding.
const char * eval_fault(const llama_v3_context & lctx, const int32_t * tokens, const float * embd, int n_tokens,
                        int n_past, int n_threads) {
    if ((tokens == nullptr) == (embd == nullptr)) {
        return "exactly one of tokens and embeddings must be given";
    }
    return batch_fault(tokens, n_tokens, n_past, n_threads, lctx.kv_self.ctx != nullptr, lctx.model->hparams.n_ctx,
                       lctx.model->hparams.n_vocab);
}

// The nodes a graph holds.
constexpr size_t k_graph_size = 8192;

} // namespace

namespace legacy_llama {

eval_sizes llama_v3_eval_needs(const llama_v3_context & lctx, int n_tokens, int n_past, bool embd_input) {
    const llama_v3_model &   model = *lctx.model;
    const llama_v3_hparams & hp    = model.hparams;
    const uint64_t    n_ff    = model.layers.empty() ? 0 : (uint64_t) model.layers[0].w1->ne[1];
    const eval_blocks b(hp.n_embd, n_ff, hp.n_head, hp.n_vocab, n_tokens, n_past);
    const eval_bytes  gqa_row = aligned16(4 * (eval_bytes) (hp.n_embd / (hp.n_head / hp.n_head_kv)) * n_tokens);
    const eval_bytes  ids     = aligned16(4 * (eval_bytes) n_tokens);
    eval_sizes s;
    // a layer's attention: the norm and its product with the weights, Q,
    // the positions, K and V, the scores, the attention's output, its copy
    // and wo; after the last layer: the final norm, its product and the
    // logits
    s.scratch0 = saturated(std::max(6 * b.row + 2 * gqa_row + ids + b.scores, 2 * b.row + b.logits));
    // the feed-forward part: the residual sum, the norm and its product,
    // w3, w1, silu, the gate's product, w2 and the second residual sum
    s.scratch1 = saturated(5 * b.row + 4 * b.ff_row);
    // the graph, every tensor record with its header, the input and its rows
    const eval_bytes objects = (eval_bytes) k_eval_objects_per_layer * hp.n_layer + k_eval_objects_fixed;
    s.compute = saturated(ggml_v3_graph_overhead_custom(k_graph_size, false) +
                          objects * (ggml_v3_tensor_overhead() + 16) + (embd_input ? b.row : ids) + b.row);
    return s;
}

} // namespace legacy_llama

namespace {

// Each node's offload function: on the GPU or a no-op on the CPU.
using offload_func_t = void (*)(ggml_v3_tensor *);

// What every layer of one batch's graph shares.
struct batch_graph {
    llama_v3_context & lctx;
    ggml_v3_context *  ctx0;
    ggml_v3_cgraph *   gf;
    int                N;
    int                n_past;
    int                n_embd;
    int                n_ctx;
    int                n_head;
    int                n_head_kv;
    int                n_embd_head;
    int                n_embd_gqa;
    float              freq_base;
    float              freq_scale;
    float              rms_norm_eps;
    float              kq_scale;
    size_t             ek;
    size_t             ev;
    // the nodes that write and read a cache tensor go where that tensor is
    offload_func_t     off_v;
    offload_func_t     off_kq;
};

// The RMS norm of x scaled by weight, both nodes placed by off and named.
ggml_v3_tensor * scaled_norm(ggml_v3_context * ctx0, ggml_v3_tensor * x, ggml_v3_tensor * weight, float eps,
                             offload_func_t off, const char * norm_name, const char * scaled_name) {
    ggml_v3_tensor * cur = ggml_v3_rms_norm(ctx0, x, eps);
    off(cur);
    ggml_v3_set_name(cur, norm_name);
    cur = ggml_v3_mul(ctx0, cur, weight);
    off(cur);
    ggml_v3_set_name(cur, scaled_name);
    return cur;
}

// The attention of layer il over its normed input cur, its nodes placed by
// off: this batch's keys and values into the cache, the product with wo.
ggml_v3_tensor * build_attention(const batch_graph & g, int il, offload_func_t off, ggml_v3_tensor * cur) {
    ggml_v3_context *         ctx0    = g.ctx0;
    ggml_v3_cgraph *          gf      = g.gf;
    const llama_v3_layer &    layer   = g.lctx.model->layers[il];
    const llama_v3_kv_cache & kv_self = g.lctx.kv_self;
    const int N = g.N, n_past = g.n_past, n_embd = g.n_embd, n_ctx = g.n_ctx, n_head = g.n_head;
    const int n_head_kv = g.n_head_kv, n_embd_head = g.n_embd_head, n_embd_gqa = g.n_embd_gqa;
    const float freq_base = g.freq_base, freq_scale = g.freq_scale;
    const float kq_scale = g.kq_scale;
    const size_t ek = g.ek, ev = g.ev;
    const offload_func_t off_v = g.off_v, off_kq = g.off_kq;

    ggml_v3_tensor * tmpk = ggml_v3_mul_mat(ctx0, layer.wk, cur);
    off_kq(tmpk);
    ggml_v3_set_name(tmpk, "tmpk");
    ggml_v3_tensor * tmpq = ggml_v3_mul_mat(ctx0, layer.wq, cur);
    off_kq(tmpq);
    ggml_v3_set_name(tmpq, "tmpq");

    ggml_v3_tensor * KQ_pos = ggml_v3_new_tensor_1d(ctx0, GGML_V3_TYPE_I32, N);
    ggml_v3_set_name(KQ_pos, "KQ_pos");
    for (int i = 0; i < N; ++i) {
        ((int32_t *) KQ_pos->data)[i] = n_past + i;
    }

    ggml_v3_tensor * Kcur = ggml_v3_rope_custom_inplace(
        ctx0, ggml_v3_reshape_3d(ctx0, tmpk, n_embd_head, n_head_kv, N), KQ_pos, n_embd_head, 0, 0, 0,
        freq_base, freq_scale, 0.0f, 1.0f, 32.0f, 1.0f);
    off_kq(Kcur);
    ggml_v3_set_name(Kcur, "Kcur");
    ggml_v3_tensor * Qcur = ggml_v3_rope_custom_inplace(
        ctx0, ggml_v3_reshape_3d(ctx0, tmpq, n_embd_head, n_head, N), KQ_pos, n_embd_head, 0, 0, 0,
        freq_base, freq_scale, 0.0f, 1.0f, 32.0f, 1.0f);
    off_kq(Qcur);
    ggml_v3_set_name(Qcur, "Qcur");

    {
        ggml_v3_tensor * tmpv = ggml_v3_mul_mat(ctx0, layer.wv, cur);
        off_v(tmpv);
        ggml_v3_set_name(tmpv, "tmpv");
        ggml_v3_tensor * Vcur = ggml_v3_transpose(ctx0, ggml_v3_reshape_2d(ctx0, tmpv, n_embd_gqa, N));
        off_v(Vcur);
        ggml_v3_set_name(Vcur, "Vcur");

        ggml_v3_tensor * k = ggml_v3_view_1d(ctx0, kv_self.k, (int64_t) N * n_embd_gqa,
                                             ek * n_embd_gqa * ((size_t) il * n_ctx + n_past));
        off_kq(k);
        ggml_v3_set_name(k, "k");
        ggml_v3_tensor * v = ggml_v3_view_2d(ctx0, kv_self.v, N, n_embd_gqa, n_ctx * ev,
                                             ev * ((size_t) il * n_ctx * n_embd_gqa + n_past));
        off_v(v);
        ggml_v3_set_name(v, "v");

        ggml_v3_build_forward_expand(gf, ggml_v3_cpy(ctx0, Kcur, k));
        ggml_v3_build_forward_expand(gf, ggml_v3_cpy(ctx0, Vcur, v));
    }

    ggml_v3_tensor * Q = ggml_v3_permute(ctx0, Qcur, 0, 2, 1, 3);
    off_kq(Q);
    ggml_v3_set_name(Q, "Q");
    ggml_v3_tensor * K = ggml_v3_view_3d(ctx0, kv_self.k, n_embd_head, n_past + N, n_head_kv,
                                         ek * n_embd_gqa, ek * n_embd_head,
                                         ek * n_embd_gqa * n_ctx * (size_t) il);
    off_kq(K);
    ggml_v3_set_name(K, "K");
    ggml_v3_tensor * KQ = ggml_v3_mul_mat(ctx0, K, Q);
    // the scores of a half cache can pass the largest half on a
    // device whose products would otherwise write halves
    ggml_v3_mul_mat_set_prec(KQ, GGML_V3_PREC_F32);
    off_kq(KQ);
    ggml_v3_set_name(KQ, "KQ");
    ggml_v3_tensor * KQ_scaled = ggml_v3_scale_inplace(ctx0, KQ, kq_scale);
    off_kq(KQ_scaled);
    ggml_v3_set_name(KQ_scaled, "KQ_scaled");
    ggml_v3_tensor * KQ_masked = ggml_v3_diag_mask_inf_inplace(ctx0, KQ_scaled, n_past);
    off_kq(KQ_masked);
    ggml_v3_set_name(KQ_masked, "KQ_masked");
    ggml_v3_tensor * KQ_soft_max = ggml_v3_soft_max_inplace(ctx0, KQ_masked);
    off_v(KQ_soft_max);
    ggml_v3_set_name(KQ_soft_max, "KQ_soft_max");

    ggml_v3_tensor * V = ggml_v3_view_3d(ctx0, kv_self.v, n_past + N, n_embd_head, n_head_kv, ev * n_ctx,
                                         ev * n_ctx * n_embd_head, ev * n_ctx * n_embd_gqa * (size_t) il);
    off_v(V);
    ggml_v3_set_name(V, "V");
    ggml_v3_tensor * KQV = ggml_v3_mul_mat(ctx0, V, KQ_soft_max);
    off_v(KQV);
    ggml_v3_set_name(KQV, "KQV");
    ggml_v3_tensor * KQV_merged = ggml_v3_permute(ctx0, KQV, 0, 2, 1, 3);
    off_v(KQV_merged);
    ggml_v3_set_name(KQV_merged, "KQV_merged");
    cur = ggml_v3_cpy(ctx0, KQV_merged, ggml_v3_new_tensor_2d(ctx0, GGML_V3_TYPE_F32, n_embd, N));
    off_v(cur);
    ggml_v3_set_name(cur, "KQV_merged_contiguous");
    cur = ggml_v3_mul_mat(ctx0, layer.wo, cur);
    off(cur);
    ggml_v3_set_name(cur, "result_wo");
    return cur;
}

// Layer il over its input inpL, its nodes placed by off: the attention in
// scratch buffer 0, the feed-forward part in scratch buffer 1 (what
// llama_v3_eval_needs sizes them by). The layer's output.
ggml_v3_tensor * build_layer(const batch_graph & g, int il, offload_func_t off, ggml_v3_tensor * inpL) {
    llama_v3_context &     lctx         = g.lctx;
    ggml_v3_context *      ctx0         = g.ctx0;
    const llama_v3_model & model        = *lctx.model;
    const float            rms_norm_eps = g.rms_norm_eps;

    ggml_v3_format_name(inpL, "layer_inp_%d", il);
    const llama_v3_layer & layer = model.layers[il];
    ggml_v3_tensor * inpSA = inpL;
    ggml_v3_tensor * cur;

    use_scratch(lctx, ctx0, 0);

    cur = scaled_norm(ctx0, inpL, layer.attention_norm, rms_norm_eps, off, "rms_norm_0", "attention_norm_0");

    cur = build_attention(g, il, off, cur);

    use_scratch(lctx, ctx0, 1);

    ggml_v3_tensor * inpFF = ggml_v3_add(ctx0, cur, inpSA);
    off(inpFF);
    ggml_v3_set_name(inpFF, "inpFF");
    cur = scaled_norm(ctx0, inpFF, layer.ffn_norm, rms_norm_eps, off, "rms_norm_1", "ffn_norm");
    ggml_v3_tensor * tmp = ggml_v3_mul_mat(ctx0, layer.w3, cur);
    off(tmp);
    ggml_v3_set_name(tmp, "result_w3");
    cur = ggml_v3_mul_mat(ctx0, layer.w1, cur);
    off(cur);
    ggml_v3_set_name(cur, "result_w1");
    cur = ggml_v3_silu(ctx0, cur);
    off(cur);
    ggml_v3_set_name(cur, "silu");
    cur = ggml_v3_mul(ctx0, cur, tmp);
    off(cur);
    ggml_v3_set_name(cur, "silu_x_result_w3");
    cur = ggml_v3_mul_mat(ctx0, layer.w2, cur);
    off(cur);
    ggml_v3_set_name(cur, "result_w2");
    cur = ggml_v3_add(ctx0, cur, inpFF);
    off(cur);
    ggml_v3_set_name(cur, "inpFF_+_result_w2");
    return cur;
}

// The one graph of N tokens (or embedding rows) at n_past: keys and values
// into the cache, the logits of its rows into rows [first, first + N) of
// the context's logits (all logits) or its last row into them, its last
// final-norm row into the embedding; with export_fname, the computed graph
// is also written there. Why it could not be built, or null.
const char * eval_batch(llama_v3_context & lctx, const int32_t * tokens, const float * embd, const int N,
                        const int n_past, int n_threads, const int first, const char * export_fname) {
    const llama_v3_model &   model   = *lctx.model;
    const llama_v3_hparams & hparams = model.hparams;
    const llama_v3_kv_cache & kv_self = lctx.kv_self;

    const int n_embd      = (int) hparams.n_embd;
    const int n_layer     = (int) hparams.n_layer;
    const int n_ctx       = (int) hparams.n_ctx;
    const int n_head      = (int) hparams.n_head;
    const int n_head_kv   = (int) hparams.n_head_kv;
    const int n_embd_head = n_embd / n_head;
    const int n_vocab     = (int) hparams.n_vocab;
    const int n_embd_gqa  = n_embd / (n_head / n_head_kv);

    const float freq_base      = hparams.rope_freq_base;
    const float freq_scale     = hparams.rope_freq_scale;
    const float rms_norm_eps   = hparams.f_rms_norm_eps;

    auto & buf = lctx.compute_buf;
    ggml_v3_context * ctx0 = ggml_v3_init({ buf.size, buf.addr, false });
    if (ctx0 == nullptr) {
        return "no tensor context over the compute buffer";
    }
    ggml_v3_cgraph * gf = ggml_v3_new_graph_custom(ctx0, k_graph_size, false);
    if (gf == nullptr) {
        ggml_v3_free(ctx0);
        return "no room for the graph in the compute buffer";
    }

    ggml_v3_tensor * inpL;
    if (tokens != nullptr) {
        ggml_v3_tensor * inp_tokens = ggml_v3_new_tensor_1d(ctx0, GGML_V3_TYPE_I32, N);
        memcpy(inp_tokens->data, tokens, N * ggml_v3_element_size(inp_tokens));
        ggml_v3_set_name(inp_tokens, "inp_tokens");
        inpL = ggml_v3_get_rows(ctx0, model.tok_embeddings, inp_tokens);
    } else {
        inpL = ggml_v3_new_tensor_2d(ctx0, GGML_V3_TYPE_F32, n_embd, N);
        memcpy(inpL->data, embd, (size_t) N * n_embd * ggml_v3_element_size(inpL));
    }

    const float kq_scale = 1.0f / sqrtf((float) n_embd / (float) n_head);
    const size_t ek = ggml_v3_element_size(kv_self.k);
    const size_t ev = ggml_v3_element_size(kv_self.v);

    // Each node's offload function: on the GPU past the thresholds of the
    // model's request, a no-op on the CPU (always, without a device).
    const int n_gpu_layers = llama_v3_gpu_usable() ? model.n_gpu_layers : 0;
    const offload_func_t gpu = llama_v3_gpu_assign_buffers;
    const offload_func_t off_nr = n_gpu_layers > n_layer ? gpu : llama_v3_nop;
    const bool v_on_gpu = kv_self.v->backend != GGML_V3_BACKEND_CPU;
    const bool k_on_gpu = kv_self.k->backend != GGML_V3_BACKEND_CPU;
    const offload_func_t off_v  = n_gpu_layers > n_layer + 1 && v_on_gpu ? gpu : llama_v3_nop;
    const offload_func_t off_kq = n_gpu_layers > n_layer + 2 && k_on_gpu ? gpu : llama_v3_nop;
    const int i_gpu_start = n_layer - n_gpu_layers;

    const batch_graph g = { lctx,      ctx0,         gf,        N,          n_past,       n_embd, n_ctx,
                            n_head,    n_head_kv,    n_embd_head, n_embd_gqa, freq_base, freq_scale,
                            rms_norm_eps, kq_scale,  ek,        ev,         off_v,        off_kq };
    for (int il = 0; il < n_layer; ++il) {
        inpL = build_layer(g, il, il >= i_gpu_start ? gpu : llama_v3_nop, inpL);
    }

    use_scratch(lctx, ctx0, 0);
    ggml_v3_tensor * cur = ggml_v3_rms_norm(ctx0, inpL, rms_norm_eps);
    off_nr(cur);
    ggml_v3_set_name(cur, "rms_norm_2");
    cur = ggml_v3_mul(ctx0, cur, model.norm);
    ggml_v3_set_name(cur, "result_norm");
    ggml_v3_tensor * embeddings = cur;
    cur = ggml_v3_mul_mat(ctx0, model.output, cur);
    ggml_v3_set_name(cur, "result_output");
    use_scratch(lctx, ctx0, -1);
    ggml_v3_build_forward_expand(gf, cur);

    if (lctx.mem_per_token == 0) {
        lctx.mem_per_token = ggml_v3_used_mem(ctx0) / N;
    }
    ggml_v3_free(ctx0);

    // a CPU BLAS takes large batches alone
    if (N >= 32 && ggml_v3_cpu_has_blas() && !ggml_v3_cpu_has_gpublas()) {
        n_threads = 1;
    }
    ggml_v3_tensor * res = gf->nodes[gf->n_nodes - 1];
    LLAMA_LEGACY_ASSERT(generation::v3, strcmp(res->name, "result_output") == 0);
    LLAMA_LEGACY_ASSERT(generation::v3, strcmp(embeddings->name, "result_norm") == 0);

    ggml_v3_cplan plan = ggml_v3_graph_plan(gf, n_threads);
    if (plan.work_size > 0) {
        lctx.work_buffer.resize(plan.work_size);
        plan.work_data = lctx.work_buffer.data();
    }
    ggml_v3_graph_compute(gf, &plan);
    if (export_fname != nullptr) {
        ggml_v3_graph_export(gf, export_fname);
    }

    store_eval_outputs(lctx, lctx.all_logits, (const float *) res->data, (const float *) embeddings->data,
                       (size_t) n_vocab, (size_t) n_embd, N, first);
    return nullptr;
}

// Why the batch could not be evaluated, or null. A batch whose graph does
// not fit the compute and scratch buffers is evaluated in sub-batches that
// do: a token's logits are those of any batch it is evaluated in, up to
// the rounding of the products.
// export_fname: when set, the computed graph is also written there.
const char * eval_internal(llama_v3_context & lctx, const int32_t * tokens, const float * embd, const int n_tokens,
                           const int n_past, int n_threads, const char * export_fname = nullptr) {
    const llama_v3_hparams & hparams = lctx.model->hparams;
    // the load refuses a rotation narrower or wider than a head
    LLAMA_LEGACY_ASSERT(generation::v3, hparams.n_embd / hparams.n_head == hparams.n_rot);
    const eval_buffers bufs = { &lctx.scratch_bufs[0], &lctx.scratch_bufs[1], &lctx.compute_buf };
    auto needs = [&](int n, int past) { return llama_v3_eval_needs(lctx, n, past, embd != nullptr); };
    auto eval  = [&](int first, int n, int past) {
        return eval_batch(lctx, tokens != nullptr ? tokens + first : nullptr,
                          embd != nullptr ? embd + (size_t) first * hparams.n_embd : nullptr, n, past, n_threads,
                          first, export_fname);
    };
    return eval_tokens(lctx, lctx.all_logits, hparams.n_vocab, hparams.n_embd, bufs, lctx.kv_self.n, n_tokens, n_past,
                       ggml_v3_time_us, needs, eval);
}

int eval_entry(llama_v3_context * ctx, const int32_t * tokens, const float * embd, int n_tokens, int n_past,
               int n_threads, const char * func) {
    const char * fault = ctx == nullptr ? "no context" : eval_fault(*ctx, tokens, embd, n_tokens, n_past, n_threads);
    if (fault != nullptr) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: failed to eval: %s\n", func, fault);
        return 1;
    }
    try {
        fault = eval_internal(*ctx, tokens, embd, n_tokens, n_past, n_threads);
    } catch (const std::exception & e) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: failed to eval: %s\n", func, e.what());
        return 1;
    }
    if (fault != nullptr) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: failed to eval: %s\n", func, fault);
        return 1;
    }
    note_first_eval(*ctx, ggml_v3_time_us());
    return 0;
}

} // namespace

extern "C" {

int llama_v3_eval(struct llama_v3_context * ctx, const llama_v3_token * tokens, int n_tokens, int n_past,
                  int n_threads) {
    return eval_entry(ctx, tokens, nullptr, n_tokens, n_past, n_threads, __func__);
}

int llama_v3_eval_embd(struct llama_v3_context * ctx, const float * embd, int n_tokens, int n_past, int n_threads) {
    return eval_entry(ctx, nullptr, embd, n_tokens, n_past, n_threads, __func__);
}

// One beginning-of-sequence token at the last of 512 positions, on one
// thread, with the computed graph written to fname; the first-evaluation
// bookkeeping is left alone.
int llama_v3_eval_export(struct llama_v3_context * ctx, const char * fname) {
    const int            n_past = 511;
    const llama_v3_token bos    = llama_v3_token_bos();
    const char *         fault  = ctx == nullptr     ? "no context" :
                                  fname == nullptr ? "no file name" :
                                                     eval_fault(*ctx, &bos, nullptr, 1, n_past, 1);
    if (fault != nullptr) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: failed to eval: %s\n", __func__, fault);
        return 1;
    }
    const char * failed = nullptr;
    try {
        failed = eval_internal(*ctx, &bos, nullptr, 1, n_past, 1, fname);
    } catch (const std::exception & e) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: failed to eval: %s\n", __func__, e.what());
        return 1;
    }
    if (failed != nullptr) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: failed to eval: %s\n", __func__, failed);
        return 1;
    }
    return 0;
}

void llama_v3_backend_init(bool numa) {
    ggml_v3_time_init();
    ggml_v3_context * ctx = ggml_v3_init({ 0, nullptr, false });
    ggml_v3_free(ctx);
    if (numa) {
        ggml_v3_numa_init();
    }
}

void llama_v3_backend_free(void) {}

int64_t llama_v3_time_us(void) { return ggml_v3_time_us(); }

}
