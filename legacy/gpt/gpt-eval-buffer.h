#pragma once

// The process-wide buffers of the GPT-family evaluators: a work buffer that
// holds the evaluation context of every call and only grows, and the
// scratch buffers of the third generation, sized at the first call and
// grown only when a layer of a later evaluation needs more. All are
// reserved, never filled, so the untouched part of a large reservation
// costs no memory. And the upper bound of what one evaluation draws from
// them, which the evaluators compare with the buffers before they build a
// graph: the tensor library stops the process on an exhausted pool.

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

// A scratch buffer: reserved at its first size, replaced by a larger one
// when an evaluation needs more (nothing in it outlives an evaluation).
struct scratch_buffer {
    void * data = nullptr;
    size_t size = 0;

    // Reserves n bytes unless the buffer holds that many already. False,
    // with "%s: failed to allocate %zu bytes for %s\n", when the reservation
    // fails; the buffer then stays as it was.
    bool hold(size_t n, const char * evaluator, const char * what);
};

// Nodes the graph of every third-generation evaluator holds.
constexpr int v3_graph_nodes = 8192;

// What an evaluator's graph is made of, whatever the sizes: its nodes (a
// part of its own, each layer's at most, and what the graph holds), the
// score-sized tensors ((n_past + N) x N x n_head floats) a layer creates
// (one where scaling, masking and the soft-max work in place), whether a
// layer copies its (n_past + N) cached values into a contiguous F16 tensor,
// and whether the compute work area lives in the pool (the first two
// generations).
struct graph_shape {
    int fixed;
    int per_layer;
    int capacity;
    int score_tensors;
    bool value_copy;
    bool work_in_pool;
};

// The sizes of one evaluation.
struct graph_extent {
    int64_t n_layer, n_embd, n_head, n_vocab, n_past, n_tokens;
    int64_t n_threads;
    // the layers draw their data from the scratch buffers (the third
    // generation with use_scratch); the pool keeps their headers only
    bool layers_in_scratch;
};

struct graph_need {
    size_t scratch0; // data one layer draws up to its feed-forward half
    size_t scratch1; // data of its feed-forward half
    size_t pool;     // the evaluation context: headers, inputs, head and the graph, the
                     // layers' data unless in scratch, the work area when in the pool
};

// An upper bound of every part for a graph of shape g, counted tensor by
// tensor of the families' graphs and rounded up, in double so that no
// product overflows (a value beyond size_t becomes SIZE_MAX).
// tensor_overhead: the pool bytes of one tensor header; graph_overhead: of
// the graph object (0 when the graph lives outside the pool).
graph_need graph_need_of(const graph_shape & g, const graph_extent & e, size_t tensor_overhead, size_t graph_overhead);

// The most threads, up to e.n_threads, whose compute work area (as bounded
// above) stays within limit bytes; 0 when not even one thread's does. The
// first generation counts its work area in 32 bits.
int64_t threads_within(const graph_extent & e, size_t limit);

} // namespace legacy_gpt
