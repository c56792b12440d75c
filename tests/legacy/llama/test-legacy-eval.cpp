// The sub-batch planner both legacy LLaMA evaluators share, over needs of a
// known form: every sub-batch is the largest that fits (against a search of
// every size), buffers too small for one token grow once to what one token
// at the batch's last position needs, and a buffer that cannot grow, or a
// sub-batch that fails, ends the batch with its reason.

#include "llama-legacy-eval.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace {

using legacy_llama::eval_buffers;
using legacy_llama::eval_sizes;

// Scores grow with the positions seen, the rest with the tokens.
eval_sizes quadratic(int n, int n_past) {
    eval_sizes s;
    s.scratch0 = (size_t) n * (n_past + n) * 4 + 100u * n;
    s.scratch1 = 64u * n;
    s.compute  = 1000 + 8u * n;
    return s;
}

struct buffers {
    legacy_llama::legacy_buffer s0, s1, c;
    buffers(size_t a, size_t b, size_t d) {
        EXPECT_TRUE(s0.try_resize(a) && s1.try_resize(b) && c.try_resize(d));
    }
    eval_buffers view() { return { &s0, &s1, &c }; }
};

bool fits(const eval_sizes & need, size_t s0, size_t s1, size_t c) {
    return need.scratch0 <= s0 && need.scratch1 <= s1 && need.compute <= c;
}

// The sub-batches a search of every size gives.
std::vector<std::pair<int, int>> expected_plan(int n_tokens, int n_past, size_t s0, size_t s1, size_t c) {
    std::vector<std::pair<int, int>> out;
    for (int done = 0; done < n_tokens;) {
        int best = 0;
        for (int n = 1; n <= n_tokens - done; n++) {
            if (fits(quadratic(n, n_past + done), s0, s1, c)) {
                best = n;
            }
        }
        EXPECT_GT(best, 0);
        if (best == 0) {
            break;
        }
        out.emplace_back(n_past + done, best);
        done += best;
    }
    return out;
}

TEST(LegacyEvalPlan, SubBatchesAreTheLargestThatFit) {
    struct row {
        int    n_tokens, n_past;
        size_t s0, s1, c;
    } rows[] = {
        { 512, 0, 1 << 20, 1 << 20, 1 << 20 },     // fits whole
        { 512, 100, 200000, 1 << 20, 1 << 20 },    // scores split it
        { 300, 2000, 1 << 20, 4096, 1 << 20 },     // the other scratch
        { 40, 7, 1 << 20, 1 << 20, 1200 },         // the compute buffer
        { 1, 0, 1000, 1000, 1100 },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(testing::Message() << r.n_tokens << " from " << r.n_past);
        buffers b(r.s0, r.s1, r.c);
        std::vector<std::pair<int, int>> got;
        int next = 0;
        const char * fault = legacy_llama::eval_in_sub_batches(
            b.view(), r.n_tokens, r.n_past, quadratic, [&](int first, int n, int past) -> const char * {
                EXPECT_EQ(first, next);
                EXPECT_EQ(past, r.n_past + first);
                next += n;
                got.emplace_back(past, n);
                return nullptr;
            });
        EXPECT_EQ(fault, nullptr);
        EXPECT_EQ(got, expected_plan(r.n_tokens, r.n_past, r.s0, r.s1, r.c));
        EXPECT_EQ(next, r.n_tokens);
        // nothing grew
        EXPECT_EQ(b.s0.size, r.s0);
        EXPECT_EQ(b.s1.size, r.s1);
        EXPECT_EQ(b.c.size, r.c);
    }
}

TEST(LegacyEvalPlan, BuffersTooSmallForOneTokenGrowOnce) {
    buffers b(10, 10, 10);
    const eval_sizes one_at_end = quadratic(1, 100 + 50 - 1);
    int calls = 0;
    const char * fault = legacy_llama::eval_in_sub_batches(b.view(), 50, 100, quadratic,
                                                           [&](int, int, int) -> const char * {
                                                               calls++;
                                                               return nullptr;
                                                           });
    EXPECT_EQ(fault, nullptr);
    EXPECT_EQ(b.s0.size, one_at_end.scratch0);
    EXPECT_EQ(b.s1.size, one_at_end.scratch1);
    EXPECT_EQ(b.c.size, one_at_end.compute);
    EXPECT_EQ(calls, (int) expected_plan(50, 100, b.s0.size, b.s1.size, b.c.size).size());
}

TEST(LegacyEvalPlan, ABufferThatCannotGrowOrAFailedSubBatchEndsTheBatch) {
    buffers b(64, 64, 64);
    uint8_t * const before = b.s0.addr;
    int calls = 0;
    auto count = [&](int, int, int) -> const char * {
        calls++;
        return nullptr;
    };
    auto unbounded = [](int, int) {
        eval_sizes s;
        s.scratch0 = SIZE_MAX;
        return s;
    };
    EXPECT_STREQ(legacy_llama::eval_in_sub_batches(b.view(), 4, 0, unbounded, count),
                 "the compute and scratch buffers cannot grow to what one token needs");
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(b.s0.addr, before);
    EXPECT_EQ(b.s0.size, 64u);

    buffers big(1 << 20, 1 << 20, 1 << 20);
    auto second_fails = [&](int first, int, int) -> const char * {
        calls++;
        return first > 0 ? "the graph failed" : nullptr;
    };
    calls = 0;
    EXPECT_STREQ(legacy_llama::eval_in_sub_batches(big.view(), 600, 0,
                                                   [](int n, int) { return quadratic(n, 1 << 10); }, second_fails),
                 "the graph failed");
    EXPECT_EQ(calls, 2);
}

} // namespace
