// GPT-J on the third-generation tensor library (FileFormat 104): the
// loader's adapter and the evaluator, whose layers draw their tensors from
// two process-wide scratch buffers when use_scratch is set and whose graph
// is computed through the service's shared work vector.

#include "gptj.h"

#include "gpt-eval-frame.h"
#include "gpt-eval-output.h"
#include "gpt-gpu-offload.h"
#include "gpt-record-types.h"
#include "gpt-weight-types.h"
#include "gptj-load.h"

#include <cmath>
#include <cstring>

using namespace legacy_gpt;

namespace {

struct v3_generation {
    using tensor = ggml_v3_tensor;
    using context = ggml_v3_context;
    using type = ggml_v3_type;
    using pool_float = double;
    static constexpr gptj_generation generation = gptj_generation::v3;
    static constexpr int object_allowance = 512;
    static constexpr double max_elements = 9.0e18;
    static constexpr const char * init_name = "ggml_v3_init";
    static const loader_rules rules;

    static type f32() { return GGML_V3_TYPE_F32; }
    static type f16() { return GGML_V3_TYPE_F16; }
    static bool weight_type(int32_t ftype, type & out) {
        out = v3_weight_type(ftype);
        return out != GGML_V3_TYPE_COUNT;
    }
    static double type_sizef(type t) { return ggml_v3_type_sizef(t); }
    static int blck_size(type t) { return ggml_v3_blck_size(t); }
    static size_t tensor_overhead() { return ggml_v3_tensor_overhead(); }
    static context * init(size_t bytes) { return ggml_v3_init({bytes, nullptr, false}); }
    static void free(context * ctx) {
        v3_gpu_release(ctx);
        ggml_v3_free(ctx);
    }
    static tensor * new_1d(context * ctx, type t, int64_t ne0) { return ggml_v3_new_tensor_1d(ctx, t, ne0); }
    static tensor * new_2d(context * ctx, type t, int64_t ne0, int64_t ne1) {
        return ggml_v3_new_tensor_2d(ctx, t, ne0, ne1);
    }
    static size_t nbytes(const tensor * t) { return ggml_v3_nbytes(t); }
    static void * data(tensor * t) { return t->data; }
    static const char * cannot_evaluate(const gptj_hparams &, type, bool) { return nullptr; }
    static graph_shape graph(bool) { return gptj_v3_graph; }
};

const loader_rules v3_generation::rules = {"gptj_model_load", shape_wording::wide, true, false, false,
                                           v3_record_type_size};

} // namespace

ModelLoadStatus gptj_model_load(const std::string & fname, gptj_model & model, gpt_vocab & vocab, int gpulayers) {
    const ModelLoadStatus status = gptj_load<v3_generation>(__func__, fname, model, vocab, false);
    if (status == MODEL_LOAD_SUCCESS) {
        offload_layers(__func__, model.layers, gpulayers,
                       {&gptj_layer::q_proj_weight, &gptj_layer::k_proj_weight, &gptj_layer::v_proj_weight,
                        &gptj_layer::out_proj_weight, &gptj_layer::fc_in_weight, &gptj_layer::fc_out_weight});
    }
    return status;
}

