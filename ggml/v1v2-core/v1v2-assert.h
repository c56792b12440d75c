#pragma once

// The assertion of the second- and first-generation tensor libraries: one
// line on standard error, then abort, without a backtrace (these copies
// never printed one). The templated cores write their conditions with
// LEGACY_ and legacy_ names; the report prints them under the generation's
// prefixes, so the texts read as that generation's.

namespace legacy {

// Prints "<upper>ASSERT: <source>:<line>: <cond>\n" with every LEGACY_ and
// legacy_ identifier prefix of cond replaced by upper and lower.
[[noreturn]] void assert_fail(const char * upper, const char * lower, const char * source, int line,
                              const char * cond);

} // namespace legacy

// In a template over a generation policy G (G::assert_fail).
#define LEGACY_ASSERT(x)                        \
    do {                                        \
        if (!(x)) {                             \
            G::assert_fail(__LINE__, #x);       \
        }                                       \
    } while (0)
