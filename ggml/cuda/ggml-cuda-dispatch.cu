// The choice among the matrix-product families, from the operands' types,
// layouts and batch, the devices that take part and the mmq switch; and the
// MUL_MAT node's launcher that follows it.

#include "ggml-cuda-matmul.cuh"
#include "ggml-cuda-buffer.cuh"
#include "ggml-cuda-check.cuh"
#include "ggml-cuda-ops.cuh"
#include "dmmv.cuh"
#include "mmq.cuh"
#include "mmvq.cuh"

#include <algorithm>
#include <climits>

namespace ggml_cuda {

namespace {

// The row length the dequantize-mul-mat-vec kernels step by.
constexpr int64_t GGML_CUDA_DMMV_X = 32;

} // namespace

ggml_cuda_mul_mat_setting ggml_cuda_mul_mat_setting_of(const ggml_backend_cuda_context & ctx,
                                                       const ggml_tensor * src0) {
    const ggml_cuda_device_info & info = ggml_cuda_info();
    ggml_cuda_mul_mat_setting s;
    s.split = src0->buffer != nullptr && ggml_backend_buffer_is_cuda_split(src0->buffer);
    s.mmq_flag = ggml_cuda_mmq_flag();
    if (s.split) {
        const float * tensor_split = ggml_backend_cuda_split_buffer_type_split(src0->buffer->buft);
        s.min_cc = INT_MAX;
        s.any_cc610 = false;
        for (int id = 0; id < info.device_count; ++id) {
            const float upper = id + 1 < info.device_count ? tensor_split[id + 1] : 1.0f;
            if (tensor_split[id] >= upper) {
                continue; // holds no rows
            }
            s.min_cc = std::min(s.min_cc, info.devices[id].cc);
            s.any_cc610 = s.any_cc610 || info.devices[id].cc == 610;
        }
    } else {
        s.min_cc = info.devices[ctx.device].cc;
        s.any_cc610 = s.min_cc == 610;
    }
    return s;
}

ggml_cuda_mul_mat_way ggml_cuda_mul_mat_choice(const ggml_tensor * src0, const ggml_tensor * src1,
                                               const ggml_tensor * dst, const ggml_cuda_mul_mat_setting & s) {
    const int64_t ne11 = src1->ne[1];
    const bool f32_io = src1->type == GGML_TYPE_F32 && dst->type == GGML_TYPE_F32;

    bool use_dmmv = (ggml_is_quantized(src0->type) || src0->type == GGML_TYPE_F16) && f32_io &&
                    src0->ne[0] % GGML_CUDA_DMMV_X == 0 && ne11 == 1;
    const bool use_mmvq = ggml_is_quantized(src0->type) && f32_io && ne11 <= MMVQ_MAX_BATCH_SIZE && s.min_cc >= 610;
    bool use_mmq = ggml_cuda_supports_mmq(src0->type) && f32_io && s.min_cc >= 610;
    const bool fp16_fast = s.min_cc >= 600 && !s.any_cc610 && !s.mmq_flag;
    if (fp16_fast) {
        use_mmq = use_mmq && ne11 <= 32;
    }
    use_dmmv = use_dmmv && !use_mmvq;

    const bool src0_f16 = src0->type == GGML_TYPE_F16;
    if (!s.split && !fp16_fast && src0_f16 && ggml_is_permuted(src0) && ggml_is_permuted(src1) && ne11 == 1) {
        return ggml_cuda_mul_mat_way::vec_p021;
    }
    if (!s.split && !fp16_fast && src0_f16 && !ggml_is_contiguous(src0) && !ggml_is_transposed(src1) && ne11 == 1) {
        return ggml_cuda_mul_mat_way::vec_nc;
    }
    if (!s.split && src0_f16 && (src1->type == GGML_TYPE_F16 || fp16_fast) && !ggml_is_transposed(src0) &&
        !ggml_is_transposed(src1) && src1->ne[2] * src1->ne[3] > 1) {
        return ggml_cuda_mul_mat_way::batched_cublas;
    }
    if (use_dmmv) {
        return ggml_cuda_mul_mat_way::dmmv;
    }
    if (use_mmvq) {
        return ggml_cuda_mul_mat_way::mmvq;
    }
    if (use_mmq) {
        return ggml_cuda_mul_mat_way::mmq;
    }
    return ggml_cuda_mul_mat_way::cublas;
}

bool ggml_cuda_supports_mmq(ggml_type type) {
    switch (type) {
    case GGML_TYPE_Q4_0:
    case GGML_TYPE_Q4_1:
    case GGML_TYPE_Q5_0:
    case GGML_TYPE_Q5_1:
    case GGML_TYPE_Q8_0:
    case GGML_TYPE_Q2_K:
    case GGML_TYPE_Q3_K:
    case GGML_TYPE_Q4_K:
    case GGML_TYPE_Q5_K:
    case GGML_TYPE_Q6_K:
        return true;
    default:
        return false;
    }
}

bool ggml_cuda_mul_mat_way_supported(const ggml_cuda_mul_mat_way way, const ggml_tensor * src0,
                                     const ggml_tensor * src1) {
    switch (way) {
    case ggml_cuda_mul_mat_way::mmvq:
        // the q8_1 quantizer runs one grid row per src1 row
        return ggml_cuda_mmvq_supports_type(src0->type) && src1->ne[0] % QK8_1 == 0 &&
               ggml_nrows(src1) <= GGML_CUDA_MAX_GRID_YZ;
    case ggml_cuda_mul_mat_way::vec_p021:
        // the kernel reads src0 as [ne02][ne01][ne00] and src1 as
        // [ne12][ne10] from their data pointers
        return src0->nb[0] <= src0->nb[1] && src0->nb[2] <= src0->nb[3] && src1->nb[0] <= src1->nb[1] &&
               src1->nb[2] <= src1->nb[3] && src1->type == GGML_TYPE_F32 && src1->ne[2] <= GGML_CUDA_MAX_GRID_YZ &&
               src0->ne[1] <= GGML_CUDA_MAX_GRID_YZ;
    case ggml_cuda_mul_mat_way::vec_nc:
        return !ggml_is_permuted(src0) && src1->type == GGML_TYPE_F32 && src1->ne[2] <= GGML_CUDA_MAX_GRID_YZ &&
               src0->ne[1] <= GGML_CUDA_MAX_GRID_YZ;
    case ggml_cuda_mul_mat_way::dmmv:
        return ggml_cuda_dmmv_supports_type(src0->type);
    case ggml_cuda_mul_mat_way::batched_cublas:
        // an F32 src1 is converted as the dense memory it permutes
        return (src1->type == GGML_TYPE_F16 ||
                (src1->type == GGML_TYPE_F32 && ggml_nbytes(src1) == ggml_nelements(src1) * sizeof(float))) &&
               src1->ne[2] * src1->ne[3] <= INT_MAX;
    case ggml_cuda_mul_mat_way::mmq:
        // the q8_1 quantizer runs one grid row per src1 row
        return src1->ne[0] % QK8_1 == 0 && ggml_nrows(src1) <= GGML_CUDA_MAX_GRID_YZ;
    case ggml_cuda_mul_mat_way::cublas:
        // converters for every operand that is not F32 (the F16 path on
        // cc 7.0 and up converts to F16 instead: both exist for every type
        // that has one)
        return (src0->type == GGML_TYPE_F32 || ggml_get_to_fp32_cuda(src0->type) != nullptr) &&
               (src0->type == GGML_TYPE_F16 || src0->type == GGML_TYPE_F32 ||
                ggml_get_to_fp16_cuda(src0->type) != nullptr) &&
               src1->type == GGML_TYPE_F32;
    }
    return false;
}

bool ggml_cuda_mul_mat_id_supported(const ggml_backend_cuda_context & ctx, const ggml_tensor * op) {
    const ggml_tensor * src0 = op->src[0];
    const ggml_tensor * src1 = op->src[1];
    const ggml_tensor * ids = op->src[2];
    if (ids == nullptr || ids->type != GGML_TYPE_I32 || src1->type != GGML_TYPE_F32 || op->type != GGML_TYPE_F32 ||
        src0->ne[3] != 1 || src1->ne[3] != 1 || ids->ne[0] > GGML_CUDA_MAX_GRID_YZ || ids->ne[1] > INT_MAX) {
        return false;
    }
    const ggml_cuda_mul_mat_setting setting = ggml_cuda_mul_mat_setting_of(ctx, src0);
    if (setting.split) {
        return false;
    }
    const bool gathered = src1->ne[2] != 1;
    if (gathered && (src1->nb[1] != sizeof(float) * src1->ne[0] || op->nb[1] != sizeof(float) * op->ne[0])) {
        return false;
    }
    // one column per product, or any count up to every (token, slot) pair;
    // the choice changes only at 1, 8 and 32 columns
    const int64_t max_cols = gathered ? ids->ne[0] * ids->ne[1] : 1;
    ggml_tensor src0_row = *src0;
    src0_row.ne[2] = 1;
    ggml_tensor src1_row = *src1;
    src1_row.ne[2] = 1;
    ggml_tensor dst_row = *op;
    dst_row.ne[2] = 1;
    for (const int64_t cols : { 1, 8, 9, 32, 33 }) {
        if (cols > max_cols) {
            break;
        }
        src1_row.ne[1] = cols;
        dst_row.ne[1] = cols;
        if (!ggml_cuda_mul_mat_way_supported(ggml_cuda_mul_mat_choice(&src0_row, &src1_row, &dst_row, setting),
                                             &src0_row, &src1_row)) {
            return false;
        }
    }
    return true;
}

void ggml_cuda_mul_mat_dispatch(ggml_backend_cuda_context & ctx, const ggml_tensor * src0, const ggml_tensor * src1,
                                ggml_tensor * dst) {
    const ggml_cuda_mul_mat_way way = ggml_cuda_mul_mat_choice(src0, src1, dst, ggml_cuda_mul_mat_setting_of(ctx, src0));
    GGML_ASSERT(ggml_cuda_mul_mat_way_supported(way, src0, src1));
    switch (way) {
    case ggml_cuda_mul_mat_way::vec_p021:
        ggml_cuda_mul_mat_vec_p021(ctx, src0, src1, dst);
        break;
    case ggml_cuda_mul_mat_way::vec_nc:
        ggml_cuda_mul_mat_vec_nc(ctx, src0, src1, dst);
        break;
    case ggml_cuda_mul_mat_way::batched_cublas:
        ggml_cuda_mul_mat_batched_cublas(ctx, src0, src1, dst);
        break;
    case ggml_cuda_mul_mat_way::dmmv:
        ggml_cuda_op_mul_mat(ctx, src0, src1, dst, ggml_cuda_op_dequantize_mul_mat_vec, false);
        break;
    case ggml_cuda_mul_mat_way::mmvq:
        ggml_cuda_op_mul_mat(ctx, src0, src1, dst, ggml_cuda_op_mul_mat_vec_q, true);
        break;
    case ggml_cuda_mul_mat_way::mmq:
        ggml_cuda_op_mul_mat(ctx, src0, src1, dst, ggml_cuda_op_mul_mat_q, true);
        break;
    case ggml_cuda_mul_mat_way::cublas:
        ggml_cuda_op_mul_mat(ctx, src0, src1, dst, ggml_cuda_op_mul_mat_cublas, false);
        break;
    }
    // the driver's scratch went back to the pools of other devices
    ggml_cuda_set_device(ctx.device);
}

} // namespace ggml_cuda
