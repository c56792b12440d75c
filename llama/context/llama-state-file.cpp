// Session files: a header with the model's hyperparameters and the caller's
// tokens, followed by the whole-context state image.

#include "llama-state.h"

#include <cmath>
#include <cstddef>
#include <vector>

namespace LLAMA_NS {

namespace {

// Saves a context to a file and restores it, refusing files that do not fit the loaded model. The
// layout is magic, version, the raw bytes of llama_hparams, a token count, the tokens, and then
// the state image up to the end of the file. load_file checks each part before reading the next,
// and save_file writes them in the same order, so the two must change together. The public
// functions wrap both and turn exceptions into a logged false.
constexpr uint32_t LLAMA_SESSION_MAGIC   = 0x6767736e; // "ggsn"
constexpr uint32_t LLAMA_SESSION_VERSION = 5;

// Equal, or both finite and at most 1e-9 apart.
bool close_enough(float a, float b) {
    // The equality test comes first so that two equal infinities match; their difference would be
    // NaN. A NaN matches nothing.
    if (a == b) {
        return true;
    }
    return std::isfinite(a) && std::isfinite(b) && std::fabs(a - b) <= 1e-9f;
}

// A field of a saved record; the record's bytes are never taken for a
// llama_hparams whole, whose bool and enumeration fields they may not fit.
template <typename T> T saved_field(const uint8_t * raw, size_t offset) {
    // Copying bytes avoids a misaligned read, since raw is a plain byte array.
    T value;
    memcpy(&value, raw + offset, sizeof(value));
    return value;
}

// The fields that decide whether a saved state fits this model; the others
// (vocabulary types, clamping, ALiBi, logit scale, attention and pooling
// kinds, RoPE kinds) and the padding are not compared.
bool same_model(const llama_hparams & hp, const uint8_t * raw) {
// Each macro reads the saved field at the offset it has in llama_hparams. Booleans are compared as
// bytes, so a saved 2 is a mismatch rather than an invalid bool.
#define SAME_U32(f) (hp.f == saved_field<uint32_t>(raw, offsetof(llama_hparams, f)))
#define SAME_BOOL(f) ((uint8_t) hp.f == saved_field<uint8_t>(raw, offsetof(llama_hparams, f)))
#define CLOSE_F32(f) close_enough(hp.f, saved_field<float>(raw, offsetof(llama_hparams, f)))
    const bool same = SAME_BOOL(vocab_only) && SAME_U32(n_vocab) && SAME_U32(n_ctx_train) && SAME_U32(n_embd) &&
                      SAME_U32(n_head) && SAME_U32(n_head_kv) && SAME_U32(n_layer) && SAME_U32(n_rot) &&
                      SAME_U32(n_embd_head_k) && SAME_U32(n_embd_head_v) && SAME_U32(n_ff) && SAME_U32(n_expert) &&
                      SAME_U32(n_expert_used) && SAME_BOOL(rope_finetuned) && SAME_U32(n_yarn_orig_ctx) &&
                      SAME_U32(ssm_d_conv) && SAME_U32(ssm_d_inner) && SAME_U32(ssm_d_state) &&
                      SAME_U32(ssm_dt_rank) && CLOSE_F32(f_norm_eps) && CLOSE_F32(f_norm_rms_eps) &&
                      CLOSE_F32(rope_freq_base_train) && CLOSE_F32(rope_freq_scale_train);
#undef SAME_U32
#undef SAME_BOOL
#undef CLOSE_F32
    return same;
}

// The caller's tokens and count are written before the state is checked, so they may already have
// changed when the load fails.
bool load_file(llama_context & ctx, const char * path, llama_token * tokens_out, size_t n_token_capacity,
               size_t * n_token_count_out) {
    const char * fn = "llama_state_load_file_internal";
    llama_file file(path, "rb");

    const uint32_t magic   = file.read_u32();
    const uint32_t version = file.read_u32();
    if (magic != LLAMA_SESSION_MAGIC || version != LLAMA_SESSION_VERSION) {
        llama_log_error("%s : unknown (magic, version) for session file: %08x, %08x\n", fn, magic, version);
        return false;
    }

    // The size is that of this build's llama_hparams; everything after it in the file depends on
    // that width.
    uint8_t saved[sizeof(llama_hparams)];
    file.read_raw(saved, sizeof(saved));
    if (!same_model(ctx.model.hparams, saved)) {
        llama_log_info("%s : model hparams didn't match from session file!\n", fn);
        return false;
    }

    const uint32_t n_token_count = file.read_u32();
    // Must precede the read into tokens_out: 600 saved tokens with a capacity of 512 would overrun
    // the caller's array.
    if (n_token_count > n_token_capacity) {
        llama_log_error("%s : token count in session file exceeded capacity! %u > %zu\n", fn, n_token_count,
                        n_token_capacity);
        return false;
    }
    file.read_raw(tokens_out, sizeof(llama_token) * n_token_count);
    *n_token_count_out = n_token_count;

    // The image has no length field of its own; it is whatever follows the tokens. With a file of
    // 10000 bytes and a read position of 400, it is 9600 bytes.
    const size_t n_state_size_cur = file.size - file.tell();
    const size_t n_state_size_max = llama_state_get_size_internal(ctx);
    // Checked before the vector is sized, so an oversized file cannot force a huge allocation.
    if (n_state_size_cur > n_state_size_max) {
        llama_log_error("%s : the state size in session file is too big! max %zu, got %zu\n", fn, n_state_size_max,
                        n_state_size_cur);
        return false;
    }
    std::vector<uint8_t> state(n_state_size_cur);
    file.read_raw(state.data(), n_state_size_cur);
    // the image runs to the end of the file: a short or padded one is refused
    llama_state_set_data_internal(ctx, state.data(), state.size(), true);
    return true;
}

void save_file(llama_context & ctx, const char * path, const llama_token * tokens, size_t n_token_count) {
    // The count is stored in 32 bits, so a larger one would be cut off. This check and the
    // settling below run before the file is opened for writing, which truncates it; if either
    // throws, an existing session file is left alone.
    if (n_token_count > UINT32_MAX) {
        throw std::runtime_error(llama_format_string("%zu tokens do not fit a session file", n_token_count));
    }
    llama_state_settle_cache(ctx);
    llama_file file(path, "wb");
    file.write_u32(LLAMA_SESSION_MAGIC);
    file.write_u32(LLAMA_SESSION_VERSION);
    // The struct goes out as raw bytes, making its layout part of the format: same_model reads the
    // fields back at the current offsets, so a changed layout calls for a new version number.
    file.write_raw(&ctx.model.hparams, sizeof(llama_hparams));
    file.write_u32((uint32_t) n_token_count);
    file.write_raw(tokens, sizeof(llama_token) * n_token_count);
    llama_data_file_context out(&file);
    llama_state_get_data_internal(ctx, out);
}

} // namespace

} // namespace LLAMA_NS

