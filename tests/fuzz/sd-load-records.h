#pragma once

// What the image-stack fuzz targets do with a loader that registered its
// input: load every record into a host tensor of its shape in a type.

#include "model.h"

// Records too large for the scratch context are skipped; false when the
// loader refuses to load the records.
static inline bool sd_fuzz_load_records(SD_NS::ModelLoader & loader, ggml_type type) {
    ggml_init_params params = { 1 << 20, nullptr, false };
    ggml_context * ctx = ggml_init(params);
    const bool loaded = loader.load_tensors(
        [&](const SD_NS::TensorStorage & t, ggml_tensor ** dst) {
            if (t.nbytes() > (1 << 18)) {
                return true;
            }
            *dst = ggml_new_tensor(ctx, type, t.n_dims > 0 ? t.n_dims : 1, t.ne);
            return *dst != nullptr;
        },
        nullptr);
    ggml_free(ctx);
    return loaded;
}
