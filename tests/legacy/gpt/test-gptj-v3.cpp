// Third-generation GPT-J (FileFormat 104) over fixtures of gptj_reference.py:
// logits of F32, F16, Q8_0 and Q4_0 models against the numpy pass with the
// record's RoPE base and scale, a batch against one token at a time, the
// context-length rule, the evaluator's bounds, the transposed-tensor retry,
// reloads into one record and a hostile-file table. ctest runs every test
// in its own process.

#include "gptj.h"

#include "gptj-hostile.h"
#include "gptj-test-fixtures.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace gptj_test;

ModelLoadStatus load(const std::string & path, gptj_model & model, int32_t n_ctx = 16, float base = 5000.0f,
                     float scale = 0.5f) {
    gpt_vocab vocab;
    model.hparams.n_ctx = n_ctx;
    model.hparams.rope_freq_base = base;
    model.hparams.rope_freq_scale = scale;
    return gptj_model_load(path, model, vocab, 0);
}

// Measured: F32 weights within 5e-4 of the numpy pass, F16 within 2.5e-3
// (logits of standard deviation about 1.2), a relative L2 error below 2e-2
// for the block types; the bounds leave room for a half-precision flip.
const tolerance f32_tolerance = {1e-3f, 0};
const tolerance f16_tolerance = {4e-3f, 0};

struct logits_case {
    const char * name;
    float base, scale;
    tolerance tol;
};

const logits_case logits_cases[] = {
    {"v3-f32", 5000.0f, 0.5f, f32_tolerance},
    {"v3-f16", 5000.0f, 0.5f, f16_tolerance},
    {"v3-q8_0", 10000.0f, 1.0f, {0, 3e-2}},
    {"v3-q4_0", 10000.0f, 1.0f, {0, 3e-2}},
};

TEST(GptjV3, LogitsEqualTheNumpyPass) {
    for (const logits_case & c : logits_cases) {
        GPTJ_FIXTURE(path, c.name, ".bin");
        const reference ref = read_reference(c.name);
        gptj_model model;
        ASSERT_EQ(load(path, model, 16, c.base, c.scale), MODEL_LOAD_SUCCESS) << c.name;
        for (const bool use_scratch : {false, true}) {
            std::vector<float> logits;
            size_t mem_per_token = 0;
            ASSERT_TRUE(gptj_eval(model, 2, 0, ref.tokens, logits, mem_per_token, use_scratch)) << c.name;
            expect_close(logits, ref.row(ref.tokens.size() - 1), c.tol, c.name);
            EXPECT_GT(mem_per_token, 0u);
        }
    }
}

TEST(GptjV3, BatchEqualsOneTokenAtATime) {
    GPTJ_FIXTURE(path, "v3-f16", ".bin");
    const reference ref = read_reference("v3-f16");
    gptj_model model;
    ASSERT_EQ(load(path, model), MODEL_LOAD_SUCCESS);
    size_t mem_per_token = 0;
    std::vector<float> batch, single;
    ASSERT_TRUE(gptj_eval(model, 4, 0, ref.tokens, batch, mem_per_token, true));
    for (size_t i = 0; i < ref.tokens.size(); ++i) {
        ASSERT_TRUE(gptj_eval(model, 1, static_cast<int>(i), {ref.tokens[i]}, single, mem_per_token, true));
        expect_close(single, ref.row(i), f16_tolerance, "position " + std::to_string(i));
    }
    EXPECT_LE(max_abs_diff(batch, single), f16_tolerance.max_abs);
    // a split batch continues the memory the first part wrote
    const std::vector<int32_t> head(ref.tokens.begin(), ref.tokens.begin() + 5);
    const std::vector<int32_t> tail(ref.tokens.begin() + 5, ref.tokens.end());
    std::vector<float> split;
    ASSERT_TRUE(gptj_eval(model, 3, 0, head, split, mem_per_token, false));
    ASSERT_TRUE(gptj_eval(model, 3, 5, tail, split, mem_per_token, false));
    EXPECT_LE(max_abs_diff(split, batch), f16_tolerance.max_abs);
}

