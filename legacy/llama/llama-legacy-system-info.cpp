/*
 * Builds a single line of text by calling fourteen probe functions in turn and appending each
 * result after its label.
 */
#include "llama-legacy-system-info.h"

namespace legacy_llama {

void system_info(std::string & out, const std::array<feature_probe, 14> & probes) {
    static const char * const labels[14] = { "AVX = ",     "AVX2 = ",    "AVX512 = ",  "AVX512_VBMI = ",
                                             "AVX512_VNNI = ", "FMA = ", "NEON = ",    "ARM_FMA = ",
                                             "F16C = ",    "FP16_VA = ", "WASM_SIMD = ", "BLAS = ",
                                             "SSE3 = ",    "VSX = " };
    out.clear();
    // Labels and probes are paired by index alone; a first probe returning 1 gives "AVX = 1 | ".
    for (size_t i = 0; i < probes.size(); ++i) {
        out += labels[i];
        out += std::to_string(probes[i]());
        out += " | ";
    }
}

} // namespace legacy_llama
