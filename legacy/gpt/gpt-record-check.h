#pragma once

// The checks every GPT-family loader makes of one tensor record against the
// tensor its name maps to, in their order: the name is known, the element
// count, the shape (a transposed matrix may ask for a retry with another
// reading of the file), the record's type, and the byte size (which the
// GPT-NeoX loaders answer with a retry). The loaders differ only in the
// wording of two messages, in which failures retry, and in their type
// numbering, all given by their rules.

#include "gpt-container.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace legacy_gpt {

// What the loader created for a name.
struct expected_tensor {
    int64_t ne0 = 0;
    int64_t ne1 = 0;
    int64_t nelements = 0;
    size_t nbytes = 0;
    int64_t blck_size = 1; // values per block of the tensor's type
};

// How a loader words the shape message: "[%d, %d]" for both, "[%ld, %ld]"
// for the record's, or "[%5d, %5d]" for both.
enum class shape_wording { plain, wide, padded };

struct loader_rules {
    const char * name; // leads every message
    shape_wording shape;
    bool retry_transposed; // a swapped matrix of a listed name asks for a retry
    bool retry_byte_size;  // a byte-size mismatch asks for a retry
    bool shape_first;      // shape before count, with the count message that gives both counts
    // Bytes per block of a record type of the loader's numbering; false for
    // a number outside it.
    bool (*record_type_size)(int32_t type, size_t & bytes_per_block);
};

enum class record_check { ok, failed, retry };

// Checks record against expected (null when no tensor has the record's
// name). Failures print their message on standard error; a retry prints its
// notice on standard output. The loader releases its weight context on
// retry.
record_check check_record(const loader_rules & rules, const tensor_record & record, const expected_tensor * expected);

} // namespace legacy_gpt

// Whether a tensor of this name may be stored transposed in an older or
// newer layout of its family: the GPT-J attention and fc_in matrices and
// the GPT-2 matrices, by plain substring tests.
bool should_transpose_layer(const std::string & name);
