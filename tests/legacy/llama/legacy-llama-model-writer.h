#pragma once

// Writes whole legacy LLaMA model files ("ggml", "ggmf", "ggjt" v1 to v3)
// from their byte layout, for the tests and fuzz targets that need models
// of chosen shapes and types written in-process:
//
//   header   u32 magic [u32 version]
//   hparams  7 x u32: n_vocab n_embd n_mult n_head n_layer n_rot ftype
//   vocab    per entry u32 len, bytes, [f32 score from "ggmf" on]
//   records  u32 n_dims, u32 name_len, u32 type, ne..., name,
//            ["ggjt": zeros up to a multiple of 32 of the absolute offset],
//            data
//
// The weights are deterministic pseudo-random values of small magnitude:
// F32 and F16 values drawn directly, quantized blocks as random quants with
// small positive scales, so that every block stands for finite values.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace legacy_llama_test {

enum class variant { ggml, ggmf, ggjt1, ggjt2, ggjt3 };

inline const char * variant_name(variant v) {
    switch (v) {
        case variant::ggml: return "ggml";
        case variant::ggmf: return "ggmf";
        case variant::ggjt1: return "ggjt1";
        case variant::ggjt2: return "ggjt2";
        case variant::ggjt3: return "ggjt3";
    }
    return "?";
}

// Values and bytes per block of a type code in a variant's numbering ("ggjt"
// v3 numbers and sizes the blocks the v3 way, the others the v2 way); bytes
// 0 for a code the numbering lacks.
struct block_info {
    uint32_t values;
    uint32_t bytes;
};

inline block_info block_of(variant v, uint32_t type) {
    if (type == 0) {
        return { 1, 4 };
    }
    if (type == 1) {
        return { 1, 2 };
    }
    if (v != variant::ggjt3) {
        switch (type) {
            case 2: return { 32, 20 };
            case 3: return { 32, 24 };
            case 4: return { 16, 10 };
            case 5: return { 16, 12 };
            case 6: return { 32, 22 };
            case 7: return { 32, 24 };
            case 8: return { 32, 36 };
            default: return { 1, 0 };
        }
    }
    switch (type) {
        case 2: return { 32, 18 };
        case 3: return { 32, 20 };
        case 6: return { 32, 22 };
        case 7: return { 32, 24 };
        case 8: return { 32, 34 };
        case 10: return { 256, 84 };
        case 11: return { 256, 110 };
        case 12: return { 256, 144 };
        case 13: return { 256, 176 };
        case 14: return { 256, 210 };
        default: return { 1, 0 };
    }
}

// The scale fields of a block: byte offsets of binary32 (f32) or binary16
// values; every other byte of a block holds quants.
struct scale_fields {
    int  offs[2];
    int  count;
    bool f32;
};

inline scale_fields scales_of(variant v, uint32_t type) {
    const bool v3 = v == variant::ggjt3;
    switch (type) {
        case 2: return { { 0, 0 }, 1, !v3 };
        case 3: return { { 0, v3 ? 2 : 4 }, 2, !v3 };
        case 4: return { { 0, 0 }, 1, false };
        case 5: return { { 0, 2 }, 2, false };
        case 6: return { { 0, 0 }, 1, false };
        case 7: return { { 0, 2 }, 2, false };
        case 8: return { { 0, 0 }, 1, !v3 };
        case 10: return { { 80, 82 }, 2, false };
        case 11: return { { 108, 0 }, 1, false };
        case 12: return { { 0, 2 }, 2, false };
        case 13: return { { 0, 2 }, 2, false };
        case 14: return { { 208, 0 }, 1, false };
        default: return { { 0, 0 }, 0, false };
    }
}

// The feed-forward width both runtimes derive: ((8 n_embd / 3 + n_mult - 1)
// / n_mult) n_mult, in 64 bits.
inline uint64_t llama_n_ff(uint32_t n_embd, uint32_t n_mult) {
    const uint64_t raw = 8ull * n_embd / 3;
    return n_mult == 0 ? 0 : (raw + n_mult - 1) / n_mult * n_mult;
}

