// Graph execution: the node loop with its launch check, the operation
// switch, peer access for row-split weights, and the support and offload
// queries. The support table accepts exactly what the launchers run: a node
// it accepts never stops the process; the scheduler computes the others on
// the CPU.

#include "ggml-cuda-graph.cuh"
#include "ggml-cuda-buffer.cuh"
#include "ggml-cuda-check.cuh"
#include "ggml-cuda-ops.cuh"
#include "ggml-cuda-matmul.cuh"
#include "ggml-cuda-current.cuh"
#include "ggml-cuda-peer.cuh"

#include "ggml-backend-impl.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace ggml_cuda {

namespace {

// The smallest batch worth copying host weights to the device for.
constexpr int64_t GGML_CUDA_MIN_BATCH_OFFLOAD = 32;

bool g_peer_access_enabled = false;

bool is_view_op(ggml_op op) {
    return op == GGML_OP_NONE || op == GGML_OP_RESHAPE || op == GGML_OP_VIEW || op == GGML_OP_PERMUTE ||
           op == GGML_OP_TRANSPOSE;
}

// An F32 tensor the flat kernels can take: contiguous, its element count an
// int.
bool flat_f32(const ggml_tensor * t) {
    return t != nullptr && t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && ggml_nelements(t) <= INT_MAX;
}

bool grid_yz(int64_t y, int64_t z) {
    return y <= GGML_CUDA_MAX_GRID_YZ && z <= GGML_CUDA_MAX_GRID_YZ;
}

// Activations, SQR, SCALE and CLAMP: element i of dst from element i of src0.
bool supports_elementwise(const ggml_tensor * op) {
    return flat_f32(op->src[0]) && flat_f32(op) && ggml_nelements(op) == ggml_nelements(op->src[0]);
}

bool supports_unary(const ggml_tensor * op) {
    switch (ggml_get_unary_op(op)) {
    case GGML_UNARY_OP_GELU:
    case GGML_UNARY_OP_SILU:
    case GGML_UNARY_OP_GELU_QUICK:
    case GGML_UNARY_OP_TANH:
    case GGML_UNARY_OP_RELU:
    case GGML_UNARY_OP_HARDSIGMOID:
    case GGML_UNARY_OP_HARDSWISH:
        return supports_elementwise(op);
    default:
        return false;
    }
}

// The kernel finds the window of src1 from dst's flat index with the row and
// plane strides, which matches the tensor library's placement when the
// planes hold whole rows.
bool supports_acc(const ggml_tensor * op) {
    const ggml_tensor * src1 = op->src[1];
    if (!flat_f32(op->src[0]) || !flat_f32(op) || !flat_f32(src1) || op->ne[3] != 1 || src1->ne[3] != 1) {
        return false;
    }
    const int32_t nb1 = op->op_params[0];
    const int32_t nb2 = op->op_params[1];
    const int32_t offset = op->op_params[3];
    if (nb1 <= 0 || nb2 <= 0 || offset < 0 || nb1 % 4 != 0 || nb2 % 4 != 0 || offset % 4 != 0) {
        return false;
    }
    return src1->ne[0] <= nb1 / 4 && (nb2 / 4) % (nb1 / 4) == 0 && src1->ne[1] <= (nb2 / 4) / (nb1 / 4);
}

bool supports_alibi(const ggml_tensor * op) {
    const ggml_tensor * src0 = op->src[0];
    const int32_t n_head = op->op_params[1];
    return flat_f32(src0) && flat_f32(op) && n_head > 0 && n_head == src0->ne[2] &&
           ggml_nrows(src0) <= GGML_CUDA_MAX_GRID_YZ;
}

bool supports_arange(const ggml_tensor * op) {
    float start, stop, step;
    memcpy(&start, (const float *) op->op_params + 0, sizeof(float));
    memcpy(&stop, (const float *) op->op_params + 1, sizeof(float));
    memcpy(&step, (const float *) op->op_params + 2, sizeof(float));
    return flat_f32(op) && ggml_nelements(op) == ggml_cuda_arange_steps(start, stop, step);
}

// CONCAT joins along dimension 2, each slab of dimension 3 read flat.
bool supports_concat(const ggml_tensor * op) {
    const ggml_tensor * src0 = op->src[0];
    const ggml_tensor * src1 = op->src[1];
    if (!flat_f32(src0) || !flat_f32(src1) || !flat_f32(op)) {
        return false;
    }
    return src0->ne[0] == src1->ne[0] && src0->ne[1] == src1->ne[1] && src0->ne[3] == src1->ne[3] &&
           op->ne[0] == src0->ne[0] && op->ne[1] == src0->ne[1] && op->ne[2] == src0->ne[2] + src1->ne[2] &&
           op->ne[3] == src0->ne[3] && grid_yz(op->ne[1], op->ne[2]);
}

bool supports_diag_mask_inf(const ggml_tensor * op) {
    const ggml_tensor * src0 = op->src[0];
    return flat_f32(src0) && flat_f32(op) && ggml_are_same_shape(src0, op) &&
           (src0->ne[0] + 31) / 32 <= GGML_CUDA_MAX_GRID_YZ;
}

bool supports_pad(const ggml_tensor * op) {
    const ggml_tensor * src0 = op->src[0];
    return flat_f32(src0) && flat_f32(op) && src0->ne[3] == 1 && op->ne[3] == 1 && op->ne[0] >= src0->ne[0] &&
           op->ne[1] >= src0->ne[1] && op->ne[2] >= src0->ne[2] && grid_yz(op->ne[1], op->ne[2]);
}

bool supports_upscale(const ggml_tensor * op) {
    const ggml_tensor * src0 = op->src[0];
    const int32_t sf = op->op_params[0];
    return flat_f32(src0) && flat_f32(op) && src0->ne[3] == 1 && op->ne[3] == 1 && sf >= 1 &&
           op->ne[0] == src0->ne[0] * sf && op->ne[1] == src0->ne[1] * sf && op->ne[2] == src0->ne[2] &&
           grid_yz(op->ne[1], op->ne[2]);
}

// MUL_MAT: what the driver asserts, then the family the dispatch would
// choose must be one this build has.
bool supports_mul_mat(const ggml_backend_cuda_context & ctx, const ggml_tensor * op) {
    const ggml_tensor * a = op->src[0];
    const ggml_tensor * b = op->src[1];
    if (b->type != GGML_TYPE_F32 || op->type != GGML_TYPE_F32) {
        return false;
    }
    if (a->ne[3] != b->ne[3] || b->ne[2] < a->ne[2] || b->ne[2] % a->ne[2] != 0) {
        return false;
    }
    if (a->ne[0] > INT_MAX || a->ne[1] > INT_MAX || b->ne[1] > INT_MAX) {
        return false;
    }
    const ggml_cuda_mul_mat_setting setting = ggml_cuda_mul_mat_setting_of(ctx, a);
    // a split weight is one matrix times one matrix of src1, which only the
    // main device may read strided
    if (setting.split && (a->ne[2] != 1 || a->ne[3] != 1 || b->ne[2] != 1 || !ggml_is_contiguous(b))) {
        return false;
    }
    return ggml_cuda_mul_mat_way_supported(ggml_cuda_mul_mat_choice(a, b, op, setting), a, b);
}

// Runs the activation of a UNARY node; false for one the backend does not
// run.
bool compute_unary(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    switch (ggml_get_unary_op(dst)) {
    case GGML_UNARY_OP_GELU:
        ggml_cuda_op_gelu(ctx, dst);
        return true;
    case GGML_UNARY_OP_SILU:
        ggml_cuda_op_silu(ctx, dst);
        return true;
    case GGML_UNARY_OP_GELU_QUICK:
        ggml_cuda_op_gelu_quick(ctx, dst);
        return true;
    case GGML_UNARY_OP_TANH:
        ggml_cuda_op_tanh(ctx, dst);
        return true;
    case GGML_UNARY_OP_RELU:
        ggml_cuda_op_relu(ctx, dst);
        return true;
    case GGML_UNARY_OP_HARDSIGMOID:
        ggml_cuda_op_hardsigmoid(ctx, dst);
        return true;
    case GGML_UNARY_OP_HARDSWISH:
        ggml_cuda_op_hardswish(ctx, dst);
        return true;
    default:
        return false;
    }
}

} // namespace

