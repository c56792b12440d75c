// The fake cuBLAS: handles bound to a device and a stream, and reference
// matrix products. The checks cuBLAS makes before queuing (sizes, leading
// dimensions, transposes, type combinations) answer at once; operands that
// do not lie in device memory show when the product runs, as an illegal
// address that leaves the runtime failing.

#include "cuda-fake-cublas.h"

#include "cuda-fake-state.h"

#include <cstdio>
#include <vector>

// Each product call turns its arguments into a gemm value, checks it, and queues a closure on the
// handle's stream; the matrices are touched only when the stream runs that closure. The closure
// asks a per-call fetch function for each batch's operand addresses, checks them against device
// memory, and multiplies with a plain triple loop. A failure at that stage goes into the runtime's
// sticky error, not into the call's status. Handles live in one process-wide list, which the calls
// search before they use a handle's fields.
struct cublasContext {
    int device = 0;
    cudaStream_t stream = nullptr;
    cublasMath_t mode = CUBLAS_DEFAULT_MATH;
};

namespace ggml_cuda_fake {

namespace {

// The list owns the contexts through unique_ptr, so a handle's address stays valid while the
// vector grows or other handles are erased.
std::vector<std::unique_ptr<cublasContext>> & handles() {
    static std::vector<std::unique_ptr<cublasContext>> all;
    return all;
}

// Compares addresses without dereferencing h, so a null or destroyed handle can be passed in.
bool handle_known(cublasHandle_t h) {
    for (const auto & p : handles()) {
        if (p.get() == h) {
            return true;
        }
    }
    return false;
}

// The status-returning calls leave through here on every path, so done() gets the result whichever
// check ended the call; a new early return must do the same.
cublasStatus_t status(call_scope & c, cublasStatus_t r) {
    return (cublasStatus_t) c.done(r);
}

size_t elem_size(cudaDataType_t t) {
    return t == CUDA_R_16F ? 2 : 4;
}

float load(const void * p, cudaDataType_t t, size_t i) {
    return t == CUDA_R_16F ? (float) ((const __half *) p)[i] : ((const float *) p)[i];
}

// One product's shape and types, checked once.
struct gemm {
    cublasOperation_t transa, transb;
    // C is m x n and k is the inner dimension, all counted after the transposes.
    int m, n, k;
    cudaDataType_t at, bt, ct;
    int lda, ldb, ldc;
    cublasComputeType_t compute;
    float alpha, beta;

    // Elements an operand spans: its stored rows and columns.
    size_t span(int ld, int rows, int cols) const {
        // The last column needs only its rows, not a full stride: ld = 8, 5 rows and 3 columns
        // span 8 * 2 + 5 = 21 elements. The zero case comes first because cols - 1 would turn into
        // a huge size_t.
        return cols == 0 || rows == 0 ? 0 : (size_t) ld * (size_t) (cols - 1) + (size_t) rows;
    }
    // A transposed operand is stored with its dimensions swapped, so A is k x m in memory when
    // transa is not N.
    size_t a_span() const { return span(lda, transa == CUBLAS_OP_N ? m : k, transa == CUBLAS_OP_N ? k : m); }
    size_t b_span() const { return span(ldb, transb == CUBLAS_OP_N ? k : n, transb == CUBLAS_OP_N ? n : k); }
    size_t c_span() const { return span(ldc, m, n); }

