// Two diagnostic views of a graph: a table of nodes and leafs with timing
// counters, and a Graphviz drawing in which gradient nodes are drawn as a
// port of their tensor's box.

#include "ggml-impl.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

namespace GGML_NS {

// The node of cgraph whose gradient is node, or NULL.
static struct ggml_tensor * ggml_graph_get_parent(const struct ggml_cgraph * cgraph, const struct ggml_tensor * node) {
    // Compares pointers, so only the very tensor stored as a gradient matches, and the first owner
    // in node order wins. node must not be NULL: NULL would match the first tensor that has no
    // gradient. The scan is linear, and the drawing calls it once per node and twice per node
    // edge, so large graphs get slow to draw.
    for (int i = 0; i < cgraph->n_nodes; i++) {
        struct ggml_tensor * parent = cgraph->nodes[i];
        if (parent->grad == node) {
            return parent;
        }
    }
    return NULL;
}

// Searches nodes only; a tensor listed among the leafs of cgraph gives false.
static bool graph_has_node(const struct ggml_cgraph * cgraph, const struct ggml_tensor * node) {
    for (int i = 0; i < cgraph->n_nodes; i++) {
        if (cgraph->nodes[i] == node) {
            return true;
        }
    }
    return false;
}

// Writes s into a record label: the characters that structure a record
// (braces, bar, angle brackets) and quotes are escaped unless the text
// already escapes them.
static void dot_write_label_text(FILE * fp, const char * s) {
    static const char special[] = "{}|<>\"";
    for (const char * p = s; *p; p++) {
        if (*p == '\\') {
            // The test for the terminator is needed because strchr also finds the '\0' that ends
            // special. Without it, a text ending in a backslash would step p onto its terminator,
            // and the loop's p++ would then carry on past the end.
            if (p[1] != '\0' && strchr(special, p[1]) != NULL) {
                fputc('\\', fp);
                // Consumes both characters, so a pair that is already escaped goes out unchanged:
                // a\|b stays a\|b, while a bare a|b becomes a\|b.
                fputc(*++p, fp);
            } else {
                // A backslash that escapes nothing special is doubled so that Graphviz shows it as
                // it is instead of reading an escape: backslash and n come out as two backslashes
                // and n.
                fputs("\\\\", fp);
            }
        } else if (strchr(special, *p) != NULL) {
            fputc('\\', fp);
            fputc(*p, fp);
        } else {
            fputc(*p, fp);
        }
    }
}

// "name (type)|" or "(type)|" for an unnamed tensor.
static void dot_write_name(FILE * fp, const struct ggml_tensor * t) {
    // The closing bar ends the record field, so whatever the caller writes next starts a new one.
    // A tensor named w of type F32 gives "w (f32)|".
    if (strlen(t->name) > 0) {
        dot_write_label_text(fp, t->name);
        fprintf(fp, " (%s)|", ggml_type_name(t->type));
    } else {
        fprintf(fp, "(%s)|", ggml_type_name(t->type));
    }
}

// Draws the edge from the source (parent) to its consumer (node). A tensor that is the gradient of
// another has no box of its own, so either end is moved to the "g" port of the owner's box. That
// port exists because an owner is found only through its non-NULL grad. If b->grad is g and g
// reads b, the edge runs from port x to port g of the same box.
static void ggml_graph_dump_dot_node_edge(FILE * fp, const struct ggml_cgraph * gb, struct ggml_tensor * node,
                                          struct ggml_tensor * parent, const char * label) {
    struct ggml_tensor * gparent  = ggml_graph_get_parent(gb, node);
    struct ggml_tensor * gparent0 = ggml_graph_get_parent(gb, parent);
    // The arrow style depends on the consumer alone: dashed with an empty head when node is a
    // gradient, solid otherwise. The pointers printed here must match the ids that
    // ggml_graph_dump_dot gave the boxes, or Graphviz would invent extra boxes.
    fprintf(fp, "  \"%p\":%s -> \"%p\":%s [ arrowhead = %s; style = %s; label = \"%s\"; ]\n",
            gparent0 ? (void *) gparent0 : (void *) parent, gparent0 ? "g" : "x",
            gparent ? (void *) gparent : (void *) node, gparent ? "g" : "x", gparent ? "empty" : "vee",
            gparent ? "dashed" : "solid", label);
}

// Both ends use port x with no search for gradient owners, so this needs no graph argument.
static void ggml_graph_dump_dot_leaf_edge(FILE * fp, struct ggml_tensor * node, struct ggml_tensor * parent,
                                          const char * label) {
    fprintf(fp, "  \"%p\":%s -> \"%p\":%s [ label = \"%s\"; ]\n", (void *) parent, "x", (void *) node, "x", label);
}

} // namespace GGML_NS

