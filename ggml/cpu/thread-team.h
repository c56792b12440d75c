#pragma once

// What every generation's executor keeps to for its team of threads: how
// many threads one computation runs on at the most, how the team starts and
// shrinks when the system refuses a thread, and how long a wait spins
// before it gives the processor up at each further look. The protocols
// differ by generation; these rules do not.

#include "thread-stacks.h"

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
// `thrd`), record i's thread running run(&records[i]) on a stack of
// `stacks`, until the system refuses one; returns how many started, the
// first ones. The team goes on with those: the threads that did not start
// leave their shares to them.
template <class Record> int start_threads(Record * records, int n, void * (*run)(void *), stack_lease & stacks) {
    stacks.reserve(n);
    int started = 0;
    while (started < n && stacks.start(&records[started].thrd, run, &records[started]) == 0) {
        started++;
    }
    return started;
}

// Starts the workers 1 to n_threads - 1 of a team whose worker 0 is the
// calling thread, and returns how many threads the team has. When the
// system refuses a thread, the team shrinks before the calling thread first
// arrives anywhere: the executor's waits no longer count the missing
// workers, and every thread splits the work by the smaller size. `shared`
// is the executor's state with its team size n_threads and the atomic
// n_active of the threads still to arrive.
template <class Record, class Shared>
int start_team(Record * workers, int n_threads, Shared & shared, void * (*run)(void *), stack_lease & stacks) {
    const int n_started = 1 + start_threads(workers + 1, n_threads - 1, run, stacks);
    if (n_started < n_threads) {
        shared.n_threads = n_started;
        shared.n_active.fetch_sub(n_threads - n_started);
    }
    return n_started;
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
