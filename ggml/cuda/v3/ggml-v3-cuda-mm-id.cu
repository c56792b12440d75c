// The expert products (MUL_MAT_ID) of the v3 offload, the CUDA backend's
// algorithm (ggml-cuda-mmid.cuh) over the offload's records: each column of
// src1 goes to the expert its id names, one MUL_MAT per expert through the
// full choice of ggml_v3_cuda_mul_mat, on stand-in records of src1 and dst
// that point at the expert's columns; the gathered columns move by copies
// of one column each.

#include "ggml-v3-cuda-generation.cuh"

#include "ggml-cuda-mmid.cuh"

#include <cstring>

namespace ggml_v3_cuda {

namespace {

// The offload's side of the expert product: the experts are the tensors
// dst->src[2 ..], each column of src1 routes by the one id slot
// op_params[0] of its row of ids; src1, dst and ids on the host or the main
// device.
struct v3_experts {
    using generation = v3_generation;
    using tensor = ggml_v3_tensor;
    // ids that name no expert leave their columns unwritten
    static constexpr bool check_every_id = false;

    const ggml_v3_tensor * src1;
    const ggml_v3_tensor * ids;
    ggml_v3_tensor * dst;
    const int main_device = g_main_device_v3;
    cudaStream_t stream = g_cudaStreams_v3[main_device][0];
    int64_t n_as;
    int64_t first_slot;
    int64_t n_slots = 1;
    ggml_cuda_gen::expert_ids host_ids;
    ggml_tensor_extra_gpu src1_row_extra = {};
    ggml_tensor_extra_gpu dst_row_extra = {};
    ggml_v3_tensor src1_row;
    ggml_v3_tensor dst_row;
    char * src1_original;
    char * dst_original;
    ggml_v3_cuda_pool_alloc<char> src1_contiguous;
    ggml_v3_cuda_pool_alloc<char> dst_contiguous;

    v3_experts(const ggml_v3_tensor * ids, const ggml_v3_tensor * src1, ggml_v3_tensor * dst)
        : src1(src1), ids(ids), dst(dst), n_as(dst->op_params[1]), first_slot(dst->op_params[0]), src1_row(*src1),
          dst_row(*dst) {
        host_ids.bytes.resize(ggml_v3_nbytes(ids));
        host_ids.nb0 = ids->nb[0];
        host_ids.nb1 = ids->nb[1];
        if (ids->backend == GGML_V3_BACKEND_GPU) {
            const char * ids_dev = (const char *) ggml_v3_cuda_device_data(ids, main_device);
            CUDA_CHECK_V3(cudaMemcpyAsync(host_ids.bytes.data(), ids_dev, ggml_v3_nbytes(ids), cudaMemcpyDeviceToHost,
                                          stream));
            CUDA_CHECK_V3(cudaStreamSynchronize(stream));
        } else {
            memcpy(host_ids.bytes.data(), ids->data, ggml_v3_nbytes(ids));
        }

        src1_row.backend = GGML_V3_BACKEND_GPU;
        dst_row.backend = GGML_V3_BACKEND_GPU;
        src1_row.extra = &src1_row_extra;
        dst_row.extra = &dst_row_extra;
        src1_original = src1->backend == GGML_V3_BACKEND_CPU ? (char *) src1->data
                                                             : (char *) ggml_v3_cuda_device_data(src1, main_device);
        dst_original = dst->backend == GGML_V3_BACKEND_CPU ? (char *) dst->data
                                                           : (char *) ggml_v3_cuda_device_data(dst, main_device);
    }

    // one column on the device: the records point into src1 and dst
    bool per_column() const {
        return src1->ne[1] == 1 && src1->backend == GGML_V3_BACKEND_GPU && dst->backend == GGML_V3_BACKEND_GPU;
    }

    void multiply_column(int64_t i01, int64_t, int32_t expert) {
        src1_row_extra.data_device[main_device] = src1_original + i01 * src1->nb[1];
        src1_row.data = (char *) src1->data + i01 * src1->nb[1];
        dst_row_extra.data_device[main_device] = dst_original + i01 * dst->nb[1];
        dst_row.data = (char *) dst->data + i01 * dst->nb[1];
        ggml_v3_cuda_mul_mat(dst->src[expert + 2], &src1_row, &dst_row);
    }

    void begin_gathered() {
        src1_row_extra.data_device[main_device] = src1_contiguous.alloc(sizeof(float) * ggml_v3_nelements(src1));
        dst_row_extra.data_device[main_device] = dst_contiguous.alloc(sizeof(float) * ggml_v3_nelements(dst));
    }

    // One expert's columns, copied one by one in column order.
    struct batch {
        v3_experts & a;
        const int32_t expert;

        // Copies the columns of `expert` between src1 or dst and the
        // blocks, forward (src1 into the gather block) or back.
        void copy_columns(bool back) const {
            const size_t nb = back ? a.dst->nb[1] : a.src1->nb[1];
            const ggml_v3_tensor * placed = back ? a.dst : a.src1;
            const cudaMemcpyKind kind = placed->backend != GGML_V3_BACKEND_CPU ? cudaMemcpyDeviceToDevice
                                        : back                                 ? cudaMemcpyDeviceToHost
                                                                               : cudaMemcpyHostToDevice;
            char * original = back ? a.dst_original : a.src1_original;
            char * block = back ? a.dst_contiguous.get() : a.src1_contiguous.get();
            int64_t row = 0;
            for (int64_t i01 = 0; i01 < a.ids->ne[1]; ++i01) {
                if (a.host_ids.at(i01, a.first_slot) != expert) {
                    continue;
                }
                if (back) {
                    CUDA_CHECK_V3(cudaMemcpyAsync(original + i01 * nb, block + row * nb, nb, kind, a.stream));
                } else {
                    CUDA_CHECK_V3(cudaMemcpyAsync(block + row * nb, original + i01 * nb, nb, kind, a.stream));
                }
                row++;
            }
        }

        batch(v3_experts & a, int32_t expert, int64_t) : a(a), expert(expert) { copy_columns(false); }
        void scatter() const { copy_columns(true); }
    };

    void multiply(int32_t expert) { ggml_v3_cuda_mul_mat(dst->src[expert + 2], &src1_row, &dst_row); }

    void finish() {
        if (dst->backend == GGML_V3_BACKEND_CPU) {
            CUDA_CHECK_V3(cudaStreamSynchronize(stream));
        }
    }
};

} // namespace

void ggml_v3_cuda_mul_mat_id(const ggml_v3_tensor * ids, const ggml_v3_tensor * src1, ggml_v3_tensor * dst) {
    v3_experts a(ids, src1, dst);
    ggml_cuda_gen::mul_mat_id(a);
}

} // namespace ggml_v3_cuda
