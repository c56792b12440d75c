#pragma once

// Moving tensors of a third-generation model to the GPU, as the GPT-family
// loaders and RWKV do. Where the offload is not built in, or it found no
// device, every tensor stays on the CPU and the graph computes there.

#include "ggml-v3.h"

namespace legacy_offload {

// Whether this build has the third-generation GPU offload.
bool v3_offload_built();

// Places t on the main GPU and uploads its data there (the host copy stays
// in its context); returns whether it was moved. Without a device, t is
// left on the CPU untouched.
bool v3_gpu_upload(ggml_v3_tensor * t);

// Releases the device copies of the tensors of ctx that were moved, before
// the context itself goes: without it every reload or free of an offloaded
// model would leave its matrices in device memory.
void v3_gpu_release(ggml_v3_context * ctx);

} // namespace legacy_offload
