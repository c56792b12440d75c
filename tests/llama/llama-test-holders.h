#pragma once

// The holders the runtime's, common and service tests share: a model and a
// context that free themselves, and a batch filled token by token.

#include "llama.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace llama_test {

// Model parameters without progress dots in the test output, as edit
// leaves them.
inline llama_model_params quiet_params(const std::function<void(llama_model_params &)> & edit = {}) {
    llama_model_params p = llama_model_default_params();
    p.progress_callback  = [](float, void *) { return true; };
    if (edit) {
        edit(p);
    }
    return p;
}

// A model freed with its holder; m is null when the load failed.
struct Model {
    llama_model * m = nullptr;

    explicit Model(llama_model * model = nullptr) : m(model) {}
    explicit Model(const std::string & path, const llama_model_params & params = quiet_params())
        : m(llama_load_model_from_file(path.c_str(), params)) {}
    ~Model() { llama_free_model(m); }

    Model(Model && other) noexcept : m(std::exchange(other.m, nullptr)) {}
    Model & operator=(Model && other) noexcept {
        std::swap(m, other.m);
        return *this;
    }
    Model(const Model &)             = delete;
    Model & operator=(const Model &) = delete;

    operator llama_model *() const { return m; }
    llama_model * operator->() const { return m; }
    llama_model * get() const { return m; }
    struct ggml_tensor * tensor(const char * name) const { return llama_get_model_tensor(m, name); }
};

// The default context parameters with n_ctx cells.
inline llama_context_params context_params(uint32_t n_ctx) {
    llama_context_params p = llama_context_default_params();
    p.n_ctx                = n_ctx;
    return p;
}

// A context of a model freed with its holder; c is null when creation
// failed.
struct Context {
    llama_context * c = nullptr;

    explicit Context(llama_context * ctx = nullptr) : c(ctx) {}
    explicit Context(llama_model * model, const llama_context_params & params = llama_context_default_params())
        : c(llama_new_context_with_model(model, params)) {}
    ~Context() { llama_free(c); }

    Context(Context && other) noexcept : c(std::exchange(other.c, nullptr)) {}
    Context & operator=(Context && other) noexcept {
        std::swap(c, other.c);
        return *this;
    }
    Context(const Context &)             = delete;
    Context & operator=(const Context &) = delete;

    operator llama_context *() const { return c; }
    llama_context * operator->() const { return c; }
};

// A batch of up to n tokens in up to n_seq sequences, filled token by token
// with every array set.
struct Batch {
    llama_batch b;

    explicit Batch(int n, int n_seq = 4) : b(llama_batch_init(n, 0, n_seq)) {}
    ~Batch() { llama_batch_free(b); }

    Batch(Batch && other) noexcept : b(std::exchange(other.b, llama_batch{})) {}
    Batch(const Batch &)             = delete;
    Batch & operator=(const Batch &) = delete;

    operator llama_batch() const { return b; }

    // Token t at position pos in the sequences, with its logits or not.
    Batch & add(llama_token t, llama_pos pos, const std::vector<llama_seq_id> & seqs, bool logits) {
        const int i   = b.n_tokens++;
        b.token[i]    = t;
        b.pos[i]      = pos;
        b.n_seq_id[i] = (int32_t) seqs.size();
        for (size_t s = 0; s < seqs.size(); ++s) {
            b.seq_id[i][s] = seqs[s];
        }
        b.logits[i] = logits;
        return *this;
    }
};

} // namespace llama_test
