// Third-generation GPT-J (FileFormat 104) over fixtures of gptj_reference.py:
// logits of F32, F16, Q8_0 and Q4_0 models against the numpy pass with the
// record's RoPE base and scale, with and without scratch; a batch against
// one token at a time; the context-length rule; the evaluator's bounds; the
// transposed-tensor retry and reloads into one record; a hostile-file
// table. ctest runs every test in its own process.

#include "gptj-generation-tests.h"

namespace {

using namespace gptj_test;

struct v3 {
    using model = gptj_model;
    static constexpr const char * eval_name = "gptj_eval";
    static constexpr const char * load_name = "gptj_model_load";
    static ModelLoadStatus load(const std::string & path, model & m, int32_t n_ctx, float base, float scale) {
        gpt_vocab vocab;
        m.hparams.n_ctx = n_ctx;
        m.hparams.rope_freq_base = base;
        m.hparams.rope_freq_scale = scale;
        return gptj_model_load(path, m, vocab, 0);
    }
    static bool eval(const model & m, int n_threads, int n_past, const std::vector<int32_t> & tokens,
                     std::vector<float> & logits, size_t & mem_per_token, bool use_scratch) {
        return gptj_eval(m, n_threads, n_past, tokens, logits, mem_per_token, use_scratch);
    }
    static int64_t memory_values(const model & m) { return ggml_v3_nelements(m.memory_k); }
    static uint64_t memory_sum(const model & m) {
        return fnv1a(m.memory_k->data, ggml_v3_nbytes(m.memory_k)) ^
               fnv1a(m.memory_v->data, ggml_v3_nbytes(m.memory_v)) * 31;
    }
};

TEST(GptjV3, LogitsEqualTheNumpyPass) {
    for (const logits_case & c : {logits_case{"v3-f32", 5000.0f, 0.5f, f32_tolerance},
                                  logits_case{"v3-f16", 5000.0f, 0.5f, f16_tolerance},
                                  logits_case{"v3-q8_0", 10000.0f, 1.0f, block_tolerance},
                                  logits_case{"v3-q4_0", 10000.0f, 1.0f, block_tolerance}}) {
        expect_logits<v3>(c);
    }
}

TEST(GptjV3, BatchEqualsOneTokenAtATime) { expect_batch_equals_single<v3>({"v3-f16", 5000.0f, 0.5f, f16_tolerance}); }

TEST(GptjV3, ContextIsTheLargerOfFileAndRequest) {
    expect_context_rule<v3>("v3-f16", {{64, 64}, {8, 24}, {24, 24}}, "gptj_model_load: n_ctx   = 24 (");
}

TEST(GptjV3, CallsOutsideTheBoundsChangeNothing) { expect_bounds_refused<v3>("v3-f16"); }

TEST(GptjV3, TransposedFcInRetriesAndReloadsReleaseTheContext) { expect_retry<v3>("v3-f16-transposed", "v3-f16"); }

TEST(GptjV3, HostileFilesAreRefused) { expect_hostile_refused<v3>("v3-f16", 2004); }

// Without a device (or without the offload in the build) asking for GPU
// layers keeps every tensor on the CPU and changes no logit; the report
// lines appear only where the offload is built in.
TEST(GptjV3, GpuLayersWithoutADeviceStayOnTheCpu) {
    GPTJ_FIXTURE(path, "v3-f16", ".bin");
    const std::vector<int32_t> tokens = {3, 17, 2};
    std::vector<float> cpu, asked;
    for (int gpu : {0, 100}) {
        gptj_model m;
        gpt_vocab vocab;
        m.hparams.n_ctx = 32;
        testing::internal::CaptureStderr();
        const ModelLoadStatus status = gptj_model_load(path, m, vocab, gpu);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(status, MODEL_LOAD_SUCCESS);
        const bool lines = gpu > 0 && ggml_v3_cpu_has_cublas();
        EXPECT_EQ(err.find("gptj_model_load: [CUDA] offloading 2 layers to GPU\n"
                           "gptj_model_load: [CUDA] total VRAM used: 0 MB\n") != std::string::npos, lines)
            << err;
        EXPECT_EQ(err.find("[CUDA]") != std::string::npos, lines) << err;
        for (const auto & kv : m.tensors) {
            EXPECT_EQ(kv.second->backend, GGML_V3_BACKEND_CPU) << kv.first;
            EXPECT_EQ(kv.second->extra, nullptr) << kv.first;
        }
        size_t mem = 0;
        ASSERT_TRUE(gptj_eval(m, 2, 0, tokens, gpu == 0 ? cpu : asked, mem, false));
        ggml_v3_free(m.ctx);
    }
    EXPECT_EQ(asked, cpu);
}

} // namespace
