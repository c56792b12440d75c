// The current generation's threaded executor: graph plans and their
// computation (ggml_graph_plan, ggml_graph_compute).
//
// The calling thread and n_threads - 1 started threads walk the graph's nodes
// together. For every node with more than one task they meet at three
// barriers (before INIT, before COMPUTE, after COMPUTE) on three shared
// atomics; the thread that completes the first barrier runs the previous
// node's FINALIZE pass and every following single-task node by itself.
// Waiting is a spin, yielding the processor around MUL_MAT nodes, when a
// thread of the team shares the waiting thread's processor, and once a wait
// has outlasted any wake-up.

#include "compute.h"
#include "node-timing.h"
#include "thread-team.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace GGML_NS {

static const size_t CACHE_LINE_SIZE = 64;

// -- the workers

struct ggml_compute_state;

struct ggml_compute_state_shared {
    ggml_compute_state_shared(const struct ggml_cgraph * cgraph, const struct ggml_cplan * cplan,
                              struct ggml_compute_state * workers, int n_threads)
        : cgraph(cgraph), cplan(cplan), workers(workers), n_slots(n_threads), n_threads(n_threads) {}

    const struct ggml_cgraph * cgraph;
    const struct ggml_cplan  * cplan;

    // the per-thread records, one per requested thread
    struct ggml_compute_state * workers;
    const int n_slots;

    // Whether threads that share a processor move apart: only while the
    // team is smaller than the processors it may run on (a larger one
    // shares anyway).
    bool spread = false;

    int64_t perf_node_start_cycles  = 0;
    int64_t perf_node_start_time_us = 0;

    // The team's size: written by the calling thread before it first
    // arrives at a barrier (it shrinks when a worker cannot start), read by
    // the others only after that.
    int n_threads;

    // Raised by the first thread that sees the abort; releases the threads
    // waiting for the next node (no thread is inside a node when it is set).
    std::atomic<bool> aborted{false};

    // Every thread decrements the count at each barrier while the others
    // spin on the phase: each on a cache line of its own, so that arrivals
    // do not take the line the waiting threads read. The node index is
    // published with the phase and read with it.
    alignas(CACHE_LINE_SIZE) std::atomic<int> n_active{0}; // threads that have not reached the current barrier
    alignas(CACHE_LINE_SIZE) std::atomic<int> node_n{-1};  // node being worked on
    std::atomic<int> node_task{GGML_TASK_TYPE_FINALIZE};   // its current phase
    char pad[CACHE_LINE_SIZE - 2 * sizeof(std::atomic<int>)];
};

struct ggml_compute_state {
    pthread_t thrd;
    int ith;
    struct ggml_compute_state_shared * shared;
    enum ggml_status ec;

    // The processor the thread was last seen on (at its start and as it
    // waits), -1 before it starts; on a cache line of its own, written when
    // it changes.
    alignas(CACHE_LINE_SIZE) std::atomic<int> cpu;

    // Whether it has moved off a processor it shared: once per computation,
    // so that a team larger than the free processors does not chase them.
    bool moved;
};

// The first checks of a wait go without the pause hint: the other threads
// usually arrive within them, and the hint would only delay the response.
static const int SPINS_WITHOUT_PAUSE = 1 << 7;

// How often a spinning wait looks again for a team thread on its processor.
static const int CPU_RECHECK = 1 << 8;

// Records the processor the thread runs on as it waits; -1 when unknown.
static int note_processor(struct ggml_compute_state * self) {
    const int cpu = sched_getcpu();
    if (cpu >= 0 && self->cpu.load(std::memory_order_relaxed) != cpu) {
        self->cpu.store(cpu, std::memory_order_relaxed);
    }
    return cpu;
}

// The first other thread of the team last seen on processor cpu, or -1. A
// thread created for a computation often starts on its creator's processor
// and stays there for longer than a computation takes: the two then take
// turns on it, and a wait for the other can only end once this thread gives
// the processor up.
static int sharing_thread(const struct ggml_compute_state * self, int cpu) {
    const struct ggml_compute_state * team = self->shared->workers;
    for (int j = 0; cpu >= 0 && j < self->shared->n_slots; j++) {
        if (j != self->ith && team[j].cpu.load(std::memory_order_relaxed) == cpu) {
            return j;
        }
    }
    return -1;
}

