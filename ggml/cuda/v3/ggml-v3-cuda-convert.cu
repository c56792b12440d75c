// The conversions of a whole device array to F16 or F32 that the
// third-generation matrix products run before cuBLAS: the CUDA backend's
// converters of the same block layouts (F32, F16, q4_0, q4_1, q5_0, q5_1,
// q8_0 and q2_K to q6_K; k a multiple of the block size). F16 has no
// converter to F16 nor F32 to F32, as such data is used as it is; the
// lattice types and q8_1 have none.

#include "ggml-v3-cuda-common.cuh"

#include "ggml-cuda-ops.cuh"

namespace ggml_v3_cuda {

namespace {

// The current library's converter of the same layout, under this
// generation's signature.
template <ggml_type type> void to_fp16(const void * x, half * y, const int k, cudaStream_t stream) {
    ggml_cuda::ggml_get_to_fp16_cuda(type)(x, y, k, stream);
}

template <ggml_type type> void to_fp32(const void * x, float * y, const int k, cudaStream_t stream) {
    ggml_cuda::ggml_get_to_fp32_cuda(type)(x, y, k, stream);
}

} // namespace

to_fp16_cuda_t ggml_v3_get_to_fp16_cuda(const enum ggml_v3_type type) {
    switch (type) {
    case GGML_V3_TYPE_F32:
        return to_fp16<GGML_TYPE_F32>;
    case GGML_V3_TYPE_Q4_0:
        return to_fp16<GGML_TYPE_Q4_0>;
    case GGML_V3_TYPE_Q4_1:
        return to_fp16<GGML_TYPE_Q4_1>;
    case GGML_V3_TYPE_Q5_0:
        return to_fp16<GGML_TYPE_Q5_0>;
    case GGML_V3_TYPE_Q5_1:
        return to_fp16<GGML_TYPE_Q5_1>;
    case GGML_V3_TYPE_Q8_0:
        return to_fp16<GGML_TYPE_Q8_0>;
    case GGML_V3_TYPE_Q2_K:
        return to_fp16<GGML_TYPE_Q2_K>;
    case GGML_V3_TYPE_Q3_K:
        return to_fp16<GGML_TYPE_Q3_K>;
    case GGML_V3_TYPE_Q4_K:
        return to_fp16<GGML_TYPE_Q4_K>;
    case GGML_V3_TYPE_Q5_K:
        return to_fp16<GGML_TYPE_Q5_K>;
    case GGML_V3_TYPE_Q6_K:
        return to_fp16<GGML_TYPE_Q6_K>;
    default:
        return nullptr;
    }
}

to_fp32_cuda_t ggml_v3_get_to_fp32_cuda(const enum ggml_v3_type type) {
    switch (type) {
    case GGML_V3_TYPE_F16:
        return to_fp32<GGML_TYPE_F16>;
    case GGML_V3_TYPE_Q4_0:
        return to_fp32<GGML_TYPE_Q4_0>;
    case GGML_V3_TYPE_Q4_1:
        return to_fp32<GGML_TYPE_Q4_1>;
    case GGML_V3_TYPE_Q5_0:
        return to_fp32<GGML_TYPE_Q5_0>;
    case GGML_V3_TYPE_Q5_1:
        return to_fp32<GGML_TYPE_Q5_1>;
    case GGML_V3_TYPE_Q8_0:
        return to_fp32<GGML_TYPE_Q8_0>;
    case GGML_V3_TYPE_Q2_K:
        return to_fp32<GGML_TYPE_Q2_K>;
    case GGML_V3_TYPE_Q3_K:
        return to_fp32<GGML_TYPE_Q3_K>;
    case GGML_V3_TYPE_Q4_K:
        return to_fp32<GGML_TYPE_Q4_K>;
    case GGML_V3_TYPE_Q5_K:
        return to_fp32<GGML_TYPE_Q5_K>;
    case GGML_V3_TYPE_Q6_K:
        return to_fp32<GGML_TYPE_Q6_K>;
    default:
        return nullptr;
    }
}

} // namespace ggml_v3_cuda
