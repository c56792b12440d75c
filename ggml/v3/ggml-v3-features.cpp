// What the v3 library reports it was built for: fixed when the library is
// built, never probed. blas, cublas and gpublas answer 1 only in a build
// with the GPU offload (GGML_V3_USE_CUBLAS); a CPU-only build answers 0, so
// that a GPU main device is never chosen for the v3 runtimes and large
// batches keep their threads.

#include "ggml-v3.h"

extern "C" {

int ggml_v3_cpu_has_avx(void)         { return 1; }
int ggml_v3_cpu_has_avx_vnni(void)    { return 0; }
int ggml_v3_cpu_has_avx2(void)        { return 1; }
int ggml_v3_cpu_has_avx512(void)      { return 0; }
int ggml_v3_cpu_has_avx512_vbmi(void) { return 0; }
int ggml_v3_cpu_has_avx512_vnni(void) { return 0; }
int ggml_v3_cpu_has_fma(void)         { return 1; }
int ggml_v3_cpu_has_neon(void)        { return 0; }
int ggml_v3_cpu_has_arm_fma(void)     { return 0; }
int ggml_v3_cpu_has_metal(void)       { return 0; }
int ggml_v3_cpu_has_f16c(void)        { return 1; }
int ggml_v3_cpu_has_fp16_va(void)     { return 0; }
int ggml_v3_cpu_has_wasm_simd(void)   { return 0; }
#if defined(GGML_V3_USE_CUBLAS)
int ggml_v3_cpu_has_blas(void)        { return 1; }
int ggml_v3_cpu_has_cublas(void)      { return 1; }
#else
int ggml_v3_cpu_has_blas(void)        { return 0; }
int ggml_v3_cpu_has_cublas(void)      { return 0; }
#endif
int ggml_v3_cpu_has_clblast(void)     { return 0; }
int ggml_v3_cpu_has_gpublas(void)     { return ggml_v3_cpu_has_cublas() || ggml_v3_cpu_has_clblast(); }
int ggml_v3_cpu_has_sse3(void)        { return 1; }
int ggml_v3_cpu_has_ssse3(void)       { return 1; }
int ggml_v3_cpu_has_vsx(void)         { return 0; }

} // extern "C"
