// The seam of the legacy GPU offload: the registration its start and hook
// come through, and what the library does without one.

#include "ggml-v3-impl.h"

namespace ggml_v3 {

static offload_backend g_backend = { nullptr, nullptr };

void offload_register(const offload_backend & backend) {
    g_backend = backend;
}

void offload_init() {
    if (g_backend.init != nullptr) {
        g_backend.init();
    }
}

bool offload_compute_forward(struct ggml_v3_compute_params * params, struct ggml_v3_tensor * node) {
    return g_backend.compute_forward != nullptr && g_backend.compute_forward(params, node);
}

} // namespace ggml_v3
