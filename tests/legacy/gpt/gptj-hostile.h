#pragma once

// A hostile table made from a valid GPT-J file of F32 and F16 records: each
// entry corrupts one header field, the vocabulary or one tensor record, or
// cuts the file short, and names the message the loader must print while it
// refuses the file. Shared by the loader test of every generation.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace gptj_test {

struct hostile_file {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string message; // a part of what the loader prints on standard error
};

struct record_span {
    size_t start, dims, name, data, end;
    std::string text;
};

// The records of a file written by gptj_reference.py (types 0 and 1 only).
inline std::vector<record_span> walk_records(const std::vector<uint8_t> & f, size_t & vocab_end) {
    auto i32 = [&f](size_t at) {
        int32_t v;
        memcpy(&v, &f[at], 4);
        return v;
    };
    size_t at = 4 + 7 * 4;
    const int32_t n_vocab = i32(at);
    at += 4;
    for (int32_t i = 0; i < n_vocab; ++i) {
        at += 4 + static_cast<uint32_t>(i32(at));
    }
    vocab_end = at;
    std::vector<record_span> out;
    while (at < f.size()) {
        record_span r;
        r.start = at;
        const int32_t n_dims = i32(at), name_len = i32(at + 4), type = i32(at + 8);
        r.dims = at + 12;
        int64_t n = 1;
        for (int32_t d = 0; d < n_dims; ++d) {
            n *= i32(r.dims + 4 * d);
        }
        r.name = r.dims + 4 * n_dims;
        r.text.assign(reinterpret_cast<const char *>(&f[r.name]), name_len);
        r.data = r.name + name_len;
        r.end = r.data + n * (type == 0 ? 4 : 2);
        out.push_back(r);
        at = r.end;
    }
    return out;
}

inline std::vector<hostile_file> hostile_table(const std::vector<uint8_t> & valid, int32_t bad_ftype) {
    size_t vocab_end = 0;
    const std::vector<record_span> recs = walk_records(valid, vocab_end);
    std::vector<hostile_file> out;
    auto with_field = [&](const char * name, int field, int32_t value, const char * message) {
        std::vector<uint8_t> b = valid;
        memcpy(&b[4 + 4 * field], &value, 4);
        out.push_back({name, b, message});
    };
    auto with_i32 = [&](const char * name, size_t at, int32_t value, const char * message) {
        std::vector<uint8_t> b = valid;
        memcpy(&b[at], &value, 4);
        out.push_back({name, b, message});
    };
    auto cut = [&](const char * name, size_t size, const char * message) {
        out.push_back({name, std::vector<uint8_t>(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(size)),
                       message});
    };
    std::vector<uint8_t> bad_magic = valid;
    bad_magic[0] ^= 1;
    out.push_back({"bad-magic", bad_magic, "(bad magic)"});
    with_field("n_vocab-0", 0, 0, "n_vocab = 0 is outside"); // checked before the vocabulary count
    with_field("n_ctx-0", 1, 0, "n_ctx = 0 is outside");
    // no tensor holds n_ctx: the memory it sizes is refused before it is
    // allocated (a file of some kilobytes asked for 34 GB)
    with_field("n_ctx-huge", 1, 0x40000000, "n_ctx = 1073741824 is outside");
    with_field("n_ctx-beyond-the-longest", 1, (1 << 20) + 1, "n_ctx = 1048577 is outside");
    with_field("n_embd-0", 2, 0, "n_embd = 0 is outside");
    with_field("n_embd-negative", 2, -32, "n_embd = -32 is outside");
    with_field("n_embd-huge", 2, 0x40000000, "n_embd = 1073741824 is outside");
    with_field("n_head-0", 3, 0, "n_head = 0 is outside");
    with_field("n_head-not-a-divisor", 3, 5, "is not a multiple of n_head = 5");
    with_field("n_layer-0", 4, 0, "n_layer = 0 is outside");
    with_field("n_layer-beyond-the-file", 4, 50, "its tensors need");
    // deeper than any generation's graph holds
    with_field("n_layer-beyond-the-graph", 4, 210, "210 layers need a graph of");
    with_field("n_rot-odd", 5, 3, "n_rot = 3 must be even");
    with_field("n_rot-wider-than-a-head", 5, 34, "n_rot = 34 must be even");
    with_field("n_rot-negative", 5, -2, "n_rot = -2 is outside");
    with_field("ftype-unknown", 6, bad_ftype, "(bad f");
    with_field("n_vocab-not-the-count", 0, 47, "(bad vocab size 48 != 47)");
    with_i32("vocab-entry-past-the-end", 4 + 7 * 4 + 4, 0x7ffffff0, "runs past the end of the file");
    cut("cut-in-header", 4 + 3 * 4, "(truncated header)");
    cut("cut-in-vocabulary", vocab_end - 1, "runs past the end of the file");
    cut("cut-in-a-record-header", recs.back().start + 6, "unexpected end of file in a tensor record");
    cut("cut-in-the-last-data", valid.size() - 3, "unexpected end of file in tensor 'transformer.h.1.mlp.fc_out.bias'");
    cut("no-tensors", vocab_end, "its tensors need"); // header promises weights the file lacks
    with_i32("n_dims-3", recs[0].start, 3, "invalid dimension count 3");
    with_i32("name-length-huge", recs[0].start + 4, 0x7fffffff, "invalid tensor name length");
    with_i32("name-length-0", recs[0].start + 4, 0, "invalid tensor name length 0");
    with_i32("type-unknown", recs[1].start + 8, 99, "unknown ftype 99 in model file");
    with_i32("type-of-another-size", recs[1].start + 8, 1, "has wrong size in model file: got");
    with_i32("dim-negative", recs[1].dims, -32, "has invalid dimensions");
    with_i32("dim-grown", recs[1].dims, 33, "has wrong size in model file");
    {
        std::vector<uint8_t> b = valid;
        b[recs[1].name] = 'X'; // "Xransformer.ln_f.weight"
        out.push_back({"unknown-name", b, "unknown tensor 'Xransformer.ln_f.weight'"});
    }
    for (const record_span & r : recs) {
        if (r.text.find(".mlp.fc_out.weight") != std::string::npos) {
            // fc_out stored [n_embd, 4 n_embd]: not a name that may retry
            std::vector<uint8_t> b = valid;
            int32_t d0, d1;
            memcpy(&d0, &b[r.dims], 4);
            memcpy(&d1, &b[r.dims + 4], 4);
            memcpy(&b[r.dims], &d1, 4);
            memcpy(&b[r.dims + 4], &d0, 4);
            out.push_back({"fc_out-swapped", b, "has wrong shape in model file"});
            break;
        }
    }
    {
        // the last record overwritten by zero bytes: a record of no dimensions
        std::vector<uint8_t> b(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(recs.back().start));
        b.insert(b.end(), recs.back().end - recs.back().start, 0);
        out.push_back({"last-record-replaced-by-zeros", b, "invalid dimension count 0"});
        std::vector<uint8_t> m(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(recs.back().start));
        // a duplicate of the first bias keeps the byte count and leaves one tensor unread
        m.insert(m.end(), valid.begin() + static_cast<std::ptrdiff_t>(recs[2].start),
                 valid.begin() + static_cast<std::ptrdiff_t>(recs[2].end));
        out.push_back({"missing-tensor", m, "tensor 'transformer.h.1.mlp.fc_out.bias' is missing from model file"});
    }
    return out;
}

} // namespace gptj_test
