#pragma once

// Forced in front of every shared tensor source that is compiled again as the
// third generation of the library (ggml/v3/CMakeLists.txt). In this order:
//   1. the pure layer under its own names, in its own namespace: compiled
//      once, called by every generation (its include guards keep it from
//      being read again under the renames below);
//   2. the v3 public header: the v3 numbering and records;
//   3. the generation's switches and selectors, and its namespace, which sees
//      the pure layer;
//   4. the assertion of the shared sources, and the generated rename
//      header, which maps every ggml_/GGML_/gguf_ name the shared sources
//      use to its v3 twin.

#define GGML_NS ggml_cur
#include "ggml-half.h"
#include "ggml-quants.h"
#include "vec.h"
#include "sgemm-rows.h"
#undef GGML_NS

#include "ggml-v3.h"
#include "ggml-v3-kernel-traits.h"

#define GGML_NS ggml_v3
#define GGML_OP_TABLE "ggml-op-table-v3.inc"
#define GGML_OP_KERNELS "ggml-v3-kernels.h"

// The behaviour switches of ggml/core/ggml-generation.h, v3 values.
#define GGML_GEN_POOL_ALIGNMENT       16
#define GGML_GEN_TENSOR_FLAGS         0
#define GGML_GEN_EMPTY_VIEW_ANYWHERE  0
#define GGML_GEN_INVALID_SIZE_MESSAGE 0
#define GGML_GEN_NUMA_STRATEGIES      0
#define GGML_GEN_OFFLOAD_SEAM         1
#define GGML_GEN_SOFT_MAX_ALIBI       0
#define GGML_GEN_IM2COL_TYPE_ARG      0
#define GGML_GEN_POOL_1D_4D           0
#define GGML_GEN_OP_PASS_TABLES       1
#define GGML_GEN_KERNEL_TRAITS        1
#define GGML_GEN_PUBLIC_COMPUTE_PARAMS 1
#define GGML_GEN_OWN_EXECUTOR         1
#define GGML_GEN_GELU_BYPASS          0
#define GGML_GEN_RELU_POSITIVE_ZERO   0
#define GGML_GEN_ROPE_NORMAL_WHOLE_ROW 0
#define GGML_GEN_YARN_END_KEEPS_NAN   1
#define GGML_GEN_IMATRIX_HOOK         1
#define GGML_GEN_CONV_1D_BATCH_ORDER  1
#define GGML_GEN_GGUF_REFUSES_LATTICE 0
#define GGML_GEN_CONT_IN_PLACE        1

namespace ggml_v3 {

using namespace ggml_cur;

// The assertion report of the shared sources: the condition as written, its
// ggml_/GGML_/gguf_ names printed as their v3 twins (ggml-v3-assert.cpp).
[[noreturn]] void assert_fail_renamed(const char * file, int line, const char * cond);

// What the first ggml_v3_init calls besides the shared initialisation:
// publishing the half-to-float table under the v3 name, and starting the GPU
// offload (ggml-v3-offload.cpp).
void publish_fp16_table();
void offload_init();

// The GPU offload's answer for one pass of one node: true when it needs no
// CPU work on the calling thread (ggml-v3-offload.cpp).
bool offload_compute_forward(struct ggml_v3_compute_params * params, struct ggml_v3_tensor * node);

} // namespace ggml_v3

// The file opener of the shared sources (ggml-sys.cpp): internal to the v3
// build, its public header has none.
#include <stdio.h>
extern "C" FILE * ggml_v3_fopen(const char * fname, const char * mode);

#undef GGML_V3_ASSERT
#define GGML_V3_ASSERT(x)                                                 \
    do {                                                                  \
        if (!(x)) {                                                       \
            ggml_v3::assert_fail_renamed(GGML_SOURCE_NAME, __LINE__, #x); \
        }                                                                 \
    } while (0)

#include "v3-names.h"
