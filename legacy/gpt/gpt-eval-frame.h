#pragma once

// The frame of every third-generation GPT-family evaluation: the work
// buffer grown by the evaluator's rule and to what the graph needs, the
// scratch buffers reserved at their first sizes and grown when a layer of
// this evaluation would not fit them, then the evaluation context over the
// work buffer and its graph.

#include "gpt-eval-buffer.h"

#include "ggml-v3.h"

namespace legacy_gpt {

struct v3_frame_sizes {
    size_t mem_per_token;
    size_t growth_base;                    // the work buffer grows to 1.2 x N x mem_per_token + this
    size_t first_scratch0, first_scratch1; // the sizes of the first call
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

} // namespace legacy_gpt
