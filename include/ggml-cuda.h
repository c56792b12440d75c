#pragma once

// The CUDA backend of the tensor library: its devices, their buffer types
// and backends, and host memory shared with the devices.
//
// A build without the CUDA backend links a stand-in that answers as a
// machine without devices: no device, no device or pinned buffer types
// (null, so that callers take the CPU's), host memory that is never
// registered, and every device index invalid.

#include "ggml-backend.h"

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// The number of devices (0 when there is none).
GGML_API int ggml_backend_cuda_get_device_count(void);

// Free and total memory of the device in bytes (both 0 without the device).
GGML_API void ggml_backend_cuda_get_device_memory(int device, size_t * free, size_t * total);

// A backend for the device, or null after "%s: error: invalid device %d\n"
// on standard error when there is no such device.
GGML_API ggml_backend_t ggml_backend_cuda_init(int device);

// The device's buffer type, or null when there is no such device.
GGML_API ggml_backend_buffer_type_t ggml_backend_cuda_buffer_type(int device);

// The buffer type that splits the rows of matrices over the devices by the
// shares (16 floats, or null for shares by free memory); null without
// devices.
GGML_API ggml_backend_buffer_type_t ggml_backend_cuda_split_buffer_type(const float * tensor_split);

// Pinned host memory for the devices' transfers, or null when there is none.
GGML_API ggml_backend_buffer_type_t ggml_backend_cuda_host_buffer_type(void);

// Registers host memory with the devices' runtime; true when it is now
// registered. Unregistering memory that was never registered does nothing.
GGML_API bool ggml_backend_cuda_register_host_buffer(void * buffer, size_t size);
GGML_API void ggml_backend_cuda_unregister_host_buffer(void * buffer);

#ifdef __cplusplus
}
#endif
