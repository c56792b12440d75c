// MUL_MAT_ID, the expert products of the backend (the algorithm is
// ggml-cuda-mmid.cuh, shared with the older offload), and the kernels that
// gather an expert's rows and scatter its results.

#include "ggml-cuda-mmid.cuh"
#include "ggml-cuda-current.cuh"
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

// The backend's side of the expert product: src0 holds the experts as its
// matrices, each token routes by ids->ne[0] slots, slot s taking src1 row
// s % ne11 of the token; the gathered rows move by the kernels above.
struct current_experts {
    using generation = current_generation;
    using tensor = ggml_tensor;
    static constexpr bool check_every_id = true;

    ggml_backend_cuda_context & ctx;
    const ggml_tensor * src0;
    const ggml_tensor * src1;
    const ggml_tensor * ids;
    ggml_tensor * dst;
    cudaStream_t stream;
    int64_t n_as;
    int64_t first_slot = 0;
    int64_t n_slots;
    ggml_cuda_gen::expert_ids host_ids;
    ggml_tensor src0_row;
    ggml_tensor src1_row;
    ggml_tensor dst_row;
    ggml_cuda_pool_alloc<char> src1_contiguous;
    ggml_cuda_pool_alloc<char> dst_contiguous;

    current_experts(ggml_backend_cuda_context & ctx, ggml_tensor * dst)
        : ctx(ctx), src0(dst->src[0]), src1(dst->src[1]), ids(dst->src[2]), dst(dst), stream(ctx.stream()),
          n_as(src0->ne[2]), n_slots(ids->ne[0]), src0_row(*src0), src1_row(*src1), dst_row(*dst) {
        host_ids.bytes.resize(ggml_nbytes(ids));
        host_ids.nb0 = ids->nb[0];
        host_ids.nb1 = ids->nb[1];
        CUDA_CHECK(cudaMemcpyAsync(host_ids.bytes.data(), ids->data, ggml_nbytes(ids), cudaMemcpyDeviceToHost,
                                   stream));
        CUDA_CHECK(cudaStreamSynchronize(stream));

        src0_row.ne[2] = 1;
        src0_row.ne[3] = 1;
        src0_row.nb[3] = src0->nb[2];
        src1_row.ne[1] = 1;
        src1_row.ne[2] = 1;
        src1_row.ne[3] = 1;
        src1_row.nb[2] = src1->nb[1];
        src1_row.nb[3] = src1->nb[1];
        dst_row.ne[1] = 1;
        dst_row.ne[2] = 1;
        dst_row.ne[3] = 1;
        dst_row.nb[2] = dst->nb[1];
        dst_row.nb[3] = dst->nb[1];
    }

    bool per_column() const { return src1->ne[2] == 1; }

    void multiply_column(int64_t token, int64_t slot, int32_t expert) {
        src0_row.data = (char *) src0->data + expert * src0->nb[2];
        src1_row.data = (char *) src1->data + (slot % src1->ne[1]) * src1->nb[1] + token * src1->nb[2];
        dst_row.data = (char *) dst->data + slot * dst->nb[1] + token * dst->nb[2];
        ggml_cuda_mul_mat_dispatch(ctx, &src0_row, &src1_row, &dst_row);
    }

    void begin_gathered() {
        src1_row.data = src1_contiguous.alloc(ctx.pool(), sizeof(float) * ggml_nelements(src1));
        dst_row.data = dst_contiguous.alloc(ctx.pool(), sizeof(float) * ggml_nelements(dst));
    }

    // One expert's rows gathered by the device, which records where each
    // came from for the scatter.
    struct batch {
        current_experts & a;
        const int64_t n;
        ggml_cuda_pool_alloc<int> dev_cur_src1_row;
        ggml_cuda_pool_alloc<mmid_row_mapping> dev_row_mapping;

        batch(current_experts & a, int32_t expert, int64_t n)
            : a(a), n(n), dev_cur_src1_row(a.ctx.pool(), 1), dev_row_mapping(a.ctx.pool(), n) {
            const ggml_tensor * src1 = a.src1;
            const ggml_tensor * ids = a.ids;
            CUDA_CHECK(cudaMemsetAsync(dev_cur_src1_row.get(), 0, sizeof(int), a.stream));
            const dim3 block_dims((unsigned int) std::min(src1->ne[0], MMID_MAX_BLOCK));
            const dim3 grid_dims((unsigned int) ids->ne[1], (unsigned int) ids->ne[0]);
            GGML_CUDA_LAUNCH(k_copy_src1_to_contiguous, grid_dims, block_dims, 0, a.stream, (const char *) src1->data,
                             a.src1_contiguous.get(), dev_cur_src1_row.get(), dev_row_mapping.get(),
                             (const char *) ids->data, expert, ids->nb[1], ids->nb[0], src1->ne[1], src1->ne[0],
                             src1->nb[1], src1->nb[2]);
            CUDA_CHECK(cudaGetLastError());

            a.src0_row.data = (char *) a.src0->data + expert * a.src0->nb[2];
            GGML_ASSERT(src1->nb[1] == sizeof(float) * src1->ne[0]);
            GGML_ASSERT(a.dst->nb[1] == sizeof(float) * a.dst->ne[0]);
        }

        void scatter() {
            const ggml_tensor * dst = a.dst;
            const dim3 block_dims((unsigned int) std::min(dst->ne[0], MMID_MAX_BLOCK));
            const dim3 grid_dims((unsigned int) n);
            GGML_CUDA_LAUNCH(k_copy_dst_from_contiguous, grid_dims, block_dims, 0, a.stream, (char *) dst->data,
                             a.dst_contiguous.get(), dev_row_mapping.get(), dst->ne[0], dst->nb[1], dst->nb[2]);
            CUDA_CHECK(cudaGetLastError());
        }
    };

    // the stand-in src0 was pointed at the expert by the gather
    void multiply(int32_t) { ggml_cuda_mul_mat_dispatch(ctx, &src0_row, &src1_row, &dst_row); }

    void finish() {}
};

} // namespace

void ggml_cuda_mul_mat_id(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    GGML_ASSERT(!ggml_backend_buffer_is_cuda_split(dst->src[0]->buffer) &&
                "mul_mat_id does not support split buffers");
    current_experts a(ctx, dst);
    ggml_cuda_gen::mul_mat_id(a);
}

} // namespace ggml_cuda
