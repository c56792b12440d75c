// What only the current generation reports: the status texts, GUID
// comparison and the table of features this build was made for.

#include "ggml-impl.h"

extern "C" {

const char * ggml_status_to_string(enum ggml_status status) {
    switch (status) {
        case GGML_STATUS_ALLOC_FAILED: return "GGML status: error (failed to allocate memory)";
        case GGML_STATUS_FAILED:       return "GGML status: error (operation failed)";
        case GGML_STATUS_SUCCESS:      return "GGML status: success";
        case GGML_STATUS_ABORTED:      return "GGML status: warning (operation aborted)";
    }
    return "GGML status: unknown";
}

bool ggml_guid_matches(const uint8_t * guid_a, const uint8_t * guid_b) {
    return memcmp(guid_a, guid_b, 16) == 0;
}

// What the library was built for, not what the processor has.
int ggml_cpu_has_avx(void)         { return 1; }
int ggml_cpu_has_avx_vnni(void)    { return 0; }
int ggml_cpu_has_avx2(void)        { return 1; }
int ggml_cpu_has_avx512(void)      { return 0; }
int ggml_cpu_has_avx512_vbmi(void) { return 0; }
int ggml_cpu_has_avx512_vnni(void) { return 0; }
int ggml_cpu_has_fma(void)         { return 1; }
int ggml_cpu_has_neon(void)        { return 0; }
int ggml_cpu_has_arm_fma(void)     { return 0; }
int ggml_cpu_has_metal(void)       { return 0; }
int ggml_cpu_has_f16c(void)        { return 1; }
int ggml_cpu_has_fp16_va(void)     { return 0; }
int ggml_cpu_has_wasm_simd(void)   { return 0; }
// BLAS and CUDA are there only in a build with the CUDA backend: the
// runtimes cut the threads of large batches when the library reports BLAS
// without GPU BLAS, which a CPU-only build must not do.
#if defined(GGML_USE_CUDA)
int ggml_cpu_has_blas(void)        { return 1; }
int ggml_cpu_has_cuda(void)        { return 1; }
#else
int ggml_cpu_has_blas(void)        { return 0; }
int ggml_cpu_has_cuda(void)        { return 0; }
#endif
int ggml_cpu_has_clblast(void)     { return 0; }
int ggml_cpu_has_vulkan(void)      { return 0; }
int ggml_cpu_has_kompute(void)     { return 0; }
int ggml_cpu_has_sycl(void)        { return 0; }
int ggml_cpu_has_gpublas(void) {
    return ggml_cpu_has_cuda() || ggml_cpu_has_clblast() || ggml_cpu_has_vulkan() ||
           ggml_cpu_has_kompute() || ggml_cpu_has_sycl();
}
int ggml_cpu_has_sse3(void)        { return 1; }
int ggml_cpu_has_ssse3(void)       { return 1; }
int ggml_cpu_has_vsx(void)         { return 0; }
int ggml_cpu_has_matmul_int8(void) { return 0; }

} // extern "C"
