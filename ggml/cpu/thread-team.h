#pragma once

// What every generation's executor keeps to for its team of threads: how
// many threads one computation runs on at the most, and how long a wait
// spins before it gives the processor up at each further look. The
// protocols differ by generation; these two rules do not.

#include <pthread.h>
#include <sched.h>

#include <immintrin.h>

namespace thread_team {

// A larger request only adds threads that wait for a share (results do not
// depend on the count) and a stack each.
constexpr int MAX_THREADS = 512;

inline int capped(int n_threads) {
    return n_threads < MAX_THREADS ? n_threads : MAX_THREADS;
}

// Starts a thread for each of the n records (each with its handle in
// `thrd`), record i's thread running run(&records[i]), until the system
// refuses one; returns how many started, the first ones. The team goes on
// with those: the threads that did not start leave their shares to them.
template <class Record> int start_threads(Record * records, int n, void * (*run)(void *)) {
    int started = 0;
    while (started < n && pthread_create(&records[started].thrd, nullptr, run, &records[started]) == 0) {
        started++;
    }
    return started;
}

// Checks of one wait before each further check yields: a wake-up across
// processors takes about a microsecond, or some tens when a virtual
// processor was idle, and a wait that outlasts that is waiting for a thread
// that has no processor (a team larger than the free processors), which
// then needs the time slices this one would spin away.
constexpr int SPINS_BEFORE_YIELD = 1 << 12;

// One wait of an executor whose waits spin: `step` before each look.
struct patient_spin {
    int checks = 0;

    // With `pause`, the processor's pause hint between the spinning looks.
    void step(bool pause) {
        if (++checks > SPINS_BEFORE_YIELD) {
            sched_yield();
        } else if (pause) {
            _mm_pause();
        }
    }
};

} // namespace thread_team
