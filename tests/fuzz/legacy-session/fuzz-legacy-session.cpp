// Fuzz target of the third generation's session-file and state-blob
// readers. Each input is loaded as a session file and applied as a blob to
// a context of a tiny model. A refused input leaves the context's state
// exactly as it was; an accepted one gives a context whose own state
// re-applies to itself and that evaluates.
//
// Built as a libFuzzer target with clang and, with any compiler, into the
// corpus replay driver. Seeds: make-corpus.cpp.

#include "legacy-session-model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const legacy_session_fuzz::fixture & f = legacy_session_fuzz::fixture::get();
    llama_v3_context * ctx = f.ctx;
    auto check_accepted = [&]() {
        std::vector<uint8_t> img = legacy_session_fuzz::state_of(ctx);
        const size_t n = img.size();
        img.resize(llama_v3_get_state_size(ctx), 0);
        FUZZ_CHECK(llama_v3_set_state_data(ctx, img.data()) == n);
        const llama_v3_token t = 3;
        FUZZ_CHECK(llama_v3_eval(ctx, &t, 1, 0, 1) == 0);
        f.restore();
    };

    bool accepted = false;
    llama_v3_token tokens[8];
    size_t n_tokens = 0;
    if (llama_v3_load_session_file(ctx, fuzz_input_path(data, size), tokens, 8, &n_tokens)) {
        FUZZ_CHECK(n_tokens <= 8);
        for (size_t i = 0; i < n_tokens; i++) {
            FUZZ_CHECK(tokens[i] >= 0 && tokens[i] < 8);
        }
        accepted = true;
        check_accepted();
    } else {
        FUZZ_CHECK(f.unchanged());
    }

    // the blob reader takes no length: it may read up to the state size
    std::vector<uint8_t> blob(data, data + size);
    blob.resize(std::max(blob.size(), llama_v3_get_state_size(ctx)), 0);
    if (llama_v3_set_state_data(ctx, blob.data()) != 0) {
        accepted = true;
        check_accepted();
    } else {
        FUZZ_CHECK(f.unchanged());
    }
    return fuzz_verdict(accepted);
}
