// The call bounds of the GPT-family evaluators.

#include "gpt-eval-bounds.h"

#include <cstdio>

namespace legacy_gpt {

namespace {

const char * call_fault(int n_past, const std::vector<int> & tokens, int64_t n_positions, int32_t n_vocab) {
    if (tokens.empty()) {
        return "the batch holds no tokens";
    }
    if (n_past < 0) {
        return "n_past is negative";
    }
    if (static_cast<int64_t>(n_past) + static_cast<int64_t>(tokens.size()) > n_positions) {
        return "n_past + the batch exceeds the positions the model holds";
    }
    for (int t : tokens) {
        if (t < 0 || t >= n_vocab) {
            return "a token id lies outside the vocabulary";
        }
    }
    return nullptr;
}

} // namespace

bool eval_call_ok(const char * evaluator, int n_past, const std::vector<int> & tokens, int64_t n_positions,
                  int32_t n_vocab) {
    const char * fault = call_fault(n_past, tokens, n_positions, n_vocab);
    if (fault != nullptr) {
        fprintf(stderr, "%s: cannot evaluate: %s\n", evaluator, fault);
        return false;
    }
    return true;
}

} // namespace legacy_gpt
