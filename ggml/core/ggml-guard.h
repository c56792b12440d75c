#pragma once

// The C boundary of the library's C++ insides: an exported function runs
// its body through ggml_guard, so that what the body throws (a failed
// allocation of a caller- or file-sized buffer above all) becomes the
// function's own failure result, after `report` has been given the text
// of what was thrown. Nothing thrown leaves through the C interface.

#include <cstdio>
#include <exception>
#include <type_traits>

namespace ggml_guard_detail {

// A report that fails in turn (a logger out of memory) is dropped.
template <typename Report> void tell(Report & report, const char * what) noexcept {
    try {
        report(what);
    } catch (...) {
    }
}

}  // namespace ggml_guard_detail

// `report` is called as report(const char * what); for a void function
// `fallback` is omitted.
template <typename Report, typename Body>
auto ggml_guard(Report && report, Body && body) noexcept -> decltype(body()) {
    using R = decltype(body());
    static_assert(std::is_void<R>::value, "a function with a result names its fallback");
    try {
        body();
    } catch (const std::exception & e) {
        ggml_guard_detail::tell(report, e.what());
    } catch (...) {
        ggml_guard_detail::tell(report, "unknown exception");
    }
}

template <typename R, typename Report, typename Body>
R ggml_guard(R fallback, Report && report, Body && body) noexcept {
    try {
        return body();
    } catch (const std::exception & e) {
        ggml_guard_detail::tell(report, e.what());
    } catch (...) {
        ggml_guard_detail::tell(report, "unknown exception");
    }
    return fallback;
}

// The report of the exports that print their failures on standard error:
// the function's name and what it threw.
inline auto ggml_guard_to_stderr(const char * function) {
    return [function](const char * what) { fprintf(stderr, "%s: %s\n", function, what); };
}
