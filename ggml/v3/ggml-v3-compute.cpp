// The third generation's graph compute. The calling thread and
// n_threads - 1 started threads share two atomics: n_active counts the
// threads that have not arrived at the current step, and the last to arrive
// schedules: it finishes the previous node (FINALIZE), runs the INIT pass of
// the next one and every single-task node alone, then publishes the next
// node index in node_n, on which the others wait. Every pass of every node
// is offered to the GPU offload first and reaches the CPU dispatcher only
// when the offload declines it. The first true answer of the abort callback
// is kept, so that every thread leaves, whatever the callback answers later.
// The team is capped as every generation's is (thread-team.h), and a worker
// that cannot start leaves its share to those that did.
//
// Compiled through ggml-v3-build.h under the v3 names.

#include "compute.h"
#include "thread-team.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <string.h>

namespace GGML_NS {

namespace {

struct compute_shared {
    const struct ggml_cgraph * cgraph;
    const struct ggml_cplan  * cplan;
    // The team's size: written by the calling thread before it first
    // arrives (it shrinks when a worker cannot start), read by the others
    // only once they have passed a step after that.
    int n_threads;
    std::atomic<int>  n_active;
    std::atomic<int>  node_n;
    std::atomic<bool> aborted;
};

struct compute_worker {
    pthread_t thrd;
    int ith;
    compute_shared * shared;
    int status;
};

constexpr int STATUS_DONE    = 0;
constexpr int STATUS_ABORTED = 1;

void run_pass(struct ggml_compute_params * params, enum ggml_task_type type, struct ggml_tensor * node) {
    if (node->op == GGML_OP_NONE) {
        return;
    }
    params->type = type;
    if (!offload_compute_forward(params, node)) {
        ggml_compute_node(params, node);
    }
}

bool abort_requested(compute_shared * shared) {
    const struct ggml_cplan * cplan = shared->cplan;
    if (shared->aborted.load()) {
        return true;
    }
    if (cplan->abort_callback != NULL && cplan->abort_callback(cplan->abort_callback_data)) {
        shared->aborted.store(true);
        return true;
    }
    return false;
}

int worker_loop(compute_worker * self) {
    compute_shared * shared = self->shared;
    const struct ggml_cgraph * cgraph = shared->cgraph;
    const struct ggml_cplan  * cplan  = shared->cplan;

    // the plan's count: the team may still shrink while workers start
    set_numa_thread_affinity(self->ith, thread_team::capped(cplan->n_threads));

    int node_n = -1;
    struct ggml_compute_params params;
    while (true) {
        if (abort_requested(shared)) {
            // wakes the threads waiting for the next node
            shared->node_n.fetch_add(1);
            return STATUS_ABORTED;
        }

        if (shared->n_active.fetch_sub(1) == 1) {
            const int n_threads = shared->n_threads;
            params = { GGML_TASK_TYPE_FINALIZE, 0, 0, cplan->work_size, cplan->work_data };
            if (node_n != -1) {
                struct ggml_tensor * node = cgraph->nodes[node_n];
                if (ggml_op_has_finalize(node->op)) {
                    params.nth = ggml_get_n_tasks(node, n_threads, n_threads);
                    run_pass(&params, GGML_TASK_TYPE_FINALIZE, node);
                }
                node->perf_runs++;
                node_n++;
            } else {
                node_n = 0;
            }

            bool stop = false;
            while (node_n < cgraph->n_nodes) {
                struct ggml_tensor * node = cgraph->nodes[node_n];
                const int n_tasks = ggml_get_n_tasks(node, n_threads, n_threads);
                params.ith = 0;
                params.nth = n_tasks;
                if (ggml_op_has_init(node->op)) {
                    run_pass(&params, GGML_TASK_TYPE_INIT, node);
                }
                if (n_tasks != 1) {
                    break;
                }
                run_pass(&params, GGML_TASK_TYPE_COMPUTE, node);
                if (ggml_op_has_finalize(node->op)) {
                    run_pass(&params, GGML_TASK_TYPE_FINALIZE, node);
                }
                node->perf_runs++;
                if (abort_requested(shared)) {
                    stop = true;
                    break;
                }
                node_n++;
            }

            shared->n_active.exchange(n_threads);
            shared->node_n.exchange(node_n);
            if (stop) {
                return STATUS_ABORTED;
            }
        } else {
            const int last = node_n;
            const bool yield = last < 0 || cgraph->nodes[last]->op == GGML_OP_MUL_MAT;
            thread_team::patient_spin wait;
            while (shared->node_n.load() == last) {
                if (shared->aborted.load()) {
                    return STATUS_ABORTED;
                }
                if (yield) {
                    sched_yield();
                } else {
                    wait.step(false);
                }
            }
            if (shared->aborted.load()) {
                return STATUS_ABORTED;
            }
            node_n = shared->node_n.load();
        }

        if (node_n >= cgraph->n_nodes) {
            return STATUS_DONE;
        }

        const int n_threads = shared->n_threads;
        struct ggml_tensor * node = cgraph->nodes[node_n];
        const int n_tasks = ggml_get_n_tasks(node, n_threads, n_threads);
        params = { GGML_TASK_TYPE_COMPUTE, self->ith, n_tasks, cplan->work_size, cplan->work_data };
        if (self->ith < n_tasks) {
            run_pass(&params, GGML_TASK_TYPE_COMPUTE, node);
        }
    }
}

void * worker_thread(void * data) {
    compute_worker * self = (compute_worker *) data;
    self->status = worker_loop(self);
    return NULL;
}

} // namespace

} // namespace GGML_NS

