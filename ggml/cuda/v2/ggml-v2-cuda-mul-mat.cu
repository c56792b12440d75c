// The three product paths of the second generation's offload, run by
// either twin on its own streams, handle and pool. A product of
// ne02 x ne03 matrix pairs runs as that many slices: slice i (i03 ne02 +
// i02) on main stream i mod 8 and copy stream i mod 8, ordered by event
// i mod 64, in the i-th piece of each device array, its result written to
// its place in the host dst. Each path waits for the device before it
// returns its buffers to the pool.

#include "ggml-v2-cuda.cuh"

#include <climits>
#include <initializer_list>

namespace ggml_v2_cuda {

namespace {

// The sizes of one product and of each of its slices.
struct slices {
    int64_t ne00, ne01, ne02, ne03, ne10, ne11;
    int x_ne, y_ne, d_ne, n_mm;

    explicit slices(const ggml_v2_tensor * src0, const ggml_v2_tensor * src1)
        : ne00(src0->ne[0]), ne01(src0->ne[1]), ne02(src0->ne[2]), ne03(src0->ne[3]), ne10(src1->ne[0]),
          ne11(src1->ne[1]), x_ne((int) (ne00 * ne01)), y_ne((int) (ne10 * ne11)), d_ne((int) (ne01 * ne11)),
          n_mm((int) (ne02 * ne03)) {}

    // fn(i, i03, i02) for every slice, in index order.
    template <typename F> void each(F fn) const {
        for (int64_t i03 = 0; i03 < ne03; i03++) {
            for (int64_t i02 = 0; i02 < ne02; i02++) {
                fn((int) (i03 * ne02 + i02), i03, i02);
            }
        }
    }
};

// A pool buffer for the length of a product (none for 0 bytes), returned
// with release() once the device is done with it.
class pool_block {
  public:
    pool_block(const twin & tw, size_t size) : tw_(tw) {
        if (size > 0) {
            ptr_ = ggml_v2_cuda_pool_malloc(tw, size, &actual_);
        }
    }
    pool_block(const pool_block &) = delete;
    pool_block & operator=(const pool_block &) = delete;

    template <typename T> T * as() const { return static_cast<T *>(ptr_); }

    void release() {
        if (ptr_ != nullptr) {
            ggml_v2_cuda_pool_free(tw_, ptr_, actual_);
            ptr_ = nullptr;
        }
    }

