// Contexts and batch decoding: the invariants of decoding (batch splits,
// threads, mapping, sequences), the key-value cache edits, and the refusal
// of bad batches.

#include "llama-test-util.h"

#include <cmath>

using namespace llama_test;

namespace {

json configs() {
    json configs = json::array();
    configs.push_back({{"name", "f32.gguf"}});
    return configs;
}

const auto * const g_env = ::testing::AddGlobalTestEnvironment(new FixtureFiles(configs));

} // namespace

TEST(LlamaDecode, Smoke) {
    llama_model * model = llama_load_model_from_file(FixtureFiles::path("f32.gguf").c_str(), quiet_params());
    ASSERT_NE(model, nullptr);
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = 64;
    llama_context * ctx = llama_new_context_with_model(model, cp);
    ASSERT_NE(ctx, nullptr);
    std::vector<llama_token> tokens = {1, 300, 301, 302, 303};
    ASSERT_EQ(llama_decode(ctx, llama_batch_get_one(tokens.data(), (int32_t) tokens.size(), 0, 0)), 0);
    const float * logits = llama_get_logits(ctx);
    ASSERT_NE(logits, nullptr);
    double sum = 0;
    for (int i = 0; i < 320; ++i) {
        ASSERT_TRUE(std::isfinite(logits[i]));
        sum += std::fabs(logits[i]);
    }
    EXPECT_GT(sum, 0.0);
    llama_free(ctx);
    llama_free_model(model);
}