TEST(GptjV3, ContextIsTheLargerOfFileAndRequest) {
    GPTJ_FIXTURE(path, "v3-f16", ".bin");
    const struct {
        int32_t requested, settled;
    } cases[] = {{64, 64}, {8, 24}, {24, 24}};
    for (const auto & c : cases) {
        gptj_model model;
        testing::internal::CaptureStdout();
        ASSERT_EQ(load(path, model, c.requested), MODEL_LOAD_SUCCESS);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("gptj_model_load: n_ctx   = 24 (" + std::to_string(c.requested) + ")\n"), std::string::npos)
            << out;
        EXPECT_EQ(model.hparams.n_ctx, c.settled);
        EXPECT_EQ(ggml_v3_nelements(model.memory_k), int64_t(c.settled) * 32 * 2);
        // the last position the memory holds can be evaluated, the next not
        std::vector<float> logits;
        size_t mem_per_token = 0;
        EXPECT_TRUE(gptj_eval(model, 2, c.settled - 1, {7}, logits, mem_per_token, true));
        EXPECT_FALSE(gptj_eval(model, 2, c.settled, {7}, logits, mem_per_token, true));
    }
}

TEST(GptjV3, CallsOutsideTheBoundsChangeNothing) {
    GPTJ_FIXTURE(path, "v3-f16", ".bin");
    gptj_model model;
    ASSERT_EQ(load(path, model, 24), MODEL_LOAD_SUCCESS);
    size_t mem_per_token = 0;
    std::vector<float> logits;
    ASSERT_TRUE(gptj_eval(model, 2, 0, {1, 2, 3}, logits, mem_per_token, true));
    const std::vector<float> kept = logits;
    const uint64_t k_sum = fnv1a(model.memory_k->data, ggml_v3_nbytes(model.memory_k));
    const uint64_t v_sum = fnv1a(model.memory_v->data, ggml_v3_nbytes(model.memory_v));
    const struct {
        const char * what;
        int n_threads, n_past;
        std::vector<int32_t> tokens;
        const char * message;
    } cases[] = {
        {"past the memory", 2, 20, {1, 2, 3, 4, 5}, "exceeds the positions the model holds"},
        {"n_past past the memory", 2, 24, {1}, "exceeds the positions"},
        {"token n_vocab", 2, 3, {4, 48}, "outside the vocabulary"},
        {"token -1", 2, 3, {-1}, "outside the vocabulary"},
        {"no tokens", 2, 3, {}, "no tokens"},
        {"negative n_past", 2, -1, {1}, "n_past must not be negative"},
        {"no threads", 0, 3, {1}, "n_threads must be at least 1"},
    };
    for (const auto & c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(gptj_eval(model, c.n_threads, c.n_past, c.tokens, logits, mem_per_token, true)) << c.what;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("gptj_eval: failed to eval: "), 0u) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(logits, kept) << c.what;
        EXPECT_EQ(fnv1a(model.memory_k->data, ggml_v3_nbytes(model.memory_k)), k_sum) << c.what;
        EXPECT_EQ(fnv1a(model.memory_v->data, ggml_v3_nbytes(model.memory_v)), v_sum) << c.what;
    }
    gptj_model empty;
    EXPECT_FALSE(gptj_eval(empty, 2, 0, {1}, logits, mem_per_token, true));
}

std::vector<uint8_t> file_bytes(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string write_temp(const std::string & name, const std::vector<uint8_t> & bytes) {
    const std::string path = fixture_dir() + "/" + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
}

TEST(GptjV3, TransposedFcInRetriesAndReloadsReleaseTheContext) {
    GPTJ_FIXTURE(transposed, "v3-f16-transposed", ".bin");
    GPTJ_FIXTURE(good, "v3-f16", ".bin");
    gptj_model model;
    testing::internal::CaptureStdout();
    EXPECT_EQ(load(transposed, model), MODEL_LOAD_RETRY);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Found a transposed tensor. This could be an older or newer model. Retrying load..."),
              std::string::npos);
    EXPECT_EQ(model.ctx, nullptr);
    EXPECT_TRUE(model.tensors.empty());
    // a chain of loads into one record, as the service's retries make:
    // each releases what the one before left (LeakSanitizer checks it)
    for (const std::string * path : {&good, &transposed, &good, &good}) {
        load(*path, model);
    }
    ASSERT_NE(model.ctx, nullptr);
    std::vector<float> logits;
    size_t mem_per_token = 0;
    EXPECT_TRUE(gptj_eval(model, 2, 0, {1, 2}, logits, mem_per_token, true));
}

TEST(GptjV3, HostileFilesAreRefused) {
    GPTJ_FIXTURE(good, "v3-f16", ".bin");
    for (const hostile_file & h : hostile_table(file_bytes(good), 2004)) {
        const std::string path = write_temp("hostile-" + h.name, h.bytes);
        gptj_model model;
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        // no requested context, so that the file's n_ctx of 0 stands
        EXPECT_EQ(load(path, model, 0), MODEL_LOAD_FAIL) << h.name;
        (void)testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(h.message), std::string::npos) << h.name << ": " << err;
        EXPECT_EQ(model.ctx, nullptr) << h.name;
    }
}

} // namespace
