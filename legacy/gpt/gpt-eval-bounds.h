#pragma once

// The bounds every GPT-family evaluator and loader checks before a graph is
// built: the tensor library stops the process on a view outside the
// key/value memory, a row outside the embedding, or a graph with more nodes
// than it holds, and an unchecked write past a layer's block corrupts the
// next one.

#include "gpt-eval-buffer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace legacy_gpt {

// False, with "%s: cannot evaluate: %s\n", when no model is loaded, the
// batch is empty, n_past is negative, n_past + N exceeds n_positions (what
// the model holds), a token lies outside [0, n_vocab) or n_threads is below
// 1.
bool eval_call_ok(const char * evaluator, bool loaded, int n_threads, int n_past, const std::vector<int> & tokens,
                  int64_t n_positions, int32_t n_vocab);

// Whether the graph of n_layer layers fits. False, with "%s: invalid model
// file '%s' (%d layers need a graph of %lld nodes, more than the %d it
// holds)\n", when it does not: the loaders refuse such a depth.
bool depth_fits(const char * loader, const std::string & fname, int32_t n_layer, const graph_shape & graph);

} // namespace legacy_gpt
