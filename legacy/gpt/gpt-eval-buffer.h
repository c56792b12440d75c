#pragma once

// The process-wide buffers of the GPT-family evaluators: a work buffer that
// holds the evaluation context of every call and only grows, and the fixed
// scratch buffers of the third generation. Both are reserved, never filled,
// so the untouched part of a large reservation costs no memory.

#include <cstddef>
#include <cstdint>

namespace legacy_gpt {

// Bytes an evaluator's work buffer holds before its first call.
constexpr size_t initial_work_size = 268435456;

class eval_buffer {
  public:
    explicit constexpr eval_buffer(size_t initial) : size_(initial) {}
    eval_buffer(const eval_buffer &) = delete;
    eval_buffer & operator=(const eval_buffer &) = delete;

    // Allocates the buffer at its current size on the first call, then
    // grows it to n when n is larger. A failure prints
    // "%s: failed to allocate %zu bytes\n" (with " Try reducing batch size."
    // before the line end when batch_hint) and keeps the previous buffer.
    bool ensure(size_t n, const char * evaluator, bool batch_hint);

    void * data() const { return data_; }
    size_t size() const { return size_; }

  private:
    void * data_ = nullptr;
    size_t size_;
};

// A scratch buffer whose size is fixed at its first allocation.
struct scratch_buffer {
    void * data = nullptr;
    size_t size = 0;

    // False, with "%s: failed to allocate %zu bytes for %s\n", when the
    // reservation fails.
    bool allocate(size_t n, const char * evaluator, const char * what);
};

// The shape of one evaluation, for the upper bound of its graph.
struct graph_extent {
    int64_t n_layer, n_embd, n_head, n_vocab, n_past, n_tokens;
    bool layers_in_scratch = false; // the third generation with use_scratch
};

// An upper bound of the pool bytes one evaluation takes: every
// intermediate of every layer (unless the scratch buffers hold them), the
// per-head scores and probabilities (which grow with n_past + N times N),
// the contiguous copies of the values, the logits, the tensor headers and
// the graph. The measured mem_per_token grows linearly with N only, so the
// evaluators size their buffer by the larger of the two.
size_t graph_bytes_bound(const graph_extent & e);

} // namespace legacy_gpt
