// Structured fuzz target of both legacy LLaMA runtimes, from the file to
// the logits. The input chooses a model (container, shape, tensor types,
// depth) and how it is run (context, batch, threads, switches, buffers);
// the target writes a consistent model file, loads it through the runtime
// of its container and evaluates a prompt twice, in batches and in other
// pieces with the last token alone. The properties: a model the loaders'
// rules accept loads; one they refuse fails cleanly; valid calls succeed,
// their logits are finite and agree between the two evaluations; calls
// outside the vocabulary or the context are refused. Some inputs also
// write a header field raw over the consistent file, or a feed-forward
// width of 32-bit arithmetic; those files may load or not, but whatever
// loads must run.
//
// Input (the byte at each offset, taken modulo its range; missing bytes
// are 0):
//   0  container: "ggml", "ggmf", "ggjt" v1, v2, v3 (0 to 4); +8: an older
//      container run by the third generation
//   1  head width 1 + b % 16 (1 + b % 4 in models deeper than 3 layers),
//      doubled unless b & 128
//   2  heads 1 + b % 8 (1 + b % 2 in deep models and the file of 32001
//      entries)
//   3  depth: 1 + b % 3, or with b & 128 the (b & 127) % 10-th of 26, 32,
//      33, 40, 48, 60, 80, 81, 104, 105
//   4  n_mult 1 + b (a multiple of the block when the matrices are blocks)
//   5, 6  n_vocab 3 + (b5 | b6 << 8) % 509; b6 & 128: the unversioned
//      file of 32001 entries that holds 32000
//   7, 8, 9  types of the layer matrices, the embedding and the output
//      (indexes into the container's numbering)
//   10 context 8 + b % 121
//   11 switches: 1 map, 2 F16 cache, 4 all logits, 8 embedding; bits 4-5:
//      grouped-query factor 1, 2, 4, 8 (third generation)
//   12 threads: 2 when b % 8 is 7 and the depth at most 3, else 1
//   13 batch 1 + b % context
//   14 prompt length 1 + b % context
//   15 buffers: 0 as made; 1 to 3 cut to what a sub-batch of 1, 2 or 5
//      tokens at the context's end needs; 4 to 1 byte each
//   16 raw field written over the header: 0 none, 1 to 7 the hyperparameter
//      of that order (n_vocab, n_embd, n_mult, n_head, n_layer, n_rot,
//      ftype); 8 the feed-forward width of 32-bit arithmetic
//   17-20 the raw field's value (u32, little-endian)
//   21 seed of the weights
//   22... the prompt's tokens (two bytes each), then the pieces' lengths
//
// Built as a libFuzzer target with clang and, with any compiler, into the
// corpus replay driver. Seeds: make-corpus.py.

#include "fuzz-input.h"

#include "legacy-llama-model-writer.h"
#include "llama-v2-model.h"
#include "llama-v3-model.h"

#include <math.h>

#include <algorithm>
#include <vector>