void ggml_cuda_set_peer_access(const int n_tokens, int main_device) {
    if (ggml_cuda_gen::set_peer_access<current_generation>(__func__, n_tokens, main_device, g_peer_access_enabled)) {
        ggml_cuda_set_device(main_device);
    }
}

bool ggml_cuda_compute_forward(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    if (dst->src[0] != nullptr && dst->src[1] != nullptr && ggml_backend_buffer_is_cuda_split(dst->src[0]->buffer)) {
        ggml_cuda_set_peer_access((int) dst->src[1]->ne[1], ctx.device);
    }

    switch (dst->op) {
    case GGML_OP_MUL_MAT:
        // the driver pairs the matrices of src1 with those of src0 only
        // within one index of the outermost dimension
        if (dst->src[0]->ne[3] != dst->src[1]->ne[3]) {
            fprintf(stderr, "%s: cannot compute %s: src0->ne[3] = %ld, src1->ne[3] = %ld - fallback to CPU\n", __func__,
                    dst->name, (long) dst->src[0]->ne[3], (long) dst->src[1]->ne[3]);
            return false;
        }
        ggml_cuda_mul_mat_dispatch(ctx, dst->src[0], dst->src[1], dst);
        break;
    case GGML_OP_MUL_MAT_ID:
        ggml_cuda_mul_mat_id(ctx, dst);
        break;
    case GGML_OP_ACC:
        ggml_cuda_op_acc(ctx, dst);
        break;
    case GGML_OP_SQR:
        ggml_cuda_op_sqr(ctx, dst);
        break;
    case GGML_OP_CONCAT:
        ggml_cuda_op_concat(ctx, dst);
        break;
    case GGML_OP_SCALE:
        ggml_cuda_op_scale(ctx, dst);
        break;
    case GGML_OP_DIAG_MASK_INF:
        ggml_cuda_op_diag_mask_inf(ctx, dst);
        break;
    case GGML_OP_ALIBI:
        ggml_cuda_op_alibi(ctx, dst);
        break;
    case GGML_OP_CLAMP:
        ggml_cuda_op_clamp(ctx, dst);
        break;
    case GGML_OP_UPSCALE:
        ggml_cuda_op_upscale(ctx, dst);
        break;
    case GGML_OP_PAD:
        ggml_cuda_op_pad(ctx, dst);
        break;
    case GGML_OP_ARANGE:
        ggml_cuda_op_arange(ctx, dst);
        break;
    case GGML_OP_LEAKY_RELU:
        ggml_cuda_op_leaky_relu(ctx, dst);
        break;
    case GGML_OP_UNARY:
        if (!compute_unary(ctx, dst)) {
            return false;
        }
        break;
    // copies, broadcasts, gathers, normalisation, soft-max, RoPE, sorting,
    // pooling, im2col and embeddings
    case GGML_OP_DUP:
    case GGML_OP_CONT:
        ggml_cuda_dup(ctx, dst);
        break;
    case GGML_OP_CPY:
        ggml_cuda_cpy(ctx, dst->src[0], dst->src[1]);
        break;
    case GGML_OP_ADD:
        ggml_cuda_op_add(ctx, dst);
        break;
    case GGML_OP_MUL:
        ggml_cuda_op_mul(ctx, dst);
        break;
    case GGML_OP_DIV:
        ggml_cuda_op_div(ctx, dst);
        break;
    case GGML_OP_REPEAT:
        ggml_cuda_op_repeat(ctx, dst);
        break;
    case GGML_OP_GET_ROWS:
        ggml_cuda_op_get_rows(ctx, dst);
        break;
    case GGML_OP_NORM:
        ggml_cuda_op_norm(ctx, dst);
        break;
    case GGML_OP_RMS_NORM:
        ggml_cuda_op_rms_norm(ctx, dst);
        break;
    case GGML_OP_GROUP_NORM:
        ggml_cuda_op_group_norm(ctx, dst);
        break;
    case GGML_OP_SOFT_MAX:
        ggml_cuda_op_soft_max(ctx, dst);
        break;
    case GGML_OP_ROPE:
        ggml_cuda_op_rope(ctx, dst);
        break;
    case GGML_OP_ARGSORT:
        ggml_cuda_op_argsort(ctx, dst);
        break;
    case GGML_OP_SUM_ROWS:
        ggml_cuda_op_sum_rows(ctx, dst);
        break;
    case GGML_OP_POOL_2D:
        ggml_cuda_op_pool2d(ctx, dst);
        break;
    case GGML_OP_IM2COL:
        ggml_cuda_op_im2col(ctx, dst);
        break;
    case GGML_OP_TIMESTEP_EMBEDDING:
        ggml_cuda_op_timestep_embedding(ctx, dst);
        break;
    case GGML_OP_NONE:
    case GGML_OP_RESHAPE:
    case GGML_OP_VIEW:
    case GGML_OP_PERMUTE:
    case GGML_OP_TRANSPOSE:
        break;
    default:
        return false;
    }

    cudaError_t err = cudaGetLastError();
    if (err != cudaSuccess) {
        fprintf(stderr, "%s: %s failed\n", __func__, ggml_op_desc(dst));
        CUDA_CHECK(err);
    }
    return true;
}

