// A tiny LLaMA layer of the third generation (attention with RoPE and a
// causal mask, then the gated feed-forward) computed twice from the same
// weights: on the v3 CPU, and with its q4_0 weights uploaded to a fake
// device and every intermediate result placed in the GPU scratch, as the
// legacy runtime offloads a layer. The two outputs agree.

#include "v3-cuda-fixture.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <random>

namespace {

using namespace v3_cuda_test;

constexpr int n_embd = 64;
constexpr int n_head = 4;
constexpr int head_dim = n_embd / n_head;
constexpr int n_ff = 128;
constexpr int n_tokens = 8;
constexpr int n_past = 0;

struct layer_weights {
    struct ggml_v3_tensor * attn_norm, * wq, * wk, * wv, * wo, * ffn_norm, * w1, * w2, * w3;
};

// Matrices of `type` (values of about 1 / sqrt(rows), so that the
// activations stay near 1) and F32 norms, the same values in every context
// for one seed.
layer_weights make_weights(struct ggml_v3_context * ctx, enum ggml_v3_type type, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    const auto matrix = [&](int64_t ne0, int64_t ne1) {
        std::vector<float> v(ne0 * ne1);
        for (float & x : v) {
            x = u(rng) * 3.0f / std::sqrt((float) ne0);
        }
        struct ggml_v3_tensor * t = ggml_v3_new_tensor_2d(ctx, type, ne0, ne1);
        if (type == GGML_V3_TYPE_F32) {
            memcpy(t->data, v.data(), v.size() * sizeof(float));
        } else {
            int64_t hist[16] = {};
            ggml_v3_quantize_chunk(type, v.data(), t->data, 0, ne0 * ne1, hist);
        }
        return t;
    };
    const auto norm = [&](int64_t ne0) {
        struct ggml_v3_tensor * t = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, ne0);
        for (int64_t i = 0; i < ne0; ++i) {
            ((float *) t->data)[i] = 1.0f + u(rng);
        }
        return t;
    };
    layer_weights w;
    w.attn_norm = norm(n_embd);
    w.wq = matrix(n_embd, n_embd);
    w.wk = matrix(n_embd, n_embd);
    w.wv = matrix(n_embd, n_embd);
    w.wo = matrix(n_embd, n_embd);
    w.ffn_norm = norm(n_embd);
    w.w1 = matrix(n_embd, n_ff);
    w.w2 = matrix(n_ff, n_embd);
    w.w3 = matrix(n_embd, n_ff);
    return w;
}

// The layer over `inp` (n_embd x n_tokens); `off` places a node on the GPU
// (or does nothing). The output itself stays on the host.
struct ggml_v3_tensor * build_layer(struct ggml_v3_context * ctx, const layer_weights & w,
                                    struct ggml_v3_tensor * inp, struct ggml_v3_tensor * pos,
                                    const std::function<void(struct ggml_v3_tensor *)> & off) {
    const auto o = [&](struct ggml_v3_tensor * t) {
        off(t);
        return t;
    };
    struct ggml_v3_tensor * cur = o(ggml_v3_rms_norm(ctx, inp, 1e-5f));
    cur = o(ggml_v3_mul(ctx, cur, w.attn_norm));

    struct ggml_v3_tensor * q = o(ggml_v3_mul_mat(ctx, w.wq, cur));
    q = o(ggml_v3_rope(ctx, o(ggml_v3_reshape_3d(ctx, q, head_dim, n_head, n_tokens)), pos, head_dim, 0, 0));
    struct ggml_v3_tensor * k = o(ggml_v3_mul_mat(ctx, w.wk, cur));
    k = o(ggml_v3_rope(ctx, o(ggml_v3_reshape_3d(ctx, k, head_dim, n_head, n_tokens)), pos, head_dim, 0, 0));
    struct ggml_v3_tensor * v = o(ggml_v3_mul_mat(ctx, w.wv, cur));

    struct ggml_v3_tensor * Q = o(ggml_v3_permute(ctx, q, 0, 2, 1, 3));
    struct ggml_v3_tensor * K = o(ggml_v3_permute(ctx, k, 0, 2, 1, 3));
    struct ggml_v3_tensor * kq = o(ggml_v3_mul_mat(ctx, K, Q));
    kq = o(ggml_v3_scale(ctx, kq, 1.0f / std::sqrt((float) head_dim)));
    kq = o(ggml_v3_diag_mask_inf(ctx, kq, n_past));
    kq = o(ggml_v3_soft_max(ctx, kq));

    // V as (n_tokens, head_dim, n_head), contiguous
    struct ggml_v3_tensor * V = o(ggml_v3_reshape_3d(ctx, v, head_dim, n_head, n_tokens));
    V = o(ggml_v3_cont(ctx, o(ggml_v3_permute(ctx, V, 1, 2, 0, 3))));
    struct ggml_v3_tensor * kqv = o(ggml_v3_mul_mat(ctx, V, kq));
    kqv = o(ggml_v3_permute(ctx, kqv, 0, 2, 1, 3));
    cur = o(ggml_v3_cont(ctx, kqv));
    cur = o(ggml_v3_reshape_2d(ctx, cur, n_embd, n_tokens));
    cur = o(ggml_v3_mul_mat(ctx, w.wo, cur));
    struct ggml_v3_tensor * ffn_inp = o(ggml_v3_add(ctx, cur, inp));

    cur = o(ggml_v3_rms_norm(ctx, ffn_inp, 1e-5f));
    cur = o(ggml_v3_mul(ctx, cur, w.ffn_norm));
    struct ggml_v3_tensor * gate = o(ggml_v3_silu(ctx, o(ggml_v3_mul_mat(ctx, w.w1, cur))));
    struct ggml_v3_tensor * up = o(ggml_v3_mul_mat(ctx, w.w3, cur));
    cur = o(ggml_v3_mul(ctx, gate, up));
    cur = o(ggml_v3_mul_mat(ctx, w.w2, cur));
    return ggml_v3_add(ctx, cur, ffn_inp); // on the host: read back by the hook
}

