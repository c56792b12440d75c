#pragma once

// Validation of a GPT-family file header before any field is used to size
// or index anything: each family lists its fields with the range a model
// can have, and the checks print the first field outside it. The second-
// and third-generation file type split lives here too.

#include "gpt-container.h"
#include "gpt-eval-bounds.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace legacy_gpt {

struct header_range {
    const char * name;
    int32_t value;
    int32_t min; // inclusive
    int32_t max; // inclusive
};

// False, with "%s: invalid model file '%s' (%s = %d is outside %d to %d)\n",
// at the first field outside its range.
bool check_header_ranges(const char * loader, const std::string & fname, const header_range * ranges, int n_ranges);

// Prints "%s: loading model from '%s'" and the greeting's tail, opens
// fname, checks its magic and reads the header's n_fields fields. False
// after the message.
bool open_with_header(container_file & file, const char * loader, const std::string & fname, const char * tail,
                      int32_t * fields, int n_fields);

// The checks of a header read into its record, in order: every range, then
// fault() (called once the ranges hold; the reason the model is invalid, or
// null), then the depth the evaluator's graph can hold. False after the
// first message.
template <class Fault>
bool header_fits(const char * loader, const std::string & fname, const header_range * ranges, int n_ranges,
                 Fault && fault, int32_t n_layer, const graph_shape & graph) {
    if (!check_header_ranges(loader, fname, ranges, n_ranges)) {
        return false;
    }
    if (const char * reason = fault()) {
        fprintf(stderr, "%s: invalid model file '%s' (%s)\n", loader, fname.c_str(), reason);
        return false;
    }
    return depth_fits(loader, fname, n_layer, graph);
}

// A second- or third-generation file type holds the quantization version
// times 1000 plus the type of the weight matrices.
struct split_ftype {
    int32_t qntvr;
    int32_t type;
};

inline split_ftype split_file_type(int32_t ftype) { return {ftype / 1000, ftype % 1000}; }

} // namespace legacy_gpt
