#pragma once

// Per-node timing of the current generation's executor, for the benchmarks
// that ask where a computation's time goes. Off unless turned on: then the
// coordinating thread adds to every node's perf_time_us and perf_cycles the
// time from the node's start (its publication to the team, or the end of the
// node before it when it runs alone) to the arrival of the last thread after
// its COMPUTE pass, its FINALIZE pass included. The nodes' times follow one
// another, so their sum is the computation's time but the team's start and
// join. Switched between computations only. Off, it costs one relaxed load
// per coordination.

#include "ggml-impl.h"

namespace GGML_NS {

void ggml_graph_set_node_timing(bool on);

} // namespace GGML_NS