    void run(const void * A, const void * B, void * C) const {
        // 32F_FAST_16F may round float operands to half before multiplying.
        const bool round_in = compute == CUBLAS_COMPUTE_32F_FAST_16F;
        for (int j = 0; j < n; ++j) {
            for (int i = 0; i < m; ++i) {
                float sum = 0.0f;
                // With k = 0 the sum stays 0, so for a finite alpha C is just scaled by beta, or
                // cleared when beta is 0.
                for (int l = 0; l < k; ++l) {
                    // Storage is column by column: with lda = 4, i = 1 and l = 2 read element 1 +
                    // 2 * 4 = 9, or 2 + 1 * 4 = 6 when transposed.
                    const size_t ai = transa == CUBLAS_OP_N ? (size_t) i + (size_t) l * lda : (size_t) l + (size_t) i * lda;
                    const size_t bi = transb == CUBLAS_OP_N ? (size_t) l + (size_t) j * ldb : (size_t) j + (size_t) l * ldb;
                    float a = load(A, at, ai);
                    float b = load(B, bt, bi);
                    if (round_in) {
                        a = (float) __half(a);
                        b = (float) __half(b);
                    }
                    sum += a * b;
                }
                const size_t ci = (size_t) i + (size_t) j * ldc;
                // beta 0 never reads C, which may hold anything.
                const float out = beta == 0.0f ? alpha * sum : alpha * sum + beta * load(C, ct, ci);
                if (ct == CUDA_R_16F) {
                    ((__half *) C)[ci] = __half(out);
                } else {
                    ((float *) C)[ci] = out;
                }
            }
        }
    }
};

cublasStatus_t check(cublasHandle_t handle, const gemm & g, int batch_count) {
    // The handle is looked up before the shape is judged, and queue reads its fields only once
    // this function has returned success.
    if (handle == nullptr || !handle_known(handle)) {
        return CUBLAS_STATUS_NOT_INITIALIZED;
    }
    const bool ops_ok = (g.transa == CUBLAS_OP_N || g.transa == CUBLAS_OP_T) &&
                        (g.transb == CUBLAS_OP_N || g.transb == CUBLAS_OP_T);
    if (!ops_ok || g.m < 0 || g.n < 0 || g.k < 0 || batch_count < 0) {
        return CUBLAS_STATUS_INVALID_VALUE;
    }
    const int a_rows = g.transa == CUBLAS_OP_N ? g.m : g.k;
    const int b_rows = g.transb == CUBLAS_OP_N ? g.k : g.n;
    // A leading dimension must be at least 1 even for an empty operand: m = 0 with ldc = 0 is
    // refused.
    if (g.lda < (a_rows > 1 ? a_rows : 1) || g.ldb < (b_rows > 1 ? b_rows : 1) || g.ldc < (g.m > 1 ? g.m : 1)) {
        return CUBLAS_STATUS_INVALID_VALUE;
    }
    const bool half_in = g.at == CUDA_R_16F && g.bt == CUDA_R_16F;
    const bool float_in = g.at == CUDA_R_32F && g.bt == CUDA_R_32F;
    bool types_ok = false;
    switch (g.compute) {
    case CUBLAS_COMPUTE_16F:
        types_ok = half_in && g.ct == CUDA_R_16F;
        break;
    case CUBLAS_COMPUTE_32F:
    case CUBLAS_COMPUTE_32F_FAST_16F:
        // Half inputs may write half or float, float inputs only float; one half and one float
        // operand match neither flag.
        types_ok = (half_in && (g.ct == CUDA_R_16F || g.ct == CUDA_R_32F)) || (float_in && g.ct == CUDA_R_32F);
        break;
    }
    return types_ok ? CUBLAS_STATUS_SUCCESS : CUBLAS_STATUS_NOT_SUPPORTED;
}

// alpha and beta are stored in the compute type, not the operands' type: half matrices under a 32F
// compute still pass float scalars.
float scalar(const void * p, cublasComputeType_t compute) {
    return compute == CUBLAS_COMPUTE_16F ? (float) *(const __half *) p : *(const float *) p;
}

// The operands of one product, as the stream finds them.
struct operands {
    const void * A;
    const void * B;
    void * C;
};

bool operands_ok(state & s, const gemm & g, const operands & o) {
    // An empty operand skips the range check, so with k = 0 the addresses of A and B do not
    // matter.
    return (g.a_span() == 0 || device_range(s, o.A, g.a_span() * elem_size(g.at))) &&
           (g.b_span() == 0 || device_range(s, o.B, g.b_span() * elem_size(g.bt))) &&
           (g.c_span() == 0 || device_range(s, o.C, g.c_span() * elem_size(g.ct)));
}

// Queues the products; `fetch(b)` gives batch b's operands when the stream
// runs them.
cublasStatus_t queue(call_scope & c, cublasHandle_t handle, const gemm & g, int batch_count,
                     std::function<bool(int, operands &)> fetch) {
    const cublasStatus_t st = check(handle, g, batch_count);
    if (st != CUBLAS_STATUS_SUCCESS) {
        return status(c, st);
    }
    // The stream may have been destroyed since it was set on the handle, so it is looked up again
    // before it is used.
    if (!stream_known(c.s, handle->stream)) {
        return status(c, CUBLAS_STATUS_EXECUTION_FAILED);
    }
    // A null stream means the null stream of the handle's device, not of the calling thread's
    // current device.
    CUstream_st * stream = handle->stream != nullptr ? handle->stream : c.s.null_streams[(size_t) handle->device].get();
    op o;
    o.name = "gemm";
    // The closure may run after this call has returned, so it owns copies of the shape and fetch
    // and reaches the state through global() rather than through c.
    o.run = [g, batch_count, fetch = std::move(fetch)]() {
        state & s = global();
        if (s.sticky) {
            return;
        }
        // Batches are checked one at a time just before they run: if batch 2 is bad, batches 0 and
        // 1 have already been written.
        for (int b = 0; b < batch_count; ++b) {
            operands ops{};
            if (!fetch(b, ops) || !operands_ok(s, g, ops)) {
                fprintf(stderr, "cuda fake: a cuBLAS product's operand lies outside device memory (batch %d)\n", b);
                s.sticky = cudaErrorIllegalAddress;
                return;
            }
            if (g.m > 0 && g.n > 0) {
                g.run(ops.A, ops.B, ops.C);
            }
        }
    };
    enqueue(c.s, stream, std::move(o));
    // Success means queued; a bad address found by the closure does not change it, even when the
    // stream runs work at once.
    return status(c, CUBLAS_STATUS_SUCCESS);
}

gemm make(cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k, const void * alpha,
          cudaDataType_t at, int lda, cudaDataType_t bt, int ldb, const void * beta, cudaDataType_t ct, int ldc,
          cublasComputeType_t compute) {
    gemm g{ transa, transb, m, n, k, at, bt, ct, lda, ldb, ldc, compute, 0.0f, 0.0f };
    // The scalars are read now, so the caller may change or drop them before a deferred product
    // runs. A null one would leave both at 0; the callers refuse null beforehand.
    if (alpha != nullptr && beta != nullptr) {
        g.alpha = scalar(alpha, compute);
        g.beta = scalar(beta, compute);
    }
    return g;
}

} // namespace

void reset_cublas() {
    handles().clear();
}

} // namespace ggml_cuda_fake

