#pragma once

// The frame of a GPT-family evaluation: the work buffer grown by the
// generation's rule and to what the graph needs, in the third generation
// the scratch buffers reserved at their first sizes and grown when a layer
// of this evaluation would not fit them, then the evaluation context over
// the work buffer and its graph.

#include "gpt-eval-buffer.h"

#include "ggml-v1.h"
#include "ggml-v2.h"
#include "ggml-v3.h"

#include <memory>

namespace legacy_gpt {

struct v3_frame_sizes {
    size_t mem_per_token;
    size_t growth_base;                    // the work buffer grows to 1.2 x N x mem_per_token + this
    size_t first_scratch0, first_scratch1; // the sizes of a model's first call
};

struct v3_frame {
    ggml_v3_context * ctx = nullptr;
    ggml_v3_cgraph * graph = nullptr;
};

// Opens the frame of an evaluation of extent e with a graph of shape g
// (layers_in_scratch: the caller's use_scratch). False, after "%s: failed to allocate ..." or
// "%s: cannot evaluate: %s\n", when a buffer cannot be had or the context
// or its graph cannot be made; nothing is then held.
bool open_v3_frame(const char * evaluator, const graph_shape & g, const graph_extent & e, const v3_frame_sizes & sizes,
                   eval_buffer & work, scratch_buffer & scratch0, scratch_buffer & scratch1, v3_frame & frame);

// What an evaluator asks of its frame: its graph and sizes, and the
// family's numbers for the work buffer and the scratch buffers.
struct frame_request {
    const char * evaluator;
    graph_shape shape;
    graph_extent extent;
    size_t mem_per_token;
    size_t growth_base; // the second and third generation's work buffer grows to k x N x mem_per_token + this
    size_t first_scratch0, first_scratch1; // the third generation's sizes at a model's first call
    bool context_message; // a failed context reads "cannot evaluate: no tensor context is free"
};

// The first and second generation's frames: the work buffer grown by the
// generation's rule and to what the graph needs, the context over it, and
// the graph record on the heap (it is large). The first generation caps
// the threads so that its 32-bit compute work area holds them.
template <class Context, class Graph> struct pooled_frame {
    Context * ctx = nullptr;
    std::unique_ptr<Graph> graph;
};

bool open_v1_frame(const frame_request & r, eval_buffer & work, pooled_frame<ggml_v1_context, ggml_v1_cgraph> & f);
bool open_v2_frame(const frame_request & r, eval_buffer & work, pooled_frame<ggml_v2_context, ggml_v2_cgraph> & f);

} // namespace legacy_gpt
