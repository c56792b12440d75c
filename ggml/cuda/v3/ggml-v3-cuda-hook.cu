// The compute hook the v3 graph workers call before every node: which nodes
// the GPU takes, the staging of host operands for the element-wise and row
// operations, and peer access between the devices. A node the GPU does not
// take but whose memory is on the device is computed by the CPU kernel on
// host copies (ggml-v3-cuda-host-compute.cu).

#include "ggml-v3-cuda-common.cuh"
#include "ggml-v3-cuda-generation.cuh"

#include "ggml-cuda-peer.cuh"

#include <climits>

namespace ggml_v3_cuda {

namespace {

bool peer_access_enabled = false;

bool on_device(const struct ggml_v3_tensor * t) {
    return t->backend == GGML_V3_BACKEND_GPU || t->backend == GGML_V3_BACKEND_GPU_SPLIT;
}

// Layout-only nodes share their source's memory.
void ggml_v3_cuda_nop(const struct ggml_v3_tensor * src0, const struct ggml_v3_tensor * src1,
                      struct ggml_v3_tensor * dst) {
    GGML_V3_UNUSED(src0);
    GGML_V3_UNUSED(src1);
    GGML_V3_UNUSED(dst);
}

// DUP and CONT copy the source into the node.
void ggml_v3_cuda_dup(const struct ggml_v3_tensor * src0, const struct ggml_v3_tensor * src1,
                      struct ggml_v3_tensor * dst) {
    GGML_V3_UNUSED(src1);
    ggml_v3_cuda_cpy(src0, dst, nullptr);
}

// The entry points of the flattened operations: each stages its operands
// and runs its launcher.
#define GGML_V3_CUDA_FLATTENED(name, launcher)                                                                  \
    void name(const struct ggml_v3_tensor * src0, const struct ggml_v3_tensor * src1,                           \
              struct ggml_v3_tensor * dst) {                                                                    \
        ggml_v3_cuda_op_flatten(src0, src1, dst, launcher);                                                     \
    }

GGML_V3_CUDA_FLATTENED(ggml_v3_cuda_add, ggml_v3_cuda_op_add)
GGML_V3_CUDA_FLATTENED(ggml_v3_cuda_mul, ggml_v3_cuda_op_mul)
GGML_V3_CUDA_FLATTENED(ggml_v3_cuda_div, ggml_v3_cuda_op_div)
GGML_V3_CUDA_FLATTENED(ggml_v3_cuda_repeat, ggml_v3_cuda_op_repeat)
GGML_V3_CUDA_FLATTENED(ggml_v3_cuda_scale, ggml_v3_cuda_op_scale)
GGML_V3_CUDA_FLATTENED(ggml_v3_cuda_clamp, ggml_v3_cuda_op_clamp)
GGML_V3_CUDA_FLATTENED(ggml_v3_cuda_acc, ggml_v3_cuda_op_acc)
GGML_V3_CUDA_FLATTENED(ggml_v3_cuda_concat, ggml_v3_cuda_op_concat)
GGML_V3_CUDA_FLATTENED(ggml_v3_cuda_upscale, ggml_v3_cuda_op_upscale)
GGML_V3_CUDA_FLATTENED(ggml_v3_cuda_pad, ggml_v3_cuda_op_pad)
GGML_V3_CUDA_FLATTENED(ggml_v3_cuda_get_rows, ggml_v3_cuda_op_get_rows)
GGML_V3_CUDA_FLATTENED(ggml_v3_cuda_soft_max, ggml_v3_cuda_op_soft_max)
GGML_V3_CUDA_FLATTENED(ggml_v3_cuda_alibi, ggml_v3_cuda_op_alibi)
GGML_V3_CUDA_FLATTENED(ggml_v3_cuda_im2col, ggml_v3_cuda_op_im2col)
GGML_V3_CUDA_FLATTENED(ggml_v3_cuda_sqr, ggml_v3_cuda_op_sqr)
GGML_V3_CUDA_FLATTENED(ggml_v3_cuda_leaky_relu, ggml_v3_cuda_op_leaky_relu)
GGML_V3_CUDA_FLATTENED(ggml_v3_cuda_diag_mask_inf, ggml_v3_cuda_op_diag_mask_inf)
GGML_V3_CUDA_FLATTENED(ggml_v3_cuda_norm, ggml_v3_cuda_op_norm)
GGML_V3_CUDA_FLATTENED(ggml_v3_cuda_rms_norm, ggml_v3_cuda_op_rms_norm)
GGML_V3_CUDA_FLATTENED(ggml_v3_cuda_group_norm, ggml_v3_cuda_op_group_norm)
GGML_V3_CUDA_FLATTENED(ggml_v3_cuda_tanh, ggml_v3_cuda_op_tanh)
GGML_V3_CUDA_FLATTENED(ggml_v3_cuda_relu, ggml_v3_cuda_op_relu)
GGML_V3_CUDA_FLATTENED(ggml_v3_cuda_gelu, ggml_v3_cuda_op_gelu)
GGML_V3_CUDA_FLATTENED(ggml_v3_cuda_gelu_quick, ggml_v3_cuda_op_gelu_quick)
GGML_V3_CUDA_FLATTENED(ggml_v3_cuda_silu, ggml_v3_cuda_op_silu)

// ROPE, ARGSORT and SUM_ROWS read their source as dense rows.
#define GGML_V3_CUDA_FLATTENED_CONTIGUOUS(name, launcher)                                                       \
    void name(const struct ggml_v3_tensor * src0, const struct ggml_v3_tensor * src1,                           \
              struct ggml_v3_tensor * dst) {                                                                    \
        GGML_V3_ASSERT(ggml_v3_is_contiguous(src0));                                                            \
        ggml_v3_cuda_op_flatten(src0, src1, dst, launcher);                                                     \
    }

GGML_V3_CUDA_FLATTENED_CONTIGUOUS(ggml_v3_cuda_rope, ggml_v3_cuda_op_rope)
GGML_V3_CUDA_FLATTENED_CONTIGUOUS(ggml_v3_cuda_argsort, ggml_v3_cuda_op_argsort)
GGML_V3_CUDA_FLATTENED_CONTIGUOUS(ggml_v3_cuda_sum_rows, ggml_v3_cuda_op_sum_rows)

// The sort kernel runs one block of the row's width.
constexpr int64_t ARGSORT_MAX_COLS = 1024;
// The RoPE mode bit of the GLM layout, which has no kernel here.
constexpr int32_t ROPE_MODE_GLM = 4;

bool is_f32(const struct ggml_v3_tensor * t) {
    return t != nullptr && t->type == GGML_V3_TYPE_F32;
}

bool both_f32(const struct ggml_v3_tensor * src0, const struct ggml_v3_tensor * dst) {
    return is_f32(src0) && is_f32(dst);
}

// Whether the copy has a kernel for the pair and fits its 32-bit sizes.
bool cpy_supported(const struct ggml_v3_tensor * src, const struct ggml_v3_tensor * dst) {
    if (ggml_v3_nelements(src) != ggml_v3_nelements(dst) || ggml_v3_nbytes(src) > INT_MAX ||
        ggml_v3_nbytes(dst) > INT_MAX) {
        return false;
    }
    const enum ggml_v3_type a = src->type;
    const enum ggml_v3_type b = dst->type;
    if (a == GGML_V3_TYPE_F16) {
        return b == GGML_V3_TYPE_F16;
    }
    if (a != GGML_V3_TYPE_F32) {
        return false;
    }
    const int64_t ne = ggml_v3_nelements(src);
    switch (b) {
    case GGML_V3_TYPE_F32:
    case GGML_V3_TYPE_F16:
        return true;
    case GGML_V3_TYPE_Q8_0:
    case GGML_V3_TYPE_Q4_0:
    case GGML_V3_TYPE_Q4_1:
        return ne % ggml_v3_blck_size(b) == 0;
    default:
        return false;
    }
}

// Whether rows [0, nrows) with the tensor's row stride cover all of it:
// what the staging of a host operand copies.
bool rows_cover(const struct ggml_v3_tensor * t) {
    return (t->ne[2] == 1 || t->nb[2] == t->nb[1] * t->ne[1]) && (t->ne[3] == 1 || t->nb[3] == t->nb[2] * t->ne[2]);
}

// Whether the main device holds every row of a split tensor: the launchers
// read their operands there only.
bool rows_on_main_device(const struct ggml_v3_tensor * t) {
    for (int id = 0; id < g_device_count_v3; ++id) {
        int64_t row_low = 0;
        int64_t row_high = 0;
        ggml_v3_get_row_split(&row_low, &row_high, t, id);
        if (id != g_main_device_v3 && row_low != row_high) {
            return false;
        }
    }
    return true;
}

// What the staging of the flattened operations takes: no split operand
// besides a src0 wholly on the main device, host operands it can copy as
// rows, and a host result it can copy back whole.
bool flatten_supported(const struct ggml_v3_tensor * src0, const struct ggml_v3_tensor * src1,
                       const struct ggml_v3_tensor * dst) {
    if (src0 == nullptr || dst->backend == GGML_V3_BACKEND_GPU_SPLIT ||
        (src1 != nullptr && src1->backend == GGML_V3_BACKEND_GPU_SPLIT)) {
        return false;
    }
    if (src0->backend == GGML_V3_BACKEND_GPU_SPLIT && !rows_on_main_device(src0)) {
        return false;
    }
    if (src0->backend == GGML_V3_BACKEND_CPU && !rows_cover(src0)) {
        return false;
    }
    if (src1 != nullptr && src1->backend == GGML_V3_BACKEND_CPU && !rows_cover(src1)) {
        return false;
    }
    return dst->backend == GGML_V3_BACKEND_GPU || ggml_v3_is_contiguous(dst);
}

// What the broadcasting launchers take: an F32 src1 with unit element
// strides, and one of their (src0, dst) type pairs.
bool bin_bcast_supported(const struct ggml_v3_tensor * src0, const struct ggml_v3_tensor * src1,
                         const struct ggml_v3_tensor * dst) {
    if (!is_f32(src1) || src1->nb[0] != sizeof(float) || dst->nb[0] != ggml_v3_type_size(dst->type)) {
        return false;
    }
    return (src0->type == GGML_V3_TYPE_F32 && dst->type == GGML_V3_TYPE_F32) ||
           (src0->type == GGML_V3_TYPE_F16 && (dst->type == GGML_V3_TYPE_F16 || dst->type == GGML_V3_TYPE_F32));
}

bool mul_mat_weight_supported(const struct ggml_v3_tensor * src0) {
    return src0->type == GGML_V3_TYPE_F32 || src0->type == GGML_V3_TYPE_F16 ||
           (ggml_v3_is_quantized(src0->type) && ggml_v3_get_to_fp16_cuda(src0->type) != nullptr);
}

// The entry point of a flattened operation whose node the launcher takes,
// or null.
ggml_v3_cuda_func_t flattened(ggml_v3_cuda_func_t func, bool supported, const struct ggml_v3_tensor * tensor) {
    return supported && flatten_supported(tensor->src[0], tensor->src[1], tensor) ? func : nullptr;
}

// The entry point of a node, given whether it touches device memory.
ggml_v3_cuda_func_t entry_point(struct ggml_v3_tensor * tensor, bool any_on_device) {
    const struct ggml_v3_tensor * src0 = tensor->src[0];
    const struct ggml_v3_tensor * src1 = tensor->src[1];
    switch (tensor->op) {
    case GGML_V3_OP_NONE:
    case GGML_V3_OP_RESHAPE:
    case GGML_V3_OP_VIEW:
    case GGML_V3_OP_PERMUTE:
    case GGML_V3_OP_TRANSPOSE:
        return ggml_v3_cuda_nop;
    case GGML_V3_OP_DUP:
    case GGML_V3_OP_CONT:
        // the copy works between device tensors only
        return src0->backend == GGML_V3_BACKEND_GPU && tensor->backend == GGML_V3_BACKEND_GPU &&
                       cpy_supported(src0, tensor)
                   ? ggml_v3_cuda_dup
                   : nullptr;
    case GGML_V3_OP_CPY:
        return src0->backend == GGML_V3_BACKEND_GPU && src1->backend == GGML_V3_BACKEND_GPU &&
                       cpy_supported(src0, src1)
                   ? ggml_v3_cuda_cpy
                   : nullptr;
    case GGML_V3_OP_ADD:
        return flattened(ggml_v3_cuda_add, bin_bcast_supported(src0, src1, tensor), tensor);
    case GGML_V3_OP_MUL:
        return flattened(ggml_v3_cuda_mul, bin_bcast_supported(src0, src1, tensor), tensor);
    case GGML_V3_OP_DIV:
        return flattened(ggml_v3_cuda_div, bin_bcast_supported(src0, src1, tensor), tensor);
    case GGML_V3_OP_REPEAT:
        return flattened(ggml_v3_cuda_repeat,
                         is_f32(src0) && src0->nb[0] == sizeof(float) &&
                             (tensor->type == GGML_V3_TYPE_F32 || tensor->type == GGML_V3_TYPE_F16) &&
                             tensor->nb[0] == ggml_v3_type_size(tensor->type),
                         tensor);
    case GGML_V3_OP_SCALE:
        return flattened(ggml_v3_cuda_scale, both_f32(src0, tensor), tensor);
    case GGML_V3_OP_CLAMP:
        return flattened(ggml_v3_cuda_clamp, both_f32(src0, tensor), tensor);
    case GGML_V3_OP_ACC:
        return flattened(ggml_v3_cuda_acc, both_f32(src0, tensor) && is_f32(src1) && tensor->ne[3] == 1, tensor);
    case GGML_V3_OP_CONCAT:
        return flattened(ggml_v3_cuda_concat, both_f32(src0, tensor) && is_f32(src1), tensor);
    case GGML_V3_OP_UPSCALE:
        return flattened(ggml_v3_cuda_upscale, both_f32(src0, tensor) && src0->ne[3] == 1 && tensor->ne[3] == 1,
                         tensor);
    case GGML_V3_OP_PAD:
        return flattened(ggml_v3_cuda_pad, both_f32(src0, tensor) && src0->ne[3] == 1 && tensor->ne[3] == 1,
                         tensor);
    case GGML_V3_OP_GET_ROWS:
        return flattened(ggml_v3_cuda_get_rows,
                         src1->type == GGML_V3_TYPE_I32 && is_f32(tensor) &&
                             src0->nb[0] == ggml_v3_type_size(src0->type) &&
                             src1->nb[0] == ggml_v3_type_size(src1->type) && tensor->nb[0] == sizeof(float) &&
                             (src0->type == GGML_V3_TYPE_F32 || src0->type == GGML_V3_TYPE_F16 ||
                              ((src0->type == GGML_V3_TYPE_Q4_0 || src0->type == GGML_V3_TYPE_Q4_1 ||
                                src0->type == GGML_V3_TYPE_Q5_0 || src0->type == GGML_V3_TYPE_Q5_1 ||
                                src0->type == GGML_V3_TYPE_Q8_0) &&
                               src0->ne[0] % 2 == 0)),
                         tensor);
    case GGML_V3_OP_SOFT_MAX:
        return flattened(ggml_v3_cuda_soft_max, both_f32(src0, tensor) && (src1 == nullptr || is_f32(src1)), tensor);
    case GGML_V3_OP_ALIBI:
        return flattened(ggml_v3_cuda_alibi, both_f32(src0, tensor) && tensor->op_params[1] == src0->ne[2], tensor);
    case GGML_V3_OP_IM2COL:
        return flattened(ggml_v3_cuda_im2col,
                         src0->type == GGML_V3_TYPE_F16 && is_f32(src1) && tensor->type == GGML_V3_TYPE_F16, tensor);
    case GGML_V3_OP_ROPE:
        return flattened(ggml_v3_cuda_rope,
                         ggml_v3_is_contiguous(src0) && src0->type == tensor->type &&
                             (src0->type == GGML_V3_TYPE_F32 || src0->type == GGML_V3_TYPE_F16) &&
                             src1 != nullptr && src1->type == GGML_V3_TYPE_I32 && src1->ne[0] == tensor->ne[2] &&
                             (tensor->op_params[2] & ROPE_MODE_GLM) == 0 && src0->ne[0] % 2 == 0,
                         tensor);
    case GGML_V3_OP_ARGSORT: {
        // the sort runs a power-of-two row in one block
        const int64_t ncols = src0->ne[0];
        const int32_t order = tensor->op_params[0];
        return flattened(ggml_v3_cuda_argsort,
                         ggml_v3_is_contiguous(src0) && is_f32(src0) && tensor->type == GGML_V3_TYPE_I32 &&
                             ncols > 0 && ncols <= ARGSORT_MAX_COLS && (ncols & (ncols - 1)) == 0 &&
                             (order == GGML_V3_SORT_ORDER_ASC || order == GGML_V3_SORT_ORDER_DESC),
                         tensor);
    }
    case GGML_V3_OP_SUM_ROWS:
        return flattened(ggml_v3_cuda_sum_rows, ggml_v3_is_contiguous(src0) && both_f32(src0, tensor), tensor);
    case GGML_V3_OP_SQR:
        return flattened(ggml_v3_cuda_sqr, both_f32(src0, tensor), tensor);
    case GGML_V3_OP_LEAKY_RELU:
        return flattened(ggml_v3_cuda_leaky_relu, both_f32(src0, tensor), tensor);
    case GGML_V3_OP_DIAG_MASK_INF:
        return flattened(ggml_v3_cuda_diag_mask_inf, both_f32(src0, tensor), tensor);
    case GGML_V3_OP_NORM:
        return flattened(ggml_v3_cuda_norm, both_f32(src0, tensor) && src0->ne[0] % WARP_SIZE == 0, tensor);
    case GGML_V3_OP_RMS_NORM:
        return flattened(ggml_v3_cuda_rms_norm, both_f32(src0, tensor) && src0->ne[0] % WARP_SIZE == 0, tensor);
    case GGML_V3_OP_GROUP_NORM:
        return flattened(ggml_v3_cuda_group_norm, both_f32(src0, tensor) && tensor->op_params[0] > 0, tensor);
    case GGML_V3_OP_UNARY:
        switch (ggml_v3_get_unary_op(tensor)) {
        case GGML_V3_UNARY_OP_TANH:
            return flattened(ggml_v3_cuda_tanh, both_f32(src0, tensor), tensor);
        case GGML_V3_UNARY_OP_RELU:
            return flattened(ggml_v3_cuda_relu, both_f32(src0, tensor), tensor);
        case GGML_V3_UNARY_OP_GELU:
            return flattened(ggml_v3_cuda_gelu, both_f32(src0, tensor), tensor);
        case GGML_V3_UNARY_OP_GELU_QUICK:
            return flattened(ggml_v3_cuda_gelu_quick, both_f32(src0, tensor), tensor);
        case GGML_V3_UNARY_OP_SILU:
            return flattened(ggml_v3_cuda_silu, both_f32(src0, tensor), tensor);
        default:
            return nullptr;
        }
    case GGML_V3_OP_MUL_MAT:
        // a weight type without a route, a split result or activations, a
        // broadcast the driver cannot make, or a split weight of more than
        // one matrix stay on the CPU
        if (src0->ne[3] != src1->ne[3] || !mul_mat_weight_supported(src0) ||
            (!is_f32(src1) && (src1->ne[2] != 1 || src1->ne[3] != 1)) ||
            src1->backend == GGML_V3_BACKEND_GPU_SPLIT || tensor->backend == GGML_V3_BACKEND_GPU_SPLIT ||
            src1->ne[2] < src0->ne[2] || src1->ne[2] % src0->ne[2] != 0 ||
            (src0->backend == GGML_V3_BACKEND_GPU_SPLIT &&
             (src0->ne[2] > 1 || src0->ne[3] > 1 || src0->ne[2] < src1->ne[2]))) {
            return nullptr;
        }
        return any_on_device || ggml_v3_cuda_can_mul_mat(src0, src1, tensor) ? ggml_v3_cuda_mul_mat : nullptr;
    case GGML_V3_OP_MUL_MAT_ID: {
        // the first expert matrix decides for the host-only case
        const struct ggml_v3_tensor * expert = tensor->src[2];
        if (expert == nullptr) {
            return nullptr;
        }
        return any_on_device || ggml_v3_cuda_can_mul_mat(expert, src1, tensor) ? ggml_v3_cuda_mul_mat_id : nullptr;
    }
    default:
        return nullptr;
    }
}

// Peer mappings for small batches, where activations go between the devices
// directly; none above 128 columns (ggml-cuda-peer.cuh).
void ggml_v3_cuda_set_peer_access(const int n_tokens) {
    ggml_cuda_gen::set_peer_access<v3_generation>(__func__, n_tokens, g_main_device_v3, peer_access_enabled);
}

// The device memory the hook looks at: the node's, src0's (whole or split)
// and src1's when placed whole.
bool any_operand_on_device(const struct ggml_v3_tensor * tensor) {
    const struct ggml_v3_tensor * src0 = tensor->src[0];
    const struct ggml_v3_tensor * src1 = tensor->src[1];
    return tensor->backend == GGML_V3_BACKEND_GPU || (src0 != nullptr && on_device(src0)) ||
           (src1 != nullptr && src1->backend == GGML_V3_BACKEND_GPU);
}

} // namespace

ggml_v3_cuda_func_t ggml_v3_cuda_entry_point(struct ggml_v3_tensor * tensor) {
    const bool on_gpu = any_operand_on_device(tensor);
    if (!on_gpu && tensor->op != GGML_V3_OP_MUL_MAT && tensor->op != GGML_V3_OP_MUL_MAT_ID) {
        return nullptr;
    }
    return entry_point(tensor, on_gpu);
}

void ggml_v3_cuda_op_flatten(const struct ggml_v3_tensor * src0, const struct ggml_v3_tensor * src1,
                             struct ggml_v3_tensor * dst, ggml_v3_cuda_op_flatten_t op) {
    const int64_t nrows0 = ggml_v3_nrows(src0);
    const bool use_src1 = src1 != nullptr;
    const int64_t nrows1 = use_src1 ? ggml_v3_nrows(src1) : 1;

