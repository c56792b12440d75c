// Second-generation evaluation: one graph of named nodes per call, built in
// the context's compute buffer with its per-layer intermediates in two
// scratch buffers and computed on the CPU; the batch's keys and values go
// into the cache, the logits and the embedding into the context.

#include "llama-legacy-eval.h"
#include "llama-v2-model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

using namespace legacy_llama;

namespace {

// Selects scratch buffer i (-1: none), folding the fill of the one left
// into its high-water mark.
void use_scratch(llama_v2_context & lctx, ggml_v2_context * ctx, int i) {
    select_scratch(lctx.buf_scratch, lctx.buf_last, lctx.buf_max_size, i, [ctx](size_t size, void * addr) {
        return ggml_v2_set_scratch(ctx, { 0, size, addr });
    });
}

// Why a call cannot be evaluated, or null: checked before anything changes,
// since unchecked views would write past the cache and the row gather would
// read past the embedding.
const char * eval_fault(const llama_v2_context & lctx, const int32_t * tokens, int n_tokens, int n_past,
                        int n_threads) {
    if (tokens == nullptr) {
        return "no tokens";
    }
    return batch_fault(tokens, n_tokens, n_past, n_threads, lctx.model.kv_self.ctx != nullptr,
                       lctx.model.hparams.n_ctx, lctx.model.hparams.n_vocab);
}

// a CPU BLAS takes large batches alone
int graph_threads(int n_tokens, int n_threads) {
    return n_tokens >= 32 && ggml_v2_cpu_has_blas() && !ggml_v2_cpu_has_gpublas() ? 1 : n_threads;
}

// The nodes of eval_batch's graph: per layer and once (the rows of the
// tokens, the final norm, its weights repeated, their product, the logits).
constexpr int k_graph_nodes_per_layer = 39;
constexpr int k_graph_nodes_fixed     = 5;

} // namespace

namespace legacy_llama {

eval_sizes llama_v2_eval_needs(const llama_v2_context & lctx, int n_tokens, int n_past, int n_threads) {
    const llama_v2_model &   model = lctx.model;
    const llama_v2_hparams & hp    = model.hparams;
    const uint64_t    n_ff = model.layers.empty() ? 0 : (uint64_t) model.layers[0].w1->ne[1];
    const eval_blocks b(hp.n_embd, n_ff, hp.n_head, hp.n_vocab, n_tokens, n_past);
    eval_sizes s;
    // a layer's attention: the norm, its weights repeated, their product, Q,
    // K, V, the scores, the attention's output, its copy and wo; after the
    // last layer: the final norm, its weights repeated, their product and
    // the logits
    s.scratch0 = saturated(std::max(9 * b.row + b.scores, 3 * b.row + b.logits));
    // the feed-forward part: the residual sum, the norm, its weights
    // repeated, their product, w3, w1, silu, the gate's product, w2 and the
    // second residual sum
    s.scratch1 = saturated(6 * b.row + 4 * b.ff_row);
    // every tensor record with its header and room for a parameter block;
    // the token ids and their rows; the work memory, which holds the largest
    // product's right operand converted (at most 2 bytes a value: half the
    // F32 rows) and a cache line per thread
    const eval_bytes record  = GGML_V2_OBJECT_SIZE + sizeof(ggml_v2_tensor) + 16;
    const eval_bytes objects = (eval_bytes) k_eval_objects_per_layer * hp.n_layer + k_eval_objects_fixed;
    const eval_bytes work    = std::max({ b.row, b.ff_row, b.scores }) / 2 + 64 * (eval_bytes) n_threads;
    s.compute = saturated(objects * record + aligned16(4 * (eval_bytes) n_tokens) + b.row + aligned16(work));
    return s;
}

int llama_v2_max_layers() { return (GGML_V2_MAX_NODES - k_graph_nodes_fixed) / k_graph_nodes_per_layer; }

} // namespace legacy_llama

