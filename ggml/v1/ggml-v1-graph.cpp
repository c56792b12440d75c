// The first generation's planner (task counts and work sizes per
// operation), its graph listing and what its Graphviz drawing shows of
// nodes and leafs.

#include "ggml-v1-graph.h"

#include <stdio.h>

namespace ggml_v1 {

// Bytes of scratch memory for one MUL_MAT node. The layout of src0 is tested before the types, so
// a transposed src0 gets per-task buffers whatever its element type.
static size_t mul_mat_work(const tensor * node, int n_tasks) {
    const tensor * src0 = node->src0;
    const tensor * src1 = node->src1;
    // A row stride smaller than the element stride marks a transposed tensor: an F32 [4, 3] tensor
    // has strides 4 and 16, its transpose 16 and 4. For a 2 x 2 F32 result and 4 tasks this asks
    // for 16 * 4 = 64 bytes.
    if (src0->nb[1] < src0->nb[0]) {
        // transposed src0: one partial result per task, summed in FINALIZE
        return nbytes(node) * (size_t) n_tasks;
    }
    if (src1->type == GGML_V1_TYPE_F32) {
        switch (src0->type) {
            case GGML_V1_TYPE_F16:
                // Room for src1 in half precision, matching src0: 512 elements need 1024 bytes.
                return sizeof(ggml_v1_fp16_t) * (size_t) nelements(src1);
            case GGML_V1_TYPE_F32:
                // Both operands already have the same type, so no converted copy is needed.
                return 0;
            case GGML_V1_TYPE_Q4_0:
            case GGML_V1_TYPE_Q4_1:
                // src1 quantized to the weight's block type
                return (size_t) nelements(src1) * type_size(src0->type) / (size_t) blck_size(src0->type);
            default:
                break;
        }
    }
    // Reached when src1 is not F32 or src0 has a type without a case above.
    GGML_V1_ASSERT(false);
    __builtin_unreachable();
}

static size_t conv_1d_work(const tensor * node) {
    const tensor * src0 = node->src0;
    const tensor * src1 = node->src1;
    GGML_V1_ASSERT(node->src0->ne[3] == 1);
    GGML_V1_ASSERT(node->src1->ne[2] == 1);
    GGML_V1_ASSERT(node->src1->ne[3] == 1);
    // the kernel area and the padded signal area, counted in 64 bits
    const int64_t nk   = src0->ne[0];
    // Rounds up to a multiple of 32: 33 becomes 64, and 64 stays. The mask is widened to 64 bits
    // to match x.
    auto          up32 = [](int64_t x) { return (x + 31) & ~(int64_t) 31; };
    // The signal is padded by nk / 2 at both ends. A [3, 80, 384] kernel with a [3000, 80] signal
    // needs 3 * 96 * 384 + (2 + 3000) * 96 = 398784 elements, which is 797568 bytes for an F16
    // kernel.
    const int64_t elements = nk * up32(src0->ne[1]) * src0->ne[2] + (2 * (nk / 2) + src1->ne[0]) * up32(src1->ne[1]);
    if (src0->type == GGML_V1_TYPE_F16 && src1->type == GGML_V1_TYPE_F32) {
        return sizeof(ggml_v1_fp16_t) * (size_t) elements;
    }
    if (src0->type == GGML_V1_TYPE_F32 && src1->type == GGML_V1_TYPE_F32) {
        return sizeof(float) * (size_t) elements;
    }
    GGML_V1_ASSERT(false);
    __builtin_unreachable();
}

static bool f32_or_f16(const tensor * t) { return t->type == GGML_V1_TYPE_F32 || t->type == GGML_V1_TYPE_F16; }

// Returns the scratch bytes and stores the task count through n_tasks; the node itself is not
// changed. The count must agree with how the kernel divides its work.
size_t plan_node(tensor * node, int n_threads, int * n_tasks) {
    const int n = n_threads;
    switch (node->op) {
        // Single-task group. The unary and binary kernels, for one, loop over all rows without
        // looking at the task index, so raising their count would make tasks write the same rows.
        case GGML_V1_OP_NONE:
        case GGML_V1_OP_DUP:
        case GGML_V1_OP_SUB:
        case GGML_V1_OP_MUL:
        case GGML_V1_OP_DIV:
        case GGML_V1_OP_SQR:
        case GGML_V1_OP_SQRT:
        case GGML_V1_OP_SUM:
        case GGML_V1_OP_MEAN:
        case GGML_V1_OP_REPEAT:
        case GGML_V1_OP_ABS:
        case GGML_V1_OP_SGN:
        case GGML_V1_OP_NEG:
        case GGML_V1_OP_STEP:
        case GGML_V1_OP_RELU:
        case GGML_V1_OP_CPY:
        case GGML_V1_OP_RESHAPE:
        case GGML_V1_OP_VIEW:
        case GGML_V1_OP_PERMUTE:
        case GGML_V1_OP_TRANSPOSE:
        case GGML_V1_OP_GET_ROWS:
        case GGML_V1_OP_DIAG_MASK_INF:
        case GGML_V1_OP_ROPE:
            *n_tasks = 1;
            return 0;
        // These kernels share their rows among the tasks and need no scratch memory.
        case GGML_V1_OP_ADD:
        case GGML_V1_OP_GELU:
        case GGML_V1_OP_NORM:
        case GGML_V1_OP_SCALE:
        case GGML_V1_OP_SOFT_MAX:
            *n_tasks = n;
            return 0;
        case GGML_V1_OP_MUL_MAT:
            *n_tasks = n;
            return mul_mat_work(node, n);
        case GGML_V1_OP_CONV_1D_1S:
        case GGML_V1_OP_CONV_1D_2S:
            *n_tasks = n;
            return conv_1d_work(node);
        case GGML_V1_OP_FLASH_ATTN: {
            *n_tasks = n;
            // Other types reserve nothing instead of stopping the planner; compute_forward makes
            // its own type test on src0.
            if (!f32_or_f16(node->src1)) {
                return 0;
            }
            // Rounds the row count of src1 up to a multiple of 4, so 10 becomes 12. Each task gets
            // two such float rows: 96 bytes, or 384 for 4 tasks.
            const size_t ne11 = (size_t) ((node->src1->ne[1] + 3) & ~3);
            return sizeof(float) * 2 * ne11 * (size_t) n;
        }
        case GGML_V1_OP_FLASH_FF:
            *n_tasks = n;
            // Two floats per row of src1 for each task, without rounding: 10 rows and 4 tasks give
            // 320 bytes.
            return f32_or_f16(node->src1) ? sizeof(float) * 2 * (size_t) node->src1->ne[1] * (size_t) n : 0;
        case GGML_V1_OP_COUNT:
            GGML_V1_ASSERT(false);
            __builtin_unreachable();
    }
    // a code past the table keeps the node's count
    *n_tasks = node->n_tasks;
    return 0;
}

void graph_print(const ggml_v1_cgraph * cgraph) {
    int64_t perf_total_per_op_us[GGML_V1_OP_COUNT] = { 0 };

    printf("=== GRAPH ===\n");
    printf("n_nodes = %d\n", cgraph->n_nodes);
    for (int i = 0; i < cgraph->n_nodes; i++) {
        const tensor * node = cgraph->nodes[i];
        // The unsigned cast turns a negative code into a large one, so a single comparison guards
        // both ends of the array. A node with an unknown code is still listed but adds to no
        // total.
        if ((unsigned) node->op < GGML_V1_OP_COUNT) {
            perf_total_per_op_us[node->op] += node->perf_time_us;
        }
        // The mark is x for a parameter, even if it has a gradient, g for another node with a
        // gradient, else blank. Each time pair is total and average per run: 3000 us over 2 runs
        // prints 3.000 / 1.500. The averages divide in floating point, so a node that never ran
        // prints a non-finite value instead of trapping.
        printf(" - %3d: [ %6d, %6d, %6d] %16s %s (%3d) cpu = %7.3f / %7.3f ms, wall = %7.3f / %7.3f ms\n", i,
               node->ne[0], node->ne[1], node->ne[2], op_name(node->op),
               node->is_param ? "x" : node->grad != nullptr ? "g" : " ", node->perf_runs,
               (double) node->perf_cycles / (double) cycles_per_ms(),
               (double) node->perf_cycles / ((double) node->perf_runs * (double) cycles_per_ms()),
               (double) node->perf_time_us * 0.001, (double) node->perf_time_us * 0.001 / node->perf_runs);
    }
    printf("n_leafs = %d\n", cgraph->n_leafs);
    for (int i = 0; i < cgraph->n_leafs; i++) {
        const tensor * node = cgraph->leafs[i];
        printf(" - %3d: [ %6d, %6d] %8s\n", i, node->ne[0], node->ne[1], op_name(node->op));
    }
    // Every operation gets a line, including those the graph does not use, which show 0.
    for (int i = 0; i < GGML_V1_OP_COUNT; i++) {
        printf("perf_total_per_op_us[%16s] = %7.3f ms\n", op_name((ggml_v1_op) i),
               (double) perf_total_per_op_us[i] * 0.001);
    }
    printf("========================================\n");
}

void graph_dump_dot(const ggml_v1_cgraph * gb, const ggml_v1_cgraph * gf, const char * filename) {
    // The shared routine draws the graph; the two callbacks supply only the label text of a node
    // and of a leaf.
    graph::dump_dot(
        gb, gf, filename, __func__,
        [](FILE * fp, int i, const tensor * node) {
            // <x> names a port in a Graphviz record label, to which edges can attach.
            fprintf(fp, "%d [%d, %d] | <x>%s", i, node->ne[0], node->ne[1], op_symbol(node->op));
        },
        [](FILE * fp, int i, const tensor * leaf) {
            // A one-element leaf shows its value, so 0.5 appears as 5.0e-01; a larger one shows
            // its index and first two extents.
            if (nelements(leaf) == 1) {
                fprintf(fp, "%.1e", (double) get_f32_1d(leaf, 0));
            } else {
                fprintf(fp, "CONST %d [%d, %d]", i, leaf->ne[0], leaf->ne[1]);
            }
        });
}

} // namespace ggml_v1