using namespace GGML_NS;

extern "C" {

void ggml_graph_print(const struct ggml_cgraph * cgraph) {
    // Indexed by op; it gathers time over all nodes of the same op during the node loop and is
    // printed after the leafs.
    int64_t perf_total_per_op_us[GGML_OP_COUNT] = { 0 };

    ggml_message(GGML_MSG_STDOUT, "=== GRAPH ===\n");

    ggml_message(GGML_MSG_STDOUT, "n_nodes = %d\n", cgraph->n_nodes);
    for (int i = 0; i < cgraph->n_nodes; i++) {
        struct ggml_tensor * node = cgraph->nodes[i];

        // Counts at least 1 us per node, so a zero total later means that the op does not occur in
        // the graph. Three nodes of one op timed at 0 us add up to 3 us and are printed as 0.003
        // ms.
        perf_total_per_op_us[node->op] += node->perf_time_us > 1 ? node->perf_time_us : 1;

        // The flag is x for a parameter, even if it has a gradient, g for another tensor with a
        // gradient, and blank otherwise. Each time pair is the total followed by the mean per run:
        // 3000 us over 2 runs prints as wall = 3.000 / 1.500 ms. The casts to long match the %ld
        // conversions.
        ggml_message(GGML_MSG_STDOUT,
                     " - %3d: [ %5ld, %5ld, %5ld] %16s %s (%3d) cpu = %7.3f / %7.3f ms, wall = %7.3f / %7.3f ms\n", i,
                     (long) node->ne[0], (long) node->ne[1], (long) node->ne[2], ggml_op_name(node->op),
                     tensor_is_param(node) ? "x" : node->grad ? "g" : " ", node->perf_runs,
                     (double) node->perf_cycles / (double) ggml_cycles_per_ms(),
                     (double) node->perf_cycles / (double) node->perf_runs / (double) ggml_cycles_per_ms(),
                     (double) node->perf_time_us / 1000.0, (double) node->perf_time_us / 1000.0 / node->perf_runs);
    }

    ggml_message(GGML_MSG_STDOUT, "n_leafs = %d\n", cgraph->n_leafs);
    for (int i = 0; i < cgraph->n_leafs; i++) {
        struct ggml_tensor * node = cgraph->leafs[i];

        ggml_message(GGML_MSG_STDOUT, " - %3d: [ %5ld, %5ld] %8s %16s\n", i, (long) node->ne[0], (long) node->ne[1],
                     ggml_op_name(node->op), ggml_get_name(node));
    }

    for (int i = 0; i < GGML_OP_COUNT; i++) {
        // Leaves out ops that no node uses; the minimum of 1 us above keeps fast ops from being
        // dropped here.
        if (perf_total_per_op_us[i] == 0) {
            continue;
        }
        ggml_message(GGML_MSG_STDOUT, "perf_total_per_op_us[%16s] = %7.3f ms\n", ggml_op_name((enum ggml_op) i),
                     (double) perf_total_per_op_us[i] / 1000.0);
    }

    ggml_message(GGML_MSG_STDOUT, "========================================\n");
}

// Draws gb; gf is optional and affects only the colour of nodes with gradients. Boxes for nodes
// and leafs are written first, then the edges, which refer to the boxes by tensor address.
void ggml_graph_dump_dot(const struct ggml_cgraph * gb, const struct ggml_cgraph * gf, const char * filename) {
    FILE * fp = ggml_fopen(filename, "w");
    if (fp == NULL) {
        // a drawing is a diagnostic: failing to write one must not end the
        // program
        ggml_message(GGML_MSG_STDERR, "%s: failed to open %s: %s\n", __func__, filename, strerror(errno));
        return;
    }

    fprintf(fp, "digraph G {\n");
    fprintf(fp, "  newrank = true;\n");
    fprintf(fp, "  rankdir = LR;\n");

    for (int i = 0; i < gb->n_nodes; i++) {
        struct ggml_tensor * node = gb->nodes[i];

        if (ggml_graph_get_parent(gb, node) != NULL) {
            continue; // drawn as the g port of its tensor
        }

        const char * color;
        // The order of the tests matters: a parameter is yellow even when it has a gradient. Other
        // tensors with a gradient are green if gf contains them or is NULL, and light blue if they
        // occur in gb alone. White means no gradient.
        if (tensor_is_param(node)) {
            color = "yellow";
        } else if (node->grad) {
            color = gf == NULL || graph_has_node(gf, node) ? "green" : "lightblue";
        } else {
            color = "white";
        }

        // The label's quote opened here is closed only after the last field, so everything written
        // in between must be valid record text.
        fprintf(fp, "  \"%p\" [ style = filled; fillcolor = %s; shape = record; label=\"", (void *) node, color);
        dot_write_name(fp, node);

        if (ggml_is_matrix(node)) {
            // The number is the node's index in gb, and <x> marks the operation field as the port
            // to which edges attach.
            fprintf(fp, "%d [%ld, %ld] | <x>", i, (long) node->ne[0], (long) node->ne[1]);
        } else {
            fprintf(fp, "%d [%ld, %ld, %ld] | <x>", i, (long) node->ne[0], (long) node->ne[1], (long) node->ne[2]);
        }
        // The symbol goes through the escaping writer too, since a bar or bracket in it would
        // otherwise split the record.
        dot_write_label_text(fp, ggml_op_symbol(node->op));

        if (node->grad) {
            // Adds the port that stands for the skipped gradient box and shows the gradient's own
            // operation. Edges to or from the gradient end here.
            fprintf(fp, " | <g>");
            dot_write_label_text(fp, ggml_op_symbol(node->grad->op));
            fprintf(fp, "\"; ]\n");
        } else {
            fprintf(fp, "\"; ]\n");
        }
    }

    for (int i = 0; i < gb->n_leafs; i++) {
        struct ggml_tensor * node = gb->leafs[i];

        // For a leaf the port x sits on the name field, as it has no operation field.
        fprintf(fp, "  \"%p\" [ style = filled; fillcolor = %s; shape = record; label=\"<x>", (void *) node, "pink");
        dot_write_name(fp, node);
        fprintf(fp, "CONST %d [%ld, %ld]", i, (long) node->ne[0], (long) node->ne[1]);

        // a leaf without data (metadata-only context) has no values to show
        const int64_t ne = ggml_nelements(node);
        // Values are listed for at most four elements, to keep the box small.
        if (ne < 5 && node->data != NULL) {
            fprintf(fp, " | (");
            for (int j = 0; j < ne; j++) {
                if (node->type == GGML_TYPE_I8 || node->type == GGML_TYPE_I16 || node->type == GGML_TYPE_I32) {
                    fprintf(fp, "%d", ggml_get_i32_1d(node, j));
                } else if (node->type == GGML_TYPE_F32 || node->type == GGML_TYPE_F16) {
                    fprintf(fp, "%.1e", (double) ggml_get_f32_1d(node, j));
                } else {
                    // Types other than the integer and float ones listed above, such as quantized
                    // ones, get a placeholder for each element.
                    fprintf(fp, "#");
                }
                if (j < ne - 1) {
                    fprintf(fp, ", ");
                }
            }
            fprintf(fp, ")");
        }
        fprintf(fp, "\"; ]\n");
    }

    for (int i = 0; i < gb->n_nodes; i++) {
        struct ggml_tensor * node = gb->nodes[i];
        for (int j = 0; j < GGML_MAX_SRC; j++) {
            // Empty slots are skipped one by one and do not end the loop, so a source behind a gap
            // still gets its edge with its true slot number.
            if (node->src[j]) {
                char label[16];
                // "src " takes 4 characters, which leaves room in the 16 bytes for any int and the
                // terminator.
                snprintf(label, sizeof(label), "src %d", j);
                ggml_graph_dump_dot_node_edge(fp, gb, node, node->src[j], label);
            }
        }
    }

    // Leafs can have sources as well: graph construction visits a tensor's sources before it
    // decides whether the tensor is a leaf.
    for (int i = 0; i < gb->n_leafs; i++) {
        struct ggml_tensor * node = gb->leafs[i];
        for (int j = 0; j < GGML_MAX_SRC; j++) {
            if (node->src[j]) {
                char label[16];
                snprintf(label, sizeof(label), "src %d", j);
                ggml_graph_dump_dot_leaf_edge(fp, node, node->src[j], label);
            }
        }
    }

    fprintf(fp, "}\n");

    fclose(fp);

    // Prints a command for the user to copy; nothing is run here.
    ggml_message(GGML_MSG_STDOUT, "%s: dot -Tpng %s -o %s.png && open %s.png\n", __func__, filename, filename,
                 filename);
}

} // extern "C"
