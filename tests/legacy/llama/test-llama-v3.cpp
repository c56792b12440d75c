// The third-generation runtime over the fixtures of make_v3_models.py:
// logits of every weight type against the numpy forward pass (itself
// checked against torch when the fixtures are made), mapped against read
// loads, all-logits against last-row loads, the embedding output,
// vocabulary-only loads, the size classes, the refusals at load and the
// refused evaluation calls, and the graph export. Each test runs in its own process (one ctest
// entry per test): the runtime keeps process-wide state.

#include "legacy-llama-test-util.h"
#include "llama-v3-model.h"
#include "llama-v3.h"
#include "test-oracle.h"
#include "test-temp-dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string path_of(const std::string & name) { return std::string(LLAMA_V3_MODELS_DIR) + "/" + name; }

using legacy_llama_test::read_floats;

std::vector<int32_t> tokens() { return legacy_llama_test::read_ints(path_of("tokens")); }

std::string g_log;
void capture_log(llama_v3_log_level, const char * text, void *) { g_log += text; }

class LlamaV3 : public ::testing::Test {
  protected:
    void SetUp() override {
        LANTERN_ASSERT_ORACLE(lantern_test::oracle_file_exists(path_of("f32.logits")),
                              "the v3 model fixtures (make_v3_models.py, numpy and torch)");
        g_log.clear();
        llama_v3_log_set(capture_log, nullptr);
    }
    void TearDown() override { llama_v3_log_set(nullptr, nullptr); }
};

llama_v3_context_params params(bool mmap = true) {
    llama_v3_context_params p = llama_v3_context_default_params();
    p.seed       = 1;
    p.n_ctx      = 16;
    p.use_mmap   = mmap;
    p.all_logits = true;
    p.embedding  = true;
    return p;
}

// The logits of the 7 positions: the first 6 as one batch, the 7th alone.
std::vector<float> run(const std::string & file, llama_v3_context_params p, std::vector<float> * embd = nullptr) {
    llama_v3_context * ctx = llama_v3_init_from_file(path_of(file).c_str(), p);
    EXPECT_NE(ctx, nullptr) << g_log;
    if (ctx == nullptr) {
        return {};
    }
    const auto toks = tokens();
    EXPECT_EQ(llama_v3_eval(ctx, toks.data(), 6, 0, 2), 0) << g_log;
    std::vector<float> out = ctx->logits;
    EXPECT_EQ(llama_v3_eval(ctx, toks.data() + 6, 1, 6, 2), 0) << g_log;
    out.insert(out.end(), ctx->logits.begin(), ctx->logits.end());
    EXPECT_EQ(ctx->kv_self.n, 7);
    if (embd != nullptr) {
        *embd = ctx->embedding;
    }
    llama_v3_free(ctx);
    return out;
}

// Bounds calibrated at about twice what a correct build shows: F32 and F16
// within the half tables' rounding; the quantized types also carry the
// activations' quantization to the partner type, which the reference leaves
// out.
struct type_case {
    const char * name;
    double       max_abs;  // elementwise bound
    double       rel_l2;   // bound of |got - want| / |want|
};

class LlamaV3Logits : public LlamaV3, public ::testing::WithParamInterface<type_case> {};

TEST_P(LlamaV3Logits, EqualTheNumpyForwardPass) {
    const type_case tc = GetParam();
    const std::vector<float> want = read_floats(path_of(std::string(tc.name) + ".logits"));
    const std::vector<float> got  = run(std::string(tc.name) + ".bin", params());
    ASSERT_EQ(got.size(), want.size());
    // the 7th row comes from the single-token call, whose last row is the
    // only one it keeps
    const legacy_llama_test::closeness c = legacy_llama_test::compare(got, want, 64);
    EXPECT_LE(c.worst, tc.max_abs);
    EXPECT_LE(c.rel_l2, tc.rel_l2);
    printf("%s: max abs %.3g, relative L2 %.3g\n", tc.name, c.worst, c.rel_l2);
    EXPECT_EQ(c.top_agree, 7u);
}

INSTANTIATE_TEST_SUITE_P(Types, LlamaV3Logits,
                         ::testing::Values(type_case{ "f32", 2e-3, 1e-3 }, type_case{ "f16", 2e-3, 1e-3 },
                                           type_case{ "q4_0", 0.1, 3e-2 }, type_case{ "q8_0", 0.05, 2e-2 },
                                           type_case{ "q4_k", 0.1, 3e-2 }, type_case{ "q6_k", 0.05, 2e-2 }),
                         [](const testing::TestParamInfo<type_case> & info) { return std::string(info.param.name); });

