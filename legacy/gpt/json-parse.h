#pragma once

// A reader of flat JSON objects of string keys and integer values, as the
// GPT-2 encoder files are: nothing nested, no arrays, no literals.

#include "ggml.h"

#include <cstdint>
#include <map>
#include <string>

// Reads the file fname. Keys have "\u0120", "\u010a" and "\"" decoded (to a
// space, a line feed and a double quote) and every other escape kept as it
// is written; values are decimal 32-bit integers, and a value that does not
// convert leaves its key at 0 (or at the value it had). A text that does
// not start with "{" gives the empty map; a file that cannot be opened
// gives the empty map after a message on standard error. Never reads past
// the end of the text; a pair that the text cuts short is not stored.
GGML_API std::map<std::string, int32_t> json_parse(const std::string & fname);

namespace legacy_gpt {

// The same scan over a text already in memory.
std::map<std::string, int32_t> json_parse_text(const std::string & text);

} // namespace legacy_gpt
