// Both generations' first initialisations at once: the shared half-precision
// tables are filled exactly once, each generation's context table has its
// own lock, and both see complete tables.

#include "test-v3-util.h"

#include <thread>
#include <vector>

using namespace lantern_test;

TEST(V3Threads, FirstInitsOfBothGenerationsAtOnce) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++) {
        threads.emplace_back([i] {
            for (int round = 0; round < 20; round++) {
                if (i % 2 == 0) {
                    v3_context ctx(1024);
                    ASSERT_NE(ctx.ctx, nullptr);
                    ASSERT_NE(ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 4), nullptr);
                } else {
                    context_holder ctx(1024);
                    ASSERT_NE(ctx.ctx, nullptr);
                    ASSERT_NE(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4), nullptr);
                }
            }
        });
    }
    for (auto & t : threads) {
        t.join();
    }
    for (uint32_t h : { 0x3C00u, 0xC000u, 0x7BFFu, 0x0001u }) {
        EXPECT_EQ(ggml_v3_table_f32_f16[h], ggml_table_f32_f16[h]) << h;
        EXPECT_EQ(ggml_v3_table_f32_f16[h], ggml_v3_fp16_to_fp32((ggml_v3_fp16_t) h)) << h;
    }
}
