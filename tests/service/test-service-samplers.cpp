// The service's mirostat against the runtime's: the same draws for the same
// seed and candidates, with the one mu the service keeps for the process
// (set by its first mirostat draw, so this program runs no other); and a
// request seeds the context's generator, which mirostat draws with, by its
// own seed.

#include "gpttype_samplers.h"
#include "gpttype_state.h"
#include "service-test-util.h"

#include "llama.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

using namespace service_test;

namespace {

std::vector<std::vector<float>> random_logits(int steps, int n_vocab, uint32_t seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> normal(0.0f, 2.0f);
    std::vector<std::vector<float>> rows((size_t) steps, std::vector<float>((size_t) n_vocab));
    for (auto & row : rows) {
        for (float & x : row) {
            x = normal(gen);
        }
    }
    return rows;
}

std::vector<llama_token_data> candidates_of(const std::vector<float> & logits) {
    std::vector<llama_token_data> c;
    for (size_t i = 0; i < logits.size(); ++i) {
        c.push_back({(llama_token) i, logits[i], 0.0f});
    }
    return c;
}

class ServiceSamplers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        LoadRequest lr("spm.gguf", 256);
        ASSERT_TRUE(lr.load());
    }
};

TEST_F(ServiceSamplers, MirostatDrawsAreTheRuntimes) {
    const int n_vocab = loaded_n_vocab;
    const int steps   = 40; // mirostat 1, then 2 with the mu it left
    const auto rows   = random_logits(steps, n_vocab, 123);
    const float tau = 3.0f, eta = 0.2f, temp = 0.8f;
    recent_tokens.clear();   // nothing for the repetition penalty
    logit_bias_list.clear(); // and no biases
    const std::vector<samplers> order = {SAMPLER_TOP_K, SAMPLER_TOP_P}; // not used by mirostat

    // the runtime from the service's mu: its first draw set it to 2 * tau,
    // every draw since moved it
    float mu = 2.0f * tau;
    for (uint32_t seed : {99u, 7u}) {
        std::vector<int> service, runtime;
        llama_set_rng_seed(current_llama_ctx, seed);
        std::mt19937 chain_rng(0);
        for (int i = 0; i < steps; ++i) {
            service.push_back(SampleLogits(rows[(size_t) i].data(), 256, n_vocab, 64, 1.0f, 0.0f, 1.0f, 0.0f, 0.5f,
                                           0.5f, 1.0f, 1.0f, temp, chain_rng, i < steps / 2 ? 1 : 2, tau, eta, order,
                                           nullptr, 0.0f, 1.0f, 0.0f));
        }
        llama_set_rng_seed(current_llama_ctx, seed);
        for (int i = 0; i < steps; ++i) {
            std::vector<llama_token_data> c = candidates_of(rows[(size_t) i]);
            llama_token_data_array arr      = {c.data(), c.size(), false};
            llama_sample_temp(nullptr, &arr, temp, 0.0f);
            runtime.push_back(i < steps / 2 ? llama_sample_token_mirostat(current_llama_ctx, &arr, tau, eta, 100, &mu)
                                            : llama_sample_token_mirostat_v2(current_llama_ctx, &arr, tau, eta, &mu));
        }
        EXPECT_EQ(service, runtime) << seed;
        // a draw that was always the likeliest token would prove nothing
        std::vector<int> greedy;
        for (const auto & row : rows) {
            greedy.push_back((int) (std::max_element(row.begin(), row.end()) - row.begin()));
        }
        EXPECT_NE(service, greedy) << seed;
    }
}

// The request's seed is the context generator's: after a request that draws
// nothing, the generator gives what a fresh one of that seed gives.
TEST_F(ServiceSamplers, ARequestSeedsTheContextsGenerator) {
    const auto rows = random_logits(1, loaded_n_vocab, 5);
    auto draws      = [&] {
        std::vector<int> ids;
        for (int i = 0; i < 16; ++i) {
            std::vector<llama_token_data> c = candidates_of(rows[0]);
            llama_token_data_array arr      = {c.data(), c.size(), false};
            ids.push_back(llama_sample_token(current_llama_ctx, &arr));
        }
        return ids;
    };
    for (int seed : {1234, 77}) {
        Request r("the", 0);
        r.in.seed = seed;
        ASSERT_EQ(run(r).status, 1);
        const std::vector<int> after_request = draws();
        llama_set_rng_seed(current_llama_ctx, (uint32_t) seed);
        EXPECT_EQ(draws(), after_request) << seed;
    }
    llama_set_rng_seed(current_llama_ctx, 1234);
    const std::vector<int> first = draws();
    llama_set_rng_seed(current_llama_ctx, 77);
    EXPECT_NE(draws(), first);
}

} // namespace
