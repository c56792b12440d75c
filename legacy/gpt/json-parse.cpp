// json_parse: the flat JSON reader of the GPT-2 encoder files.

#include "json-parse.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <utility>

namespace {

// The decimal conversion of a value: leading white space and a sign are
// accepted, trailing bytes ignored; false without digits or out of range.
bool to_int32(const std::string & text, int32_t & out) {
    const char * begin = text.c_str();
    char * end = nullptr;
    errno = 0;
    const long v = strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) {
        return false;
    }
    out = static_cast<int32_t>(v);
    return true;
}

// Copies the quoted string that starts at text[i] (just after its opening
// quote) into out, up to its closing quote; a backslash keeps the byte after
// it from closing the string. Returns the index after the closing quote, or
// npos when the text ends first.
size_t read_quoted(const std::string & text, size_t i, std::string & out) {
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            return i + 1;
        }
        if (c == '\\' && i + 1 < text.size()) {
            out += c;
            out += text[i + 1];
            i += 2;
            continue;
        }
        out += c;
        ++i;
    }
    return std::string::npos;
}

size_t skip_spaces(const std::string & text, size_t i) {
    while (i < text.size() && text[i] == ' ') {
        ++i;
    }
    return i;
}

void store(std::map<std::string, int32_t> & result, std::string key, const std::string & value) {
    // each escape replaced everywhere, one after the other
    static const char * const escapes[][2] = {{"\\u0120", " "}, {"\\u010a", "\n"}, {"\\\"", "\""}};
    for (const auto & e : escapes) {
        const std::string from = e[0], to = e[1];
        for (size_t pos = key.find(from); pos != std::string::npos; pos = key.find(from, pos + to.size())) {
            key.replace(pos, from.size(), to);
        }
    }
    int32_t & slot = result[key];
    int32_t v = 0;
    if (to_int32(value, v)) {
        slot = v;
    }
}

} // namespace

std::map<std::string, int32_t> legacy_gpt::json_parse_text(const std::string & text) {
    std::map<std::string, int32_t> result;
    if (text.empty() || text[0] != '{') {
        return result;
    }
    const size_t npos = std::string::npos;
    size_t i = 1;
    for (;;) {
        i = text.find('"', i);
        if (i == npos) {
            break;
        }
        std::string key;
        i = read_quoted(text, i + 1, key);
        if (i == npos) {
            break;
        }
        // The byte between the spaces is meant to be the colon; it is
        // skipped whatever it is.
        i = skip_spaces(text, i);
        if (i >= text.size()) {
            break;
        }
        i = skip_spaces(text, i + 1);
        if (i >= text.size()) {
            break;
        }
        std::string value;
        if (text[i] == '"') {
            i = read_quoted(text, i + 1, value);
            if (i == npos) {
                break;
            }
        } else {
            const size_t end = text.find_first_of(",}", i);
            if (end == npos) {
                break; // a bare value the text cuts short
            }
            value.assign(text, i, end - i);
            i = end + 1;
        }
        store(result, std::move(key), value);
    }
    return result;
}

std::map<std::string, int32_t> json_parse(const std::string & fname) {
    std::ifstream file(fname, std::ios::binary);
    if (!file) {
        // A library call must not end its host: the caller sees no entries.
        fprintf(stderr, "Failed to open %s\n", fname.c_str());
        return {};
    }
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return legacy_gpt::json_parse_text(text);
}
