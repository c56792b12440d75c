// The CUDA backend's entry points in a build without the CUDA backend: a
// machine without devices. Every device index is invalid, there are no
// device or pinned buffer types, and host memory stays ordinary memory, so
// that the runtime and the image stack keep their work on the CPU.

#include "ggml-cuda.h"

#include <stdio.h>

extern "C" {

int ggml_backend_cuda_get_device_count(void) {
    return 0;
}

void ggml_backend_cuda_get_device_memory(int device, size_t * free, size_t * total) {
    (void) device;
    if (free != NULL) {
        *free = 0;
    }
    if (total != NULL) {
        *total = 0;
    }
}

void ggml_backend_cuda_get_device_description(int device, char * description, size_t description_size) {
    (void) device;
    if (description != NULL && description_size > 0) {
        description[0] = '\0';
    }
}

bool ggml_backend_is_cuda(ggml_backend_t backend) {
    (void) backend;
    return false;
}

int ggml_backend_cuda_reg_devices(void) {
    return 0;
}

void ggml_cuda_set_mul_mat_q(bool mul_mat_q) {
    (void) mul_mat_q;
}

ggml_backend_t ggml_backend_cuda_init(int device) {
    fprintf(stderr, "%s: error: invalid device %d\n", __func__, device);
    return NULL;
}

ggml_backend_buffer_type_t ggml_backend_cuda_buffer_type(int device) {
    (void) device;
    return NULL;
}

ggml_backend_buffer_type_t ggml_backend_cuda_split_buffer_type(const float * tensor_split) {
    (void) tensor_split;
    return NULL;
}

ggml_backend_buffer_type_t ggml_backend_cuda_host_buffer_type(void) {
    return NULL;
}

bool ggml_backend_cuda_register_host_buffer(void * buffer, size_t size) {
    (void) buffer;
    (void) size;
    return false;
}

void ggml_backend_cuda_unregister_host_buffer(void * buffer) {
    (void) buffer;
}

} // extern "C"
