// The third-generation LLaMA runtime with its layers on a fake device: the
// fixture models of every weight type, loaded with some, all, and more
// layers than they have (the cache's v and then k tensors), give the logits
// of the same file on the CPU and of the numpy forward pass; the weights and
// cache tensors asked for are the ones placed, the load reports them, the
// low VRAM option keeps the cache on the CPU, a LoRA adapter needs F16
// weights there and merges into them as numpy does, and without a device
// the same request leaves everything on the CPU.

#include "legacy-llama-test-util.h"
#include "legacy-lora-test-util.h"
#include "llama-v3-model.h"
#include "llama-v3.h"
#include "v3-cuda-fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using legacy_llama_test::closeness;
using legacy_llama_test::compare;
using legacy_llama_test::read_floats;

std::string path_of(const std::string & name) { return std::string(LLAMA_V3_MODELS_DIR) + "/" + name; }

std::string g_log;
void capture_log(llama_v3_log_level, const char * text, void *) { g_log += text; }

constexpr int    k_layers = 2;
constexpr size_t k_vocab  = 64;

llama_v3_context_params params(int n_gpu_layers, bool mmap = true) {
    llama_v3_context_params p = llama_v3_context_default_params();
    p.seed         = 1;
    p.n_ctx        = 16;
    p.use_mmap     = mmap;
    p.all_logits   = true;
    p.n_gpu_layers = n_gpu_layers;
    return p;
}

bool on_gpu(const ggml_v3_tensor * t) { return t->backend != GGML_V3_BACKEND_CPU; }

// What a load placed: weights on the GPU, their bytes, and the cache tensors.
struct placement {
    int    weights = 0;
    size_t bytes   = 0;
    bool   k       = false;
    bool   v       = false;
};

// The logits of the 7 positions (the first 6 as one batch, the 7th alone;
// one thread, so that no worker spins beside the offloaded nodes).
std::vector<float> run(const std::string & file, const llama_v3_context_params & p, placement * placed = nullptr) {
    g_log.clear();
    llama_v3_context * ctx = llama_v3_init_from_file(path_of(file).c_str(), p);
    EXPECT_NE(ctx, nullptr) << g_log;
    if (ctx == nullptr) {
        return {};
    }
    if (placed != nullptr) {
        *placed = placement();
        for (const auto & named : ctx->model->named_tensors) {
            if (on_gpu(named.second)) {
                placed->weights++;
                placed->bytes += ggml_v3_nbytes(named.second);
            }
        }
        placed->k = on_gpu(ctx->kv_self.k);
        placed->v = on_gpu(ctx->kv_self.v);
    }
    const std::vector<int32_t> toks = legacy_llama_test::read_ints(path_of("tokens"));
    EXPECT_EQ(llama_v3_eval(ctx, toks.data(), 6, 0, 1), 0) << g_log;
    std::vector<float> out = ctx->logits;
    EXPECT_EQ(llama_v3_eval(ctx, toks.data() + 6, 1, 6, 1), 0) << g_log;
    out.insert(out.end(), ctx->logits.begin(), ctx->logits.end());
    llama_v3_free(ctx);
    return out;
}

class V3CudaLlamaRuntime : public testing::Test {
  protected:
    void SetUp() override {
        LANTERN_ASSERT_ORACLE(lantern_test::oracle_file_exists(path_of("f32.logits")),
                              "the v3 model fixtures (make_v3_models.py, numpy and torch)");
        llama_v3_log_set(capture_log, nullptr);
    }
    void TearDown() override {
        llama_v3_log_set(nullptr, nullptr);
        testing::internal::CaptureStderr(); // the fake names each buffer it frees
        ggml_cuda_fake::reset({});
        testing::internal::GetCapturedStderr();
    }
    void start_one_device() { v3_cuda_test::start({ v3_cuda_test::fake_device("Fake A", 8, 6, 8, true) }); }
};

struct type_case {
    const char * type;
    double       rel_l2;   // of the GPU's logits against the CPU's and numpy's
    bool         kv_f16;   // the cache in half precision
};

