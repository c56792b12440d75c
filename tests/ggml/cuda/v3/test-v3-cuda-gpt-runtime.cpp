// The third-generation GPT-family loaders with layers on a fake device:
// the named matrices of the first layers move, the rest stays, the report
// lines, and the logits equal those of the same model on the CPU, with the
// host copies of the moved matrices spoiled so that only the device can
// have served them; a reload releases the device copies. Without a device
// the same loads keep everything on the CPU.

#include "v3-cuda-runtime-fixture.h"

#include "gpt2-model.h"
#include "gpttype_adapter.h" // the FileFormat numbers
#include "gptj.h"
#include "mpt-model.h"
#include "neox-model.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace v3_cuda_test;

namespace {

const std::string fixtures = GPT_RUNTIME_FIXTURES;
const std::vector<int> tokens = { 3, 17, 2, 5 };

struct gptj_family {
    using model = gptj_model;
    static constexpr const char * loader = "gptj_model_load";
    static ModelLoadStatus load(const std::string & f, model & m, gpt_vocab & v, int gpu) {
        return gptj_model_load(f, m, v, gpu);
    }
    static bool eval(const model & m, std::vector<float> & logits) {
        size_t mem = 0;
        return gptj_eval(m, 2, 0, tokens, logits, mem, true);
    }
    static int n_layer(const model & m) { return m.hparams.n_layer; }
    static std::vector<ggml_v3_tensor *> matrices(const gptj_layer & l) {
        return { l.q_proj_weight, l.k_proj_weight, l.v_proj_weight, l.out_proj_weight, l.fc_in_weight,
                 l.fc_out_weight };
    }
};

struct gpt2_family {
    using model = gpt2_model;
    static constexpr const char * loader = "gpt2_model_load";
    static ModelLoadStatus load(const std::string & f, model & m, gpt_vocab & v, int gpu) {
        return gpt2_model_load(f, m, v, FF_GPT2_V3, gpu);
    }
    static bool eval(const model & m, std::vector<float> & logits) {
        size_t mem = 0;
        return gpt2_eval(m, 2, 0, tokens, logits, mem, true);
    }
    static int n_layer(const model & m) { return m.hparams.n_layer; }
    static std::vector<ggml_v3_tensor *> matrices(const gpt2_layer & l) {
        return { l.attn_c_attn_w, l.attn_c_proj_w, l.mlp_c_fc_w, l.mlp_c_proj_w };
    }
};

struct neox_family {
    using model = gpt_neox_model;
    static constexpr const char * loader = "gpt_neox_model_load";
    static ModelLoadStatus load(const std::string & f, model & m, gpt_vocab & v, int gpu) {
        return gpt_neox_model_load(f, m, v, FF_NEOX_V3, gpu);
    }
    static bool eval(const model & m, std::vector<float> & logits) {
        size_t mem = 0;
        return gpt_neox_eval(m, 2, 0, tokens, logits, mem, true);
    }
    static int n_layer(const model & m) { return m.hparams.n_layer; }
    static std::vector<ggml_v3_tensor *> matrices(const gpt_neox_layer & l) {
        return { l.query_key_value_weight, l.attention_dense_weight, l.dense_h_to_4h_weight, l.dense_4h_to_h_weight };
    }
};

struct mpt_family {
    using model = mpt_model;
    static constexpr const char * loader = "mpt_model_load";
    static ModelLoadStatus load(const std::string & f, model & m, gpt_vocab & v, int gpu) {
        return mpt_model_load(f, m, v, gpu);
    }
    static bool eval(const model & m, std::vector<float> & logits) {
        size_t mem = 0;
        return mpt_eval(m, 2, 0, tokens, logits, false, mem, true);
    }
    static int n_layer(const model & m) { return m.hparams.n_layers; }
    static std::vector<ggml_v3_tensor *> matrices(const mpt_layer & l) {
        return { l.ffn_up_proj_weight, l.ffn_down_proj_weight, l.attn_wqkv_weight, l.attn_out_proj_weight };
    }
};

struct outcome {
    std::string out;
    std::vector<float> logits;
    size_t moved = 0; // matrices on the device
};

// Loads `file` into m (a reload when m holds a model) with `gpu` layers
// asked for, checks what moved and the lines, spoils the moved host copies
// and evaluates.
template <class F> outcome load_and_eval(typename F::model & m, const std::string & file, int gpu, bool device) {
    m.hparams.n_ctx = 32;
    gpt_vocab vocab;
    outcome r;
    ModelLoadStatus status = MODEL_LOAD_FAIL;
    testing::internal::CaptureStderr();
    status = F::load(file, m, vocab, gpu);
    r.out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, MODEL_LOAD_SUCCESS) << file;
    if (status != MODEL_LOAD_SUCCESS) {
        return r;
    }
    const int n_layer = F::n_layer(m);
    const int moved_layers = device ? std::max(0, std::min(gpu, n_layer)) : 0;
    std::set<ggml_v3_tensor *> moved;
    size_t moved_bytes = 0;
    for (int l = 0; l < moved_layers; ++l) {
        for (ggml_v3_tensor * t : F::matrices(m.layers[(size_t) l])) {
            moved.insert(t);
            moved_bytes += ggml_v3_nbytes(t);
        }
    }
    expect_placement(m.tensors, moved);
    const std::string loader = F::loader;
    if (gpu > 0) {
        EXPECT_NE(r.out.find(loader + ": [CUDA] offloading " + std::to_string(std::min(gpu, n_layer)) +
                             " layers to GPU\n" + loader + ": [CUDA] total VRAM used: " +
                             std::to_string(moved_bytes >> 20) + " MB\n"),
                  std::string::npos)
            << r.out;
    } else {
        EXPECT_EQ(r.out.find("[CUDA]"), std::string::npos) << r.out;
    }
    poison_host_copies(moved);
    EXPECT_TRUE(F::eval(m, r.logits));
    r.moved = moved.size();
    return r;
}

