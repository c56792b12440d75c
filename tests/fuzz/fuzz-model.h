#pragma once

// A tiny LLaMA-shaped model for the fuzz targets whose inputs belong to a
// model (state images, sequence images, LoRA adapters) and for the tool
// that writes their seeds: one layer of width 32 (two heads, one key-value
// head), 16 tokens without a vocabulary, F32 weights from a fixed sequence.
// It is written once into a memory-backed file; the contexts the targets use
// are made the same way everywhere.

#include "llama.h"

#include "fuzz-input.h"

#include <string.h>

#include <string>
#include <vector>

namespace fuzz_model {

constexpr int N_EMBD  = 32;
constexpr int N_VOCAB = 16;
constexpr int N_FF    = 32;

struct weight {
    const char * name;
    int64_t ne0, ne1;
};

// Every weight of the model; the LoRA seeds pair the matrices among them.
static const weight WEIGHTS[] = {
    {"token_embd.weight", N_EMBD, N_VOCAB},
    {"output_norm.weight", N_EMBD, 1},
    {"output.weight", N_EMBD, N_VOCAB},
    {"blk.0.attn_norm.weight", N_EMBD, 1},
    {"blk.0.attn_q.weight", N_EMBD, N_EMBD},
    {"blk.0.attn_k.weight", N_EMBD, N_EMBD / 2},
    {"blk.0.attn_v.weight", N_EMBD, N_EMBD / 2},
    {"blk.0.attn_output.weight", N_EMBD, N_EMBD},
    {"blk.0.ffn_norm.weight", N_EMBD, 1},
    {"blk.0.ffn_gate.weight", N_EMBD, N_FF},
    {"blk.0.ffn_down.weight", N_FF, N_EMBD},
    {"blk.0.ffn_up.weight", N_EMBD, N_FF},
};

// The path of the model file, written on the first call.
static inline const char * path() {
    static char model_path[64];
    if (model_path[0] != 0) {
        return model_path;
    }
    const int fd = memfd_create("lantern-fuzz-model", 0);
    if (fd < 0) {
        abort();
    }
    snprintf(model_path, sizeof(model_path), "/proc/self/fd/%d", fd);

    struct gguf_context * g = gguf_init_empty();
    gguf_set_val_str(g, "general.architecture", "llama");
    gguf_set_val_u32(g, "llama.context_length", 64);
    gguf_set_val_u32(g, "llama.embedding_length", N_EMBD);
    gguf_set_val_u32(g, "llama.feed_forward_length", N_FF);
    gguf_set_val_u32(g, "llama.attention.head_count", 2);
    gguf_set_val_u32(g, "llama.attention.head_count_kv", 1);
    gguf_set_val_u32(g, "llama.block_count", 1);
    gguf_set_val_f32(g, "llama.attention.layer_norm_rms_epsilon", 1e-5f);
    gguf_set_val_u32(g, "llama.vocab_size", N_VOCAB);
    gguf_set_val_str(g, "tokenizer.ggml.model", "no_vocab");

    struct ggml_init_params params = {1 << 20, NULL, false};
    struct ggml_context * ctx      = ggml_init(params);
    uint32_t state                 = 12345;
    for (const weight & w : WEIGHTS) {
        struct ggml_tensor * t = w.ne1 == 1 ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, w.ne0)
                                            : ggml_new_tensor_2d(ctx, GGML_TYPE_F32, w.ne0, w.ne1);
        ggml_set_name(t, w.name);
        float * data       = (float *) t->data;
        const bool is_norm = strstr(w.name, "norm") != NULL;
        for (int64_t i = 0; i < ggml_nelements(t); ++i) {
            state   = state * 1664525u + 1013904223u;
            data[i] = is_norm ? 1.0f : ((float) (state >> 8) / (float) (1u << 24) - 0.5f) * 0.5f;
        }
        gguf_add_tensor(g, t);
    }
    if (!gguf_write_to_file(g, model_path, false)) {
        abort();
    }
    gguf_free(g);
    ggml_free(ctx);
    return model_path;
}

static inline llama_model * load(bool use_mmap) {
    llama_model_params p = llama_model_default_params();
    p.use_mmap           = use_mmap;
    p.progress_callback  = [](float, void *) { return true; };
    llama_model * model  = llama_load_model_from_file(path(), p);
    if (model == NULL) {
        abort();
    }
    return model;
}

// A context of 32 cells for up to 2 sequences.
static inline llama_context * new_context(llama_model * model) {
    llama_context_params p = llama_context_default_params();
    p.seed      = 1;
    p.n_ctx     = 32;
    p.n_batch   = 32;
    p.n_seq_max = 2;
    p.n_threads = p.n_threads_batch = 1;
    llama_context * ctx = llama_new_context_with_model(model, p);
    if (ctx == NULL) {
        abort();
    }
    return ctx;
}

// Decodes n tokens of a sequence from pos0 on; the last one outputs.
static inline int decode(llama_context * ctx, int n, llama_pos pos0, llama_seq_id seq) {
    llama_batch b = llama_batch_init(n, 0, 1);
    for (int i = 0; i < n; ++i) {
        b.token[i]     = (llama_token) ((i * 7 + seq) % N_VOCAB);
        b.pos[i]       = pos0 + i;
        b.n_seq_id[i]  = 1;
        b.seq_id[i][0] = seq;
        b.logits[i]    = i == n - 1;
    }
    b.n_tokens   = n;
    const int rc = llama_decode(ctx, b);
    llama_batch_free(b);
    return rc;
}

// The state every target starts each input from: two sequences, the first
// in two batches.
static inline void fill(llama_context * ctx) {
    if (decode(ctx, 5, 0, 0) != 0 || decode(ctx, 3, 0, 1) != 0 || decode(ctx, 2, 5, 0) != 0) {
        abort();
    }
}

static inline std::vector<uint8_t> state_of(llama_context * ctx) {
    std::vector<uint8_t> out(llama_state_get_size(ctx));
    out.resize(llama_state_get_data(ctx, out.data()));
    return out;
}

static inline void quiet(enum ggml_log_level, const char *, void *) {}

// The context of the state targets, filled, and its image: made on the first
// call, with the runtime's messages silenced.
struct state_fixture {
    llama_model * model = nullptr;
    llama_context * ctx = nullptr;
    std::vector<uint8_t> start;

    static state_fixture & get() {
        static state_fixture f;
        if (f.model == nullptr) {
            llama_log_set(quiet, nullptr);
            f.model = load(true);
            f.ctx   = new_context(f.model);
            fill(f.ctx);
            f.start = state_of(f.ctx);
        }
        return f;
    }

    // Puts the context back to the start for the next input.
    void restore() const { FUZZ_CHECK(llama_state_set_data_sized(ctx, start.data(), start.size()) == start.size()); }
    bool unchanged() const { return state_of(ctx) == start; }
};

} // namespace fuzz_model
