/*
 * Restores a context from a state blob and wraps the same blob in session files. read_state works
 * in two phases: it walks the fields with a bounded reader, remembering where each payload starts,
 * and copies into the context only after the last check has passed. write_session_file streams the
 * blob to disk through write_state, while read_session_file loads it into memory and hands it to
 * read_state. write_state, read_state and state_size_bound have to agree on the fields, so a
 * change to one needs the others changed too.
 */
#include "llama-legacy-state.h"

#include "llama-legacy-file.h"

#include <cerrno>
#include <sstream>
#include <stdexcept>

namespace legacy_llama {

namespace {

// Reads the blob's fields in order, refusing any that would pass its end.
struct bounded_reader {
    const uint8_t * pos;
    size_t          left;

    // Copies with memcpy because a field may sit at an unaligned address in the blob. A refused
    // take moves nothing.
    bool take(void * dst, size_t n) {
        if (n > left) {
            return false;
        }
        memcpy(dst, pos, n);
        skip(n);
        return true;
    }
    void skip(size_t n) {
        pos += n;
        left -= n;
    }
};

// True when the product fits; the builtin itself reports true on overflow, hence the negation.
bool checked_mul(size_t a, size_t b, size_t * out) {
    return !__builtin_mul_overflow(a, b, out);
}

} // namespace

std::string rng_text(const std::mt19937 & rng) {
    std::ostringstream out;
    out << rng;
    return out.str();
}

// Counts the logits' capacity, not their size, since write_state pads up to it. The fixed fields
// come to 65580 bytes, so a capacity of 32000 logits without embedding or cache gives 193580. The
// cache counts as its whole buffer, although a blob carries just the filled positions.
size_t state_size_bound(const state_view & s) {
    return 8 + k_rng_text_size + 8 + 8 + 8 + 8 + 4 + s.logits->capacity() * sizeof(float) +
           s.embedding->size() * sizeof(float) + s.kv_buf_size;
}

// A return of 0 can stand for refusal because an accepted blob consumes at least the 65580 bytes
// of its fixed fields.
size_t read_state(const state_view & s, const uint8_t * src, size_t len, std::string * why) {
    bounded_reader in{ src, len };
    auto refuse = [&](const std::string & text) {
        *why = text;
        return (size_t) 0;
    };

    uint64_t rng_size = 0;
    if (!in.take(&rng_size, sizeof(rng_size)) || in.left < k_rng_text_size) {
        return refuse("the random engine's state is cut short");
    }
    if (rng_size > k_rng_text_size) {
        return refuse(llama_util_format("the random engine's text of %llu bytes exceeds %zu",
                                        (unsigned long long) rng_size, k_rng_text_size));
    }
    // Parsed into a local engine, so text that fails to parse leaves *s.rng as it was. The parser
    // sees just rng_size characters; the whole 65536-byte block is skipped afterwards, padding
    // included.
    std::mt19937 rng;
    {
        std::istringstream text(std::string((const char *) in.pos, (size_t) rng_size));
        text >> rng;
        if (text.fail()) {
            return refuse("the random engine's text does not parse");
        }
    }
    in.skip(k_rng_text_size);

    uint64_t logits_cap = 0, logits_size = 0;
    if (!in.take(&logits_cap, sizeof(logits_cap)) || !in.take(&logits_size, sizeof(logits_size))) {
        return refuse("the logits are cut short");
    }
    // The capacity must match exactly because it sets the length of the padded block. The test
    // also has to precede the multiplication by sizeof(float) below: a huge value from the blob
    // could wrap that product and pass the length check.
    if (logits_cap != s.logits->capacity()) {
        return refuse(llama_util_format("the logits capacity %llu differs from the context's %zu",
                                        (unsigned long long) logits_cap, s.logits->capacity()));
    }
    if (logits_size > logits_cap) {
        return refuse(llama_util_format("%llu logits exceed their capacity %llu", (unsigned long long) logits_size,
                                        (unsigned long long) logits_cap));
    }
    const uint8_t * logits = in.pos;
    if (in.left < logits_cap * sizeof(float)) {
        return refuse("the logits are cut short");
    }
    in.skip(logits_cap * sizeof(float));

    uint64_t embedding_size = 0;
    if (!in.take(&embedding_size, sizeof(embedding_size))) {
        return refuse("the embedding is cut short");
    }
    if (embedding_size != s.embedding->size()) {
        return refuse(llama_util_format("the embedding size %llu differs from the context's %zu",
                                        (unsigned long long) embedding_size, s.embedding->size()));
    }
    const uint8_t * embedding = in.pos;
    if (in.left < embedding_size * sizeof(float)) {
        return refuse("the embedding is cut short");
    }
    in.skip(embedding_size * sizeof(float));

    uint64_t kv_size = 0;
    int32_t  kv_ntok = 0;
    if (!in.take(&kv_size, sizeof(kv_size)) || !in.take(&kv_ntok, sizeof(kv_ntok))) {
        return refuse("the cache is cut short");
    }
    if (kv_size != s.kv_buf_size) {
        return refuse(llama_util_format("the cache size %llu differs from the context's %zu",
                                        (unsigned long long) kv_size, s.kv_buf_size));
    }
    // The sign is tested before the cast, which would turn a negative count into a huge one.
    if (kv_ntok < 0 || (size_t) kv_ntok > s.n_ctx) {
        return refuse(llama_util_format("%d cache positions are outside the context's 0 to %zu", kv_ntok, s.n_ctx));
    }
    const uint8_t * kv = in.pos;
    size_t          kv_bytes = 0; // of each cache
    if (kv_size != 0) {
        // Two caches of equal size follow, so half of the bytes left must hold one; halving them
        // avoids doubling kv_bytes before it is known to fit. With 2 layers, width 4, 2-byte
        // elements and 3 positions, each cache takes 48 bytes.
        if (!checked_mul(s.n_layer * s.width * s.esize, (size_t) kv_ntok, &kv_bytes) || in.left / 2 < kv_bytes) {
            return refuse("the cache is cut short");
        }
        in.skip(2 * kv_bytes);
    }

    // everything fits: apply
    *s.rng = rng;
    // logits_size is at most the capacity, so this does not reallocate, and the capacity stays the
    // one that later blobs are compared with.
    s.logits->resize((size_t) logits_size);
    if (logits_size > 0) {
        memcpy(s.logits->data(), logits, (size_t) logits_size * sizeof(float));
    }
    if (embedding_size > 0) {
        memcpy(s.embedding->data(), embedding, (size_t) embedding_size * sizeof(float));
    }
    if (kv_size != 0 && kv_ntok > 0) {
        const size_t n = (size_t) kv_ntok;
        const uint8_t * k = kv;
        // The blob packs the filled positions tightly, while the context reserves n_ctx of them
        // per layer. With the numbers above and n_ctx 8, layer 1 is read from byte 24 and stored
        // at byte 64.
        for (size_t l = 0; l < s.n_layer; ++l, k += n * s.width * s.esize) {
            memcpy(s.k + l * s.n_ctx * s.width * s.esize, k, n * s.width * s.esize);
        }
        const uint8_t * v = kv + kv_bytes;
        for (size_t l = 0; l < s.n_layer; ++l) {
            for (size_t c = 0; c < s.width; ++c, v += n * s.esize) {
                // V keeps each channel as a run of n_ctx positions, and the first n of each run
                // are restored. In the same example, layer 1, channel 1 lands at (32 + 8) * 2 =
                // byte 80.
                memcpy(s.v + (l * s.n_ctx * s.width + c * s.n_ctx) * s.esize, v, n * s.esize);
            }
        }
    }
    *s.kv_n = kv_ntok;
    return len - in.left;
}

namespace {

// A sink over an open session file.
struct file_sink {
    const legacy_file & file;
    void write(const void * src, size_t n) const { file.write_raw(src, n); }
};

} // namespace

void write_session_file(const char * path, generation gen, const session_model & m, const state_view & s,
                        const int32_t * tokens, size_t n_tokens) {
    // Tested before the file is opened, since opening with "wb" empties an existing session. The
    // count is stored in 32 bits.
    if (n_tokens > UINT32_MAX) {
        throw std::runtime_error(llama_util_format("%zu tokens do not fit a session file", n_tokens));
    }
    legacy_file file(path, "wb", gen);
    const uint32_t header[2] = { k_session_magic, k_session_version };
    file.write_raw(header, sizeof(header));
    file.write_raw(m.hparams.data(), m.hparams.size());
    const uint32_t n = (uint32_t) n_tokens;
    file.write_raw(&n, sizeof(n));
    file.write_raw(tokens, n_tokens * sizeof(int32_t));
    file_sink sink{ file };
    write_state(s, sink);
    // Pushes out the buffered bytes while a write error can still be thrown to the caller.
    if (fflush(file.fp) != 0) {
        throw std::runtime_error(llama_util_format("write error: %s", strerror(errno)));
    }
}

bool read_session_file(const char * path, generation gen, const char * fn, const session_model & m,
                       const state_view & s, int32_t * tokens_out, size_t capacity, size_t * count_out,
                       session_refusal * why) {
    legacy_file file(path, "rb", gen);

    const size_t header = 8 + m.hparams.size() + 4;
    if (file.size < header) {
        why->text = llama_util_format("%s : the session file is cut short\n", fn);
        return false;
    }
    const uint32_t magic   = file.read_u32();
    const uint32_t version = file.read_u32();
    if (magic != k_session_magic || version != k_session_version) {
        why->text = llama_util_format("%s : unknown (magic, version) for session file: %08x, %08x\n", fn, magic,
                                      version);
        return false;
    }
    std::vector<uint8_t> hparams(m.hparams.size());
    file.read_raw(hparams.data(), hparams.size());
    if (hparams != m.hparams) {
        why->text             = llama_util_format("%s : model hparams didn't match from session file!\n", fn);
        why->hparams_mismatch = true;
        return false;
    }

    const uint32_t n_tokens = file.read_u32();
    if (n_tokens > capacity) {
        why->text = llama_util_format("%s : token count in session file exceeded capacity! %u > %zu\n", fn,
                                      n_tokens, capacity);
        return false;
    }
    // Compared with the bytes left before the vector is sized, so a damaged count is refused
    // without allocating for it.
    if ((size_t) n_tokens * sizeof(int32_t) > file.remaining()) {
        why->text = llama_util_format("%s : the session file's %u tokens are cut short\n", fn, n_tokens);
        return false;
    }
    std::vector<int32_t> tokens(n_tokens);
    file.read_raw(tokens.data(), tokens.size() * sizeof(int32_t));
    for (const int32_t t : tokens) {
        if (t < 0 || (uint32_t) t >= m.n_vocab) {
            why->text = llama_util_format("%s : token %d in session file is outside the vocabulary\n", fn, t);
            return false;
        }
    }

    const size_t max_size = state_size_bound(s);
    const size_t n_state  = file.remaining();
    // Bounds the allocation below by what this context could need at most.
    if (n_state > max_size) {
        why->text = llama_util_format("%s : the state size in session file is too big! max %zu, got %zu\n", fn,
                                      max_size, n_state);
        return false;
    }
    std::vector<uint8_t> blob(n_state);
    file.read_raw(blob.data(), blob.size());
    std::string reason;
    if (read_state(s, blob.data(), blob.size(), &reason) == 0) {
        why->text = llama_util_format("%s : the state in session file does not fit the context: %s\n", fn,
                                      reason.c_str());
        return false;
    }
    // Runs after read_state has accepted the blob, so a refusal leaves the caller's buffer alone.
    // The earlier capacity check guarantees that the tokens fit.
    std::copy(tokens.begin(), tokens.end(), tokens_out);
    *count_out = n_tokens;
    return true;
}

} // namespace legacy_llama
