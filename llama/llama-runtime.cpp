// Library-wide set-up and what the build supports.

#include "llama-impl.h"

#include <string>

// Thin C entry points over ggml for process-wide set-up and teardown, the clock, and questions
// about build and processor features. llama_backend_init starts the ggml timer before it creates
// its first context, and llama_backend_free releases the quantization data. Apart from the static
// text in llama_print_system_info, no state is kept here.
void llama_backend_init(void) {
    ggml_time_init();

    // the first context fills the half-precision tables
    struct ggml_init_params params = {0, nullptr, false};
    struct ggml_context * ctx = ggml_init(params);
    ggml_free(ctx);
}

void llama_numa_init(enum ggml_numa_strategy numa) {
    if (numa != GGML_NUMA_STRATEGY_DISABLED) {
        ggml_numa_init(numa);
    }
}

void llama_backend_free(void) {
    ggml_quantize_free();
}

int64_t llama_time_us(void) {
    return ggml_time_us();
}

size_t llama_max_devices(void) {
    return LLAMA_MAX_DEVICES;
}

bool llama_supports_mmap(void) {
    return true;
}

bool llama_supports_mlock(void) {
    return true;
}

bool llama_supports_gpu_offload(void) {
    return true;
}

const char * llama_print_system_info(void) {
    return ggml_guard("", LLAMA_NS::llama_failure(__func__), [&]() -> const char * {
        // Static, so the returned pointer stays valid after the call; the next call rewrites the
        // same string, so a caller who needs the old text must copy it.
        static std::string s;
        // Without this reset a second call would append the whole list again.
        s = "";
        // Every entry brings its own separator, as in "AVX = 1 | ", so the text also ends with
        // one.
        s += "AVX = " + std::to_string(ggml_cpu_has_avx()) + " | ";
        s += "AVX_VNNI = " + std::to_string(ggml_cpu_has_avx_vnni()) + " | ";
        s += "AVX2 = " + std::to_string(ggml_cpu_has_avx2()) + " | ";
        s += "AVX512 = " + std::to_string(ggml_cpu_has_avx512()) + " | ";
        s += "AVX512_VBMI = " + std::to_string(ggml_cpu_has_avx512_vbmi()) + " | ";
        s += "AVX512_VNNI = " + std::to_string(ggml_cpu_has_avx512_vnni()) + " | ";
        s += "FMA = " + std::to_string(ggml_cpu_has_fma()) + " | ";
        s += "NEON = " + std::to_string(ggml_cpu_has_neon()) + " | ";
        s += "ARM_FMA = " + std::to_string(ggml_cpu_has_arm_fma()) + " | ";
        s += "F16C = " + std::to_string(ggml_cpu_has_f16c()) + " | ";
        s += "FP16_VA = " + std::to_string(ggml_cpu_has_fp16_va()) + " | ";
        s += "WASM_SIMD = " + std::to_string(ggml_cpu_has_wasm_simd()) + " | ";
        s += "BLAS = " + std::to_string(ggml_cpu_has_blas()) + " | ";
        s += "SSE3 = " + std::to_string(ggml_cpu_has_sse3()) + " | ";
        s += "SSSE3 = " + std::to_string(ggml_cpu_has_ssse3()) + " | ";
        s += "VSX = " + std::to_string(ggml_cpu_has_vsx()) + " | ";
        s += "MATMUL_INT8 = " + std::to_string(ggml_cpu_has_matmul_int8()) + " | ";
        return s.c_str();
    });
}
