#pragma once

// The second generation's block records whose scales are floats: q4_0,
// q4_1 and q8_0 hold the same bytes in both layouts (the layouts differ in
// which values a quant byte holds, not in the record). Its q5_0 and q5_1
// records are the current library's (ggml-cuda-blocks.cuh).

#include "common.cuh"

#include <cstdint>

namespace ggml_v2_cuda {

struct block_q4_0 {
    float d;
    uint8_t qs[16];
};
static_assert(sizeof(block_q4_0) == 20, "wrong v2 q4_0 block size");

struct block_q4_1 {
    float d;
    float m;
    uint8_t qs[16];
};
static_assert(sizeof(block_q4_1) == 24, "wrong v2 q4_1 block size");

struct block_q8_0 {
    float d;
    int8_t qs[32];
};
static_assert(sizeof(block_q8_0) == 36, "wrong v2 q8_0 block size");

} // namespace ggml_v2_cuda
