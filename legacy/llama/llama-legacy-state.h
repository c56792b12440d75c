#pragma once

// The state blobs and "ggsn" session files of both legacy LLaMA
// generations. A blob holds the random engine's text, the logits, the
// embedding and the filled part of the key/value cache; a session file is a
// header, the hyperparameter record of the model, a token list and a blob.
//
// Both readers validate every field against the bytes left and against the
// context before they change anything: a refused blob or file leaves the
// engine, the outputs, the cache and the caller's token buffer as they were.

#include "llama-legacy-util.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace legacy_llama {

constexpr uint32_t k_session_magic   = 0x6767736eu; // "ggsn"
constexpr uint32_t k_session_version = 1;
constexpr size_t   k_rng_text_size   = 65536;

// A context as its state sees it; both generations fill one.
struct state_view {
    std::mt19937 *       rng;
    std::vector<float> * logits;
    std::vector<float> * embedding;
    size_t               kv_buf_size; // the cache buffer's bytes, 0 without a cache
    uint8_t *            k;           // the caches' data, null without a cache
    uint8_t *            v;
    size_t               esize;       // bytes of a cache element
    size_t               width;       // channels of a cache position per layer
    size_t               n_layer;
    size_t               n_ctx;
    int *                kv_n;        // positions held
};

// The engine's standard text form.
std::string rng_text(const std::mt19937 & rng);

// The largest blob the context can write or take.
size_t state_size_bound(const state_view & s);

// The blob in its parts, each handed to write(const void *, size_t); the
// logits are padded with zeros up to their capacity.
template <typename Sink> void write_state(const state_view & s, Sink & out) {
    std::string text = rng_text(*s.rng);
    std::vector<char> block(k_rng_text_size, 0);
    memcpy(block.data(), text.data(), std::min(text.size(), block.size()));
    const uint64_t rng_size = text.size();
    out.write(&rng_size, sizeof(rng_size));
    out.write(block.data(), block.size());

    const uint64_t logits_cap  = s.logits->capacity();
    const uint64_t logits_size = s.logits->size();
    out.write(&logits_cap, sizeof(logits_cap));
    out.write(&logits_size, sizeof(logits_size));
    out.write(s.logits->data(), logits_size * sizeof(float));
    const std::vector<char> pad((logits_cap - logits_size) * sizeof(float), 0);
    out.write(pad.data(), pad.size());

    const uint64_t embedding_size = s.embedding->size();
    out.write(&embedding_size, sizeof(embedding_size));
    out.write(s.embedding->data(), embedding_size * sizeof(float));

    const uint64_t kv_size = s.kv_buf_size;
    const int32_t  kv_ntok = *s.kv_n;
    out.write(&kv_size, sizeof(kv_size));
    out.write(&kv_ntok, sizeof(kv_ntok));
    if (kv_size != 0 && kv_ntok > 0) {
        // K: per layer the kv_ntok positions of width channels (contiguous);
        // V: per layer and channel the kv_ntok positions
        const size_t n = (size_t) kv_ntok;
        for (size_t l = 0; l < s.n_layer; ++l) {
            out.write(s.k + l * s.n_ctx * s.width * s.esize, n * s.width * s.esize);
        }
        for (size_t l = 0; l < s.n_layer; ++l) {
            for (size_t c = 0; c < s.width; ++c) {
                out.write(s.v + (l * s.n_ctx * s.width + c * s.n_ctx) * s.esize, n * s.esize);
            }
        }
    }
}

// Applies a blob of len bytes after checking every field against len and
// the context; the bytes consumed, or 0 with the reason in *why and the
// context unchanged.
size_t read_state(const state_view & s, const uint8_t * src, size_t len, std::string * why);

// The file's hyperparameter record as the generation writes it.
struct session_model {
    std::vector<uint8_t> hparams;
    uint32_t             n_vocab;
};

// The record of a generation's hyperparameters: their bytes as they lie in
// memory, and the vocabulary size among them.
template <class Hparams> session_model session_model_from(const Hparams & hp) {
    session_model m;
    m.hparams.resize(sizeof(Hparams));
    memcpy(m.hparams.data(), &hp, sizeof(Hparams));
    m.n_vocab = hp.n_vocab;
    return m;
}

// Writes a session file (std::runtime_error on a file error).
void write_session_file(const char * path, generation gen, const session_model & m, const state_view & s,
                        const int32_t * tokens, size_t n_tokens);

// A session file's refusal: the report (formatted with the caller's name)
// and whether it is the hyperparameter mismatch, which the third generation
// reports at information level.
struct session_refusal {
    std::string text;
    bool        hparams_mismatch = false;
};

// Reads a session file into the context, the token buffer and *count; false
// with the report when the file does not fit the context, its capacity or
// its own length. File errors throw std::runtime_error.
bool read_session_file(const char * path, generation gen, const char * fn, const session_model & m,
                       const state_view & s, int32_t * tokens_out, size_t capacity, size_t * count_out,
                       session_refusal * why);

} // namespace legacy_llama
