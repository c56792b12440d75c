/*
 * Formats messages and tensor shapes, computes tensor sizes with overflow detection, and ends the
 * process with a message when an assertion fails.
 */
#include "llama-legacy-util.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace legacy_llama {

std::string llama_util_format(const char * fmt, ...) {
    va_list ap;
    va_list ap2;
    va_start(ap, fmt);
    // The measuring pass uses up ap, so the writing pass needs its own copy, taken beforehand.
    va_copy(ap2, ap);
    const int size = vsnprintf(nullptr, 0, fmt, ap);
    LLAMA_LEGACY_ASSERT(generation::v3, size >= 0 && size < INT_MAX);
    std::string buf((size_t) size, '\0');
    // The extra byte is for the terminating NUL, which lands on the string's own terminator.
    vsnprintf(&buf[0], (size_t) size + 1, fmt, ap2);
    va_end(ap2);
    va_end(ap);
    return buf;
}

std::string llama_format_tensor_shape(const std::vector<uint32_t> & ne) {
    char buf[256];
    // at() throws std::out_of_range for an empty shape. Extents 4096 and 32000 give " 4096 x
    // 32000".
    snprintf(buf, sizeof(buf), "%5u", ne.at(0));
    std::string out = buf;
    for (size_t i = 1; i < ne.size(); i++) {
        snprintf(buf, sizeof(buf), " x %5u", ne[i]);
        out += buf;
    }
    return out;
}

void assert_fail(generation gen, int line, const char * cond) {
    if (gen == generation::v2) {
        fprintf(stderr, "LLAMA_V2_ASSERT: %s:%d: %s\n", "./otherarch/llama_v2-util.h", line, cond);
    } else {
        fprintf(stderr, "LLAMA_V3_ASSERT: %s:%d: %s\n", "./otherarch/llama-util.h", line, cond);
    }
    fflush(stderr);
    abort();
}

bool checked_tensor_size(const std::vector<uint32_t> & ne, size_t type_size, int blck_size, size_t * out,
                         unsigned long long * lhs, unsigned long long * rhs) {
    // The division by blck_size comes after all products, so a size can be refused although its
    // quotient would fit. On failure out is not written.
    uint64_t size = type_size;
    for (uint32_t dim : ne) {
        uint64_t next;
        if (__builtin_mul_overflow(size, (uint64_t) dim, &next) || next > SIZE_MAX) {
            *lhs = size;
            *rhs = dim;
            return false;
        }
        size = next;
    }
    *out = (size_t) (size / (uint64_t) blck_size);
    return true;
}

} // namespace legacy_llama