// Data at offsets the kernels cannot load from in place is read: the same
// weights in a container without padding give the same logits.
TEST_F(LlamaV3, UnalignedTensorsAreReadNotMapped) {
    const auto want = run("f32.bin", params(false));
    g_log.clear();
    const auto got = run("f32.ggmf.bin", params(true));
    EXPECT_NE(g_log.find("llama: can't use mmap because tensors are not aligned; convert to new format to avoid "
                         "this\n"),
              std::string::npos)
        << g_log;
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(got, want);
}

TEST_F(LlamaV3, MappedAndReadLoadsAgreeBitwise) {
    for (const char * file : { "f16.bin", "q4_k.bin" }) {
        SCOPED_TRACE(file);
        const auto mapped = run(file, params(true));
        const auto read   = run(file, params(false));
        ASSERT_FALSE(mapped.empty());
        EXPECT_EQ(mapped, read);
    }
}

// Offload requests decline to the CPU without a device; locking the
// weights in memory changes no result either.
TEST_F(LlamaV3, SwitchesThatChangeNoResult) {
    llama_v3_context_params p = params();
    const auto cpu = run("f16.bin", p);
    p.n_gpu_layers = 10;
    p.low_vram     = true;
    EXPECT_EQ(run("f16.bin", p), cpu);
    p.use_mlock = true;
    EXPECT_EQ(run("f16.bin", p), cpu);
    p.use_mmap = false;
    EXPECT_EQ(run("f16.bin", p), cpu);
}

TEST_F(LlamaV3, ScratchAndMemoryAccounting) {
    llama_v3_context * ctx = llama_v3_init_from_file(path_of("f32.bin").c_str(), params());
    ASSERT_NE(ctx, nullptr) << g_log;
    const auto toks = tokens();
    ASSERT_EQ(llama_v3_eval(ctx, toks.data(), 6, 0, 1), 0);
    const size_t per_token = ctx->mem_per_token;
    EXPECT_GT(per_token, 0u);
    EXPECT_GT(ctx->scratch_high_water[0], 0u);
    EXPECT_GT(ctx->scratch_high_water[1], 0u);
    EXPECT_LE(ctx->scratch_high_water[0], ctx->scratch_bufs[0].size);
    EXPECT_EQ(ctx->current_scratch, -1);
    ASSERT_EQ(llama_v3_eval(ctx, toks.data() + 6, 1, 6, 1), 0);
    EXPECT_EQ(ctx->mem_per_token, per_token); // measured once
    EXPECT_TRUE(ctx->evaluated_once);
    EXPECT_EQ(ctx->n_prompt_eval, 6);
    EXPECT_EQ(ctx->n_eval, 1);
    EXPECT_GT(ctx->prompt_eval_time_us + ctx->eval_time_us, 0);
    llama_v3_free(ctx);
}

TEST_F(LlamaV3, LastRowLogitsAndTheEmbedding) {
    llama_v3_context_params p = params();
    std::vector<float> embd;
    const auto all = run("f32.bin", p, &embd);
    p.all_logits = false;
    const auto last = run("f32.bin", p);
    ASSERT_EQ(all.size(), 7u * 64);
    ASSERT_EQ(last.size(), 2u * 64);
    // the batch keeps its last row only, the single token its own
    EXPECT_EQ(std::vector<float>(last.begin(), last.begin() + 64), std::vector<float>(all.begin() + 5 * 64, all.begin() + 6 * 64));
    EXPECT_EQ(std::vector<float>(last.begin() + 64, last.end()), std::vector<float>(all.begin() + 6 * 64, all.end()));
    const auto want = read_floats(path_of("f32.embd"));
    ASSERT_EQ(embd.size(), 256u);
    for (size_t i = 0; i < 256; i++) {
        EXPECT_NEAR(embd[i], want[6 * 256 + i], 2e-3) << i;
    }
}

TEST_F(LlamaV3, VocabOnlyLoads) {
    llama_v3_context_params p = params();
    p.vocab_only = true;
    llama_v3_context * ctx = llama_v3_init_from_file(path_of("q8_0.bin").c_str(), p);
    ASSERT_NE(ctx, nullptr) << g_log;
    EXPECT_EQ(ctx->model->ctx, nullptr);
    EXPECT_EQ(ctx->model->vocab.id_to_token.size(), 64u);
    EXPECT_EQ(ctx->model->vocab.id_to_token[5].tok, "w5");
    EXPECT_EQ(ctx->model->vocab.id_to_token[5].score, -5.0f);
    EXPECT_EQ(ctx->model->hparams.n_embd, 256u);
    EXPECT_EQ(ctx->kv_self.k, nullptr);
    EXPECT_TRUE(ctx->logits.empty());
    const int32_t tok = 1;
    EXPECT_EQ(llama_v3_eval(ctx, &tok, 1, 0, 1), 1);
    EXPECT_NE(g_log.find("llama_v3_eval: failed to eval: the context has no key/value cache\n"), std::string::npos);
    char buf[64];
    llama_v3_model_type(ctx->model, buf, sizeof(buf));
    EXPECT_STREQ(buf, "LLaMA 7B mostly Q8_0");
    llama_v3_free(ctx);

    // a model loaded for its vocabulary gets no evaluating context
    llama_v3_model * model = llama_v3_load_model_from_file(path_of("q8_0.bin").c_str(), p);
    ASSERT_NE(model, nullptr);
    g_log.clear();
    EXPECT_EQ(llama_v3_new_context_with_model(model, params()), nullptr);
    EXPECT_EQ(g_log, "llama_v3_new_context_with_model: the model has no weights\n");
    llama_v3_free_model(model);
}

