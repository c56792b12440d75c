#pragma once

// Helpers of the decoding tests over the fixture models of the runtime's
// writer: a model and a context that free themselves, a batch with every
// array set, token sequences, logit rows and their comparison.

#include "llama-test-util.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace llama_test {
namespace decode {

// the vocabulary of the writer's default model
constexpr int N_VOCAB = 320;

struct Model {
    llama_model * m = nullptr;
    explicit Model(const char * name, bool use_mmap = true) {
        llama_model_params p = quiet_params();
        p.use_mmap = use_mmap;
        m = llama_load_model_from_file(FixtureFiles::path(name).c_str(), p);
    }
    ~Model() { llama_free_model(m); }
};

struct Context {
    llama_context * c = nullptr;
    Context(llama_model * model, std::function<void(llama_context_params &)> edit = {}) {
        llama_context_params p = llama_context_default_params();
        p.n_ctx = 128;
        p.seed  = 1;
        if (edit) {
            edit(p);
        }
        c = llama_new_context_with_model(model, p);
    }
    ~Context() { llama_free(c); }
};

// A batch with every array set: tokens at positions in sequences, and the
// positions that output.
struct Batch {
    llama_batch b;
    explicit Batch(int n, int n_seq = 4) : b(llama_batch_init(n, 0, n_seq)) {}
    ~Batch() { llama_batch_free(b); }
    void add(llama_token t, llama_pos pos, std::vector<llama_seq_id> seqs, bool logits) {
        const int i = b.n_tokens++;
        b.token[i]    = t;
        b.pos[i]      = pos;
        b.n_seq_id[i] = (int32_t) seqs.size();
        for (size_t s = 0; s < seqs.size(); ++s) {
            b.seq_id[i][s] = seqs[s];
        }
        b.logits[i] = logits;
    }
};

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
