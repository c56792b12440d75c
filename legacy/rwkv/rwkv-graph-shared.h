#pragma once

// What the graphs of both generations share: the layout of the recurrent
// state (five parts per layer, the last a running maximum that starts far
// below any value) and the row kernels of the element-wise operations the
// tensor libraries lack, which both map as custom operations.

#include <stddef.h>

namespace lantern_rwkv {

constexpr size_t RWKV_STATE_PARTS = 5;
constexpr float RWKV_STATE_MAX_INIT = -1e30f;

void rwkv_exp_impl(int n, float * dst, const float * src);
void rwkv_1_minus_x_impl(int n, float * dst, const float * src);
void rwkv_sigmoid_impl(int n, float * dst, const float * src);
// The larger of a and b; when one is NaN, the other.
void rwkv_max_impl(int n, float * dst, const float * a, const float * b);

}  // namespace lantern_rwkv
