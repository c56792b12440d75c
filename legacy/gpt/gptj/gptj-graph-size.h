#pragma once

// Upper bounds of what one GPT-J evaluation draws from its pool, its
// scratch buffers and the compute work area, and of its node count, so
// that an evaluator can refuse a batch (or grow its buffer) before the
// tensor library would stop the process on an exhausted pool. Per layer
// the attention scores are (n_past + N) x N x n_head floats, which a
// growth rule linear in N does not cover.

#include "gptj.h"

#include <cstddef>

namespace legacy_gpt {

struct gptj_graph_need {
    size_t pool;     // every tensor of the graph, with headers
    size_t scratch0; // per layer, the attention half (third generation)
    size_t scratch1; // per layer, the feed-forward half
    size_t work;     // the compute work area (first and second generation keep it in the pool)
    int nodes;
};

// layers_in_scratch: the layers draw their data from the scratch buffers
// and the pool keeps only their headers.
gptj_graph_need gptj_graph_need_of(const gptj_hparams & hp, int n_past, int n_tokens, size_t tensor_overhead,
                                   bool layers_in_scratch, int n_threads);

// Nodes a GPT-J layer adds to a graph at most, in any generation.
constexpr int gptj_nodes_per_layer = 56;

} // namespace legacy_gpt
