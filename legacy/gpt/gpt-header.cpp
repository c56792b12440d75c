// Range checks of GPT-family file headers.

#include "gpt-header.h"

#include <cstdio>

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

} // namespace legacy_gpt
