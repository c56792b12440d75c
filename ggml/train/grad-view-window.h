#pragma once

// The window of a view (its byte offset and strides nb1 to nb3) is given in
// bytes of the viewed tensor's elements, while that tensor's gradient may
// hold elements of another size. Every generation's backward pass restates
// the window in the gradient's bytes before it accumulates into it.

#include <stddef.h>

namespace grad_view {

struct window {
    size_t offset;
    size_t nb1, nb2, nb3;
};

// Whether every value of the window is a whole number of n0-byte elements.
inline bool whole(const window & w, size_t n0) {
    return w.offset % n0 == 0 && w.nb1 % n0 == 0 && w.nb2 % n0 == 0 && w.nb3 % n0 == 0;
}

// The window counted in ng-byte elements instead of n0-byte ones.
inline window restate(const window & w, size_t n0, size_t ng) {
    return { (w.offset / n0) * ng, (w.nb1 / n0) * ng, (w.nb2 / n0) * ng, (w.nb3 / n0) * ng };
}

} // namespace grad_view