// Moves the calling thread off the processor it shares: its affinity
// without the processors the team was last seen on, so that the scheduler
// places it on another one, then back to what it was, so that it stays as
// free (or as placed by NUMA) as before.
static void leave_processor(const struct ggml_compute_state * self) {
    cpu_set_t mask;
    if (pthread_getaffinity_np(pthread_self(), sizeof(mask), &mask) != 0) {
        return;
    }
    cpu_set_t elsewhere = mask;
    const struct ggml_compute_state * team = self->shared->workers;
    for (int j = 0; j < self->shared->n_slots; j++) {
        const int cpu = team[j].cpu.load(std::memory_order_relaxed);
        if (cpu >= 0 && cpu < CPU_SETSIZE) {
            CPU_CLR(cpu, &elsewhere);
        }
    }
    if (CPU_COUNT(&elsewhere) > 0 && pthread_setaffinity_np(pthread_self(), sizeof(elsewhere), &elsewhere) == 0) {
        pthread_setaffinity_np(pthread_self(), sizeof(mask), &mask);
    }
}

// One wait, checked in steps: a yield per check when the node in hand is a
// MUL_MAT (or none has been taken yet) or a team thread shares this
// thread's processor; otherwise a spin, with the pause hint after the first
// SPINS_WITHOUT_PAUSE checks, that turns into a yield per check after
// SPINS_BEFORE_YIELD. Of two team threads on one processor, the one with
// the higher index moves to another (the calling thread, index 0, never
// does).
struct spin_wait {
    struct ggml_compute_state * const self;
    const bool yield;
    bool shared_cpu = false;
    int checks = 0;

    spin_wait(struct ggml_compute_state * self, bool yield_always) : self(self), yield(yield_always) {}

    void step() {
        if (checks % CPU_RECHECK == 0) {
            int cpu = note_processor(self);
            int other = yield ? -1 : sharing_thread(self, cpu);
            if (other >= 0 && other < self->ith && self->shared->spread && !self->moved) {
                self->moved = true;
                leave_processor(self);
                cpu   = note_processor(self);
                other = sharing_thread(self, cpu);
            }
            shared_cpu = other >= 0;
        }
        checks++;
        if (yield || shared_cpu || checks > thread_team::SPINS_BEFORE_YIELD) {
            sched_yield();
        } else if (checks > SPINS_WITHOUT_PAUSE) {
            _mm_pause();
        }
    }
};

static bool yields_while_waiting(const struct ggml_cgraph * cgraph, int node_n) {
    return node_n < 0 || cgraph->nodes[node_n]->op == GGML_OP_MUL_MAT;
}

static void run_phase(struct ggml_compute_params * params, enum ggml_task_type phase, struct ggml_tensor * node) {
    if (node->op == GGML_OP_NONE || ggml_is_empty(node)) {
        return;
    }
    params->type = phase;
    ggml_compute_node(params, node);
}

static std::atomic<bool> node_timing{false};

void ggml_graph_set_node_timing(bool on) {
    node_timing.store(on, std::memory_order_relaxed);
}

// Charges the time since the shared start stamps to node (none: only the
// stamps are taken) and starts the next node's time. Only the coordinating
// thread calls it; the barriers order one coordinator after the other.
static void charge_node(struct ggml_compute_state_shared * shared, struct ggml_tensor * node) {
    const int64_t cycles = ggml_cycles();
    const int64_t us     = ggml_time_us();
    if (node != NULL) {
        node->perf_cycles += cycles - shared->perf_node_start_cycles;
        node->perf_time_us += us - shared->perf_node_start_time_us;
    }
    shared->perf_node_start_cycles  = cycles;
    shared->perf_node_start_time_us = us;
}

static bool abort_polled(const struct ggml_cplan * cplan) {
    return cplan->abort_callback != NULL && cplan->abort_callback(cplan->abort_callback_data);
}

// The FINALIZE pass of a node whose COMPUTE pass all threads have
// completed, on one thread.
static void finalize_node(struct ggml_compute_params * params, struct ggml_tensor * node, int n_threads) {
    if (ggml_op_has_finalize(node->op)) {
        params->ith = 0;
        params->nth = ggml_get_n_tasks(node, n_threads, n_threads);
        run_phase(params, GGML_TASK_TYPE_FINALIZE, node);
    }
}

// Completes one of the two inner barriers: the last thread to arrive resets
// the count and moves the phase from `from` to `to`; the others wait for it.
static void phase_barrier(struct ggml_compute_state * state, int n_threads, enum ggml_task_type from,
                          enum ggml_task_type to, bool yield) {
    struct ggml_compute_state_shared * shared = state->shared;
    if (shared->n_active.fetch_sub(1) == 1) {
        shared->n_active.store(n_threads);
        shared->node_task.store(to);
        return;
    }
    spin_wait wait(state, yield);
    while (shared->node_task.load() == from) {
        wait.step();
    }
}

