// Writes the seed corpus of the GPT-family fuzz target: a small model of
// every FileFormat in the weight types its generation stores, long
// contexts with many heads and a batch at their end, and the known-bad
// inputs (bad-*) the loaders must refuse: headers out of range, a context
// no memory should be sized for, depths beyond each generation's graph.
//
//   make-gpt-model-corpus DIR

#include "gpt-model-input.h"

#include <math.h>
#include <stdio.h>

#include <string>

namespace {

using gpt_fuzz::input;

// A model of two narrow layers, every count in range.
input small(FileFormat format, int32_t ftype) {
    input in;
    gpt_model_writer::desc & m = in.model;
    m.format = format;
    m.n_vocab = 16;
    m.n_ctx = 32;
    m.n_embd = 32;
    m.n_head = gpt_model_writer::generation_of(format) == 1 ? 1 : 4; // the first generation: heads of 32
    m.n_layer = 2;
    m.n_rot = 4;
    m.par_res = 1;
    m.ftype = ftype;
    m.alibi_bias_max = 8.0f;
    m.clip_qkv = 0.0f;
    m.seed = 3;
    in.n_ctx_requested = 32;
    in.n_threads = 1;
    in.n_batch = 7;
    in.split = 3;
    in.far_past = 24;
    in.far_batch = 8;
    return in;
}

// Many heads of width 2 and a batch that ends at the last position.
input long_context(FileFormat format, int32_t ftype) {
    input in = small(format, ftype);
    in.model.n_ctx = 256;
    in.model.n_embd = 32;
    in.model.n_head = 16;
    in.model.n_rot = 2;
    in.model.n_layer = 1;
    in.n_ctx_requested = 256;
    in.n_batch = 48;
    in.split = 40;
    in.far_past = 192;
    in.far_batch = 64;
    return in;
}

input deep(FileFormat format, int32_t n_layer) {
    input in = small(format, gpt_model_writer::generation_of(format) == 3 ? 2001 : 1);
    in.model.n_embd = 32;
    in.model.n_head = gpt_model_writer::generation_of(format) == 1 ? 1 : 2;
    in.model.n_layer = n_layer;
    return in;
}

} // namespace