// F32 and F16 weights differ from the CPU in summation order and in the
// GPU's half-precision products; the CPU's products with quantized weights
// round the activations to 8-bit blocks, which the GPU's dequantizing
// products do not. Every model runs with a half-precision cache; the q4_k
// model's second layer has attention scores past the largest half (7.6e4),
// which the device's products must keep in single precision.
const type_case k_types[] = { { "f32", 1e-3, true },  { "f16", 5e-3, true },  { "q4_0", 3e-2, true },
                              { "q8_0", 3e-2, true }, { "q4_k", 3e-2, true }, { "q6_k", 3e-2, true } };

struct layers_case {
    int  n_gpu_layers;
    int  weights; // placed on the GPU
    bool v, k;    // cache tensors on the GPU
};

// One layer of nine weights; both; then the final norm and output; then v;
// then k.
const layers_case k_layer_cases[] = { { 1, 9, false, false },  { 2, 18, false, false }, { 3, 20, false, false },
                                      { 4, 20, true, false },  { 5, 20, true, true } };

TEST_F(V3CudaLlamaRuntime, GpuLayersGiveTheCpuLogits) {
    start_one_device();
    for (const type_case & tc : k_types) {
        const std::string file = std::string(tc.type) + ".bin";
        llama_v3_context_params p = params(0);
        p.kv_f16                  = tc.kv_f16;
        const std::vector<float> cpu  = run(file, p);
        const std::vector<float> want = read_floats(path_of(std::string(tc.type) + ".logits"));
        for (const layers_case & lc : k_layer_cases) {
            SCOPED_TRACE(file + " with " + std::to_string(lc.n_gpu_layers) + " GPU layers");
            placement placed;
            p.n_gpu_layers = lc.n_gpu_layers;
            const std::vector<float> gpu = run(file, p, &placed);
            EXPECT_EQ(placed.weights, lc.weights);
            EXPECT_EQ(placed.v, lc.v);
            EXPECT_EQ(placed.k, lc.k);
            const closeness c = compare(gpu, cpu, k_vocab);
            EXPECT_LT(c.rel_l2, tc.rel_l2);
            EXPECT_LT(compare(gpu, want, k_vocab).rel_l2, tc.rel_l2 + compare(cpu, want, k_vocab).rel_l2);
        }
    }
}

// Read into a staging copy instead of through the mapping: the same upload.
TEST_F(V3CudaLlamaRuntime, UnmappedLoadUploadsTheSameWeights) {
    start_one_device();
    const std::vector<float> mapped = run("q8_0.bin", params(5));
    EXPECT_EQ(run("q8_0.bin", params(5, false)), mapped);
    EXPECT_LT(compare(mapped, run("q8_0.bin", params(0, false)), k_vocab).rel_l2, 3e-2);
}

// The report of a load with everything on the GPU: scratch, layers, cache,
// and a total of weights, scratch and the two cache tensors.
TEST_F(V3CudaLlamaRuntime, TheLoadReportsWhatItPlaced) {
    start_one_device();
    placement placed;
    run("f16.bin", params(5), &placed);
    const std::string fn = "llama_v3_model_load_internal: ";
    // 512 rows of batch x (512 kB + 16 positions x 128 B), whole MiB
    const size_t scratch = (size_t) 512 * (512 * 1024 + 16 * 128);
    const size_t cache   = (size_t) 2 * 16 * k_layers * 256;
    const size_t total   = (placed.bytes + scratch + 2 * cache + (1 << 20) - 1) >> 20;
    const std::string want = fn + "allocating batch_size x (512 kB + n_ctx x 128 B) = 257 MB VRAM for the scratch buffer\n" +
                             fn + "offloading 2 repeating layers to GPU\n" + fn +
                             "offloading non-repeating layers to GPU\n" + fn + "offloading v cache to GPU\n" + fn +
                             "offloading k cache to GPU\n" + fn + "offloaded 5/5 layers to GPU\n" + fn +
                             "total VRAM used: " + std::to_string(total) + " MB\n";
    EXPECT_NE(g_log.find(want), std::string::npos) << g_log;
    EXPECT_NE(g_log.find(fn + "using CUDA for GPU acceleration\n"), std::string::npos);

    // one layer: no scratch line is missing, no cache, 1 of 5
    run("f16.bin", params(1), &placed);
    EXPECT_NE(g_log.find(fn + "offloading 1 repeating layers to GPU\n" + fn + "offloaded 1/5 layers to GPU\n"),
              std::string::npos)
        << g_log;
    EXPECT_EQ(g_log.find("non-repeating"), std::string::npos);
}