using namespace LLAMA_NS;

// Catches here because llama_file and the state reader report failure by throwing, and callers of
// this interface expect a bool.
bool llama_state_load_file(struct llama_context * ctx, const char * path_session, llama_token * tokens_out,
                           size_t n_token_capacity, size_t * n_token_count_out) {
    try {
        return load_file(*ctx, path_session, tokens_out, n_token_capacity, n_token_count_out);
    } catch (const std::exception & err) {
        llama_log_error("error loading session file: %s\n", err.what());
        return false;
    }
}

// Another name for llama_state_load_file, with identical behaviour.
bool llama_load_session_file(struct llama_context * ctx, const char * path_session, llama_token * tokens_out,
                             size_t n_token_capacity, size_t * n_token_count_out) {
    return llama_state_load_file(ctx, path_session, tokens_out, n_token_capacity, n_token_count_out);
}

bool llama_state_save_file(struct llama_context * ctx, const char * path_session, const llama_token * tokens,
                           size_t n_token_count) {
    try {
        save_file(*ctx, path_session, tokens, n_token_count);
        return true;
    } catch (const std::exception & err) {
        llama_log_error("error saving session file: %s\n", err.what());
        return false;
    }
}

bool llama_save_session_file(struct llama_context * ctx, const char * path_session, const llama_token * tokens,
                             size_t n_token_count) {
    return llama_state_save_file(ctx, path_session, tokens, n_token_count);
}
