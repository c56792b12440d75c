#pragma once

// The assertion of the second- and first-generation tensor libraries: one
// line on standard error, then abort, without a backtrace (these copies
// never printed one). The templated cores write their conditions with
// V1V2_ and v1v2_ names; the report prints them under the generation's
// prefixes, so the texts read as that generation's.

namespace v1v2 {

// Prints "<upper>ASSERT: <source>:<line>: <cond>\n" with every V1V2_ and
// v1v2_ identifier prefix of cond replaced by upper and lower.
[[noreturn]] void assert_fail(const char * upper, const char * lower, const char * source, int line,
                              const char * cond);

} // namespace v1v2

// In a template over a generation policy G (G::assert_fail).
#define V1V2_ASSERT(x)                        \
    do {                                        \
        if (!(x)) {                             \
            G::assert_fail(__LINE__, #x);       \
        }                                       \
    } while (0)
