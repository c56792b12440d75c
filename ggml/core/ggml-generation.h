#pragma once

// The behaviour switches of the shared tensor sources: each names one way in
// which an older generation of the library differs from the current one, and
// each sits as an #if next to the code it changes. The values here are the
// current generation's; another generation's build defines its own first
// (ggml/v3/ggml-v3-build.h).

// Alignment of the pools that ggml_init allocates itself.
#ifndef GGML_GEN_POOL_ALIGNMENT
#define GGML_GEN_POOL_ALIGNMENT 64
#endif

// The tensor record carries flags (graph input and output marks).
#ifndef GGML_GEN_TENSOR_FLAGS
#define GGML_GEN_TENSOR_FLAGS 1
#endif

// A view of no bytes may start anywhere in its source.
#ifndef GGML_GEN_EMPTY_VIEW_ANYWHERE
#define GGML_GEN_EMPTY_VIEW_ANYWHERE 1
#endif

// A tensor size that is negative or overflows gets a message of its own;
// otherwise it takes the pool-exhaustion path of the object pool.
#ifndef GGML_GEN_INVALID_SIZE_MESSAGE
#define GGML_GEN_INVALID_SIZE_MESSAGE 1
#endif

// NUMA discovery takes a placement strategy and keeps the caller's affinity.
#ifndef GGML_GEN_NUMA_STRATEGIES
#define GGML_GEN_NUMA_STRATEGIES 1
#endif

// The first initialisation starts the legacy GPU offload (ggml/v3/ggml-v3-offload.h).
#ifndef GGML_GEN_OFFLOAD_SEAM
#define GGML_GEN_OFFLOAD_SEAM 0
#endif

// SOFT_MAX carries the ALiBi positions and maximum bias besides mask and
// scale.
#ifndef GGML_GEN_SOFT_MAX_ALIBI
#define GGML_GEN_SOFT_MAX_ALIBI 1
#endif

// IM2COL takes the type of its patches; otherwise they are always F16.
#ifndef GGML_GEN_IM2COL_TYPE_ARG
#define GGML_GEN_IM2COL_TYPE_ARG 1
#endif

// POOL_1D keeps all four dimensions of its input; otherwise its result is
// 2-D [OW, ne1].
#ifndef GGML_GEN_POOL_1D_4D
#define GGML_GEN_POOL_1D_4D 1
#endif

// The first initialisation fills the executor's per-operation pass tables.
#ifndef GGML_GEN_OP_PASS_TABLES
#define GGML_GEN_OP_PASS_TABLES 1
#endif

// The kernels read a traits table of their own (kernel_traits_table) because
// the public record's row routines have other signatures than the pure
// layer's.
#ifndef GGML_GEN_KERNEL_TRAITS
#define GGML_GEN_KERNEL_TRAITS 0
#endif

// The public header defines the record every kernel receives
// (ggml_compute_params with its pass enumeration).
#ifndef GGML_GEN_PUBLIC_COMPUTE_PARAMS
#define GGML_GEN_PUBLIC_COMPUTE_PARAMS 0
#endif

// The generation brings its own compute protocol (ggml/v3/ggml-v3-compute.cpp),
// which runs a node's INIT pass once, as thread 0, where the current
// executor (ggml/cpu/executor-current.cpp) runs it on every thread of the
// node's team; the shared planning (ggml/cpu/executor.cpp) gives it the
// task counts, work sizes and NUMA placement.
#ifndef GGML_GEN_OWN_EXECUTOR
#define GGML_GEN_OWN_EXECUTOR 0
#endif

// GELU returns 0 below -10 and x above 10 instead of reading its table; the
// table alone gives +inf for inputs beyond the half range.
#ifndef GGML_GEN_GELU_BYPASS
#define GGML_GEN_GELU_BYPASS 1
#endif

// RELU gives +0 for every value that is not positive; otherwise only
// negative values become 0, so -0 and NaN pass through.
#ifndef GGML_GEN_RELU_POSITIVE_ZERO
#define GGML_GEN_RELU_POSITIVE_ZERO 1
#endif

// RoPE's normal layout rotates every pair of the row; otherwise only the
// first n_dims values, and the rest of the row is copied unchanged.
#ifndef GGML_GEN_ROPE_NORMAL_WHOLE_ROW
#define GGML_GEN_ROPE_NORMAL_WHOLE_ROW 1
#endif

// The YaRN correction range keeps a NaN end (a node with no training
// context) instead of taking the last dimension for it.
#ifndef GGML_GEN_YARN_END_KEEPS_NAN
#define GGML_GEN_YARN_END_KEEPS_NAN 0
#endif

// MUL_MAT and MUL_MAT_ID show every weight matrix with its activations to
// the process-wide importance-matrix hook (g_imatrix_collect_v3).
#ifndef GGML_GEN_IMATRIX_HOOK
#define GGML_GEN_IMATRIX_HOOK 0
#endif

// conv_1d puts the product's planes back in [OL, OC, N] order by a
// permutation and a copy; otherwise it reshapes them, which is right for a
// batch of one image only.
#ifndef GGML_GEN_CONV_1D_BATCH_ORDER
#define GGML_GEN_CONV_1D_BATCH_ORDER 0
#endif

// The GGUF reader refuses tensors of the lattice i-quant types, whose
// tables this build lacks; otherwise it reads them as any other type (their
// sizes are known, and the kernels refuse them).
#ifndef GGML_GEN_GGUF_REFUSES_LATTICE
#define GGML_GEN_GGUF_REFUSES_LATTICE 1
#endif

// A contiguous copy may take over the memory of a same-shaped source in the
// graph allocator.
#ifndef GGML_GEN_CONT_IN_PLACE
#define GGML_GEN_CONT_IN_PLACE 0
#endif
