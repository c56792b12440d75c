#pragma once

// The third-generation runtime's way to the GPU offload. Where the offload
// is not built in, or started without a device, nothing is placed: the
// placement calls are not made and every tensor stays on the CPU.

#include "ggml-v3.h"

#include <cstddef>

namespace legacy_llama {

// True when the offload is built in (its report lines are then printed).
bool llama_v3_gpu_built();
// True when the offload is built in and has a device to place tensors on.
bool llama_v3_gpu_usable();

// The offload's calls; each does nothing unless llama_v3_gpu_usable().
void llama_v3_gpu_configure(int main_gpu, bool mul_mat_q);
void llama_v3_gpu_set_tensor_split(const float * tensor_split);
void llama_v3_gpu_set_scratch_size(size_t size);
void llama_v3_gpu_free_scratch();
void llama_v3_gpu_upload(const void * data, ggml_v3_tensor * tensor);
void llama_v3_gpu_free_data(ggml_v3_tensor * tensor);
void llama_v3_gpu_assign_buffers(ggml_v3_tensor * tensor);
void llama_v3_gpu_assign_buffers_no_scratch(ggml_v3_tensor * tensor);
void llama_v3_gpu_assign_buffers_force_inplace(ggml_v3_tensor * tensor);

// True when the tensor's bytes live on the GPU (placed whole there), so that
// its host data is not what the evaluation reads or writes.
bool llama_v3_gpu_holds(const ggml_v3_tensor * tensor);
// The device bytes of a tensor on the GPU, whole or split over the devices,
// into ggml_v3_nbytes(tensor) bytes at dst.
void llama_v3_gpu_download(const ggml_v3_tensor * tensor, void * dst);
// True when the tensor's rows are on more than one device, which operations
// other than the matrix products cannot reach.
bool llama_v3_gpu_split_over_devices(const ggml_v3_tensor * tensor);
// The tensor's host data onto its device copy.
void llama_v3_gpu_copy_to_device(ggml_v3_tensor * tensor);

// The offload function of nodes that stay on the CPU.
void llama_v3_nop(ggml_v3_tensor * tensor);

} // namespace legacy_llama
