// The CUDA build on a machine without a device: the third-generation LLaMA
// runtime (a file of the fifth format) and a GPT-family loader asked for
// GPU layers start the offload silently, place nothing and give the CPU's
// logits.

#include "legacy-llama-test-util.h"
#include "llama-v3-model.h"
#include "llama-v3.h"

#include "ggml-v3-cuda-common.cuh"
#include "gpt2-model.h"
#include "gpttype_adapter.h" // the FileFormat numbers

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using legacy_llama_test::compare;

constexpr size_t k_vocab = 64;

std::string llama_path(const std::string & name) { return std::string(LLAMA_V3_MODELS_DIR) + "/" + name; }

std::string g_log;
void capture_log(llama_v3_log_level, const char * text, void *) { g_log += text; }

struct llama_run {
    std::vector<float> logits;
    int                on_gpu = 0; // tensors (weights and cache) not on the CPU
    std::string        err;        // what the load and evaluation printed to stderr
};

// The logits of the 7 fixture tokens (6 as one batch, then 1) with
// n_gpu_layers asked for.
llama_run run_llama(int n_gpu_layers) {
    llama_v3_context_params p = llama_v3_context_default_params();
    p.seed         = 1;
    p.n_ctx        = 16;
    p.all_logits   = true;
    p.n_gpu_layers = n_gpu_layers;
    llama_run r;
    g_log.clear();
    testing::internal::CaptureStderr();
    llama_v3_context * ctx = llama_v3_init_from_file(llama_path("f32.bin").c_str(), p);
    if (ctx != nullptr) {
        for (const auto & named : ctx->model->named_tensors) {
            r.on_gpu += named.second->backend != GGML_V3_BACKEND_CPU;
        }
        r.on_gpu += ctx->kv_self.k->backend != GGML_V3_BACKEND_CPU;
        r.on_gpu += ctx->kv_self.v->backend != GGML_V3_BACKEND_CPU;
        const std::vector<int32_t> toks = legacy_llama_test::read_ints(llama_path("tokens"));
        EXPECT_EQ(llama_v3_eval(ctx, toks.data(), 6, 0, 2), 0) << g_log;
        r.logits = ctx->logits;
        EXPECT_EQ(llama_v3_eval(ctx, toks.data() + 6, 1, 6, 2), 0) << g_log;
        r.logits.insert(r.logits.end(), ctx->logits.begin(), ctx->logits.end());
        llama_v3_free(ctx);
    }
    r.err = testing::internal::GetCapturedStderr();
    EXPECT_NE(ctx, nullptr) << g_log;
    return r;
}

TEST(V3CudaRuntimeNoDevice, LlamaAskingForGpuLayersRunsOnTheCpu) {
    LANTERN_ASSERT_ORACLE(lantern_test::oracle_file_exists(llama_path("f32.logits")),
                          "the v3 model fixtures (make_v3_models.py, numpy and torch)");
    llama_v3_log_set(capture_log, nullptr);
    const llama_run asked = run_llama(5);
    EXPECT_FALSE(ggml_v3_cublas_loaded());
    EXPECT_EQ(asked.on_gpu, 0);
    EXPECT_EQ(asked.err, "");
    EXPECT_NE(g_log.find("offloaded 0/5 layers to GPU\n"), std::string::npos) << g_log;
    EXPECT_EQ(g_log.find("VRAM for the scratch buffer"), std::string::npos) << g_log;
    const llama_run cpu = run_llama(0);
    ASSERT_FALSE(cpu.logits.empty());
    EXPECT_EQ(asked.logits, cpu.logits);
    const std::vector<float> want = legacy_llama_test::read_floats(llama_path("f32.logits"));
    EXPECT_LT(compare(cpu.logits, want, k_vocab).rel_l2, 1e-3);
    llama_v3_log_set(nullptr, nullptr);
}

struct gpt2_run {
    std::vector<float> logits;
    int                on_gpu = 0;
    std::string        err;
};

gpt2_run run_gpt2(int gpu_layers) {
    gpt2_model m;
    m.hparams.n_ctx = 32;
    gpt_vocab vocab;
    gpt2_run r;
    testing::internal::CaptureStderr();
    const ModelLoadStatus status =
        gpt2_model_load(std::string(GPT2_FIXTURES) + "/v3-f32-headfirst.bin", m, vocab, FF_GPT2_V3, gpu_layers);
    if (status == MODEL_LOAD_SUCCESS) {
        for (const auto & named : m.tensors) {
            r.on_gpu += named.second->backend != GGML_V3_BACKEND_CPU;
        }
        size_t mem = 0;
        EXPECT_TRUE(gpt2_eval(m, 2, 0, { 3, 17, 2, 5 }, r.logits, mem, true));
        ggml_v3_free(m.ctx);
    }
    r.err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, MODEL_LOAD_SUCCESS) << r.err;
    return r;
}

TEST(V3CudaRuntimeNoDevice, Gpt2AskingForGpuLayersRunsOnTheCpu) {
    const gpt2_run cpu   = run_gpt2(0);
    const gpt2_run asked = run_gpt2(100);
    EXPECT_FALSE(ggml_v3_cublas_loaded());
    EXPECT_EQ(asked.on_gpu, 0);
    // the loader's own lines: nothing placed, no device named, no failure
    EXPECT_NE(asked.err.find("gpt2_model_load: [CUDA] total VRAM used: 0 MB\n"), std::string::npos) << asked.err;
    EXPECT_EQ(asked.err.find("Device 0"), std::string::npos) << asked.err;
    EXPECT_EQ(asked.err.find("CUDA error"), std::string::npos) << asked.err;
    ASSERT_FALSE(cpu.logits.empty());
    EXPECT_EQ(asked.logits, cpu.logits);
}

} // namespace
