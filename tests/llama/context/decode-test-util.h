#pragma once

// Helpers of the decoding tests over the fixture models of the runtime's
// writer (with the shared holders of llama-test-holders.h): their context
// parameters, token sequences, logit rows and their comparison.

#include "llama-test-util.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace llama_test {
namespace decode {

// the vocabulary of the writer's default model
constexpr int N_VOCAB = 320;

// The contexts of these tests: 128 cells and seed 1, as edit leaves them.
inline llama_context_params params(const std::function<void(llama_context_params &)> & edit = {}) {
    llama_context_params p = llama_context_default_params();
    p.n_ctx = 128;
    p.seed  = 1;
    if (edit) {
        edit(p);
    }
    return p;
}

inline std::vector<llama_token> test_tokens(int n, int salt = 0) {
    std::vector<llama_token> out;
    for (int i = 0; i < n; ++i) {
        out.push_back(1 + (i * 37 + salt * 11) % (N_VOCAB - 1));
    }
    return out;
}

inline std::vector<float> row(llama_context * ctx, int i) {
    const float * p = llama_get_logits_ith(ctx, i);
    EXPECT_NE(p, nullptr);
    return p ? std::vector<float>(p, p + N_VOCAB) : std::vector<float>(N_VOCAB, NAN);
}

// Logits of every token, decoding chunk tokens per call.
inline std::vector<std::vector<float>> decode_all(llama_context * ctx, const std::vector<llama_token> & tokens,
                                                  int chunk, llama_seq_id seq = 0, llama_pos pos0 = 0) {
    std::vector<std::vector<float>> out;
    for (size_t start = 0; start < tokens.size(); start += chunk) {
        const int n = (int) std::min<size_t>(chunk, tokens.size() - start);
        Batch batch(n);
        for (int i = 0; i < n; ++i) {
            batch.add(tokens[start + i], pos0 + (llama_pos) (start + i), {seq}, true);
        }
        EXPECT_EQ(llama_decode(ctx, batch.b), 0);
        for (int i = 0; i < n; ++i) {
            out.push_back(row(ctx, i));
        }
    }
    return out;
}

inline float max_abs(const std::vector<std::vector<float>> & rows) {
    float m = 0;
    for (const auto & r : rows) {
        for (float x : r) {
            m = std::max(m, std::fabs(x));
        }
    }
    return m;
}

// Largest difference relative to the largest logit.
inline double rel_diff(const std::vector<std::vector<float>> & a, const std::vector<std::vector<float>> & b) {
    EXPECT_EQ(a.size(), b.size());
    double d = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        for (int j = 0; j < N_VOCAB; ++j) {
            d = std::max(d, (double) std::fabs(a[i][j] - b[i][j]));
        }
    }
    return d / std::max(1e-30f, max_abs(a));
}

} // namespace decode
} // namespace llama_test
