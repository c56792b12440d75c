#pragma once

// Internal declarations of the v3-only modules (and of the white-box tests).
// Nothing here is exported; everything lives in the v3 generation's
// namespace. The shared tensor sources reach the same entities under their
// renamed declarations (ggml/core/ggml-impl.h).

#include "ggml-v3.h"

#include <stdint.h>
#include <string.h>

namespace ggml_v3 {

// The per-type traits rows, indexed by ggml_v3_type (ggml-v3-traits.cpp).
extern const ggml_v3_type_traits_t type_traits_table[GGML_V3_TYPE_COUNT];

// Prefix of the system paths NUMA discovery reads; empty for the machine's
// own (ggml/core/ggml-sys.cpp).
extern const char * numa_sysfs_root;

// The q8_1 of this generation: 32 quants with the scale d and s = d times
// the sum of the quants, both single precision (40 bytes). The partner of
// q4_1 and q5_1 only; it has no dequantizer and no dot product of its own.
#define QK8_1_V3 32
struct block_q8_1_v3 {
    float  d;
    float  s;
    int8_t qs[QK8_1_V3];
};
static_assert(sizeof(block_q8_1_v3) == 40, "wrong v3 q8_1 block size");

// k values (a multiple of 32) into k / 32 blocks. The reference rounds ties
// away from zero with 1/d; the run-time form rounds ties to even with the
// inverse 127/amax (the AVX2 form and its scalar twin give the same bytes).
void quantize_row_q8_1_v3_reference(const float * x, void * y, int64_t k);
void quantize_row_q8_1_v3(const float * x, void * y, int64_t k);
void quantize_row_q8_1_v3_ref(const float * x, void * y, int64_t k);

// n values (a multiple of 32) of a q4_1 or q5_1 row x against a v3 q8_1 row
// y; the _ref forms are the scalar twins (the same integer sums; float
// results equal up to the accumulation order).
void vec_dot_q4_1_q8_1_v3(int n, float * s, const void * x, const void * y);
void vec_dot_q5_1_q8_1_v3(int n, float * s, const void * x, const void * y);
void vec_dot_q4_1_q8_1_v3_ref(int n, float * s, const void * x, const void * y);
void vec_dot_q5_1_q8_1_v3_ref(int n, float * s, const void * x, const void * y);

// The seam of the legacy GPU offload. The offload, when a build has one,
// registers its start and its per-pass hook before the first ggml_v3_init
// (from a static initialiser). Without a registration the start does nothing
// and the hook declines every node.
struct offload_backend {
    // started once, by the first ggml_v3_init, inside the context-table lock
    void (*init)(void);
    // true: this pass of this node needs no CPU work on the calling thread
    bool (*compute_forward)(struct ggml_v3_compute_params * params, struct ggml_v3_tensor * node);
};
void offload_register(const offload_backend & backend);
void offload_init();
bool offload_compute_forward(struct ggml_v3_compute_params * params, struct ggml_v3_tensor * node);

// The pointer hash set of the shared graph sources (ggml/core/ggml-graph.h,
// under its v3 names), behind the exported entries of ggml-v3-hash.cpp.
size_t ggml_v3_hash_set_find(const struct ggml_v3_hash_set hash_set, struct ggml_v3_tensor * key);
bool   ggml_v3_hash_set_contains(const struct ggml_v3_hash_set hash_set, struct ggml_v3_tensor * key);
size_t ggml_v3_hash_set_insert(struct ggml_v3_hash_set hash_set, struct ggml_v3_tensor * key);
size_t ggml_v3_hash_set_find_or_insert(struct ggml_v3_hash_set hash_set, struct ggml_v3_tensor * key);

// Copies the shared half-to-float table into ggml_v3_table_f32_f16; called by
// the first ggml_v3_init once the shared tables are filled.
void publish_fp16_table();

} // namespace ggml_v3
