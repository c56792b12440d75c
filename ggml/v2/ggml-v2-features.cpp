// The build features only the second generation asks: fixed at build time,
// never probed. cublas and gpublas answer 1 only when the GPU offload is
// compiled in (as BLAS does, ggml/v1v2-core/v1v2-gen-features.cpp); without
// it they answer 0, so the v2 runtimes keep their threads for large batches.

#include "ggml-v2-impl.h"

namespace ggml_v2 {

int cpu_has_avx512_vbmi() { return 0; }
int cpu_has_avx512_vnni() { return 0; }
int cpu_has_cublas()      { return offload_built_in() != nullptr; }
int cpu_has_clblast()     { return 0; }
int cpu_has_gpublas()     { return cpu_has_cublas() || cpu_has_clblast(); }

} // namespace ggml_v2
