#pragma once

// The third-generation GPU offload's entry points that the legacy runtimes
// call, for sources compiled without the CUDA headers; defined in this
// folder, present only where the offload is built in.

#include <cstddef>

struct ggml_v3_tensor;

extern "C" {
bool ggml_v3_cublas_loaded(void);
void ggml_v3_cuda_set_tensor_split(const float * tensor_split);
void ggml_v3_cuda_set_main_device(int main_device);
void ggml_v3_cuda_set_mul_mat_q(bool mul_mat_q);
void ggml_v3_cuda_transform_tensor(void * data, struct ggml_v3_tensor * tensor);
void ggml_v3_cuda_free_data(struct ggml_v3_tensor * tensor);
void ggml_v3_cuda_assign_buffers(struct ggml_v3_tensor * tensor);
void ggml_v3_cuda_assign_buffers_no_scratch(struct ggml_v3_tensor * tensor);
void ggml_v3_cuda_assign_buffers_force_inplace(struct ggml_v3_tensor * tensor);
void ggml_v3_cuda_copy_to_device(struct ggml_v3_tensor * tensor);
void ggml_v3_cuda_set_scratch_size(size_t scratch_size);
void ggml_v3_cuda_free_scratch(void);
}

namespace ggml_v3_cuda {
// The device bytes of a tensor on the GPU, whole or with its rows split over
// the devices, into `dst` on the host (ggml_v3_nbytes(tensor) bytes), after
// the devices' work so far.
void ggml_v3_cuda_copy_to_host(const struct ggml_v3_tensor * tensor, void * dst);
// False for a tensor whose rows the placement split over more than one
// device.
bool ggml_v3_cuda_rows_on_one_device(const struct ggml_v3_tensor * tensor);
}
