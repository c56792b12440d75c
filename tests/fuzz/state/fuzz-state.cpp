// Fuzz target of the context-state reader. Each input is restored as a
// state image and loaded as a session file into a context of a tiny model.
// A refused input leaves the context's state exactly as it was; an accepted
// one gives a context that decodes and whose own image restores to itself.
//
// Built as a libFuzzer target with clang and, with any compiler, into the
// corpus replay driver. Seeds: state/make-corpus.cpp.

#include "fuzz-model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const fuzz_model::state_fixture & f = fuzz_model::state_fixture::get();
    llama_context * ctx = f.ctx;
    auto check_accepted = [&]() {
        const std::vector<uint8_t> img = fuzz_model::state_of(ctx);
        FUZZ_CHECK(!img.empty());
        FUZZ_CHECK(llama_state_set_data_sized(ctx, img.data(), img.size()) == img.size());
        FUZZ_CHECK(fuzz_model::state_of(ctx) == img);
        (void) fuzz_model::decode(ctx, 1, 0, 0);
        f.restore();
    };

    // accepted as a state image or as a session file
    bool accepted = false;
    const size_t n = llama_state_set_data_sized(ctx, data, size);
    FUZZ_CHECK(n <= size);
    if (n == 0) {
        FUZZ_CHECK(f.unchanged());
    } else {
        accepted = true;
        check_accepted();
    }

    llama_token tokens[8];
    size_t n_tokens = 0;
    if (llama_state_load_file(ctx, fuzz_input_path(data, size), tokens, 8, &n_tokens)) {
        FUZZ_CHECK(n_tokens <= 8);
        accepted = true;
        check_accepted();
    } else {
        FUZZ_CHECK(f.unchanged());
    }
    return fuzz_verdict(accepted);
}
