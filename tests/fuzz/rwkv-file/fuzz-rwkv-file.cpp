// Fuzz target of the RWKV model-file reader: the header and every tensor
// record read into a v3 context, as the loader reads them. What is accepted
// must have been read exactly to the end of the file, each tensor's data
// inside its context.
//
// Built as a libFuzzer target with clang and, with any compiler, into the
// corpus replay driver.

#include "fuzz-input.h"

#include "../../legacy/rwkv/rwkv-walk.h"
#include "rwkv-error.h"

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
    return fuzz_verdict(ok);
}
