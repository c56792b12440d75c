#pragma once

// The input of the GPT-family fuzz target, shared with its corpus maker: a
// FileFormat, the header values as the file holds them (any 32-bit value),
// the requested context, the weights' seed, and the calls to make. Bytes
// beyond the input read as zero.

#include "gpt-model-writer.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace gpt_fuzz {

// Every GPT-family FileFormat, in the order the first byte picks them.
constexpr FileFormat formats[] = {FF_GPTJ_V1_TRANSPOSED, FF_GPTJ_V1, FF_GPTJ_V2, FF_GPTJ_V2_UNSHUFFLED, FF_GPTJ_V3,
                                  FF_GPT2_V1, FF_GPT2_V2, FF_GPT2_V2_UNSHUFFLED, FF_GPT2_V3, FF_NEOX_V2_OLDEST,
                                  FF_NEOX_V2, FF_NEOX_V2_NO_PARALLEL, FF_NEOX_V2_UNSHUFFLED,
                                  FF_NEOX_V2_UNSHUFFLED_NO_PARALLEL, FF_NEOX_V3, FF_NEOX_V3_NO_PARALLEL, FF_MPT};
constexpr int n_formats = sizeof formats / sizeof formats[0];

struct input {
    gpt_model_writer::desc model;
    int32_t n_ctx_requested = 0;
    bool use_scratch = true;
    int n_threads = 1;         // 1 to 4
    int n_batch = 1;           // the first call: tokens at n_past 0, 1 to 64
    int split = 0;             // the same tokens again in two calls, the first of split tokens
    int32_t far_past = 0;      // a last call near the end of the context
    int far_batch = 1;         // of this many tokens, 1 to 256
};

namespace detail {

struct reader {
    const uint8_t * data;
    size_t size, at = 0;
    template <typename T> T next() {
        T v;
        uint8_t b[sizeof(T)] = {0};
        for (size_t i = 0; i < sizeof(T); ++i, ++at) {
            b[i] = at < size ? data[at] : 0;
        }
        memcpy(&v, b, sizeof v);
        return v;
    }
};

template <typename T> void put(std::vector<uint8_t> & out, T v) {
    const uint8_t * b = reinterpret_cast<const uint8_t *>(&v);
    out.insert(out.end(), b, b + sizeof v);
}

} // namespace detail

inline input decode(const uint8_t * data, size_t size) {
    detail::reader r{data, size};
    input in;
    gpt_model_writer::desc & m = in.model;
    m.format = formats[r.next<uint8_t>() % n_formats];
    m.n_vocab = r.next<int32_t>();
    m.n_ctx = r.next<int32_t>();
    m.n_embd = r.next<int32_t>();
    m.n_head = r.next<int32_t>();
    m.n_layer = r.next<int32_t>();
    m.n_rot = r.next<int32_t>();
    m.par_res = r.next<int32_t>();
    m.ftype = r.next<int32_t>();
    m.alibi_bias_max = r.next<float>();
    m.clip_qkv = r.next<float>();
    in.n_ctx_requested = r.next<int32_t>();
    const uint8_t flags = r.next<uint8_t>();
    m.lm_head = (flags & 1) != 0;
    in.use_scratch = (flags & 2) != 0;
    in.n_threads = 1 + (flags >> 2) % 4;
    m.seed = r.next<uint32_t>();
    in.n_batch = 1 + r.next<uint16_t>() % 64;
    in.split = r.next<uint16_t>() % in.n_batch;
    in.far_past = r.next<int32_t>();
    in.far_batch = 1 + r.next<uint16_t>() % 256;
    return in;
}

inline std::vector<uint8_t> encode(const input & in) {
    using detail::put;
    std::vector<uint8_t> out;
    const gpt_model_writer::desc & m = in.model;
    uint8_t format = 0;
    while (format < n_formats && formats[format] != m.format) {
        ++format;
    }
    put(out, format);
    for (int32_t v : {m.n_vocab, m.n_ctx, m.n_embd, m.n_head, m.n_layer, m.n_rot, m.par_res, m.ftype}) {
        put(out, v);
    }
    put(out, m.alibi_bias_max);
    put(out, m.clip_qkv);
    put(out, in.n_ctx_requested);
    put(out, static_cast<uint8_t>((m.lm_head ? 1 : 0) | (in.use_scratch ? 2 : 0) | ((in.n_threads - 1) << 2)));
    put(out, static_cast<uint32_t>(m.seed));
    put(out, static_cast<uint16_t>(in.n_batch - 1));
    put(out, static_cast<uint16_t>(in.split));
    put(out, in.far_past);
    put(out, static_cast<uint16_t>(in.far_batch - 1));
    return out;
}

} // namespace gpt_fuzz
