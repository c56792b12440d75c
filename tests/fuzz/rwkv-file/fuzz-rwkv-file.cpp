// Fuzz target of the RWKV model-file reader: the header and every tensor
// record read into a v3 context, as the loader reads them. What is accepted
// must have been read exactly to the end of the file, each tensor's data
// inside its context. The same file then goes through both runtimes'
// loaders (binding, shape checks, graphs): a model either of them accepts
// was a whole file and evaluates a token. The verdict is whether either
// runtime took the file as a model: the known-bad seeds are files that
// neither may load, whether the reader or a loader refuses them.
//
// Built as a libFuzzer target with clang and, with any compiler, into the
// corpus replay driver.

#include "fuzz-input.h"

#include "../../legacy/rwkv/rwkv-walk.h"
#include "rwkv-v3-error.h"
#include "rwkv.h"

#include <vector>

// Both loaders on the file at `path`; `readable` is the reader's verdict.
// True when either took it.
static bool load_models(const char * path, bool readable) {
    lantern_rwkv::global_last_error = 0;
    struct rwkv_context * ctx = rwkv_init_from_file(path, 1);
    FUZZ_CHECK((ctx != NULL) == (lantern_rwkv::global_last_error == 0));
    const bool loaded = ctx != NULL;
    if (ctx != NULL) {
        FUZZ_CHECK(readable);
        std::vector<float> state(rwkv_get_state_len(ctx)), logits(rwkv_get_logits_len(ctx));
        FUZZ_CHECK(rwkv_eval(ctx, 1, 0, NULL, state.data(), logits.data()));
        FUZZ_CHECK(!rwkv_eval(ctx, 1, rwkv_get_n_vocab(ctx), NULL, state.data(), logits.data()));
        rwkv_free(ctx);
    }
    // The second generation prints its refusals: keep them off the output.
    FILE * saved = stderr;
    stderr = fopen("/dev/null", "w");
    struct rwkv_v2_context * v2 = rwkv_v2_init_from_file(path, 1);
    fclose(stderr);
    stderr = saved;
    if (v2 != NULL) {
        std::vector<float> state(rwkv_v2_get_state_buffer_element_count(v2));
        std::vector<float> logits(rwkv_v2_get_logits_buffer_element_count(v2));
        FUZZ_CHECK(rwkv_v2_eval(v2, 0, NULL, state.data(), logits.data()));
        rwkv_v2_free(v2);
        return true;
    }
    return loaded;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    lantern_rwkv::global_print_errors = false;
    lantern_rwkv::global_last_error = 0;
    FILE * file = fopen(fuzz_input_path(data, size), "rb");
    FUZZ_CHECK(file != NULL);

    // Room for the seeds' tensors; a larger record is refused before the
    // context could run out.
    const size_t mem_size = 1 << 20;
    struct ggml_v3_context * ctx = ggml_v3_init({ mem_size, NULL, false });
    FUZZ_CHECK(ctx != NULL);
    lantern_rwkv::rwkv_file_header header;
    std::vector<rwkv_test::walked_tensor> tensors;
    const bool ok = rwkv_test::walk_rwkv_file(file, ctx, header, tensors);
    if (ok) {
        FUZZ_CHECK(ftello(file) == (off_t) size);
        FUZZ_CHECK(lantern_rwkv::global_last_error == 0);
        for (const auto & t : tensors) {
            FUZZ_CHECK(t.name == t.tensor->name || t.name.size() >= sizeof(t.tensor->name));
            FUZZ_CHECK(lantern_rwkv::rwkv_nbytes_old(t.tensor) <= mem_size);
        }
    } else {
        FUZZ_CHECK(lantern_rwkv::global_last_error != 0);
    }
    ggml_v3_free(ctx);
    fclose(file);
    return fuzz_verdict(load_models(fuzz_input_path(data, size), ok));
}
