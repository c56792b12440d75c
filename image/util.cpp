// Holds the process-wide logging state and the small text, path and type-name helpers built around
// it. Messages leave by two separate routes: log_message and pretty_progress write to standard
// output under the control of the level and quiet settings, while log_printf formats a line into a
// shared buffer and hands it to the registered callback, whatever the level. The string and path
// helpers keep no state and return new values, except replace_all_chars, which edits its argument.
// The C entry points at the end set the callback and report on the system and the tensor types.
#define SD_SOURCE SD_SOURCE_PREFIX "util"
#include "ggml-guard.h"
#include "util.h"

#include "cpu-count.h"

#include <codecvt>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <locale>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

void * sd_log_cb_data = nullptr;

namespace SD_NS {

static int         g_log_level = 0;
static bool        g_quiet     = false;
static sd_log_cb_t g_log_cb    = nullptr;
// Overwritten by the next log_printf, so a callback that wants to keep the text must copy it.
static char        g_log_line[1024];
static char        g_system_info[1024];

void set_sd_log_level(int level) {
    g_log_level = level;
}

bool get_sd_log_level() {
    // Negative levels also count as true, although log_message prints nothing for them.
    return g_log_level != 0;
}

void set_sd_quiet(bool quiet) {
    g_quiet = quiet;
}

void log_message(const char * fmt, ...) {
    if (g_log_level <= 0) {
        return;
    }
    va_list args;
    va_start(args, fmt);
    // The leading line break also moves the message off a progress bar, which leaves the cursor on
    // its own line.
    fputs("\n", stdout);
    vfprintf(stdout, fmt, args);
    va_end(args);
    fflush(stdout);
}

// Redraws one line by returning the carriage, and ends it only when step reaches steps. Step 0
// draws nothing.
void pretty_progress(int step, int steps, float seconds) {
    if (step == 0 || g_log_level < 0 || g_quiet) {
        return;
    }
    // The bar has 50 cells. Step 5 of 20 gives 12.5, cut to 12: twelve '=' signs, then '>', then
    // blanks. At the last step pos is 50, beyond every cell, so the bar is full.
    const int pos = (int) (step * 50.0f / steps);
    std::string bar = "  |";
    for (int i = 0; i < 50; i++) {
        if (pos < i) {
            bar += " ";
        } else if (pos == i && i != 49) {
            bar += ">";
        } else {
            bar += "=";
        }
    }
    bar += "|";
    // Slow steps are shown as seconds per iteration and the others as the inverse: 0.25 s becomes
    // 4.00it/s. Zero is kept as it is to avoid dividing by it.
    if (seconds > 1.0f) {
        printf("\r%s %i/%i - %.2fs/it", bar.c_str(), step, steps, seconds);
    } else {
        if (seconds != 0.0f) {
            seconds = 1.0f / seconds;
        }
        printf("\r%s %i/%i - %.2fit/s", bar.c_str(), step, steps, seconds);
    }
    fflush(stdout);
    if (step == steps) {
        printf("\n");
    }
}

void log_printf(sd_log_level_t level, const char * file, int line, const char * fmt, ...) {
    // Only the part after the last slash is shown; a backslash is tried when the path has no
    // forward slash.
    const char * name = strrchr(file, '/');
    if (name == nullptr) {
        name = strrchr(file, '\\');
    }
    name = name != nullptr ? name + 1 : file;

    const char * label = "DEBUG";
    switch (level) {
        case SD_LOG_INFO:  label = "INFO "; break;
        case SD_LOG_WARN:  label = "WARN "; break;
        case SD_LOG_ERROR: label = "ERROR"; break;
        default: break;
    }
    const int prefix = snprintf(g_log_line, sizeof(g_log_line), "[%s] %s:%-4d - ", label, name, line);
    // snprintf returns the length it wanted, not what it wrote, so this test keeps the offset
    // inside the buffer. If the prefix alone does not fit, the message is left out.
    if (prefix >= 0 && (size_t) prefix < sizeof(g_log_line)) {
        va_list args;
        va_start(args, fmt);
        vsnprintf(g_log_line + prefix, sizeof(g_log_line) - prefix, fmt, args);
        va_end(args);
        // A message that fills the buffer is cut and loses its newline, since no room is left for
        // it.
        strncat(g_log_line, "\n", sizeof(g_log_line) - strlen(g_log_line) - 1);
    }
    if (g_log_cb != nullptr) {
        g_log_cb(level, g_log_line, sd_log_cb_data);
    }
}

bool ends_with(const std::string & s, const std::string & suffix) {
    // Without this test the subtraction below would wrap around for a short s. An empty suffix
    // matches any string.
    if (s.size() < suffix.size()) {
        return false;
    }
    return s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool starts_with(const std::string & s, const std::string & prefix) {
    return s.find(prefix) == 0;
}

void replace_all_chars(std::string & s, char from, char to) {
    for (char & c : s) {
        if (c == from) {
            c = to;
        }
    }
}

std::string format(const char * fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list measure;
    // Measuring uses up a va_list, so the first pass runs on a copy and args stays fresh for the
    // second.
    va_copy(measure, args);
    const int n = vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    std::string out;
    // n leaves out the terminating zero, hence the extra byte in the buffer. An empty result and a
    // formatting error both return an empty string.
    if (n > 0) {
        std::vector<char> buf((size_t) n + 1);
        vsnprintf(buf.data(), buf.size(), fmt, args);
        out.assign(buf.data(), (size_t) n);
    }
    va_end(args);
    return out;
}

bool file_exists(const std::string & path) {
    struct stat st;
    // stat follows symbolic links, so a link to a regular file counts; a path that cannot be read
    // gives false.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const std::string & path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string get_full_path(const std::string & dir, const std::string & name) {
    DIR * d = opendir(dir.c_str());
    if (d == nullptr) {
        return "";
    }
    std::string found;
    while (struct dirent * entry = readdir(d)) {
        if (strcasecmp(entry->d_name, name.c_str()) == 0) {
            // Copied before closedir, because the entry belongs to the directory stream.
            found = dir + "/" + entry->d_name;
            break;
        }
    }
    closedir(d);
    return found;
}

std::string path_join(const std::string & a, const std::string & b) {
    if (a.empty()) {
        return b;
    }
    if (b.empty()) {
        return a;
    }
    // A separator is added only when a does not end in one: "x" and "y" give "x/y", as do "x/" and
    // "y". A leading slash of b is not removed.
    if (a.back() == '/' || a.back() == '\\') {
        return a + b;
    }
    return a + "/" + b;
}

// isspace of the character as a signed char: bytes from 0x80 up are negative
// and never white space.
static bool is_space_char(char c) {
    return c >= 0 && isspace((unsigned char) c);
}

std::string ltrim(const std::string & s) {
    size_t i = 0;
    while (i < s.size() && is_space_char(s[i])) {
        i++;
    }
    return s.substr(i);
}

std::string rtrim(const std::string & s) {
    size_t n = s.size();
    // The n > 0 test comes first, so a string of nothing but white space stops at 0 and gives an
    // empty result.
    while (n > 0 && is_space_char(s[n - 1])) {
        n--;
    }
    return s.substr(0, n);
}

std::string trim(const std::string & s) {
    return rtrim(ltrim(s));
}

// The standard converters raise the range errors the callers expect; they
// are deprecated but still part of C++17.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::u32string utf8_to_utf32(const std::string & utf8) {
    std::wstring_convert<std::codecvt_utf8<char32_t>, char32_t> converter;
    return converter.from_bytes(utf8);
}

std::string utf32_to_utf8(const std::u32string & utf32) {
    // No fallback string is given to the converter, so a value it cannot encode raises
    // std::range_error here too.
    std::wstring_convert<std::codecvt_utf8<char32_t>, char32_t> converter;
    return converter.to_bytes(utf32);
}
#pragma GCC diagnostic pop

std::u32string unicode_value_to_utf32(int unicode) {
    return std::u32string(1, (char32_t) unicode);
}

int type_from_name(const std::string & name) {
    if (name == "keep") {
        return GGML_TYPE_COUNT;
    }
    for (int t = 0; t < GGML_TYPE_COUNT; t++) {
        // The comparison is exact, case included.
        if (name == ggml_type_name((ggml_type) t)) {
            return t;
        }
    }
    return -1;
}

ggml_type row_weight_type(ggml_type wtype, int64_t row_length) {
    // A quantized row must consist of whole blocks. With q8_0 and its blocks of 32, a row of 320
    // keeps the type, while a row of 100 leaves a remainder of 4 and falls back to F16. Types that
    // are not quantized pass through unchanged.
    return ggml_is_quantized(wtype) && row_length % ggml_blck_size(wtype) != 0 ? GGML_TYPE_F16 : wtype;
}

} // namespace SD_NS

