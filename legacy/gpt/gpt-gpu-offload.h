#pragma once

// Moving the weight matrices of the first layers of a third-generation
// GPT-family model to the GPU, over the offload the older runtimes share.

#include "v3-gpu-offload.h"

#include "ggml-v3.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <vector>

namespace legacy_gpt {

using legacy_offload::v3_gpu_release;
using legacy_offload::v3_gpu_upload;
using legacy_offload::v3_offload_built;

// The loaders' offload: the given matrices of layers 0 to
// min(gpu_layers, layers) - 1, in layer order and the order given, with the
// two report lines under `loader`; the total counts the host bytes of the
// matrices moved. Nothing at all for a count of 0 or less, or where the
// offload is not built in.
template <class Layer>
void offload_layers(const char * loader, std::vector<Layer> & layers, int gpu_layers,
                    std::initializer_list<ggml_v3_tensor * Layer::*> matrices) {
    if (gpu_layers <= 0 || !v3_offload_built()) {
        return;
    }
    const size_t n = std::min(static_cast<size_t>(gpu_layers), layers.size());
    fprintf(stderr, "%s: [CUDA] offloading %d layers to GPU\n", loader, static_cast<int>(n));
    size_t vram_total = 0;
    for (size_t l = 0; l < n; ++l) {
        for (ggml_v3_tensor * Layer::*m : matrices) {
            ggml_v3_tensor * t = layers[l].*m;
            if (v3_gpu_upload(t)) {
                vram_total += ggml_v3_nbytes(t);
            }
        }
    }
    fprintf(stderr, "%s: [CUDA] total VRAM used: %zu MB\n", loader, vram_total >> 20);
}

} // namespace legacy_gpt
