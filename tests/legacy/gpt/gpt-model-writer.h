#pragma once

// Writes whole GPT-family model files of any FileFormat from a handful of
// hyperparameters: magic, the family's header, a vocabulary of decimal
// texts, then every tensor the loader of that format expects, in its
// orientation, with its record type numbering and block layout, filled
// with small random values (quantized by the generation's own quantizers,
// or for the first generation's rows written from their layout). The
// header is written as given, consistent or not; a byte budget bounds the
// file, the records that do not fit are left out.

#include "gpttype_adapter.h"

#include "ggml-v1.h"
#include "ggml-v2.h"
#include "ggml-v3.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace gpt_model_writer {

enum class family { gptj, gpt2, neox, mpt };

struct desc {
    FileFormat format = FF_GPT2_V3;
    int32_t n_vocab = 16;
    int32_t n_ctx = 64; // MPT: max_seq_len
    int32_t n_embd = 32;
    int32_t n_head = 4;
    int32_t n_layer = 1;
    int32_t n_rot = 4;                            // GPT-J and GPT-NeoX
    int32_t par_res = 1;                          // GPT-NeoX of the eight-field header
    int32_t ftype = 0;                            // as the header holds it (quantization version times 1000 included)
    float alibi_bias_max = 8.0f, clip_qkv = 0.0f; // MPT
    bool lm_head = true;                          // GPT-2 of the second and third generation
    uint64_t seed = 1;
    float scale = 0.35f;             // values lie in [-scale, scale]
    bool nan_values = false;         // the first value of every F32 tensor, and of the first
                                     // generation's quantized rows the first scale, is NaN
    size_t budget = size_t(1) << 30; // bytes the file may take at most
};

inline family family_of(FileFormat f) {
    return f < 200 ? family::gptj : f < 300 ? family::gpt2 : f < 500 ? family::neox : family::mpt;
}

inline int generation_of(FileFormat f) {
    switch (f) {
        case FF_GPTJ_V1_TRANSPOSED:
        case FF_GPTJ_V1:
        case FF_GPT2_V1:
            return 1;
        case FF_GPTJ_V3:
        case FF_GPT2_V3:
        case FF_NEOX_V3:
        case FF_NEOX_V3_NO_PARALLEL:
        case FF_MPT:
            return 3;
        default:
            return 2;
    }
}

