// Clocks and what the v2 library reports it was built for: fixed at build
// time, never probed. blas, cublas and gpublas answer 1 only when the GPU
// offload is compiled in; without it they answer 0, so the v2 runtimes keep
// their threads for large batches.

#include "ggml-v2-impl.h"

#include "legacy-clock.h"

namespace ggml_v2 {

void time_init() {}

int64_t time_ms() { return legacy::time_ms(); }
int64_t time_us() { return legacy::time_us(); }
int64_t cycles() { return legacy::cycles(); }
int64_t cycles_per_ms() { return 1000; }


int cpu_has_avx()         { return 1; }
int cpu_has_avx2()        { return 1; }
int cpu_has_avx512()      { return 0; }
int cpu_has_avx512_vbmi() { return 0; }
int cpu_has_avx512_vnni() { return 0; }
int cpu_has_fma()         { return 1; }
int cpu_has_neon()        { return 0; }
int cpu_has_arm_fma()     { return 0; }
int cpu_has_f16c()        { return 1; }
int cpu_has_fp16_va()     { return 0; }
int cpu_has_wasm_simd()   { return 0; }
int cpu_has_blas()        { return offload_built_in() != nullptr; }
int cpu_has_cublas()      { return offload_built_in() != nullptr; }
int cpu_has_clblast()     { return 0; }
int cpu_has_gpublas()     { return cpu_has_cublas() || cpu_has_clblast(); }
int cpu_has_sse3()        { return 1; }
int cpu_has_vsx()         { return 0; }

} // namespace ggml_v2
