// The bounds and the work buffer of the GPT-family evaluators.

#include "gpt-eval.h"

#include <cstdio>
#include <cstdlib>

namespace legacy_gpt {

namespace {

// Returns the first fault found, or null when the call is sound. The constant-time checks come
// first, so the scan over the tokens runs only once their number is known to fit.
const char * eval_fault(int n_threads, int n_past, const std::vector<int32_t> & tokens, int64_t n_positions,
                        int32_t n_vocab) {
    if (tokens.empty()) {
        return "no tokens to evaluate";
    }
    if (n_past < 0) {
        return "n_past must not be negative";
    }
    if (n_threads < 1) {
        return "n_threads must be at least 1";
    }
    // Summed in 64 bits so that a large n_past cannot overflow int. With 2048 positions and n_past
    // 2040, 8 tokens pass and 9 fail.
    if (static_cast<int64_t>(n_past) + static_cast<int64_t>(tokens.size()) > n_positions) {
        return "n_past + the number of tokens exceeds the positions the model holds";
    }
    for (const int32_t id : tokens) {
        if (id < 0 || id >= n_vocab) {
            return "a token id lies outside the vocabulary";
        }
    }
    return nullptr;
}

} // namespace

bool check_eval_bounds(const char * func, int n_threads, int n_past, const std::vector<int32_t> & tokens,
                       int64_t n_positions, int32_t n_vocab) {
    const char * fault = eval_fault(n_threads, n_past, tokens, n_positions, n_vocab);
    if (fault != nullptr) {
        fprintf(stderr, "%s: failed to eval: %s\n", func, fault);
        return false;
    }
    return true;
}

bool eval_buffer::reserve(const char * func, size_t bytes) {
    // Before the first allocation size_ is a planned size, not a held one: a first request for
    // 1000 bytes reserves 268435456, and a later one for 300000000 reallocates to exactly that.
    const size_t want = data_ == nullptr ? (bytes > size_ ? bytes : size_) : bytes;
    if (data_ != nullptr && want <= size_) {
        return true;
    }
    // realloc may move the block, so pointers taken from data() earlier are stale after growth. On
    // failure it leaves the old block intact, which is why data_ and size_ change only after the
    // null check.
    void * grown = data_ == nullptr ? malloc(want) : realloc(data_, want);
    if (grown == nullptr) {
        if (message_ == growth_message::plain) {
            fprintf(stderr, "%s: failed to allocate %zu bytes\n", func, want);
        } else {
            fprintf(stderr, "%s: failed to allocate %zu bytes. Try reducing batch size.\n", func, want);
        }
        return false;
    }
    data_ = grown;
    size_ = want;
    return true;
}

} // namespace legacy_gpt
