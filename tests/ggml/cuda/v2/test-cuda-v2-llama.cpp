// The second-generation LLaMA runtime with its layers on a fake device: a
// "ggjt" v2 model of every weight type of the new layout, loaded with more
// GPU layers than it has, places the seven matrices of each layer and the
// output matrix on the GPU, says so, and gives the CPU's logits (the same
// file loaded without GPU layers) and those of the numpy forward pass;
// older files are warned about and stay on the CPU; a LoRA adapter is
// refused for placed weights.

#include "cuda-fake-control.h"
#include "cuda-v2-fixture.h"
#include "ggml-v2-cuda.h"
#include "legacy-llama-test-util.h"
#include "llama-v2-model.h"
#include "llama-v2.h"
#include "test-util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using legacy_llama_test::closeness;
using legacy_llama_test::compare;
using legacy_llama_test::read_floats;

std::string path_of(const std::string & name) { return std::string(LLAMA_V2_MODELS_DIR) + "/" + name; }

testing::Environment * const one_device = testing::AddGlobalTestEnvironment(new cuda_v2::OneDevice);

llama_v2_context_params params(int n_gpu_layers) {
    llama_v2_context_params p = llama_v2_context_default_params();
    p.seed         = 1;
    p.n_ctx        = 16;
    p.all_logits   = true;
    p.n_gpu_layers = n_gpu_layers;
    return p;
}

// The logits of every position (all but the last as one batch, the last
// alone; one thread, so that no worker spins beside the offloaded
// products), and the load's messages on standard error.
std::vector<float> run(const std::string & file, int n_gpu_layers, std::string * err = nullptr,
                       int * placed = nullptr) {
    const std::vector<int32_t> toks = legacy_llama_test::read_ints(path_of("tokens"));
    testing::internal::CaptureStderr();
    llama_v2_context * ctx = llama_v2_init_from_file(path_of(file).c_str(), params(n_gpu_layers));
    const std::string text = testing::internal::GetCapturedStderr();
    if (err != nullptr) {
        *err = text;
    }
    EXPECT_NE(ctx, nullptr) << file << "\n" << text;
    if (ctx == nullptr) {
        return {};
    }
    if (placed != nullptr) {
        *placed = 0;
        for (const auto & named : ctx->model.tensors_by_name) {
            *placed += named.second->backend == GGML_V2_BACKEND_GPU;
        }
    }
    const int n = (int) toks.size();
    EXPECT_EQ(llama_v2_eval(ctx, toks.data(), n - 1, 0, 1), 0);
    std::vector<float> out = ctx->logits;
    EXPECT_EQ(llama_v2_eval(ctx, toks.data() + n - 1, 1, n - 1, 1), 0);
    out.insert(out.end(), ctx->logits.begin(), ctx->logits.end());
    llama_v2_free(ctx);
    return out;
}

class V2CudaLlama : public testing::Test {
  protected:
    void SetUp() override {
        LANTERN_ASSERT_ORACLE(lantern_test::oracle_file_exists(path_of("ggjt2-f32.logits")),
                              "the v2 model fixtures (make_v2_models.py, numpy and torch)");
        SetQuantsUnshuffled(1);
    }
    void TearDown() override { SetQuantsUnshuffled(0); }
};

struct type_case {
    const char * type;
    double rel_l2;     // of the GPU's logits against the CPU's
    bool   same_top;   // every position's largest logit in the same place
};

// F32 and F16 weights differ from the CPU only in summation order; the
// CPU's products with quantized weights round the activations to 8-bit
// blocks, which the GPU's dequantizing products do not, and close logits of
// the random model may then swap places.
const type_case k_types[] = { { "f32", 1e-5, true },   { "f16", 1e-4, true },   { "q4_0", 2e-2, false },
                              { "q4_1", 2e-2, false }, { "q5_0", 2e-2, false }, { "q5_1", 2e-2, false },
                              { "q8_0", 2e-2, false } };

