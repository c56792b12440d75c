#pragma once

// The launchers of the element-wise operations: each takes the backend
// context and the node, checks what it asserts, and queues its kernel on the
// context's main stream without waiting. Graph execution offers a launcher
// only nodes that ggml_backend_cuda_supports_op accepted, which checks the
// same preconditions (ggml-cuda-graph.cu).

#include "ggml-cuda-context.cuh"

#include "ggml.h"

namespace ggml_cuda {

// Activations (unary.cu): F32 source and destination, both contiguous.
void ggml_cuda_op_gelu(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
void ggml_cuda_op_gelu_quick(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
void ggml_cuda_op_silu(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
void ggml_cuda_op_tanh(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
void ggml_cuda_op_relu(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
void ggml_cuda_op_hardsigmoid(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
void ggml_cuda_op_hardswish(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
void ggml_cuda_op_leaky_relu(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
void ggml_cuda_op_sqr(ggml_backend_cuda_context & ctx, ggml_tensor * dst);

// Element-wise and shape operations, one source file each.
void ggml_cuda_op_acc(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
void ggml_cuda_op_alibi(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
void ggml_cuda_op_arange(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
void ggml_cuda_op_clamp(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
void ggml_cuda_op_concat(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
void ggml_cuda_op_diag_mask_inf(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
void ggml_cuda_op_pad(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
void ggml_cuda_op_scale(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
void ggml_cuda_op_upscale(ggml_backend_cuda_context & ctx, ggml_tensor * dst);

// Conversions (convert.cu): a launcher converts k values of its type at x
// (F32, F16 or contiguous blocks) into k contiguous values at y, queued on
// `stream`; the lookups give null for a type without a converter (F16 has
// none to F16 and F32 none to F32: such data is used as it is). Converters:
// F32 or F16, q4_0, q4_1, q5_0, q5_1, q8_0 (k a multiple of 32), q2_K to
// q6_K, iq4_xs (k a multiple of 256), iq4_nl (k a multiple of 32). Each
// value equals the CPU's row dequantizer, rounded to the nearest half for
// F16.
template <typename T> using to_t_cuda_t = void (*)(const void * x, T * y, int64_t k, cudaStream_t stream);
using to_fp16_launcher = to_t_cuda_t<half>;
using to_fp32_launcher = to_t_cuda_t<float>;
to_fp16_launcher ggml_get_to_fp16_cuda(ggml_type type);
to_fp32_launcher ggml_get_to_fp32_cuda(ggml_type type);

// The element count ARANGE's launcher asserts for (start, stop, step).
int64_t ggml_cuda_arange_steps(float start, float stop, float step);

// The largest grid extent in y and z.
constexpr int64_t GGML_CUDA_MAX_GRID_YZ = 65535;

} // namespace ggml_cuda
