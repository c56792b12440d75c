#pragma once

// The graph operations of the three library generations behind one shape,
// so that one evaluator body serves every generation of a family: the
// operations every generation has alike, then what differs (the norm's
// epsilon, whether the scores are scaled, masked and soft-maxed in place,
// the graph record, the scratch buffers, the computation), and the frame
// of one evaluation (the evaluation context over the model's work buffer
// and its graph).

#include "gpt-eval-bounds.h"
#include "gpt-eval-buffer.h"
#include "gpt-eval-frame.h"
#include "gpt-eval-output.h"
#include "gpt-graph-compute.h"

#include "ggml-v1.h"
#include "ggml-v2.h"
#include "ggml-v3.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace legacy_gpt {

// The operations that every generation has with the same arguments.
#define LEGACY_GPT_COMMON_OPS(g, G)                                                                                  \
    using tensor = ggml_##g##_tensor;                                                                                \
    using context = ggml_##g##_context;                                                                              \
    static constexpr ggml_##g##_type I32 = GGML_##G##_TYPE_I32;                                                      \
    static constexpr ggml_##g##_type F32 = GGML_##G##_TYPE_F32;                                                      \
    static tensor * add(context * c, tensor * a, tensor * b) { return ggml_##g##_add(c, a, b); }                     \
    static tensor * mul(context * c, tensor * a, tensor * b) { return ggml_##g##_mul(c, a, b); }                     \
    static tensor * repeat(context * c, tensor * a, tensor * b) { return ggml_##g##_repeat(c, a, b); }               \
    static tensor * mul_mat(context * c, tensor * a, tensor * b) { return ggml_##g##_mul_mat(c, a, b); }             \
    static tensor * gelu(context * c, tensor * a) { return ggml_##g##_gelu(c, a); }                                  \
    static tensor * transpose(context * c, tensor * a) { return ggml_##g##_transpose(c, a); }                        \
    static tensor * permute(context * c, tensor * a, int i0, int i1, int i2, int i3) {                               \
        return ggml_##g##_permute(c, a, i0, i1, i2, i3);                                                             \
    }                                                                                                                \
    static tensor * reshape_2d(context * c, tensor * a, int64_t n0, int64_t n1) {                                    \
        return ggml_##g##_reshape_2d(c, a, n0, n1);                                                                  \
    }                                                                                                                \
    static tensor * reshape_3d(context * c, tensor * a, int64_t n0, int64_t n1, int64_t n2) {                        \
        return ggml_##g##_reshape_3d(c, a, n0, n1, n2);                                                              \
    }                                                                                                                \
    static tensor * view_1d(context * c, tensor * a, int64_t n0, size_t offset) {                                    \
        return ggml_##g##_view_1d(c, a, n0, offset);                                                                 \
    }                                                                                                                \
    static tensor * view_2d(context * c, tensor * a, int64_t n0, int64_t n1, size_t nb1, size_t offset) {            \
        return ggml_##g##_view_2d(c, a, n0, n1, nb1, offset);                                                        \
    }                                                                                                                \
    static tensor * cpy(context * c, tensor * a, tensor * b) { return ggml_##g##_cpy(c, a, b); }                     \
    static tensor * get_rows(context * c, tensor * a, tensor * b) { return ggml_##g##_get_rows(c, a, b); }           \
    static tensor * new_1d(context * c, ggml_##g##_type t, int64_t n0) { return ggml_##g##_new_tensor_1d(c, t, n0); } \
    static tensor * new_2d(context * c, ggml_##g##_type t, int64_t n0, int64_t n1) {                                 \
        return ggml_##g##_new_tensor_2d(c, t, n0, n1);                                                               \
    }                                                                                                                \
    static tensor * new_3d(context * c, ggml_##g##_type t, int64_t n0, int64_t n1, int64_t n2) {                     \
        return ggml_##g##_new_tensor_3d(c, t, n0, n1, n2);                                                           \
    }                                                                                                                \
    static size_t element_size(const tensor * t) { return ggml_##g##_element_size(t); }                             \
    static size_t used_mem(const context * c) { return ggml_##g##_used_mem(c); }                                    \
    static void free(context * c) { ggml_##g##_free(c); }

struct ops_v1 {
    LEGACY_GPT_COMMON_OPS(v1, V1)
    using frame = pooled_frame<ggml_v1_context, ggml_v1_cgraph>;
    static tensor * norm(context * c, tensor * a) { return ggml_v1_norm(c, a); }
    static tensor * scores(context * c, tensor * kq, float scale, int n_past) {
        return ggml_v1_soft_max(c, ggml_v1_diag_mask_inf(c, ggml_v1_scale(c, kq, ggml_v1_new_f32(c, scale)), n_past));
    }
    static bool open(const frame_request & r, eval_buffers & b, frame & f) { return open_v1_frame(r, b.work, f); }
    static void scratch(frame &, int) {}
    static void align(frame &) {}
    static void expand(frame & f, tensor * t) { ggml_v1_build_forward_expand(f.graph.get(), t); }
    static void compute(frame & f, eval_buffers &, int) { ggml_v1_graph_compute(f.ctx, f.graph.get()); }
};

struct ops_v2 {
    LEGACY_GPT_COMMON_OPS(v2, V2)
    using frame = pooled_frame<ggml_v2_context, ggml_v2_cgraph>;
    static tensor * norm(context * c, tensor * a) { return ggml_v2_norm(c, a); }
    static tensor * scores(context * c, tensor * kq, float scale, int n_past) {
        return ggml_v2_soft_max_inplace(
            c, ggml_v2_diag_mask_inf_inplace(c, ggml_v2_scale_inplace(c, kq, ggml_v2_new_f32(c, scale)), n_past));
    }
    static tensor * cont(context * c, tensor * a) { return ggml_v2_cont(c, a); }
    static tensor * view_3d(context * c, tensor * a, int64_t n0, int64_t n1, int64_t n2, size_t nb1, size_t nb2,
                            size_t offset) {
        return ggml_v2_view_3d(c, a, n0, n1, n2, nb1, nb2, offset);
    }
    static bool open(const frame_request & r, eval_buffers & b, frame & f) { return open_v2_frame(r, b.work, f); }
    static void scratch(frame &, int) {}
    static void align(frame &) {}
    static void expand(frame & f, tensor * t) { ggml_v2_build_forward_expand(f.graph.get(), t); }
    static void compute(frame & f, eval_buffers &, int) { ggml_v2_graph_compute(f.ctx, f.graph.get()); }
};

// The scratch buffers the layers draw from when use_scratch.
struct v3_eval_frame : v3_frame {
    bool use_scratch = false;
    const scratch_buffer * scratch[2] = {nullptr, nullptr};
};

struct ops_v3 {
    LEGACY_GPT_COMMON_OPS(v3, V3)
    using frame = v3_eval_frame;
    static tensor * norm(context * c, tensor * a) { return ggml_v3_norm(c, a, 1e-5f); }
    static tensor * scores(context * c, tensor * kq, float scale, int n_past) {
        return ggml_v3_soft_max_inplace(c,
                                        ggml_v3_diag_mask_inf_inplace(c, ggml_v3_scale_inplace(c, kq, scale), n_past));
    }
    static tensor * cont(context * c, tensor * a) { return ggml_v3_cont(c, a); }
    static tensor * view_3d(context * c, tensor * a, int64_t n0, int64_t n1, int64_t n2, size_t nb1, size_t nb2,
                            size_t offset) {
        return ggml_v3_view_3d(c, a, n0, n1, n2, nb1, nb2, offset);
    }
    static bool open(const frame_request & r, eval_buffers & b, frame & f) {
        f.use_scratch = r.extent.layers_in_scratch;
        f.scratch[0] = &b.scratch0;
        f.scratch[1] = &b.scratch1;
        return open_v3_frame(r.evaluator, r.shape, r.extent,
                             {r.mem_per_token, r.growth_base, r.first_scratch0, r.first_scratch1}, b.work, b.scratch0,
                             b.scratch1, f);
    }
    // scratch buffer 0 or 1 from here on, or none (-1)
    static void scratch(frame & f, int which) {
        select_scratch(f.ctx, f.use_scratch, which < 0 ? nullptr : f.scratch[which]);
    }
    // scratch 0's next tensor on a 16-byte boundary
    static void align(frame & f) { align_scratch(f.ctx, f.use_scratch, *f.scratch[0]); }
    static void expand(frame & f, tensor * t) { ggml_v3_build_forward_expand(f.graph, t); }
    static void compute(frame & f, eval_buffers & b, int n_threads) {
        osrl_graph_compute_helper(f.graph, n_threads, b.compute);
    }
};

#undef LEGACY_GPT_COMMON_OPS

// The sizes of a model as every family's evaluator reads them.
struct model_sizes {
    int n_layer, n_embd, n_head, n_vocab, n_ctx;
};

// Checks the call against the model (eval_call_ok), then opens the frame
// that request(extent) describes; false after the message.
template <class Ops, class Request>
bool begin_eval(const char * evaluator, bool loaded, const model_sizes & m, int n_threads, int n_past,
                const std::vector<int> & tokens, bool use_scratch, eval_buffers & b, typename Ops::frame & f,
                Request && request) {
    if (!eval_call_ok(evaluator, loaded, n_threads, n_past, tokens, m.n_ctx, m.n_vocab)) {
        return false;
    }
    const graph_extent extent = {m.n_layer, m.n_embd, m.n_head, m.n_vocab, n_past,
                                 static_cast<int64_t>(tokens.size()), n_threads, use_scratch};
    return Ops::open(request(extent), b, f);
}

// begin_eval for a model whose record names its sizes n_layer, n_embd,
// n_head, n_vocab and n_ctx, with the frame that policy G gives (extra
// goes to G::frame).
template <class G, class... Extra>
bool begin_model_eval(const char * evaluator, const typename G::model & model, int n_threads, int n_past,
                      const std::vector<int> & tokens, size_t mem_per_token, bool use_scratch,
                      typename G::ops::frame & f, Extra... extra) {
    const auto & hp = model.hparams;
    return begin_eval<typename G::ops>(
        evaluator, model.ctx != nullptr, {hp.n_layer, hp.n_embd, hp.n_head, hp.n_vocab, hp.n_ctx}, n_threads, n_past,
        tokens, use_scratch, model.buffers, f,
        [&](const graph_extent & e) { return G::frame(evaluator, model, e, mem_per_token, extra...); });
}

// x normed, then scaled by weight and shifted by bias, row by row.
template <class Ops>
typename Ops::tensor * norm_affine(typename Ops::context * c, typename Ops::tensor * x, typename Ops::tensor * weight,
                                   typename Ops::tensor * bias) {
    typename Ops::tensor * cur = Ops::norm(c, x);
    return Ops::add(c, Ops::mul(c, Ops::repeat(c, weight, cur), cur), Ops::repeat(c, bias, cur));
}

// w x plus the bias b repeated over the columns.
template <class Ops>
typename Ops::tensor * linear(typename Ops::context * c, typename Ops::tensor * w, typename Ops::tensor * b,
                              typename Ops::tensor * x) {
    typename Ops::tensor * cur = Ops::mul_mat(c, w, x);
    return Ops::add(c, Ops::repeat(c, b, cur), cur);
}

// The final norm, drawn from scratch 0, and the output head's product,
// which takes its data from the evaluation context.
template <class Ops>
typename Ops::tensor * norm_then_head(typename Ops::frame & f, typename Ops::tensor * x, typename Ops::tensor * weight,
                                      typename Ops::tensor * bias, typename Ops::tensor * head) {
    Ops::scratch(f, 0);
    x = norm_affine<Ops>(f.ctx, x, weight, bias);
    Ops::scratch(f, -1);
    return Ops::mul_mat(f.ctx, head, x);
}

// The token ids of an evaluation as the graph's input.
template <class Ops> typename Ops::tensor * token_input(typename Ops::context * c, const std::vector<int> & tokens) {
    typename Ops::tensor * t = Ops::new_1d(c, Ops::I32, static_cast<int64_t>(tokens.size()));
    memcpy(t->data, tokens.data(), tokens.size() * Ops::element_size(t));
    return t;
}

// The positions n_past to n_past + N - 1 as a graph input.
template <class Ops> typename Ops::tensor * position_input(typename Ops::context * c, int n_past, int N) {
    typename Ops::tensor * t = Ops::new_1d(c, Ops::I32, N);
    for (int i = 0; i < N; ++i) {
        static_cast<int32_t *>(t->data)[i] = n_past + i;
    }
    return t;
}

// Computes the graph up to out, the logits' node, copies them out (the last
// token's, or all), sets mem_per_token when it was 0 and closes the frame.
template <class Ops>
bool finish_eval(typename Ops::frame & f, eval_buffers & b, int n_threads, typename Ops::tensor * out, int n_vocab,
                 int N, bool all, std::vector<float> & logits, size_t & mem_per_token) {
    Ops::expand(f, out);
    Ops::compute(f, b, n_threads);
    copy_logits(static_cast<const float *>(out->data), n_vocab, N, all, logits);
    if (mem_per_token == 0) {
        mem_per_token = Ops::used_mem(f.ctx) / N;
    }
    Ops::free(f.ctx);
    return true;
}

// A whole evaluation of a model of policy G: the checks and the frame, the
// graph that Graph(frame, model, tokens, n_past, extra...) makes up to the
// logits' node (the family's graph), its computation and the logits of the
// last token. extra also goes to G::frame.
template <class G, auto Graph, class... Extra>
bool run_model_eval(const char * evaluator, const typename G::model & model, int n_threads, int n_past,
                    const std::vector<int> & tokens, std::vector<float> & logits, size_t & mem_per_token,
                    bool use_scratch, Extra... extra) {
    typename G::ops::frame f;
    if (!begin_model_eval<G>(evaluator, model, n_threads, n_past, tokens, mem_per_token, use_scratch, f, extra...)) {
        return false;
    }
    typename G::ops::tensor * out = Graph(f, model, tokens, n_past, extra...);
    return finish_eval<typename G::ops>(f, model.buffers, n_threads, out, model.hparams.n_vocab,
                                        static_cast<int>(tokens.size()), false, logits, mem_per_token);
}

} // namespace legacy_gpt
