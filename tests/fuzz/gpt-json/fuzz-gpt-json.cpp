// Fuzz target of the GPT-family flat JSON reader: the input is the file's
// text. The file is read through the path as a loader would, and must give
// the same entries as the scan of the same bytes in memory and as the scan of
// an exact-size copy (where a read past the end is seen). A reader that
// stored nothing counts as a refusal.
//
// Built as a libFuzzer target with clang and, with any compiler, into the
// corpus replay driver.

#include "json-parse.h"

#include "fuzz-input.h"

#include <stdint.h>

#include <map>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    const std::map<std::string, int32_t> from_file = json_parse(fuzz_input_path(data, size));
    const std::map<std::string, int32_t> from_text = legacy_gpt::json_parse_text(text);
    FUZZ_CHECK(from_file == from_text);
    FUZZ_CHECK(from_text.empty() || text[0] == '{');
    return fuzz_verdict(!from_text.empty());
}
