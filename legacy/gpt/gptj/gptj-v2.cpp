// GPT-J on the second-generation tensor library (FileFormat 102 and 103;
// the caller picks the block order with SetQuantsUnshuffled): the loader's
// adapter and the evaluator, which builds its graph in the library's
// fixed graph record and keeps every tensor in its work buffer.

#include "gptj.h"

#include "gptj-eval.h"
#include "gptj-load.h"

#include "gpt-lib-adapter.h"
#include "gpt-record-types.h"

using namespace legacy_gpt;

namespace {

// The rotation of positions from n_past on.
struct v2_rotation {
    int n_past, n_rot;
    v2_rotation(ggml_v2_context *, const gptj_hparams & hp, int past, int) : n_past(past), n_rot(hp.n_rot) {}
    ggml_v2_tensor * operator()(ggml_v2_context * ctx0, ggml_v2_tensor * x) const {
        return ggml_v2_rope_inplace(ctx0, x, n_past, n_rot, 0);
    }
};

struct v2_generation : gptj_later_generation<lib_v2>,
                       gptj_later_eval<ops_v2, gptj_v2_model, v2_rotation> {
    using pool_float = float;
    static constexpr gptj_generation generation = gptj_generation::v2;
    static constexpr shape_wording shape = shape_wording::wide;
    static bool record_type_size(int32_t type, size_t & bytes) { return v2_record_type_size(type, bytes); }

    // this generation's rotation of adjacent pairs takes rows of whole pairs
    static const char * cannot_evaluate(const gptj_hparams & hp, type, bool) {
        return (hp.n_embd / hp.n_head) % 2 != 0 ? "the head width is odd" : nullptr;
    }
    static graph_shape graph(bool) { return gptj_v2_graph; }

    // the evaluator's
    static frame_request frame(const char * evaluator, const model &, const graph_extent & e, size_t mem_per_token,
                               bool) {
        return {evaluator, gptj_v2_graph, e, mem_per_token, 335544320, 0, 0, true};
    }
};

} // namespace

ModelLoadStatus gptj_v2_model_load(const std::string & fname, gptj_v2_model & model, gpt_vocab & vocab,
                                   int gpulayers) {
    (void)gpulayers; // this generation never places weights on a GPU
    return gpt_load<gptj_policy<v2_generation>>(__func__, fname, model, vocab, FileFormat());
}

bool gptj_v2_eval(const gptj_v2_model & model, const int n_threads, const int n_past,
                  const std::vector<gpt_vocab::id> & embd_inp, std::vector<float> & embd_w, size_t & mem_per_token) {
    return run_model_eval<v2_generation, gptj_graph<v2_generation>>(__func__, model, n_threads, n_past, embd_inp,
                                                                    embd_w, mem_per_token, false, false);
}
