#pragma once

// What weight placement and context creation ask of the GPU backend: device
// count and memory, buffer types, host-memory registration. A build without
// a GPU backend answers as a machine without devices, so every layer stays
// on the host.

#include "llama-impl.h"

#include "ggml-backend.h"

#include <cstddef>

namespace LLAMA_NS {

int llama_gpu_device_count();
void llama_gpu_device_memory(int device, size_t * free, size_t * total);

// The device's buffer type, or null when there is no such device.
ggml_backend_buffer_type_t llama_gpu_buffer_type(int device);
// Rows of matrices split over the devices by the shares; null without devices.
ggml_backend_buffer_type_t llama_gpu_split_buffer_type(const float * tensor_split);
// Pinned host memory, or null when the backend offers none.
ggml_backend_buffer_type_t llama_gpu_host_buffer_type();

void llama_gpu_register_host_buffer(void * buffer, size_t size);
void llama_gpu_unregister_host_buffer(void * buffer);

} // namespace LLAMA_NS
