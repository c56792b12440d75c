#pragma once

// Graphs, compute and the forward dispatcher of the first generation
// (internal names), over the shared graph record and executor.

#include "ggml-v1-impl.h"

#include "v1v2-compute.h"
#include "v1v2-graph.h"

namespace ggml_v1 {

const char * op_name(ggml_v1_op op);
const char * op_symbol(ggml_v1_op op);

// Computes the node's share for one phase (ggml-v1-forward.cpp).
void compute_forward(const ggml_v1_compute_params * params, tensor * node);

// The planner (ggml-v1-graph.cpp): the node's task count for n_threads
// threads, and its work bytes.
size_t plan_node(tensor * node, int n_threads, int * n_tasks);

// The gradient rule of one node of a backward graph (ggml-v1-backward.cpp).
void backward_node(context * ctx, bool keep, tensor * node);

// The listing and the Graphviz drawing (ggml-v1-graph.cpp).
void graph_print(const ggml_v1_cgraph * cgraph);
void graph_dump_dot(const ggml_v1_cgraph * gb, const ggml_v1_cgraph * gf, const char * filename);

} // namespace ggml_v1

// The graph declarations both generations share: the policy of the graph
// record and the executor, graphs and their computation, the optimizers.
#include "ggml-v1-switches.h"
#include "v1-names.h"
#include "v1v2-gen-graph.inc"
#include "v1v2-names-end.h"
