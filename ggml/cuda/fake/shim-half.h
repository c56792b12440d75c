#pragma once

// Half precision for the CPU kernel shim and the fake cuBLAS: IEEE binary16
// stored in 16 bits, widened exactly and narrowed with round-to-nearest-even
// (F16C). Arithmetic on half values computes the exact single-precision
// result of the widened operands and rounds it once, which for addition
// and multiplication is the device's correctly rounded half result.

#include <immintrin.h>

#include <cstdint>

struct __half {
    uint16_t bits;

    __half() = default;
    __half(float f) : bits((uint16_t) _cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT)) {}
    operator float() const { return _cvtsh_ss(bits); }
};

struct alignas(4) __half2 {
    __half x, y;
};

using half = __half;
using half2 = __half2;

inline __half __float2half(float f) { return __half(f); }
inline __half __float2half_rn(float f) { return __half(f); }
inline float __half2float(__half h) { return (float) h; }
inline __half2 __floats2half2_rn(float a, float b) { return { __half(a), __half(b) }; }
inline __half2 __float2half2_rn(float a) { return { __half(a), __half(a) }; }
inline __half2 __halves2half2(__half a, __half b) { return { a, b }; }
inline __half2 make_half2(__half a, __half b) { return { a, b }; }
inline __half __low2half(__half2 h) { return h.x; }
inline __half __high2half(__half2 h) { return h.y; }
inline float __low2float(__half2 h) { return (float) h.x; }
inline float __high2float(__half2 h) { return (float) h.y; }

inline __half operator+(__half a, __half b) { return __half((float) a + (float) b); }
inline __half operator-(__half a, __half b) { return __half((float) a - (float) b); }
inline __half operator*(__half a, __half b) { return __half((float) a * (float) b); }
inline __half operator/(__half a, __half b) { return __half((float) a / (float) b); }
inline __half & operator+=(__half & a, __half b) { return a = a + b; }
inline __half & operator*=(__half & a, __half b) { return a = a * b; }

inline __half __hadd(__half a, __half b) { return a + b; }
inline __half __hmul(__half a, __half b) { return a * b; }
inline __half2 __hadd2(__half2 a, __half2 b) { return { a.x + b.x, a.y + b.y }; }
inline __half2 __hmul2(__half2 a, __half2 b) { return { a.x * b.x, a.y * b.y }; }
inline __half2 operator+(__half2 a, __half2 b) { return __hadd2(a, b); }
inline __half2 operator*(__half2 a, __half2 b) { return __hmul2(a, b); }
inline __half2 & operator+=(__half2 & a, __half2 b) { return a = a + b; }