    GGML_V3_ASSERT(!use_src1 || src1->backend != GGML_V3_BACKEND_GPU_SPLIT);
    GGML_V3_ASSERT(dst->backend != GGML_V3_BACKEND_GPU_SPLIT);

    const bool src0_on_device = on_device(src0);
    const bool src1_on_device = use_src1 && src1->backend == GGML_V3_BACKEND_GPU;
    const bool dst_on_device = dst->backend == GGML_V3_BACKEND_GPU;

    // the main device holds the operands; the holders take its pool
    ggml_v3_cuda_set_device(g_main_device_v3);
    cudaStream_t main_stream = g_cudaStreams_v3[g_main_device_v3][0];

    ggml_v3_cuda_pool_alloc<float> src0_f;
    ggml_v3_cuda_pool_alloc<float> src1_f;
    ggml_v3_cuda_pool_alloc<float> dst_f;

    float * src0_ddf = nullptr;
    float * src1_ddf = nullptr;
    float * dst_ddf = nullptr;

    if (src0_on_device) {
        src0_ddf = (float *) ggml_v3_cuda_device_data(src0, g_main_device_v3);
    } else {
        src0_ddf = src0_f.alloc(ggml_v3_nelements(src0));
        CUDA_CHECK_V3(ggml_v3_cuda_cpy_tensor_2d(src0_ddf, src0, 0, 0, 0, nrows0, main_stream));
    }
    if (use_src1) {
        if (src1_on_device) {
            src1_ddf = (float *) ggml_v3_cuda_device_data(src1, g_main_device_v3);
        } else {
            src1_ddf = src1_f.alloc(ggml_v3_nelements(src1));
            CUDA_CHECK_V3(ggml_v3_cuda_cpy_tensor_2d(src1_ddf, src1, 0, 0, 0, nrows1, main_stream));
        }
    }
    if (dst_on_device) {
        dst_ddf = (float *) ggml_v3_cuda_device_data(dst, g_main_device_v3);
    } else {
        dst_ddf = dst_f.alloc(ggml_v3_nelements(dst));
    }

