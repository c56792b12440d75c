// The work and scratch buffers of the GPT-family evaluators and the bound
// of what an evaluation draws from them.

#include "gpt-eval-buffer.h"

#include <cstdint>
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

bool scratch_buffer::hold(size_t n, const char * evaluator, const char * what) {
    if (data != nullptr && n <= size) {
        return true;
    }
    // nothing in a scratch buffer outlives an evaluation: a new one, not a copy
    void * larger = malloc(n);
    if (larger == nullptr) {
        fprintf(stderr, "%s: failed to allocate %zu bytes for %s\n", evaluator, n, what);
        return false;
    }
    free(data);
    data = larger;
    size = n;
    return true;
}

namespace {

size_t to_size(double bytes) { return bytes >= 1.8e19 ? SIZE_MAX : static_cast<size_t>(bytes); }

// The compute work area: a product with a transposed weight keeps a partial
// result per thread (the first generation); one with an F16 or quantized
// weight converts its other operand (at most 2 bytes a value).
double work_per_thread(const graph_extent & e) {
    return 16 * static_cast<double>(e.n_embd) * static_cast<double>(e.n_tokens) + 4160;
}

double work_shared(const graph_extent & e) {
    const double E = static_cast<double>(e.n_embd), N = static_cast<double>(e.n_tokens);
    const double P = static_cast<double>(e.n_past) + N;
    return 2 * (4 * E * N + P * N * static_cast<double>(e.n_head));
}

} // namespace

graph_need graph_need_of(const graph_shape & g, const graph_extent & e, size_t tensor_overhead, size_t graph_overhead) {
    const double E = static_cast<double>(e.n_embd), N = static_cast<double>(e.n_tokens);
    const double H = static_cast<double>(e.n_head), V = static_cast<double>(e.n_vocab);
    const double L = static_cast<double>(e.n_layer), T = static_cast<double>(e.n_threads);
    const double P = static_cast<double>(e.n_past) + N;
    const double scores = P * N * H;
    // Up to the feed-forward half a layer makes at most 24 activations of
    // E x N floats (norm, its affine parts, the projections, their biases,
    // the per-head copies, the attention output and its copy, the output
    // projection, the residual sum), its score tensors, the positions and
    // the contiguous values; the feed-forward half at most 28 (fc_in and its
    // bias and GELU at 4 E each, fc_out, its bias, the residual sums).
    const double half0 = 4 * (24 * E * N + g.score_tensors * scores + 2 * N + 8) + (g.value_copy ? 2 * P * E : 0.0);
    const double half1 = 4 * (28 * E * N);
    const double work = work_per_thread(e) * T + work_shared(e);
    // At most 64 tensors a layer and 64 around the layers, each with its
    // header, its object and its alignment; the inputs, the final norm and
    // the head (the logits, their bias and its repeat).
    const double objects = (64 * L + 64) * (static_cast<double>(tensor_overhead) + 32);
    const double head = 4 * (8 * E * N + 3 * V * N + 4 * N);
    graph_need need;
    need.scratch0 = to_size(half0);
    need.scratch1 = to_size(half1);
    need.pool = to_size(objects + head + static_cast<double>(graph_overhead) +
                        (e.layers_in_scratch ? 0.0 : L * (half0 + half1)) + (g.work_in_pool ? work : 0.0) + 1048576.0);
    return need;
}

int64_t threads_within(const graph_extent & e, size_t limit) {
    const double room = (static_cast<double>(limit) - work_shared(e)) / work_per_thread(e);
    return room < 1 ? 0 : room < static_cast<double>(e.n_threads) ? static_cast<int64_t>(room) : e.n_threads;
}

} // namespace legacy_gpt