namespace {

using legacy_llama_test::block_of;
using legacy_llama_test::llama_file_desc;
using legacy_llama_test::variant;

void quiet(llama_v3_log_level, const char *, void *) {}

struct input {
    const uint8_t * data;
    size_t          size;
    uint8_t at(size_t i) const { return i < size ? data[i] : 0; }
};

// The element types of a container's numbering.
const uint32_t k_v2_types[] = { 0, 1, 2, 3, 4, 5, 6, 7, 8 };
const uint32_t k_v3_types[] = { 0, 1, 2, 3, 6, 7, 8, 10, 11, 12, 13, 14 };
const int      k_depths[]   = { 26, 32, 33, 40, 48, 60, 80, 81, 104, 105 };

// What the input asks for.
struct plan {
    llama_file_desc desc;
    bool            v3 = false;      // the runtime
    int             n_gqa = 1;
    int             n_ctx = 8;
    int             n_threads = 1;
    int             batch = 1;
    int             n_prompt = 1;
    int             buffers = 0;
    bool            mmap = false, kv_f16 = false, all_logits = false, embedding = false;
    int             raw_field = 0;
    uint32_t        raw_value = 0;
    bool            loads = true; // by the loaders' rules, for a consistent file
};

// What the rows of a type must be a multiple of: its block, and the 8-bit
// blocks of 32 values the second generation multiplies Q4_2 and Q4_3 with.
uint32_t row_multiple(variant v, uint32_t type) {
    return v != variant::ggjt3 && (type == 4 || type == 5) ? 32 : block_of(v, type).values;
}

// A type of the numbering whose blocks the tensor's rows take; F16 when the
// chosen one does not fit or the runtime does not read it.
uint32_t fitting_type(uint8_t b, variant v, bool v3_runtime, uint32_t ne0, uint32_t extra_ne0) {
    uint32_t type;
    if (v == variant::ggjt3) {
        type = k_v3_types[b % (sizeof(k_v3_types) / sizeof(k_v3_types[0]))];
    } else {
        type = k_v2_types[b % (sizeof(k_v2_types) / sizeof(k_v2_types[0]))];
    }
    const uint32_t blck = row_multiple(v, type);
    // the third generation reads only F32 and F16 of older containers; the
    // newer nibble order of "ggjt" v2 has no Q4_2 or Q4_3 blocks
    const bool readable = v == variant::ggjt3 || (v3_runtime ? type <= 1 : !(v == variant::ggjt2 && (type == 4 || type == 5)));
    return readable && ne0 % blck == 0 && extra_ne0 % blck == 0 ? type : 1;
}

plan read_plan(const input & in) {
    plan p;
    llama_file_desc & s = p.desc;
    const uint8_t c = in.at(0);
    s.var = (variant) (c % 8 % 5);
    p.v3  = s.var == variant::ggjt3 || (c & 8) != 0;
    s.n_layer = (in.at(3) & 128) != 0 ? (uint32_t) k_depths[(in.at(3) & 127) % 10] : 1u + in.at(3) % 3u;
    const bool gpt4all = (in.at(6) & 128) != 0 && s.var == variant::ggml && !p.v3;
    // deep models stay narrow, the large vocabulary takes few heads, so
    // that an input writes megabytes, not hundreds
    const bool     deep       = s.n_layer > 3;
    const uint32_t head       = 1u + in.at(1) % (deep ? 4u : 16u);
    const uint32_t head_width = (in.at(1) & 128) != 0 ? head : 2 * head;
    s.n_head  = 1u + in.at(2) % (deep || gpt4all ? 2u : 8u);
    s.n_embd  = head_width * s.n_head;
    s.n_rot   = head_width;
    s.n_vocab = gpt4all ? 32001u : 3u + (uint32_t) ((in.at(5) | (in.at(6) & 127) << 8) % 509);
    if (gpt4all) {
        s.n_vocab_written = 32000;
    }
    // matrices of blocks need rows and a feed-forward width of whole blocks
    const uint32_t n_mult = 1u + in.at(4);
    const uint32_t mt     = fitting_type(in.at(7), s.var, p.v3, s.n_embd, 256);
    const uint32_t blck   = row_multiple(s.var, mt);
    s.matrix_type = mt;
    s.n_mult      = blck > 1 ? blck * (1u + n_mult % 4u) : n_mult;
    s.embd_type   = fitting_type(in.at(8), s.var, p.v3, s.n_embd, 1);
    s.output_type = fitting_type(in.at(9), s.var, p.v3, s.n_embd, 1);
    s.ftype       = mt == 0 ? 0 : 1;
    s.seed        = in.at(21);

    p.n_ctx      = 8 + in.at(10) % 121;
    const uint8_t sw = in.at(11);
    p.mmap       = (sw & 1) != 0;
    p.kv_f16     = (sw & 2) != 0;
    p.all_logits = (sw & 4) != 0;
    p.embedding  = (sw & 8) != 0;
    p.n_gqa      = 1 << ((sw >> 4) & 3);
    // the workers wait for each other spinning at every node: on a busy
    // machine a second thread costs an input seconds, so one input in eight
    // takes it, and only for shallow models
    p.n_threads  = in.at(12) % 8 == 7 && s.n_layer <= 3 ? 2 : 1;
    p.batch      = 1 + in.at(13) % p.n_ctx;
    p.n_prompt   = 1 + in.at(14) % p.n_ctx;
    p.buffers    = in.at(15) % 5;
    p.raw_field  = in.at(16) % 9;
    p.raw_value  = (uint32_t) in.at(17) | (uint32_t) in.at(18) << 8 | (uint32_t) in.at(19) << 16 |
                  (uint32_t) in.at(20) << 24;

    // the loaders' rules for the consistent file
    p.loads = head_width % 2 == 0;
    if (p.v3) {
        const uint32_t L = s.n_layer;
        const bool     known = L <= 32 || L == 40 || L == 48 || L == 60 || L == 80;
        // the 34B class takes 8 groups whatever is asked
        const int gqa = L == 48 ? 8 : p.n_gqa;
        p.n_gqa    = gqa;
        p.loads    = p.loads && known && s.n_head % (uint32_t) gqa == 0;
        s.n_embd_kv = s.n_head % (uint32_t) gqa == 0 ? (int64_t) (s.n_embd / gqa) : (int64_t) s.n_embd;
    } else {
        p.loads = p.loads && s.n_layer <= (uint32_t) legacy_llama::llama_v2_max_layers();
    }
    return p;
}

// The file of the plan, with the raw field written over it.
std::vector<uint8_t> model_file(const plan & p) {
    llama_file_desc s = p.desc;
    if (p.raw_field == 8) {
        // the width 32-bit arithmetic gives for the header's n_mult
        const uint32_t m = p.raw_value == 0 ? 1 : p.raw_value;
        s.n_mult = m;
        s.n_ff   = (int64_t) ((2 * (4 * s.n_embd) / 3 + m - 1) / m * m);
        if (s.n_ff > 4096) {
            s.n_ff = 0;
        }
    }
    std::vector<uint8_t> bytes = legacy_llama_test::write_llama_model(s);
    if (p.raw_field >= 1 && p.raw_field <= 7) {
        const size_t at = (s.var == variant::ggml ? 4 : 8) + 4 * (size_t) (p.raw_field - 1);
        for (int i = 0; i < 4; i++) {
            bytes[at + i] = (uint8_t) (p.raw_value >> (8 * i));
        }
    }
    return bytes;
}

// One loaded context of either generation.
struct context {
    llama_v2_context * v2 = nullptr;
    llama_v3_context * v3 = nullptr;