struct llama_file_desc {
    variant  var     = variant::ggjt3;
    uint32_t n_vocab = 64;
    uint32_t n_embd  = 64;
    uint32_t n_mult  = 32;
    uint32_t n_head  = 4;
    uint32_t n_layer = 1;
    uint32_t n_rot   = 16;
    uint32_t ftype   = 0;
    // what the records hold: the entries and layers written (by default as
    // many as the header says) and the feed-forward width of w1, w2, w3
    // (by default the one derived from the header)
    int64_t  n_vocab_written = -1;
    int64_t  n_layer_written = -1;
    int64_t  n_ff            = -1;
    int64_t  n_embd_kv       = -1; // the rows of wk and wv (by default n_embd)
    uint32_t matrix_type     = 0; // the nine layer tensors but the norms
    uint32_t embd_type       = 0; // tok_embeddings
    uint32_t output_type     = 0;
    uint32_t seed            = 1;
};

class llama_file_writer {
  public:
    explicit llama_file_writer(variant v) : var_(v) {}

    void u32(uint32_t x) {
        const uint8_t b[4] = { (uint8_t) x, (uint8_t) (x >> 8), (uint8_t) (x >> 16), (uint8_t) (x >> 24) };
        out_.insert(out_.end(), b, b + 4);
    }
    void f32(float x) {
        uint32_t u;
        memcpy(&u, &x, 4);
        u32(u);
    }
    void bytes(const void * p, size_t n) { out_.insert(out_.end(), (const uint8_t *) p, (const uint8_t *) p + n); }

    void header(const uint32_t hparams[7]) {
        switch (var_) {
            case variant::ggml: u32(0x67676d6cu); break;
            case variant::ggmf: u32(0x67676d66u); u32(1); break;
            case variant::ggjt1: u32(0x67676a74u); u32(1); break;
            case variant::ggjt2: u32(0x67676a74u); u32(2); break;
            case variant::ggjt3: u32(0x67676a74u); u32(3); break;
        }
        for (int i = 0; i < 7; i++) {
            u32(hparams[i]);
        }
    }

    void token(const std::string & text, float score) {
        u32((uint32_t) text.size());
        bytes(text.data(), text.size());
        if (var_ != variant::ggml) {
            f32(score);
        }
    }

    // A record whose data are `data_bytes` bytes of valid blocks of `type`
    // (pseudo-random, from the writer's generator).
    void record(const std::string & name, uint32_t type, const std::vector<uint32_t> & ne, size_t data_bytes,
                bool norm = false) {
        u32((uint32_t) ne.size());
        u32((uint32_t) name.size());
        u32(type);
        for (uint32_t e : ne) {
            u32(e);
        }
        bytes(name.data(), name.size());
        if (var_ == variant::ggjt1 || var_ == variant::ggjt2 || var_ == variant::ggjt3) {
            out_.resize(out_.size() + (-out_.size() & 31), 0);
        }
        const size_t at = out_.size();
        out_.resize(at + data_bytes);
        fill(out_.data() + at, type, data_bytes, norm);
    }

    std::vector<uint8_t> & data() { return out_; }

    void seed(uint32_t s) { state_ = s * 2654435761u + 1; }

  private:
    uint32_t next() {
        state_ = state_ * 1664525u + 1013904223u;
        return state_;
    }

    // binary16 of magnitude in [2^-6, 2^-2) and either sign
    uint16_t small_half() {
        const uint32_t r = next();
        return (uint16_t) (((r >> 31) << 15) | ((9u + (r >> 8) % 4u) << 10) | (r & 0x3ffu));
    }

