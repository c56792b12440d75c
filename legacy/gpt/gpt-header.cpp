// Opening GPT-family files up to their header, and its range checks.

#include "gpt-header.h"

#include "gpt-load-records.h"

namespace legacy_gpt {

// Handles the front of a model file for read_front, which opens it and reads the raw fields, shows
// each field, checks the ranges, then reads the vocabulary. The container_file carries the read
// position from step to step, so the two reading calls must follow file order. Showing a field can
// also rewrite it, so the later checks see the changed value.
bool check_header_ranges(const char * loader, const std::string & fname, const header_range * ranges, int n_ranges) {
    for (int i = 0; i < n_ranges; ++i) {
        const header_range & r = ranges[i];
        if (r.value < r.min || r.value > r.max) {
            fprintf(stderr, "%s: invalid model file '%s' (%s = %d is outside %d to %d)\n", loader, fname.c_str(),
                    r.name, r.value, r.min, r.max);
            return false;
        }
    }
    return true;
}

bool open_with_header(container_file & file, const char * loader, const std::string & fname, const char * tail,
                      int32_t * fields, int n_fields) {
    printf("%s: loading model from '%s'%s\n", loader, fname.c_str(), tail);
    // The && fixes the order: header fields are read only after open_model_file has consumed a
    // matching magic.
    return open_model_file(file, loader, fname) && read_header(file, loader, fname, fields, n_fields);
}

bool read_counted_vocab(container_file & file, const char * loader, const std::string & fname, vocab_count count,
                        int32_t n_vocab, gpt_vocab & vocab) {
    if (count != vocab_count::none) {
        int32_t n = 0;
        // A failed read ends here only for counted; under counted_cut_as_zero it falls through to
        // the comparison below and is refused as a bad vocab size.
        if (!file.read_i32(n) && count == vocab_count::counted) {
            fprintf(stderr, "%s: invalid model file '%s' (truncated header)\n", loader, fname.c_str());
            return false;
        }
        if (n != n_vocab) {
            fprintf(stderr, "%s: invalid model file '%s' (bad vocab size %d != %d)\n", loader, fname.c_str(), n,
                    n_vocab);
            return false;
        }
    }
    return read_vocab(file, loader, fname, n_vocab, vocab);
}

void show_header_field(const char * loader, int width, const char * name, header_line line, bool first_generation,
                       bool shows_request, int32_t request, int32_t * i32, const float * f32) {
    switch (line) {
    case header_line::value:
        printf("%s: %-*s = %d\n", loader, width, name, *i32);
        break;
    case header_line::real:
        printf("%s: %-*s = %f\n", loader, width, name, *f32);
        break;
    case header_line::context:
        if (shows_request) {
            printf("%s: %-*s = %d (%d)\n", loader, width, name, *i32, request);
        } else {
            printf("%s: %-*s = %d\n", loader, width, name, *i32);
        }
        break;
    case header_line::file_type:
        if (first_generation) {
            printf("%s: %-*s = %d\n", loader, width, "f16", *i32);
        } else {
            // A file type of 2001 prints 2001, then qntvr 2, and leaves 1 in the field. The split
            // is not repeatable: a second pass over the same field would find qntvr 0.
            const split_ftype split = split_file_type(*i32);
            printf("%s: %-*s = %d\n", loader, width, name, *i32);
            printf("%s: %-*s = %d\n", loader, width, "qntvr", split.qntvr);
            *i32 = split.type;
        }
        break;
    }
}

} // namespace legacy_gpt
