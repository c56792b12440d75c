// RWKV's layer offload on a fake device: the seven matrices of each layer
// move up to the count asked for, later calls move only what is left, the
// rest of the model stays on the host, and the logits over a few tokens
// equal those of the same file on the CPU with the host copies of the
// moved matrices spoiled; the device copies go with the instance. Without a
// device nothing moves.

#include "v3-cuda-runtime-fixture.h"

#include "rwkv-v3-context.h"
#include "rwkv-model-fixture.h"
#include "rwkv.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace v3_cuda_test;
using lantern_rwkv::rwkv_layer;
using lantern_rwkv::rwkv_model;

namespace {

std::vector<ggml_v3_tensor *> matrices(const rwkv_layer & l) {
    return { l.att_key, l.att_value, l.att_receptance, l.att_output, l.ffn_key, l.ffn_value, l.ffn_receptance };
}

// Every tensor of the model by a name of its own.
std::map<std::string, ggml_v3_tensor *> tensors_of(const rwkv_model & m) {
    std::map<std::string, ggml_v3_tensor *> all = { { "emb", m.emb }, { "ln0_weight", m.ln0_weight },
                                                    { "ln0_bias", m.ln0_bias }, { "ln_out_weight", m.ln_out_weight },
                                                    { "ln_out_bias", m.ln_out_bias }, { "head", m.head } };
    for (uint32_t i = 0; i < m.header.n_layer; ++i) {
        const rwkv_layer & l = m.layers[i];
        const std::string p = std::to_string(i) + ".";
        const std::pair<const char *, ggml_v3_tensor *> named[] = {
            { "ln1_weight", l.ln1_weight }, { "ln1_bias", l.ln1_bias }, { "att_time_mix_k", l.att_time_mix_k },
            { "att_time_mix_v", l.att_time_mix_v }, { "att_time_mix_r", l.att_time_mix_r },
            { "att_time_first", l.att_time_first }, { "att_time_decay", l.att_time_decay }, { "att_key", l.att_key },
            { "att_value", l.att_value }, { "att_receptance", l.att_receptance }, { "att_output", l.att_output },
            { "ln2_weight", l.ln2_weight }, { "ln2_bias", l.ln2_bias }, { "ffn_time_mix_k", l.ffn_time_mix_k },
            { "ffn_time_mix_r", l.ffn_time_mix_r }, { "ffn_key", l.ffn_key }, { "ffn_value", l.ffn_value },
            { "ffn_receptance", l.ffn_receptance } };
        for (const auto & n : named) {
            all[p + n.first] = n.second;
        }
    }
    return all;
}

std::set<ggml_v3_tensor *> first_layers(const rwkv_model & m, uint32_t n) {
    std::set<ggml_v3_tensor *> out;
    for (uint32_t i = 0; i < n; ++i) {
        for (ggml_v3_tensor * t : matrices(m.layers[i])) {
            out.insert(t);
        }
    }
    return out;
}

const std::vector<uint32_t> tokens = { 3, 17, 2, 5, 11 };

// The logits after each of `tokens`, the state carried along.
std::vector<float> run(rwkv_context * ctx) {
    std::vector<float> state(rwkv_get_state_len(ctx)), logits(rwkv_get_logits_len(ctx)), all;
    for (size_t t = 0; t < tokens.size(); ++t) {
        EXPECT_TRUE(rwkv_eval(ctx, 2, tokens[t], t == 0 ? nullptr : state.data(), state.data(), logits.data()));
        all.insert(all.end(), logits.begin(), logits.end());
    }
    return all;
}

struct offload_call {
    bool moved;
    std::string out;
};

offload_call offload(rwkv_context * ctx, uint32_t n) {
    offload_call c;
    testing::internal::CaptureStdout();
    c.moved = rwkv_gpu_offload_layers(ctx, n);
    c.out = testing::internal::GetCapturedStdout();
    return c;
}

void offloaded_equals_cpu(uint32_t matrix_type, double tolerance) {
    start({ fake_device("Fake A", 8, 6, 8, true) });
    const rwkv_test::weights w = rwkv_test::random_weights(40, 32, 64, 3, 7 + matrix_type);
    rwkv_test::temp_file file(rwkv_test::model_bytes(w, 101, matrix_type));

    rwkv_context * cpu_ctx = rwkv_init_from_file(file.path.c_str(), 2);
    ASSERT_NE(cpu_ctx, nullptr);
    const std::vector<float> cpu = run(cpu_ctx);
    rwkv_free(cpu_ctx);

    rwkv_context * ctx = rwkv_init_from_file(file.path.c_str(), 2);
    ASSERT_NE(ctx, nullptr);
    const rwkv_model & m = ctx->instance->model;
    const std::map<std::string, ggml_v3_tensor *> all = tensors_of(m);

    // Asking for n layers moves layers up to `layers` (the model's three at
    // most) and prints the line; asking again moves nothing.
    const auto offload_to = [&](uint32_t n, bool moves, uint32_t layers) {
        SCOPED_TRACE("offload " + std::to_string(n));
        const offload_call c = offload(ctx, n);
        EXPECT_EQ(c.moved, moves);
        EXPECT_EQ(c.out, "\nOffloading " + std::to_string(n) + " (or fewer) layers...");
        EXPECT_EQ(ctx->gpu_layers, layers);
        expect_placement(all, first_layers(m, layers));
        EXPECT_FALSE(offload(ctx, n).moved);
    };
    offload_to(0, false, 0);
    offload_to(2, true, 2);
    EXPECT_FALSE(offload(ctx, 1).moved);

    // The rest, clamped to the model's three layers; a partial model first.
    poison_host_copies(first_layers(m, 2));
    const std::vector<float> partial = run(ctx);
    EXPECT_LE(relative_error(partial, cpu), tolerance);

    offload_to(1000, true, 3);
    poison_host_copies(first_layers(m, 3));
    EXPECT_LE(relative_error(run(ctx), cpu), tolerance);

    // A clone starts at no layers; what the instance already holds on the
    // device is not uploaded again.
    rwkv_context * clone = rwkv_clone_context(ctx, 1);
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->gpu_layers, 0u);
    const int uploads = calls("cudaMalloc");
    EXPECT_TRUE(offload(clone, 3).moved);
    EXPECT_EQ(calls("cudaMalloc"), uploads);
    EXPECT_EQ(clone->gpu_layers, 3u);
    EXPECT_LE(relative_error(run(clone), cpu), tolerance);

