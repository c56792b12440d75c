// The GPT-family evaluators' shared work buffer: reserved at its starting
// size or larger at the first call, grown only when asked for more, and
// kept as it was, with the evaluator's message, when growing fails.

#include "gpt-eval.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

using namespace legacy_gpt;

TEST(GptEvalBuffer, GrowsOnlyAndKeepsItsBufferWhenGrowingFails) {
    const struct {
        growth_message message;
        const char * text;
    } cases[] = {
        {growth_message::plain, "gptj_v2_eval: failed to allocate 9223372036854775807 bytes\n"},
        {growth_message::batch_hint, "gptj_eval: failed to allocate 9223372036854775807 bytes. Try reducing batch size.\n"},
    };
    for (const auto & c : cases) {
        eval_buffer buf(c.message);
        ASSERT_TRUE(buf.reserve("first", 1024));
        EXPECT_EQ(buf.size(), size_t(268435456)); // never below the starting size
        void * const data = buf.data();
        ASSERT_NE(data, nullptr);
        memset(data, 0x5a, 64);
        EXPECT_TRUE(buf.reserve("smaller", 4096));
        EXPECT_EQ(buf.data(), data);
        EXPECT_EQ(buf.size(), size_t(268435456));

        const std::string func = c.message == growth_message::plain ? "gptj_v2_eval" : "gptj_eval";
        testing::internal::CaptureStderr();
        EXPECT_FALSE(buf.reserve(func.c_str(), size_t(INT64_MAX)));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.text);
        EXPECT_EQ(buf.data(), data);
        EXPECT_EQ(buf.size(), size_t(268435456));
        EXPECT_EQ(static_cast<const unsigned char *>(data)[63], 0x5a);

        ASSERT_TRUE(buf.reserve("grow", 300000000));
        EXPECT_EQ(buf.size(), size_t(300000000));
        EXPECT_EQ(static_cast<const unsigned char *>(buf.data())[0], 0x5a);
    }
}

} // namespace