// The low VRAM option: no scratch, the norm and the cache stay on the CPU,
// and the cache's refusal is reported.
TEST_F(V3CudaLlamaRuntime, LowVramKeepsTheCacheOnTheCpu) {
    start_one_device();
    llama_v3_context_params p = params(5);
    p.low_vram = true;
    placement placed;
    const std::vector<float> gpu = run("q4_0.bin", p, &placed);
    EXPECT_EQ(placed.weights, 19); // all but the final norm
    EXPECT_FALSE(placed.v);
    EXPECT_FALSE(placed.k);
    const std::string fn = "llama_v3_model_load_internal: ";
    EXPECT_NE(g_log.find(fn + "not allocating a VRAM scratch buffer due to low VRAM option\n"), std::string::npos);
    EXPECT_NE(g_log.find(fn + "cannot offload v cache to GPU due to low VRAM option\n" + fn +
                         "cannot offload k cache to GPU due to low VRAM option\n" + fn + "offloaded 3/5 layers to GPU\n"),
              std::string::npos)
        << g_log;
    EXPECT_LT(compare(gpu, run("q4_0.bin", params(0)), k_vocab).rel_l2, 3e-2);
}

// Started without a device: the request places nothing and the logits are
// the CPU's own.
TEST_F(V3CudaLlamaRuntime, WithoutADeviceEverythingStaysOnTheCpu) {
    v3_cuda_test::start({});
    placement placed;
    const std::vector<float> got = run("q8_0.bin", params(5), &placed);
    EXPECT_EQ(placed.weights, 0);
    EXPECT_FALSE(placed.v);
    EXPECT_FALSE(placed.k);
    EXPECT_NE(g_log.find("offloaded 0/5 layers to GPU\n"), std::string::npos) << g_log;
    EXPECT_EQ(g_log.find("VRAM for the scratch buffer"), std::string::npos);
    EXPECT_EQ(got, run("q8_0.bin", params(0)));
}

// A merge into weights on the GPU is done there for F16 weights only: an
// F32 model with its layers placed refuses the adapter before any merge.
TEST_F(V3CudaLlamaRuntime, ALoraAdapterNeedsF16WeightsOnTheGpu) {
    const std::string dir = legacy_llama_test::fixture_dir("make_lora_fixtures.py");
    ASSERT_FALSE(dir.empty()) << legacy_llama_test::fixture_failure("make_lora_fixtures.py");
    start_one_device();
    llama_v3_context_params p = params(5, false);
    g_log.clear();
    llama_v3_model * m = llama_v3_load_model_from_file((dir + "/model-f32.bin").c_str(), p);
    ASSERT_NE(m, nullptr) << g_log;
    ASSERT_NE(m->layers.at(0).wq->backend, GGML_V3_BACKEND_CPU);
    g_log.clear();
    testing::internal::CaptureStdout();
    const int rc = llama_v3_model_apply_lora_from_file(m, (dir + "/ordered.ggla").c_str(), nullptr, 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 1);
    EXPECT_NE(out.find("\nError: the simultaneous use of LoRAs and GPU acceleration is only supported for f16 models\n"),
              std::string::npos)
        << out;
    EXPECT_NE(g_log.find("llama_v3_model_apply_lora_from_file: failed to apply lora adapter: "
                         "llama_v3_apply_lora_from_file_internal: error: lora failed\n"),
              std::string::npos)
        << g_log;
    EXPECT_EQ(g_log.find(" done ("), std::string::npos);
    llama_v3_free_model(m);
}

