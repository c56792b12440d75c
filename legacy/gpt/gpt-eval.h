#pragma once

// What every GPT-family evaluator shares: the bounds it checks before it
// builds a graph (the tensor libraries stop the process on a view past the
// key/value memory, and a token id past the embedding reads outside it),
// and its process-wide work buffer, which starts at 256 MiB, only grows,
// and is reserved with malloc so that untouched pages cost nothing.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace legacy_gpt {

// True when tokens holds 1 or more ids in [0, n_vocab), n_past >= 0,
// n_threads >= 1 and n_past + N <= n_positions; else prints
// "%s: failed to eval: <reason>\n" and answers false.
bool check_eval_bounds(const char * func, int n_threads, int n_past, const std::vector<int32_t> & tokens,
                       int64_t n_positions, int32_t n_vocab);

enum class growth_message {
    plain,      // "%s: failed to allocate %zu bytes\n"
    batch_hint, // "%s: failed to allocate %zu bytes. Try reducing batch size.\n"
};

class eval_buffer {
  public:
    explicit eval_buffer(growth_message message) : message_(message) {}
    eval_buffer(const eval_buffer &) = delete;
    eval_buffer & operator=(const eval_buffer &) = delete;

    // Reserves the buffer at its current size the first time, then grows
    // it to bytes when that is larger. A failed reservation prints the
    // message with func and the size asked for and keeps what was there.
    bool reserve(const char * func, size_t bytes);

    void * data() const { return data_; }
    size_t size() const { return size_; }

  private:
    growth_message message_;
    size_t size_ = 268435456;
    void * data_ = nullptr;
};

} // namespace legacy_gpt
