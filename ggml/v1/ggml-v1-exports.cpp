// The exported functions of the first generation, generated from the
// export table: each wrapper calls its implementation in the ggml_v1
// namespace. Nothing there throws.

#include "ggml-v1-graph.h"
#include "ggml-v1-ops.h"

#define GGML_V1_FN(result, name, params, impl, args) \
    result name params { return impl args; }

extern "C" {
#include "ggml-v1-exports.inc"
}
