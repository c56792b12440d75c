// The weight types the GPT-family evaluators of the second and third
// generation can multiply.

#include "gpt-weight-types.h"

namespace legacy_gpt {

ggml_v2_type v2_weight_type(int32_t ftype) {
    const ggml_v2_type t = ggml_v2_ftype_to_ggml_v2_type(ftype);
    if (t != GGML_V2_TYPE_COUNT && ggml_v2_is_quantized(t) && GetQuantsUnshuffled() != 0 &&
        ggml_v2_internal_get_quantize_fn(t).vec_dot == nullptr) {
        return GGML_V2_TYPE_COUNT;
    }
    return t;
}

ggml_v3_type v3_weight_type(int32_t ftype) {
    const ggml_v3_type t = ggml_v3_ftype_to_ggml_v3_type(ftype);
    if (t == GGML_V3_TYPE_COUNT) {
        return t;
    }
    const ggml_v3_type_traits_t traits = ggml_v3_internal_get_type_traits(t);
    return traits.is_quantized && (traits.to_float == nullptr || traits.vec_dot == nullptr) ? GGML_V3_TYPE_COUNT : t;
}

} // namespace legacy_gpt
