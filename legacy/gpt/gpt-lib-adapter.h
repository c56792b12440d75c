#pragma once

// The routines of the three library generations that the loaders use,
// behind one shape, so that one loader serves every generation of a
// family: the tensor constructors, sizes, the weight pool, and the pool
// bytes a tensor header takes (its record, its object and the alignment of
// its data).

#include "gpt-gpu-offload.h"
#include "gpt-weight-types.h"

#include "ggml-v1.h"
#include "ggml-v2.h"
#include "ggml-v3.h"

#include <cstddef>
#include <cstdint>

namespace legacy_gpt {

// What every generation has alike.
#define LEGACY_GPT_LIB_COMMON(g, G)                                                                                    \
    using tensor = ggml_##g##_tensor;                                                                                  \
    using context = ggml_##g##_context;                                                                                \
    using type = ggml_##g##_type;                                                                                      \
    static constexpr type f32 = GGML_##G##_TYPE_F32;                                                                   \
    static constexpr type f16 = GGML_##G##_TYPE_F16;                                                                   \
    static constexpr const char * init_name = "ggml_" #g "_init";                                                      \
    static size_t nbytes(const tensor * t) { return ggml_##g##_nbytes(t); }                                            \
    static auto type_sizef(type t) { return ggml_##g##_type_sizef(t); }                                                \
    static int blck_size(type t) { return ggml_##g##_blck_size(t); }

// What the second and third generation have alike: 64-bit extents, the
// weight type of a file type (no_type for one the evaluators cannot
// multiply), a pool that may leave its data unallocated.
#define LEGACY_GPT_LIB_LATER(g, G)                                                                                     \
    static tensor * new_1d(context * c, type t, int64_t n) { return ggml_##g##_new_tensor_1d(c, t, n); }               \
    static tensor * new_2d(context * c, type t, int64_t n0, int64_t n1) {                                              \
        return ggml_##g##_new_tensor_2d(c, t, n0, n1);                                                                 \
    }                                                                                                                  \
    static type weight_type(int32_t ftype) { return g##_weight_type(ftype); }                                          \
    static constexpr type no_type = GGML_##G##_TYPE_COUNT;                                                             \
    static context * init(size_t bytes) { return ggml_##g##_init({bytes, nullptr, false}); }

struct lib_v1 {
    LEGACY_GPT_LIB_COMMON(v1, V1)
    static size_t tensor_overhead() { return sizeof(ggml_v1_tensor) + GGML_V1_OBJECT_SIZE + 32; }
    static tensor * new_1d(context * c, type t, int64_t n) { return ggml_v1_new_tensor_1d(c, t, static_cast<int>(n)); }
    static tensor * new_2d(context * c, type t, int64_t n0, int64_t n1) {
        return ggml_v1_new_tensor_2d(c, t, static_cast<int>(n0), static_cast<int>(n1));
    }
    static context * init(size_t bytes) { return ggml_v1_init({bytes, nullptr}); }
    static void free(context * c) { ggml_v1_free(c); }
};

struct lib_v2 {
    LEGACY_GPT_LIB_COMMON(v2, V2)
    LEGACY_GPT_LIB_LATER(v2, V2)
    static size_t tensor_overhead() { return sizeof(ggml_v2_tensor) + GGML_V2_OBJECT_SIZE + 32; }
    static void free(context * c) { ggml_v2_free(c); }
};

struct lib_v3 {
    LEGACY_GPT_LIB_COMMON(v3, V3)
    LEGACY_GPT_LIB_LATER(v3, V3)
    static size_t tensor_overhead() { return ggml_v3_tensor_overhead(); }
    // the device copies of offloaded weights go first
    static void free(context * c) {
        v3_gpu_release(c);
        ggml_v3_free(c);
    }
};

#undef LEGACY_GPT_LIB_LATER
#undef LEGACY_GPT_LIB_COMMON

} // namespace legacy_gpt
