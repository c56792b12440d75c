// The one-line reports of the tensor libraries' build features that both
// RWKV runtimes export.

#include "ggml-guard.h"
#include <string>

#include "ggml-v2.h"
#include "ggml-v3.h"
#include "rwkv.h"

namespace {

// Builds one line of text from a table that pairs labels with query functions. Each exported
// function passes its own table, separator and static string to render, which asks every query
// again and returns a pointer into that string. A caller must therefore be done with the text, or
// have copied it, before the same function runs again; the other function's text is not touched.
struct feature {
    const char * label;
    int (*query)(void);
};

// One process-wide text per runtime, rebuilt by every call.
const char * render(std::string & text, const feature * features, size_t n, const char * separator) {
    text.clear();
    for (size_t i = 0; i < n; i++) {
        text += features[i].label;
        text += std::to_string(features[i].query());
        // The separator follows the last entry too: values 1 and 0 for "AVX=" and "AVX2=" with a
        // space give "AVX=1 AVX2=0 ", ending in a space.
        text += separator;
    }
    return text.c_str();
}

}  // namespace

extern "C" const char * rwkv_get_system_info_string(void) {
    return ggml_guard("", ggml_guard_to_stderr(__func__), [&]() -> const char * {
        // Static because the returned pointer must stay valid after the call; a local string would
        // be destroyed on return.
        static std::string text;
        static const feature features[] = {
            { "AVX=", ggml_v3_cpu_has_avx },         { "AVX2=", ggml_v3_cpu_has_avx2 },
            { "AVX512=", ggml_v3_cpu_has_avx512 },   { "FMA=", ggml_v3_cpu_has_fma },
            { "NEON=", ggml_v3_cpu_has_neon },       { "ARM_FMA=", ggml_v3_cpu_has_arm_fma },
            { "F16C=", ggml_v3_cpu_has_f16c },       { "FP16_VA=", ggml_v3_cpu_has_fp16_va },
            { "WASM_SIMD=", ggml_v3_cpu_has_wasm_simd }, { "BLAS=", ggml_v3_cpu_has_blas },
            { "SSE3=", ggml_v3_cpu_has_sse3 },       { "VSX=", ggml_v3_cpu_has_vsx },
        };
        return render(text, features, sizeof(features) / sizeof(features[0]), " ");
    });
}


extern "C" const char * rwkv_v2_get_system_info_string(void) {
    return ggml_guard("", ggml_guard_to_stderr(__func__), [&]() -> const char * {
        static std::string text;
        static const feature features[] = {
            { "AVX = ", ggml_v2_cpu_has_avx },         { "AVX2 = ", ggml_v2_cpu_has_avx2 },
            { "AVX512 = ", ggml_v2_cpu_has_avx512 },   { "FMA = ", ggml_v2_cpu_has_fma },
            { "NEON = ", ggml_v2_cpu_has_neon },       { "ARM_FMA = ", ggml_v2_cpu_has_arm_fma },
            { "F16C = ", ggml_v2_cpu_has_f16c },       { "FP16_VA = ", ggml_v2_cpu_has_fp16_va },
            { "WASM_SIMD = ", ggml_v2_cpu_has_wasm_simd }, { "BLAS = ", ggml_v2_cpu_has_blas },
            { "SSE3 = ", ggml_v2_cpu_has_sse3 },       { "VSX = ", ggml_v2_cpu_has_vsx },
        };
        // Same layout with wider spacing, so entries read "AVX = 1 | AVX2 = 0 | ".
        return render(text, features, sizeof(features) / sizeof(features[0]), " | ");
    });
}
