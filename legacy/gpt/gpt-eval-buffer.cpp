// The work and scratch buffers of the GPT-family evaluators.

#include "gpt-eval-buffer.h"

#include <cstdio>
#include <cstdlib>

namespace legacy_gpt {

bool eval_buffer::ensure(size_t n, const char * evaluator, bool batch_hint) {
    const size_t want = data_ == nullptr ? (n > size_ ? n : size_) : n;
    if (data_ != nullptr && want <= size_) {
        return true;
    }
    void * grown = data_ == nullptr ? malloc(want) : realloc(data_, want);
    if (grown == nullptr) {
        fprintf(stderr, batch_hint ? "%s: failed to allocate %zu bytes. Try reducing batch size.\n"
                                   : "%s: failed to allocate %zu bytes\n",
                evaluator, want);
        return false;
    }
    data_ = grown;
    size_ = want;
    return true;
}

bool scratch_buffer::allocate(size_t n, const char * evaluator, const char * what) {
    data = malloc(n);
    if (data == nullptr) {
        fprintf(stderr, "%s: failed to allocate %zu bytes for %s\n", evaluator, n, what);
        return false;
    }
    size = n;
    return true;
}

size_t graph_bytes_bound(const graph_extent & e) {
    const int64_t P = e.n_past + e.n_tokens;
    const int64_t N = e.n_tokens;
    // per layer: about 46 E floats of activations per token, three
    // score-sized tensors per head, a value copy and up to 160 tensor
    // headers; only the headers when the layers live in the scratch buffers
    const int64_t headers = 160 * 1024;
    const int64_t per_layer = e.layers_in_scratch
                                  ? headers
                                  : 4 * (48 * e.n_embd * N + 3 * P * N * e.n_head) + 4 * P * e.n_embd + headers;
    // the graph, the input tensors and the head, then the compute work area
    // of the first two generations (an F16 copy of the widest operand per
    // thread at most)
    const int64_t head = 4 * (e.n_vocab * N + 8 * e.n_embd * N) + 8 * (4 * e.n_embd * N + P * N * e.n_head) +
                         (4 << 20);
    return static_cast<size_t>(e.n_layer * per_layer + head);
}

} // namespace legacy_gpt
