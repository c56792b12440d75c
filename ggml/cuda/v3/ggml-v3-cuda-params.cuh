#pragma once

// What the offload's launchers read of a v3 node besides its data: the
// operation parameters (32-bit words, a float stored as its bit pattern),
// and the layout in which an operand's data reaches them.

#include "ggml-v3.h"

#include <cstring>

namespace ggml_v3_cuda {

inline float ggml_v3_cuda_param_f32(const struct ggml_v3_tensor * t, const int word) {
    float v;
    memcpy(&v, t->op_params + word, sizeof(float));
    return v;
}

// The record of `t` with the strides its data has at the launcher: a tensor
// placed on the GPU keeps its own; one that lives on the host reaches the
// launcher as ggml_v3_cuda_op_flatten stages it, dense (a host result is
// likewise written dense, then copied back).
inline struct ggml_v3_tensor ggml_v3_cuda_launch_layout(const struct ggml_v3_tensor * t) {
    struct ggml_v3_tensor r = *t;
    if (t->backend != GGML_V3_BACKEND_GPU && t->backend != GGML_V3_BACKEND_GPU_SPLIT) {
        r.nb[0] = ggml_v3_type_size(t->type);
        r.nb[1] = r.nb[0] * (t->ne[0] / ggml_v3_blck_size(t->type));
        r.nb[2] = r.nb[1] * t->ne[1];
        r.nb[3] = r.nb[2] * t->ne[2];
    }
    return r;
}

} // namespace ggml_v3_cuda
