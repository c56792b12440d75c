#pragma once

// The process-wide device table, discovered on first use, and the current
// device of the calling thread.

#include <cstddef>

namespace ggml_cuda {

constexpr int GGML_CUDA_MAX_DEVICES = 16;

// The lowest compute capability (100 * major + 10 * minor) the build's
// device code runs on: its lowest architecture is 7.5. Discovery leaves out
// the devices below it, so the CPU computes instead of a launch failing.
constexpr int GGML_CUDA_MIN_CC = 750;

// The devices the library hands out are the kept ones, numbered from 0 in
// the runtime's order; `ordinal` is what the runtime and the driver call the
// same device.
struct ggml_cuda_device_info {
    int device_count; // devices kept; 0 when discovery failed or none can run the build
    struct cuda_device_info {
        int ordinal;            // the runtime's device number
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

// The runtime's number of the library's device `device` (which must be one
// of the table's).
int ggml_cuda_device_ordinal(int device);

// Makes `device` the calling thread's current device (no runtime call when
// it already is).
void ggml_cuda_set_device(int device);

// The calling thread's current device; -1 when the runtime's current device
// is not one of the table's.
int ggml_cuda_get_device();

} // namespace ggml_cuda
