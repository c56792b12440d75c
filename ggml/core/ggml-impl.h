#pragma once

// Internal declarations shared by the tensor library's sources. Nothing here
// is exported: internal symbols live in the GGML_NS namespace so that several
// generations of the library can share one shared object.

#include "ggml-half.h"
#include "ggml-generation.h"
#include "ggml-messages.h"

#include <stdint.h>
#include <string.h>

// The generation being built: its namespace (ggml-half.h) and its operation
// table. The current generation's are the defaults; another generation's
// build defines both before the library's headers.
#ifndef GGML_OP_TABLE
#define GGML_OP_TABLE "ggml-op-table-current.inc"
#endif

// The text of an identifier after the generation's renaming, for messages
// that name a function other than the one they are printed from.
#define GGML_NAME_TEXT(name) GGML_NAME_TEXT_(name)
#define GGML_NAME_TEXT_(name) #name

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
#if GGML_GEN_NUMA_STRATEGIES
    enum ggml_numa_strategy numa_strategy;
#endif
    struct ggml_numa_node nodes[GGML_NUMA_MAX_NODES];
    uint32_t n_nodes;
    uint32_t total_cpus;
#if GGML_GEN_NUMA_STRATEGIES
    uint32_t current_node; // nothing sets it: the caller's node is taken as node 0
    cpu_set_t cpuset;      // affinity of the thread that initialised NUMA
#endif
};

namespace GGML_NS {

// The NUMA description found by ggml_numa_init; read by the thread placement
// of graph workers.
extern struct ggml_numa_nodes g_numa;

// Prefix of the system paths NUMA discovery reads ("/sys/devices/system/...",
// "/proc/sys/kernel/numa_balancing"); empty for the machine's own. Tests
// point it at a tree of their own.
extern const char * numa_sysfs_root;

// Process-wide critical section guarding context creation and release and the
// quantization grids.
void critical_section_start();
void critical_section_end();

// Fills the per-operation pass tables (which operations have INIT and
// FINALIZE passes) read by the graph executor; called once, inside the
// critical section, by the first ggml_init.
void init_op_pass_tables();

// The most bytes ggml_graph_import gives the tensors of a graph (node data
// is not in the file, so a small file can describe any size); 0, the
// default, stands for the machine's memory. The graph fuzz target lowers it
// so that its inputs stay quick to run.
extern size_t graph_import_memory_limit;

// The per-type traits rows, indexed by ggml_type (each generation's own
// table).
extern const ggml_type_traits_t type_traits_table[GGML_TYPE_COUNT];

#if GGML_GEN_KERNEL_TRAITS
// The rows the kernels read, in the row signatures of the pure layer, when
// the public record has others.
extern const ggml_kernel_traits_t kernel_traits_table[GGML_TYPE_COUNT];

static inline const ggml_kernel_traits_t & type_traits(enum ggml_type type) {
    return kernel_traits_table[type];
}
#else
static inline const ggml_type_traits_t & type_traits(enum ggml_type type) {
    return type_traits_table[type];
}
#endif

// The mark of a trainable parameter: a flag bit, or the is_param field of
// the older record.
static inline bool tensor_is_param(const struct ggml_tensor * t) {
#if GGML_GEN_TENSOR_FLAGS
    return (t->flags & GGML_TENSOR_FLAG_PARAM) != 0;
#else
    return t->is_param;
#endif
}

static inline void tensor_mark_param(struct ggml_tensor * t) {
#if GGML_GEN_TENSOR_FLAGS
    t->flags |= GGML_TENSOR_FLAG_PARAM;
#else
    t->is_param = true;
#endif
}

// Names t with the texts one after the other, cut to the name field: what
// snprintf(t->name, sizeof(t->name), "%s%s%s%s", a, b, c, d) writes. The view
// and copy constructors name every result this way, a thousand times in a
// token's graph, where printf costs more than the rest of the constructor.
static inline void tensor_name_join(struct ggml_tensor * t, const char * a, const char * b, const char * c = "",
                                    const char * d = "") {
    char buf[sizeof(t->name)];
    const char * parts[4] = { a, b, c, d };
    size_t n = 0;
    for (const char * part : parts) {
        const size_t len = strnlen(part, sizeof(buf) - 1 - n);
        memcpy(buf + n, part, len);
        n += len;
    }
    buf[n] = '\0';
    memcpy(t->name, buf, n + 1);
}

// Checked byte size of a tensor of the given type and sizes with standard
// strides; false when a size is negative, a row is not a whole number of the
// type's blocks, or the product overflows.
bool checked_data_size(enum ggml_type type, int n_dims, const int64_t * ne, size_t * out);

} // namespace GGML_NS
