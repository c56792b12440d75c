#pragma once

// Internal declarations shared by the tensor library's sources. Nothing here
// is exported: internal symbols live in the GGML_NS namespace so that several
// generations of the library can share one shared object.

#include "ggml.h"

#include <immintrin.h>
#include <stdint.h>
#include <string.h>

// The generation being built: its namespace and its operation table. The
// current generation's are the defaults; another generation's build defines
// both before the library's headers.
#ifndef GGML_NS
#define GGML_NS ggml_cur
#endif
#ifndef GGML_OP_TABLE
#define GGML_OP_TABLE "ggml-op-table-current.inc"
#endif

#define GGML_PAD(x, n) (((x) + (n) - 1) & ~((n) - 1))

#define GGML_OBJECT_SIZE sizeof(struct ggml_object)

struct ggml_object {
    size_t offs; // payload offset from the pool start
    size_t size; // payload bytes, a multiple of GGML_MEM_ALIGN

    struct ggml_object * next;

    enum ggml_object_type type;

    char padding[4];
};

struct ggml_context {
    size_t mem_size;
    void * mem_buffer;
    bool   mem_buffer_owned;
    bool   no_alloc;
    bool   no_alloc_save; // no_alloc while a scalar constant is created

    int    n_objects;

    struct ggml_object * objects_begin;
    struct ggml_object * objects_end;

    struct ggml_scratch scratch;
    struct ggml_scratch scratch_save;
};

#include <sched.h>

struct ggml_numa_node {
    uint32_t cpus[GGML_NUMA_MAX_CPUS];
    uint32_t n_cpus;
};

struct ggml_numa_nodes {
    enum ggml_numa_strategy numa_strategy;
    struct ggml_numa_node nodes[GGML_NUMA_MAX_NODES];
    uint32_t n_nodes;
    uint32_t total_cpus;
    uint32_t current_node; // nothing sets it: the caller's node is taken as node 0
    cpu_set_t cpuset;      // affinity of the thread that initialised NUMA
};

namespace GGML_NS {

// Where a library message goes: standard error, or standard output for the
// messages whose texts are specified there (pool and allocation reports,
// the NUMA balancing warning, the printing functions).
enum ggml_msg_stream {
    GGML_MSG_STDERR,
    GGML_MSG_STDOUT,
};

// Writes one library message: every text the library prints for a reader
// goes through here.
void ggml_message(enum ggml_msg_stream stream, const char * format, ...) __attribute__((format(printf, 2, 3)));

// The NUMA description found by ggml_numa_init; read by the thread placement
// of graph workers.
extern struct ggml_numa_nodes g_numa;

// Process-wide critical section guarding context creation and release and the
// quantization grids.
void critical_section_start();
void critical_section_end();

// Fills the five half-precision tables; called once, inside the critical
// section, by the first ggml_init.
void init_fp16_tables();

// Fills the per-operation pass tables (which operations have INIT and
// FINALIZE passes) read by the graph executor; called once, inside the
// critical section, by the first ggml_init.
void init_op_pass_tables();

// Stops the process with a clear message when the processor lacks AVX2, FMA
// or F16C; compiled without those instruction sets.
void check_cpu_features();

extern ggml_fp16_t table_gelu_f16[1 << 16];
extern ggml_fp16_t table_gelu_quick_f16[1 << 16];
extern ggml_fp16_t table_silu_f16[1 << 16];
extern ggml_fp16_t table_exp_f16[1 << 16];

// The most bytes ggml_graph_import gives the tensors of a graph (node data
// is not in the file, so a small file can describe any size); 0, the
// default, stands for the machine's memory. The graph fuzz target lowers it
// so that its inputs stay quick to run.
extern size_t graph_import_memory_limit;

// The per-type traits rows, indexed by ggml_type.
const ggml_type_traits_t & type_traits(enum ggml_type type);

// Checked byte size of a tensor of the given type and sizes with standard
// strides; false when a size is negative or the product overflows.
bool checked_data_size(enum ggml_type type, int n_dims, const int64_t * ne, size_t * out);

} // namespace GGML_NS

// Half precision: reading goes through the table (exact); writing uses the
// hardware conversion, round to nearest even.
static inline float ggml_lookup_fp16_to_fp32(ggml_fp16_t h) {
    return ggml_table_f32_f16[h];
}

static inline float ggml_compute_fp16_to_fp32(ggml_fp16_t h) {
    return _cvtsh_ss(h);
}

static inline ggml_fp16_t ggml_compute_fp32_to_fp16(float f) {
    return (ggml_fp16_t) _cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT);
}

#define GGML_FP16_TO_FP32(x) ggml_lookup_fp16_to_fp32(x)
#define GGML_FP32_TO_FP16(x) ggml_compute_fp32_to_fp16(x)

// Bit-pattern access for floats kept in 32-bit parameter words.
static inline int32_t ggml_float_bits(float f) {
    int32_t i;
    memcpy(&i, &f, sizeof(i));
    return i;
}

static inline float ggml_bits_float(int32_t i) {
    float f;
    memcpy(&f, &i, sizeof(f));
    return f;
}
