#pragma once

// The driver entry points the backend uses, taken by name through the
// runtime (cudaGetDriverEntryPointByVersion) so that the library never links
// the driver and loads where none is installed.

#include "common.cuh"

namespace ggml_cuda {

struct driver_entry_points {
    CUresult (*device_get)(CUdevice * device, int ordinal);
    CUresult (*device_get_attribute)(int * value, CUdevice_attribute attribute, CUdevice device);
    CUresult (*mem_get_allocation_granularity)(size_t * granularity, const CUmemAllocationProp * prop,
                                               CUmemAllocationGranularity_flags flags);
    CUresult (*get_error_string)(CUresult error, const char ** text);
    // Virtual memory management, for the pools of devices that have it.
    CUresult (*mem_create)(CUmemGenericAllocationHandle * handle, size_t size, const CUmemAllocationProp * prop,
                           unsigned long long flags);
    CUresult (*mem_release)(CUmemGenericAllocationHandle handle);
    CUresult (*mem_address_reserve)(CUdeviceptr * ptr, size_t size, size_t alignment, CUdeviceptr addr,
                                    unsigned long long flags);
    CUresult (*mem_address_free)(CUdeviceptr ptr, size_t size);
    CUresult (*mem_map)(CUdeviceptr ptr, size_t size, size_t offset, CUmemGenericAllocationHandle handle,
                        unsigned long long flags);
    CUresult (*mem_unmap)(CUdeviceptr ptr, size_t size);
    CUresult (*mem_set_access)(CUdeviceptr ptr, size_t size, const CUmemAccessDesc * desc, size_t count);
};

// The entry points, looked up on the first call; a failed lookup is a
// runtime check failure (the report of ggml_cuda_error).
const driver_entry_points & ggml_cuda_driver();

} // namespace ggml_cuda
