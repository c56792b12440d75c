// Small routines of the service: substring replacement, wide-string
// conversion, the stopwatch, debug printers and the thread count of an
// evaluation.

#include "gpttype_adapter.h"

#include "common.h"

#include <chrono>
#include <codecvt>
#include <cstdio>
#include <iostream>
#include <locale>

namespace {

// One stopwatch for the whole process: a second timer_start discards the first start time. Before
// any timer_start, timer_check counts from program start-up.
std::chrono::system_clock::time_point timer_stamp = std::chrono::system_clock::now();

} // namespace

void utreplace(std::string & text, const std::string & search, const std::string & replacement) {
    if (search.empty()) {
        return; // nothing to find, and nothing would ever end the loop
    }
    size_t pos = 0;
    while ((pos = text.find(search, pos)) != std::string::npos) {
        text.replace(pos, search.length(), replacement);
        // Continues behind the inserted text, so a replacement that contains the search string is
        // not replaced again. Turning a into aa in ba gives baa and ends.
        pos += replacement.length();
    }
}

// Throws std::range_error for text that cannot be converted, as does convert_to_wstring; callers
// have to expect it.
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
    // Whole milliseconds are counted before the division, so 1999.6 ms reads as 1.999 seconds.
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
    // Unlike the integer version, this stops after 21 values, which keeps long vectors readable.
    for (size_t i = 0; i < vec.size() && i < 21; ++i) {
        std::cout << (i ? "," : "") << vec[i];
    }
    std::cout << "]\n";
}

// Needs a parameter record, so a load must have come first. For a batch evaluation, the batch
// thread count applies only if the build has GPU BLAS; otherwise one thread is used.
int GetThreadsToUse(bool blas) {
    if (!blas) {
        return adapter_params->n_threads;
    }
    return ggml_cpu_has_gpublas() ? adapter_params->n_threads_batch : 1;
}
