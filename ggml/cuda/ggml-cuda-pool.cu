// The two pool kinds: a stack of mapped virtual memory for devices with
// virtual memory management, and a best-fit cache of runtime allocations
// for the others.

#include "ggml-cuda-pool.cuh"
#include "ggml-cuda-check.cuh"
#include "ggml-cuda-current.cuh"
#include "ggml-cuda-pool-cache.cuh"
#include "ggml-cuda-pool-stack.cuh"
#include "ggml-cuda-driver.cuh"
#include "ggml-cuda-info.cuh"

#include <atomic>
#include <cstdint>
#include <cstdio>

namespace ggml_cuda {

namespace {

std::atomic<bool> g_mmq_flag{false};

constexpr int MAX_CUDA_BUFFERS = 256;

struct ggml_cuda_pool_leg : public ggml_cuda_pool {
    int device;
    ggml_cuda_gen::cached_block buffer_pool[MAX_CUDA_BUFFERS] = {};
    size_t pool_size = 0;

    explicit ggml_cuda_pool_leg(int device) : device(device) {}

    ~ggml_cuda_pool_leg() override {
        ggml_cuda_set_device(device);
        for (ggml_cuda_gen::cached_block & b : buffer_pool) {
            if (b.ptr != nullptr) {
                CUDA_CHECK(cudaFree(b.ptr));
                pool_size -= b.size;
            }
        }
        GGML_ASSERT(pool_size == 0);
    }

    void * alloc(size_t size, size_t * actual_size) override {
        return ggml_cuda_gen::cache_alloc<current_generation>(__func__, buffer_pool, MAX_CUDA_BUFFERS, device,
                                                              ggml_cuda_mmq_flag(), pool_size, size, actual_size);
    }

    void free(void * ptr, size_t size) override {
        ggml_cuda_gen::cache_free<current_generation>(__func__, "MAX_CUDA_BUFFERS", buffer_pool, MAX_CUDA_BUFFERS,
                                                      device, pool_size, ptr, size);
    }
};

// The virtual range a pool reserves, and the most it ever maps.
constexpr size_t CUDA_POOL_VMM_MAX_SIZE = size_t(1) << 35;

struct ggml_cuda_pool_vmm : public ggml_cuda_pool {
    int device;
    CUdeviceptr pool_addr = 0;
    size_t pool_used = 0;
    size_t pool_size = 0;
    size_t granularity;

    ggml_cuda_pool_vmm(int device, size_t granularity) : device(device), granularity(granularity) {}

    ~ggml_cuda_pool_vmm() override {
        if (pool_addr != 0) {
            const driver_entry_points & driver = ggml_cuda_driver();
            CU_CHECK(driver.mem_unmap(pool_addr, pool_size));
            CU_CHECK(driver.mem_address_free(pool_addr, CUDA_POOL_VMM_MAX_SIZE));
        }
    }

    void * alloc(size_t size, size_t * actual_size) override {
        // blocks start on 128 bytes
        const size_t alignment = 128;
        size = alignment * ((size + alignment - 1) / alignment);

        const size_t avail = pool_size - pool_used;
        if (size > avail) {
            size_t reserve_size = size - avail;
            reserve_size = granularity * ((reserve_size + granularity - 1) / granularity);
            GGML_ASSERT(pool_size + reserve_size <= CUDA_POOL_VMM_MAX_SIZE);
            ggml_cuda_gen::stack_map_more<current_generation>(__func__, ggml_cuda_device_ordinal(device), pool_addr,
                                                              pool_size, reserve_size, CUDA_POOL_VMM_MAX_SIZE);
            pool_size += reserve_size;
        }
        GGML_ASSERT(pool_addr != 0);
        void * ptr = (void *) (pool_addr + pool_used);
        *actual_size = size;
        pool_used += size;
        return ptr;
    }

    void free(void * ptr, size_t size) override {
        pool_used -= size;
        // blocks come back in the reverse order of their allocation
        GGML_ASSERT(ptr == (void *) (pool_addr + pool_used));
    }
};

} // namespace

std::unique_ptr<ggml_cuda_pool> ggml_cuda_new_pool(int device) {
    const auto & info = ggml_cuda_info().devices[device];
    if (info.vmm) {
        return std::make_unique<ggml_cuda_pool_vmm>(device, info.vmm_granularity);
    }
    return std::make_unique<ggml_cuda_pool_leg>(device);
}

bool ggml_cuda_mmq_flag() {
    return g_mmq_flag.load(std::memory_order_relaxed);
}

void ggml_cuda_set_mmq_flag(bool value) {
    g_mmq_flag.store(value, std::memory_order_relaxed);
}

} // namespace ggml_cuda
