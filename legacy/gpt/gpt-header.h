#pragma once

// Validation of a GPT-family file header before any field is used to size
// or index anything: each family lists its fields with the range a model
// can have, and the checks print the first field outside it. The second-
// and third-generation file type split lives here too.

#include <cstdint>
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

// A second- or third-generation file type holds the quantization version
// times 1000 plus the type of the weight matrices.
struct split_ftype {
    int32_t qntvr;
    int32_t type;
};

inline split_ftype split_file_type(int32_t ftype) { return {ftype / 1000, ftype % 1000}; }

} // namespace legacy_gpt
