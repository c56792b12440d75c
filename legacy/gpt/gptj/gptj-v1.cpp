// GPT-J on the first-generation tensor library (FileFormat 100 and 101):
// the loader's adapter and the evaluator. This generation keeps the values
// position-major like the keys and rotates the keys inside the memory
// after writing them; files of FileFormat 100 store five matrices
// transposed, which the evaluator multiplies by their transposes.

#include "gptj.h"

#include "gpt-eval-buffer.h"
#include "gpt-eval-output.h"
#include "gpt-lib-adapter.h"
#include "gpt-record-types.h"
#include "gptj-load.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>

using namespace legacy_gpt;

namespace {

struct v1_generation {
    using tensor = ggml_v1_tensor;
    using context = ggml_v1_context;
    using type = ggml_v1_type;
    using pool_float = float;
    static constexpr gptj_generation generation = gptj_generation::v1;
    static constexpr int object_allowance = 256;
    static constexpr double max_elements = INT32_MAX; // extents are 32-bit
    static constexpr const char * init_name = "ggml_v1_init";
    static const loader_rules rules;

    static type f32() { return GGML_V1_TYPE_F32; }
    static type f16() { return GGML_V1_TYPE_F16; }
    // the f16 flag: 0 F32, 1 F16, 2 Q4_0, 3 Q4_1
    static bool weight_type(int32_t f16, type & out) {
        static const type types[] = {GGML_V1_TYPE_F32, GGML_V1_TYPE_F16, GGML_V1_TYPE_Q4_0, GGML_V1_TYPE_Q4_1};
        if (f16 < 0 || f16 >= static_cast<int32_t>(sizeof types / sizeof types[0])) {
            return false;
        }
        out = types[f16];
        return true;
    }
    static float type_sizef(type t) { return ggml_v1_type_sizef(t); }
    static int blck_size(type t) { return ggml_v1_blck_size(t); }
    static size_t tensor_overhead() { return lib_v1::tensor_overhead(); }
    static context * init(size_t bytes) { return ggml_v1_init({bytes, nullptr}); }
    static void free(context * ctx) { ggml_v1_free(ctx); }
    static tensor * new_1d(context * ctx, type t, int64_t ne0) {
        return ggml_v1_new_tensor_1d(ctx, t, static_cast<int>(ne0));
    }
    static tensor * new_2d(context * ctx, type t, int64_t ne0, int64_t ne1) {
        return ggml_v1_new_tensor_2d(ctx, t, static_cast<int>(ne0), static_cast<int>(ne1));
    }
    static size_t nbytes(const tensor * t) { return ggml_v1_nbytes(t); }
    static void * data(tensor * t) { return t->data; }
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
};

const loader_rules v1_generation::rules = {"legacy_gptj_model_load", shape_wording::plain, true, false, false,
                                           v1_gptj_record_type_size};

} // namespace

ModelLoadStatus legacy_gptj_model_load(const std::string & fname, gptj_v1_model & model, gpt_vocab & vocab,
                                       FileFormat file_format) {
    return gptj_load<v1_generation>(__func__, fname, model, vocab, file_format == FF_GPTJ_V1_TRANSPOSED);
}

