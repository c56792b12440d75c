#pragma once

// The tensor constructors of the three library generations behind one
// shape, so that the loaders of a family create their tensors with one
// routine for every generation, and the pool bytes a tensor header takes
// (its record, its object and the alignment of its data).

#include "ggml-v1.h"
#include "ggml-v2.h"
#include "ggml-v3.h"

#include <cstddef>
#include <cstdint>

namespace legacy_gpt {

struct lib_v1 {
    using tensor = ggml_v1_tensor;
    using context = ggml_v1_context;
    using type = ggml_v1_type;
    static constexpr type f32 = GGML_V1_TYPE_F32;
    static size_t tensor_overhead() { return sizeof(ggml_v1_tensor) + GGML_V1_OBJECT_SIZE + 32; }
    static tensor * new_1d(context * c, type t, int64_t n) { return ggml_v1_new_tensor_1d(c, t, static_cast<int>(n)); }
    static tensor * new_2d(context * c, type t, int64_t n0, int64_t n1) {
        return ggml_v1_new_tensor_2d(c, t, static_cast<int>(n0), static_cast<int>(n1));
    }
};

struct lib_v2 {
    using tensor = ggml_v2_tensor;
    using context = ggml_v2_context;
    using type = ggml_v2_type;
    static constexpr type f32 = GGML_V2_TYPE_F32;
    static size_t tensor_overhead() { return sizeof(ggml_v2_tensor) + GGML_V2_OBJECT_SIZE + 32; }
    static tensor * new_1d(context * c, type t, int64_t n) { return ggml_v2_new_tensor_1d(c, t, n); }
    static tensor * new_2d(context * c, type t, int64_t n0, int64_t n1) { return ggml_v2_new_tensor_2d(c, t, n0, n1); }
};

struct lib_v3 {
    using tensor = ggml_v3_tensor;
    using context = ggml_v3_context;
    using type = ggml_v3_type;
    static constexpr type f32 = GGML_V3_TYPE_F32;
    static size_t tensor_overhead() { return ggml_v3_tensor_overhead(); }
    static tensor * new_1d(context * c, type t, int64_t n) { return ggml_v3_new_tensor_1d(c, t, n); }
    static tensor * new_2d(context * c, type t, int64_t n0, int64_t n1) { return ggml_v3_new_tensor_2d(c, t, n0, n1); }
};

} // namespace legacy_gpt