TEST_F(LlamaV3, SizeClassesAndRefusedFiles) {
    struct row {
        const char * file;
        const char * type; // model type text, or null when refused
        const char * error;
    } rows[] = {
        { "class-1.bin", "7B", nullptr },
        { "class-26.bin", "3B", nullptr },
        { "class-27.bin", "7B", nullptr },
        { "class-32.bin", "7B", nullptr },
        { "class-40.bin", "13B", nullptr },
        { "class-48.bin", "34B", nullptr },
        { "class-60.bin", "30B", nullptr },
        { "class-80.bin", "65B", nullptr },
        { "class-33.bin", nullptr, "unknown model size class for n_layer = 33" },
        { "class-41.bin", nullptr, "unknown model size class for n_layer = 41" },
        { "class-81.bin", nullptr, "unknown model size class for n_layer = 81" },
        { "rot-mismatch.bin", nullptr, "n_rot = 32 differs from the head size n_embd / n_head = 64" },
        { "ggjt2-q4_0.bin", nullptr,
          "tensor 'output.weight': this format is no longer supported (see the project notes on file formats)" },
        { "ggjt1-q5_0.bin", nullptr,
          "tensor 'output.weight': this format is no longer supported (see the project notes on file formats)" },
        { "ggjt2-f32.bin", "7B", nullptr },
        // files whose first evaluation would stop the process
        { "odd-head-6-2.bin", nullptr, "llama: invalid model: the head width n_embd / n_head = 3 is odd" },
        { "odd-head-12-4.bin", nullptr, "llama: invalid model: the head width n_embd / n_head = 3 is odd" },
        { "n_mult-max.bin", nullptr,
          "llama: tensor 'layers.0.feed_forward.w1.weight' has wrong shape; expected   256 x 4294967295, got   256 x "
          "    0" },
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.file);
        g_log.clear();
        llama_v3_context_params p = params();
        // header-only files through a vocabulary-only load
        p.vocab_only = std::string(r.file).rfind("class-", 0) == 0;
        llama_v3_model * model = llama_v3_load_model_from_file(path_of(r.file).c_str(), p);
        if (r.type == nullptr) {
            EXPECT_EQ(model, nullptr);
            EXPECT_NE(g_log.find(std::string("error loading model: ") + r.error + "\n"), std::string::npos) << g_log;
            EXPECT_NE(g_log.find("llama_v3_load_model_from_file: failed to load model\n"), std::string::npos);
            continue;
        }
        ASSERT_NE(model, nullptr) << g_log;
        EXPECT_EQ(std::string(legacy_llama::llama_v3_model_type_name(model->type)), r.type);
        if (std::string(r.type) == "34B") {
            EXPECT_EQ(model->hparams.n_head_kv, 1u);
        }
        llama_v3_free_model(model);
    }
}

uint64_t checksum(const ggml_v3_tensor * t) {
    const uint8_t * p = (const uint8_t *) t->data;
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < ggml_v3_nbytes(t); i++) {
        h = (h ^ p[i]) * 1099511628211ull;
    }
    return h;
}

