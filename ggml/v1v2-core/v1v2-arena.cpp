// The non-template helpers of the arena.

#include "v1v2-arena.h"

namespace v1v2 {

int32_t trunc_to_i32(float v) {
    if (!(v == v)) {
        return 0;
    }
    if (v >= 2147483647.0f) {
        return INT32_MAX;
    }
    if (v <= -2147483648.0f) {
        return INT32_MIN;
    }
    return (int32_t) v;
}

} // namespace v1v2
