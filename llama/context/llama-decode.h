#pragma once

// Decoding batches: validation, micro-batches, the graph inputs, the
// computation and the outputs; and the helpers the cache update and context
// creation share with it.

#include "llama-context.h"

namespace LLAMA_NS {

int32_t llama_decode_internal(llama_context & lctx, llama_batch batch);

// Computes a graph on the context's backends with n_threads CPU threads; an
// abortable computation polls the context's abort callback between nodes.
enum ggml_status llama_graph_compute(llama_context & lctx, struct ggml_cgraph * gf, int n_threads, bool abortable);

// Sizes the compute memory with the graph of a full micro-batch at the end
// of the context; false when it cannot be allocated.
bool llama_reserve_worst_case(llama_context & lctx);

// Runs the pending cache maintenance (K-shift, state copy, compaction). A
// pass that cannot be allocated, fails or is aborted before it starts leaves
// its request pending and the cache as it was, and its status is returned;
// once started, a pass is not aborted, since a half-applied one could not be
// run again.
enum ggml_status llama_kv_cache_update_internal(llama_context & lctx);

} // namespace LLAMA_NS
