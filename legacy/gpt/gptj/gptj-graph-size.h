#pragma once

// Upper bounds of what one GPT-J evaluation draws from its pool, its
// scratch buffers and the compute work area, and of its node count, so
// that an evaluator can refuse a batch (or grow its buffer) before the
// tensor library would stop the process on an exhausted pool. Per layer
// the attention scores are (n_past + N) x N x n_head floats, which a
// growth rule linear in N does not cover.

#include "gptj.h"

#include "gpt-eval-bounds.h"

#include <cstddef>
#include <cstdio>
#include <vector>

namespace legacy_gpt {

struct gptj_graph_need {
    size_t pool;     // every tensor of the graph, with headers
    size_t scratch0; // per layer, the attention half (third generation)
    size_t scratch1; // per layer, the feed-forward half
    size_t work;     // the compute work area (first and second generation keep it in the pool)
};

// layers_in_scratch: the layers draw their data from the scratch buffers
// and the pool keeps only their headers.
gptj_graph_need gptj_graph_need_of(const gptj_hparams & hp, int n_past, int n_tokens, size_t tensor_overhead,
                                   bool layers_in_scratch, int n_threads);

// Nodes a GPT-J layer adds to a graph at most, in any generation.
constexpr int gptj_nodes_per_layer = 56;

// What every GPT-J evaluator checks first: a loaded model, the bounds of
// the call and a graph that fits the generation's node capacity.
template <class Model>
bool gptj_eval_allowed(const char * func, const Model & model, int n_threads, int n_past,
                       const std::vector<int32_t> & tokens, int graph_capacity) {
    if (model.ctx == nullptr) {
        fprintf(stderr, "%s: cannot evaluate: no model is loaded\n", func);
        return false;
    }
    const gptj_hparams & hp = model.hparams;
    if (!eval_call_ok(func, n_past, tokens, hp.n_ctx, hp.n_vocab)) {
        return false;
    }
    if (n_threads < 1) {
        fprintf(stderr, "%s: cannot evaluate: n_threads must be at least 1\n", func);
        return false;
    }
    if (static_cast<int64_t>(hp.n_layer) * gptj_nodes_per_layer + 64 > graph_capacity) {
        fprintf(stderr, "%s: cannot evaluate: the graph of %d layers exceeds %d nodes\n", func, hp.n_layer,
                graph_capacity);
        return false;
    }
    return true;
}

// The logits of the batch's last token out of the logits node, and
// mem_per_token measured when it is still 0.
inline void gptj_eval_outputs(const float * logits, int n_vocab, int n_tokens, size_t used_mem,
                              std::vector<float> & embd_w, size_t & mem_per_token) {
    embd_w.assign(logits + static_cast<size_t>(n_vocab) * (n_tokens - 1), logits + static_cast<size_t>(n_vocab) * n_tokens);
    if (mem_per_token == 0) {
        mem_per_token = used_mem / n_tokens;
    }
}

} // namespace legacy_gpt
