// Clocks, and the build features the first and second generations both
// answer: fixed at build time, never probed. BLAS answers 1 only where the
// generation has the GPU offload and a build compiles it in; without it the
// runtimes keep their threads for large batches. Compiled once per
// generation under its names (ggml/v1v2-core/CMakeLists.txt).

namespace V1V2_NS {

void time_init() {}

int64_t time_ms() { return v1v2::time_ms(); }
int64_t time_us() { return v1v2::time_us(); }
int64_t cycles() { return v1v2::cycles(); }
int64_t cycles_per_ms() { return 1000; }

int cpu_has_avx()       { return 1; }
int cpu_has_avx2()      { return 1; }
int cpu_has_avx512()    { return 0; }
int cpu_has_fma()       { return 1; }
int cpu_has_neon()      { return 0; }
int cpu_has_arm_fma()   { return 0; }
int cpu_has_f16c()      { return 1; }
int cpu_has_fp16_va()   { return 0; }
int cpu_has_wasm_simd() { return 0; }
int cpu_has_sse3()      { return 1; }
int cpu_has_vsx()       { return 0; }

int cpu_has_blas() {
#if V1V2_GEN_OFFLOAD_SEAM
    return offload_built_in() != nullptr;
#else
    return 0;
#endif
}

} // namespace V1V2_NS
