// The seam of the legacy GPU offload. Without a registered offload (a build
// without one) every decision declines: no product is taken, no work is
// asked for, nothing starts and nothing exits, so the library computes on
// the CPU. A build with the GPU twins registers them from the start; they
// decline in turn while their twin has no device.

#include "ggml-v2-impl.h"

#include <mutex>

namespace ggml_v2 {

static const offload_ops * g_ops = offload_built_in();
static bool g_started_new    = false;
static bool g_started_legacy = false;
static std::mutex g_start_lock;

const offload_ops * offload_register(const offload_ops * ops) {
    const offload_ops * previous = g_ops;
    g_ops = ops;
    std::lock_guard<std::mutex> hold(g_start_lock);
    g_started_new    = false;
    g_started_legacy = false;
    return previous;
}

void offload_start() {
    if (g_ops == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> hold(g_start_lock);
    if (quants_unshuffled) {
        if (!g_started_new && g_ops->init != nullptr) {
            g_ops->init();
        }
        g_started_new = true;
    } else {
        if (!g_started_legacy && g_ops->init_legacy != nullptr) {
            g_ops->init_legacy();
        }
        g_started_legacy = true;
    }
}

bool offload_can_mul_mat(const tensor * src0, const tensor * src1, tensor * dst) {
    return g_ops != nullptr && g_ops->can_mul_mat != nullptr && g_ops->can_mul_mat(src0, src1, dst);
}

size_t offload_mul_mat_get_wsize(const tensor * src0, const tensor * src1, tensor * dst) {
    return g_ops != nullptr && g_ops->mul_mat_get_wsize != nullptr ? g_ops->mul_mat_get_wsize(src0, src1, dst) : 0;
}

// The twin of the current layout, started first if it has not been.
void offload_mul_mat(const tensor * src0, const tensor * src1, tensor * dst, void * wdata, size_t wsize) {
    offload_start();
    if (quants_unshuffled) {
        g_ops->mul_mat(src0, src1, dst, wdata, wsize);
    } else {
        g_ops->mul_mat_legacy(src0, src1, dst, wdata, wsize);
    }
}

void offload_transform_tensor(tensor * t) {
    if (g_ops != nullptr && g_ops->transform_tensor != nullptr && quants_unshuffled) {
        g_ops->transform_tensor(t);
    }
}

// Whatever the layout is now: the weight keeps the twin that placed it.
void offload_free_data(tensor * t) {
    if (g_ops != nullptr && g_ops->free_data != nullptr) {
        g_ops->free_data(t);
    }
}

} // namespace ggml_v2
