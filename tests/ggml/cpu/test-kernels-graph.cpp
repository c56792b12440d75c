// The kernels reached through the constructors, the planner and the
// dispatcher: a small embedding, normalisation and feed-forward graph with a
// quantized table and a quantized addition (which need the planned work
// buffer), a window accumulation, a concatenation, a group norm and two
// gradients gives the same bits on 1, 2, 7 and 16 threads as the kernels
// called one by one on one thread.

#include "test-kernels-common.h"

using namespace lantern_test;
using namespace GGML_NS;

namespace {

struct graph_result {
    std::vector<std::vector<float>> outputs;
};

graph_result run_graph(int n_threads, bool by_hand) {
    context_holder ctx(64u << 20);
    std::mt19937 rng(77);
    const int64_t n_embd = 64, n_vocab = 10, n_tok = 6;

    const int64_t ne_emb[4] = { n_embd, n_vocab, 1, 1 };
    ggml_tensor * emb  = new_filled(ctx, GGML_TYPE_F32, ne_emb, layout::contiguous, -1.0f, 1.0f, rng);
    ggml_tensor * embq = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, n_embd, n_vocab);
    for (int64_t r = 0; r < n_vocab; r++) {
        const std::vector<float> v = uniform(n_embd, -1.0f, 1.0f, rng);
        type_traits(GGML_TYPE_Q8_0).from_float(v.data(), kernel_row(embq, r), n_embd);
    }
    ggml_tensor * tok = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tok);
    for (int i = 0; i < n_tok; i++) {
        ((int32_t *) tok->data)[i] = (i * 7 + 3) % (int) n_vocab;
    }
    const int64_t ne_w[4] = { n_embd, 1, 1, 1 };
    ggml_tensor * w = new_filled(ctx, GGML_TYPE_F32, ne_w, layout::contiguous, 0.5f, 1.5f, rng);
    ggml_tensor * b = new_filled(ctx, GGML_TYPE_F32, ne_w, layout::contiguous, -0.5f, 0.5f, rng);

    ggml_tensor * x   = ggml_get_rows(ctx, emb, tok);
    ggml_tensor * xq  = ggml_get_rows(ctx, embq, tok);
    ggml_tensor * xs  = ggml_add(ctx, x, xq);
    ggml_tensor * n   = ggml_rms_norm(ctx, xs, 1e-5f);
    ggml_tensor * h   = ggml_add(ctx, ggml_mul(ctx, n, w), b);
    ggml_tensor * g   = ggml_gelu(ctx, ggml_norm(ctx, h, 1e-5f));
    ggml_tensor * s   = ggml_scale(ctx, ggml_silu(ctx, h), 0.5f);
    ggml_tensor * sr  = ggml_sum_rows(ctx, ggml_sub(ctx, s, g));
    ggml_tensor * top = ggml_argmax(ctx, ggml_div(ctx, g, ggml_clamp(ctx, ggml_add1(ctx, s, ggml_new_f32(ctx, 2.0f)), 0.5f, 4.0f)));
    // a quantized first operand: decoded, added to and kept as floats
    ggml_tensor * qa  = ggml_add_cast(ctx, ggml_view_2d(ctx, embq, n_embd, n_tok, embq->nb[1], 0), x, GGML_TYPE_F32);

    // views, a window accumulation (INIT copy by thread 0, rows split),
    // planes interleaved, groups interleaved, gradients
    ggml_tensor * cat = ggml_concat(ctx, ggml_reshape_3d(ctx, g, n_embd, n_tok, 1), ggml_reshape_3d(ctx, s, n_embd, n_tok, 1));
    ggml_tensor * gn  = ggml_group_norm(ctx, cat, 2);
    ggml_tensor * ac  = ggml_acc(ctx, h, ggml_view_2d(ctx, s, 16, 3, s->nb[1], 4 * sizeof(float)), h->nb[1], h->nb[2],
                                 h->nb[3], 8 * sizeof(float));
    ggml_tensor * sb  = ggml_silu_back(ctx, h, g);
    ggml_tensor * rb  = ggml_rms_norm_back(ctx, xs, g, 1e-5f);

    ggml_tensor * outs[] = { n, g, sr, top, qa, gn, ac, sb, rb };
    ggml_cgraph * gf = ggml_new_graph(ctx);
    for (ggml_tensor * t : outs) {
        ggml_build_forward_expand(gf, t);
    }
    if (by_hand) {
        // every node in graph order, its kernel called directly on one thread
        std::vector<uint8_t> work(1 << 20);
        for (int i = 0; i < gf->n_nodes; i++) {
            for (ggml_task_type phase : { GGML_TASK_TYPE_INIT, GGML_TASK_TYPE_COMPUTE, GGML_TASK_TYPE_FINALIZE }) {
                ggml_compute_params p = { phase, 0, 1, work.size(), work.data() };
                ggml_compute_node(&p, gf->nodes[i]);
            }
        }
    } else {
        EXPECT_EQ(ggml_graph_compute_with_ctx(ctx, gf, n_threads), GGML_STATUS_SUCCESS);
    }
    graph_result r;
    for (ggml_tensor * t : outs) {
        r.outputs.push_back(values(t));
    }
    return r;
}

TEST(KernelsGraph, ThreadCountsAndDirectCallsAgree) {
    ensure_initialized();
    const graph_result want = run_graph(1, true);
    for (int nth : { 1, 2, 7, 16 }) {
        const graph_result got = run_graph(nth, false);
        ASSERT_EQ(got.outputs.size(), want.outputs.size());
        for (size_t i = 0; i < want.outputs.size(); i++) {
            EXPECT_TRUE(same_bits(got.outputs[i], want.outputs[i])) << "output " << i << " on " << nth << " threads";
        }
    }
}

} // namespace
