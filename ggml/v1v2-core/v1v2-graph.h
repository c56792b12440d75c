#pragma once

// The graph record of the second- and first-generation tensor libraries:
// collecting a tensor and everything it depends on into the fixed node and
// leaf arrays (linear search, depth first: src0, src1, then the opt slots),
// zeroing the gradients, and the frame of the backward graph. A template over the generation policy G:
//
//   tensor, cgraph         the records
//   kOpNone                the operation value of data tensors
//   kBuildThreads          n_threads of a graph made by build_forward
//   set_zero(t), assert_fail(line, cond)

#include "legacy-assert.h"

#include <stdio.h>
#include <string.h>

#define LEGACY_MAX_NODES 4096

namespace legacy {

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
            LEGACY_ASSERT(cgraph->n_leafs < LEGACY_MAX_NODES);
            cgraph->leafs[cgraph->n_leafs++] = node;
        } else {
            LEGACY_ASSERT(cgraph->n_nodes < LEGACY_MAX_NODES);
            cgraph->nodes[cgraph->n_nodes] = node;
            cgraph->grads[cgraph->n_nodes] = node->grad;
            cgraph->n_nodes++;
        }
    }

    static void build_forward_expand(cgraph * cgraph, tensor * tensor) {
        const int n0 = cgraph->n_nodes;
        visit_parents(cgraph, tensor);
        if (cgraph->n_nodes > n0) {
            LEGACY_ASSERT(cgraph->nodes[cgraph->n_nodes - 1] == tensor);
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
        LEGACY_ASSERT(gf->n_nodes > 0);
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

    // The drawing's edges into every node and leaf, the closing brace, and
    // the line that tells how to render the file (prefix: the generation's
    // name prefix, "ggml_v2_").
    static void dump_edges_and_close(FILE * fp, const cgraph * gb, const char * prefix, const char * func,
                                     const char * filename) {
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
        fprintf(fp, "}\n");
        fclose(fp);
        printf("%s%s: dot -Tpng %s -o %s.png && open %s.png\n", prefix, func, filename, filename, filename);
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

} // namespace legacy
