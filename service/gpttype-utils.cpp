// Small routines of the service: base64 decoding, substring replacement,
// wide-string conversion, the stopwatch, debug printers and the thread
// count of an evaluation.

#include "gpttype_adapter.h"

#include "common.h"

#include <chrono>
#include <codecvt>
#include <cstdio>
#include <iostream>
#include <locale>

namespace {

const std::string base64_chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool is_base64(unsigned char c) {
    return isalnum(c) || c == '+' || c == '/';
}

std::chrono::system_clock::time_point timer_stamp = std::chrono::system_clock::now();

} // namespace

std::vector<unsigned char> osrl_base64_decode(const std::string & encoded) {
    std::vector<unsigned char> out;
    unsigned char group[4];
    int n = 0;
    auto flush = [&](int count) {
        uint8_t c[4] = {0, 0, 0, 0};
        for (int i = 0; i < count; ++i) {
            c[i] = (uint8_t) base64_chars.find((char) group[i]);
        }
        const unsigned char bytes[3] = {
            (unsigned char) ((c[0] << 2) | (c[1] >> 4)),
            (unsigned char) (((c[1] & 15) << 4) | (c[2] >> 2)),
            (unsigned char) (((c[2] & 3) << 6) | c[3]),
        };
        out.insert(out.end(), bytes, bytes + (count == 4 ? 3 : count - 1));
    };
    for (const char ch : encoded) {
        // padding or any other character ends the data
        if (ch == '=' || !is_base64((unsigned char) ch)) {
            break;
        }
        group[n++] = (unsigned char) ch;
        if (n == 4) {
            flush(4);
            n = 0;
        }
    }
    if (n > 1) {
        flush(n);
    }
    return out;
}

void utreplace(std::string & text, const std::string & search, const std::string & replacement) {
    if (search.empty()) {
        return; // nothing to find, and nothing would ever end the loop
    }
    size_t pos = 0;
    while ((pos = text.find(search, pos)) != std::string::npos) {
        text.replace(pos, search.length(), replacement);
        pos += replacement.length();
    }
}

std::string convert_to_utf8(const std::wstring & text) {
    std::wstring_convert<std::codecvt_utf8<wchar_t>> converter;
    return converter.to_bytes(text);
}

std::wstring convert_to_wstring(const std::string & text) {
    std::wstring_convert<std::codecvt_utf8<wchar_t>> converter;
    return converter.from_bytes(text);
}

void timer_start() {
    timer_stamp = std::chrono::system_clock::now();
}

double timer_check() {
    const auto elapsed = std::chrono::system_clock::now() - timer_stamp;
    return (double) std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 1000.0;
}

void print_vec(std::vector<std::string> & vec) {
    std::cout << "[";
    for (size_t i = 0; i < vec.size(); ++i) {
        std::cout << (i ? "," : "") << vec[i];
    }
    std::cout << "]\n";
}

void print_tok_vec(std::vector<int> & vec) {
    std::cout << "[";
    for (size_t i = 0; i < vec.size(); ++i) {
        std::cout << (i ? "," : "") << vec[i];
    }
    std::cout << "]\n";
}

void print_tok_vec(std::vector<float> & vec) {
    std::cout << "[";
    for (size_t i = 0; i < vec.size() && i < 21; ++i) {
        std::cout << (i ? "," : "") << vec[i];
    }
    std::cout << "]\n";
}

int GetThreadsToUse(bool blas) {
    if (!blas) {
        return adapter_params->n_threads;
    }
    return ggml_cpu_has_gpublas() ? adapter_params->n_threads_batch : 1;
}
