// The GPT-family evaluators' shared work buffer: reserved at its starting
// size or larger at the first call, grown only when asked for more, and
// kept as it was, with the evaluator's message, when growing fails.

#include "gpt-eval-buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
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

} // namespace