  private:
    const twin & tw_;
    void * ptr_ = nullptr;
    size_t actual_ = 0;
};

bool on_gpu(const ggml_v2_tensor * t) { return t->backend == GGML_V2_BACKEND_GPU; }

// Slice i of src0 (slice_bytes on the device) read where it is when src0
// lives on the GPU, else uploaded on stream into its piece of `staged`.
const void * weight_slice(const twin & tw, const ggml_v2_tensor * src0, const pool_block & staged, size_t slice_bytes,
                          int i, int64_t i03, int64_t i02, cudaStream_t stream) {
    if (on_gpu(src0)) {
        return (const char *) src0->data + (size_t) i * slice_bytes;
    }
    char * x = staged.as<char>() + (size_t) i * slice_bytes;
    GGML_V2_CUDA_CHECK(tw, ggml_v2_cuda_h2d_tensor_2d(x, src0, i03, i02, stream));
    return x;
}

// The slice's results to their place in the host dst, on stream.
void download_slice(const twin & tw, const slices & s, const float * d, ggml_v2_tensor * dst, int64_t i03,
                    int64_t i02, cudaStream_t stream) {
    void * out = (char *) dst->data + i02 * dst->nb[2] + i03 * dst->nb[3];
    GGML_V2_CUDA_CHECK(tw, cudaMemcpyAsync(out, d, sizeof(float) * (size_t) s.d_ne, cudaMemcpyDeviceToHost, stream));
}

// Waits for the device (the results are then in dst), then returns the
// product's buffers to the pool in their order.
void finish(const twin & tw, std::initializer_list<pool_block *> blocks) {
    GGML_V2_CUDA_CHECK(tw, cudaDeviceSynchronize());
    for (pool_block * b : blocks) {
        b->release();
    }
}

// D_i = X_i^T Y_i in single precision, column-major as cuBLAS sees it.
void sgemm_slice(const twin & tw, const slices & s, const float * x, const float * y, float * d,
                 cudaStream_t stream) {
    const float alpha = 1.0f;
    const float beta = 0.0f;
    GGML_V2_CUBLAS_CHECK(tw, cublasSetStream(tw.state->handle, stream));
    GGML_V2_CUBLAS_CHECK(tw, cublasSgemm(tw.state->handle, CUBLAS_OP_T, CUBLAS_OP_N, (int) s.ne01, (int) s.ne11,
                                         (int) s.ne10, &alpha, x, (int) s.ne00, y, (int) s.ne10, &beta, d,
                                         (int) s.ne01));
}

// Slice (i03, i02) of the F32 src1 as halves at w: whole rows at once when
// the values are packed, element by element otherwise.
void src1_to_fp16(const ggml_v2_tensor * src1, int64_t i03, int64_t i02, ggml_v2_fp16_t * w) {
    const int64_t ne10 = src1->ne[0];
    const int64_t ne11 = src1->ne[1];
    const size_t nb10 = src1->nb[0];
    const size_t nb11 = src1->nb[1];
    const char * x = (const char *) src1->data + i03 * src1->nb[3] + i02 * src1->nb[2];
    if (nb10 == sizeof(float) && nb11 == sizeof(float) * (size_t) ne10) {
        ggml_v2_fp32_to_fp16_row((const float *) x, w, (size_t) (ne10 * ne11));
    } else if (nb10 == sizeof(float)) {
        for (int64_t i01 = 0; i01 < ne11; ++i01) {
            ggml_v2_fp32_to_fp16_row((const float *) (x + i01 * nb11), w + i01 * ne10, (size_t) ne10);
        }
    } else {
        for (int64_t i01 = 0; i01 < ne11; ++i01) {
            for (int64_t i00 = 0; i00 < ne10; ++i00) {
                w[i01 * ne10 + i00] = ggml_v2_fp32_to_fp16(*(const float *) (x + i01 * nb11 + i00 * nb10));
            }
        }
    }
}

} // namespace

bool mul_mat_use_f16(const ggml_v2_tensor * src0, const ggml_v2_tensor * src1, const ggml_v2_tensor * dst) {
    (void) dst;
    const size_t src0_sz = ggml_v2_nbytes(src0);
    const size_t src1_sz = ggml_v2_nbytes(src1);
    // as halves, src1 moves 2 bytes per element
    return src0_sz + 2 * (size_t) ggml_v2_nelements(src1) < src0_sz + src1_sz;
}

bool mul_mat_supported(const twin & tw, const ggml_v2_tensor * src0, const ggml_v2_tensor * src1,
                       const ggml_v2_tensor * dst) {
    if (!twin_started(tw)) {
        return false;
    }
    // a block type without a converter here would stop the product
    const ggml_v2_type type = src0->type;
    if (type != GGML_V2_TYPE_F32 && type != GGML_V2_TYPE_F16 &&
        !(ggml_v2_is_quantized(type) && tw.to_fp32(type) != nullptr)) {
        return false;
    }
    if (src1->type != GGML_V2_TYPE_F32 || dst->type != GGML_V2_TYPE_F32) {
        return false;
    }
    // the results of a slice are written as one packed block
    if (dst->nb[0] != sizeof(float) || dst->nb[1] != sizeof(float) * (size_t) dst->ne[0]) {
        return false;
    }
    // cuBLAS and the slices count in 32 bits
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne10 = src1->ne[0], ne11 = src1->ne[1];
    if (ne00 * ne01 > INT_MAX || ne10 * ne11 > INT_MAX || ne01 * ne11 > INT_MAX ||
        src0->ne[2] * src0->ne[3] > INT_MAX) {
        return false;
    }
    return (ne10 >= 32 && dst->ne[0] >= 32 && dst->ne[1] >= 32) || on_gpu(src0);
}

void ggml_v2_cuda_mul_mat_f32(const twin & tw, const ggml_v2_tensor * src0, const ggml_v2_tensor * src1,
                              ggml_v2_tensor * dst) {
    const slices s(src0, src1);
    pool_block X(tw, sizeof(float) * (size_t) s.n_mm * s.x_ne);
    pool_block Y(tw, sizeof(float) * (size_t) s.n_mm * s.y_ne);
    pool_block D(tw, sizeof(float) * (size_t) s.n_mm * s.d_ne);

    s.each([&](int i, int64_t i03, int64_t i02) {
        cudaStream_t stream = tw.state->streams[i % GGML_V2_CUDA_MAX_STREAMS];
        const float * x = (const float *) weight_slice(tw, src0, X, sizeof(float) * s.x_ne, i, i03, i02, stream);
        float * y = Y.as<float>() + (size_t) i * s.y_ne;
        float * d = D.as<float>() + (size_t) i * s.d_ne;
        GGML_V2_CUDA_CHECK(tw, ggml_v2_cuda_h2d_tensor_2d(y, src1, i03, i02, stream));
        sgemm_slice(tw, s, x, y, d, stream);
        download_slice(tw, s, d, dst, i03, i02, stream);
    });
    finish(tw, { &X, &Y, &D });
}

void ggml_v2_cuda_mul_mat_f16(const twin & tw, const ggml_v2_tensor * src0, const ggml_v2_tensor * src1,
                              ggml_v2_tensor * dst, void * wdata) {
    GGML_V2_CUDA_ASSERT(wdata != nullptr);
    const slices s(src0, src1);
    pool_block X(tw, sizeof(half) * (size_t) s.n_mm * s.x_ne);
    pool_block Y(tw, sizeof(half) * (size_t) s.n_mm * s.y_ne);
    pool_block D(tw, sizeof(float) * (size_t) s.n_mm * s.d_ne);
    const float alpha = 1.0f;
    const float beta = 0.0f;

    s.each([&](int i, int64_t i03, int64_t i02) {
        cudaStream_t stream = tw.state->streams[i % GGML_V2_CUDA_MAX_STREAMS];
        const void * x = weight_slice(tw, src0, X, sizeof(half) * s.x_ne, i, i03, i02, stream);
        ggml_v2_fp16_t * w = (ggml_v2_fp16_t *) wdata + (size_t) i * s.y_ne;
        src1_to_fp16(src1, i03, i02, w);
        half * y = Y.as<half>() + (size_t) i * s.y_ne;
        float * d = D.as<float>() + (size_t) i * s.d_ne;
        GGML_V2_CUDA_CHECK(tw, cudaMemcpyAsync(y, w, sizeof(half) * (size_t) s.y_ne, cudaMemcpyHostToDevice, stream));
        GGML_V2_CUBLAS_CHECK(tw, cublasSetStream(tw.state->handle, stream));
        GGML_V2_CUBLAS_CHECK(tw, cublasGemmEx(tw.state->handle, CUBLAS_OP_T, CUBLAS_OP_N, (int) s.ne01, (int) s.ne11,
                                              (int) s.ne10, &alpha, x, CUDA_R_16F, (int) s.ne00, y, CUDA_R_16F,
                                              (int) s.ne10, &beta, d, CUDA_R_32F, (int) s.ne01,
                                              CUBLAS_COMPUTE_32F_FAST_16F, CUBLAS_GEMM_DEFAULT));
        download_slice(tw, s, d, dst, i03, i02, stream);
    });
    finish(tw, { &X, &Y, &D });
}

void ggml_v2_cuda_mul_mat_q_f32(const twin & tw, const ggml_v2_tensor * src0, const ggml_v2_tensor * src1,
                                ggml_v2_tensor * dst) {
    const ggml_v2_type type = src0->type;
    const to_fp32_cuda_t to_fp32_cuda = tw.to_fp32(type);
    GGML_V2_CUDA_ASSERT(to_fp32_cuda != nullptr);
    const dequantize_mul_mat_vec_cuda_t dmmv = tw.dmmv != nullptr ? tw.dmmv(type) : nullptr;
    if (src0->backend != GGML_V2_BACKEND_CPU && !on_gpu(src0)) {
        GGML_V2_CUDA_ASSERT(false);
    }
    const slices s(src0, src1);
    // one src1 column: the weights are multiplied as they are dequantized
    const bool mul_mat_vec = s.ne11 == 1 && dmmv != nullptr;
    const size_t q_sz = ggml_v2_type_size(type) * (size_t) s.x_ne / (size_t) ggml_v2_blck_size(type);

    pool_block X(tw, mul_mat_vec ? 0 : sizeof(float) * (size_t) s.n_mm * s.x_ne);
    pool_block Y(tw, sizeof(float) * (size_t) s.n_mm * s.y_ne);
    pool_block D(tw, sizeof(float) * (size_t) s.n_mm * s.d_ne);
    pool_block Q(tw, q_sz * (size_t) s.n_mm);

    s.each([&](int i, int64_t i03, int64_t i02) {
        cudaStream_t stream = tw.state->streams[i % GGML_V2_CUDA_MAX_STREAMS];
        cudaStream_t stream2 = tw.state->streams2[i % GGML_V2_CUDA_MAX_STREAMS];
        cudaEvent_t event = tw.state->events[i % GGML_V2_CUDA_MAX_EVENTS];
        float * y = Y.as<float>() + (size_t) i * s.y_ne;
        float * d = D.as<float>() + (size_t) i * s.d_ne;
        const void * q = weight_slice(tw, src0, Q, q_sz, i, i03, i02, stream2);
        if (mul_mat_vec) {
            GGML_V2_CUDA_CHECK(tw, cudaEventRecord(event, stream2));
            GGML_V2_CUDA_CHECK(tw, ggml_v2_cuda_h2d_tensor_2d(y, src1, i03, i02, stream));
            GGML_V2_CUDA_CHECK(tw, cudaStreamWaitEvent(stream, event, 0));
            dmmv(q, y, d, (int) s.ne00, (int) s.ne01, stream);
            GGML_V2_CUDA_CHECK(tw, cudaGetLastError());
        } else {
            float * x = X.as<float>() + (size_t) i * s.x_ne;
            to_fp32_cuda(q, x, s.x_ne, stream2);
            GGML_V2_CUDA_CHECK(tw, cudaGetLastError());
            GGML_V2_CUDA_CHECK(tw, cudaEventRecord(event, stream2));
            GGML_V2_CUDA_CHECK(tw, ggml_v2_cuda_h2d_tensor_2d(y, src1, i03, i02, stream));
            GGML_V2_CUDA_CHECK(tw, cudaStreamWaitEvent(stream, event, 0));
            sgemm_slice(tw, s, x, y, d, stream);
        }
        download_slice(tw, s, d, dst, i03, i02, stream);
    });
    finish(tw, { &X, &Y, &D, &Q });
}

void mul_mat_any(const twin & tw, const ggml_v2_tensor * src0, const ggml_v2_tensor * src1, ggml_v2_tensor * dst,
                 void * wdata) {
    if (src0->type == GGML_V2_TYPE_F32) {
        ggml_v2_cuda_mul_mat_f32(tw, src0, src1, dst);
    } else if (src0->type == GGML_V2_TYPE_F16) {
        if (mul_mat_use_f16(src0, src1, dst)) {
            ggml_v2_cuda_mul_mat_f16(tw, src0, src1, dst, wdata);
        } else {
            ggml_v2_cuda_mul_mat_q_f32(tw, src0, src1, dst);
        }
    } else if (ggml_v2_is_quantized(src0->type)) {
        ggml_v2_cuda_mul_mat_q_f32(tw, src0, src1, dst);
    } else {
        GGML_V2_CUDA_ASSERT(false);
    }
}

} // namespace ggml_v2_cuda
