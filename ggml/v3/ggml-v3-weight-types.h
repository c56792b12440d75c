#pragma once

// The block types a third-generation weight comes in: the four-, five- and
// eight-bit blocks and the k-quants. q8_1 and q8_K are only the activations'
// partners, and the iq2 lattice types have no routines in this generation.
// Both the model files' reader and the GPU offload's integer kernels take
// exactly these.

#include "ggml-v3.h"

namespace ggml_v3 {

inline bool is_weight_block_type(enum ggml_v3_type type) {
    switch (type) {
        case GGML_V3_TYPE_Q4_0:
        case GGML_V3_TYPE_Q4_1:
        case GGML_V3_TYPE_Q5_0:
        case GGML_V3_TYPE_Q5_1:
        case GGML_V3_TYPE_Q8_0:
        case GGML_V3_TYPE_Q2_K:
        case GGML_V3_TYPE_Q3_K:
        case GGML_V3_TYPE_Q4_K:
        case GGML_V3_TYPE_Q5_K:
        case GGML_V3_TYPE_Q6_K:
            return true;
        default:
            return false;
    }
}

} // namespace ggml_v3
