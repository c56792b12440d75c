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

// The device's name, cut to description_size - 1 characters (empty without
// the device).
GGML_API void ggml_backend_cuda_get_device_description(int device, char * description, size_t description_size);

// A backend for the device, or null after "%s: error: invalid device %d\n"
// on standard error when there is no such device.
GGML_API ggml_backend_t ggml_backend_cuda_init(int device);

// Whether the backend is a CUDA backend (false for null).
GGML_API bool ggml_backend_is_cuda(ggml_backend_t backend);

// Registers "CUDA0", "CUDA1", ... in the backend registry; the device count.
GGML_API int ggml_backend_cuda_reg_devices(void);

// Chooses the quantized matrix kernels for matrix products (false at start).
GGML_API void ggml_cuda_set_mul_mat_q(bool mul_mat_q);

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
