// GPT-J on the second-generation tensor library (FileFormat 102 and 103;
// the caller picks the block order with SetQuantsUnshuffled): the loader's
// adapter and the evaluator, which builds its graph in the library's
// fixed graph record and keeps every tensor in its work buffer.

#include "gptj.h"

#include "gpt-eval-buffer.h"
#include "gpt-eval-output.h"
#include "gpt-lib-adapter.h"
#include "gpt-record-types.h"
#include "gpt-weight-types.h"
#include "gptj-load.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

using namespace legacy_gpt;

namespace {

struct v2_generation {
    using tensor = ggml_v2_tensor;
    using context = ggml_v2_context;
    using type = ggml_v2_type;
    using pool_float = float;
    static constexpr gptj_generation generation = gptj_generation::v2;
    static constexpr int object_allowance = 512;
    static constexpr double max_elements = 9.0e18;
    static constexpr const char * init_name = "ggml_v2_init";
    static const loader_rules rules;

    static type f32() { return GGML_V2_TYPE_F32; }
    static type f16() { return GGML_V2_TYPE_F16; }
    static bool weight_type(int32_t ftype, type & out) {
        out = v2_weight_type(ftype);
        return out != GGML_V2_TYPE_COUNT;
    }
    static float type_sizef(type t) { return ggml_v2_type_sizef(t); }
    static int blck_size(type t) { return ggml_v2_blck_size(t); }
    static size_t tensor_overhead() { return lib_v2::tensor_overhead(); }
    static context * init(size_t bytes) { return ggml_v2_init({bytes, nullptr, false}); }
    static void free(context * ctx) { ggml_v2_free(ctx); }
    static tensor * new_1d(context * ctx, type t, int64_t ne0) { return ggml_v2_new_tensor_1d(ctx, t, ne0); }
    static tensor * new_2d(context * ctx, type t, int64_t ne0, int64_t ne1) {
        return ggml_v2_new_tensor_2d(ctx, t, ne0, ne1);
    }
    static size_t nbytes(const tensor * t) { return ggml_v2_nbytes(t); }
    static void * data(tensor * t) { return t->data; }
    // this generation's rotation of adjacent pairs takes rows of whole pairs
    static const char * cannot_evaluate(const gptj_hparams & hp, type, bool) {
        return (hp.n_embd / hp.n_head) % 2 != 0 ? "the head width is odd" : nullptr;
    }
    static graph_shape graph(bool) { return gptj_v2_graph; }
};

const loader_rules v2_generation::rules = {"gptj_v2_model_load", shape_wording::wide, true, false, false,
                                           v2_record_type_size};

} // namespace

ModelLoadStatus gptj_v2_model_load(const std::string & fname, gptj_v2_model & model, gpt_vocab & vocab,
                                   int gpulayers) {
    (void)gpulayers; // this generation never places weights on a GPU
    return gptj_load<v2_generation>(__func__, fname, model, vocab, false);
}

