#pragma once

// The second generation's block records as its twins' device code reads
// them (ggml-quants-blocks.h): q4_0, q4_1 and q8_0 with float scales, and
// the 16-value q4_2 and q4_3 of the shuffled layout. Both layouts use the
// same records (they differ in which values a quant byte holds, not in the
// record); their q5_0 and q5_1 are the current library's
// (ggml-cuda-blocks.cuh).

#include "common.cuh"

#include "ggml-quants-blocks.h"

namespace ggml_v2_cuda {

using block_q4_0 = ggml_blocks::v2::block_q4_0;
using block_q4_1 = ggml_blocks::v2::block_q4_1;
using block_q4_2 = ggml_blocks::v2::block_q4_2<half>;
using block_q4_3 = ggml_blocks::v2::block_q4_3<half>;
using block_q8_0 = ggml_blocks::v2::block_q8_0;
static_assert(ggml_blocks::block_sizes<half>::checked, "block sizes");

} // namespace ggml_v2_cuda