// The merge into F16 weights on the GPU: on the model's own weights and
// from an F32 base, the device copies of the merged weights equal numpy's
// merged weights in half precision, the others keep their bytes, and the
// merged model's logits are those of the same merge on the CPU.
TEST_F(V3CudaLlamaRuntime, F16MergeOnTheGpuEqualsNumpy) {
    const std::string dir = legacy_llama_test::fixture_dir("make_lora_fixtures.py");
    ASSERT_FALSE(dir.empty()) << legacy_llama_test::fixture_failure("make_lora_fixtures.py");
    start_one_device();
    struct f16_case {
        const char * adapter;
        const char * base;     // null: the model's own weights
        const char * expected; // infix of the expectation files
    };
    const f16_case cases[] = { { "ordered", nullptr, "f16." }, { "interleaved", nullptr, "f16." },
                               { "ordered", "model-f32.bin", "f16-base." } };
    const std::vector<int32_t> toks = { 1, 5, 9, 2, 30 };

    // the merged model's logits of toks as one batch
    auto merged_logits = [&](const f16_case & tc, int n_gpu_layers, llama_v3_model ** keep) {
        llama_v3_context_params p = params(n_gpu_layers, false);
        g_log.clear();
        llama_v3_model * m = llama_v3_load_model_from_file((dir + "/model-f16.bin").c_str(), p);
        EXPECT_NE(m, nullptr) << g_log;
        if (m == nullptr) {
            return std::vector<float>();
        }
        std::map<std::string, std::vector<uint8_t>> before;
        for (const auto & named : m->named_tensors) {
            if (on_gpu(named.second)) {
                before[named.first] = v3_cuda_test::read_device(v3_cuda_test::device_data(named.second, 0),
                                                                ggml_v3_nbytes(named.second));
            }
        }
        *keep = m;
        const std::string base = tc.base != nullptr ? dir + "/" + tc.base : std::string();
        EXPECT_EQ(llama_v3_model_apply_lora_from_file(m, (dir + "/" + tc.adapter + ".ggla").c_str(),
                                                      tc.base != nullptr ? base.c_str() : nullptr, 1),
                  0)
            << g_log;
        EXPECT_NE(g_log.find(" done ("), std::string::npos) << g_log;
        if (n_gpu_layers > 0) {
            const std::set<std::string> merged =
                legacy_llama_test::merged_names(dir + "/" + tc.adapter + ".merged");
            EXPECT_FALSE(merged.empty());
            // every weight but the token embeddings is on the device
            EXPECT_EQ(before.size(), m->named_tensors.size() - 1);
            for (const auto & named : m->named_tensors) {
                SCOPED_TRACE(named.first);
                ggml_v3_tensor * t = named.second;
                if (!on_gpu(t)) {
                    EXPECT_EQ(merged.count(named.first), 0u);
                    continue;
                }
                const std::vector<uint8_t> now =
                    v3_cuda_test::read_device(v3_cuda_test::device_data(t, 0), ggml_v3_nbytes(t));
                if (merged.count(named.first) == 0) {
                    EXPECT_TRUE(now == before.at(named.first));
                    continue;
                }
                EXPECT_EQ(t->type, GGML_V3_TYPE_F16);
                std::vector<ggml_v3_fp16_t> halves(now.size() / sizeof(ggml_v3_fp16_t));
                memcpy(halves.data(), now.data(), now.size());
                std::vector<float> got;
                for (ggml_v3_fp16_t h : halves) {
                    got.push_back(ggml_v3_fp16_to_fp32(h));
                }
                const std::vector<float> want =
                    read_floats(dir + "/" + tc.adapter + "." + tc.expected + named.first);
                // the device's product of the factors may round the sum to
                // the neighbouring half
                EXPECT_LE(legacy_llama_test::worst_difference(got, want), 5e-4);
            }
        }
        llama_v3_context * ctx = llama_v3_new_context_with_model(m, p);
        EXPECT_NE(ctx, nullptr) << g_log;
        if (ctx == nullptr) {
            return std::vector<float>();
        }
        EXPECT_EQ(llama_v3_eval(ctx, toks.data(), (int) toks.size(), 0, 1), 0) << g_log;
        std::vector<float> out = ctx->logits;
        llama_v3_free(ctx);
        return out;
    };

    for (const f16_case & tc : cases) {
        SCOPED_TRACE(std::string(tc.adapter) + (tc.base != nullptr ? " from the F32 base" : ""));
        llama_v3_model * gpu_model = nullptr;
        llama_v3_model * cpu_model = nullptr;
        const std::vector<float> gpu = merged_logits(tc, 5, &gpu_model);
        ASSERT_NE(gpu_model, nullptr);
        EXPECT_NE(gpu_model->layers.at(0).wq->backend, GGML_V3_BACKEND_CPU);
        const std::vector<float> cpu = merged_logits(tc, 0, &cpu_model);
        ASSERT_NE(cpu_model, nullptr);
        ASSERT_FALSE(cpu.empty());
        EXPECT_LT(compare(gpu, cpu, 32).rel_l2, 5e-3);
        llama_v3_free_model(gpu_model);
        llama_v3_free_model(cpu_model);
    }
}

