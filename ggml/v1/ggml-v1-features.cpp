// Clocks and what the v1 library reports it was built for: fixed at build
// time, never probed; it never had a BLAS path.

#include "ggml-v1-impl.h"

#include "legacy-clock.h"

namespace ggml_v1 {

void time_init() {}

int64_t time_ms() { return legacy::time_ms(); }
int64_t time_us() { return legacy::time_us(); }
int64_t cycles() { return legacy::cycles(); }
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
int cpu_has_blas()      { return 0; }
int cpu_has_sse3()      { return 1; }
int cpu_has_vsx()       { return 0; }

} // namespace ggml_v1
