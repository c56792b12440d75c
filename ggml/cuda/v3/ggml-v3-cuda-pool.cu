// The offload's per-device pools: a stack of mapped virtual memory for
// devices with virtual memory management, a best-fit cache of runtime
// allocations for the others. One spin lock guards all of them, held across
// the runtime and driver calls; the pools are never released.

#include "ggml-v3-cuda-common.cuh"
#include "ggml-v3-cuda-generation.cuh"

#include "ggml-cuda-driver.cuh"
#include "ggml-cuda-pool-cache.cuh"
#include "ggml-cuda-pool-stack.cuh"

#include <atomic>
#include <cstdio>

namespace ggml_v3_cuda {

namespace {

constexpr int MAX_CUDA_BUFFERS_V3 = 256;
// The virtual range each stack pool reserves, and the most it maps.
constexpr size_t CUDA_POOL_VMM_MAX_SIZE = size_t(1) << 35;

ggml_cuda_gen::cached_block g_cuda_buffer_pool_v3[GGML_V3_CUDA_MAX_DEVICES][MAX_CUDA_BUFFERS_V3] = {};
size_t g_cuda_pool_size_v3[GGML_V3_CUDA_MAX_DEVICES] = {};
CUdeviceptr g_cuda_pool_addr_v3[GGML_V3_CUDA_MAX_DEVICES] = {};
size_t g_cuda_pool_used_v3[GGML_V3_CUDA_MAX_DEVICES] = {};
std::atomic_flag g_cuda_pool_lock_v3 = ATOMIC_FLAG_INIT;

// Holds the pools' lock for a scope, on every path out of it.
struct pool_lock {
    pool_lock() {
        while (g_cuda_pool_lock_v3.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~pool_lock() { g_cuda_pool_lock_v3.clear(std::memory_order_release); }
    pool_lock(const pool_lock &) = delete;
    pool_lock & operator=(const pool_lock &) = delete;
};

void * ggml_v3_cuda_pool_malloc_leg(int device, size_t size, size_t * actual_size) {
    pool_lock lock;
    return ggml_cuda_gen::cache_alloc<v3_generation>(__func__, g_cuda_buffer_pool_v3[device], MAX_CUDA_BUFFERS_V3,
                                                     device, g_mul_mat_q_v3, g_cuda_pool_size_v3[device], size,
                                                     actual_size);
}

void ggml_v3_cuda_pool_free_leg(int device, void * ptr, size_t size) {
    pool_lock lock;
    ggml_cuda_gen::cache_free<v3_generation>(__func__, "MAX_CUDA_BUFFERS_V3", g_cuda_buffer_pool_v3[device],
                                             MAX_CUDA_BUFFERS_V3, device, g_cuda_pool_size_v3[device], ptr, size);
}

void * ggml_v3_cuda_pool_malloc_vmm(int device, size_t size, size_t * actual_size) {
    pool_lock lock;
    // blocks start on 128 bytes
    const size_t alignment = 128;
    size = alignment * ((size + alignment - 1) / alignment);

    const size_t avail = g_cuda_pool_size_v3[device] - g_cuda_pool_used_v3[device];
    if (size > avail) {
        const size_t granularity = g_device_caps_v3[device].vmm_granularity;
        size_t reserve_size = size - avail;
        reserve_size = granularity * ((reserve_size + granularity - 1) / granularity);
        GGML_V3_ASSERT(g_cuda_pool_size_v3[device] + reserve_size <= CUDA_POOL_VMM_MAX_SIZE);
        ggml_cuda_gen::stack_map_more<v3_generation>(__func__, device, g_cuda_pool_addr_v3[device],
                                                     g_cuda_pool_size_v3[device], reserve_size,
                                                     CUDA_POOL_VMM_MAX_SIZE);
        g_cuda_pool_size_v3[device] += reserve_size;
    }
    GGML_V3_ASSERT(g_cuda_pool_addr_v3[device] != 0);

    void * ptr = (void *) (g_cuda_pool_addr_v3[device] + g_cuda_pool_used_v3[device]);
    *actual_size = size;
    g_cuda_pool_used_v3[device] += size;
    return ptr;
}

void ggml_v3_cuda_pool_free_vmm(int device, void * ptr, size_t size) {
    pool_lock lock;
    g_cuda_pool_used_v3[device] -= size;
    // blocks come back in the reverse order of their allocation
    GGML_V3_ASSERT(ptr == (void *) (g_cuda_pool_addr_v3[device] + g_cuda_pool_used_v3[device]));
}

} // namespace

void * ggml_v3_cuda_pool_malloc(int device, size_t size, size_t * actual_size) {
    if (g_device_caps_v3[device].vmm) {
        return ggml_v3_cuda_pool_malloc_vmm(device, size, actual_size);
    }
    return ggml_v3_cuda_pool_malloc_leg(device, size, actual_size);
}

void ggml_v3_cuda_pool_free(int device, void * ptr, size_t actual_size) {
    if (g_device_caps_v3[device].vmm) {
        ggml_v3_cuda_pool_free_vmm(device, ptr, actual_size);
        return;
    }
    ggml_v3_cuda_pool_free_leg(device, ptr, actual_size);
}

} // namespace ggml_v3_cuda