std::vector<float> run_layer(enum ggml_v3_type type, bool offload) {
    v3_context c(size_t(32) << 20);
    const layer_weights w = make_weights(c.ctx, type, 7);
    struct ggml_v3_tensor * inp = ggml_v3_new_tensor_2d(c.ctx, GGML_V3_TYPE_F32, n_embd, n_tokens);
    struct ggml_v3_tensor * pos = ggml_v3_new_tensor_1d(c.ctx, GGML_V3_TYPE_I32, n_tokens);
    std::mt19937 rng(11);
    std::normal_distribution<float> g(0.0f, 1.0f);
    for (int i = 0; i < n_embd * n_tokens; ++i) {
        ((float *) inp->data)[i] = g(rng);
    }
    for (int i = 0; i < n_tokens; ++i) {
        ((int32_t *) pos->data)[i] = n_past + i;
    }
    if (offload) {
        for (struct ggml_v3_tensor * t : { w.attn_norm, w.wq, w.wk, w.wv, w.wo, w.ffn_norm, w.w1, w.w2, w.w3 }) {
            t->backend = GGML_V3_BACKEND_GPU;
            ggml_v3_cuda_transform_tensor(t->data, t);
        }
    }
    struct ggml_v3_tensor * out = build_layer(c.ctx, w, inp, pos, [offload](struct ggml_v3_tensor * t) {
        if (offload) {
            ggml_v3_cuda_assign_buffers(t);
        }
    });
    struct ggml_v3_cgraph * gf = ggml_v3_new_graph(c.ctx);
    ggml_v3_build_forward_expand(gf, out);
    ggml_v3_graph_compute_with_ctx(c.ctx, gf, 2);
    std::vector<float> result((float *) out->data, (float *) out->data + n_embd * n_tokens);
    if (offload) {
        for (struct ggml_v3_tensor * t : { w.attn_norm, w.wq, w.wk, w.wv, w.wo, w.ffn_norm, w.w1, w.w2, w.w3 }) {
            ggml_v3_cuda_free_data(t);
        }
    }
    return result;
}

TEST(V3CudaLayer, OffloadedLayerEqualsTheCpu) {
    start(two_devices());
    ggml_v3_cuda_set_scratch_size(size_t(1) << 20);
    struct weight_case {
        enum ggml_v3_type type;
        double tolerance; // relative to the output's largest value
    } cases[] = {
        // single-precision products on both sides; the CPU's SiLU reads a
        // half-precision table
        { GGML_V3_TYPE_F32, 1e-3 },
        // both quantize the activations to 8 bits for the products (q8_0 on
        // the CPU, q8_1 on the device): agreement to that resolution
        { GGML_V3_TYPE_Q4_0, 2e-2 },
    };
    for (const weight_case & wc : cases) {
        const std::vector<float> cpu = run_layer(wc.type, false);
        ggml_cuda_fake::clear_call_log();
        const std::vector<float> gpu = run_layer(wc.type, true);
        // the layer ran on the device: norms, rope, soft-max, activations
        // and, for q4_0, the products
        EXPECT_GT(calls("cudaLaunchKernel"), 12);
        double max_abs = 0;
        for (float x : cpu) {
            max_abs = std::max(max_abs, (double) std::fabs(x));
        }
        ASSERT_GT(max_abs, 0.1);
        int bad = 0;
        for (size_t i = 0; i < cpu.size(); ++i) {
            if (!(std::fabs(gpu[i] - cpu[i]) <= wc.tolerance * max_abs) && bad++ < 5) {
                ADD_FAILURE() << ggml_v3_type_name(wc.type) << " [" << i << "]: " << gpu[i] << " vs " << cpu[i]
                              << " (largest " << max_abs << ")";
            }
        }
        EXPECT_EQ(bad, 0) << ggml_v3_type_name(wc.type);
    }
    ggml_v3_cuda_free_scratch();
}

} // namespace
