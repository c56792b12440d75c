#pragma once

// The fake cuBLAS: column-major reference matrix products on the fake
// runtime's streams. Every product checks its sizes, leading dimensions,
// transposes and type combination as cuBLAS does (CUBLAS_STATUS_INVALID_VALUE
// or CUBLAS_STATUS_NOT_SUPPORTED, and nothing queued), then queues the work
// on the handle's stream. Products accumulate in float; F16 compute differs
// from a device only in that it rounds to half once, at the end.

#include "cuda-fake-runtime.h"

#include <cstdint>

enum cublasStatus_t : int {
    CUBLAS_STATUS_SUCCESS = 0,
    CUBLAS_STATUS_NOT_INITIALIZED = 1,
    CUBLAS_STATUS_ALLOC_FAILED = 3,
    CUBLAS_STATUS_INVALID_VALUE = 7,
    CUBLAS_STATUS_ARCH_MISMATCH = 8,
    CUBLAS_STATUS_MAPPING_ERROR = 11,
    CUBLAS_STATUS_EXECUTION_FAILED = 13,
    CUBLAS_STATUS_INTERNAL_ERROR = 14,
    CUBLAS_STATUS_NOT_SUPPORTED = 15,
};

enum cublasOperation_t : int {
    CUBLAS_OP_N = 0,
    CUBLAS_OP_T = 1,
};

enum cublasMath_t : int {
    CUBLAS_DEFAULT_MATH = 0,
    CUBLAS_TENSOR_OP_MATH = 1,
    CUBLAS_PEDANTIC_MATH = 2,
    CUBLAS_TF32_TENSOR_OP_MATH = 3,
};

enum cudaDataType_t : int {
    CUDA_R_32F = 0,
    CUDA_R_16F = 2,
};

enum cublasComputeType_t : int {
    CUBLAS_COMPUTE_16F = 64,
    CUBLAS_COMPUTE_32F = 68,
    CUBLAS_COMPUTE_32F_FAST_16F = 74,
};

enum cublasGemmAlgo_t : int {
    CUBLAS_GEMM_DEFAULT = -1,
    CUBLAS_GEMM_DEFAULT_TENSOR_OP = 99,
};

struct cublasContext;
using cublasHandle_t = cublasContext *;

cublasStatus_t cublasCreate(cublasHandle_t * handle);
cublasStatus_t cublasDestroy(cublasHandle_t handle);
cublasStatus_t cublasSetStream(cublasHandle_t handle, cudaStream_t stream);
cublasStatus_t cublasGetStream(cublasHandle_t handle, cudaStream_t * stream);
cublasStatus_t cublasSetMathMode(cublasHandle_t handle, cublasMath_t mode);
const char * cublasGetStatusString(cublasStatus_t status);

// C = alpha op(A) op(B) + beta C, all column-major: op(A) is m x k, op(B)
// k x n, C m x n.
cublasStatus_t cublasSgemm(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n,
                           int k, const float * alpha, const float * A, int lda, const float * B, int ldb,
                           const float * beta, float * C, int ldc);

// The same with typed operands; alpha and beta are half for
// CUBLAS_COMPUTE_16F and float otherwise.
cublasStatus_t cublasGemmEx(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n,
                            int k, const void * alpha, const void * A, cudaDataType_t Atype, int lda,
                            const void * B, cudaDataType_t Btype, int ldb, const void * beta, void * C,
                            cudaDataType_t Ctype, int ldc, cublasComputeType_t compute, cublasGemmAlgo_t algo);

// batch_count products whose operands lie `stride` elements apart.
cublasStatus_t cublasGemmStridedBatchedEx(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb,
                                          int m, int n, int k, const void * alpha, const void * A,
                                          cudaDataType_t Atype, int lda, long long strideA, const void * B,
                                          cudaDataType_t Btype, int ldb, long long strideB, const void * beta,
                                          void * C, cudaDataType_t Ctype, int ldc, long long strideC,
                                          int batch_count, cublasComputeType_t compute, cublasGemmAlgo_t algo);

// batch_count products whose operands' addresses are read from the device
// arrays A, B and C when the stream runs the product.
cublasStatus_t cublasGemmBatchedEx(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m,
                                   int n, int k, const void * alpha, const void * const A[], cudaDataType_t Atype,
                                   int lda, const void * const B[], cudaDataType_t Btype, int ldb,
                                   const void * beta, void * const C[], cudaDataType_t Ctype, int ldc,
                                   int batch_count, cublasComputeType_t compute, cublasGemmAlgo_t algo);