bool legacy_gptj_eval(const gptj_v1_model & model, const int n_threads, const int n_past,
                      const std::vector<gpt_vocab::id> & embd_inp, std::vector<float> & embd_w,
                      size_t & mem_per_token, FileFormat file_format) {
    const gptj_hparams & hp = model.hparams;
    if (!eval_call_ok(__func__, model.ctx != nullptr, n_threads, n_past, embd_inp, hp.n_ctx, hp.n_vocab)) {
        return false;
    }
    const int N = static_cast<int>(embd_inp.size());
    const int n_embd = hp.n_embd, n_layer = hp.n_layer, n_ctx = hp.n_ctx, n_head = hp.n_head;
    const int n_vocab = hp.n_vocab, n_rot = hp.n_rot, d = n_embd / n_head;
    const bool transposed = file_format == FF_GPTJ_V1_TRANSPOSED;

    static eval_buffer buf(initial_work_size);

    // the compute work area has a 32-bit size: fewer threads when many
    // would exceed it
    graph_extent extent = {n_layer, n_embd, n_head, n_vocab, n_past, N, n_threads, false};
    extent.n_threads = threads_within(extent, INT32_MAX);
    if (extent.n_threads == 0) {
        fprintf(stderr, "%s: cannot evaluate: the batch's compute work area exceeds 32 bits\n", __func__);
        return false;
    }
    size_t want =
        graph_need_of(transposed ? gptj_v1_transposed_graph : gptj_v1_graph, extent, lib_v1::tensor_overhead(), 0).pool;
    if (mem_per_token > 0 && N * mem_per_token > buf.size()) {
        want = std::max(want, static_cast<size_t>(1.1 * static_cast<double>(N * mem_per_token)));
    }
    if (!buf.ensure(want, __func__, false)) {
        return false;
    }
    ggml_v1_context * ctx0 = ggml_v1_init({buf.size(), buf.data()});
    if (ctx0 == nullptr) {
        fprintf(stderr, "%s: cannot evaluate: no tensor context is free\n", __func__);
        return false;
    }
    std::unique_ptr<ggml_v1_cgraph> graph(new ggml_v1_cgraph());
    ggml_v1_cgraph & gf = *graph;
    gf.n_threads = static_cast<int>(extent.n_threads);

    // a product with a weight of the transposed layout multiplies by its transpose
    auto mul_weight = [&](ggml_v1_tensor * w, ggml_v1_tensor * x) {
        return ggml_v1_mul_mat(ctx0, transposed ? ggml_v1_transpose(ctx0, w) : w, x);
    };

    ggml_v1_tensor * embd = ggml_v1_new_tensor_1d(ctx0, GGML_V1_TYPE_I32, N);
    memcpy(embd->data, embd_inp.data(), N * ggml_v1_element_size(embd));
    ggml_v1_tensor * inpL = ggml_v1_get_rows(ctx0, model.wte, embd);

    const size_t esize = ggml_v1_element_size(model.memory_k);
    for (int il = 0; il < n_layer; ++il) {
        const gptj_layer_v1 & layer = model.layers[static_cast<size_t>(il)];
        ggml_v1_tensor * cur = ggml_v1_norm(ctx0, inpL);
        cur = ggml_v1_add(ctx0, ggml_v1_mul(ctx0, ggml_v1_repeat(ctx0, layer.ln_1_weight, cur), cur),
                          ggml_v1_repeat(ctx0, layer.ln_1_bias, cur));
        ggml_v1_tensor * inpSA = cur;

        ggml_v1_tensor * Qcur = mul_weight(layer.q_proj_weight, cur);
        ggml_v1_tensor * Kcur = mul_weight(layer.k_proj_weight, cur);
        ggml_v1_tensor * Vcur = mul_weight(layer.v_proj_weight, cur);

        // keys and values both position-major; the keys turn in the memory below
        const size_t layer_off = esize * n_embd * (static_cast<size_t>(il) * n_ctx);
        ggml_v1_tensor * k = ggml_v1_view_1d(ctx0, model.memory_k, N * n_embd, layer_off + esize * n_embd * n_past);
        ggml_v1_tensor * v = ggml_v1_view_1d(ctx0, model.memory_v, N * n_embd, layer_off + esize * n_embd * n_past);
        ggml_v1_build_forward_expand(&gf, ggml_v1_cpy(ctx0, Kcur, k));
        ggml_v1_build_forward_expand(&gf, ggml_v1_cpy(ctx0, Vcur, v));

        const int M = n_past + N;
        ggml_v1_tensor * Q = ggml_v1_cpy(ctx0, Qcur, ggml_v1_new_tensor_3d(ctx0, GGML_V1_TYPE_F32, d, n_head, N));
        Q = ggml_v1_permute(ctx0, ggml_v1_rope(ctx0, Q, n_past, n_rot, 0), 0, 2, 1, 3);
        // mode 1 leaves the positions below n_past, already turned, alone
        ggml_v1_tensor * K = ggml_v1_rope(
            ctx0, ggml_v1_reshape_3d(ctx0, ggml_v1_view_1d(ctx0, model.memory_k, M * n_embd, layer_off), d, n_head, M),
            n_past, n_rot, 1);
        K = ggml_v1_permute(ctx0, K, 0, 2, 1, 3);
        ggml_v1_tensor * KQ = ggml_v1_mul_mat(ctx0, K, Q);
        KQ = ggml_v1_scale(ctx0, KQ, ggml_v1_new_f32(ctx0, 1.0f / sqrtf(static_cast<float>(n_embd) / n_head)));
        KQ = ggml_v1_diag_mask_inf(ctx0, KQ, n_past);
        KQ = ggml_v1_soft_max(ctx0, KQ);
        ggml_v1_tensor * V = ggml_v1_permute(
            ctx0, ggml_v1_reshape_3d(ctx0, ggml_v1_view_1d(ctx0, model.memory_v, M * n_embd, layer_off), d, n_head, M),
            1, 2, 0, 3);
        ggml_v1_tensor * KQV = ggml_v1_permute(ctx0, ggml_v1_mul_mat(ctx0, V, KQ), 0, 2, 1, 3);
        cur = ggml_v1_cpy(ctx0, KQV, ggml_v1_new_tensor_2d(ctx0, GGML_V1_TYPE_F32, n_embd, N));
        cur = mul_weight(layer.out_proj_weight, cur);

        ggml_v1_tensor * inpFF = cur;
        cur = mul_weight(layer.fc_in_weight, inpSA);
        cur = ggml_v1_add(ctx0, ggml_v1_repeat(ctx0, layer.fc_in_bias, cur), cur);
        cur = ggml_v1_gelu(ctx0, cur);
        cur = ggml_v1_mul_mat(ctx0, layer.fc_out_weight, cur);
        cur = ggml_v1_add(ctx0, ggml_v1_repeat(ctx0, layer.fc_out_bias, cur), cur);
        cur = ggml_v1_add(ctx0, cur, inpFF);
        inpL = ggml_v1_add(ctx0, cur, inpL);
    }

    inpL = ggml_v1_norm(ctx0, inpL);
    inpL = ggml_v1_add(ctx0, ggml_v1_mul(ctx0, ggml_v1_repeat(ctx0, model.ln_f_weight, inpL), inpL),
                       ggml_v1_repeat(ctx0, model.ln_f_bias, inpL));
    inpL = ggml_v1_mul_mat(ctx0, model.lm_head_weight, inpL);
    inpL = ggml_v1_add(ctx0, inpL, ggml_v1_repeat(ctx0, model.lm_head_bias, inpL));
    ggml_v1_build_forward_expand(&gf, inpL);

    ggml_v1_graph_compute(ctx0, &gf);

    copy_logits(static_cast<const float *>(inpL->data), n_vocab, N, false, embd_w);
    if (mem_per_token == 0) {
        mem_per_token = ggml_v1_used_mem(ctx0) / N;
    }
    ggml_v1_free(ctx0);
    return true;
}
