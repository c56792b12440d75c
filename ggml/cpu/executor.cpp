// Graph planning on the CPU that every generation's executor shares: the
// operation table's executor columns (task counts, phases, work sizes)
// and the NUMA placement of the workers. The current generation's
// executor is executor-current.cpp; the third generation's is its own.

#include "compute.h"

#include <algorithm>
#include <pthread.h>
#include <sched.h>
#include <string.h>

namespace GGML_NS {

// -- the operation table's executor columns

// How many threads work on a node (ggml_get_n_tasks).
enum op_tasks {
    TASKS_ONE,     // one thread
    TASKS_ALL,     // every thread of the plan
    TASKS_ROWS,    // at most one thread per row of src0
    TASKS_ROWS_4,  // at most four threads, and one per row of src0
    TASKS_INDICES, // at most one of the current threads per element of src1
    TASKS_UNARY,   // by the sub-operation's row of the unary table
    TASKS_CUSTOM,  // the count stored in the custom-call words
};

// Phases besides COMPUTE that the kernel is called with.
enum op_passes {
    PASSES_C   = 0,
    PASSES_IC  = 1,
    PASSES_ICF = 3,
};

constexpr unsigned PASS_INIT     = 1;
constexpr unsigned PASS_FINALIZE = 2;

// -- work-buffer rules: bytes one node needs when run on n_tasks threads

static size_t work_none(const struct ggml_tensor *, size_t) {
    return 0;
}

static size_t work_dst_rows_if_quantized(const struct ggml_tensor * node, size_t t) {
    // The from-half copy widens src0's rows into the scratch, so the rows
    // are sized by the longer of the two row lengths.
    if (ggml_is_quantized(node->type)) {
        return sizeof(float) * (size_t) std::max(node->ne[0], node->src[0]->ne[0]) * t;
    }
    return 0;
}

static size_t work_src0_rows_if_quantized(const struct ggml_tensor * node, size_t t) {
    const struct ggml_tensor * src0 = node->src[0];
    return ggml_is_quantized(src0->type) ? sizeof(float) * (size_t) src0->ne[0] * t : 0;
}

static size_t work_acc(const struct ggml_tensor * node, size_t t) {
    return ggml_is_quantized(node->src[0]->type) ? sizeof(float) * (size_t) node->src[1]->ne[0] * t : 0;
}

static size_t work_dst_rows(const struct ggml_tensor * node, size_t t) {
    return sizeof(float) * (size_t) node->ne[0] * t;
}

static size_t work_mul_mat(const struct ggml_tensor * node, size_t) {
    const struct ggml_tensor * src1 = node->src[1];
    const enum ggml_type vdt = type_traits(node->src[0]->type).vec_dot_type;
    return src1->type != vdt ? ggml_row_size(vdt, ggml_nelements(src1)) : 0;
}

static size_t work_conv_transpose_1d(const struct ggml_tensor * node, size_t) {
    const struct ggml_tensor * src0 = node->src[0];
    const struct ggml_tensor * src1 = node->src[1];
    GGML_ASSERT(node->src[0]->ne[3] == 1);
    GGML_ASSERT(node->src[1]->ne[2] == 1);
    GGML_ASSERT(node->src[1]->ne[3] == 1);
    const size_t n = (size_t) (src0->ne[0] * src0->ne[1] * src0->ne[2] + src1->ne[0] * src1->ne[1]);
    size_t element_size = 0;
    if (src0->type == GGML_TYPE_F16 && src1->type == GGML_TYPE_F32) {
        element_size = sizeof(ggml_fp16_t);
    } else if (src0->type == GGML_TYPE_F32 && src1->type == GGML_TYPE_F32) {
        element_size = sizeof(float);
    } else {
        GGML_ASSERT(false);
    }
    return element_size * n;
}

static size_t work_conv_transpose_2d(const struct ggml_tensor * node, size_t) {
    const struct ggml_tensor * src0 = node->src[0];
    const struct ggml_tensor * src1 = node->src[1];
    // the kernel and every image of the batch, in half precision
    return sizeof(ggml_fp16_t) * (size_t) (src0->ne[0] * src0->ne[1] * src0->ne[2] * src0->ne[3] +
                                           src1->ne[0] * src1->ne[1] * src1->ne[2] * src1->ne[3]);
}

static bool attn_operands(const struct ggml_tensor * node) {
    return node->src[1]->type == GGML_TYPE_F32 || node->src[1]->type == GGML_TYPE_F16;
}

static size_t work_flash_attn(const struct ggml_tensor * node, size_t t) {
    return attn_operands(node) ? 2 * sizeof(float) * (size_t) GGML_PAD(node->src[1]->ne[1], 4) * t : 0;
}

static size_t work_flash_ff(const struct ggml_tensor * node, size_t t) {
    return attn_operands(node) ? 2 * sizeof(float) * (size_t) node->src[1]->ne[1] * t : 0;
}

static size_t work_flash_attn_back(const struct ggml_tensor * node, size_t t) {
    if (!attn_operands(node)) {
        return 0;
    }
    const size_t mup = (size_t) GGML_PAD(node->src[1]->ne[1], 4);
    const size_t w   = std::max((size_t) node->src[0]->ne[0], mup);
    // the last thread's rows reach this far
    const size_t reach = sizeof(float) * ((t - 1) * 2 * (w + 16) + w + 16 + mup);
    return std::max(2 * sizeof(float) * 2 * w * t, reach);
}

static size_t work_cross_entropy_loss(const struct ggml_tensor * node, size_t t) {
    return ggml_type_size(node->type) * (t + (size_t) node->src[0]->ne[0] * t);
}

struct op_plan {
    enum op_tasks tasks;
    unsigned passes;
    size_t (*work)(const struct ggml_tensor * node, size_t n_tasks);
};

static const op_plan OP_PLAN[] = {
#define GGML_OP(code, name, symbol, tasks, passes, kernel, work) { tasks, passes, work },
#include GGML_OP_TABLE
#undef GGML_OP
};
static_assert(sizeof(OP_PLAN) / sizeof(OP_PLAN[0]) == GGML_OP_COUNT, "one plan row per operation");

static const enum op_tasks UNARY_TASKS[] = {
#define GGML_UNARY_OP(code, name, tasks, kernel) tasks,
#include GGML_OP_TABLE
#undef GGML_UNARY_OP
};
static_assert(sizeof(UNARY_TASKS) / sizeof(UNARY_TASKS[0]) == GGML_UNARY_OP_COUNT,
              "one task rule per unary operation");

// Which operations have an INIT and a FINALIZE pass; set once by the first
// ggml_init and read-only afterwards.
static bool GGML_OP_HAS_INIT    [GGML_OP_COUNT];
static bool GGML_OP_HAS_FINALIZE[GGML_OP_COUNT];

void init_op_pass_tables() {
    for (int op = 0; op < GGML_OP_COUNT; op++) {
        GGML_OP_HAS_INIT[op]     = (OP_PLAN[op].passes & PASS_INIT) != 0;
        GGML_OP_HAS_FINALIZE[op] = (OP_PLAN[op].passes & PASS_FINALIZE) != 0;
    }
}

bool ggml_op_has_init(enum ggml_op op) {
    return GGML_OP_HAS_INIT[op];
}

bool ggml_op_has_finalize(enum ggml_op op) {
    return GGML_OP_HAS_FINALIZE[op];
}

int ggml_get_n_tasks(const struct ggml_tensor * node, int n_threads, int n_cur_threads) {
    if (ggml_is_empty(node)) {
        return 1;
    }
    if (node->op == GGML_OP_COUNT) {
        GGML_ASSERT(false);
    }
    if ((unsigned) node->op > (unsigned) GGML_OP_COUNT) {
        ggml_message(GGML_MSG_STDERR, "%s: op not implemented: %d\n", __func__, (int) node->op);
        GGML_ASSERT(false);
    }

    switch (OP_PLAN[node->op].tasks) {
        case TASKS_ONE:
            return 1;
        case TASKS_ALL:
            return n_threads;
        case TASKS_ROWS:
            return (int) std::min<int64_t>(n_threads, ggml_nrows(node->src[0]));
        case TASKS_ROWS_4:
            return (int) std::min<int64_t>(std::min(n_threads, 4), ggml_nrows(node->src[0]));
        case TASKS_INDICES:
            return (int) std::min<int64_t>(n_cur_threads, ggml_nelements(node->src[1]));
        case TASKS_UNARY: {
            const enum ggml_unary_op u = ggml_get_unary_op(node);
            if ((unsigned) u >= (unsigned) GGML_UNARY_OP_COUNT) {
                GGML_ASSERT(false);
            }
            return UNARY_TASKS[u] == TASKS_ONE ? 1 : n_threads;
        }
        case TASKS_CUSTOM: {
            // A stored count of 0 would leave the callback uncalled: it runs
            // on all threads, as GGML_N_TASKS_MAX does.
            const int n_tasks = get_op_params_i32(node, 2);
            return n_tasks >= 1 && n_tasks <= n_threads ? n_tasks : n_threads;
        }
    }
    GGML_ASSERT(false);
}

size_t node_work_size(const struct ggml_tensor * node, int n_tasks) {
    return OP_PLAN[node->op].work(node, (size_t) n_tasks);
}

// -- NUMA placement of the workers

static void set_affinity(const cpu_set_t * set) {
    const int rv = pthread_setaffinity_np(pthread_self(), sizeof(cpu_set_t), set);
    if (rv != 0) {
        ggml_message(GGML_MSG_STDERR, "warning: pthread_setaffinity_np() failed: %s\n", strerror(rv));
    }
}

void set_numa_thread_affinity(int ith, int n_threads) {
    if (!ggml_is_numa()) {
        return;
    }

#if GGML_GEN_NUMA_STRATEGIES
    (void) n_threads;
    const struct ggml_numa_node * node = NULL;
    switch (g_numa.numa_strategy) {
        case GGML_NUMA_STRATEGY_DISTRIBUTE: node = &g_numa.nodes[(uint32_t) ith % g_numa.n_nodes]; break;
        case GGML_NUMA_STRATEGY_ISOLATE:    node = &g_numa.nodes[g_numa.current_node]; break;
        case GGML_NUMA_STRATEGY_NUMACTL:    set_affinity(&g_numa.cpuset); return;
        default:                            return;
    }
#else
    // consecutive workers share a node: ceil(n_threads / nodes) per node
    const int per_node = (n_threads + (int) g_numa.n_nodes - 1) / (int) g_numa.n_nodes;
    const struct ggml_numa_node * node = &g_numa.nodes[(uint32_t) (ith / per_node) % g_numa.n_nodes];
#endif

    cpu_set_t set;
    CPU_ZERO(&set);
    for (uint32_t i = 0; i < node->n_cpus; i++) {
        if (node->cpus[i] < CPU_SETSIZE) {
            CPU_SET(node->cpus[i], &set);
        }
    }
    set_affinity(&set);
}

void clear_numa_thread_affinity() {
    if (!ggml_is_numa()) {
        return;
    }

    cpu_set_t set;
    CPU_ZERO(&set);
    for (uint32_t i = 0; i < g_numa.total_cpus; i++) {
        CPU_SET(i, &set);
    }
    set_affinity(&set);
}

} // namespace GGML_NS
