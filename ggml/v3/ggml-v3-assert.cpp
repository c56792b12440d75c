// The assertion report of the shared sources in their v3 build: the
// condition text as written there, with each ggml_, GGML_, gguf_ and GGUF_ name
// printed as its v3 twin, the rule every v3 name follows.

#include "ggml-v3-impl.h"

#include <ctype.h>
#include <string>

namespace ggml_v3 {

static bool ident_char(char c) {
    return isalnum((unsigned char) c) || c == '_';
}

[[noreturn]] void assert_fail_renamed(const char * file, int line, const char * cond) {
    static const struct { const char * current, * v3; } prefixes[] = {
        { "ggml_", "ggml_v3_" }, { "GGML_", "GGML_V3_" }, { "gguf_", "gguf_v3_" }, { "GGUF_", "GGUF_V3_" },
    };
    std::string text;
    for (const char * p = cond; *p != '\0';) {
        bool renamed = false;
        if (p == cond || !ident_char(p[-1])) {
            for (const auto & pre : prefixes) {
                const size_t n = strlen(pre.current);
                if (strncmp(p, pre.current, n) == 0 && strncmp(p, pre.v3, strlen(pre.v3)) != 0) {
                    text += pre.v3;
                    p += n;
                    renamed = true;
                    break;
                }
            }
        }
        if (!renamed) {
            text += *p++;
        }
    }
    ggml_v3_assert_fail("GGML_V3_ASSERT", file, line, text.c_str());
}

} // namespace ggml_v3
