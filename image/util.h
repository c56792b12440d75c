#pragma once

// The image stack's logger and progress bar, string and path helpers, and
// UTF-8 / UTF-32 conversion.

#include "sd-impl.h"
#include "stable-diffusion.h"

#include <string>

namespace SD_NS {

// Negative: quiet; 0: progress bars only; positive: every message.
void set_sd_log_level(int level);
// True when the level is not 0 (a truth value, not the level).
bool get_sd_log_level();
void set_sd_quiet(bool quiet);

// Writes "\n" and the message to standard output and flushes, only while the
// log level is above 0; messages therefore carry no trailing newline.
void log_message(const char * fmt, ...) SD_ATTRIBUTE_FORMAT(1, 2);
void pretty_progress(int step, int steps, float seconds);
// Formats one line for the callback of sd_set_log_callback.
void log_printf(sd_log_level_t level, const char * file, int line, const char * fmt, ...)
    SD_ATTRIBUTE_FORMAT(4, 5);

bool ends_with(const std::string & s, const std::string & suffix);
bool starts_with(const std::string & s, const std::string & prefix);
void replace_all_chars(std::string & s, char from, char to);
std::string format(const char * fmt, ...) SD_ATTRIBUTE_FORMAT(1, 2);

bool file_exists(const std::string & path);
bool is_directory(const std::string & path);
// dir + "/" + the first entry whose name equals name ignoring case, as the
// directory stores it; empty when nothing matches.
std::string get_full_path(const std::string & dir, const std::string & name);
std::string path_join(const std::string & a, const std::string & b);

std::string ltrim(const std::string & s);
std::string rtrim(const std::string & s);
std::string trim(const std::string & s);

// Malformed input raises std::range_error.
std::u32string utf8_to_utf32(const std::string & utf8);
std::string utf32_to_utf8(const std::u32string & utf32);
std::u32string unicode_value_to_utf32(int unicode);

// The weight type of a type name ("f32", "q8_0", ...; "keep" for each
// tensor's own type, GGML_TYPE_COUNT), or -1 for an unknown name.
int type_from_name(const std::string & name);

} // namespace SD_NS