int main(int argc, char ** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    bool ok = true;
    auto seed = [&](const std::string & name, const input & in) {
        ok = gpt_model_writer::write_file(dir + "/" + name, gpt_fuzz::encode(in)) && ok;
    };

    // every format, in the types of its generation
    for (int32_t f16 : {0, 1, 2, 3}) {
        seed("gptj-101-flag-" + std::to_string(f16), small(FF_GPTJ_V1, f16));
    }
    // the transposed layout holds F32 or F16 weights only
    seed("gptj-100-flag-0", small(FF_GPTJ_V1_TRANSPOSED, 0));
    seed("gptj-100-flag-1", small(FF_GPTJ_V1_TRANSPOSED, 1));
    seed("gpt2-200", small(FF_GPT2_V1, 1));
    for (int32_t type : {0, 1, 2, 3, 5, 6, 7, 8, 9}) {
        const std::string t = std::to_string(type);
        // Q4_2 and Q4_3 (5 and 6) have no routines in the new block order
        const std::string bad = type == 5 || type == 6 ? "bad-" : "";
        seed("gptj-102-type-" + t, small(FF_GPTJ_V2, type));
        seed(bad + "gptj-103-type-" + t, small(FF_GPTJ_V2_UNSHUFFLED, 1000 + type));
        seed("gpt2-201-type-" + t, small(FF_GPT2_V2, type));
        seed(bad + "gpt2-202-type-" + t, small(FF_GPT2_V2_UNSHUFFLED, 1000 + type));
        seed(bad + "neox-403-type-" + t, small(FF_NEOX_V2_UNSHUFFLED, 1000 + type));
    }
    for (FileFormat f : {FF_NEOX_V2_OLDEST, FF_NEOX_V2, FF_NEOX_V2_NO_PARALLEL, FF_NEOX_V2_UNSHUFFLED_NO_PARALLEL}) {
        seed("neox-" + std::to_string(static_cast<int>(f)), small(f, f == FF_NEOX_V2_OLDEST ? 5 : 2));
    }
    for (int32_t type : {0, 1, 2, 3, 7, 8, 9}) {
        const std::string t = std::to_string(type);
        seed("gptj-104-type-" + t, small(FF_GPTJ_V3, 2000 + type));
        seed("gpt2-203-type-" + t, small(FF_GPT2_V3, 2000 + type));
        seed("neox-405-type-" + t, small(FF_NEOX_V3, 2000 + type));
        seed("mpt-500-type-" + t, small(FF_MPT, 2000 + type));
    }
    // the 256-value blocks need rows of 256; the iq2 types (15 and 16) have
    // no routines in this generation
    for (int32_t type : {10, 11, 12, 13, 14, 15, 16}) {
        input in = small(FF_GPT2_V3, 2000 + type);
        in.model.n_embd = 256;
        in.model.n_layer = 1;
        seed(std::string(type >= 15 ? "bad-" : "") + "gpt2-203-type-" + std::to_string(type), in);
    }
    {
        input in = small(FF_NEOX_V3_NO_PARALLEL, 2001);
        in.model.par_res = 0;
        seed("neox-406-sequential", in);
        input m = small(FF_MPT, 2001);
        m.model.clip_qkv = 0.5f;
        m.model.n_head = 8;
        m.model.alibi_bias_max = 4.0f;
        seed("mpt-500-clip-8-heads", m);
        input g = small(FF_GPT2_V3, 2001);
        g.model.lm_head = false;
        g.use_scratch = false;
        seed("gpt2-203-no-head-no-scratch", g);
        input j = small(FF_GPTJ_V3, 2001);
        j.model.n_ctx = 16;
        j.n_ctx_requested = 48; // the larger of file and request
        j.far_past = 40;
        seed("gptj-104-context-from-the-request", j);
    }
    for (FileFormat f : {FF_GPTJ_V3, FF_GPT2_V3, FF_NEOX_V3, FF_MPT}) {
        seed("long-context-" + std::to_string(static_cast<int>(f)), long_context(f, 2001));
    }
    // heads of width 3 (no first-generation product takes them; the second
    // generation's GPT-J rotation takes whole pairs only)
    for (FileFormat f : {FF_GPTJ_V2, FF_GPTJ_V3, FF_GPT2_V2, FF_GPT2_V3, FF_NEOX_V2_UNSHUFFLED, FF_NEOX_V3, FF_MPT}) {
        input in = small(f, gpt_model_writer::generation_of(f) == 3 ? 2001 : 1);
        in.model.n_embd = 15;
        in.model.n_head = 5;
        in.model.n_rot = 2;
        seed(std::string(f == FF_GPTJ_V2 ? "bad-" : "") + "odd-heads-" + std::to_string(static_cast<int>(f)), in);
    }
    // a team of threads in every generation
    for (FileFormat f : {FF_GPTJ_V1_TRANSPOSED, FF_GPT2_V2, FF_NEOX_V3}) {
        input in = small(f, gpt_model_writer::generation_of(f) == 3 ? 2001 : 1);
        in.n_threads = 4;
        seed("threads-4-" + std::to_string(static_cast<int>(f)), in);
    }
    seed("long-context-202", long_context(FF_GPT2_V2_UNSHUFFLED, 1001));

    // known-bad: a context no tensor backs, asked of a file of kilobytes
    for (FileFormat f : {FF_GPTJ_V1_TRANSPOSED, FF_GPTJ_V1, FF_GPTJ_V2, FF_GPTJ_V2_UNSHUFFLED, FF_GPTJ_V3}) {
        input in = small(f, gpt_model_writer::generation_of(f) == 3 ? 2001 : 1);
        in.model.n_ctx = 1 << 30;
        in.n_ctx_requested = 0;
        seed("bad-gptj-" + std::to_string(static_cast<int>(f)) + "-n-ctx-huge", in);
    }
    // one layer deeper than each generation's graph holds
    const struct {
        FileFormat format;
        int32_t n_layer;
    } depths[] = {{FF_GPTJ_V1_TRANSPOSED, 93}, {FF_GPTJ_V1, 105}, {FF_GPTJ_V2, 105}, {FF_GPTJ_V3, 210},
                  {FF_GPT2_V1, 82},           {FF_GPT2_V2, 150}, {FF_GPT2_V3, 171}, {FF_NEOX_V2, 150},
                  {FF_NEOX_V2_UNSHUFFLED, 150}, {FF_NEOX_V3, 161}, {FF_MPT, 216}};
    for (const auto & d : depths) {
        seed("bad-" + std::to_string(static_cast<int>(d.format)) + "-" + std::to_string(d.n_layer) + "-layers",
             deep(d.format, d.n_layer));
    }
    // headers out of range, and weights the file cannot hold
    for (FileFormat f : {FF_GPTJ_V3, FF_GPT2_V2, FF_NEOX_V3, FF_MPT}) {
        const std::string n = std::to_string(static_cast<int>(f));
        const int32_t ftype = gpt_model_writer::generation_of(f) == 3 ? 2001 : 1;
        input in = small(f, ftype);
        in.model.n_head = 0;
        seed("bad-" + n + "-no-heads", in);
        in = small(f, ftype);
        in.model.n_head = 5;
        seed("bad-" + n + "-width-not-heads", in);
        in = small(f, ftype);
        in.model.ftype = ftype + 3; // 4: no type
        seed("bad-" + n + "-ftype", in);
        in = small(f, ftype);
        in.model.n_embd = 1 << 16;
        seed("bad-" + n + "-wider-than-the-file", in);
        in = small(f, ftype);
        in.model.n_vocab = -1;
        seed("bad-" + n + "-vocab-negative", in);
    }
    {
        input in = small(FF_NEOX_V3, 2001);
        in.model.n_rot = 3;
        seed("bad-405-n-rot-odd", in);
        in = small(FF_GPTJ_V1, 1);
        in.model.n_head = 4; // heads of 8
        seed("bad-101-head-width", in);
        in = small(FF_GPT2_V3, 2001);
        in.model.n_ctx = 1 << 30;
        seed("bad-203-n-ctx-huge", in);
        in = small(FF_MPT, 2001);
        in.model.clip_qkv = NAN;
        seed("bad-500-clip-nan", in);
    }
    if (!ok) {
        fprintf(stderr, "%s: cannot write the seeds into %s\n", argv[0], dir.c_str());
        return 1;
    }
    return 0;
}
