// The GPT-family evaluators' work buffer: reserved at its starting size or
// larger at the first call, grown only when asked for more, and kept as it
// was, with the evaluator's message, when growing fails; the scratch
// buffers likewise; the thread count that keeps the first generation's
// work area within its 32-bit size; and each model's own buffers, so that
// two models evaluate side by side.

#include "gpt-eval-buffer.h"
#include "gpt-model-writer.h"
#include "gpt2-model.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace legacy_gpt;

TEST(GptEvalBuffer, GrowsOnlyAndKeepsItsBufferWhenGrowingFails) {
    const struct {
        bool batch_hint;
        const char * func, * text;
    } cases[] = {
        {false, "gptj_v2_eval", "gptj_v2_eval: failed to allocate 9223372036854775807 bytes\n"},
        {true, "gptj_eval", "gptj_eval: failed to allocate 9223372036854775807 bytes. Try reducing batch size.\n"},
    };
    for (const auto & c : cases) {
        eval_buffer buf(initial_work_size);
        ASSERT_TRUE(buf.ensure(1024, "first", c.batch_hint));
        EXPECT_EQ(buf.size(), size_t(268435456)); // never below the starting size
        void * const data = buf.data();
        ASSERT_NE(data, nullptr);
        memset(data, 0x5a, 64);
        EXPECT_TRUE(buf.ensure(4096, "smaller", c.batch_hint));
        EXPECT_EQ(buf.data(), data);
        EXPECT_EQ(buf.size(), size_t(268435456));

        testing::internal::CaptureStderr();
        EXPECT_FALSE(buf.ensure(size_t(INT64_MAX), c.func, c.batch_hint));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.text);
        EXPECT_EQ(buf.data(), data);
        EXPECT_EQ(buf.size(), size_t(268435456));
        EXPECT_EQ(static_cast<const unsigned char *>(data)[63], 0x5a);

        ASSERT_TRUE(buf.ensure(300000000, "grow", c.batch_hint));
        EXPECT_EQ(buf.size(), size_t(300000000));
        EXPECT_EQ(static_cast<const unsigned char *>(buf.data())[0], 0x5a);
    }
}

TEST(GptEvalBuffer, ScratchGrowsOnlyAndKeepsItsBufferWhenGrowingFails) {
    scratch_buffer s;
    ASSERT_TRUE(s.hold(4096, "first", "scratch 0"));
    EXPECT_EQ(s.size, 4096u);
    void * const data = s.data;
    EXPECT_TRUE(s.hold(100, "smaller", "scratch 0"));
    EXPECT_EQ(s.data, data);
    EXPECT_EQ(s.size, 4096u);

    testing::internal::CaptureStderr();
    EXPECT_FALSE(s.hold(size_t(INT64_MAX), "gpt2_eval", "scratch 1"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "gpt2_eval: failed to allocate 9223372036854775807 bytes for scratch 1\n");
    EXPECT_EQ(s.data, data);
    EXPECT_EQ(s.size, 4096u);

    ASSERT_TRUE(s.hold(1 << 20, "grow", "scratch 0"));
    EXPECT_EQ(s.size, size_t(1) << 20);
    free(s.data);
}

// A GPT-J model of width 4096 and a batch of 512 keeps a partial product of
// 4 x 4096 floats a token per thread: 63 threads fit 2^31 bytes, not 64.
TEST(GptEvalBuffer, FirstGenerationThreadsStayWithinTheWorkArea) {
    graph_extent e = {28, 4096, 16, 50400, 0, 512, 256, false};
    EXPECT_EQ(threads_within(e, INT32_MAX), 63);
    e.n_threads = 8;
    EXPECT_EQ(threads_within(e, INT32_MAX), 8);
    e.n_tokens = 65536; // not one thread's partial product fits
    EXPECT_EQ(threads_within(e, INT32_MAX), 0);
}

// Two third-generation GPT-2 models, each evaluated in a thread of its own
// at the same time, give bitwise the logits each gives alone: the work,
// scratch and compute buffers are the model's, not shared by the process.
TEST(GptEvalBuffer, ModelsEvaluateSideBySideWithTheirOwnBuffers) {
    char tmpl[] = "/tmp/gpt-eval-buffers-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    gpt2_model models[2];
    for (int i = 0; i < 2; ++i) {
        gpt_model_writer::desc s;
        s.format = FF_GPT2_V3;
        s.ftype = 2001;
        s.n_vocab = 40;
        s.n_ctx = 32;
        s.n_embd = 64 + 32 * i;
        s.n_head = 2;
        s.n_layer = 2;
        s.seed = 11 + i;
        const std::string path = dir + "/model" + std::to_string(i) + ".bin";
        ASSERT_TRUE(gpt_model_writer::write_file(path, gpt_model_writer::write_model(s)));
        gpt_vocab vocab;
        models[i].hparams.n_ctx = 32;
        testing::internal::CaptureStdout();
        const ModelLoadStatus status = gpt2_model_load(path, models[i], vocab, FF_GPT2_V3, 0);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(status, MODEL_LOAD_SUCCESS);
        remove(path.c_str());
    }
    rmdir(dir.c_str());

    const std::vector<int> tokens = {1, 5, 7, 2, 9, 3};
    const int rounds = 8;
    // each round evaluates the tokens from position 0 again
    auto run = [&](const gpt2_model & m, std::vector<std::vector<float>> & out) {
        size_t mem_per_token = 0;
        for (auto & logits : out) {
            if (!gpt2_eval(m, 2, 0, tokens, logits, mem_per_token, true)) {
                logits.clear();
            }
        }
    };
    std::vector<std::vector<float>> alone[2] = {std::vector<std::vector<float>>(1),
                                                std::vector<std::vector<float>>(1)};
    run(models[0], alone[0]);
    run(models[1], alone[1]);
    ASSERT_EQ(alone[0][0].size(), 40u);
    ASSERT_EQ(alone[1][0].size(), 40u);
    EXPECT_NE(models[0].buffers.work.data(), models[1].buffers.work.data());

    std::vector<std::vector<float>> side[2] = {std::vector<std::vector<float>>(rounds),
                                               std::vector<std::vector<float>>(rounds)};
    std::thread first([&] { run(models[0], side[0]); });
    std::thread second([&] { run(models[1], side[1]); });
    first.join();
    second.join();
    for (int i = 0; i < 2; ++i) {
        for (const auto & logits : side[i]) {
            ASSERT_EQ(logits.size(), alone[i][0].size());
            EXPECT_EQ(memcmp(logits.data(), alone[i][0].data(), logits.size() * sizeof(float)), 0) << "model " << i;
        }
        ggml_v3_free(models[i].ctx);
        models[i].ctx = nullptr;
    }
}

} // namespace
