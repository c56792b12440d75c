// The second generation's planner (task counts and work sizes per
// operation, with the GPU hand-off of accepted matrix products), its graph
// report and what its Graphviz drawing shows of nodes and leafs.

#include "ggml-v2-graph.h"

#include <stdio.h>

namespace ggml_v2 {

// Bytes for one row of t expanded to floats, once per thread, whatever type t is stored in: a row
// of 4096 values with 8 threads takes 4 * 4096 * 8 = 131072 bytes.
static size_t f32_rows(const tensor * t, int n) { return sizeof(float) * (size_t) t->ne[0] * (size_t) n; }

// Returns the work bytes for all tasks of the node together and stores the task count through
// n_tasks; 0 means no work buffer is needed. The sizes must cover what the kernels use: the
// converting matrix products assert in INIT that their converted rows fit into wsize.
size_t plan_node(tensor * node, int n_threads, int * n_tasks) {
    const int n = n_threads;
    switch (node->op) {
        case GGML_V2_OP_DUP:
        case GGML_V2_OP_CPY:
        case GGML_V2_OP_CONT: {
            // CONT shares the case but stays on one task and takes no work memory, even for a
            // block type.
            if (node->op == GGML_V2_OP_CONT) {
                *n_tasks = 1;
                return 0;
            }
            *n_tasks = n;
            if (!is_quantized(node->type)) {
                return 0;
            }
            // Source and destination may divide the same elements into rows of different length,
            // so each thread's float row takes the longer one: with rows of 256 and 64 it holds
            // 256 values.
            const int64_t ne0 = node->ne[0] > node->src0->ne[0] ? node->ne[0] : node->src0->ne[0];
            return sizeof(float) * (size_t) ne0 * (size_t) n;
        }
        case GGML_V2_OP_ADD:
        case GGML_V2_OP_ADD1:
            *n_tasks = n;
            return is_quantized(node->src0->type) ? f32_rows(node->src0, n) : 0;
        case GGML_V2_OP_ACC:
            *n_tasks = n;
            return is_quantized(node->src0->type) ? f32_rows(node->src1, n) : 0;
        case GGML_V2_OP_MUL:
        case GGML_V2_OP_GELU:
        case GGML_V2_OP_SILU:
        case GGML_V2_OP_SILU_BACK:
        case GGML_V2_OP_NORM:
        case GGML_V2_OP_RMS_NORM:
        case GGML_V2_OP_RMS_NORM_BACK:
        case GGML_V2_OP_SCALE:
        case GGML_V2_OP_DIAG_MASK_INF:
        case GGML_V2_OP_SOFT_MAX:
        case GGML_V2_OP_ROPE:
        case GGML_V2_OP_ROPE_BACK:
            *n_tasks = n;
            return 0;
        case GGML_V2_OP_MUL_MAT: {
            const tensor * src0 = node->src0;
            const tensor * src1 = node->src1;
            // The kernel puts the same question to the offload with the same operands, and the two
            // answers must agree, because the buffer is sized for one path only. One task is
            // enough since task 0 hands over the whole product.
            if (offload_can_mul_mat(src0, src1, node)) {
                *n_tasks = 1;
                return offload_mul_mat_get_wsize(src0, src1, node);
            }
            *n_tasks = n;
            // All of src1 is converted once into a copy that every task reads, so the size has no
            // thread factor: 4096 x 8 values need 65536 bytes.
            if (src0->type == GGML_V2_TYPE_F16 && src1->type == GGML_V2_TYPE_F32) {
                return sizeof(ggml_v2_fp16_t) * (size_t) nelements(src1);
            }
            if (src0->type == GGML_V2_TYPE_F32 && src1->type == GGML_V2_TYPE_F32) {
                return 0;
            }
            if (is_quantized(src0->type) && src1->type == GGML_V2_TYPE_F32) {
                const ggml_v2_type dot = vec_dot_type(src0->type);
                // a weight type without routines in the active layout
                GGML_V2_ASSERT(dot != GGML_V2_TYPE_COUNT);
                // Multiplying before dividing keeps the count exact for whole blocks. With a
                // partner type of 36 bytes per 32 values, 512 values take 512 * 36 / 32 = 576
                // bytes.
                return (size_t) nelements(src1) * type_size(dot) / blck_size(dot);
            }
            GGML_V2_ASSERT(false);
            __builtin_unreachable();
        }
        case GGML_V2_OP_CONV_1D_1S:
        case GGML_V2_OP_CONV_1D_2S: {
            *n_tasks = n;
            const tensor * src0 = node->src0;
            const tensor * src1 = node->src1;
            GGML_V2_ASSERT(node->src0->ne[3] == 1);
            GGML_V2_ASSERT(node->src1->ne[2] == 1);
            GGML_V2_ASSERT(node->src1->ne[3] == 1);
            const int nk = (int) src0->ne[0];
            // Rounds up to a multiple of 32 by adding 31 and clearing the low five bits: 80
            // becomes 96, while 64 stays 64.
            auto up32 = [](int64_t x) { return (x + 31) & ~(int64_t) 31; };
            // Room for src0 with its ne[1] padded, plus src1 with nk / 2 extra values at both ends
            // of each row. For src0 of 3 x 80 x 384 and src1 of 3000 x 80 that is 3 * 96 * 384 +
            // 3002 * 96 = 398784 elements, shared by all tasks.
            const size_t elements = (size_t) (nk * (int) up32(src0->ne[1])) * (size_t) src0->ne[2] +
                                    (size_t) ((2 * (nk / 2) + src1->ne[0]) * up32(src1->ne[1]));
            if (src0->type == GGML_V2_TYPE_F16 && src1->type == GGML_V2_TYPE_F32) {
                return sizeof(ggml_v2_fp16_t) * elements;
            }
            if (src0->type == GGML_V2_TYPE_F32 && src1->type == GGML_V2_TYPE_F32) {
                return sizeof(float) * elements;
            }
            GGML_V2_ASSERT(false);
            __builtin_unreachable();
        }
        case GGML_V2_OP_FLASH_ATTN: {
            *n_tasks = n;
            const tensor * src1 = node->src1;
            if (src1->type == GGML_V2_TYPE_F32 || src1->type == GGML_V2_TYPE_F16) {
                // Rounded up to a multiple of 4, so 10 becomes 12. Each thread gets two float rows
                // of that length, for F16 operands too; 8 threads then need 4 * 2 * 12 * 8 = 768
                // bytes.
                const size_t ne11 = (size_t) ((src1->ne[1] + 3) & ~(int64_t) 3);
                return sizeof(float) * 2 * ne11 * (size_t) n;
            }
            return 0;
        }
        case GGML_V2_OP_FLASH_FF: {
            *n_tasks = n;
            const tensor * src1 = node->src1;
            if (src1->type == GGML_V2_TYPE_F32 || src1->type == GGML_V2_TYPE_F16) {
                return sizeof(float) * 2 * (size_t) src1->ne[1] * (size_t) n;
            }
            return 0;
        }
        case GGML_V2_OP_COUNT:
            GGML_V2_ASSERT(false);
            __builtin_unreachable();
        // An operation without its own case lands here silently, so a new one that needs work
        // memory or several tasks must be listed above.
        default:
            // NONE, the one-task kernels and the views
            *n_tasks = 1;
            return 0;
    }
}

void graph_print(const ggml_v2_cgraph * cgraph) {
    int64_t perf_total_per_op_us[GGML_V2_OP_COUNT] = { 0 };

    printf("=== GRAPH ===\n");
    printf("n_nodes = %d\n", cgraph->n_nodes);
    for (int i = 0; i < cgraph->n_nodes; i++) {
        const tensor * node = cgraph->nodes[i];
        // Counting at least 1 us per node keeps the total of every operation in the graph above
        // zero, which the summary loop uses to tell which operations occur. Three nodes timed at 0
        // us add up to 0.003 ms there, while their own lines still print the raw time.
        const int64_t time_us = node->perf_time_us > 1 ? node->perf_time_us : 1;
        perf_total_per_op_us[node->op] += time_us;
        // Each pair is the total followed by the mean per run: 6000 us over 3 runs prints 6.000 /
        // 2.000. A parameter is marked x even if it also has a gradient; g is for the other nodes
        // with one.
        printf(" - %3d: [ %5ld, %5ld, %5ld] %16s %s (%3d) cpu = %7.3f / %7.3f ms, wall = %7.3f / %7.3f ms\n", i,
               (long) node->ne[0], (long) node->ne[1], (long) node->ne[2], op_name(node->op),
               node->is_param ? "x" : node->grad != nullptr ? "g" : " ", node->perf_runs,
               (double) node->perf_cycles / (double) cycles_per_ms(),
               (double) node->perf_cycles / (double) node->perf_runs / (double) cycles_per_ms(),
               (double) node->perf_time_us / 1000.0, (double) node->perf_time_us / 1000.0 / node->perf_runs);
    }
    printf("n_leafs = %d\n", cgraph->n_leafs);
    for (int i = 0; i < cgraph->n_leafs; i++) {
        const tensor * node = cgraph->leafs[i];
        printf(" - %3d: [ %5ld, %5ld] %8s\n", i, (long) node->ne[0], (long) node->ne[1], op_name(node->op));
    }
    for (int i = 0; i < GGML_V2_OP_COUNT; i++) {
        if (perf_total_per_op_us[i] != 0) {
            printf("perf_total_per_op_us[%16s] = %7.3f ms\n", op_name((ggml_v2_op) i),
                   (double) perf_total_per_op_us[i] / 1000.0);
        }
    }
    printf("========================================\n");
}

void graph_dump_dot(const ggml_v2_cgraph * gb, const ggml_v2_cgraph * gf, const char * filename) {
    // The shared drawer receives two callbacks without captures, one writing the label text of a
    // node and one that of a leaf.
    graph::dump_dot(
        gb, gf, filename, __func__,
        [](FILE * fp, int i, const tensor * node) {
            // The name is optional; the bar after it separates the fields of a Graphviz record
            // label.
            if (node->name[0] != '\0') {
                fprintf(fp, "%s |", node->name);
            }
            fprintf(fp, "%d [%ld, %ld] | <x>%s", i, (long) node->ne[0], (long) node->ne[1], op_symbol(node->op));
        },
        [](FILE * fp, int i, const tensor * leaf) {
            if (leaf->name[0] != '\0') {
                fprintf(fp, "%s | ", leaf->name);
            }
            // A single-element leaf shows its value, so scalar constants can be read in the
            // drawing: integer types in full, other types with two significant digits, 0.5 as
            // 5.0e-01. Larger leafs show only their index and first two dimensions.
            if (nelements(leaf) == 1) {
                if (leaf->type == GGML_V2_TYPE_I8 || leaf->type == GGML_V2_TYPE_I16 || leaf->type == GGML_V2_TYPE_I32) {
                    fprintf(fp, "%d", get_i32_1d(leaf, 0));
                } else {
                    fprintf(fp, "%.1e", (double) get_f32_1d(leaf, 0));
                }
            } else {
                fprintf(fp, "CONST %d [%ld, %ld]", i, (long) leaf->ne[0], (long) leaf->ne[1]);
            }
        });
}

} // namespace ggml_v2