static enum ggml_status ggml_graph_compute_worker(struct ggml_compute_state * state) {
    struct ggml_compute_state_shared * shared = state->shared;

    const struct ggml_cgraph * cgraph = shared->cgraph;
    const struct ggml_cplan  * cplan  = shared->cplan;

    // the plan's count: the team size may still shrink while workers start
    set_numa_thread_affinity(state->ith, cplan->n_threads);
    note_processor(state);

    int node_n     = -1;
    int task_phase = GGML_TASK_TYPE_FINALIZE;

    struct ggml_compute_params params = {
        /*.type  =*/ GGML_TASK_TYPE_INIT,
        /*.ith   =*/ 0,
        /*.nth   =*/ 0,
        /*.wsize =*/ cplan->work_size,
        /*.wdata =*/ cplan->work_data,
    };

    while (true) {
        if (abort_polled(cplan)) {
            // Every thread has passed the previous node's last barrier and
            // no coordinator can arise without this thread, so the first
            // thread to see the abort completes that node alone: a node is
            // never left without its FINALIZE pass.
            if (!shared->aborted.exchange(true) && node_n != -1) {
                finalize_node(&params, cgraph->nodes[node_n], shared->n_threads);
                cgraph->nodes[node_n]->perf_runs++;
            }
            return GGML_STATUS_ABORTED;
        }

        if (shared->n_active.fetch_sub(1) == 1) {
            // The coordinator: finish the previous node, then run the
            // following single-task nodes alone.
            const int n_threads = shared->n_threads;
            const bool timed    = node_timing.load(std::memory_order_relaxed);
            struct ggml_tensor * finished = node_n != -1 ? cgraph->nodes[node_n] : NULL;
            if (finished != NULL) {
                finalize_node(&params, finished, n_threads);
            }
            if (timed) {
                charge_node(shared, finished);
            }

            while (++node_n < cgraph->n_nodes) {
                struct ggml_tensor * node = cgraph->nodes[node_n];
                if (ggml_get_n_tasks(node, n_threads, n_threads) != 1) {
                    break;
                }
                params.ith = 0;
                params.nth = 1;
                if (ggml_op_has_init(node->op)) {
                    run_phase(&params, GGML_TASK_TYPE_INIT, node);
                }
                run_phase(&params, GGML_TASK_TYPE_COMPUTE, node);
                if (ggml_op_has_finalize(node->op)) {
                    run_phase(&params, GGML_TASK_TYPE_FINALIZE, node);
                }
                node->perf_runs++;
                if (timed) {
                    charge_node(shared, node);
                }

                if (abort_polled(cplan)) {
                    shared->aborted.store(true);
                    return GGML_STATUS_ABORTED;
                }
            }

            shared->n_active.store(n_threads);
            shared->node_n.store(node_n);
            shared->node_task.store(GGML_TASK_TYPE_INIT);
            task_phase = GGML_TASK_TYPE_INIT;

            // counted once the others are released: the count's cache line
            // was last written by whichever thread coordinated before, and
            // fetching it need not hold them up
            if (finished != NULL) {
                finished->perf_runs++;
            }
        } else {
            // The coordinator publishes the node before the phase, and the
            // phase leaves FINALIZE only there: once it has, the node index
            // is the new one.
            spin_wait wait(state, yields_while_waiting(cgraph, node_n));
            while (shared->node_task.load() == task_phase) {
                if (shared->aborted.load()) {
                    return GGML_STATUS_ABORTED;
                }
                wait.step();
            }
            node_n     = shared->node_n.load();
            task_phase = GGML_TASK_TYPE_INIT;
        }

        if (node_n >= cgraph->n_nodes) {
            break;
        }

        const int n_threads = shared->n_threads;
        struct ggml_tensor * node = cgraph->nodes[node_n];
        const int n_tasks = ggml_get_n_tasks(node, n_threads, n_threads);
        const bool works  = state->ith < n_tasks;

        params.ith = state->ith;
        params.nth = n_tasks;

        if (works && ggml_op_has_init(node->op)) {
            run_phase(&params, GGML_TASK_TYPE_INIT, node);
        }

        phase_barrier(state, n_threads, GGML_TASK_TYPE_INIT, GGML_TASK_TYPE_COMPUTE,
                      yields_while_waiting(cgraph, node_n));

        if (works) {
            run_phase(&params, GGML_TASK_TYPE_COMPUTE, node);
        }

        phase_barrier(state, n_threads, GGML_TASK_TYPE_COMPUTE, GGML_TASK_TYPE_FINALIZE, false);

        task_phase = GGML_TASK_TYPE_FINALIZE;
    }

