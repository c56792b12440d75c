#pragma once

// The graph record of the second- and first-generation tensor libraries:
// collecting a tensor and everything it depends on into the fixed node and
// leaf arrays (linear search, depth first: src0, src1, then the opt slots),
// zeroing the gradients, the frame of the backward graph and of the
// Graphviz drawing. A template over the generation policy G:
//
//   tensor, cgraph         the records
//   kOpNone                the operation value of data tensors
//   kBuildThreads          n_threads of a graph made by build_forward
//   prefix                 the generation's lower-case name prefix, for
//                          messages that name the function printing them
//   op_symbol(op), set_zero(t), assert_fail(line, cond)

#include "v1v2-assert.h"

#include <stdio.h>
#include <string.h>

#define V1V2_MAX_NODES 4096

namespace v1v2 {

template <class G> struct graph {
    using tensor = typename G::tensor;
    using cgraph = typename G::cgraph;

    static bool holds(const cgraph * cg, const tensor * t) {
        for (int i = 0; i < cg->n_nodes; ++i) {
            if (cg->nodes[i] == t) {
                return true;
            }
        }
        for (int i = 0; i < cg->n_leafs; ++i) {
            if (cg->leafs[i] == t) {
                return true;
            }
        }
        return false;
    }

    static void visit_parents(cgraph * cgraph, tensor * node) {
        if (holds(cgraph, node)) {
            return;
        }
        if (node->src0 != nullptr) {
            visit_parents(cgraph, node->src0);
        }
        if (node->src1 != nullptr) {
            visit_parents(cgraph, node->src1);
        }
        for (tensor * opt : node->opt) {
            if (opt != nullptr) {
                visit_parents(cgraph, opt);
            }
        }
        if (node->op == G::kOpNone && node->grad == nullptr) {
            V1V2_ASSERT(cgraph->n_leafs < V1V2_MAX_NODES);
            cgraph->leafs[cgraph->n_leafs++] = node;
        } else {
            V1V2_ASSERT(cgraph->n_nodes < V1V2_MAX_NODES);
            cgraph->nodes[cgraph->n_nodes] = node;
            cgraph->grads[cgraph->n_nodes] = node->grad;
            cgraph->n_nodes++;
        }
    }

    static void build_forward_expand(cgraph * cgraph, tensor * tensor) {
        const int n0 = cgraph->n_nodes;
        visit_parents(cgraph, tensor);
        if (cgraph->n_nodes > n0) {
            V1V2_ASSERT(cgraph->nodes[cgraph->n_nodes - 1] == tensor);
        }
    }

    static cgraph build_forward(tensor * tensor) {
        cgraph result;
        memset(&result, 0, sizeof(result));
        result.n_threads = G::kBuildThreads;
        build_forward_expand(&result, tensor);
        return result;
    }

    static void reset(cgraph * cgraph) {
        for (int i = 0; i < cgraph->n_nodes; ++i) {
            if (cgraph->grads[i] != nullptr) {
                G::set_zero(cgraph->grads[i]);
            }
        }
    }

    // The backward graph of gf: a copy of it taken first, then (with keep)
    // fresh gradients fresh(node) for gf's gradient nodes, apply(node) for
    // every node with a gradient from the last to the first, and the
    // parameters' gradients expanded into the copy.
    template <class Fresh, class Apply>
    static cgraph build_backward(cgraph * gf, bool keep, Fresh fresh, Apply apply) {
        cgraph result = *gf;
        V1V2_ASSERT(gf->n_nodes > 0);
        if (keep) {
            for (int i = 0; i < gf->n_nodes; ++i) {
                tensor * node = gf->nodes[i];
                if (node->grad != nullptr) {
                    node->grad   = fresh(node);
                    gf->grads[i] = node->grad;
                }
            }
        }
        for (int i = gf->n_nodes - 1; i >= 0; --i) {
            if (gf->nodes[i]->grad != nullptr) {
                apply(gf->nodes[i]);
            }
        }
        for (int i = gf->n_nodes - 1; i >= 0; --i) {
            if (gf->nodes[i]->is_param) {
                build_forward_expand(&result, gf->nodes[i]->grad);
            }
        }
        return result;
    }

    // Whether t is among cg's nodes; every tensor is when there is no cg.
    static bool among_nodes(const cgraph * cg, const tensor * t) {
        if (cg == nullptr) {
            return true;
        }
        for (int i = 0; i < cg->n_nodes; ++i) {
            if (cg->nodes[i] == t) {
                return true;
            }
        }
        return false;
    }

    // The drawing's edge from src (or the node whose gradient it is) to
    // node (or its parent), dashed when node is a gradient.
    static void dump_edge(FILE * fp, const cgraph * gb, const tensor * node, const tensor * parent,
                          const tensor * src, const char * label) {
        const tensor * p = parent_of(gb, src);
        fprintf(fp, "  \"%p\":%s -> \"%p\":%s [ arrowhead = %s; style = %s; label = \"%s\"; ]\n",
                p != nullptr ? (const void *) p : (const void *) src, p != nullptr ? "g" : "x",
                parent != nullptr ? (const void *) parent : (const void *) node, parent != nullptr ? "g" : "x",
                parent != nullptr ? "empty" : "vee", parent != nullptr ? "dashed" : "solid", label);
    }

    // The Graphviz drawing of gb, gf's nodes in green: frame, colours,
    // gradient parts and edges are the same in both generations;
    // node_label(fp, i, node) and leaf_label(fp, i, leaf) write what a
    // generation shows of each inside its record. A file that cannot be
    // opened (a read-only working directory) gives a message naming func and
    // no drawing, never the end of the host.
    template <class NodeLabel, class LeafLabel>
    static void dump_dot(const cgraph * gb, const cgraph * gf, const char * filename, const char * func,
                         NodeLabel node_label, LeafLabel leaf_label) {
        FILE * fp = fopen(filename, "w");
        if (fp == nullptr) {
            fprintf(stderr, "%s%s: cannot open %s for writing\n", G::prefix, func, filename);
            return;
        }
        fprintf(fp, "digraph G {\n");
        fprintf(fp, "  newrank = true;\n");
        fprintf(fp, "  rankdir = LR;\n");

        for (int i = 0; i < gb->n_nodes; i++) {
            const tensor * node = gb->nodes[i];
            if (parent_of(gb, node) != nullptr) {
                continue;
            }
            const char * color = node->is_param         ? "yellow"
                                 : node->grad == nullptr ? "white"
                                 : among_nodes(gf, node) ? "green"
                                                         : "lightblue";
            fprintf(fp, "  \"%p\" [ style = filled; fillcolor = %s; shape = record; label=\"", (const void *) node,
                    color);
            node_label(fp, i, node);
            if (node->grad != nullptr) {
                fprintf(fp, " | <g>%s\"; ]\n", G::op_symbol(node->grad->op));
            } else {
                fprintf(fp, "\"; ]\n");
            }
        }

        for (int i = 0; i < gb->n_leafs; i++) {
            const tensor * node = gb->leafs[i];
            fprintf(fp, "  \"%p\" [ style = filled; fillcolor = %s; shape = record; label=\"<x>", (const void *) node,
                    "pink");
            leaf_label(fp, i, node);
            fprintf(fp, "\"; ]\n");
        }

        dump_edges(fp, gb);
        fprintf(fp, "}\n");
        fclose(fp);
        printf("%s%s: dot -Tpng %s -o %s.png && open %s.png\n", G::prefix, func, filename, filename, filename);
    }

    // The drawing's edges into every node and leaf.
    static void dump_edges(FILE * fp, const cgraph * gb) {
        for (int i = 0; i < gb->n_nodes; i++) {
            const tensor * node   = gb->nodes[i];
            const tensor * parent = parent_of(gb, node);
            if (node->src0 != nullptr) {
                dump_edge(fp, gb, node, parent, node->src0, "x");
            }
            if (node->src1 != nullptr) {
                dump_edge(fp, gb, node, parent, node->src1, "y");
            }
        }
        for (int i = 0; i < gb->n_leafs; i++) {
            const tensor * node = gb->leafs[i];
            if (node->src0 != nullptr) {
                fprintf(fp, "  \"%p\":%s -> \"%p\":%s [ label = \"x\"; ]\n", (const void *) node->src0, "x",
                        (const void *) node, "x");
            }
            if (node->src1 != nullptr) {
                fprintf(fp, "  \"%p\":%s -> \"%p\":%s [ label = \"y\"; ]\n", (const void *) node->src1, "x",
                        (const void *) node, "x");
            }
        }
    }

    // The node of gb whose gradient is t, or none.
    static const tensor * parent_of(const cgraph * gb, const tensor * t) {
        for (int i = 0; i < gb->n_nodes; ++i) {
            if (gb->nodes[i]->grad == t) {
                return gb->nodes[i];
            }
        }
        return nullptr;
    }
};

} // namespace v1v2
