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
};

// The entry points, looked up on the first call; a failed lookup is a
// runtime check failure (the report of ggml_cuda_error).
const driver_entry_points & ggml_cuda_driver();

} // namespace ggml_cuda
