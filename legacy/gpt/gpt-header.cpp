// Opening GPT-family files up to their header, and its range checks.

#include "gpt-header.h"

#include "gpt-load-records.h"

namespace legacy_gpt {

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
    return open_model_file(file, loader, fname) && read_header(file, loader, fname, fields, n_fields);
}

} // namespace legacy_gpt
