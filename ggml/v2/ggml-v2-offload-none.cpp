// A build without the GPU twins: no offload is built in.

#include "ggml-v2-offload.h"

namespace ggml_v2 {

const offload_ops * offload_built_in() { return nullptr; }

} // namespace ggml_v2