// A weight whose rows the load split over two devices: the merge into it,
// without a base as from one, reaches every device's rows, and the merged
// model gives the logits of the same merge on the CPU.
TEST_F(V3CudaLlamaRuntime, MergeIntoRowsSplitOverTwoDevices) {
    const std::string dir = legacy_llama_test::fixture_dir("make_lora_fixtures.py");
    ASSERT_FALSE(dir.empty()) << legacy_llama_test::fixture_failure("make_lora_fixtures.py");
    const std::vector<int32_t> toks = { 1, 5, 9, 2, 30 };
    const float split[2] = { 0.5f, 0.5f };
    auto merged_logits = [&](const char * base, int n_gpu_layers) {
        llama_v3_context_params p = params(n_gpu_layers, false);
        p.tensor_split = split;
        g_log.clear();
        llama_v3_model * m = llama_v3_load_model_from_file((dir + "/model-f16.bin").c_str(), p);
        EXPECT_NE(m, nullptr) << g_log;
        if (m == nullptr) {
            return std::vector<float>();
        }
        if (n_gpu_layers > 0) {
            EXPECT_EQ(m->layers.at(0).wq->backend, GGML_V3_BACKEND_GPU_SPLIT);
            // each device holds some of the rows
            EXPECT_NE(v3_cuda_test::device_data(m->layers.at(0).wq, 0), nullptr);
            EXPECT_NE(v3_cuda_test::device_data(m->layers.at(0).wq, 1), nullptr);
        }
        const std::string path_base = base != nullptr ? dir + "/" + base : std::string();
        EXPECT_EQ(llama_v3_model_apply_lora_from_file(m, (dir + "/ordered.ggla").c_str(),
                                                      base != nullptr ? path_base.c_str() : nullptr, 1),
                  0)
            << g_log;
        llama_v3_context * ctx = llama_v3_new_context_with_model(m, p);
        EXPECT_NE(ctx, nullptr) << g_log;
        std::vector<float> out;
        if (ctx != nullptr) {
            EXPECT_EQ(llama_v3_eval(ctx, toks.data(), (int) toks.size(), 0, 1), 0) << g_log;
            out = ctx->logits;
            llama_v3_free(ctx);
        }
        llama_v3_free_model(m);
        return out;
    };
    v3_cuda_test::start(v3_cuda_test::two_devices());
    for (const char * base : { (const char *) nullptr, "model-f32.bin" }) {
        SCOPED_TRACE(base != nullptr ? "from the F32 base" : "into the model's own weights");
        const std::vector<float> gpu = merged_logits(base, 2);
        const std::vector<float> cpu = merged_logits(base, 0);
        ASSERT_FALSE(cpu.empty());
        EXPECT_LT(compare(gpu, cpu, 32).rel_l2, 5e-3);
    }
}

} // namespace
