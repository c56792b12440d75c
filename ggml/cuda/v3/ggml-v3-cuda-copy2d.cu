// The row-range copy: rows of one 2-D slice of a v3 tensor, wherever the
// tensor lives, into a dense buffer on the current device.

#include "ggml-v3-cuda-common.cuh"

namespace ggml_v3_cuda {

cudaError_t ggml_v3_cuda_cpy_tensor_2d(void * dst, const struct ggml_v3_tensor * src, int64_t i3, int64_t i2,
                                       int64_t i1_low, int64_t i1_high, cudaStream_t stream) {
    cudaMemcpyKind kind;
    const char * src_ptr;
    if (src->backend == GGML_V3_BACKEND_CPU) {
        kind = cudaMemcpyHostToDevice;
        src_ptr = (const char *) src->data;
    } else if (src->backend == GGML_V3_BACKEND_GPU || src->backend == GGML_V3_BACKEND_GPU_SPLIT) {
        // a split tensor is only ever copied whole
        GGML_V3_ASSERT(src->backend != GGML_V3_BACKEND_GPU_SPLIT || (i1_low == 0 && i1_high == src->ne[1]));
        kind = cudaMemcpyDeviceToDevice;
        int id;
        CUDA_CHECK_V3(cudaGetDevice(&id));
        src_ptr = (const char *) ggml_v3_cuda_device_data(src, id);
    } else {
        GGML_V3_ASSERT(false);
    }
    char * const dst_ptr = (char *) dst;

    const int64_t ne0 = src->ne[0];
    const int64_t nb0 = src->nb[0];
    const int64_t nb1 = src->nb[1];
    const int64_t nb2 = src->nb[2];
    const int64_t nb3 = src->nb[3];
    const enum ggml_v3_type type = src->type;
    const int64_t ts = ggml_v3_type_size(type);
    const int64_t bs = ggml_v3_blck_size(type);
    const int64_t i1_diff = i1_high - i1_low;

    const char * x = src_ptr + i1_low * nb1 + i2 * nb2 + i3 * nb3;
    if (nb0 == ts && nb1 == ts * ne0 / bs) {
        return cudaMemcpyAsync(dst_ptr, x, i1_diff * nb1, kind, stream);
    }
    if (nb0 == ts) {
        return cudaMemcpy2DAsync(dst_ptr, ts * ne0 / bs, x, nb1, ts * ne0 / bs, i1_diff, kind, stream);
    }
    // elements strided within a row: one 2-D copy per row gathers them
    for (int64_t i1 = 0; i1 < i1_diff; ++i1) {
        const void * rx = (const void *) (x + i1 * nb1);
        void * rd = (void *) (dst_ptr + i1 * ts * ne0 / bs);
        const cudaError_t r = cudaMemcpy2DAsync(rd, ts / bs, rx, nb0, ts / bs, ne0, kind, stream);
        if (r != cudaSuccess) {
            return r;
        }
    }
    return cudaSuccess;
}

} // namespace ggml_v3_cuda
