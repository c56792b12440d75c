// The GPT-family evaluators' shared work buffer: reserved at its starting
// size or larger at the first call, grown only when asked for more, and
// kept as it was, with the evaluator's message, when growing fails; the
// scratch buffers likewise; the thread count that keeps the first
// generation's work area within its 32-bit size.

#include "gpt-eval-buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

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

} // namespace
