#pragma once

// The traits rows the shared kernels read in this generation: the row
// routines as the pure layer defines them (int64 counts, the 8-argument dot
// product), since the public record (ggml_v3_type_traits_t) has the v3
// signatures. Indexed by ggml_v3_type (ggml-v3-kernel-traits.cpp).

#include "ggml-half.h"
#include "ggml-v3.h"

namespace ggml_v3 {

typedef ::ggml_to_float_t   ggml_v3_kernel_to_float_t;
typedef ::ggml_from_float_t ggml_v3_kernel_from_float_t;
typedef ::ggml_vec_dot_t    ggml_v3_kernel_vec_dot_t;

struct ggml_v3_kernel_traits_t {
    ggml_v3_kernel_to_float_t   to_float;
    ggml_v3_kernel_from_float_t from_float;
    ggml_v3_kernel_vec_dot_t    vec_dot;
    enum ggml_v3_type           vec_dot_type;
};

extern const ggml_v3_kernel_traits_t kernel_traits_table[GGML_V3_TYPE_COUNT];

} // namespace ggml_v3
