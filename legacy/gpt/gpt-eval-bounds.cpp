// The call and depth bounds of the GPT-family evaluators.

#include "gpt-eval-bounds.h"

#include <cstdio>

namespace legacy_gpt {

namespace {

// Arguments are vetted here before any graph is built: call_fault returns the text of the first
// rule broken, or null when all hold, and eval_call_ok prints that text and turns it into a bool.
// depth_fits is separate and needs only a layer count and the graph's shape, so a loader can use
// it before any batch exists.
const char * call_fault(bool loaded, int n_threads, int n_past, const std::vector<int> & tokens, int64_t n_positions,
                        int32_t n_vocab) {
    if (!loaded) {
        return "no model is loaded";
    }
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
    if (n_threads < 1) {
        return "n_threads must be at least 1";
    }
    return nullptr;
}

} // namespace

bool eval_call_ok(const char * evaluator, bool loaded, int n_threads, int n_past, const std::vector<int> & tokens,
                  int64_t n_positions, int32_t n_vocab) {
    const char * fault = call_fault(loaded, n_threads, n_past, tokens, n_positions, n_vocab);
    if (fault != nullptr) {
        fprintf(stderr, "%s: cannot evaluate: %s\n", evaluator, fault);
        return false;
    }
    return true;
}

bool depth_fits(const char * loader, const std::string & fname, int32_t n_layer, const graph_shape & graph) {
    // The node count grows linearly with depth and is summed in 64 bits. With fixed 10, per_layer
    // 20 and capacity 100, four layers need 90 and fit, five need 110 and are refused; a total
    // equal to the capacity passes.
    const int64_t total = graph.fixed + static_cast<int64_t>(n_layer) * graph.per_layer;
    if (total > graph.capacity) {
        fprintf(stderr,
                "%s: invalid model file '%s' (%d layers need a graph of %lld nodes, more than the %d it holds)\n",
                loader, fname.c_str(), n_layer, static_cast<long long>(total), graph.capacity);
        return false;
    }
    return true;
}

} // namespace legacy_gpt
