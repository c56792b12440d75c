#pragma once

// What the LoRA tests of both generations share: the list of weights an
// adapter merges, the comparison of float32 outputs, the cases of the merge
// tables, the check of a merged model's weights and the bad adapters both
// refuse alike. A generation's tensors come as (name, tensor) pairs, read
// through its own byte-size and dequantize functions.

#include "legacy-llama-test-util.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <map>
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

// Every weight's bytes by name.
template <typename Tensors, typename Nbytes>
std::map<std::string, std::string> weight_bytes(const Tensors & tensors, Nbytes nbytes) {
    std::map<std::string, std::string> out;
    for (const auto & [name, t] : tensors) {
        out[name] = std::string((const char *) t->data, nbytes(t));
    }
    return out;
}

// After a merge: the weights the adapter names equal numpy's (the files
// want_prefix + name) within 1e-5, the others keep their bytes.
template <typename Tensors, typename Nbytes, typename Floats>
void expect_merged_weights(const Tensors & tensors, const std::map<std::string, std::string> & before,
                           const std::set<std::string> & merged, const std::string & want_prefix, Nbytes nbytes,
                           Floats as_floats) {
    for (const auto & [name, t] : tensors) {
        SCOPED_TRACE(name);
        if (merged.count(name) == 0) {
            EXPECT_TRUE(before.at(name) == std::string((const char *) t->data, nbytes(t)));
            continue;
        }
        EXPECT_LE(worst_difference(as_floats(t), read_floats(want_prefix + name)), 1e-5);
    }
}

struct lora_bad_case {
    const char * file;
    const char * base;    // null: the model's own weights
    const char * message; // expected in the log
};

// The bad adapters both generations refuse with the same reason, and then
// the generation's own (`more`).
inline std::vector<lora_bad_case> shared_bad_adapters(std::vector<lora_bad_case> more) {
    std::vector<lora_bad_case> cases = {
        { "bad-magic.ggla", nullptr, "bad file magic" },
        { "bad-version.ggla", nullptr, "unsupported file version" },
        { "bad-rank-zero.ggla", nullptr, "r = 0 is not a positive rank" },
        { "bad-rank-negative.ggla", nullptr, "r = -4 is not a positive rank" },
        { "bad-three-dims.ggla", nullptr, "unsupported tensor dimension 3" },
        { "bad-name-empty.ggla", nullptr, "tensor name length 0" },
        { "bad-name-too-long.ggla", nullptr, "tensor name length 1025" },
        { "bad-not-lora.ggla", nullptr, "is not a lora tensor" },
        { "bad-unknown-weight.ggla", nullptr, "unknown tensor 'layers.9.attention.wv.weight.loraA' in lora adapter" },
        { "bad-type-7.ggla", nullptr, "invalid tensor data type '7'" },
        { "bad-rank-mismatch.ggla", nullptr, "differ in rank (4 and 2)" },
        { "bad-shape-mismatch.ggla", nullptr, "incompatible tensor dimensions (64 and 32)" },
        { "bad-data-cut.ggla", nullptr, "data is out of bounds" },
        { "bad-header-cut.ggla", nullptr, "ends inside a record header" },
        { "bad-extent-zero.ggla", nullptr, "has extents 0 x 64" },
        { "missing.ggla", nullptr, "failed to open" },
    };
    cases.insert(cases.end(), more.begin(), more.end());
    return cases;
}

} // namespace legacy_llama_test
