#pragma once

// The bounds every GPT-family evaluator checks before it builds a graph:
// the tensor library stops the process on a view outside the key/value
// memory or a row outside the embedding, and an unchecked write past a
// layer's block corrupts the next one.

#include <cstdint>
#include <vector>

namespace legacy_gpt {

// False, with "%s: cannot evaluate: %s\n", when the batch is empty, n_past
// is negative, n_past + N exceeds n_positions (what the model holds) or a
// token lies outside [0, n_vocab).
bool eval_call_ok(const char * evaluator, int n_past, const std::vector<int> & tokens, int64_t n_positions,
                  int32_t n_vocab);

} // namespace legacy_gpt
