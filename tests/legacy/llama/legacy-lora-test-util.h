#pragma once

// What the LoRA tests of both generations share: the list of weights an
// adapter merges, the comparison of float32 outputs and the cases of the
// merge tables.

#include "legacy-llama-test-util.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace legacy_llama_test {

// The weight names of a "<adapter>.merged" file, one a line.
inline std::set<std::string> merged_names(const std::string & path) {
    std::set<std::string> out;
    std::istringstream in(read_text(path));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) {
            out.insert(line);
        }
    }
    return out;
}

// The largest absolute difference; infinite when the lengths differ.
inline double worst_difference(const std::vector<float> & got, const std::vector<float> & want) {
    if (got.size() != want.size()) {
        return INFINITY;
    }
    double worst = 0;
    for (size_t i = 0; i < got.size(); i++) {
        worst = std::max(worst, (double) std::fabs(got[i] - want[i]));
    }
    return worst;
}

struct lora_merge_case {
    const char * adapter;
    const char * model;
    const char * base;     // null: the model's own weights
    const char * expected; // infix of the expectation files
    bool         warns;    // the quantized-model warning
};

} // namespace legacy_llama_test
