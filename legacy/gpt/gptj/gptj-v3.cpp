// GPT-J on the third-generation tensor library (FileFormat 104): the
// generation's adapter of the loader and the evaluator, whose layers draw
// their tensors from the model's two scratch buffers when use_scratch is
// set.

#include "gptj.h"

#include "gptj-eval.h"
#include "gptj-load.h"

#include "gpt-gpu-offload.h"
#include "gpt-lib-adapter.h"
#include "gpt-record-types.h"

using namespace legacy_gpt;

namespace {

// The rotation of the call's positions, with the model's base and scale.
struct v3_rotation {
    const gptj_hparams & hp;
    ggml_v3_tensor * pos;
    v3_rotation(ggml_v3_context * ctx0, const gptj_hparams & h, int n_past, int N)
        : hp(h), pos(position_input<ops_v3>(ctx0, n_past, N)) {}
    ggml_v3_tensor * operator()(ggml_v3_context * ctx0, ggml_v3_tensor * x) const {
        return ggml_v3_rope_custom_inplace(ctx0, x, pos, hp.n_rot, 0, hp.n_ctx, 0, hp.rope_freq_base,
                                           hp.rope_freq_scale, 0.0f, 1.0f, 32.0f, 1.0f);
    }
};

struct v3_generation : gptj_later_generation<lib_v3>,
                       gptj_later_eval<ops_v3, gptj_model, v3_rotation> {
    using pool_float = double;
    static constexpr gptj_generation generation = gptj_generation::v3;
    static constexpr shape_wording shape = shape_wording::wide;
    static bool record_type_size(int32_t type, size_t & bytes) { return v3_record_type_size(type, bytes); }

    static const char * cannot_evaluate(const gptj_hparams &, type, bool) { return nullptr; }
    static graph_shape graph(bool) { return gptj_v3_graph; }

    // the evaluator's: scratch 0 of a model's first call is sized by its n_ctx
    static frame_request frame(const char * evaluator, const model & m, const graph_extent & e, size_t mem_per_token,
                               bool) {
        return {evaluator, gptj_v3_graph, e, mem_per_token, 335544320,
                m.hparams.n_ctx <= 8192 ? size_t(536870912) : size_t(1073741824), 536870912, true};
    }
};

} // namespace

ModelLoadStatus gptj_model_load(const std::string & fname, gptj_model & model, gpt_vocab & vocab, int gpulayers) {
    const ModelLoadStatus status = gpt_load<gptj_policy<v3_generation>>(__func__, fname, model, vocab, FileFormat());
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
    return run_model_eval<v3_generation, gptj_graph<v3_generation>>(__func__, model, n_threads, n_past, embd_inp,
                                                                    embd_w, mem_per_token, use_scratch, false);
}
