#pragma once

// What the quantizer fuzz targets check of a GGUF output beside its input:
// the same tensors in the same order with the same shapes (and, when asked,
// the same types), both read as metadata; the output must also read with its
// data.

#include "ggml.h"

#include "fuzz-input.h"

#include <string.h>

struct fuzz_gguf_file {
    gguf_context * g   = nullptr;
    ggml_context * ctx = nullptr;

    fuzz_gguf_file(const char * path, bool with_data) {
        gguf_init_params p = { !with_data, &ctx };
        g = gguf_init_from_file(path, p);
    }
    ~fuzz_gguf_file() {
        gguf_free(g);
        ggml_free(ctx);
    }
    fuzz_gguf_file(const fuzz_gguf_file &)             = delete;
    fuzz_gguf_file & operator=(const fuzz_gguf_file &) = delete;
};

// Tensors are taken in order, not by name: names may repeat in a file.
static inline void fuzz_check_same_tensors(const fuzz_gguf_file & in, const fuzz_gguf_file & out, bool same_types) {
    FUZZ_CHECK(in.g != nullptr && out.g != nullptr);
    const int n = gguf_get_n_tensors(in.g);
    FUZZ_CHECK(gguf_get_n_tensors(out.g) == n);
    ggml_tensor * a = ggml_get_first_tensor(in.ctx);
    ggml_tensor * b = ggml_get_first_tensor(out.ctx);
    for (int i = 0; i < n; ++i) {
        FUZZ_CHECK(a != nullptr && b != nullptr);
        FUZZ_CHECK(strcmp(gguf_get_tensor_name(in.g, i), gguf_get_tensor_name(out.g, i)) == 0);
        for (int d = 0; d < GGML_MAX_DIMS; ++d) {
            FUZZ_CHECK(a->ne[d] == b->ne[d]);
        }
        FUZZ_CHECK(!same_types || a->type == b->type);
        a = ggml_get_next_tensor(in.ctx, a);
        b = ggml_get_next_tensor(out.ctx, b);
    }
}