    context(const plan & p, const char * path) {
        if (p.v3) {
            llama_v3_context_params c = llama_v3_context_default_params();
            c.seed       = 1;
            c.n_ctx      = p.n_ctx;
            c.n_batch    = p.batch;
            c.n_gqa      = p.n_gqa;
            c.use_mmap   = p.mmap;
            c.kv_f16     = p.kv_f16;
            c.all_logits = p.all_logits;
            c.embedding  = p.embedding;
            v3           = llama_v3_init_from_file(path, c);
        } else {
            SetQuantsUnshuffled(p.desc.var == variant::ggjt2);
            llama_v2_context_params c = llama_v2_context_default_params();
            c.seed       = 1;
            c.n_ctx      = p.n_ctx;
            c.use_mmap   = p.mmap;
            c.kv_f16     = p.kv_f16;
            c.all_logits = p.all_logits;
            c.embedding  = p.embedding;
            v2           = llama_v2_init_from_file(path, c);
        }
    }
    ~context() {
        llama_v2_free(v2);
        llama_v3_free(v3);
    }
    bool loaded() const { return v2 != nullptr || v3 != nullptr; }
    int  n_vocab() const { return v2 != nullptr ? llama_v2_n_vocab(v2) : llama_v3_n_vocab(v3); }
    int  eval(const int32_t * t, int n, int past, int threads) {
        return v2 != nullptr ? llama_v2_eval(v2, t, n, past, threads) : llama_v3_eval(v3, t, n, past, threads);
    }
    const float * logits() { return v2 != nullptr ? llama_v2_get_logits(v2) : llama_v3_get_logits(v3); }