using namespace GGML_NS;

extern "C" {

struct ggml_cplan ggml_graph_plan(const struct ggml_cgraph * cgraph, int n_threads) {
    if (n_threads <= 0) {
        n_threads = GGML_DEFAULT_N_THREADS;
    }
    n_threads = thread_team::capped(n_threads);
    size_t work_size = 0;
    for (int i = 0; i < cgraph->n_nodes; i++) {
        const struct ggml_tensor * node = cgraph->nodes[i];
        work_size = std::max(work_size, node_work_size(node, ggml_get_n_tasks(node, n_threads, n_threads)));
    }
    struct ggml_cplan cplan;
    memset(&cplan, 0, sizeof(cplan));
    cplan.work_size = kernel_plan_work_size(work_size, n_threads);
    cplan.n_threads = n_threads;
    return cplan;
}

int ggml_graph_compute(struct ggml_cgraph * cgraph, struct ggml_cplan * cplan) {
    GGML_ASSERT(cplan);
    GGML_ASSERT(cplan->n_threads > 0);
    if (cplan->work_size > 0) {
        GGML_ASSERT(cplan->work_data);
    }
    const int n_threads = thread_team::capped(cplan->n_threads);

    compute_shared shared;
    shared.cgraph    = cgraph;
    shared.cplan     = cplan;
    shared.n_threads = n_threads;
    shared.n_active.store(n_threads);
    shared.node_n.store(-1);
    shared.aborted.store(false);

    compute_worker workers[thread_team::MAX_THREADS];
    for (int j = 0; j < n_threads; j++) {
        workers[j].ith    = j;
        workers[j].shared = &shared;
        workers[j].status = STATUS_DONE;
    }
    thread_team::stack_lease stacks;  // given back after the joins below
    const int n_started = thread_team::start_team(workers, n_threads, shared, worker_thread, stacks);
    workers[0].status = worker_loop(&workers[0]);
    // worker 0 is the calling thread, which NUMA placement may have pinned
    clear_numa_thread_affinity();
    for (int j = 1; j < n_started; j++) {
        const int rc = pthread_join(workers[j].thrd, NULL);
        GGML_ASSERT(rc == 0);
    }
    const int status = workers[0].status;

    cgraph->perf_runs++;
    return status;
}

void ggml_graph_compute_with_ctx(struct ggml_context * ctx, struct ggml_cgraph * cgraph, int n_threads) {
    struct ggml_cplan cplan = ggml_graph_plan(cgraph, n_threads);
    struct ggml_object * obj = ggml_new_object(ctx, GGML_OBJECT_TYPE_WORK_BUFFER, cplan.work_size);
    GGML_ASSERT(obj != NULL);
    cplan.work_data = (uint8_t *) ctx->mem_buffer + obj->offs;
    ggml_graph_compute(cgraph, &cplan);
}

void ggml_compute_forward(struct ggml_compute_params * params, struct ggml_tensor * tensor) {
    ggml_compute_node(params, tensor);
}

} // extern "C"