namespace {

// What every layer of one batch's graph shares.
struct batch_graph {
    llama_v2_context & lctx;
    ggml_v2_context *  ctx0;
    ggml_v2_cgraph *   gf;
    int                N;
    int                n_past;
    size_t             esk;
    size_t             esv;
};

// Layer il over its input inpL: the attention in scratch buffer 0, the
// feed-forward part in scratch buffer 1 (what llama_v2_eval_needs sizes
// them by), this batch's keys and values into the cache. The layer's
// output.
ggml_v2_tensor * build_layer(const batch_graph & g, int il, ggml_v2_tensor * inpL) {
    llama_v2_context &        lctx    = g.lctx;
    ggml_v2_context *         ctx0    = g.ctx0;
    ggml_v2_cgraph *          gf      = g.gf;
    const llama_v2_model &    model   = lctx.model;
    const llama_v2_hparams &  hparams = model.hparams;
    const llama_v2_kv_cache & kv_self = model.kv_self;

    const int    N      = g.N;
    const int    n_past = g.n_past;
    const int    n_embd = (int) hparams.n_embd;
    const int    n_ctx  = (int) hparams.n_ctx;
    const int    n_head = (int) hparams.n_head;
    const int    n_rot  = n_embd / n_head; // the file's n_rot is not used
    const size_t esk    = g.esk;
    const size_t esv    = g.esv;

    const llama_v2_layer & layer = model.layers[il];
    ggml_v2_tensor * inpSA = inpL;
    ggml_v2_tensor * cur;

    use_scratch(lctx, ctx0, 0);

    cur = ggml_v2_rms_norm(ctx0, inpL);
    cur = ggml_v2_mul(ctx0, ggml_v2_repeat(ctx0, layer.attention_norm, cur), cur);

    {
        ggml_v2_tensor * Qcur = ggml_v2_rope_inplace(
            ctx0, ggml_v2_reshape_3d(ctx0, ggml_v2_mul_mat(ctx0, layer.wq, cur), n_embd / n_head, n_head, N),
            n_past, n_rot, 0);
        ggml_v2_tensor * Kcur = ggml_v2_rope_inplace(
            ctx0, ggml_v2_reshape_3d(ctx0, ggml_v2_mul_mat(ctx0, layer.wk, cur), n_embd / n_head, n_head, N),
            n_past, n_rot, 0);
        ggml_v2_set_name(Qcur, "Qcur");
        ggml_v2_set_name(Kcur, "Kcur");

        {
            ggml_v2_tensor * Vcur =
                ggml_v2_transpose(ctx0, ggml_v2_reshape_2d(ctx0, ggml_v2_mul_mat(ctx0, layer.wv, cur), n_embd, N));
            ggml_v2_tensor * k = ggml_v2_view_1d(ctx0, kv_self.k, (int64_t) N * n_embd,
                                                 esk * n_embd * ((size_t) il * n_ctx + n_past));
            ggml_v2_tensor * v = ggml_v2_view_2d(ctx0, kv_self.v, N, n_embd, n_ctx * esv,
                                                 esv * ((size_t) il * n_ctx * n_embd + n_past));
            ggml_v2_build_forward_expand(gf, ggml_v2_cpy(ctx0, Kcur, k));
            ggml_v2_build_forward_expand(gf, ggml_v2_cpy(ctx0, Vcur, v));
        }

        ggml_v2_tensor * Q = ggml_v2_permute(ctx0, Qcur, 0, 2, 1, 3);
        ggml_v2_set_name(Q, "Q");
        ggml_v2_tensor * K = ggml_v2_permute(
            ctx0,
            ggml_v2_reshape_3d(ctx0,
                               ggml_v2_view_1d(ctx0, kv_self.k, (int64_t) (n_past + N) * n_embd,
                                               (size_t) il * n_ctx * esk * n_embd),
                               n_embd / n_head, n_head, n_past + N),
            0, 2, 1, 3);
        ggml_v2_set_name(K, "K");

        ggml_v2_tensor * KQ = ggml_v2_mul_mat(ctx0, K, Q);
        ggml_v2_set_name(KQ, "KQ");
        ggml_v2_tensor * KQ_scale = ggml_v2_new_f32(ctx0, 1.0f / sqrtf(float(n_embd) / n_head));
        ggml_v2_set_name(KQ_scale, "1/sqrt(n_embd/n_head)");
        ggml_v2_tensor * KQ_scaled = ggml_v2_scale_inplace(ctx0, KQ, KQ_scale);
        ggml_v2_set_name(KQ_scaled, "KQ_scaled");
        ggml_v2_tensor * KQ_masked = ggml_v2_diag_mask_inf_inplace(ctx0, KQ_scaled, n_past);
        ggml_v2_set_name(KQ_masked, "KQ_masked");
        ggml_v2_tensor * KQ_soft_max = ggml_v2_soft_max_inplace(ctx0, KQ_masked);
        ggml_v2_set_name(KQ_soft_max, "KQ_soft_max");

        ggml_v2_tensor * V = ggml_v2_view_3d(ctx0, kv_self.v, n_past + N, n_embd / n_head, n_head, n_ctx * esv,
                                             n_ctx * esv * n_embd / n_head, (size_t) il * n_ctx * esv * n_embd);
        ggml_v2_set_name(V, "V");
        ggml_v2_tensor * KQV = ggml_v2_mul_mat(ctx0, V, KQ_soft_max);
        ggml_v2_set_name(KQV, "KQV");
        ggml_v2_tensor * KQV_merged = ggml_v2_permute(ctx0, KQV, 0, 2, 1, 3);
        ggml_v2_set_name(KQV_merged, "KQV_merged");
        cur = ggml_v2_cpy(ctx0, KQV_merged, ggml_v2_new_tensor_2d(ctx0, GGML_V2_TYPE_F32, n_embd, N));
        ggml_v2_set_name(cur, "KQV_merged_contiguous");
        cur = ggml_v2_mul_mat(ctx0, layer.wo, cur);
    }

    use_scratch(lctx, ctx0, 1);

    ggml_v2_tensor * inpFF = ggml_v2_add(ctx0, cur, inpSA);
    cur = ggml_v2_rms_norm(ctx0, inpFF);
    cur = ggml_v2_mul(ctx0, ggml_v2_repeat(ctx0, layer.ffn_norm, cur), cur);
    ggml_v2_tensor * tmp = ggml_v2_mul_mat(ctx0, layer.w3, cur);
    cur = ggml_v2_mul_mat(ctx0, layer.w1, cur);
    cur = ggml_v2_silu(ctx0, cur);
    cur = ggml_v2_mul(ctx0, cur, tmp);
    cur = ggml_v2_mul_mat(ctx0, layer.w2, cur);
    return ggml_v2_add(ctx0, cur, inpFF);
}

// The one graph of n tokens at n_past: keys and values into the cache, the
// logits of its rows into rows [first, first + n) of the context's logits
// (all logits) or its last row into them, its last final-norm row into the
// embedding. Why it could not be built, or null.
const char * eval_batch(llama_v2_context & lctx, const int32_t * tokens, const int N, const int n_past,
                        const int n_threads, const int first) {
    const llama_v2_model &    model   = lctx.model;
    const llama_v2_hparams &  hparams = model.hparams;
    const llama_v2_kv_cache & kv_self = model.kv_self;

    const int n_embd  = (int) hparams.n_embd;
    const int n_layer = (int) hparams.n_layer;
    const int n_vocab = (int) hparams.n_vocab;

    llama_v2_buffer & buf  = lctx.buf_compute;
    ggml_v2_context * ctx0 = ggml_v2_init({ buf.size, buf.addr, false });
    if (ctx0 == nullptr) {
        return "no tensor context over the compute buffer";
    }
    std::unique_ptr<ggml_v2_cgraph> gf(new ggml_v2_cgraph());
    gf->n_threads = graph_threads(N, n_threads);

    ggml_v2_tensor * embd = ggml_v2_new_tensor_1d(ctx0, GGML_V2_TYPE_I32, N);
    memcpy(embd->data, tokens, (size_t) N * ggml_v2_element_size(embd));
    ggml_v2_set_name(embd, "embd");

    ggml_v2_tensor * inpL = ggml_v2_get_rows(ctx0, model.tok_embeddings, embd);
    const size_t     esk  = ggml_v2_element_size(kv_self.k);
    const size_t     esv  = ggml_v2_element_size(kv_self.v);

    const batch_graph g = { lctx, ctx0, gf.get(), N, n_past, esk, esv };
    for (int il = 0; il < n_layer; ++il) {
        inpL = build_layer(g, il, inpL);
    }

    use_scratch(lctx, ctx0, 0);
    inpL = ggml_v2_rms_norm(ctx0, inpL);
    inpL = ggml_v2_mul(ctx0, ggml_v2_repeat(ctx0, model.norm, inpL), inpL);
    ggml_v2_tensor * embeddings = inpL;
    inpL = ggml_v2_mul_mat(ctx0, model.output, inpL);
    use_scratch(lctx, ctx0, -1);

    ggml_v2_build_forward_expand(gf.get(), inpL);
    ggml_v2_graph_compute(ctx0, gf.get());

    store_eval_outputs(lctx, lctx.logits_all, (const float *) inpL->data, (const float *) embeddings->data,
                       (size_t) n_vocab, (size_t) n_embd, N, first);

    if (lctx.mem_per_token == 0) {
        lctx.mem_per_token = ggml_v2_used_mem(ctx0) / N;
    }
    ggml_v2_free(ctx0);
    return nullptr;
}

// Why the batch could not be evaluated, or null. A batch whose graph does
// not fit the compute and scratch buffers is evaluated in sub-batches that
// do: a token's logits are those of any batch it is evaluated in, up to
// the rounding of the products.
const char * llama_v2_eval_internal(llama_v2_context & lctx, const int32_t * tokens, const int n_tokens,
                                    const int n_past, const int n_threads) {
    LLAMA_LEGACY_ASSERT(generation::v2, !!lctx.model.kv_self.ctx);
    const eval_buffers bufs = { &lctx.buf_scratch[0], &lctx.buf_scratch[1], &lctx.buf_compute };
    auto needs = [&](int n, int past) { return llama_v2_eval_needs(lctx, n, past, n_threads); };
    auto eval  = [&](int first, int n, int past) {
        return eval_batch(lctx, tokens + first, n, past, n_threads, first);
    };
    return eval_tokens(lctx, lctx.logits_all, lctx.model.hparams.n_vocab, lctx.model.hparams.n_embd, bufs,
                       lctx.model.kv_self.n, n_tokens, n_past, ggml_v2_time_us, needs, eval);
}

} // namespace

extern "C" {

int llama_v2_eval(struct llama_v2_context * ctx, const llama_v2_token * tokens, int n_tokens, int n_past,
                  int n_threads) {
    const char * fault = ctx == nullptr ? "no context" : eval_fault(*ctx, tokens, n_tokens, n_past, n_threads);
    if (fault != nullptr) {
        fprintf(stderr, "%s: failed to eval: %s\n", __func__, fault);
        return 1;
    }
    const char * failed = nullptr;
    try {
        failed = llama_v2_eval_internal(*ctx, tokens, n_tokens, n_past, n_threads);
    } catch (const std::exception & e) {
        fprintf(stderr, "%s: %s\n", __func__, e.what());
        failed = "";
    } catch (...) {
        fprintf(stderr, "%s: unknown error\n", __func__);
        failed = "";
    }
    if (failed != nullptr) {
        fprintf(stderr, *failed != 0 ? "%s: failed to eval: %s\n" : "%s: failed to eval\n", __func__, failed);
        return 1;
    }
    note_first_eval(*ctx, ggml_v2_time_us());
    return 0;
}

}
