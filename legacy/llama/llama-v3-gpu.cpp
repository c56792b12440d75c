// The third-generation runtime's calls into the GPU offload, compiled with
// the offload's entry points only where it is built in.

#include "llama-v3-gpu.h"

#if defined(GGML_V3_USE_CUBLAS)
#include "ggml-v3-cuda-api.h"
#endif

namespace legacy_llama {

bool llama_v3_gpu_built() {
    // Compiled in both builds, because ggml_v3_cpu_has_cublas() answers with or without the
    // offload. True here does not promise a device: llama_v3_gpu_usable() can still be false.
    return ggml_v3_cpu_has_cublas() != 0;
}

#if defined(GGML_V3_USE_CUBLAS)

bool llama_v3_gpu_usable() {
    return ggml_v3_cublas_loaded();
}

void llama_v3_gpu_configure(int main_gpu, bool mul_mat_q) {
    if (llama_v3_gpu_usable()) {
        ggml_v3_cuda_set_main_device(main_gpu);
        ggml_v3_cuda_set_mul_mat_q(mul_mat_q);
    }
}

void llama_v3_gpu_set_tensor_split(const float * tensor_split) {
    if (llama_v3_gpu_usable()) {
        ggml_v3_cuda_set_tensor_split(tensor_split);
    }
}

void llama_v3_gpu_set_scratch_size(size_t size) {
    if (llama_v3_gpu_usable()) {
        ggml_v3_cuda_set_scratch_size(size);
    }
}

void llama_v3_gpu_free_scratch() {
    if (llama_v3_gpu_usable()) {
        ggml_v3_cuda_free_scratch();
    }
}

void llama_v3_gpu_upload(const void * data, ggml_v3_tensor * tensor) {
    if (llama_v3_gpu_usable()) {
        // The offload's entry point takes a non-const pointer, hence the cast. A weight that
        // already has a device copy goes through llama_v3_gpu_free_data() first, as the LoRA merge
        // does before it uploads the merged bytes.
        ggml_v3_cuda_transform_tensor(const_cast<void *>(data), tensor);
    }
}

void llama_v3_gpu_free_data(ggml_v3_tensor * tensor) {
    if (llama_v3_gpu_usable()) {
        ggml_v3_cuda_free_data(tensor);
    }
}

void llama_v3_gpu_assign_buffers(ggml_v3_tensor * tensor) {
    if (llama_v3_gpu_usable()) {
        ggml_v3_cuda_assign_buffers(tensor);
    }
}

void llama_v3_gpu_assign_buffers_no_scratch(ggml_v3_tensor * tensor) {
    if (llama_v3_gpu_usable()) {
        ggml_v3_cuda_assign_buffers_no_scratch(tensor);
    }
}

void llama_v3_gpu_assign_buffers_force_inplace(ggml_v3_tensor * tensor) {
    if (llama_v3_gpu_usable()) {
        ggml_v3_cuda_assign_buffers_force_inplace(tensor);
    }
}

bool llama_v3_gpu_holds(const ggml_v3_tensor * tensor) {
    // A tensor split over the devices fails the backend test, so false does not mean that the host
    // data is current. Callers that care about split rows ask llama_v3_gpu_split_over_devices() as
    // well.
    return tensor->backend == GGML_V3_BACKEND_GPU && tensor->extra != nullptr;
}

void llama_v3_gpu_download(const ggml_v3_tensor * tensor, void * dst) {
    // There is no llama_v3_gpu_usable() test here, so the caller must already know that the tensor
    // has device bytes.
    ggml_v3_cuda::ggml_v3_cuda_copy_to_host(tensor, dst);
}

void llama_v3_gpu_copy_to_device(ggml_v3_tensor * tensor) {
    ggml_v3_cuda_copy_to_device(tensor);
}

bool llama_v3_gpu_split_over_devices(const ggml_v3_tensor * tensor) {
    // The null test has to come first: a tensor without extra has no device rows to ask about and
    // counts as not split.
    return tensor->extra != nullptr && !ggml_v3_cuda::ggml_v3_cuda_rows_on_one_device(tensor);
}

#else

// Without the offload the same signatures remain, so callers need no conditional code. The
// download leaves dst untouched, which is why callers first ask the two queries on a tensor's
// place, both false here.
bool llama_v3_gpu_usable() { return false; }
void llama_v3_gpu_configure(int, bool) {}
void llama_v3_gpu_set_tensor_split(const float *) {}
void llama_v3_gpu_set_scratch_size(size_t) {}
void llama_v3_gpu_free_scratch() {}
void llama_v3_gpu_upload(const void *, ggml_v3_tensor *) {}
void llama_v3_gpu_free_data(ggml_v3_tensor *) {}
void llama_v3_gpu_assign_buffers(ggml_v3_tensor *) {}
void llama_v3_gpu_assign_buffers_no_scratch(ggml_v3_tensor *) {}
void llama_v3_gpu_assign_buffers_force_inplace(ggml_v3_tensor *) {}
bool llama_v3_gpu_holds(const ggml_v3_tensor *) { return false; }
void llama_v3_gpu_download(const ggml_v3_tensor *, void *) {}
void llama_v3_gpu_copy_to_device(ggml_v3_tensor *) {}
bool llama_v3_gpu_split_over_devices(const ggml_v3_tensor *) { return false; }

#endif

// It has the signature of the buffer placement calls, so one function pointer can hold either, as
// in v3_merger::merge.
void llama_v3_nop(ggml_v3_tensor * tensor) {
    (void) tensor;
}

} // namespace legacy_llama
