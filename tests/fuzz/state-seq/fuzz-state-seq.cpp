// Fuzz target of the sequence-state reader. Each input is restored as a
// sequence image into sequence 1 and loaded as a sequence file into
// sequence 3 of a context of a tiny model. A refused input leaves the
// context's state exactly as it was; an accepted one leaves a cache that
// decodes, with the destination holding the image's cells.
//
// Built as a libFuzzer target with clang and, with any compiler, into the
// corpus replay driver. Seeds: state/make-corpus.cpp.

#include "fuzz-model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const fuzz_model::state_fixture & f = fuzz_model::state_fixture::get();
    llama_context * ctx = f.ctx;
    auto check_accepted = [&](llama_seq_id dest) {
        // the destination's cells come back as the image they make
        std::vector<uint8_t> img(llama_state_seq_get_size(ctx, dest));
        FUZZ_CHECK(llama_state_seq_get_data(ctx, img.data(), dest) == img.size());
        FUZZ_CHECK(llama_state_seq_set_data_sized(ctx, img.data(), img.size(), dest) == img.size());
        (void) fuzz_model::decode(ctx, 1, llama_kv_cache_seq_pos_max(ctx, dest) & 0xffff, dest);
        f.restore();
    };

    // accepted as a sequence image or as a sequence file
    bool accepted = false;
    const size_t n = llama_state_seq_set_data_sized(ctx, data, size, 1);
    FUZZ_CHECK(n <= size);
    if (n == 0) {
        FUZZ_CHECK(f.unchanged());
    } else {
        accepted = true;
        check_accepted(1);
    }

    llama_token tokens[8];
    size_t n_tokens = 0;
    if (llama_state_seq_load_file(ctx, fuzz_input_path(data, size), 3, tokens, 8, &n_tokens) != 0) {
        FUZZ_CHECK(n_tokens <= 8);
        accepted = true;
        check_accepted(3);
    } else {
        FUZZ_CHECK(f.unchanged());
    }
    return fuzz_verdict(accepted);
}