// The CPU's logits, then with layer counts some, all and more than all on
// one fake device: the same logits within the tolerance of the device's
// products. Each reload releases the device copies of the load before.
template <class F> void offloaded_equals_cpu(const std::string & name, double tolerance) {
    const std::string file = fixtures + "/" + name;
    start({ fake_device("Fake A", 8, 6, 8, true) });
    ASSERT_TRUE(ggml_v3_cublas_loaded());
    typename F::model m;
    const outcome cpu = load_and_eval<F>(m, file, 0, true);
    ASSERT_FALSE(cpu.logits.empty());
    for (int gpu : { 1, 2, 3, 100 }) {
        SCOPED_TRACE("gpu layers " + std::to_string(gpu));
        const outcome dev = load_and_eval<F>(m, file, gpu, true);
        EXPECT_LE(relative_error(dev.logits, cpu.logits), tolerance);
        EXPECT_GT(dev.moved, 0u);
        const int live = ggml_cuda_fake::live_allocations(0);
        load_and_eval<F>(m, file, 0, true);
        EXPECT_EQ(ggml_cuda_fake::live_allocations(0), live - (int) dev.moved);
    }
    ggml_v3_free(m.ctx);
}

// Without a device the loads print their lines, move nothing and give the
// CPU's logits exactly.
template <class F> void no_device_keeps_the_cpu(const std::string & name) {
    const std::string file = fixtures + "/" + name;
    start({});
    ASSERT_FALSE(ggml_v3_cublas_loaded());
    typename F::model m;
    const outcome cpu = load_and_eval<F>(m, file, 0, false);
    const outcome asked = load_and_eval<F>(m, file, 100, false);
    ASSERT_FALSE(cpu.logits.empty());
    EXPECT_EQ(asked.logits, cpu.logits);
    ggml_v3_free(m.ctx);
}

} // namespace

// F16 and F32 weights go through the device's float products, q8_0 through
// its quantized ones with 8-bit activations.
TEST(V3CudaGptRuntime, GptjOffloadedEqualsTheCpu) {
    offloaded_equals_cpu<gptj_family>("gptj/v3-f16.bin", 2e-3);
}
TEST(V3CudaGptRuntime, GptjQuantizedOffloadedEqualsTheCpu) {
    offloaded_equals_cpu<gptj_family>("gptj/v3-q8_0.bin", 2e-2);
}
TEST(V3CudaGptRuntime, Gpt2OffloadedEqualsTheCpu) {
    offloaded_equals_cpu<gpt2_family>("gpt2/v3-f32-headfirst.bin", 2e-3);
}
TEST(V3CudaGptRuntime, NeoxOffloadedEqualsTheCpu) {
    offloaded_equals_cpu<neox_family>("neox/ff405.bin", 2e-3);
}
TEST(V3CudaGptRuntime, MptOffloadedEqualsTheCpu) {
    offloaded_equals_cpu<mpt_family>("mpt/h6-clip.bin", 2e-3);
}
TEST(V3CudaGptRuntime, WithoutADeviceEveryFamilyStaysOnTheCpu) {
    no_device_keeps_the_cpu<gptj_family>("gptj/v3-f16.bin");
    no_device_keeps_the_cpu<gpt2_family>("gpt2/v3-f16-nohead.bin");
    no_device_keeps_the_cpu<neox_family>("neox/ff406.bin");
    no_device_keeps_the_cpu<mpt_family>("mpt/h4-noclip.bin");
}
