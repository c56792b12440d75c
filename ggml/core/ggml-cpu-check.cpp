// Built without AVX, AVX2, FMA and F16C so that it runs on any x86-64
// processor and can say why the rest of the library will not.

#include "ggml-impl.h"

#include <stdio.h>
#include <stdlib.h>

namespace GGML_NS {

void check_cpu_features() {
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2");
    const bool fma  = __builtin_cpu_supports("fma");
    // F16C has no name in older compilers' builtin list; ask CPUID leaf 1, ECX bit 29.
    unsigned int eax, ebx, ecx, edx;
    __asm__ volatile("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(1), "c"(0));
    const bool f16c = (ecx >> 29) & 1;
    if (avx2 && fma && f16c) {
        return;
    }
    fflush(stdout);
    fprintf(stderr,
            "ggml_init: this processor lacks%s%s%s; the library is built for x86-64 processors "
            "with AVX2, FMA and F16C and cannot run here\n",
            avx2 ? "" : " AVX2", fma ? "" : " FMA", f16c ? "" : " F16C");
    exit(1);
}

} // namespace GGML_NS
