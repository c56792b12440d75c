#pragma once

// What both legacy LLaMA generations share around their containers: the
// formatted error texts, the shape printout, overflow-checked tensor sizes
// and the generation's assertion report.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#define LLAMA_LEGACY_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))

namespace legacy_llama {

enum class generation { v2, v3 };

// A new string holding the formatted text.
std::string llama_util_format(const char * fmt, ...) LLAMA_LEGACY_FORMAT(1, 2);

// "%5u" for the first extent, " x %5u" for each further one.
std::string llama_format_tensor_shape(const std::vector<uint32_t> & ne);

// Prints "LLAMA_V2_ASSERT: ..." or "LLAMA_V3_ASSERT: ..." with the
// generation's source name, line and condition, then aborts.
[[noreturn]] void assert_fail(generation gen, int line, const char * cond);

#define LLAMA_LEGACY_ASSERT(gen, x)                               \
    do {                                                          \
        if (!(x)) {                                               \
            ::legacy_llama::assert_fail((gen), __LINE__, #x);     \
        }                                                         \
    } while (0)

// type_size x prod(ne) / blck_size with every product checked in 64 bits;
// an overflow gives false and the failing pair (running product, extent).
bool checked_tensor_size(const std::vector<uint32_t> & ne, size_t type_size, int blck_size, size_t * out,
                         unsigned long long * lhs, unsigned long long * rhs);

} // namespace legacy_llama
