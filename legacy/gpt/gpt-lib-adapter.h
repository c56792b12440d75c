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

struct lib_v1 {
    using tensor = ggml_v1_tensor;
    using context = ggml_v1_context;
    using type = ggml_v1_type;
    static constexpr type f32 = GGML_V1_TYPE_F32;
    static constexpr type f16 = GGML_V1_TYPE_F16;
    static constexpr const char * init_name = "ggml_v1_init";
    static size_t tensor_overhead() { return sizeof(ggml_v1_tensor) + GGML_V1_OBJECT_SIZE + 32; }
    static tensor * new_1d(context * c, type t, int64_t n) { return ggml_v1_new_tensor_1d(c, t, static_cast<int>(n)); }
    static tensor * new_2d(context * c, type t, int64_t n0, int64_t n1) {
        return ggml_v1_new_tensor_2d(c, t, static_cast<int>(n0), static_cast<int>(n1));
    }
    static size_t nbytes(const tensor * t) { return ggml_v1_nbytes(t); }
    static float type_sizef(type t) { return ggml_v1_type_sizef(t); }
    static int blck_size(type t) { return ggml_v1_blck_size(t); }
    static context * init(size_t bytes) { return ggml_v1_init({bytes, nullptr}); }
    static void free(context * c) { ggml_v1_free(c); }
};

struct lib_v2 {
    using tensor = ggml_v2_tensor;
    using context = ggml_v2_context;
    using type = ggml_v2_type;
    static constexpr type f32 = GGML_V2_TYPE_F32;
    static constexpr type f16 = GGML_V2_TYPE_F16;
    static constexpr const char * init_name = "ggml_v2_init";
    static size_t tensor_overhead() { return sizeof(ggml_v2_tensor) + GGML_V2_OBJECT_SIZE + 32; }
    static tensor * new_1d(context * c, type t, int64_t n) { return ggml_v2_new_tensor_1d(c, t, n); }
    static tensor * new_2d(context * c, type t, int64_t n0, int64_t n1) { return ggml_v2_new_tensor_2d(c, t, n0, n1); }
    static size_t nbytes(const tensor * t) { return ggml_v2_nbytes(t); }
    static float type_sizef(type t) { return ggml_v2_type_sizef(t); }
    static int blck_size(type t) { return ggml_v2_blck_size(t); }
    // COUNT for a file type the evaluators cannot multiply
    static type weight_type(int32_t ftype) { return v2_weight_type(ftype); }
    static constexpr type no_type = GGML_V2_TYPE_COUNT;
    static context * init(size_t bytes) { return ggml_v2_init({bytes, nullptr, false}); }
    static void free(context * c) { ggml_v2_free(c); }
};

struct lib_v3 {
    using tensor = ggml_v3_tensor;
    using context = ggml_v3_context;
    using type = ggml_v3_type;
    static constexpr type f32 = GGML_V3_TYPE_F32;
    static constexpr type f16 = GGML_V3_TYPE_F16;
    static constexpr const char * init_name = "ggml_v3_init";
    static size_t tensor_overhead() { return ggml_v3_tensor_overhead(); }
    static tensor * new_1d(context * c, type t, int64_t n) { return ggml_v3_new_tensor_1d(c, t, n); }
    static tensor * new_2d(context * c, type t, int64_t n0, int64_t n1) { return ggml_v3_new_tensor_2d(c, t, n0, n1); }
    static size_t nbytes(const tensor * t) { return ggml_v3_nbytes(t); }
    static double type_sizef(type t) { return ggml_v3_type_sizef(t); }
    static int blck_size(type t) { return ggml_v3_blck_size(t); }
    static type weight_type(int32_t ftype) { return v3_weight_type(ftype); }
    static constexpr type no_type = GGML_V3_TYPE_COUNT;
    static context * init(size_t bytes) { return ggml_v3_init({bytes, nullptr, false}); }
    // the device copies of offloaded weights go first
    static void free(context * c) {
        v3_gpu_release(c);
        ggml_v3_free(c);
    }
};

} // namespace legacy_gpt
