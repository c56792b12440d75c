#pragma once

// What the context tests of every generation share: one source read under
// each generation's names (the v3 test is compiled under the v3 renames,
// tests/ggml/v3/CMakeLists.txt). Before including it a test defines
//   CONTEXT_SUITE(name)   its suite names (the v3 suites carry a V3 prefix)
//   CONTEXT_FIRST_TENSOR  the pool bytes a one-element F32 tensor needs
//   CONTEXT_NEW_OBJECT    the generation's name of the pool's allocator,
//                         which starts its messages
// and defines other_generation_opens_a_context(), which opens a context of
// another generation while this one has every slot taken.

#include "ggml.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

bool other_generation_opens_a_context();

namespace {

struct context_cases_holder {
    ggml_context * ctx;
    explicit context_cases_holder(size_t mem_size, void * buffer = nullptr) {
        ggml_init_params params = { mem_size, buffer, false };
        ctx = ggml_init(params);
    }
    ~context_cases_holder() { ggml_free(ctx); }
    context_cases_holder(const context_cases_holder &) = delete;
    context_cases_holder & operator=(const context_cases_holder &) = delete;
};

// A pool rounds up to 16 bytes (an empty one holds 16) unless the caller
// gives the buffer.
TEST(CONTEXT_SUITE(Context), PoolSizes) {
    {
        context_cases_holder c(0);
        ASSERT_NE(c.ctx, nullptr);
        EXPECT_EQ(ggml_get_mem_size(c.ctx), 16u);
        EXPECT_EQ(ggml_used_mem(c.ctx), 0u);
        EXPECT_EQ(((uintptr_t) ggml_get_mem_buffer(c.ctx)) % GGML_MEM_ALIGN, 0u);
        testing::internal::CaptureStdout();
        EXPECT_EQ(ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 1), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  std::string(CONTEXT_NEW_OBJECT) + ": not enough space in the context's memory pool (needed " +
                      std::to_string(CONTEXT_FIRST_TENSOR) + ", available 16)\n");
    }
    {
        context_cases_holder c(1000);
        EXPECT_EQ(ggml_get_mem_size(c.ctx), 1008u);
    }
    {
        alignas(16) static char buf[1000];
        context_cases_holder c(1000, buf);
        EXPECT_EQ(ggml_get_mem_size(c.ctx), 1000u);
        EXPECT_EQ(ggml_get_mem_buffer(c.ctx), buf);
    }
}

TEST(CONTEXT_SUITE(Context), SixtyFourSlotsAndReuse) {
    std::vector<ggml_context *> ctxs;
    const ggml_init_params params = { 64, nullptr, false };
    for (int i = 0; i < GGML_MAX_CONTEXTS; i++) {
        ggml_context * c = ggml_init(params);
        ASSERT_NE(c, nullptr) << i;
        ctxs.push_back(c);
    }
    EXPECT_EQ(ggml_init(params), nullptr);
    // the other generation has slots of its own
    EXPECT_TRUE(other_generation_opens_a_context());

    ggml_context * freed = ctxs[17];
    ggml_free(freed);
    ggml_context * again = ggml_init(params);
    EXPECT_EQ(again, freed); // the lowest free slot is taken
    ctxs[17] = again;
    for (ggml_context * c : ctxs) {
        ggml_free(c);
    }
    int dummy = 0;
    ggml_free(nullptr);
    ggml_free((ggml_context *) &dummy); // no live context: ignored
}

} // namespace
