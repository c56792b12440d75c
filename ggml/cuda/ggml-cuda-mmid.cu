// MUL_MAT_ID, the expert products: the host reads the expert ids once;
// with one token's activations per matrix it runs one product per (token,
// slot), otherwise it gathers the rows of each chosen expert into one
// batch, runs one product for it and scatters the results back.

#include "ggml-cuda-matmul.cuh"
#include "ggml-cuda-buffer.cuh"
#include "ggml-cuda-check.cuh"

#include <algorithm>
#include <vector>

namespace ggml_cuda {

namespace {

// Where a gathered row came from: slot i1 of token i2.
struct mmid_row_mapping {
    int32_t i1;
    int32_t i2;
};

constexpr int64_t MMID_MAX_BLOCK = 768;

__global__ void k_copy_src1_to_contiguous(const char * __restrict__ src1_original, char * __restrict__ src1_contiguous,
                                          int * __restrict__ cur_src1_row, mmid_row_mapping * __restrict__ row_mapping,
                                          const char * __restrict__ ids, int64_t i02, size_t ids_nb1, size_t ids_nb0,
                                          int64_t ne11, int64_t ne10, size_t nb11, size_t nb12) {
    const int32_t iid1 = blockIdx.x;
    const int32_t id = blockIdx.y;
    const int32_t row_id_i = *(const int32_t *) (ids + iid1 * ids_nb1 + id * ids_nb0);
    if (row_id_i != i02) {
        return;
    }
    const int64_t i11 = id % ne11;
    const int64_t i12 = iid1;

    GGML_CUDA_SHARED int src1_row;
    if (threadIdx.x == 0) {
        src1_row = atomicAdd(cur_src1_row, 1);
        row_mapping[src1_row] = { id, iid1 };
    }
    __syncthreads();

    const float * src1_row_original = (const float *) (src1_original + i11 * nb11 + i12 * nb12);
    float * src1_row_contiguous = (float *) (src1_contiguous + src1_row * nb11);
    for (int64_t i = threadIdx.x; i < ne10; i += blockDim.x) {
        src1_row_contiguous[i] = src1_row_original[i];
    }
}

__global__ void k_copy_dst_from_contiguous(char * __restrict__ dst_original, const char * __restrict__ dst_contiguous,
                                           const mmid_row_mapping * __restrict__ row_mapping, int64_t ne0, size_t nb1,
                                           size_t nb2) {
    const int32_t i = blockIdx.x;
    const int32_t i1 = row_mapping[i].i1;
    const int32_t i2 = row_mapping[i].i2;
    const float * dst_row_contiguous = (const float *) (dst_contiguous + i * nb1);
    float * dst_row_original = (float *) (dst_original + i1 * nb1 + i2 * nb2);
    for (int64_t j = threadIdx.x; j < ne0; j += blockDim.x) {
        dst_row_original[j] = dst_row_contiguous[j];
    }
}

} // namespace

void ggml_cuda_mul_mat_id(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    const ggml_tensor * ids = dst->src[2];

    GGML_ASSERT(!ggml_backend_buffer_is_cuda_split(src0->buffer) && "mul_mat_id does not support split buffers");

    cudaStream_t stream = ctx.stream();
    const int64_t n_as = src0->ne[2];
    const int64_t n_ids = ids->ne[0];
    const int64_t ne10 = src1->ne[0];
    const int64_t ne11 = src1->ne[1];
    const size_t nb11 = src1->nb[1];
    const size_t nb12 = src1->nb[2];
    const int64_t ne0 = dst->ne[0];
    const size_t nb1 = dst->nb[1];
    const size_t nb2 = dst->nb[2];
    const size_t nb02 = src0->nb[2];

    std::vector<char> ids_host(ggml_nbytes(ids));
    CUDA_CHECK(cudaMemcpyAsync(ids_host.data(), ids->data, ggml_nbytes(ids), cudaMemcpyDeviceToHost, stream));
    CUDA_CHECK(cudaStreamSynchronize(stream));
    auto id_at = [&](int64_t token, int64_t slot) {
        return *(const int32_t *) (ids_host.data() + token * ids->nb[1] + slot * ids->nb[0]);
    };

    ggml_tensor src0_row = *src0;
    ggml_tensor src1_row = *src1;
    ggml_tensor dst_row = *dst;
    src0_row.ne[2] = 1;
    src0_row.ne[3] = 1;
    src0_row.nb[3] = nb02;
    src1_row.ne[1] = 1;
    src1_row.ne[2] = 1;
    src1_row.ne[3] = 1;
    src1_row.nb[2] = nb11;
    src1_row.nb[3] = nb11;
    dst_row.ne[1] = 1;
    dst_row.ne[2] = 1;
    dst_row.ne[3] = 1;
    dst_row.nb[2] = nb1;
    dst_row.nb[3] = nb1;

    if (src1->ne[2] == 1) {
        for (int64_t iid1 = 0; iid1 < ids->ne[1]; iid1++) {
            for (int64_t id = 0; id < n_ids; id++) {
                const int32_t i02 = id_at(iid1, id);
                GGML_ASSERT(i02 >= 0 && i02 < n_as);
                src0_row.data = (char *) src0->data + i02 * nb02;
                src1_row.data = (char *) src1->data + (id % ne11) * nb11 + iid1 * nb12;
                dst_row.data = (char *) dst->data + id * nb1 + iid1 * nb2;
                ggml_cuda_mul_mat_dispatch(ctx, &src0_row, &src1_row, &dst_row);
            }
        }
        return;
    }

    ggml_cuda_pool_alloc<char> src1_contiguous(ctx.pool(), sizeof(float) * ggml_nelements(src1));
    ggml_cuda_pool_alloc<char> dst_contiguous(ctx.pool(), sizeof(float) * ggml_nelements(dst));
    // the gathered rows of one expert must fit the block of src1's rows
    const int64_t gathered_capacity = ggml_nelements(src1) / ne10;
    src1_row.data = src1_contiguous.get();
    dst_row.data = dst_contiguous.get();

    for (int64_t i02 = 0; i02 < n_as; i02++) {
        int64_t num_src1_rows = 0;
        for (int64_t iid1 = 0; iid1 < ids->ne[1]; iid1++) {
            for (int64_t id = 0; id < n_ids; id++) {
                const int32_t row_id_i = id_at(iid1, id);
                GGML_ASSERT(row_id_i >= 0 && row_id_i < n_as);
                num_src1_rows += row_id_i == i02 ? 1 : 0;
            }
        }
        if (num_src1_rows == 0) {
            continue;
        }
        GGML_ASSERT(num_src1_rows <= gathered_capacity);

        ggml_cuda_pool_alloc<int> dev_cur_src1_row(ctx.pool(), 1);
        ggml_cuda_pool_alloc<mmid_row_mapping> dev_row_mapping(ctx.pool(), num_src1_rows);
        CUDA_CHECK(cudaMemsetAsync(dev_cur_src1_row.get(), 0, sizeof(int), stream));

        {
            const dim3 block_dims((unsigned int) std::min(ne10, MMID_MAX_BLOCK));
            const dim3 grid_dims((unsigned int) ids->ne[1], (unsigned int) n_ids);
            GGML_CUDA_LAUNCH(k_copy_src1_to_contiguous, grid_dims, block_dims, 0, stream, (const char *) src1->data,
                             src1_contiguous.get(), dev_cur_src1_row.get(), dev_row_mapping.get(),
                             (const char *) ids->data, i02, ids->nb[1], ids->nb[0], ne11, ne10, nb11, nb12);
            CUDA_CHECK(cudaGetLastError());
        }

        src0_row.data = (char *) src0->data + i02 * nb02;
        GGML_ASSERT(nb11 == sizeof(float) * ne10);
        GGML_ASSERT(nb1 == sizeof(float) * ne0);
        src1_row.ne[1] = num_src1_rows;
        src1_row.nb[1] = nb11;
        src1_row.nb[2] = num_src1_rows * nb11;
        src1_row.nb[3] = num_src1_rows * nb11;
        dst_row.ne[1] = num_src1_rows;
        dst_row.nb[1] = nb1;
        dst_row.nb[2] = num_src1_rows * nb1;
        dst_row.nb[3] = num_src1_rows * nb1;

        ggml_cuda_mul_mat_dispatch(ctx, &src0_row, &src1_row, &dst_row);

        {
            const dim3 block_dims((unsigned int) std::min(ne0, MMID_MAX_BLOCK));
            const dim3 grid_dims((unsigned int) num_src1_rows);
            GGML_CUDA_LAUNCH(k_copy_dst_from_contiguous, grid_dims, block_dims, 0, stream, (char *) dst->data,
                             dst_contiguous.get(), dev_row_mapping.get(), ne0, nb1, nb2);
            CUDA_CHECK(cudaGetLastError());
        }
    }
}

} // namespace ggml_cuda