    op(src0, src1, dst, src0_ddf, src1_ddf, dst_ddf, main_stream);
    CUDA_CHECK_V3(cudaGetLastError());

    if (!dst_on_device) {
        CUDA_CHECK_V3(cudaMemcpyAsync(dst->data, dst_ddf, ggml_v3_nbytes(dst), cudaMemcpyDeviceToHost, main_stream));
    }
    // the CPU reads a host result as soon as the hook returns
    if (dst->backend == GGML_V3_BACKEND_CPU) {
        CUDA_CHECK_V3(cudaDeviceSynchronize());
    }
    // the holders give their blocks back in reverse order: dst, src1, src0
}

} // namespace ggml_v3_cuda

using namespace ggml_v3_cuda;

extern "C" {

bool ggml_v3_cuda_can_mul_mat(const struct ggml_v3_tensor * src0, const struct ggml_v3_tensor * src1,
                              struct ggml_v3_tensor * dst) {
    if (!g_cublas_loaded_v3) {
        return false;
    }
    const int64_t ne10 = src1->ne[0];
    const int64_t ne0 = dst->ne[0];
    const int64_t ne1 = dst->ne[1];
    // products of host operands are worth the copies from 32 on in each size
    return (src0->type == GGML_V3_TYPE_F32 || src0->type == GGML_V3_TYPE_F16 || ggml_v3_is_quantized(src0->type)) &&
           src1->type == GGML_V3_TYPE_F32 && dst->type == GGML_V3_TYPE_F32 && ne0 >= 32 && ne1 >= 32 && ne10 >= 32;
}

bool ggml_v3_cuda_compute_forward(struct ggml_v3_compute_params * params, struct ggml_v3_tensor * tensor) {
    if (!g_cublas_loaded_v3) {
        return false;
    }
    struct ggml_v3_tensor * const src0 = tensor->src[0];
    struct ggml_v3_tensor * const src1 = tensor->src[1];
    const ggml_v3_cuda_func_t func = ggml_v3_cuda_entry_point(tensor);
    if (func == nullptr) {
        // The CPU kernels refuse operands in device memory (and would not
        // write a result there): such a node is computed here, once, on
        // host copies, and every worker skips it.
        if (!ggml_v3_cuda_in_device_memory(tensor)) {
            return false;
        }
        if (params->ith == 0 && params->type == GGML_V3_TASK_COMPUTE) {
            ggml_v3_cuda_compute_on_host(params, tensor);
        }
        return true;
    }

    // Only the products copy between the devices. Their INIT pass reaches
    // the switch on one thread before the others call for the node; the
    // workers of an element-wise node would switch it at once, together.
    if (tensor->op == GGML_V3_OP_MUL_MAT && src0->backend == GGML_V3_BACKEND_GPU_SPLIT) {
        ggml_v3_cuda_set_peer_access(src1->ne[1]);
    }

    // every worker skips the node in every pass; the first does the work once
    if (params->ith != 0 || params->type == GGML_V3_TASK_INIT || params->type == GGML_V3_TASK_FINALIZE) {
        return true;
    }
    func(src0, src1, tensor);
    return true;
}

} // extern "C"
