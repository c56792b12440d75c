// Nodes computed by the caller's own functions: row maps over floats, whole
// node callbacks called once, and callbacks called by every thread.

#include "compute.h"

namespace GGML_NS {

// Reads the callback's address back from the node's op params, where it is held as a 64-bit
// integer. Nothing here can check F against the function that was stored, so each caller has to
// name the signature that belongs to the node's op.
template <typename F>
static F stored_function(const struct ggml_tensor * dst) {
    return (F) (uintptr_t) get_op_params_u64(dst, 0);
}

// The row callbacks receive n contiguous floats.
static void check_row_layout(const struct ggml_tensor * t) {
    // Only dimension 0 has to be packed. The strides of the higher dimensions are left free,
    // because the callers locate each row separately.
    GGML_ASSERT(t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float));
}

// Calls the stored function once per row. The loop ignores params->ith and covers every row, so
// the node has to run as a single task; with more, each thread would write the whole of dst.
void ggml_compute_map_unary(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    check_row_layout(src0);
    check_row_layout(dst);
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }
    const ggml_unary_op_f32_t fun = stored_function<ggml_unary_op_f32_t>(dst);
    // Rows are counted over dimensions 1 to 3: a tensor of 8 x 3 x 2 gives n = 6 calls of nc = 8
    // floats.
    const int64_t n = ggml_nrows(src0);
    const int nc = (int) src0->ne[0];
    for (int64_t i = 0; i < n; i++) {
        fun(nc, (float *) kernel_row(dst, i), (const float *) kernel_row(src0, i));
    }
}

// The two-operand form of the row map, also for a single task. Nothing is broadcast: row i of dst
// comes from row i of both operands.
void ggml_compute_map_binary(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    const struct ggml_tensor * src1 = dst->src[1];
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    // the second operand's rows are read alongside the first's
    GGML_ASSERT(ggml_are_same_shape(src0, src1) && ggml_are_same_shape(src0, dst));
    check_row_layout(src0);
    check_row_layout(src1);
    check_row_layout(dst);
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }
    const ggml_binary_op_f32_t fun = stored_function<ggml_binary_op_f32_t>(dst);
    const int64_t n = ggml_nrows(src0);
    const int nc = (int) src0->ne[0];
    for (int64_t i = 0; i < n; i++) {
        fun(nc, (float *) kernel_row(dst, i), (const float *) kernel_row(src0, i), (const float *) kernel_row(src1, i));
    }
}

// The callback receives whole tensors and no thread index, so one call has to fill all of dst.
// Types, shapes and strides are not checked here and are left to the callback.
void ggml_compute_map_custom_f32(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }
    switch (dst->op) {
        case GGML_OP_MAP_CUSTOM1_F32:
            stored_function<ggml_custom1_op_f32_t>(dst)(dst, dst->src[0]);
            break;
        case GGML_OP_MAP_CUSTOM2_F32:
            stored_function<ggml_custom2_op_f32_t>(dst)(dst, dst->src[0], dst->src[1]);
            break;
        case GGML_OP_MAP_CUSTOM3_F32:
            stored_function<ggml_custom3_op_f32_t>(dst)(dst, dst->src[0], dst->src[1], dst->src[2]);
            break;
        default:
            GGML_ASSERT(false);
    }
}

// Every thread that has a task makes its own call, and the callback divides the work by ith and
// nth: with nth = 4 it is entered four times, with ith 0 to 3.
void ggml_compute_map_custom(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }
    // All the calls get the same pointer and may overlap in time, so a callback that writes
    // through it has to synchronize.
    void * userdata = (void *) (uintptr_t) get_op_params_u64(dst, 4);
    switch (dst->op) {
        case GGML_OP_MAP_CUSTOM1:
            stored_function<ggml_custom1_op_t>(dst)(dst, dst->src[0], params->ith, params->nth, userdata);
            break;
        case GGML_OP_MAP_CUSTOM2:
            stored_function<ggml_custom2_op_t>(dst)(dst, dst->src[0], dst->src[1], params->ith, params->nth, userdata);
            break;
        case GGML_OP_MAP_CUSTOM3:
            stored_function<ggml_custom3_op_t>(dst)(dst, dst->src[0], dst->src[1], dst->src[2], params->ith,
                                                    params->nth, userdata);
            break;
        default:
            GGML_ASSERT(false);
    }
}

} // namespace GGML_NS