namespace detail {

struct rng {
    uint64_t s;
    float next(float scale) {
        s += 0x9E3779B97F4A7C15ull;
        uint64_t z = s;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        return (static_cast<float>(z >> 40) / 16777216.0f * 2.0f - 1.0f) * scale;
    }
};

// How the weight matrices of a file are stored: the record's type number,
// bytes per row of ne0 values, and the filling of rows.
struct weight_kind {
    int32_t code = 0;
    int gen = 3;
    int lib_type = 0; // the generation's type enum
    bool unshuffled = false;
    bool quantized = false;
};

inline bool unshuffled_format(FileFormat f) {
    return f == FF_GPTJ_V2_UNSHUFFLED || f == FF_GPT2_V2_UNSHUFFLED || f == FF_NEOX_V2_UNSHUFFLED ||
           f == FF_NEOX_V2_UNSHUFFLED_NO_PARALLEL;
}

inline weight_kind weights_of(const desc & s) {
    weight_kind k;
    k.gen = generation_of(s.format);
    k.unshuffled = unshuffled_format(s.format);
    if (s.format == FF_GPT2_V1) {
        k.lib_type = GGML_V1_TYPE_F16; // whatever the flag says
        k.code = 1;
        return k;
    }
    if (k.gen == 1) {
        static const ggml_v1_type v1_types[] = {GGML_V1_TYPE_F32, GGML_V1_TYPE_F16, GGML_V1_TYPE_Q4_0,
                                                GGML_V1_TYPE_Q4_1};
        const int f = s.ftype >= 0 && s.ftype < 4 ? s.ftype : 0;
        k.lib_type = v1_types[f];
        k.code = f;
        k.quantized = f >= 2;
        return k;
    }
    if (k.gen == 2) {
        ggml_v2_type t = ggml_v2_ftype_to_ggml_v2_type(s.ftype % 1000);
        t = t == GGML_V2_TYPE_COUNT ? GGML_V2_TYPE_F32 : t;
        k.lib_type = t;
        k.code = t;
        if (s.format == FF_NEOX_V2_OLDEST) {
            // the oldest numbering: Q4_2 and Q4_3 were 5 and 6
            k.code = t == GGML_V2_TYPE_Q4_2 ? 5 : t == GGML_V2_TYPE_Q4_3 ? 6 : t;
        }
        k.quantized = ggml_v2_is_quantized(t);
        return k;
    }
    ggml_v3_type t = ggml_v3_ftype_to_ggml_v3_type(s.ftype % 1000);
    t = t == GGML_V3_TYPE_COUNT ? GGML_V3_TYPE_F32 : t;
    k.lib_type = t;
    k.code = t;
    k.quantized = t != GGML_V3_TYPE_F32 && t != GGML_V3_TYPE_F16;
    return k;
}

// Bytes of a row of ne0 values, and the values of a block.
inline double row_bytes(const weight_kind & k, int64_t ne0) {
    double per_value;
    if (k.gen == 1) {
        per_value = ggml_v1_type_sizef(static_cast<ggml_v1_type>(k.lib_type));
    } else if (k.gen == 2) {
        per_value = ggml_v2_type_sizef(static_cast<ggml_v2_type>(k.lib_type));
    } else {
        per_value = ggml_v3_type_sizef(static_cast<ggml_v3_type>(k.lib_type));
    }
    return per_value * static_cast<double>(ne0);
}

inline int block_of(const weight_kind & k) {
    return k.gen == 1   ? ggml_v1_blck_size(static_cast<ggml_v1_type>(k.lib_type))
           : k.gen == 2 ? ggml_v2_blck_size(static_cast<ggml_v2_type>(k.lib_type))
                        : ggml_v3_blck_size(static_cast<ggml_v3_type>(k.lib_type));
}

inline void put_half(std::vector<uint8_t> & out, float x) {
    const uint16_t h = ggml_v3_fp32_to_fp16(x);
    out.insert(out.end(), reinterpret_cast<const uint8_t *>(&h), reinterpret_cast<const uint8_t *>(&h) + 2);
}

template <typename T> void put(std::vector<uint8_t> & out, T v) {
    out.insert(out.end(), reinterpret_cast<const uint8_t *>(&v), reinterpret_cast<const uint8_t *>(&v) + sizeof v);
}

// One row of ne0 values in the weights' storage.
inline void put_row(std::vector<uint8_t> & out, const weight_kind & k, int64_t ne0, rng & r, float scale,
                    bool nan_scale) {
    std::vector<float> x(static_cast<size_t>(ne0));
    for (float & v : x) {
        v = r.next(scale);
    }
    if (!k.quantized) {
        const bool f16 = k.gen == 1   ? k.lib_type == GGML_V1_TYPE_F16
                         : k.gen == 2 ? k.lib_type == GGML_V2_TYPE_F16
                                      : k.lib_type == GGML_V3_TYPE_F16;
        for (float v : x) {
            if (f16) {
                put_half(out, v);
            } else {
                put(out, v);
            }
        }
        return;
    }
    // the blocks are made in an aligned row, then appended; a row that is
    // not whole blocks (which no loader takes) stays zero
    const size_t n = static_cast<size_t>(row_bytes(k, ne0));
    std::vector<uint64_t> row((n + 7) / 8, 0);
    uint8_t * const q = reinterpret_cast<uint8_t *>(row.data());
    int64_t hist[16] = {0};
    if (ne0 % block_of(k) != 0) {
        out.insert(out.end(), q, q + n);
        return;
    }
    if (k.gen == 1) {
        // the scales of the row's blocks (Q4_1: the minima first), then
        // the packed values, 16 bytes a block
        const int64_t nb = ne0 / 32;
        const int64_t n_floats = k.lib_type == GGML_V1_TYPE_Q4_1 ? 2 * nb : nb;
        for (int64_t i = 0; i < n_floats; ++i) {
            const float v = nan_scale && i == 0 ? NAN : r.next(scale) / 8;
            memcpy(q + 4 * i, &v, sizeof v);
        }
        for (int64_t i = 0; i < 16 * nb; ++i) {
            q[4 * n_floats + i] = static_cast<uint8_t>(r.next(128.0f) + 128.0f);
        }
    } else if (k.gen == 2) {
        const ggml_v2_type t = static_cast<ggml_v2_type>(k.lib_type);
        if (k.unshuffled) {
            ggml_v2_quantize_chunk(t, x.data(), q, 0, static_cast<int>(ne0), hist);
        } else {
            ggml_v2_quantize_chunk_v2(t, x.data(), q, 0, static_cast<int>(ne0), hist);
        }
    } else {
        ggml_v3_quantize_chunk(static_cast<ggml_v3_type>(k.lib_type), x.data(), q, 0, static_cast<int>(ne0), hist);
    }
    out.insert(out.end(), q, q + n);
}

struct tensor {
    std::string name;
    int64_t ne0, ne1;
    int n_dims;
    bool weight; // stored as the file's weight matrices, else F32
};

inline std::vector<tensor> tensors_of(const desc & s) {
    const int64_t E = s.n_embd, V = s.n_vocab;
    std::vector<tensor> t;
    auto vec = [&](const std::string & n, int64_t ne0) { t.push_back({n, ne0, 1, 1, false}); };
    auto mat = [&](const std::string & n, int64_t ne0, int64_t ne1) { t.push_back({n, ne0, ne1, 2, true}); };
    // a layer's records take more than 256 bytes: no more can fit the budget
    const int64_t layers = std::min<int64_t>(s.n_layer > 0 ? s.n_layer : 0, static_cast<int64_t>(s.budget / 256));
    switch (family_of(s.format)) {
        case family::gptj:
            mat("transformer.wte.weight", E, V);
            vec("transformer.ln_f.weight", E);
            vec("transformer.ln_f.bias", E);
            mat("lm_head.weight", E, V);
            vec("lm_head.bias", V);
            for (int64_t il = 0; il < layers; ++il) {
                const std::string p = "transformer.h." + std::to_string(il);
                vec(p + ".ln_1.weight", E);
                vec(p + ".ln_1.bias", E);
                for (const char * m :
                     {".attn.q_proj.weight", ".attn.k_proj.weight", ".attn.v_proj.weight", ".attn.out_proj.weight"}) {
                    mat(p + m, E, E);
                }
                if (s.format == FF_GPTJ_V1_TRANSPOSED) {
                    mat(p + ".mlp.fc_in.weight", 4 * E, E);
                } else {
                    mat(p + ".mlp.fc_in.weight", E, 4 * E);
                }
                vec(p + ".mlp.fc_in.bias", 4 * E);
                mat(p + ".mlp.fc_out.weight", 4 * E, E);
                vec(p + ".mlp.fc_out.bias", E);
            }
            break;
        case family::gpt2: {
            const bool older = s.format == FF_GPT2_V1;
            vec("model/ln_f/g", E);
            vec("model/ln_f/b", E);
            mat("model/wte", E, V);
            t.push_back({"model/wpe", E, s.n_ctx, 2, false});
            if (!older && s.lm_head) {
                mat("model/lm_head", E, V);
            }
            for (int64_t il = 0; il < layers; ++il) {
                const std::string p = "model/h" + std::to_string(il);
                for (const char * n : {"/ln_1/g", "/ln_1/b", "/ln_2/g", "/ln_2/b"}) {
                    vec(p + n, E);
                }
                if (older) {
                    mat(p + "/attn/c_attn/w", 3 * E, E);
                } else {
                    mat(p + "/attn/c_attn/w", E, 3 * E);
                }
                vec(p + "/attn/c_attn/b", 3 * E);
                mat(p + "/attn/c_proj/w", E, E);
                vec(p + "/attn/c_proj/b", E);
                if (older) {
                    mat(p + "/mlp/c_fc/w", 4 * E, E);
                } else {
                    mat(p + "/mlp/c_fc/w", E, 4 * E);
                }
                vec(p + "/mlp/c_fc/b", 4 * E);
                mat(p + "/mlp/c_proj/w", 4 * E, E);
                vec(p + "/mlp/c_proj/b", E);
            }
            break;
        }
        case family::neox:
            mat("gpt_neox.embed_in.weight", E, V);
            vec("gpt_neox.final_layer_norm.weight", E);
            vec("gpt_neox.final_layer_norm.bias", E);
            mat("embed_out.weight", E, V);
            for (int64_t il = 0; il < layers; ++il) {
                const std::string p = "gpt_neox.layers." + std::to_string(il);
                vec(p + ".input_layernorm.weight", E);
                vec(p + ".input_layernorm.bias", E);
                mat(p + ".attention.query_key_value.weight", E, 3 * E);
                vec(p + ".attention.query_key_value.bias", 3 * E);
                mat(p + ".attention.dense.weight", E, E);
                vec(p + ".attention.dense.bias", E);
                vec(p + ".post_attention_layernorm.weight", E);
                vec(p + ".post_attention_layernorm.bias", E);
                mat(p + ".mlp.dense_h_to_4h.weight", E, 4 * E);
                vec(p + ".mlp.dense_h_to_4h.bias", 4 * E);
                mat(p + ".mlp.dense_4h_to_h.weight", 4 * E, E);
                vec(p + ".mlp.dense_4h_to_h.bias", E);
            }
            break;
        case family::mpt:
            mat("transformer.wte.weight", E, V);
            vec("transformer.norm_f.weight", E);
            for (int64_t il = 0; il < layers; ++il) {
                const std::string p = "transformer.blocks." + std::to_string(il);
                vec(p + ".norm_1.weight", E);
                mat(p + ".attn.Wqkv.weight", E, 3 * E);
                mat(p + ".attn.out_proj.weight", E, E);
                vec(p + ".norm_2.weight", E);
                mat(p + ".ffn.up_proj.weight", E, 4 * E);
                mat(p + ".ffn.down_proj.weight", 4 * E, E);
            }
            break;
    }
    return t;
}

} // namespace detail

