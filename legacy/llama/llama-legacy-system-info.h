#pragma once

// The build summary both legacy LLaMA generations print: fourteen
// processor features in a fixed order, each "LABEL = d | ".

#include <array>
#include <string>

namespace legacy_llama {

using feature_probe = int (*)(void);

// The generation's probes in the order AVX, AVX2, AVX512, AVX512_VBMI,
// AVX512_VNNI, FMA, NEON, ARM_FMA, F16C, FP16_VA, WASM_SIMD, BLAS, SSE3,
// VSX; out is emptied first.
void system_info(std::string & out, const std::array<feature_probe, 14> & probes);

} // namespace legacy_llama
