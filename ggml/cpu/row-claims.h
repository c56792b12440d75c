#pragma once

// How every generation's matrix-vector product (one activation row in all)
// divides its weight rows on more than one thread: each thread takes a first
// chunk of rows of its own, then claims further chunks from a counter in
// the work buffer until none is left. Threads do not stream memory equally
// fast, and with fixed shares the slowest thread's share decides the node's
// time. A row's result does not depend on the thread or the chunk that
// computes it.
//
// The counter lies on the first cache line after the bytes the product
// itself uses of the work buffer: the plan's line per additional thread
// leaves it free. The INIT pass clears it (the thread of index 0) and the
// barrier that ends INIT publishes it.

#include <stddef.h>
#include <stdint.h>

namespace row_claims {

// The chunks shrink as the rows run out (guided scheduling): each task's
// first chunk is about half of an even share, and each chunk claimed after
// them holds 1/nth of the rows not yet in a chunk. The tasks that finish
// first then wait only for short last chunks, and the claims stay few.
// The first chunks are whole numbers of CHUNK_STEP rows, of row groups of
// every product kernel (6 and 8 rows), so that they are known before the
// kernel is; the later ones whole numbers of the running kernel's row group
// (`step`): the last chunks then take no longer than a group or two of rows
// (24 rows of a long row are tens of microseconds of a token's product on a
// busy memory bus, which the tasks done first would wait). Only the last
// chunk may be shorter.
constexpr int64_t CHUNK_STEP = 24;

// The chunks of n rows over nth tasks, in order: chunk c is rows start(c)
// .. end(c)-1 (empty past the last). The first nth chunks are found
// directly, the later ones by walking from the one last asked for, so a
// plan is asked for those in increasing order (a task's claims are).
class chunk_plan {
public:
    chunk_plan(int64_t n, int nth, int64_t step) : n_(n), nth_(nth), step_(step > 0 ? step : 1) {
        const int64_t half = (n + 2 * (int64_t) nth - 1) / (2 * (int64_t) nth);
        first_ = round_up(half, CHUNK_STEP);
        c_     = nth;
        at_    = min_n(first_ * nth);
    }

    int64_t start(int64_t c) {
        if (c < nth_) {
            return min_n(c * first_);
        }
        while (c_ < c && at_ < n_) {
            at_ = min_n(at_ + later_size(at_));
            c_++;
        }
        return at_;
    }

    int64_t end(int64_t c) {
        const int64_t r0 = start(c);
        return min_n(r0 + (c < nth_ ? first_ : later_size(r0)));
    }

private:
    static int64_t round_up(int64_t rows, int64_t step) {
        const int64_t steps = (rows + step - 1) / step;
        return (steps > 0 ? steps : 1) * step;
    }
    int64_t min_n(int64_t r) const { return r < n_ ? r : n_; }
    // the size of a later chunk that starts at row r0
    int64_t later_size(int64_t r0) const { return round_up((n_ - r0) / nth_, step_); }

    const int64_t n_;
    const int     nth_;
    const int64_t step_;
    int64_t       first_;
    int64_t       c_;  // the later chunk whose start is at_
    int64_t       at_;
};

// The counter behind `used` bytes of a work buffer, or null where the
// buffer has no such line (the threads then take fixed shares).
inline int64_t * counter(void * wdata, size_t wsize, size_t used) {
    if (wdata == nullptr) {
        return nullptr;
    }
    const uintptr_t start = (uintptr_t) wdata;
    const uintptr_t at    = (start + used + 63) & ~(uintptr_t) 63;
    return at + sizeof(int64_t) <= start + wsize ? (int64_t *) at : nullptr;
}

inline void reset(int64_t * counter) {
    __atomic_store_n(counter, 0, __ATOMIC_RELAXED);
}

// Rows r0 .. r1-1 of task ith's first chunk (r0 == r1: it has none), known
// before the counter is read: the task may fetch them while it waits for
// the product's other inputs.
inline void first_chunk(int64_t n, int ith, int nth, int64_t * r0, int64_t * r1) {
    chunk_plan plan(n, nth, CHUNK_STEP);
    *r0 = plan.start(ith);
    *r1 = plan.end(ith);
}

// The chunks of n rows that task ith of nth takes, the later ones whole
// numbers of `step` rows: chunk ith first, without touching the counter
// (the tasks do not all meet on its cache line at the start), then the next
// unclaimed ones; false when it took none. For a kernel that fetches ahead
// the rows it runs next, the task claims its next chunk only before the
// current chunk's last `tail` rows (so a chunk stays free for an idle task
// as long as it can), and rows(r0, r1, a0, a1) runs rows r0 .. r1-1 knowing
// that a0 .. a1-1 (at most `tail` rows; a0 == a1: none) follow on this task
// (with tail 0 each chunk's second run is empty).
template <class Rows>
bool each_chunk_ahead(int64_t * counter, int64_t n, int ith, int nth, int64_t step, int64_t tail, Rows rows) {
    chunk_plan plan(n, nth, step);
    bool any = false;
    for (int64_t c = ith; plan.start(c) < n;) {
        const int64_t r0    = plan.start(c);
        const int64_t r1    = plan.end(c);
        const int64_t split = r1 - r0 > tail ? r1 - tail : r0;
        if (split > r0) {
            rows(r0, split, split, r1);
        }
        const int64_t next = nth + __atomic_fetch_add(counter, 1, __ATOMIC_RELAXED);
        const int64_t a0   = plan.start(next);
        const int64_t a1   = plan.end(next);
        rows(split, r1, a0, a1 < a0 + tail ? a1 : a0 + tail);
        c   = next;
        any = true;
    }
    return any;
}

} // namespace row_claims
