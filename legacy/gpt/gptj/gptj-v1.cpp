// GPT-J on the first-generation tensor library (FileFormat 100 and 101):
// the loader's adapter and the evaluator. This generation keeps the values
// position-major like the keys and rotates the keys inside the memory
// after writing them; files of FileFormat 100 store five matrices
// transposed, which the evaluator multiplies by their transposes.

#include "gptj.h"

#include "gptj-eval.h"
#include "gptj-load.h"

#include "gpt-attention.h"
#include "gpt-lib-adapter.h"
#include "gpt-record-types.h"

#include <climits>
#include <cmath>

using namespace legacy_gpt;

namespace {

struct v1_generation : lib_v1 {
    using pool_float = float;
    static constexpr gptj_generation generation = gptj_generation::v1;
    static constexpr int object_allowance = 256;
    static constexpr double max_elements = INT32_MAX; // extents are 32-bit
    static constexpr shape_wording shape = shape_wording::plain;
    static bool record_type_size(int32_t type, size_t & bytes) { return v1_gptj_record_type_size(type, bytes); }
    static bool transposed_layout(FileFormat format) { return format == format_gptj_v1_transposed; }

    // the f16 flag: 0 F32, 1 F16, 2 Q4_0, 3 Q4_1
    static bool file_weight_type(int32_t f16, type & out) {
        static const type types[] = {GGML_V1_TYPE_F32, GGML_V1_TYPE_F16, GGML_V1_TYPE_Q4_0, GGML_V1_TYPE_Q4_1};
        if (f16 < 0 || f16 >= static_cast<int32_t>(sizeof types / sizeof types[0])) {
            return false;
        }
        out = types[f16];
        return true;
    }
    // The library multiplies by a transposed matrix (the position-major
    // values, the weights of the transposed layout) only for F32 and F16
    // and, in F16, only with a multiple of 32 rows; it stops otherwise.
    static const char * cannot_evaluate(const gptj_hparams & hp, type wtype, bool fc_in_transposed) {
        if ((hp.n_embd / hp.n_head) % 32 != 0) {
            return "the head width is not a multiple of 32";
        }
        if (fc_in_transposed && wtype != GGML_V1_TYPE_F32 && wtype != GGML_V1_TYPE_F16) {
            return "the transposed layout holds F32 or F16 weights only";
        }
        return nullptr;
    }
    static graph_shape graph(bool fc_in_transposed) {
        return fc_in_transposed ? gptj_v1_transposed_graph : gptj_v1_graph;
    }

    // the evaluator's
    using ops = ops_v1;
    using model = gptj_v1_model;
    static frame_request frame(const char * evaluator, const model &, const graph_extent & e, size_t mem_per_token,
                               bool transposed) {
        return {evaluator, graph(transposed), e, mem_per_token, 0, 0, 0, true};
    }
    // The queries turn as they are copied out; the keys turn inside the
    // memory, where mode 1 leaves the positions below n_past, already
    // turned, alone.
    struct rotation {
        int n_past, n_rot;
        ggml_v1_tensor * q(ggml_v1_context * c, ggml_v1_tensor * t) const {
            return ggml_v1_rope(c, t, n_past, n_rot, 0);
        }
        ggml_v1_tensor * k(ggml_v1_context * c, ggml_v1_tensor * t) const {
            return ggml_v1_rope(c, t, n_past, n_rot, 1);
        }
    };
    // keys and values both position-major
    static ggml_v1_tensor * attention(ops::frame & f, const model & m, const gptj_layer_v1 & layer, int il,
                                      ggml_v1_tensor * cur, int n_past, int N, bool transposed) {
        const gptj_hparams & hp = m.hparams;
        ggml_v1_context * ctx0 = f.ctx;
        ggml_v1_tensor * Qcur = mul_weight<ops>(ctx0, transposed, layer.q_proj_weight, cur);
        ggml_v1_tensor * Kcur = mul_weight<ops>(ctx0, transposed, layer.k_proj_weight, cur);
        ggml_v1_tensor * Vcur = mul_weight<ops>(ctx0, transposed, layer.v_proj_weight, cur);
        const attention_site<ops> site = layer_site<ops>(m, il, n_past, N);
        const float scale = 1.0f / sqrtf(static_cast<float>(hp.n_embd) / hp.n_head);
        return attend_position_major<ops>(
            f, site, Qcur, Kcur, Vcur, false,
            [&](ggml_v1_tensor * KQ) { return ops::scores(ctx0, KQ, scale, n_past); }, rotation{n_past, hp.n_rot});
    }
};

} // namespace

ModelLoadStatus legacy_gptj_model_load(const std::string & fname, gptj_v1_model & model, gpt_vocab & vocab,
                                       FileFormat file_format) {
    return gpt_load<gptj_policy<v1_generation>>(__func__, fname, model, vocab, file_format);
}

bool legacy_gptj_eval(const gptj_v1_model & model, const int n_threads, const int n_past,
                      const std::vector<gpt_vocab::id> & embd_inp, std::vector<float> & embd_w,
                      size_t & mem_per_token, FileFormat file_format) {
    return run_model_eval<v1_generation, gptj_graph<v1_generation>>(__func__, model, n_threads, n_past, embd_inp,
                                                                    embd_w, mem_per_token, false,
                                                                    v1_generation::transposed_layout(file_format));
}
