#pragma once

// Graph compute of the second- and first-generation tensor libraries: the
// planner's pass over the nodes, the shared work buffer, and the executor
// protocol these generations share: n_threads - 1 workers created per call,
// all threads meeting at a barrier on the atomic counters n_ready, has_work
// and stop between phases, the calling thread running INIT alone. A
// template over the generation policy G:
//
//   context, tensor, cgraph, compute_params
//   kPause                 spin with the processor's pause hint
//   threads(cgraph)        the thread count a compute uses
//   plan(node, n_threads, &n_tasks) -> work bytes of the node
//   new_work(ctx, bytes)   the I8 work tensor (or none)
//   work_bytes(work)       its size
//   forward(params, node)  the dispatcher
//   assert_fail(line, cond)
//
// Idle workers busy-wait and never sleep; a wait yields the processor only
// once it has outlasted any wake-up. The team is capped as every
// generation's is, and a worker that cannot start leaves its share to those
// that did (thread-team.h). Results do not depend on the thread count
// (every kernel writes disjoint rows).

#include "ggml-guard.h"
#include "v1v2-assert.h"
#include "thread-team.h"

#include <pthread.h>
#include <string.h>

#include <atomic>
#include <vector>

namespace v1v2 {

template <class G> struct executor {
    using context = typename G::context;
    using tensor  = typename G::tensor;
    using cgraph  = typename G::cgraph;
    using params  = typename G::compute_params;

    struct shared_state {
        // the team's size: it shrinks while the workers start when one
        // cannot, and they read it from the start
        std::atomic<int>  n_threads{ 0 };
        std::atomic<int>  n_ready{ 0 };
        std::atomic<bool> has_work{ false };
        std::atomic<bool> stop{ false };
    };

    struct worker_state {
        pthread_t      thrd;
        params         p;
        tensor *       node;
        shared_state * shared;
    };

    // Arrive at the barrier: the last thread to arrive clears has_work.
    // Until the calling thread arrives no worker is the last, whatever team
    // size it reads.
    static bool arrive(shared_state * s) { return s->n_ready.fetch_add(1) == s->n_threads.load() - 1; }

    static void * worker_main(void * arg) {
        worker_state * const state = (worker_state *) arg;
        shared_state * const s     = state->shared;
        for (;;) {
            if (arrive(s)) {
                s->has_work.store(false);
            } else {
                thread_team::patient_spin wait;
                while (s->has_work.load()) {
                    if (s->stop.load()) {
                        return nullptr;
                    }
                    wait.step(G::kPause);
                }
            }
            s->n_ready.fetch_sub(1);
            thread_team::patient_spin wait;
            while (!s->has_work.load()) {
                if (s->stop.load()) {
                    return nullptr;
                }
                wait.step(G::kPause);
            }
            if (s->stop.load()) {
                return nullptr;
            }
            if (state->node == nullptr) {
                return nullptr;
            }
            if (state->p.ith < state->p.nth) {
                G::forward(&state->p, state->node);
            }
            state->node = nullptr;
        }
    }

    // Spins while `busy` holds.
    template <class F> static void wait_while(F busy) {
        thread_team::patient_spin wait;
        while (busy()) {
            wait.step(G::kPause);
        }
    }

    static void wait_for_workers(shared_state * s) {
        if (arrive(s)) {
            s->has_work.store(false);
        }
        wait_while([s] { return s->has_work.load(); });
        s->n_ready.fetch_sub(1);
        wait_while([s] { return s->n_ready.load() != 0; });
    }

    static void release_workers(shared_state * s, std::vector<worker_state> & workers, int phase, const params & p,
                                tensor * node) {
        if (arrive(s)) {
            s->has_work.store(false);
        }
        wait_while([s] { return s->has_work.load(); });
        for (size_t j = 0; j < workers.size(); ++j) {
            workers[j].p      = p;
            workers[j].p.type = (decltype(p.type)) phase;
            workers[j].p.ith  = (int) j + 1;
            workers[j].node   = node;
        }
        s->n_ready.fetch_sub(1);
        wait_while([s] { return s->n_ready.load() > 0; });
        s->has_work.store(true);
    }

    static void compute(context * ctx, cgraph * cgraph) {
        // the team asked for, by which the work buffer is sized
        const int n_threads = thread_team::capped(G::threads(cgraph));

        shared_state shared;
        shared.n_threads.store(n_threads);
        // the workers' stacks, given back after the joins at the end
        thread_team::stack_lease stacks;

        // a thread count whose table cannot be had stops as a failed thread
        // start does, not with an exception through the caller
        std::vector<worker_state> workers;
        const bool have_workers = ggml_guard(false, [](const char *) {}, [&] {
            workers.resize(n_threads > 1 ? n_threads - 1 : 0);
            return true;
        });
        V1V2_ASSERT(have_workers);
        if (n_threads > 1) {
            shared.has_work.store(true);
            for (size_t j = 0; j < workers.size(); ++j) {
                worker_state & w = workers[j];
                memset(&w.p, 0, sizeof(w.p));
                w.p.type  = G::kTaskCompute;
                w.p.ith   = (int) j + 1;
                w.p.nth   = n_threads;
                w.p.wsize = cgraph->work != nullptr ? G::work_bytes(cgraph->work) : 0;
                w.p.wdata = cgraph->work != nullptr ? cgraph->work->data : nullptr;
                w.node    = nullptr;
                w.shared  = &shared;
            }
            const int n_started =
                thread_team::start_threads(workers.data(), (int) workers.size(), worker_main, stacks);
            // Shrinking keeps the started records where they are.
            workers.resize((size_t) n_started);
            shared.n_threads.store(n_started + 1);
        }
        const int n_team = shared.n_threads.load();

        size_t work_size = 0;
        for (int i = 0; i < cgraph->n_nodes; ++i) {
            tensor * node = cgraph->nodes[i];
            int      n_tasks = 1;
            size_t   cur     = G::plan(node, n_team, &n_tasks);
            node->n_tasks    = n_tasks;
            if (n_team < n_threads) {
                // sized for the team asked for, which a later computation
                // of this graph may start whole
                int asked = 1;
                cur = G::plan(node, n_threads, &asked);
            }
            work_size = cur > work_size ? cur : work_size;
        }
        if (cgraph->work != nullptr && work_size > cgraph->work_size) {
            V1V2_ASSERT(false);
        }
        if (work_size > 0 && cgraph->work == nullptr) {
            cgraph->work_size = work_size + 64 * (size_t) (n_threads - 1);
            cgraph->work      = G::new_work(ctx, cgraph->work_size);
            // a pool or scratch too small for the work buffer stops here
            V1V2_ASSERT(cgraph->work != NULL);
        }

        for (int i = 0; i < cgraph->n_nodes; ++i) {
            tensor * node = cgraph->nodes[i];

            params p;
            memset(&p, 0, sizeof(p));
            p.type  = G::kTaskInit;
            p.ith   = 0;
            p.nth   = node->n_tasks;
            p.wsize = cgraph->work != nullptr ? G::work_bytes(cgraph->work) : 0;
            p.wdata = cgraph->work != nullptr ? cgraph->work->data : nullptr;
            G::forward(&p, node);

            const bool split = node->n_tasks > 1;
            if (split) {
                release_workers(&shared, workers, G::kTaskCompute, p, node);
            }
            p.type = G::kTaskCompute;
            G::forward(&p, node);
            if (split) {
                wait_for_workers(&shared);
                release_workers(&shared, workers, G::kTaskFinalize, p, node);
            }
            p.type = G::kTaskFinalize;
            G::forward(&p, node);
            if (split) {
                wait_for_workers(&shared);
            }
            node->perf_runs++;
        }

        if (n_threads > 1) {
            shared.stop.store(true);
            shared.has_work.store(true);
            for (auto & w : workers) {
                const int rc = pthread_join(w.thrd, nullptr);
                V1V2_ASSERT(rc == 0);
            }
        }
        cgraph->perf_runs++;
    }
};

} // namespace v1v2