using namespace ggml_cuda_fake;

cublasStatus_t cublasCreate(cublasHandle_t * handle) {
    call_scope c("cublasCreate");
    // An injected failure comes before the argument checks and before anything changes, so the
    // handle list and *handle stay as they were.
    if (c.injected()) {
        return status(c, (cublasStatus_t) c.injected());
    }
    if (handle == nullptr) {
        return status(c, CUBLAS_STATUS_INVALID_VALUE);
    }
    // With an empty device table, current device 0 is already out of range.
    if (current_device() >= (int) c.s.devices.size()) {
        return status(c, CUBLAS_STATUS_NOT_INITIALIZED);
    }
    auto h = std::make_unique<cublasContext>();
    h->device = current_device();
    *handle = h.get();
    // *handle is set before the move, after which h is empty; the context itself stays where it
    // is.
    handles().push_back(std::move(h));
    return status(c, CUBLAS_STATUS_SUCCESS);
}

cublasStatus_t cublasDestroy(cublasHandle_t handle) {
    call_scope c("cublasDestroy");
    if (c.injected()) {
        return status(c, (cublasStatus_t) c.injected());
    }
    for (auto it = handles().begin(); it != handles().end(); ++it) {
        if (it->get() == handle) {
            // Erasing frees the context. Products already queued hold no pointer to it, so they
            // can still run.
            handles().erase(it);
            return status(c, CUBLAS_STATUS_SUCCESS);
        }
    }
    return status(c, CUBLAS_STATUS_NOT_INITIALIZED);
}

