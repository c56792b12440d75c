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

// Broadcasting binary operations (binbcast.cu): ADD, MUL, DIV with an F32
// src1 repeated over dst's shape, src0 and dst F32/F32, F16/F16 or F16/F32;
// REPEAT of an F32 source into an F32 or F16 dst.
void ggml_cuda_op_add(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
void ggml_cuda_op_mul(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
void ggml_cuda_op_div(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
void ggml_cuda_op_repeat(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
// Whether the launchers run dst = op(src0, src1) (REPEAT: src0 = dst).
bool ggml_cuda_bin_bcast_supported(const ggml_tensor * src0, const ggml_tensor * src1, const ggml_tensor * dst);

// Copies (cpy.cu): src0 into src1 element by element in logical order.
void ggml_cuda_cpy(ggml_backend_cuda_context & ctx, const ggml_tensor * src0, ggml_tensor * src1);
// DUP and CONT: the node's source into the node.
void ggml_cuda_dup(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
bool ggml_cuda_cpy_supported(const ggml_tensor * src0, const ggml_tensor * src1);

// Row gathers (getrows.cu).
void ggml_cuda_op_get_rows(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
bool ggml_cuda_get_rows_supported(const ggml_tensor * op);

// Normalisation, soft-max and RoPE (norm.cu, softmax.cu, rope.cu).
void ggml_cuda_op_norm(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
void ggml_cuda_op_rms_norm(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
void ggml_cuda_op_group_norm(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
void ggml_cuda_op_soft_max(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
void ggml_cuda_op_rope(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
bool ggml_cuda_norm_supported(const ggml_tensor * op); // NORM and RMS_NORM
bool ggml_cuda_group_norm_supported(const ggml_tensor * op);
bool ggml_cuda_soft_max_supported(const ggml_tensor * op);
bool ggml_cuda_rope_supported(const ggml_tensor * op);

// Sorting, row sums, pooling, im2col and timestep embeddings (argsort.cu,
// sumrows.cu, pool2d.cu, im2col.cu, tsembd.cu).
void ggml_cuda_op_argsort(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
void ggml_cuda_op_sum_rows(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
void ggml_cuda_op_pool2d(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
void ggml_cuda_op_im2col(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
void ggml_cuda_op_timestep_embedding(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
bool ggml_cuda_argsort_supported(const ggml_tensor * op);
bool ggml_cuda_sum_rows_supported(const ggml_tensor * op);
bool ggml_cuda_pool2d_supported(const ggml_tensor * op);
bool ggml_cuda_im2col_supported(const ggml_tensor * op);
bool ggml_cuda_timestep_embedding_supported(const ggml_tensor * op);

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