using namespace SD_NS;

void sd_set_log_callback(sd_log_cb_t sd_log_cb, void * data) {
    g_log_cb       = sd_log_cb;
    sd_log_cb_data = data;
}

const char * sd_get_system_info(void) {
    return ggml_guard("", ggml_guard_to_stderr(__func__), [&]() -> const char * {
        std::string text = "System Info: \n";
        const struct {
            const char * name;
            int (*query)(void);
        } flags[] = {
            { "BLAS", ggml_cpu_has_blas },           { "SSE3", ggml_cpu_has_sse3 },
            { "AVX", ggml_cpu_has_avx },             { "AVX2", ggml_cpu_has_avx2 },
            { "AVX512", ggml_cpu_has_avx512 },       { "AVX512_VBMI", ggml_cpu_has_avx512_vbmi },
            { "AVX512_VNNI", ggml_cpu_has_avx512_vnni }, { "FMA", ggml_cpu_has_fma },
            { "NEON", ggml_cpu_has_neon },           { "ARM_FMA", ggml_cpu_has_arm_fma },
            { "F16C", ggml_cpu_has_f16c },           { "FP16_VA", ggml_cpu_has_fp16_va },
            { "WASM_SIMD", ggml_cpu_has_wasm_simd }, { "VSX", ggml_cpu_has_vsx },
        };
        for (const auto & flag : flags) {
            text += format("    %s = %d\n", flag.name, flag.query());
        }
        // text ends with this call, so the result is copied to static storage that the returned
        // pointer can refer to. A longer text would be cut to the buffer, and a later call
        // rewrites it.
        snprintf(g_system_info, sizeof(g_system_info), "%s", text.c_str());
        return g_system_info;
    });
}

int32_t sd_get_num_physical_cores(void) {
    return ggml_guard((int32_t) 1, ggml_guard_to_stderr(__func__), [&]() -> int32_t {
        return LLAMA_NS::get_num_physical_cores();
    });
}

const char * sd_type_name(int type) {
    // An out-of-range value from the host must not index the type table.
    if (type < 0 || type >= GGML_TYPE_COUNT) {
        return "unknown";
    }
    return ggml_type_name((enum ggml_type) type);
}
