// Heap work of token generation: once a context has decoded its first
// tokens, decoding one token after another allocates nothing of its own
// (the batch's scratch arrays, the graph's metadata, the scheduler's tables
// and the compute memory are kept across calls). What is left is the
// cache's own state: the set of sequences of each cell a new token takes.
// Counted through the replaceable allocation functions of this program.

#include "decode-test-util.h"

#include <atomic>
#include <cstdlib>
#include <new>

using namespace llama_test;
using namespace llama_test::decode;

namespace {

std::atomic<long> g_news{0};

void * counted_new(std::size_t n) {
    g_news.fetch_add(1, std::memory_order_relaxed);
    if (void * p = std::malloc(n > 0 ? n : 1)) {
        return p;
    }
    throw std::bad_alloc();
}

} // namespace

void * operator new(std::size_t n) {
    return counted_new(n);
}
void * operator new[](std::size_t n) {
    return counted_new(n);
}
void * operator new(std::size_t n, const std::nothrow_t &) noexcept {
    g_news.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n > 0 ? n : 1);
}
void * operator new[](std::size_t n, const std::nothrow_t &) noexcept {
    g_news.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n > 0 ? n : 1);
}
void operator delete(void * p) noexcept {
    std::free(p);
}
void operator delete[](void * p) noexcept {
    std::free(p);
}
void operator delete(void * p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void * p, std::size_t) noexcept {
    std::free(p);
}

namespace {

json configs() {
    json configs = json::array();
    configs.push_back({{"name", "f32.gguf"}});
    return configs;
}

const auto * const g_env = ::testing::AddGlobalTestEnvironment(new FixtureFiles(configs));

} // namespace

TEST(LlamaDecodeHeap, GeneratedTokensAllocateOnlyTheirCacheCells) {
    Model model(fixture("f32.gguf"));
    ASSERT_NE(model.m, nullptr);
    // one thread: a team of threads is started for every graph
    Context ctx(model, params([](llama_context_params & p) {
                    p.n_threads       = 1;
                    p.n_threads_batch = 1;
                }));
    ASSERT_NE(ctx.c, nullptr);
    std::vector<llama_token> tokens = test_tokens(24);

    // the counter sees what the library allocates
    const long before_vector = g_news.load();
    std::vector<int> probe(3);
    EXPECT_GT(g_news.load(), before_vector);

    // the first tokens grow what is kept: output rows, scratch arrays, plans
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(llama_decode(ctx, llama_batch_get_one(&tokens[i], 1, i, 0)), 0);
    }
    const long before = g_news.load();
    const int n_gen   = 16;
    for (int i = 4; i < 4 + n_gen; ++i) {
        ASSERT_EQ(llama_decode(ctx, llama_batch_get_one(&tokens[i], 1, i, 0)), 0);
        ASSERT_NE(llama_get_logits_ith(ctx, 0), nullptr);
    }
    EXPECT_LE(g_news.load() - before, n_gen) << "heap allocations in " << n_gen << " generated tokens";
}
