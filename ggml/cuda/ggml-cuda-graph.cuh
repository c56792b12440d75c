#pragma once

// Graph execution of the CUDA backend: the node loop, the operation switch
// and the support and offload queries the scheduler asks.

#include "ggml-cuda-context.cuh"

#include "ggml-backend.h"
#include "ggml.h"

namespace ggml_cuda {

enum ggml_status ggml_backend_cuda_graph_compute(ggml_backend_t backend, ggml_cgraph * cgraph);

// Runs the node's launcher; false when the backend has none for it.
bool ggml_cuda_compute_forward(ggml_backend_cuda_context & ctx, ggml_tensor * dst);

// Enables peer access between the main device and the others for batches
// of at most 128 rows, disables it above (only on a change).
void ggml_cuda_set_peer_access(int n_tokens, int main_device);

// Whether a launcher of this backend runs the node (exactly what the
// launchers accept); the same for every device.
bool ggml_backend_cuda_supports_op(ggml_backend_t backend, const ggml_tensor * op);
bool ggml_backend_cuda_offload_op(ggml_backend_t backend, const ggml_tensor * op);

} // namespace ggml_cuda
