// The older runtimes' way to the third-generation GPU offload, compiled
// with its entry points only where the offload is built in.

#include "v3-gpu-offload.h"

#if defined(GGML_V3_USE_CUBLAS)
#include "ggml-v3-cuda-api.h"
#endif

namespace legacy_offload {

bool v3_offload_built() {
    return ggml_v3_cpu_has_cublas() != 0;
}

bool v3_gpu_upload(ggml_v3_tensor * t) {
#if defined(GGML_V3_USE_CUBLAS)
    if (t == nullptr || !ggml_v3_cublas_loaded()) {
        return false;
    }
    t->backend = GGML_V3_BACKEND_GPU;
    ggml_v3_cuda_transform_tensor(t->data, t);
    return true;
#else
    (void) t;
    return false;
#endif
}

void v3_gpu_release(ggml_v3_context * ctx) {
#if defined(GGML_V3_USE_CUBLAS)
    for (ggml_v3_tensor * t = ggml_v3_get_first_tensor(ctx); t != nullptr; t = ggml_v3_get_next_tensor(ctx, t)) {
        if (t->backend == GGML_V3_BACKEND_GPU && t->extra != nullptr) {
            ggml_v3_cuda_free_data(t);
            t->backend = GGML_V3_BACKEND_CPU;
        }
    }
#else
    (void) ctx;
#endif
}

} // namespace legacy_offload
