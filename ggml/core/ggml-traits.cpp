// Type queries: the columns of the generation's traits table
// (type_traits_table, one table per generation).

#include "ggml-impl.h"

using namespace GGML_NS;

extern "C" {

const char * ggml_type_name(enum ggml_type type) {
    return type_traits_table[type].type_name;
}

int ggml_blck_size(enum ggml_type type) {
    return type_traits_table[type].blck_size;
}

size_t ggml_type_size(enum ggml_type type) {
    return type_traits_table[type].type_size;
}

// Average bytes per element, fractional for block formats: q4_0 gives 18 / 32 = 0.5625.
double ggml_type_sizef(enum ggml_type type) {
    return ((double) type_traits_table[type].type_size) / type_traits_table[type].blck_size;
}

// ne should be a whole number of blocks, as the division truncates. Multiplying first keeps the
// result exact: for 64 elements of q4_0, 18 * 64 / 32 = 36 bytes.
size_t ggml_row_size(enum ggml_type type, int64_t ne) {
    return ggml_type_size(type) * ne / ggml_blck_size(type);
}

bool ggml_is_quantized(enum ggml_type type) {
    return type_traits_table[type].is_quantized;
}

// Returns a copy of the row, so changes made by the caller do not reach the table.
ggml_type_traits_t ggml_internal_get_type_traits(enum ggml_type type) {
    GGML_ASSERT(type < GGML_TYPE_COUNT);
    return type_traits_table[type];
}

} // extern "C"