TEST_F(V2CudaLlama, LayersOnTheGpuGiveTheCpuLogits) {
    for (const type_case & tc : k_types) {
        const std::string name = std::string("ggjt2-") + tc.type;
        SCOPED_TRACE(name);
        const std::vector<float> cpu = run(name + ".bin", 0);
        std::string err;
        int placed = 0;
        const std::vector<float> gpu = run(name + ".bin", 40, &err, &placed);
        // two layers of seven matrices, and the output
        EXPECT_EQ(placed, 2 * 7 + 1);
        EXPECT_NE(err.find("llama_v2_model_load_internal: [old cublas] offloading 2 layers to GPU\n"
                           "llama_v2_model_load_internal: [old cublas] offloading output layer to GPU\n"
                           "llama_v2_model_load_internal: [old cublas] total VRAM used: 0 MB\n"),
                  std::string::npos)
            << err;
        const closeness c = compare(gpu, cpu, 64);
        EXPECT_LT(c.rel_l2, tc.rel_l2);
        const closeness r = compare(gpu, read_floats(path_of(name + ".logits")), 64);
        EXPECT_LT(r.rel_l2, tc.rel_l2);
        fprintf(stderr, "%s: against the CPU %.3g, against numpy %.3g\n", name.c_str(), c.rel_l2, r.rel_l2);
        if (tc.same_top) {
            EXPECT_EQ(c.top_agree, 7u);
            EXPECT_EQ(r.top_agree, 7u);
        }
    }
}

// Unloading releases what the load placed: nothing of the model is left on
// the device (in a process of its own, so that no block the earlier cases'
// products left in the twin's pool counts, nor is taken for a weight).
TEST_F(V2CudaLlama, UnloadingReleasesThePlacedWeights) {
    LANTERN_IN_FRESH_PROCESS({
        const int live_before = ggml_cuda_fake::live_allocations(0);
        const size_t used_before = ggml_cuda_fake::memory_used(0);
        testing::internal::CaptureStderr();
        llama_v2_context * ctx = llama_v2_init_from_file(path_of("ggjt2-q4_0.bin").c_str(), params(40));
        testing::internal::GetCapturedStderr();
        LANTERN_FRESH_CHECK(ctx != nullptr);
        LANTERN_FRESH_CHECK(ctx->model.output->backend == GGML_V2_BACKEND_GPU);
        // two layers of seven matrices, and the output
        LANTERN_FRESH_CHECK(ggml_cuda_fake::live_allocations(0) == live_before + 2 * 7 + 1);
        llama_v2_free(ctx);
        LANTERN_FRESH_CHECK(ggml_cuda_fake::live_allocations(0) == live_before);
        LANTERN_FRESH_CHECK(ggml_cuda_fake::memory_used(0) == used_before);
    });
}

// One layer asked for: its seven matrices and nothing else.
TEST_F(V2CudaLlama, OnlyTheLayersAskedForArePlaced) {
    std::string err;
    int placed = 0;
    const std::vector<float> gpu = run("ggjt2-q8_0.bin", 1, &err, &placed);
    EXPECT_EQ(placed, 7);
    EXPECT_NE(err.find("[old cublas] offloading 1 layers to GPU\n"), std::string::npos);
    EXPECT_EQ(err.find("offloading output layer"), std::string::npos);
    const closeness c = compare(gpu, run("ggjt2-q8_0.bin", 0), 64);
    EXPECT_LT(c.rel_l2, 2e-2);
}

// The shuffled layout places nothing: a warning, and the CPU's own logits.
TEST_F(V2CudaLlama, OlderFilesWarnAndStayOnTheCpu) {
    SetQuantsUnshuffled(0);
    testing::internal::CaptureStdout();
    int placed = -1;
    const std::vector<float> got = run("ggjt1-q4_2.bin", 40, nullptr, &placed);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\n[WARNING: Old format does not support GPU offloading! It will be deactivated!]\n"),
              std::string::npos);
    EXPECT_EQ(placed, 0);
    EXPECT_EQ(got, run("ggjt1-q4_2.bin", 0));
}

// A merge would write through the device address of a placed weight: the
// adapter is refused before anything is merged.
TEST_F(V2CudaLlama, ALoraAdapterIsRefusedForWeightsOnTheGpu) {
    const std::string dir = legacy_llama_test::fixture_dir("make_v2_lora_fixtures.py");
    ASSERT_FALSE(dir.empty()) << legacy_llama_test::fixture_failure("make_v2_lora_fixtures.py");
    llama_v2_context_params p = params(40);
    p.use_mmap = false;
    testing::internal::CaptureStderr();
    llama_v2_context * ctx = llama_v2_init_from_file((dir + "/v2-f32.bin").c_str(), p);
    testing::internal::GetCapturedStderr();
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(ctx->model.layers.at(0).wq->backend, GGML_V2_BACKEND_GPU);
    testing::internal::CaptureStderr();
    const int rc = llama_v2_apply_lora_from_file(ctx, (dir + "/ordered.ggla").c_str(), nullptr, 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 1);
    EXPECT_NE(err.find("was placed on the GPU; load the model without GPU layers"), std::string::npos) << err;
    llama_v2_free(ctx);
}

} // namespace
