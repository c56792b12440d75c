#pragma once

// The operation parameters of a v3 node as the offload's launchers read
// them: 32-bit words, a float stored as its bit pattern.

#include "ggml-v3.h"

#include <cstring>

namespace ggml_v3_cuda {

inline float ggml_v3_cuda_param_f32(const struct ggml_v3_tensor * t, const int word) {
    float v;
    memcpy(&v, t->op_params + word, sizeof(float));
    return v;
}

} // namespace ggml_v3_cuda