enum ggml_status ggml_backend_cuda_graph_compute(ggml_backend_t backend, ggml_cgraph * cgraph) {
    auto & ctx = *static_cast<ggml_backend_cuda_context *>(backend->context);
    ggml_cuda_set_device(ctx.device);

    for (int i = 0; i < cgraph->n_nodes; i++) {
        ggml_tensor * node = cgraph->nodes[i];
        if (ggml_is_empty(node) || is_view_op(node->op)) {
            continue;
        }
        // The scheduler never sends a node supports_op refuses, but a caller
        // that computes a whole graph here directly (the image stack) can:
        // that caller gets a failed compute to report, not a stopped process.
        if (!ggml_cuda_compute_forward(ctx, node)) {
            fprintf(stderr, "%s: error: op not supported %s (%s)\n", __func__, node->name, ggml_op_name(node->op));
            return GGML_STATUS_FAILED;
        }
    }
    return GGML_STATUS_SUCCESS;
}

bool ggml_backend_cuda_supports_op(ggml_backend_t backend, const ggml_tensor * op) {
    switch (op->op) {
    case GGML_OP_NONE:
    case GGML_OP_RESHAPE:
    case GGML_OP_VIEW:
    case GGML_OP_PERMUTE:
    case GGML_OP_TRANSPOSE:
        return true;
    case GGML_OP_UNARY:
        return supports_unary(op);
    case GGML_OP_SQR:
    case GGML_OP_LEAKY_RELU:
    case GGML_OP_SCALE:
    case GGML_OP_CLAMP:
        return supports_elementwise(op);
    case GGML_OP_ACC:
        return supports_acc(op);
    case GGML_OP_ALIBI:
        return supports_alibi(op);
    case GGML_OP_ARANGE:
        return supports_arange(op);
    case GGML_OP_CONCAT:
        return supports_concat(op);
    case GGML_OP_DIAG_MASK_INF:
        return supports_diag_mask_inf(op);
    case GGML_OP_PAD:
        return supports_pad(op);
    case GGML_OP_UPSCALE:
        return supports_upscale(op);
    // copies, broadcasts, gathers, normalisation, soft-max, RoPE, sorting,
    // pooling, im2col and embeddings
    case GGML_OP_DUP:
    case GGML_OP_CONT:
        return ggml_cuda_cpy_supported(op->src[0], op);
    case GGML_OP_CPY:
        return ggml_cuda_cpy_supported(op->src[0], op->src[1]);
    case GGML_OP_ADD:
    case GGML_OP_MUL:
    case GGML_OP_DIV:
        return ggml_cuda_bin_bcast_supported(op->src[0], op->src[1], op);
    case GGML_OP_REPEAT:
        return ggml_cuda_bin_bcast_supported(op, op->src[0], op);
    case GGML_OP_GET_ROWS:
        return ggml_cuda_get_rows_supported(op);
    case GGML_OP_NORM:
    case GGML_OP_RMS_NORM:
        return ggml_cuda_norm_supported(op);
    case GGML_OP_GROUP_NORM:
        return ggml_cuda_group_norm_supported(op);
    case GGML_OP_SOFT_MAX:
        return ggml_cuda_soft_max_supported(op);
    case GGML_OP_ROPE:
        return ggml_cuda_rope_supported(op);
    case GGML_OP_ARGSORT:
        return ggml_cuda_argsort_supported(op);
    case GGML_OP_SUM_ROWS:
        return ggml_cuda_sum_rows_supported(op);
    case GGML_OP_POOL_2D:
        return ggml_cuda_pool2d_supported(op);
    case GGML_OP_IM2COL:
        return ggml_cuda_im2col_supported(op);
    case GGML_OP_TIMESTEP_EMBEDDING:
        return ggml_cuda_timestep_embedding_supported(op);
    // the matrix products
    case GGML_OP_MUL_MAT:
        return supports_mul_mat(*static_cast<const ggml_backend_cuda_context *>(backend->context), op);
    case GGML_OP_MUL_MAT_ID:
        return ggml_cuda_mul_mat_id_supported(*static_cast<const ggml_backend_cuda_context *>(backend->context), op);
    default:
        // operations whose launchers this backend does not have
        return false;
    }
}

bool ggml_backend_cuda_offload_op(ggml_backend_t backend, const ggml_tensor * op) {
    return (op->ne[1] >= GGML_CUDA_MIN_BATCH_OFFLOAD && op->op != GGML_OP_GET_ROWS) ||
           (op->ne[2] >= GGML_CUDA_MIN_BATCH_OFFLOAD && op->op == GGML_OP_MUL_MAT_ID);
}

} // namespace ggml_cuda
