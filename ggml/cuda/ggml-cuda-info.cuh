#pragma once

// The process-wide device table, discovered on first use, and the current
// device of the calling thread.

#include <cstddef>

namespace ggml_cuda {

constexpr int GGML_CUDA_MAX_DEVICES = 16;

struct ggml_cuda_device_info {
    int device_count; // 0 when discovery failed
    struct cuda_device_info {
        int cc;                 // 100 * major + 10 * minor
        size_t smpb;            // shared memory per block
        bool vmm;               // virtual memory management supported
        size_t vmm_granularity; // 0 without vmm
    } devices[GGML_CUDA_MAX_DEVICES];
    float default_tensor_split[GGML_CUDA_MAX_DEVICES];
};

// The table; the first call discovers the devices (once, also under
// concurrent first calls).
const ggml_cuda_device_info & ggml_cuda_info();

// One discovery as the first ggml_cuda_info() runs it: asks the runtime and
// the driver, prints the device lines, and returns a fresh table.
ggml_cuda_device_info ggml_cuda_init();

// Makes `device` the calling thread's current device (no runtime call when
// it already is).
void ggml_cuda_set_device(int device);

// The calling thread's current device.
int ggml_cuda_get_device();

} // namespace ggml_cuda
