#pragma once

// The front of every GPT-family file, read from a table of its header's
// fields: each family lists them in the order its loaders print them,
// with the record field, the line and the range a model can have, and one
// reader opens the file, reads, prints and validates the header before any
// field is used to size or index anything (the checks print the first
// field outside its range), then reads the vocabulary. The second- and
// third-generation file type split lives here too.

#include "gpt-container.h"
#include "gpt-eval-bounds.h"
#include "gpt-load-records.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace legacy_gpt {

struct header_range {
    const char * name;
    int32_t value;
    int32_t min; // inclusive
    int32_t max; // inclusive
};

// False, with "%s: invalid model file '%s' (%s = %d is outside %d to %d)\n",
// at the first field outside its range.
bool check_header_ranges(const char * loader, const std::string & fname, const header_range * ranges, int n_ranges);

// Prints "%s: loading model from '%s'" and the greeting's tail, opens
// fname, checks its magic and reads the header's n_fields fields. False
// after the message.
bool open_with_header(container_file & file, const char * loader, const std::string & fname, const char * tail,
                      int32_t * fields, int n_fields);

// The checks of a header read into its record, in order: every range, then
// fault() (called once the ranges hold; the reason the model is invalid, or
// empty), then the depth the evaluator's graph can hold. False after the
// first message.
template <class Fault>
bool header_fits(const char * loader, const std::string & fname, const header_range * ranges, int n_ranges,
                 Fault && fault, int32_t n_layer, const graph_shape & graph) {
    if (!check_header_ranges(loader, fname, ranges, n_ranges)) {
        return false;
    }
    const std::string reason = fault();
    if (!reason.empty()) {
        fprintf(stderr, "%s: invalid model file '%s' (%s)\n", loader, fname.c_str(), reason.c_str());
        return false;
    }
    return depth_fits(loader, fname, n_layer, graph);
}

// A second- or third-generation file type holds the quantization version
// times 1000 plus the type of the weight matrices.
struct split_ftype {
    int32_t qntvr;
    int32_t type;
};

inline split_ftype split_file_type(int32_t ftype) { return {ftype / 1000, ftype % 1000}; }

// How a header field's line reads: "%s: <name> = <value>\n", the name
// padded to the family's width.
enum class header_line {
    value,     // "%d"
    real,      // "%f", a float field
    context,   // "%d", then " (%d)" with the requested context where the loader shows it
    file_type, // first generation: named f16; later ones: then a qntvr line with the
               // value / 1000, and the field keeps the value % 1000
};

// One field of a family's header, in the order the loaders print them.
template <class H> struct header_field {
    const char * name;
    int32_t H::*i32; // the field, or null for
    float H::*f32;   // a float field
    header_line line;
    bool in_file; // read from the header in this order; else settled by the loader
    bool checked; // must lie in [min, max]
    int32_t min, max;
};

// Whether an int32 count of the vocabulary's entries precedes them, and
// what a file cut right before it reads.
enum class vocab_count {
    none,
    counted,             // "(truncated header)"
    counted_cut_as_zero, // a count of 0
};

// How a family's header lines and vocabulary read.
struct header_rules {
    const char * tail;     // after "loading model from '%s'"
    int width;             // of the names in the lines
    bool first_generation; // the file type is the f16 flag, kept whole
    bool shows_request;    // the context line shows the request
    vocab_count count;
};

// What a family's front does where the families differ, beside its
// fields: the policy F of read_front.
//
//   using hparams;
//   static constexpr header_rules rules;
//   static constexpr int32_t hparams::*layers;
//   static std::string fault(const hparams &); why the model cannot be, once the ranges hold; or empty
//   static void before_lines(hparams &, int32_t request);   the context the lines show
//   static void before_checks(hparams &, int32_t request);  the context the checks see
//   static void after_checks(hparams &, int32_t request);   the context once the checks hold
//
// header_defaults gives the three settling steps as no change.
struct header_defaults {
    template <class H> static void before_lines(H &, int32_t) {}
    template <class H> static void before_checks(H &, int32_t) {}
    template <class H> static void after_checks(H &, int32_t) {}
};

// The first fields of the GPT-2, GPT-J and GPT-NeoX headers: the counts,
// n_embd up to embd_max.
template <class H> std::vector<header_field<H>> gpt_count_fields(int32_t embd_max) {
    return {
        {"n_vocab", &H::n_vocab, nullptr, header_line::value, true, true, 1, INT32_MAX},
        {"n_ctx", &H::n_ctx, nullptr, header_line::context, true, true, 1, max_context},
        {"n_embd", &H::n_embd, nullptr, header_line::value, true, true, 1, embd_max},
        {"n_head", &H::n_head, nullptr, header_line::value, true, true, 1, INT32_MAX},
        {"n_layer", &H::n_layer, nullptr, header_line::value, true, true, 1, INT32_MAX},
    };
}

// The file type field, last in every header.
template <class H> header_field<H> file_type_field() {
    return {"ftype", &H::ftype, nullptr, header_line::file_type, true, false, 0, 0};
}

// Reads the vocabulary, after its count when the family has one. False
// after the message.
bool read_counted_vocab(container_file & file, const char * loader, const std::string & fname, vocab_count count,
                        int32_t n_vocab, gpt_vocab & vocab);

// Prints one field's line (and its qntvr line) and splits a later
// generation's file type.
void show_header_field(const char * loader, int width, const char * name, header_line line, bool first_generation,
                       bool shows_request, int32_t request, int32_t * i32, const float * f32);

// The front of a GPT-family file up to the first tensor record: prints
// "%s: loading model from '%s'" and the tail, opens fname, checks its
// magic, reads the fields that are in the file into hp, prints every
// field, checks the ranges, the fault and the depth graph can hold, then
// reads the vocabulary. request: what the record's n_ctx held on entry.
// False after the message.
template <class F>
bool read_front(container_file & file, const char * loader, const std::string & fname,
                const std::vector<header_field<typename F::hparams>> & fields, const graph_shape & graph,
                int32_t request, typename F::hparams & hp, gpt_vocab & vocab) {
    std::vector<int32_t> raw;
    for (const auto & f : fields) {
        if (f.in_file) {
            raw.push_back(0);
        }
    }
    if (!open_with_header(file, loader, fname, F::rules.tail, raw.data(), static_cast<int>(raw.size()))) {
        return false;
    }
    size_t next = 0;
    for (const auto & f : fields) {
        if (!f.in_file) {
            continue;
        }
        if (f.i32 != nullptr) {
            hp.*f.i32 = raw[next++];
        } else {
            memcpy(&(hp.*f.f32), &raw[next++], sizeof(float));
        }
    }
    F::before_lines(hp, request);
    for (const auto & f : fields) {
        show_header_field(loader, F::rules.width, f.name, f.line, F::rules.first_generation, F::rules.shows_request,
                          request, f.i32 != nullptr ? &(hp.*f.i32) : nullptr,
                          f.f32 != nullptr ? &(hp.*f.f32) : nullptr);
    }
    F::before_checks(hp, request);
    std::vector<header_range> ranges;
    for (const auto & f : fields) {
        if (f.checked) {
            ranges.push_back({f.name, hp.*f.i32, f.min, f.max});
        }
    }
    const auto fault = [&hp] { return F::fault(hp); };
    if (!header_fits(loader, fname, ranges.data(), static_cast<int>(ranges.size()), fault, hp.*F::layers, graph)) {
        return false;
    }
    F::after_checks(hp, request);
    return read_counted_vocab(file, loader, fname, F::rules.count, hp.n_vocab, vocab);
}

} // namespace legacy_gpt