    // norm: F32 values about 1, as a norm's weights are
    void fill(uint8_t * p, uint32_t type, size_t n, bool norm) {
        if (type == 0) {
            for (size_t i = 0; i + 4 <= n; i += 4) {
                const float u = (float) (next() >> 8) / 16777216.0f;
                const float x = norm ? 0.75f + 0.5f * u : (u - 0.5f) * 0.25f;
                memcpy(p + i, &x, 4);
            }
            return;
        }
        if (type == 1) {
            for (size_t i = 0; i + 2 <= n; i += 2) {
                const uint16_t h = small_half();
                memcpy(p + i, &h, 2);
            }
            return;
        }
        for (size_t i = 0; i < n; i++) {
            p[i] = (uint8_t) (next() >> 24);
        }
        const block_info   blk = block_of(var_, type);
        const scale_fields sc  = scales_of(var_, type);
        for (size_t b = 0; blk.bytes > 0 && b + blk.bytes <= n; b += blk.bytes) {
            for (int k = 0; k < sc.count; k++) {
                // positive scales of about 1/256
                if (sc.f32) {
                    const float x = (1.0f + (float) (next() >> 24) / 256.0f) / 256.0f;
                    memcpy(p + b + sc.offs[k], &x, 4);
                } else {
                    const uint16_t h = (uint16_t) (0x1c00u + (next() >> 8) % 0x400u);
                    memcpy(p + b + sc.offs[k], &h, 2);
                }
            }
        }
    }

    variant              var_;
    std::vector<uint8_t> out_;
    uint32_t             state_ = 1;
};

// The bytes of one record's data of type over ne; 0 when the type is not in
// the variant's numbering or the size passes 64 bits.
inline size_t record_bytes(variant v, uint32_t type, const std::vector<uint32_t> & ne) {
    const block_info blk = block_of(v, type);
    unsigned __int128 n  = 1;
    for (uint32_t e : ne) {
        n *= e;
    }
    n = n / blk.values * blk.bytes;
    return n > (unsigned __int128) SIZE_MAX ? 0 : (size_t) n;
}

// A whole model: the vocabulary, then "tok_embeddings.weight", "norm.weight",
// "output.weight" and nine tensors per written layer, of the desc's types.
inline std::vector<uint8_t> write_llama_model(const llama_file_desc & s) {
    llama_file_writer w(s.var);
    w.seed(s.seed);
    const uint32_t hp[7] = { s.n_vocab, s.n_embd, s.n_mult, s.n_head, s.n_layer, s.n_rot, s.ftype };
    w.header(hp);
    const uint32_t n_vocab_written = s.n_vocab_written < 0 ? s.n_vocab : (uint32_t) s.n_vocab_written;
    for (uint32_t i = 0; i < n_vocab_written; i++) {
        w.token(i == 0 ? "<unk>" : i == 1 ? "<s>" : i == 2 ? "</s>" : "t" + std::to_string(i), -(float) i);
    }
    const uint32_t n_layer = s.n_layer_written < 0 ? s.n_layer : (uint32_t) s.n_layer_written;
    const uint32_t n_ff    = s.n_ff < 0 ? (uint32_t) llama_n_ff(s.n_embd, s.n_mult) : (uint32_t) s.n_ff;
    const uint32_t E       = s.n_embd;
    auto matrix = [&](const std::string & name, uint32_t type, uint32_t ne0, uint32_t ne1) {
        w.record(name, type, { ne0, ne1 }, record_bytes(s.var, type, { ne0, ne1 }));
    };
    auto norm = [&](const std::string & name) { w.record(name, 0, { E }, 4u * E, true); };
    matrix("tok_embeddings.weight", s.embd_type, E, s.n_vocab);
    norm("norm.weight");
    matrix("output.weight", s.output_type, E, s.n_vocab);
    for (uint32_t il = 0; il < n_layer; il++) {
        const std::string p = "layers." + std::to_string(il);
        norm(p + ".attention_norm.weight");
        const uint32_t E_kv = s.n_embd_kv < 0 ? E : (uint32_t) s.n_embd_kv;
        matrix(p + ".attention.wq.weight", s.matrix_type, E, E);
        matrix(p + ".attention.wk.weight", s.matrix_type, E, E_kv);
        matrix(p + ".attention.wv.weight", s.matrix_type, E, E_kv);
        matrix(p + ".attention.wo.weight", s.matrix_type, E, E);
        norm(p + ".ffn_norm.weight");
        matrix(p + ".feed_forward.w1.weight", s.matrix_type, E, n_ff);
        matrix(p + ".feed_forward.w2.weight", s.matrix_type, n_ff, E);
        matrix(p + ".feed_forward.w3.weight", s.matrix_type, E, n_ff);
    }
    return std::move(w.data());
}

inline bool save_file(const std::string & path, const std::vector<uint8_t> & bytes) {
    FILE * f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

} // namespace legacy_llama_test
