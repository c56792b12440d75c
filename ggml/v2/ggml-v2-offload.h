#pragma once

// The legacy GPU offload seam of the second generation (ggml-v2-offload.cpp).
// The offload, when a build or a test has one, registers its routines;
// without a registration every decision declines and the library computes
// on the CPU. Each start routine runs at most once per process, lazily,
// when the library first needs the twin of the current layout.

#include "ggml-v2.h"

#include <stddef.h>

namespace ggml_v2 {

struct offload_ops {
    void (*init)(void);        // the new nibble layout
    void (*init_legacy)(void); // the legacy nibble layout
    bool (*can_mul_mat)(const ggml_v2_tensor * src0, const ggml_v2_tensor * src1, ggml_v2_tensor * dst);
    size_t (*mul_mat_get_wsize)(const ggml_v2_tensor * src0, const ggml_v2_tensor * src1, ggml_v2_tensor * dst);
    void (*mul_mat)(const ggml_v2_tensor * src0, const ggml_v2_tensor * src1, ggml_v2_tensor * dst, void * wdata,
                    size_t wsize);
    void (*mul_mat_legacy)(const ggml_v2_tensor * src0, const ggml_v2_tensor * src1, ggml_v2_tensor * dst,
                           void * wdata, size_t wsize);
    void (*transform_tensor)(ggml_v2_tensor * tensor); // weight placement, new layout only
    void (*free_data)(ggml_v2_tensor * tensor);        // a placed weight's release, in either layout
};

// The offload the build compiles in (the GPU twins of ggml/cuda/v2 and
// ggml/cuda/v2-shuffled), or null in a build without one; registered from
// the start.
const offload_ops * offload_built_in();

// Installs ops (null restores the absent offload); returns the previous ones.
const offload_ops * offload_register(const offload_ops * ops);
// Starts the twin of the current layout, once.
void   offload_start();
bool   offload_can_mul_mat(const ggml_v2_tensor * src0, const ggml_v2_tensor * src1, ggml_v2_tensor * dst);
size_t offload_mul_mat_get_wsize(const ggml_v2_tensor * src0, const ggml_v2_tensor * src1, ggml_v2_tensor * dst);
void   offload_mul_mat(const ggml_v2_tensor * src0, const ggml_v2_tensor * src1, ggml_v2_tensor * dst, void * wdata,
                       size_t wsize);
// Moves a weight to the GPU when the offload takes it (its backend then
// says GPU and its data is the device copy); otherwise it stays as it is.
void   offload_transform_tensor(ggml_v2_tensor * tensor);
// Releases the device copy of a weight the offload placed (its backend then
// says CPU and its data is null); any other tensor stays as it is.
void   offload_free_data(ggml_v2_tensor * tensor);

} // namespace ggml_v2
