// The assertion report of the first- and second-generation tensor libraries.

#include "v1v2-assert.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace v1v2 {

// Scans the condition text once from left to right, swapping the neutral prefixes only where an
// identifier begins, then writes one line to stderr and aborts.
static bool ident_char(char c) {
    return isalnum((unsigned char) c) || c == '_';
}

void assert_fail(const char * upper, const char * lower, const char * source, int line, const char * cond) {
    static const char k_upper[] = "V1V2_";
    static const char k_lower[] = "v1v2_";
    std::string text;
    for (const char * p = cond; *p != '\0';) {
        // The p == cond test comes first so that p[-1] is never read before the string. In
        // MY_V1V2_X the underscore ahead of V1V2_ makes start false, so that name is copied
        // unchanged.
        const bool start = p == cond || !ident_char(p[-1]);
        if (start && strncmp(p, k_upper, sizeof(k_upper) - 1) == 0) {
            text += upper;
            p += sizeof(k_upper) - 1;
        } else if (start && strncmp(p, k_lower, sizeof(k_lower) - 1) == 0) {
            text += lower;
            p += sizeof(k_lower) - 1;
        } else {
            text += *p++;
        }
    }
    std::string name(upper);
    name += "ASSERT";
    fprintf(stderr, "%s: %s:%d: %s\n", name.c_str(), source, line, text.c_str());
    fflush(stderr);
    abort();
}

} // namespace v1v2
