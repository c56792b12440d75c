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
// Idle workers busy-wait and never sleep or yield; results do not depend
// on the thread count (every kernel writes disjoint rows).

#include "ggml-guard.h"
#include "legacy-assert.h"

#include <pthread.h>
#include <string.h>

#include <atomic>
#include <vector>

#include <immintrin.h>

namespace legacy {

template <class G> struct executor {
    using context = typename G::context;
    using tensor  = typename G::tensor;
    using cgraph  = typename G::cgraph;
    using params  = typename G::compute_params;

    struct shared_state {
        int               n_threads;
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

    static void pause() {
        if (G::kPause) {
            _mm_pause();
        }
    }

    // Arrive at the barrier: the last thread to arrive clears has_work.
    static bool arrive(shared_state * s) { return s->n_ready.fetch_add(1) == s->n_threads - 1; }

    static void * worker_main(void * arg) {
        worker_state * const state = (worker_state *) arg;
        shared_state * const s     = state->shared;
        for (;;) {
            if (arrive(s)) {
                s->has_work.store(false);
            } else {
                while (s->has_work.load()) {
                    if (s->stop.load()) {
                        return nullptr;
                    }
                    pause();
                }
            }
            s->n_ready.fetch_sub(1);
            while (!s->has_work.load()) {
                if (s->stop.load()) {
                    return nullptr;
                }
                pause();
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

    static void wait_for_workers(shared_state * s) {
        if (arrive(s)) {
            s->has_work.store(false);
        }
        while (s->has_work.load()) {
            pause();
        }
        s->n_ready.fetch_sub(1);
        while (s->n_ready.load() != 0) {
            pause();
        }
    }

    static void release_workers(shared_state * s, std::vector<worker_state> & workers, int phase, const params & p,
                                tensor * node) {
        if (arrive(s)) {
            s->has_work.store(false);
        }
        while (s->has_work.load()) {
            pause();
        }
        for (size_t j = 0; j < workers.size(); ++j) {
            workers[j].p      = p;
            workers[j].p.type = (decltype(p.type)) phase;
            workers[j].p.ith  = (int) j + 1;
            workers[j].node   = node;
        }
        s->n_ready.fetch_sub(1);
        while (s->n_ready.load() > 0) {
            pause();
        }
        s->has_work.store(true);
    }

    static void compute(context * ctx, cgraph * cgraph) {
        const int n_threads = G::threads(cgraph);

        shared_state shared;
        shared.n_threads = n_threads;

        // a thread count whose table cannot be had stops as a failed thread
        // start does, not with an exception through the caller
        std::vector<worker_state> workers;
        const bool have_workers = ggml_guard(false, [](const char *) {}, [&] {
            workers.resize(n_threads > 1 ? n_threads - 1 : 0);
            return true;
        });
        LEGACY_ASSERT(have_workers);
        if (n_threads > 1) {
            shared.has_work.store(true);
            for (size_t j = 0; j < workers.size(); ++j) {
                memset(&workers[j].p, 0, sizeof(workers[j].p));
                workers[j].p.type  = G::kTaskCompute;
                workers[j].p.ith   = (int) j + 1;
                workers[j].p.nth   = n_threads;
                workers[j].p.wsize = cgraph->work != nullptr ? G::work_bytes(cgraph->work) : 0;
                workers[j].p.wdata = cgraph->work != nullptr ? cgraph->work->data : nullptr;
                workers[j].node    = nullptr;
                workers[j].shared  = &shared;
                const int rc = pthread_create(&workers[j].thrd, nullptr, worker_main, &workers[j]);
                LEGACY_ASSERT(rc == 0);
            }
        }

        size_t work_size = 0;
        for (int i = 0; i < cgraph->n_nodes; ++i) {
            tensor * node = cgraph->nodes[i];
            int      n_tasks = 1;
            const size_t cur = G::plan(node, n_threads, &n_tasks);
            node->n_tasks    = n_tasks;
            work_size        = cur > work_size ? cur : work_size;
        }
        if (cgraph->work != nullptr && work_size > cgraph->work_size) {
            LEGACY_ASSERT(false);
        }
        if (work_size > 0 && cgraph->work == nullptr) {
            cgraph->work_size = work_size + 64 * (size_t) (n_threads - 1);
            cgraph->work      = G::new_work(ctx, cgraph->work_size);
            // a pool or scratch too small for the work buffer stops here
            LEGACY_ASSERT(cgraph->work != NULL);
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
                LEGACY_ASSERT(rc == 0);
            }
        }
        cgraph->perf_runs++;
    }
};

} // namespace legacy
