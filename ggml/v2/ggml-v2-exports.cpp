// The exported functions of the second generation, generated from the
// export table: each wrapper calls its implementation in the ggml_v2
// namespace. Nothing there throws.

#include "ggml-v2-graph.h"
#include "ggml-v2-ops.h"
#include "ggml-v2-quants.h"

#define GGML_V2_FN(result, name, params, impl, args) \
    result name params { return impl args; }

extern "C" {
#include "ggml-v2-exports.inc"
}
