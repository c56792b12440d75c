#pragma once

// The kernel entry points of the operations that only the current generation
// of the tensor library has: the rows of its operation table
// (ggml-op-table-current.inc) that another generation's table lacks. Each
// family lives in a file of its own, listed apart in the build.

#include "compute.h"

namespace GGML_NS {

// -- float ranges and the timestep embedding (timestep.cpp); elements and
// frequencies interleaved over the threads.
void ggml_compute_arange            (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_timestep_embedding(const struct ggml_compute_params * params, struct ggml_tensor * dst);

// -- state-space convolution and scan (ssm.cpp); channels split in blocks.
void ggml_compute_ssm_conv(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_ssm_scan(const struct ggml_compute_params * params, struct ggml_tensor * dst);

// -- the HARDSWISH and HARDSIGMOID rows of the unary table (unary-hard.cpp),
// computed on one thread.
void unary_hardswish  (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void unary_hardsigmoid(const struct ggml_compute_params * params, struct ggml_tensor * dst);

} // namespace GGML_NS
