#pragma once

// The exported entry points of the second generation's GPU offload in the
// unshuffled block layout (built with LANTERN_CUDA or the shim). The v2
// library reaches them through its offload seam; the legacy LLaMA runtime
// places weights and takes pinned host memory through them.

#include "ggml-v2.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Starts the twin once (streams, events, the cuBLAS handle); a start
// without a device prints the failed call and leaves the twin unusable.
GGML_V2_API void ggml_v2_init_cublas(void);
// Whether the twin of the current layout (quants_unshuffled) started and
// takes this product: F32 src1 and dst, a weight type it can convert, and
// all of ne10, ne0 and ne1 at least 32 unless src0 already lives on the GPU.
GGML_V2_API bool ggml_v2_cuda_can_mul_mat(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                                          struct ggml_v2_tensor * dst);
GGML_V2_API bool ggml_v2_cuda_mul_mat_use_f16(const struct ggml_v2_tensor * src0,
                                              const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst);
// The host work buffer the product needs: 2 nelements(src1) bytes when
// src1 travels as halves, else 0.
GGML_V2_API size_t ggml_v2_cuda_mul_mat_get_wsize(const struct ggml_v2_tensor * src0,
                                                  const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst);
// dst = src0 x src1 on the GPU; returns when dst holds the result.
GGML_V2_API void ggml_v2_cuda_mul_mat(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                                      struct ggml_v2_tensor * dst, void * wdata, size_t wsize);
// Moves a host weight to the GPU (data becomes the device address, backend
// GPU); a weight the twin cannot take stays where it is.
GGML_V2_API void ggml_v2_cuda_transform_tensor(struct ggml_v2_tensor * tensor);
// Pinned host memory, or null (GGML_V2_CUDA_NO_PINNED set, no device, or
// the allocation failed): the caller then uses ordinary memory.
GGML_V2_API void * ggml_v2_cuda_host_malloc(size_t size);
GGML_V2_API void ggml_v2_cuda_host_free(void * ptr);

#ifdef __cplusplus
}
#endif