    return GGML_STATUS_SUCCESS;
}

static void * ggml_graph_compute_thread(void * data) {
    struct ggml_compute_state * state = (struct ggml_compute_state *) data;
    state->ec = ggml_graph_compute_worker(state);
    return NULL;
}

// The default team: never more threads than processors, since waiting
// threads spin.
static int default_n_threads() {
    const long n_cpus = sysconf(_SC_NPROCESSORS_ONLN);
    return n_cpus >= 1 ? (int) std::min<long>(GGML_DEFAULT_N_THREADS, n_cpus) : 1;
}

} // namespace GGML_NS


using namespace GGML_NS;

extern "C" {

struct ggml_cplan ggml_graph_plan(const struct ggml_cgraph * cgraph, int n_threads) {
    if (n_threads <= 0) {
        n_threads = default_n_threads();
    }
    n_threads = thread_team::capped(n_threads);

    int max_tasks = 1;
    size_t work_size = 0;

    for (int i = 0; i < cgraph->n_nodes; i++) {
        const struct ggml_tensor * node = cgraph->nodes[i];
        const int n_tasks = ggml_get_n_tasks(node, n_threads, 1);
        max_tasks = std::max(max_tasks, n_tasks);
        work_size = std::max(work_size, node_work_size(node, n_tasks));
    }

    struct ggml_cplan cplan;
    memset(&cplan, 0, sizeof(cplan));
    cplan.work_size = kernel_plan_work_size(work_size, n_threads);
    cplan.work_data = NULL;
    cplan.n_threads = std::min(max_tasks, n_threads);
    cplan.abort_callback      = NULL;
    cplan.abort_callback_data = NULL;
    return cplan;
}

enum ggml_status ggml_graph_compute(struct ggml_cgraph * cgraph, struct ggml_cplan * cplan) {
    GGML_ASSERT(cplan);
    GGML_ASSERT(cplan->n_threads > 0);
    if (cplan->work_size > 0) {
        GGML_ASSERT(cplan->work_data);
    }

    const int n_threads = thread_team::capped(cplan->n_threads);

    struct ggml_compute_state * workers = (struct ggml_compute_state *) aligned_alloc(
        alignof(struct ggml_compute_state), sizeof(struct ggml_compute_state) * (size_t) n_threads);
    if (workers == NULL) {
        return GGML_STATUS_ALLOC_FAILED;
    }

    struct ggml_compute_state_shared shared(cgraph, cplan, workers, n_threads);
    shared.n_active.store(n_threads);
    cpu_set_t allowed;
    shared.spread = pthread_getaffinity_np(pthread_self(), sizeof(allowed), &allowed) == 0 &&
                    n_threads < CPU_COUNT(&allowed);

    for (int j = 0; j < n_threads; j++) {
        new (&workers[j]) ggml_compute_state();
        workers[j].ith    = j;
        workers[j].shared = &shared;
        workers[j].ec     = GGML_STATUS_SUCCESS;
        workers[j].cpu.store(-1, std::memory_order_relaxed);
        workers[j].moved = false;
    }

    // a worker that cannot start leaves its share to the threads that did;
    // the stacks go back to the pool once every worker is joined
    thread_team::stack_lease stacks;
    const int n_started = thread_team::start_team(workers, n_threads, shared, ggml_graph_compute_thread, stacks);

    workers[0].ec = ggml_graph_compute_worker(&workers[0]);
    enum ggml_status compute_status = workers[0].ec;

    // the calling thread may have been pinned as worker 0
    clear_numa_thread_affinity();

    for (int j = 1; j < n_started; j++) {
        const int rc = pthread_join(workers[j].thrd, NULL);
        GGML_ASSERT(rc == 0);
        if (workers[j].ec != GGML_STATUS_SUCCESS) {
            compute_status = workers[j].ec;
        }
    }
    free(workers);

    cgraph->perf_runs++;

    return compute_status;
}

enum ggml_status ggml_graph_compute_with_ctx(struct ggml_context * ctx, struct ggml_cgraph * cgraph, int n_threads) {
    struct ggml_cplan cplan = ggml_graph_plan(cgraph, n_threads);

    struct ggml_object * obj = ggml_new_object(ctx, GGML_OBJECT_TYPE_WORK_BUFFER, cplan.work_size);
    if (obj == NULL) {
        return GGML_STATUS_ALLOC_FAILED;
    }
    cplan.work_data = (uint8_t *) ctx->mem_buffer + obj->offs;

    return ggml_graph_compute(cgraph, &cplan);
}

} // extern "C"