TEST_F(LlamaV3, OutOfBoundsCallsAreRefusedAndChangeNothing) {
    llama_v3_context * ctx = llama_v3_init_from_file(path_of("f16.bin").c_str(), params());
    ASSERT_NE(ctx, nullptr) << g_log;
    const auto toks = tokens();
    ASSERT_EQ(llama_v3_eval(ctx, toks.data(), 3, 0, 1), 0);
    const uint64_t k0 = checksum(ctx->kv_self.k), v0 = checksum(ctx->kv_self.v);
    const std::vector<float> logits0 = ctx->logits;
    const int32_t bad_hi[] = { 1, 64 }, bad_lo[] = { -1 };
    const float embd[256] = {};
    struct row {
        const int32_t * tokens;
        int             n_tokens, n_past, n_threads;
        const char *    reason;
    } rows[] = {
        { toks.data(), 0, 3, 1, "n_tokens must be at least 1" },
        { toks.data(), -2, 3, 1, "n_tokens must be at least 1" },
        { toks.data(), 1, -1, 1, "n_past must not be negative" },
        { toks.data(), 1, 3, 0, "n_threads must be at least 1" },
        { toks.data(), 2, 15, 1, "n_past + n_tokens exceeds the context size" },
        { toks.data(), 1, 2147483647, 1, "n_past + n_tokens exceeds the context size" },
        { bad_hi, 2, 3, 1, "a token id lies outside the vocabulary" },
        { bad_lo, 1, 3, 1, "a token id lies outside the vocabulary" },
        { nullptr, 1, 3, 1, "exactly one of tokens and embeddings must be given" },
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.reason);
        g_log.clear();
        const int rc = llama_v3_eval(ctx, r.tokens, r.n_tokens, r.n_past, r.n_threads);
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(g_log, std::string("llama_v3_eval: failed to eval: ") + r.reason + "\n");
        EXPECT_EQ(checksum(ctx->kv_self.k), k0);
        EXPECT_EQ(checksum(ctx->kv_self.v), v0);
        EXPECT_EQ(ctx->logits, logits0);
        EXPECT_EQ(ctx->kv_self.n, 3);
    }
    // the last position of the context still evaluates
    EXPECT_EQ(llama_v3_eval(ctx, toks.data(), 1, 15, 1), 0);
    EXPECT_EQ(llama_v3_eval_embd(ctx, embd, 1, 15, 1), 0);
    EXPECT_EQ(ctx->n_eval, 2);
    EXPECT_EQ(ctx->n_prompt_eval, 3);
    llama_v3_free(ctx);
}

// The export evaluates the beginning-of-sequence token at position 511 and
// writes the computed graph; a context shorter than 512 positions is
// refused before anything changes.
TEST_F(LlamaV3, EvalExportWritesTheGraphAtTheLastOf512Positions) {
    const std::string out = lantern_test::process_temp_dir() + "/llama-v3-export.ggml";
    {
        llama_v3_context * ctx = llama_v3_init_from_file(path_of("f32.bin").c_str(), params());
        ASSERT_NE(ctx, nullptr) << g_log;
        g_log.clear();
        EXPECT_EQ(llama_v3_eval_export(ctx, out.c_str()), 1);
        EXPECT_EQ(g_log, "llama_v3_eval_export: failed to eval: n_past + n_tokens exceeds the context size\n");
        EXPECT_EQ(ctx->kv_self.n, 0);
        llama_v3_free(ctx);
    }
    llama_v3_context_params p = params();
    p.n_ctx                   = 512;
    llama_v3_context * ctx    = llama_v3_init_from_file(path_of("f32.bin").c_str(), p);
    ASSERT_NE(ctx, nullptr) << g_log;
    ASSERT_EQ(llama_v3_eval_export(ctx, out.c_str()), 0) << g_log;
    EXPECT_EQ(ctx->kv_self.n, 512);
    EXPECT_FALSE(ctx->evaluated_once);
    EXPECT_EQ(ctx->n_eval, 1);

    // the file's header: magic, version, leaf and node counts (the graph of
    // one token over the fixture's layers)
    std::ifstream f(out, std::ios::binary);
    uint32_t head[4] = {};
    f.read((char *) head, sizeof(head));
    ASSERT_TRUE(f.good());
    EXPECT_EQ(head[0], 0x67676d6cu);
    EXPECT_EQ(head[1], 1u);
    EXPECT_GT(head[2], 0u);
    EXPECT_GT(head[3], 0u);
    // the evaluation itself: the token's logits are there
    EXPECT_EQ(ctx->logits.size() % ctx->model->hparams.n_vocab, 0u);
    EXPECT_FALSE(ctx->logits.empty());
    // and the file reads back: its copies into the strided cache views get
    // the memory their strides reach
    {
        ggml_v3_context * ctx_data = nullptr;
        ggml_v3_context * ctx_eval = nullptr;
        testing::internal::CaptureStderr();
        ggml_v3_cgraph * g = ggml_v3_graph_import(out.c_str(), &ctx_data, &ctx_eval);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_NE(g, nullptr) << err;
        EXPECT_EQ((uint32_t) g->n_leafs, head[2]);
        EXPECT_EQ((uint32_t) g->n_nodes, head[3]);
        ggml_v3_free(ctx_data);
        ggml_v3_free(ctx_eval);
    }
    std::remove(out.c_str());
    llama_v3_free(ctx);
}

} // namespace
