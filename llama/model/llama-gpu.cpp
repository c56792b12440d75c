// The GPU side of weight placement in a build without a GPU backend: no
// devices, no device buffer types, host memory is ordinary memory.

#include "llama-gpu.h"

namespace LLAMA_NS {

int llama_gpu_device_count() {
    return 0;
}

void llama_gpu_device_memory(int device, size_t * free, size_t * total) {
    (void) device;
    *free  = 0;
    *total = 0;
}

ggml_backend_buffer_type_t llama_gpu_buffer_type(int device) {
    (void) device;
    return nullptr;
}

ggml_backend_buffer_type_t llama_gpu_split_buffer_type(const float * tensor_split) {
    (void) tensor_split;
    return nullptr;
}

ggml_backend_buffer_type_t llama_gpu_host_buffer_type() {
    return nullptr;
}

void llama_gpu_register_host_buffer(void * buffer, size_t size) {
    (void) buffer;
    (void) size;
}

void llama_gpu_unregister_host_buffer(void * buffer) {
    (void) buffer;
}

} // namespace LLAMA_NS
