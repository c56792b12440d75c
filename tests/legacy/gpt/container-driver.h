#pragma once

// Reads a whole GPT-family container file through the reading layer as a
// loader would: magic, the header of one of the shapes, the vocabulary (with
// its count for GPT-J and GPT-2), then every record with its data sized by
// the two types the fixtures use (0 F32, any other F16). Shared by the
// container test and its fuzz target.

#include "gpt-container.h"

#include <cstdio>
#include <string>
#include <vector>

namespace gpt_container_test {

// The header shapes in the order the fuzz input's first byte selects them.
inline const char * const shapes[] = {"gptj", "gpt2", "neox7", "neox8", "mpt"};
inline const int shape_fields[] = {7, 6, 7, 8, 8};

inline uint64_t fnv1a(const std::vector<uint8_t> & data) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint8_t b : data) {
        h = (h ^ b) * 0x100000001b3ull;
    }
    return h;
}

struct read_outcome {
    bool ok = false;
    std::vector<int32_t> fields;
    gpt_vocab vocab;
    std::vector<std::string> records; // "name n_dims type ne0 ne1 nbytes digest"
};

inline read_outcome read_all(const std::string & path, const std::string & shape, int n_fields) {
    using namespace legacy_gpt;
    read_outcome r;
    container_file file;
    if (!file.open(path)) {
        return r;
    }
    uint32_t magic = 0;
    if (!file.read_u32(magic) || magic != container_magic) {
        return r;
    }
    r.fields.resize(n_fields);
    if (!read_header(file, "test_load", path, r.fields.data(), n_fields)) {
        return r;
    }
    const int32_t n_vocab = r.fields[shape == "mpt" ? 4 : 0];
    if (shape == "gptj" || shape == "gpt2") {
        int32_t count = 0;
        if (!file.read_i32(count) || count != n_vocab) {
            return r;
        }
    }
    if (!read_vocab(file, "test_load", path, n_vocab, r.vocab)) {
        return r;
    }
    for (;;) {
        tensor_record rec;
        const record_result res = read_record(file, "test_load", rec);
        if (res == record_result::end) {
            break;
        }
        if (res == record_result::failed) {
            return r;
        }
        const uint64_t nbytes = static_cast<uint64_t>(rec.nelements) * (rec.type == 0 ? 4 : 2);
        if (nbytes > file.remaining()) {
            // what a loader checks before it writes into its tensor
            read_record_data(file, "test_load", rec, nullptr, nbytes);
            return r;
        }
        std::vector<uint8_t> data(nbytes);
        if (!read_record_data(file, "test_load", rec, data.data(), data.size())) {
            return r;
        }
        char line[512];
        snprintf(line, sizeof line, "%s %d %d %d %d %zu %016llx", rec.lookup_name.c_str(), rec.n_dims, rec.type,
                 rec.ne[0], rec.ne[1], data.size(), static_cast<unsigned long long>(fnv1a(data)));
        r.records.push_back(line);
    }
    r.ok = true;
    return r;
}

} // namespace gpt_container_test
