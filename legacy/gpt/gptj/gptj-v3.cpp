// GPT-J on the third-generation tensor library (FileFormat 104): the
// generation's adapter of the loader and the evaluator, whose layers draw
// their tensors from the model's two scratch buffers when use_scratch is
// set.

#include "gptj.h"

#include "gptj-eval.h"
#include "gptj-load.h"

#include "gpt-attention.h"
#include "gpt-gpu-offload.h"
#include "gpt-record-types.h"
#include "gpt-weight-types.h"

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

    // the evaluator's: scratch 0 of a model's first call is sized by its n_ctx
    using ops = ops_v3;
    using model = gptj_model;
    static frame_request frame(const char * evaluator, const model & m, const graph_extent & e, size_t mem_per_token,
                               bool) {
        return {evaluator, gptj_v3_graph, e, mem_per_token, 335544320,
                m.hparams.n_ctx <= 8192 ? size_t(536870912) : size_t(1073741824), 536870912, true};
    }
    static ggml_v3_tensor * attention(ops::frame & f, const model & m, const gptj_layer & layer, int il,
                                      ggml_v3_tensor * cur, int n_past, int N, bool) {
        const gptj_hparams & hp = m.hparams;
        ggml_v3_context * ctx0 = f.ctx;
        ggml_v3_tensor * pos = position_input<ops>(ctx0, n_past, N);
        auto rope = [&](ggml_v3_tensor * w) {
            return ggml_v3_rope_custom_inplace(
                ctx0, ggml_v3_reshape_3d(ctx0, ggml_v3_mul_mat(ctx0, w, cur), hp.n_embd / hp.n_head, hp.n_head, N),
                pos, hp.n_rot, 0, hp.n_ctx, 0, hp.rope_freq_base, hp.rope_freq_scale, 0.0f, 1.0f, 32.0f, 1.0f);
        };
        ggml_v3_tensor * Qcur = rope(layer.q_proj_weight);
        ggml_v3_tensor * Kcur = rope(layer.k_proj_weight);
        ggml_v3_tensor * Vcur = ggml_v3_transpose(ctx0, ggml_v3_mul_mat(ctx0, layer.v_proj_weight, cur));
        const attention_site<ops> site = {m.memory_k, m.memory_v, il, hp.n_ctx, hp.n_embd, hp.n_head, n_past, N};
        return attend_transposed_values<ops>(f, site, Qcur, Kcur, Vcur);
    }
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
    return gptj_eval_of<v3_generation>(__func__, model, n_threads, n_past, embd_inp, embd_w, mem_per_token,
                                       use_scratch, false);
}