// The bytes of the file s describes, at most s.budget of them (whole
// vocabulary entries and whole records only).
inline std::vector<uint8_t> write_model(const desc & s) {
    using namespace detail;
    std::vector<uint8_t> out;
    put<uint32_t>(out, 0x67676d6c);
    const family fam = family_of(s.format);
    switch (fam) {
        case family::gptj:
            for (int32_t v : {s.n_vocab, s.n_ctx, s.n_embd, s.n_head, s.n_layer, s.n_rot, s.ftype}) {
                put(out, v);
            }
            break;
        case family::gpt2:
            for (int32_t v : {s.n_vocab, s.n_ctx, s.n_embd, s.n_head, s.n_layer, s.ftype}) {
                put(out, v);
            }
            break;
        case family::neox: {
            const bool seven =
                s.format == FF_NEOX_V2_OLDEST || s.format == FF_NEOX_V2 || s.format == FF_NEOX_V2_NO_PARALLEL;
            for (int32_t v : {s.n_vocab, s.n_ctx, s.n_embd, s.n_head, s.n_layer, s.n_rot}) {
                put(out, v);
            }
            if (!seven) {
                put(out, s.par_res);
            }
            put(out, s.ftype);
            break;
        }
        case family::mpt:
            for (int32_t v : {s.n_embd, s.n_ctx, s.n_head, s.n_layer, s.n_vocab}) {
                put(out, v);
            }
            put(out, s.alibi_bias_max);
            put(out, s.clip_qkv);
            put(out, s.ftype);
            break;
    }
    if (fam == family::gptj || fam == family::gpt2) {
        put(out, s.n_vocab);
    }
    for (int32_t i = 0; i < s.n_vocab; ++i) {
        const std::string text = std::to_string(i);
        if (out.size() + 4 + text.size() > s.budget) {
            return out;
        }
        put(out, static_cast<uint32_t>(text.size()));
        out.insert(out.end(), text.begin(), text.end());
    }
    const weight_kind w = weights_of(s);
    rng r{s.seed};
    for (const tensor & t : tensors_of(s)) {
        const double data = t.weight ? row_bytes(w, t.ne0) * static_cast<double>(t.ne1)
                                     : 4.0 * static_cast<double>(t.ne0) * static_cast<double>(t.ne1);
        const size_t head = 12 + 4 * static_cast<size_t>(t.n_dims) + t.name.size();
        if (t.ne0 <= 0 || t.ne1 <= 0 || static_cast<double>(out.size() + head) + data > static_cast<double>(s.budget)) {
            break;
        }
        put<int32_t>(out, t.n_dims);
        put<int32_t>(out, static_cast<int32_t>(t.name.size()));
        put<int32_t>(out, t.weight ? w.code : 0);
        put<int32_t>(out, static_cast<int32_t>(t.ne0));
        if (t.n_dims == 2) {
            put<int32_t>(out, static_cast<int32_t>(t.ne1));
        }
        out.insert(out.end(), t.name.begin(), t.name.end());
        if (t.weight) {
            for (int64_t row = 0; row < t.ne1; ++row) {
                put_row(out, w, t.ne0, r, s.scale, s.nan_values);
            }
        } else {
            for (int64_t i = 0; i < t.ne0 * t.ne1; ++i) {
                put(out, s.nan_values && i == 0 ? NAN : r.next(s.scale));
            }
        }
    }
    return out;
}

inline bool write_file(const std::string & path, const std::vector<uint8_t> & bytes) {
    FILE * f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

} // namespace gpt_model_writer
