#pragma once

// The growth of the stack pools of devices with virtual memory management
// that the CUDA backend and the v3 offload share: each pool reserves one
// virtual range at its first growth and maps device memory at the end of
// its mapped part as the stack needs it. Each generation keeps the pool's
// state and its own checks of the bounds and of the order blocks come back
// in. The adapter G supplies cuda_error (ggml-cuda-generation.cuh).

#include "ggml-cuda-driver.cuh"
#include "ggml-cuda-generation.cuh"

#include <cstddef>

namespace ggml_cuda_gen {

// Maps reserve_size more bytes of the memory of the runtime's device
// `ordinal` at pool_addr + pool_size, read-write for that device; reserves
// the pool's range of max_size bytes into pool_addr first when it is 0.
// `func` names the pool in reports.
template <typename G>
void stack_map_more(const char * func, int ordinal, CUdeviceptr & pool_addr, size_t pool_size, size_t reserve_size,
                    size_t max_size) {
    const ggml_cuda::driver_entry_points & driver = ggml_cuda::ggml_cuda_driver();

    CUmemAllocationProp prop = {};
    prop.type = CU_MEM_ALLOCATION_TYPE_PINNED;
    prop.location.type = CU_MEM_LOCATION_TYPE_DEVICE;
    prop.location.id = ordinal;
    CUmemGenericAllocationHandle handle;
    GGML_CUDA_GEN_CU_CHECK(G, func, driver.mem_create(&handle, reserve_size, &prop, 0));

    if (pool_addr == 0) {
        GGML_CUDA_GEN_CU_CHECK(G, func, driver.mem_address_reserve(&pool_addr, max_size, 0, 0, 0));
    }
    GGML_CUDA_GEN_CU_CHECK(G, func, driver.mem_map(pool_addr + pool_size, reserve_size, 0, handle, 0));
    // the mapping keeps the memory alive
    GGML_CUDA_GEN_CU_CHECK(G, func, driver.mem_release(handle));

    CUmemAccessDesc access = {};
    access.location.type = CU_MEM_LOCATION_TYPE_DEVICE;
    access.location.id = ordinal;
    access.flags = CU_MEM_ACCESS_FLAGS_PROT_READWRITE;
    GGML_CUDA_GEN_CU_CHECK(G, func, driver.mem_set_access(pool_addr + pool_size, reserve_size, &access, 1));
}

} // namespace ggml_cuda_gen
