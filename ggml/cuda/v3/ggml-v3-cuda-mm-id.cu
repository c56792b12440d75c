// The expert products (MUL_MAT_ID) of the v3 offload: each column of src1
// goes to the expert its id names, one MUL_MAT per expert through the full
// choice of ggml_v3_cuda_mul_mat, on stand-in records of src1 and dst that
// point at the expert's columns.

#include "ggml-v3-cuda-common.cuh"

#include <vector>

namespace ggml_v3_cuda {

void ggml_v3_cuda_mul_mat_id(const ggml_v3_tensor * ids, const ggml_v3_tensor * src1, ggml_v3_tensor * dst) {
    const int32_t id = dst->op_params[0];
    const int32_t n_as = dst->op_params[1];
    const size_t nb11 = src1->nb[1];
    const size_t nb1 = dst->nb[1];
    const int main_device = g_main_device_v3;
    cudaStream_t stream = g_cudaStreams_v3[main_device][0];

    std::vector<char> ids_host(ggml_v3_nbytes(ids));
    if (ids->backend == GGML_V3_BACKEND_GPU) {
        const char * ids_dev = (const char *) ggml_v3_cuda_device_data(ids, main_device);
        CUDA_CHECK_V3(cudaMemcpyAsync(ids_host.data(), ids_dev, ggml_v3_nbytes(ids), cudaMemcpyDeviceToHost, stream));
        CUDA_CHECK_V3(cudaStreamSynchronize(stream));
    } else {
        memcpy(ids_host.data(), ids->data, ggml_v3_nbytes(ids));
    }
    auto expert_of = [&](int64_t i01) {
        return *(const int32_t *) (ids_host.data() + i01 * ids->nb[1] + id * ids->nb[0]);
    };

    ggml_tensor_extra_gpu src1_row_extra = {};
    ggml_tensor_extra_gpu dst_row_extra = {};
    ggml_v3_tensor src1_row = *src1;
    ggml_v3_tensor dst_row = *dst;
    src1_row.backend = GGML_V3_BACKEND_GPU;
    dst_row.backend = GGML_V3_BACKEND_GPU;
    src1_row.extra = &src1_row_extra;
    dst_row.extra = &dst_row_extra;

    char * src1_original = src1->backend == GGML_V3_BACKEND_CPU
                               ? (char *) src1->data
                               : (char *) ggml_v3_cuda_device_data(src1, main_device);
    char * dst_original = dst->backend == GGML_V3_BACKEND_CPU ? (char *) dst->data
                                                              : (char *) ggml_v3_cuda_device_data(dst, main_device);

    if (src1->ne[1] == 1 && src1->backend == GGML_V3_BACKEND_GPU && dst->backend == GGML_V3_BACKEND_GPU) {
        // one column on the device: the records point into src1 and dst
        for (int64_t i01 = 0; i01 < ids->ne[1]; ++i01) {
            const int32_t row_id = expert_of(i01);
            GGML_V3_ASSERT(row_id >= 0 && row_id < n_as);
            const ggml_v3_tensor * src0_row = dst->src[row_id + 2];

            src1_row_extra.data_device[main_device] = src1_original + i01 * nb11;
            src1_row.data = (char *) src1->data + i01 * nb11;
            dst_row_extra.data_device[main_device] = dst_original + i01 * nb1;
            dst_row.data = (char *) dst->data + i01 * nb1;

            ggml_v3_cuda_mul_mat(src0_row, &src1_row, &dst_row);
        }
    } else {
        // the columns of each expert gathered into one contiguous block,
        // multiplied, and scattered back
        ggml_v3_cuda_pool_alloc<char> src1_contiguous(sizeof(float) * ggml_v3_nelements(src1));
        ggml_v3_cuda_pool_alloc<char> dst_contiguous(sizeof(float) * ggml_v3_nelements(dst));

        src1_row_extra.data_device[main_device] = src1_contiguous.get();
        dst_row_extra.data_device[main_device] = dst_contiguous.get();

        const cudaMemcpyKind src1_kind =
            src1->backend == GGML_V3_BACKEND_CPU ? cudaMemcpyHostToDevice : cudaMemcpyDeviceToDevice;
        const cudaMemcpyKind dst_kind =
            dst->backend == GGML_V3_BACKEND_CPU ? cudaMemcpyDeviceToHost : cudaMemcpyDeviceToDevice;

        for (int32_t row_id = 0; row_id < n_as; ++row_id) {
            const ggml_v3_tensor * src0_row = dst->src[row_id + 2];

            int64_t num_src1_rows = 0;
            for (int64_t i01 = 0; i01 < ids->ne[1]; ++i01) {
                if (expert_of(i01) != row_id) {
                    continue;
                }
                CUDA_CHECK_V3(cudaMemcpyAsync(src1_contiguous.get() + num_src1_rows * nb11, src1_original + i01 * nb11,
                                              nb11, src1_kind, stream));
                num_src1_rows++;
            }
            if (num_src1_rows == 0) {
                continue;
            }

            src1_row.ne[1] = num_src1_rows;
            src1_row.nb[1] = nb11;
            src1_row.nb[2] = num_src1_rows * nb11;
            src1_row.nb[3] = num_src1_rows * nb11;

            dst_row.ne[1] = num_src1_rows;
            dst_row.nb[1] = nb1;
            dst_row.nb[2] = num_src1_rows * nb1;
            dst_row.nb[3] = num_src1_rows * nb1;

            ggml_v3_cuda_mul_mat(src0_row, &src1_row, &dst_row);

            num_src1_rows = 0;
            for (int64_t i01 = 0; i01 < ids->ne[1]; ++i01) {
                if (expert_of(i01) != row_id) {
                    continue;
                }
                CUDA_CHECK_V3(cudaMemcpyAsync(dst_original + i01 * nb1, dst_contiguous.get() + num_src1_rows * nb1,
                                              nb1, dst_kind, stream));
                num_src1_rows++;
            }
        }
    }

    if (dst->backend == GGML_V3_BACKEND_CPU) {
        CUDA_CHECK_V3(cudaStreamSynchronize(stream));
    }
}

} // namespace ggml_v3_cuda