    // The last context takes the device copies with the instance.
    const int live = ggml_cuda_fake::live_allocations(0);
    rwkv_free(clone);
    EXPECT_EQ(ggml_cuda_fake::live_allocations(0), live);
    rwkv_free(ctx);
    EXPECT_EQ(ggml_cuda_fake::live_allocations(0), live - 3 * 7);
}

} // namespace

TEST(V3CudaRwkvRuntime, Fp32OffloadedEqualsTheCpu) {
    offloaded_equals_cpu(0, 2e-4);
}

TEST(V3CudaRwkvRuntime, Fp16OffloadedEqualsTheCpu) {
    offloaded_equals_cpu(1, 5e-3);
}

TEST(V3CudaRwkvRuntime, WithoutADeviceNothingMoves) {
    start({});
    const rwkv_test::weights w = rwkv_test::random_weights(40, 32, 64, 2, 3);
    rwkv_test::temp_file file(rwkv_test::model_bytes(w));
    rwkv_context * ctx = rwkv_init_from_file(file.path.c_str(), 2);
    ASSERT_NE(ctx, nullptr);
    const std::vector<float> before = run(ctx);
    const offload_call c = offload(ctx, 5);
    EXPECT_FALSE(c.moved);
    EXPECT_EQ(c.out, "\nOffloading 5 (or fewer) layers...");
    EXPECT_EQ(ctx->gpu_layers, 0u);
    expect_placement(tensors_of(ctx->instance->model), {});
    rwkv_free(ctx);
}