    // The buffers an evaluation builds its graphs in, cut to a size that
    // holds a sub-batch of n tokens at the context's end, or to 1 byte.
    void cut_buffers(int mode, int n_ctx, int n_threads) {
        legacy_llama::eval_buffers b;
        legacy_llama::eval_sizes   need;
        const int n = mode == 1 ? 1 : mode == 2 ? 2 : 5;
        if (v2 != nullptr) {
            b    = { &v2->buf_scratch[0], &v2->buf_scratch[1], &v2->buf_compute };
            need = legacy_llama::llama_v2_eval_needs(*v2, n, n_ctx - n, n_threads);
        } else {
            b    = { &v3->scratch_bufs[0], &v3->scratch_bufs[1], &v3->compute_buf };
            need = legacy_llama::llama_v3_eval_needs(*v3, n, n_ctx - n, false);
        }
        if (mode == 4) {
            need.scratch0 = need.scratch1 = need.compute = 1;
        }
        FUZZ_CHECK(b.scratch0->try_resize(need.scratch0) && b.scratch1->try_resize(need.scratch1) &&
                   b.compute->try_resize(need.compute));
    }
};

// Both rows of logits are finite and agree to what the products' rounding
// may differ by between a batch and a single token: about 1e-4 of the
// largest logit (more through a hundred layers), which the rounding of
// activations to 8 bits for quantized weights can turn into a step of a
// level, about 1e-2. A token evaluated at the wrong position or with the
// wrong cache is off by far more.
void check_close(const float * a, const float * b, int n) {
    double largest = 1.0;
    for (int i = 0; i < n; i++) {
        FUZZ_CHECK(isfinite(a[i]) && isfinite(b[i]));
        largest = std::max(largest, (double) fabsf(a[i]));
    }
    for (int i = 0; i < n; i++) {
        FUZZ_CHECK(fabs((double) a[i] - b[i]) <= 5e-2 * largest);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    // the runtimes print their loads and refusals: fuzz with -close_fd_mask=3
    llama_v3_log_set(quiet, nullptr);
    const input in{ data, size };
    const plan  p = read_plan(in);
    const std::vector<uint8_t> file = model_file(p);
    const char * path = fuzz_input_path(file.data(), file.size());

    context ctx(p, path);
    if (p.raw_field == 0) {
        FUZZ_CHECK(ctx.loaded() == p.loads);
    }
    if (!ctx.loaded()) {
        SetQuantsUnshuffled(0);
        return fuzz_verdict(false);
    }
    const int n_vocab = ctx.n_vocab();
    FUZZ_CHECK(n_vocab > 0);

    std::vector<int32_t> prompt(p.n_prompt);
    for (int i = 0; i < p.n_prompt; i++) {
        prompt[i] = (int32_t) ((in.at(22 + 2 * i) | in.at(23 + 2 * i) << 8) % n_vocab);
    }
    if (p.buffers > 0) {
        ctx.cut_buffers(p.buffers, p.n_ctx, p.n_threads);
    }

    // in batches
    const size_t rows = p.all_logits ? (size_t) p.n_prompt : 1;
    std::vector<float> batched(rows * n_vocab);
    for (int past = 0; past < p.n_prompt; past += p.batch) {
        const int n = std::min(p.batch, p.n_prompt - past);
        FUZZ_CHECK(ctx.eval(prompt.data() + past, n, past, p.n_threads) == 0);
        if (p.all_logits) {
            memcpy(batched.data() + (size_t) past * n_vocab, ctx.logits(), sizeof(float) * n * n_vocab);
        } else {
            memcpy(batched.data(), ctx.logits(), sizeof(float) * n_vocab);
        }
    }
    // in other pieces from the start, the last token alone
    size_t at = 22 + 2 * (size_t) p.n_prompt;
    for (int past = 0; past < p.n_prompt;) {
        const int left = p.n_prompt - 1 - past;
        const int n    = left == 0 ? 1 : 1 + in.at(at++) % left;
        FUZZ_CHECK(ctx.eval(prompt.data() + past, n, past, p.n_threads) == 0);
        if (p.all_logits) {
            check_close(batched.data() + (size_t) past * n_vocab, ctx.logits(), n * n_vocab);
        }
        past += n;
    }
    if (!p.all_logits) {
        check_close(batched.data(), ctx.logits(), n_vocab);
    }
    // calls outside the vocabulary and the context
    const int32_t outside = n_vocab;
    FUZZ_CHECK(ctx.eval(&outside, 1, 0, p.n_threads) == 1);
    FUZZ_CHECK(ctx.eval(prompt.data(), 1, p.n_ctx, p.n_threads) == 1);
    SetQuantsUnshuffled(0);
    return fuzz_verdict(true);
}