cublasStatus_t cublasSetStream(cublasHandle_t handle, cudaStream_t stream) {
    call_scope c("cublasSetStream");
    if (c.injected()) {
        return status(c, (cublasStatus_t) c.injected());
    }
    if (!handle_known(handle)) {
        return status(c, CUBLAS_STATUS_NOT_INITIALIZED);
    }
    if (!stream_known(c.s, stream)) {
        return status(c, CUBLAS_STATUS_INVALID_VALUE);
    }
    // Affects products queued from now on; earlier ones stay on the stream they were queued to.
    handle->stream = stream;
    return status(c, CUBLAS_STATUS_SUCCESS);
}

cublasStatus_t cublasGetStream(cublasHandle_t handle, cudaStream_t * stream) {
    call_scope c("cublasGetStream");
    if (!handle_known(handle)) {
        return status(c, CUBLAS_STATUS_NOT_INITIALIZED);
    }
    if (stream == nullptr) {
        return status(c, CUBLAS_STATUS_INVALID_VALUE);
    }
    *stream = handle->stream;
    return status(c, CUBLAS_STATUS_SUCCESS);
}

cublasStatus_t cublasSetMathMode(cublasHandle_t handle, cublasMath_t mode) {
    call_scope c("cublasSetMathMode");
    if (c.injected()) {
        return status(c, (cublasStatus_t) c.injected());
    }
    if (!handle_known(handle)) {
        return status(c, CUBLAS_STATUS_NOT_INITIALIZED);
    }
    if (mode != CUBLAS_DEFAULT_MATH && mode != CUBLAS_TENSOR_OP_MATH && mode != CUBLAS_PEDANTIC_MATH &&
        mode != CUBLAS_TF32_TENSOR_OP_MATH) {
        return status(c, CUBLAS_STATUS_INVALID_VALUE);
    }
    handle->mode = mode;
    return status(c, CUBLAS_STATUS_SUCCESS);
}

const char * cublasGetStatusString(cublasStatus_t s) {
    switch (s) {
    case CUBLAS_STATUS_SUCCESS: return "the operation completed successfully";
    case CUBLAS_STATUS_NOT_INITIALIZED: return "the library was not initialized";
    case CUBLAS_STATUS_ALLOC_FAILED: return "the resource allocation failed";
    case CUBLAS_STATUS_INVALID_VALUE: return "an invalid numeric value was used as an argument";
    case CUBLAS_STATUS_ARCH_MISMATCH: return "an absent device architectural feature is required";
    case CUBLAS_STATUS_MAPPING_ERROR: return "an access to GPU memory space failed";
    case CUBLAS_STATUS_EXECUTION_FAILED: return "the GPU program failed to execute";
    case CUBLAS_STATUS_INTERNAL_ERROR: return "an internal operation failed";
    case CUBLAS_STATUS_NOT_SUPPORTED: return "the functionality requested is not supported";
    }
    return "unknown error";
}

cublasStatus_t cublasSgemm(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n,
                           int k, const float * alpha, const float * A, int lda, const float * B, int ldb,
                           const float * beta, float * C, int ldc) {
    call_scope c("cublasSgemm", std::to_string(m) + "x" + std::to_string(n) + "x" + std::to_string(k));
    if (c.injected()) {
        return status(c, (cublasStatus_t) c.injected());
    }
    // Tested before the handle and the shape, because make reads both scalars: a null alpha
    // answers invalid value even when the handle is unknown too.
    if (alpha == nullptr || beta == nullptr) {
        return status(c, CUBLAS_STATUS_INVALID_VALUE);
    }
    const gemm g = make(transa, transb, m, n, k, alpha, CUDA_R_32F, lda, CUDA_R_32F, ldb, beta, CUDA_R_32F, ldc,
                        CUBLAS_COMPUTE_32F);
    // A, B and C are captured as addresses; their contents are read when the stream runs the
    // product, so the memory must stay allocated until then.
    return queue(c, handle, g, 1, [A, B, C](int, operands & o) {
        o = { A, B, C };
        return true;
    });
}

