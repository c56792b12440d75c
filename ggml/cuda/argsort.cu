// ARGSORT: per row the indices that sort it, by a bitonic sort of indices in
// shared memory, one CUDA block per row of the padded length (the next power
// of two). Fill indices sink to the end and are not written; NaN compares
// false, so it is never moved on its own account. Equal values may come out
// in any order.

#include "ggml-cuda-ops.cuh"

namespace ggml_cuda {

namespace {

template <typename T> __device__ __forceinline__ void swap_indices(T & a, T & b) {
    const T tmp = a;
    a = b;
    b = tmp;
}

template <ggml_sort_order order>
__global__ void k_argsort_f32_i32(const float * x, int * dst, const int ncols, const int ncols_pad) {
    const int col = threadIdx.x;
    const int64_t row = blockIdx.y;
    if (col >= ncols_pad) {
        return;
    }
    const float * x_row = x + row * ncols;
    GGML_CUDA_DYNAMIC_SHARED(int, dst_row);

    dst_row[col] = col;
    __syncthreads();

    for (int k = 2; k <= ncols_pad; k *= 2) {
        for (int j = k / 2; j > 0; j /= 2) {
            const int ixj = col ^ j;
            if (ixj > col) {
                if ((col & k) == 0) {
                    if (dst_row[col] >= ncols ||
                        (dst_row[ixj] < ncols &&
                         (order == GGML_SORT_ORDER_ASC ? x_row[dst_row[col]] > x_row[dst_row[ixj]]
                                                       : x_row[dst_row[col]] < x_row[dst_row[ixj]]))) {
                        swap_indices(dst_row[col], dst_row[ixj]);
                    }
                } else {
                    if (dst_row[ixj] >= ncols ||
                        (dst_row[col] < ncols &&
                         (order == GGML_SORT_ORDER_ASC ? x_row[dst_row[col]] < x_row[dst_row[ixj]]
                                                       : x_row[dst_row[col]] > x_row[dst_row[ixj]]))) {
                        swap_indices(dst_row[col], dst_row[ixj]);
                    }
                }
            }
            __syncthreads();
        }
    }

    if (col < ncols) {
        dst[row * ncols + col] = dst_row[col];
    }
}

int next_power_of_2(const int x) {
    int n = 1;
    while (n < x) {
        n *= 2;
    }
    return n;
}

} // namespace

// One block of the padded length: at most 1024 threads and its indices in
// the device's shared memory per block.
bool ggml_cuda_argsort_supported(const ggml_tensor * op) {
    const ggml_tensor * src0 = op->src[0];
    const int32_t order = op->op_params[0];
    if (src0->type != GGML_TYPE_F32 || op->type != GGML_TYPE_I32 || !ggml_is_contiguous(src0) ||
        !ggml_is_contiguous(op) || !ggml_are_same_shape(src0, op) || src0->ne[0] > 1024 ||
        ggml_nrows(src0) > GGML_CUDA_MAX_GRID_YZ ||
        (order != GGML_SORT_ORDER_ASC && order != GGML_SORT_ORDER_DESC)) {
        return false;
    }
    const size_t shared_mem = next_power_of_2((int) src0->ne[0]) * sizeof(int);
    const ggml_cuda_device_info & info = ggml_cuda_info();
    for (int id = 0; id < info.device_count; ++id) {
        if (shared_mem > info.devices[id].smpb) {
            return false;
        }
    }
    return true;
}

void ggml_cuda_op_argsort(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_I32);
    GGML_ASSERT(ggml_is_contiguous(src0));

    const int ncols = (int) src0->ne[0];
    const int nrows = (int) ggml_nrows(src0);
    const int ncols_pad = next_power_of_2(ncols);
    const size_t shared_mem = ncols_pad * sizeof(int);
    GGML_ASSERT(shared_mem <= ggml_cuda_info().devices[ggml_cuda_get_device()].smpb);

    const ggml_sort_order order = (ggml_sort_order) dst->op_params[0];
    const dim3 block_dims(ncols_pad, 1, 1);
    const dim3 block_nums(1, nrows, 1);
    const float * x = (const float *) src0->data;
    int * y = (int *) dst->data;
    if (order == GGML_SORT_ORDER_ASC) {
        GGML_CUDA_LAUNCH(k_argsort_f32_i32<GGML_SORT_ORDER_ASC>, block_nums, block_dims, shared_mem, ctx.stream(), x,
                         y, ncols, ncols_pad);
    } else if (order == GGML_SORT_ORDER_DESC) {
        GGML_CUDA_LAUNCH(k_argsort_f32_i32<GGML_SORT_ORDER_DESC>, block_nums, block_dims, shared_mem, ctx.stream(), x,
                         y, ncols, ncols_pad);
    } else {
        GGML_ASSERT(false);
    }
}

} // namespace ggml_cuda
