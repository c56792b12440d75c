#pragma once

// The third-generation graph computation of the GPT-family evaluators.

#include <cstdint>
#include <vector>

struct ggml_v3_cgraph;

// Plans graph for n_threads and computes it with work as its work area:
// work is resized to exactly the plan's work size when that is above 0,
// its storage reused from call to call. Each model brings its own, so two
// models never share one.
void osrl_graph_compute_helper(ggml_v3_cgraph * graph, int n_threads, std::vector<uint8_t> & work);
