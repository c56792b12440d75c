#pragma once

// The built-in CLIP byte-pair merges text, generated at build time from the
// published list under third_party/clip.

#include "ggml.h"

#include <cstddef>

extern "C" {
GGML_API extern const unsigned char merges_utf8_c_str[];
extern const size_t merges_utf8_c_str_len; // bytes of the text
}
