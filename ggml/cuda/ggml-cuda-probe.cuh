#pragma once

// The device probe of the start-up that the CUDA backend and the v3
// offload share: after each generation has chosen the devices it keeps (by
// its own rule for devices the build cannot run on), the probe caps their
// number, prints the device lines and learns each device's capabilities
// from the runtime's properties and the driver. The adapter G supplies
// max_devices and cuda_error (ggml-cuda-generation.cuh).

#include "ggml-cuda-driver.cuh"
#include "ggml-cuda-generation.cuh"

#include <cstdint>
#include <cstdio>

namespace ggml_cuda_gen {

// The kept devices' count within the adapter's capacity; more are named
// once and left out.
template <typename G> int cap_device_count(const char * func, int count) {
    if (count > G::max_devices) {
        fprintf(stderr, "%s: using the first %d of %d CUDA devices\n", func, G::max_devices, count);
        return G::max_devices;
    }
    return count;
}

// Probes the `count` kept devices: device id is the runtime's ordinals[id]
// (id itself when ordinals is null) with properties props[id]. Prints
// "found" and one line per device, and fills caps[id] (cc, shared memory
// per block, virtual memory management and its granularity) and split[id],
// the share of the devices' total memory that the devices before id hold.
// `func` names the start-up in the lines and in the reports of failed
// driver calls.
template <typename G, typename Caps>
void probe_devices(const char * func, int count, const int * ordinals, const cudaDeviceProp * props, Caps * caps,
                   float * split) {
    fprintf(stderr, "%s: found %d CUDA devices:\n", func, count);

    const ggml_cuda::driver_entry_points & driver = ggml_cuda::ggml_cuda_driver();
    int64_t total_vram = 0;
    for (int id = 0; id < count; ++id) {
        const int ordinal = ordinals != nullptr ? ordinals[id] : id;
        CUdevice device;
        GGML_CUDA_GEN_CU_CHECK(G, func, driver.device_get(&device, ordinal));

        int device_vmm = 0;
        GGML_CUDA_GEN_CU_CHECK(
            G, func,
            driver.device_get_attribute(&device_vmm, CU_DEVICE_ATTRIBUTE_VIRTUAL_MEMORY_MANAGEMENT_SUPPORTED, device));
        if (device_vmm) {
            CUmemAllocationProp alloc_prop = {};
            alloc_prop.type = CU_MEM_ALLOCATION_TYPE_PINNED;
            alloc_prop.location.type = CU_MEM_LOCATION_TYPE_DEVICE;
            alloc_prop.location.id = ordinal;
            GGML_CUDA_GEN_CU_CHECK(G, func,
                                   driver.mem_get_allocation_granularity(&caps[id].vmm_granularity, &alloc_prop,
                                                                         CU_MEM_ALLOC_GRANULARITY_RECOMMENDED));
        }
        caps[id].vmm = device_vmm != 0;

        const cudaDeviceProp & prop = props[id];
        fprintf(stderr, "  Device %d: %s, compute capability %d.%d, VMM: %s\n", id, prop.name, prop.major,
                prop.minor, device_vmm ? "yes" : "no");

        split[id] = (float) total_vram;
        total_vram += (int64_t) prop.totalGlobalMem;
        caps[id].cc = 100 * prop.major + 10 * prop.minor;
        caps[id].smpb = prop.sharedMemPerBlock;
    }
    for (int id = 0; id < count; ++id) {
        split[id] /= (float) total_vram;
    }
}

} // namespace ggml_cuda_gen
