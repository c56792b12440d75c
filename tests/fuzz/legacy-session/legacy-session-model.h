/*
 * Builds the model file in memory record by record, writes it to a temporary file because the
 * loader takes a path, and loads a context from it. The fixture does this once, on the first call
 * of get(), then copies the context's state as the baseline. Later callers share that context, so
 * one that changes it has to call restore() before the next starts, and unchanged() tells whether
 * the state still equals the baseline.
 */
#pragma once

// The tiny third-generation model the session-file fuzz target and its
// corpus maker share: a "ggjt" v3 F32 file of one layer (n_vocab 8,
// n_embd 32, two heads) with fixed pseudo-random weights, loaded once into
// a context of 8 positions that has evaluated three tokens.

#include "fuzz-input.h"
#include "llama-v3.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace legacy_session_fuzz {

// Lowest byte first whatever the host's byte order: 3 becomes 03 00 00 00.
inline void put_u32(std::vector<uint8_t> & out, uint32_t v) {
    const uint8_t b[4] = { (uint8_t) v, (uint8_t) (v >> 8), (uint8_t) (v >> 16), (uint8_t) (v >> 24) };
    out.insert(out.end(), b, b + 4);
}

inline void put_f32(std::vector<uint8_t> & out, float f) {
    uint32_t v;
    memcpy(&v, &f, 4);
    put_u32(out, v);
}

// One F32 record: dims, name, padding to 32 from the file's start, values.
inline void put_tensor(std::vector<uint8_t> & out, const std::string & name, std::vector<uint32_t> ne, uint32_t & seed,
                       float base) {
    put_u32(out, (uint32_t) ne.size());
    put_u32(out, (uint32_t) name.size());
    put_u32(out, 0);
    size_t n = 1;
    for (const uint32_t d : ne) {
        put_u32(out, d);
        n *= d;
    }
    out.insert(out.end(), name.begin(), name.end());
    // Rounds up to a multiple of 32: 100 bytes grow to 128, while 128 stay 128. The count starts
    // at out[0], so out must hold the whole file so far, not this record alone.
    out.resize((out.size() + 31) / 32 * 32, 0);
    for (size_t i = 0; i < n; i++) {
        // Unsigned wraparound is intended. The seed is a reference and runs on into the next
        // tensor, so reordering or resizing one changes the weights of those after it.
        seed = seed * 1664525u + 1013904223u;
        // The upper 24 bits fit a float exactly and give a fraction from 0 up to 1, so values stay
        // within 0.2 of base. A fraction of 0.75 adds 0.1.
        put_f32(out, base + ((float) (seed >> 8) / 16777216.0f - 0.5f) * 0.4f);
    }
}

inline std::vector<uint8_t> tiny_model() {
    const uint32_t n_vocab = 8, n_embd = 32, n_ff = 96;
    std::vector<uint8_t> out;
    put_u32(out, 0x67676a74u);
    put_u32(out, 3);
    for (const uint32_t v : { n_vocab, n_embd, 32u, 2u, 1u, 16u, 0u }) {
        put_u32(out, v);
    }
    for (uint32_t i = 0; i < n_vocab; i++) {
        // Ids 0 and 3 to 7 become "a" and "d" to "h".
        const std::string text = i == 1 ? "<s>" : i == 2 ? "</s>" : std::string(1, (char) ('a' + i));
        put_u32(out, (uint32_t) text.size());
        out.insert(out.end(), text.begin(), text.end());
        put_f32(out, 0.0f);
    }
    uint32_t seed = 5;
    put_tensor(out, "tok_embeddings.weight", { n_embd, n_vocab }, seed, 0.0f);
    put_tensor(out, "norm.weight", { n_embd }, seed, 1.0f);
    put_tensor(out, "output.weight", { n_embd, n_vocab }, seed, 0.0f);
    put_tensor(out, "layers.0.attention_norm.weight", { n_embd }, seed, 1.0f);
    for (const char * w : { "wq", "wk", "wv", "wo" }) {
        put_tensor(out, std::string("layers.0.attention.") + w + ".weight", { n_embd, n_embd }, seed, 0.0f);
    }
    put_tensor(out, "layers.0.ffn_norm.weight", { n_embd }, seed, 1.0f);
    put_tensor(out, "layers.0.feed_forward.w1.weight", { n_embd, n_ff }, seed, 0.0f);
    put_tensor(out, "layers.0.feed_forward.w2.weight", { n_ff, n_embd }, seed, 0.0f);
    put_tensor(out, "layers.0.feed_forward.w3.weight", { n_embd, n_ff }, seed, 0.0f);
    return out;
}

inline void quiet(llama_v3_log_level, const char *, void *) {}

inline std::vector<uint8_t> state_of(llama_v3_context * ctx) {
    std::vector<uint8_t> out(llama_v3_get_state_size(ctx));
    // Trimmed to the bytes really copied, so that comparing two states ignores the unused tail.
    out.resize(llama_v3_copy_state_data(ctx, out.data()));
    return out;
}

struct fixture {
    llama_v3_context *   ctx = nullptr;
    std::vector<uint8_t> baseline;

    static fixture & get() {
        static fixture f;
        return f;
    }

    // The baseline state back in the context.
    void restore() const {
        std::vector<uint8_t> b = baseline;
        // The setter is given no length, so the buffer is padded from the trimmed baseline to the
        // full state size. The check then wants exactly the baseline's bytes consumed.
        b.resize(llama_v3_get_state_size(ctx), 0);
        FUZZ_CHECK(llama_v3_set_state_data(ctx, b.data()) == baseline.size());
    }
    bool unchanged() const { return state_of(ctx) == baseline; }

  private:
    fixture() {
        llama_v3_log_set(quiet, nullptr);
        // An array, not a pointer to a literal, as mkstemp writes the chosen name into it.
        char path[] = "/tmp/lantern-fuzz-session-model-XXXXXX";
        const int fd = mkstemp(path);
        FUZZ_CHECK(fd >= 0);
        const std::vector<uint8_t> model = tiny_model();
        FUZZ_CHECK(write(fd, model.data(), model.size()) == (ssize_t) model.size());
        close(fd);
        llama_v3_context_params p = llama_v3_context_default_params();
        p.seed   = 1;
        p.n_ctx  = 8;
        p.use_mmap = false;
        ctx = llama_v3_init_from_file(path, p);
        // Removed before the check below, so a failed load leaves no file behind either.
        unlink(path);
        FUZZ_CHECK(ctx != nullptr);
        const llama_v3_token tokens[3] = { 1, 4, 6 };
        FUZZ_CHECK(llama_v3_eval(ctx, tokens, 3, 0, 1) == 0);
        // Taken after the evaluation, so restore() brings back the three evaluated tokens and not
        // an empty context.
        baseline = state_of(ctx);
    }
};

} // namespace legacy_session_fuzz