cublasStatus_t cublasGemmEx(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n,
                            int k, const void * alpha, const void * A, cudaDataType_t Atype, int lda,
                            const void * B, cudaDataType_t Btype, int ldb, const void * beta, void * C,
                            cudaDataType_t Ctype, int ldc, cublasComputeType_t compute, cublasGemmAlgo_t algo) {
    call_scope c("cublasGemmEx", std::to_string(m) + "x" + std::to_string(n) + "x" + std::to_string(k));
    if (c.injected()) {
        return status(c, (cublasStatus_t) c.injected());
    }
    if (alpha == nullptr || beta == nullptr) {
        return status(c, CUBLAS_STATUS_INVALID_VALUE);
    }
    const gemm g = make(transa, transb, m, n, k, alpha, Atype, lda, Btype, ldb, beta, Ctype, ldc, compute);
    return queue(c, handle, g, 1, [A, B, C](int, operands & o) {
        o = { A, B, C };
        return true;
    });
}

cublasStatus_t cublasGemmStridedBatchedEx(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb,
                                          int m, int n, int k, const void * alpha, const void * A,
                                          cudaDataType_t Atype, int lda, long long strideA, const void * B,
                                          cudaDataType_t Btype, int ldb, long long strideB, const void * beta,
                                          void * C, cudaDataType_t Ctype, int ldc, long long strideC,
                                          int batch_count, cublasComputeType_t compute, cublasGemmAlgo_t algo) {
    call_scope c("cublasGemmStridedBatchedEx", std::to_string(m) + "x" + std::to_string(n) + "x" +
                                                   std::to_string(k) + "x" + std::to_string(batch_count));
    if (c.injected()) {
        return status(c, (cublasStatus_t) c.injected());
    }
    if (alpha == nullptr || beta == nullptr) {
        return status(c, CUBLAS_STATUS_INVALID_VALUE);
    }
    const gemm g = make(transa, transb, m, n, k, alpha, Atype, lda, Btype, ldb, beta, Ctype, ldc, compute);
    const size_t as = elem_size(Atype), bs = elem_size(Btype), cs = elem_size(Ctype);
    return queue(c, handle, g, batch_count, [=](int b, operands & o) {
        // Strides count elements, so they are scaled to bytes: batch 2 with strideA = 100 starts 2
        // * 100 * 4 = 800 bytes into a float A, 400 into a half A.
        o = { (const char *) A + (ptrdiff_t) (b * strideA) * (ptrdiff_t) as,
              (const char *) B + (ptrdiff_t) (b * strideB) * (ptrdiff_t) bs,
              (char *) C + (ptrdiff_t) (b * strideC) * (ptrdiff_t) cs };
        return true;
    });
}

cublasStatus_t cublasGemmBatchedEx(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m,
                                   int n, int k, const void * alpha, const void * const A[], cudaDataType_t Atype,
                                   int lda, const void * const B[], cudaDataType_t Btype, int ldb,
                                   const void * beta, void * const C[], cudaDataType_t Ctype, int ldc,
                                   int batch_count, cublasComputeType_t compute, cublasGemmAlgo_t algo) {
    call_scope c("cublasGemmBatchedEx", std::to_string(m) + "x" + std::to_string(n) + "x" + std::to_string(k) +
                                            "x" + std::to_string(batch_count));
    if (c.injected()) {
        return status(c, (cublasStatus_t) c.injected());
    }
    if (alpha == nullptr || beta == nullptr) {
        return status(c, CUBLAS_STATUS_INVALID_VALUE);
    }
    const gemm g = make(transa, transb, m, n, k, alpha, Atype, lda, Btype, ldb, beta, Ctype, ldc, compute);
    // The pointer arrays are device memory, read when the product runs.
    return queue(c, handle, g, batch_count, [A, B, C, batch_count](int b, operands & o) {
        state & s = global();
        const size_t bytes = (size_t) batch_count * sizeof(void *);
        // The whole arrays are checked before an entry is read; false makes the queued product
        // record an illegal address. With batch_count 0 fetch is not called, so the arrays are not
        // looked at.
        if (!device_range(s, A, bytes) || !device_range(s, B, bytes) || !device_range(s, C, bytes)) {
            return false;
        }
        o = { A[b], B[b], C[b] };
        return true;
    });
}
