#pragma once

// A LLaMA-shaped model with random weights written as a GGUF file, for the
// benchmarks that run a model through the runtime or the service.

#include "ggml.h"

#include "bench-util.h"

#include <cstdint>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace bench {

struct shape {
    int64_t n_embd  = 2048;
    int64_t n_ff    = 5632;
    int64_t n_layer = 16;
    int64_t n_head  = 16;
    int64_t n_vocab = 32000;
};

// Writes a llama model with random weights of the type (norms F32).
inline bool write_model(const std::string & path, const shape & s, ggml_type wtype, int nth) {
    struct gguf_context * gguf = gguf_init_empty();
    gguf_set_val_str(gguf, "general.architecture", "llama");
    gguf_set_val_str(gguf, "general.name", "bench llama");
    gguf_set_val_u32(gguf, "llama.context_length", 2048);
    gguf_set_val_u32(gguf, "llama.embedding_length", (uint32_t) s.n_embd);
    gguf_set_val_u32(gguf, "llama.feed_forward_length", (uint32_t) s.n_ff);
    gguf_set_val_u32(gguf, "llama.attention.head_count", (uint32_t) s.n_head);
    gguf_set_val_u32(gguf, "llama.block_count", (uint32_t) s.n_layer);
    gguf_set_val_f32(gguf, "llama.attention.layer_norm_rms_epsilon", 1e-5f);
    gguf_set_val_str(gguf, "tokenizer.ggml.model", "llama");

    std::vector<std::string> texts;
    texts.reserve(s.n_vocab);
    for (int64_t i = 0; i < s.n_vocab; ++i) {
        texts.push_back(i == 13 ? "<0x0A>" : "t" + std::to_string(i));
    }
    std::vector<const char *> ptrs;
    for (const auto & t : texts) {
        ptrs.push_back(t.c_str());
    }
    gguf_set_arr_str(gguf, "tokenizer.ggml.tokens", ptrs.data(), (int) ptrs.size());

    const size_t n_tensors = 3 + 9 * s.n_layer;
    size_t data_size       = 0;
    auto matrix_bytes      = [&](int64_t a, int64_t b) { return ggml_row_size(wtype, a) * b; };
    data_size += 2 * matrix_bytes(s.n_embd, s.n_vocab) + 4 * s.n_embd;
    data_size += s.n_layer * (4 * matrix_bytes(s.n_embd, s.n_embd) + 3 * matrix_bytes(s.n_embd, s.n_ff) +
                              8 * s.n_embd);
    struct ggml_init_params params = {data_size + n_tensors * ggml_tensor_overhead() + (1 << 20), nullptr, false};
    struct ggml_context * ctx = ggml_init(params);
    if (ctx == nullptr) {
        gguf_free(gguf);
        return false;
    }

    auto add = [&](const std::string & name, ggml_type type, int64_t a, int64_t b) {
        struct ggml_tensor * t = b == 1 ? ggml_new_tensor_1d(ctx, type, a) : ggml_new_tensor_2d(ctx, type, a, b);
        ggml_set_name(t, name.c_str());
        if (type == GGML_TYPE_F32) {
            for (int64_t i = 0; i < a * b; ++i) {
                ((float *) t->data)[i] = 1.0f;
            }
        } else {
            fill_job j = {type, (uint8_t *) t->data};
            parallel_for(nth, (int64_t) (ggml_nbytes(t) / ggml_type_size(type)), fill_range, &j);
        }
        gguf_add_tensor(gguf, t);
    };
    add("token_embd.weight", wtype, s.n_embd, s.n_vocab);
    add("output_norm.weight", GGML_TYPE_F32, s.n_embd, 1);
    add("output.weight", wtype, s.n_embd, s.n_vocab);
    for (int64_t il = 0; il < s.n_layer; ++il) {
        const std::string p = "blk." + std::to_string(il) + ".";
        add(p + "attn_norm.weight", GGML_TYPE_F32, s.n_embd, 1);
        add(p + "attn_q.weight", wtype, s.n_embd, s.n_embd);
        add(p + "attn_k.weight", wtype, s.n_embd, s.n_embd);
        add(p + "attn_v.weight", wtype, s.n_embd, s.n_embd);
        add(p + "attn_output.weight", wtype, s.n_embd, s.n_embd);
        add(p + "ffn_norm.weight", GGML_TYPE_F32, s.n_embd, 1);
        add(p + "ffn_gate.weight", wtype, s.n_embd, s.n_ff);
        add(p + "ffn_down.weight", wtype, s.n_ff, s.n_embd);
        add(p + "ffn_up.weight", wtype, s.n_embd, s.n_ff);
    }
    const bool ok = gguf_write_to_file(gguf, path.c_str(), false);
    gguf_free(gguf);
    ggml_free(ctx);
    return ok;
}

// Puts a model file into the page cache afresh: what was cached of it is
// dropped, then the file is read through once in large steps. How a file
// came into the cache decides how much of a mapping of it the kernel backs
// with 2 MiB entries: read through, nearly all of it; written piecewise, or
// read a tensor header at a time as the older containers are laid out, a
// fraction. One thread streams weights from the large entries markedly
// faster (fewer TLB misses), so every file a benchmark loads is cached the
// same way first. False when the file cannot be read.
inline bool cache_afresh(const std::string & path) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return false;
    }
    // only clean pages can be dropped
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    std::vector<char> buf((size_t) 8 << 20);
    ssize_t got = 0;
    while ((got = read(fd, buf.data(), buf.size())) > 0) {
    }
    close(fd);
    return got == 0;
}

// Keeps the runtime's errors, drops its information lines.
inline void quiet_log(enum ggml_log_level level, const char * text, void *) {
    if (level == GGML_LOG_LEVEL_ERROR) {
        fputs(text, stderr);
    }
}

} // namespace bench