bool gptj_v2_eval(const gptj_v2_model & model, const int n_threads, const int n_past,
                  const std::vector<gpt_vocab::id> & embd_inp, std::vector<float> & embd_w, size_t & mem_per_token) {
    const gptj_hparams & hp = model.hparams;
    if (!eval_call_ok(__func__, model.ctx != nullptr, n_threads, n_past, embd_inp, hp.n_ctx, hp.n_vocab)) {
        return false;
    }
    const int N = static_cast<int>(embd_inp.size());
    const int n_embd = hp.n_embd, n_layer = hp.n_layer, n_ctx = hp.n_ctx, n_head = hp.n_head;
    const int n_vocab = hp.n_vocab, n_rot = hp.n_rot, d = n_embd / n_head;

    static eval_buffer buf(initial_work_size);

    const graph_extent extent = {n_layer, n_embd, n_head, n_vocab, n_past, N, n_threads, false};
    size_t want = graph_need_of(gptj_v2_graph, extent, lib_v2::tensor_overhead(), 0).pool;
    if (mem_per_token > 0 && 2 * N * mem_per_token + 67108864 > buf.size()) {
        want = std::max(want, 2 * N * mem_per_token + 335544320);
    }
    if (!buf.ensure(want, __func__, false)) {
        return false;
    }
    ggml_v2_context * ctx0 = ggml_v2_init({buf.size(), buf.data(), false});
    if (ctx0 == nullptr) {
        fprintf(stderr, "%s: cannot evaluate: no tensor context is free\n", __func__);
        return false;
    }
    // the graph record is large for a stack: keep it on the heap, zeroed
    std::unique_ptr<ggml_v2_cgraph> graph(new ggml_v2_cgraph());
    ggml_v2_cgraph & gf = *graph;
    gf.n_threads = n_threads;

    ggml_v2_tensor * embd = ggml_v2_new_tensor_1d(ctx0, GGML_V2_TYPE_I32, N);
    memcpy(embd->data, embd_inp.data(), N * ggml_v2_element_size(embd));
    ggml_v2_tensor * inpL = ggml_v2_get_rows(ctx0, model.wte, embd);

    const size_t esize_k = ggml_v2_element_size(model.memory_k);
    const size_t esize_v = ggml_v2_element_size(model.memory_v);
    for (int il = 0; il < n_layer; ++il) {
        const gptj_layer_v2 & layer = model.layers[static_cast<size_t>(il)];
        ggml_v2_tensor * cur = ggml_v2_norm(ctx0, inpL);
        cur = ggml_v2_add(ctx0, ggml_v2_mul(ctx0, ggml_v2_repeat(ctx0, layer.ln_1_weight, cur), cur),
                          ggml_v2_repeat(ctx0, layer.ln_1_bias, cur));
        ggml_v2_tensor * inpSA = cur;

        auto rope = [&](ggml_v2_tensor * w) {
            return ggml_v2_rope_inplace(ctx0, ggml_v2_reshape_3d(ctx0, ggml_v2_mul_mat(ctx0, w, cur), d, n_head, N),
                                        n_past, n_rot, 0);
        };
        ggml_v2_tensor * Qcur = rope(layer.q_proj_weight);
        ggml_v2_tensor * Kcur = rope(layer.k_proj_weight);
        ggml_v2_tensor * Vcur = ggml_v2_transpose(ctx0, ggml_v2_mul_mat(ctx0, layer.v_proj_weight, cur));

        const size_t layer_k = esize_k * n_embd * (static_cast<size_t>(il) * n_ctx);
        const size_t layer_v = esize_v * n_embd * (static_cast<size_t>(il) * n_ctx);
        ggml_v2_tensor * k =
            ggml_v2_view_1d(ctx0, model.memory_k, N * n_embd, layer_k + esize_k * n_embd * n_past);
        ggml_v2_tensor * v =
            ggml_v2_view_2d(ctx0, model.memory_v, N, n_embd, n_ctx * esize_v, layer_v + n_past * esize_v);
        ggml_v2_build_forward_expand(&gf, ggml_v2_cpy(ctx0, Kcur, k));
        ggml_v2_build_forward_expand(&gf, ggml_v2_cpy(ctx0, Vcur, v));

        const int M = n_past + N;
        ggml_v2_tensor * Q = ggml_v2_permute(ctx0, Qcur, 0, 2, 1, 3);
        ggml_v2_tensor * K = ggml_v2_permute(
            ctx0, ggml_v2_reshape_3d(ctx0, ggml_v2_view_1d(ctx0, model.memory_k, M * n_embd, layer_k), d, n_head, M),
            0, 2, 1, 3);
        ggml_v2_tensor * KQ = ggml_v2_mul_mat(ctx0, K, Q);
        KQ = ggml_v2_scale_inplace(ctx0, KQ, ggml_v2_new_f32(ctx0, 1.0f / sqrtf(static_cast<float>(n_embd) / n_head)));
        KQ = ggml_v2_diag_mask_inf_inplace(ctx0, KQ, n_past);
        KQ = ggml_v2_soft_max_inplace(ctx0, KQ);
        ggml_v2_tensor * V =
            ggml_v2_view_3d(ctx0, model.memory_v, M, d, n_head, n_ctx * esize_v, n_ctx * esize_v * d, layer_v);
        ggml_v2_tensor * KQV = ggml_v2_permute(ctx0, ggml_v2_mul_mat(ctx0, V, KQ), 0, 2, 1, 3);
        cur = ggml_v2_cpy(ctx0, KQV, ggml_v2_new_tensor_2d(ctx0, GGML_V2_TYPE_F32, n_embd, N));
        cur = ggml_v2_mul_mat(ctx0, layer.out_proj_weight, cur);

        ggml_v2_tensor * inpFF = cur;
        cur = ggml_v2_mul_mat(ctx0, layer.fc_in_weight, inpSA);
        cur = ggml_v2_add(ctx0, ggml_v2_repeat(ctx0, layer.fc_in_bias, cur), cur);
        cur = ggml_v2_gelu(ctx0, cur);
        cur = ggml_v2_mul_mat(ctx0, layer.fc_out_weight, cur);
        cur = ggml_v2_add(ctx0, ggml_v2_repeat(ctx0, layer.fc_out_bias, cur), cur);
        cur = ggml_v2_add(ctx0, cur, inpFF);
        inpL = ggml_v2_add(ctx0, cur, inpL);
    }

    inpL = ggml_v2_norm(ctx0, inpL);
    inpL = ggml_v2_add(ctx0, ggml_v2_mul(ctx0, ggml_v2_repeat(ctx0, model.ln_f_weight, inpL), inpL),
                       ggml_v2_repeat(ctx0, model.ln_f_bias, inpL));
    inpL = ggml_v2_mul_mat(ctx0, model.lm_head_weight, inpL);
    inpL = ggml_v2_add(ctx0, inpL, ggml_v2_repeat(ctx0, model.lm_head_bias, inpL));
    ggml_v2_build_forward_expand(&gf, inpL);

    ggml_v2_graph_compute(ctx0, &gf);

    copy_logits(static_cast<const float *>(inpL->data), n_vocab, N, false, embd_w);
    if (mem_per_token == 0) {
        mem_per_token = ggml_v2_used_mem(ctx0) / N;
    }
    ggml_v2_free(ctx0);
    return true;
}