bool gptj_eval(const gptj_model & model, const int n_threads, const int n_past,
               const std::vector<gpt_vocab::id> & embd_inp, std::vector<float> & embd_w, size_t & mem_per_token,
               bool use_scratch) {
    const gptj_hparams & hp = model.hparams;
    if (!eval_call_ok(__func__, model.ctx != nullptr, n_threads, n_past, embd_inp, hp.n_ctx, hp.n_vocab)) {
        return false;
    }
    const int N = static_cast<int>(embd_inp.size());
    const int n_embd = hp.n_embd, n_layer = hp.n_layer, n_ctx = hp.n_ctx, n_head = hp.n_head;
    const int n_vocab = hp.n_vocab, n_rot = hp.n_rot, d = n_embd / n_head;

    static eval_buffer buf(initial_work_size);
    static scratch_buffer scratch0, scratch1;

    // scratch 0 of the first call is sized by its model's n_ctx
    const graph_extent extent = {n_layer, n_embd, n_head, n_vocab, n_past, N, n_threads, use_scratch};
    const v3_frame_sizes sizes = {mem_per_token, 335544320, hp.n_ctx <= 8192 ? size_t(536870912) : size_t(1073741824),
                                  536870912};
    v3_frame frame;
    if (!open_v3_frame(__func__, gptj_v3_graph, extent, sizes, buf, scratch0, scratch1, frame)) {
        return false;
    }
    ggml_v3_context * ctx0 = frame.ctx;
    ggml_v3_cgraph * gf = frame.graph;
    auto set_scratch = [&](const scratch_buffer * s) { select_scratch(ctx0, use_scratch, s); };

    ggml_v3_tensor * embd = ggml_v3_new_tensor_1d(ctx0, GGML_V3_TYPE_I32, N);
    memcpy(embd->data, embd_inp.data(), N * ggml_v3_element_size(embd));
    ggml_v3_tensor * inpL = ggml_v3_get_rows(ctx0, model.wte, embd);

    const size_t esize_k = ggml_v3_element_size(model.memory_k);
    const size_t esize_v = ggml_v3_element_size(model.memory_v);
    for (int il = 0; il < n_layer; ++il) {
        const gptj_layer & layer = model.layers[static_cast<size_t>(il)];
        set_scratch(&scratch0);

        ggml_v3_tensor * cur = ggml_v3_norm(ctx0, inpL, 1e-5f);
        cur = ggml_v3_add(ctx0, ggml_v3_mul(ctx0, ggml_v3_repeat(ctx0, layer.ln_1_weight, cur), cur),
                          ggml_v3_repeat(ctx0, layer.ln_1_bias, cur));
        ggml_v3_tensor * inpSA = cur;

        ggml_v3_tensor * pos = ggml_v3_new_tensor_1d(ctx0, GGML_V3_TYPE_I32, N);
        for (int i = 0; i < N; ++i) {
            static_cast<int32_t *>(pos->data)[i] = n_past + i;
        }
        auto rope = [&](ggml_v3_tensor * w) {
            return ggml_v3_rope_custom_inplace(ctx0, ggml_v3_reshape_3d(ctx0, ggml_v3_mul_mat(ctx0, w, cur), d, n_head, N),
                                               pos, n_rot, 0, n_ctx, 0, hp.rope_freq_base, hp.rope_freq_scale, 0.0f,
                                               1.0f, 32.0f, 1.0f);
        };
        ggml_v3_tensor * Qcur = rope(layer.q_proj_weight);
        ggml_v3_tensor * Kcur = rope(layer.k_proj_weight);
        ggml_v3_tensor * Vcur = ggml_v3_transpose(ctx0, ggml_v3_mul_mat(ctx0, layer.v_proj_weight, cur));

        const size_t layer_k = esize_k * n_embd * (static_cast<size_t>(il) * n_ctx);
        const size_t layer_v = esize_v * n_embd * (static_cast<size_t>(il) * n_ctx);
        ggml_v3_tensor * k =
            ggml_v3_view_1d(ctx0, model.memory_k, N * n_embd, layer_k + esize_k * n_embd * n_past);
        ggml_v3_tensor * v =
            ggml_v3_view_2d(ctx0, model.memory_v, N, n_embd, n_ctx * esize_v, layer_v + n_past * esize_v);
        ggml_v3_build_forward_expand(gf, ggml_v3_cpy(ctx0, Kcur, k));
        ggml_v3_build_forward_expand(gf, ggml_v3_cpy(ctx0, Vcur, v));

        const int M = n_past + N;
        ggml_v3_tensor * Q = ggml_v3_permute(ctx0, Qcur, 0, 2, 1, 3);
        ggml_v3_tensor * K = ggml_v3_permute(
            ctx0, ggml_v3_reshape_3d(ctx0, ggml_v3_view_1d(ctx0, model.memory_k, M * n_embd, layer_k), d, n_head, M),
            0, 2, 1, 3);
        ggml_v3_tensor * KQ = ggml_v3_mul_mat(ctx0, K, Q);
        KQ = ggml_v3_scale_inplace(ctx0, KQ, 1.0f / sqrtf(static_cast<float>(n_embd) / n_head));
        KQ = ggml_v3_diag_mask_inf_inplace(ctx0, KQ, n_past);
        KQ = ggml_v3_soft_max_inplace(ctx0, KQ);
        ggml_v3_tensor * V =
            ggml_v3_view_3d(ctx0, model.memory_v, M, d, n_head, n_ctx * esize_v, n_ctx * esize_v * d, layer_v);
        ggml_v3_tensor * KQV = ggml_v3_permute(ctx0, ggml_v3_mul_mat(ctx0, V, KQ), 0, 2, 1, 3);
        cur = ggml_v3_cpy(ctx0, KQV, ggml_v3_new_tensor_2d(ctx0, GGML_V3_TYPE_F32, n_embd, N));
        cur = ggml_v3_mul_mat(ctx0, layer.out_proj_weight, cur);

        set_scratch(&scratch1);
        ggml_v3_tensor * inpFF = cur;
        cur = ggml_v3_mul_mat(ctx0, layer.fc_in_weight, inpSA);
        cur = ggml_v3_add(ctx0, ggml_v3_repeat(ctx0, layer.fc_in_bias, cur), cur);
        cur = ggml_v3_gelu(ctx0, cur);
        cur = ggml_v3_mul_mat(ctx0, layer.fc_out_weight, cur);
        cur = ggml_v3_add(ctx0, ggml_v3_repeat(ctx0, layer.fc_out_bias, cur), cur);
        cur = ggml_v3_add(ctx0, cur, inpFF);
        inpL = ggml_v3_add(ctx0, cur, inpL);
    }

    set_scratch(&scratch0);
    inpL = ggml_v3_norm(ctx0, inpL, 1e-5f);
    inpL = ggml_v3_add(ctx0, ggml_v3_mul(ctx0, ggml_v3_repeat(ctx0, model.ln_f_weight, inpL), inpL),
                       ggml_v3_repeat(ctx0, model.ln_f_bias, inpL));
    set_scratch(nullptr);

    inpL = ggml_v3_mul_mat(ctx0, model.lm_head_weight, inpL);
    inpL = ggml_v3_add(ctx0, inpL, ggml_v3_repeat(ctx0, model.lm_head_bias, inpL));
    ggml_v3_build_forward_expand(gf, inpL);

    osrl_graph_compute_helper(gf, n_threads);

    copy_logits(static_cast<const float *>(inpL->data), n_vocab, N, false, embd_w);
    if (mem_per_token == 0) {
        mem_per_token = ggml_v3_used_mem(ctx0) / N;
    }
    ggml_v3_free(ctx0);
    return true;
}
