#pragma once

// The weight type a second- or third-generation file type names, as far as
// the evaluators can multiply it: the generation's type, or its COUNT for a
// file type that names none (which the loaders refuse with their "bad ftype
// value" message). The third generation's iq2 types have sizes but no
// routines; the second generation's Q4_2 and Q4_3 have routines in the
// legacy block order only, which the caller picks before a load
// (SetQuantsUnshuffled).

#include "ggml-v2.h"
#include "ggml-v3.h"

#include <cstdint>

namespace legacy_gpt {

ggml_v2_type v2_weight_type(int32_t ftype);

ggml_v3_type v3_weight_type(int32_t ftype);

} // namespace legacy_gpt
