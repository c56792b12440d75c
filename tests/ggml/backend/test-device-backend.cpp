// The test-only device backend (see test-device-backend.h).

#include "test-device-backend.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace test_device {

namespace {

// The identity that is_device compares against. init stores its address in each backend's guid
// field, so a match means the backend's context is one of the device objects defined below.
ggml_guid device_guid = { 0x5e, 0x11, 0x7a, 0x0b, 0x42, 0x9c, 0x1d, 0xe3,
                          0x88, 0x06, 0xf4, 0x2b, 0x6a, 0x93, 0xc7, 0x10 };

// One device owns its buffer type, its backend interface and one worker thread. Callers push
// closures with enqueue and get back a position in a single ordered queue; the worker runs them
// one at a time and raises completed, which wait_for watches. The mutex guards the queue, both
// counters, stop and the stats, but is not held while a task runs. The buft and backend members
// are handed out by address, so the object must stay at a fixed place until backend_free deletes
// it.
struct device {
    config cfg;
    struct ggml_backend_buffer_type buft;
    struct ggml_backend backend;

    std::mutex mu;
    std::condition_variable cv_work;
    std::condition_variable cv_done;
    std::deque<std::function<void()>> queue;
    // The number of tasks ever queued, which is also the position of the newest one. With
    // submitted at 5 and completed at 3, tasks 4 and 5 are still queued or running.
    uint64_t submitted = 0;
    uint64_t completed = 0;
    bool stop = false;
    std::thread worker;

    stats st; // guarded by mu

    void run() {
        std::unique_lock<std::mutex> lock(mu);
        for (;;) {
            // The predicate is checked under the lock before sleeping, so a task queued or a stop
            // set before the worker arrives here is not missed.
            cv_work.wait(lock, [&] { return stop || !queue.empty(); });
            // A stop alone does not end the loop: tasks still queued are run first, and the thread
            // leaves once the queue is empty.
            if (queue.empty()) {
                return; // stopping with nothing left
            }
            std::function<void()> task = std::move(queue.front());
            queue.pop_front();
            // The lock is dropped for the task so that other threads can enqueue and count
            // meanwhile, and because a task may itself block for long, as one waiting for another
            // device's event does.
            lock.unlock();
            task();
            lock.lock();
            // Raised after the task has returned and under the lock, so a waiter that sees the new
            // value also sees the memory the task wrote.
            completed++;
            // Waiters may be after different positions, so all of them are woken to check their
            // own.
            cv_done.notify_all();
        }
    }

    // returns the task's position: reached once completed >= it
    uint64_t enqueue(std::function<void()> task) {
        std::lock_guard<std::mutex> lock(mu);
        queue.push_back(std::move(task));
        const uint64_t pos = ++submitted;
        cv_work.notify_one();
        return pos;
    }

    // Returns at once when the position is already reached, and position 0 always is. It must not
    // be called from this device's own worker for a position still ahead, since the counter can't
    // move until the running task returns.
    void wait_for(uint64_t pos) {
        std::unique_lock<std::mutex> lock(mu);
        cv_done.wait(lock, [&] { return completed >= pos; });
    }

    // Waits for what was queued at the time of the call; tasks added later by other threads are
    // not waited for. The lock is released before wait_for, which takes the same non-recursive
    // mutex.
    void synchronize() {
        uint64_t pos;
        {
            std::lock_guard<std::mutex> lock(mu);
            pos = submitted;
        }
        wait_for(pos);
    }

    // Applies a small change to the stats under the mutex. The callable must not call enqueue,
    // synchronize or count on the same device, as they would lock the mutex again.
    template <typename F> void count(F f) {
        std::lock_guard<std::mutex> lock(mu);
        f(st);
    }
};

// Owned by the buffer and released with its memory in buffer_free. The device is only borrowed, so
// it has to outlive its buffers.
struct buffer_context {
    device * dev;
    void * mem;
};

// The target is the queue position of the last recording. It starts at 0, so waiting on an event
// that was never recorded returns at once.
struct event_context {
    device * dev;
    uint64_t target;
};

// An unchecked cast, valid only for backends made by init; callers that may hold some other
// backend must ask is_device first.
device * dev_of(ggml_backend_t backend) {
    return (device *) backend->context;
}

device * dev_of(ggml_backend_buffer_type_t buft) {
    return (device *) buft->context;
}

// A view is judged by the buffer of the tensor it looks into. Comparing the buffer type's address
// tells two devices apart even when their configurations are equal, because each device embeds its
// own.
bool in_device_buffer(const struct ggml_tensor * t, const device * dev) {
    ggml_backend_buffer_t buf = t->view_src ? t->view_src->buffer : t->buffer;
    return buf != NULL && buf->buft == &dev->buft;
}

// buffers

const char * buffer_get_name(ggml_backend_buffer_t buffer) {
    return ((buffer_context *) buffer->context)->dev->cfg.name.c_str();
}

void buffer_free(ggml_backend_buffer_t buffer) {
    auto * ctx = (buffer_context *) buffer->context;
    ctx->dev->synchronize(); // queued work may still use the memory
    ctx->dev->count([](stats & s) { s.buffers_alive--; });
    free(ctx->mem);
    delete ctx;
}

void * buffer_get_base(ggml_backend_buffer_t buffer) {
    return ((buffer_context *) buffer->context)->mem;
}

// Writes on the calling thread, so the queue is drained first; otherwise a task submitted earlier
// could read the new bytes or overwrite them later.
void buffer_set_tensor(ggml_backend_buffer_t buffer, struct ggml_tensor * tensor, const void * data, size_t offset,
                       size_t size) {
    auto * ctx = (buffer_context *) buffer->context;
    ctx->dev->synchronize();
    memcpy((char *) tensor->data + offset, data, size);
}

void buffer_get_tensor(ggml_backend_buffer_t buffer, const struct ggml_tensor * tensor, void * data, size_t offset,
                       size_t size) {
    auto * ctx = (buffer_context *) buffer->context;
    ctx->dev->synchronize();
    memcpy(data, (const char *) tensor->data + offset, size);
}

// Returning false declines the copy and leaves both tensors untouched. An accepted copy is done on
// the calling thread after the queue has drained, so it is finished on return.
bool buffer_cpy_tensor(ggml_backend_buffer_t buffer, const struct ggml_tensor * src, struct ggml_tensor * dst) {
    auto * ctx = (buffer_context *) buffer->context;
    if (!ctx->dev->cfg.direct_copy || !in_device_buffer(src, ctx->dev)) {
        return false;
    }
    ctx->dev->synchronize();
    memcpy(dst->data, src->data, ggml_nbytes(src));
    ctx->dev->count([](stats & s) { s.buffer_copies++; });
    return true;
}

void buffer_clear(ggml_backend_buffer_t buffer, uint8_t value) {
    auto * ctx = (buffer_context *) buffer->context;
    ctx->dev->synchronize();
    memset(ctx->mem, value, buffer->size);
}

const struct ggml_backend_buffer_i buffer_i = {
    /* .get_name    = */ buffer_get_name,
    /* .free_buffer = */ buffer_free,
    /* .get_base    = */ buffer_get_base,
    /* .init_tensor = */ NULL,
    /* .set_tensor  = */ buffer_set_tensor,
    /* .get_tensor  = */ buffer_get_tensor,
    /* .cpy_tensor  = */ buffer_cpy_tensor,
    /* .clear       = */ buffer_clear,
    /* .reset       = */ NULL,
};

// buffer type

const char * buft_get_name(ggml_backend_buffer_type_t buft) {
    return dev_of(buft)->cfg.name.c_str();
}

// The memory is rounded up to a multiple of the alignment, and an empty request still gets one
// unit: with an alignment of 64, size 100 gives (100 + 63) / 64 * 64 = 128 bytes and size 0 gives
// 64. The buffer records the requested size, so buffer_clear fills 100 bytes, not 128.
ggml_backend_buffer_t buft_alloc_buffer(ggml_backend_buffer_type_t buft, size_t size) {
    device * dev = dev_of(buft);
    const size_t align = dev->cfg.alignment;
    const size_t alloc = size == 0 ? align : (size + align - 1) / align * align;
    void * mem = NULL;
    // posix_memalign accepts only powers of two that are multiples of the pointer size, so smaller
    // alignments are raised to that size.
    if (posix_memalign(&mem, align < sizeof(void *) ? sizeof(void *) : align, alloc) != 0) {
        return NULL;
    }
    dev->count([](stats & s) { s.buffers_alive++; });
    return ggml_backend_buffer_init(buft, buffer_i, new buffer_context{ dev, mem }, size);
}

size_t buft_get_alignment(ggml_backend_buffer_type_t buft) {
    return dev_of(buft)->cfg.alignment;
}

size_t buft_get_max_size(ggml_backend_buffer_type_t buft) {
    return dev_of(buft)->cfg.max_buffer_size;
}

bool buft_supports_backend(ggml_backend_buffer_type_t buft, ggml_backend_t backend) {
    // The identity test comes first because dev_of would misread the context of a foreign backend.
    return is_device(backend) && dev_of(backend) == dev_of(buft);
}

// backend

const char * backend_get_name(ggml_backend_t backend) {
    return dev_of(backend)->cfg.name.c_str();
}

// Lets the worker finish everything queued, then destroys the device, which holds the backend and
// the buffer type too; pointers to either are dead afterwards.
void backend_free(ggml_backend_t backend) {
    device * dev = dev_of(backend);
    {
        // The inner scope matters: the worker needs this mutex to see stop and leave, so holding
        // it across the join would hang.
        std::lock_guard<std::mutex> lock(dev->mu);
        dev->stop = true;
        dev->cv_work.notify_one();
    }
    dev->worker.join();
    delete dev;
}

ggml_backend_buffer_type_t backend_get_default_buffer_type(ggml_backend_t backend) {
    return &dev_of(backend)->buft;
}

// the source bytes are staged at once, so the caller may reuse them
void backend_set_tensor_async(ggml_backend_t backend, struct ggml_tensor * tensor, const void * data, size_t offset,
                              size_t size) {
    device * dev = dev_of(backend);
    auto staged = std::make_shared<std::vector<uint8_t>>((const uint8_t *) data, (const uint8_t *) data + size);
    char * dst = (char *) tensor->data + offset;
    // The closure shares ownership of the staged bytes, which keeps them alive until the worker
    // has copied them and spares a second copy when the task is moved or copied.
    dev->enqueue([staged, dst] { memcpy(dst, staged->data(), staged->size()); });
    dev->count([](stats & s) { s.async_sets++; });
}

// Nothing is staged here: the worker writes straight into the caller's memory, which must stay
// valid, and holds the result only after a synchronize or a reached event.
void backend_get_tensor_async(ggml_backend_t backend, const struct ggml_tensor * tensor, void * data, size_t offset,
                              size_t size) {
    device * dev = dev_of(backend);
    const char * src = (const char *) tensor->data + offset;
    dev->enqueue([src, data, size] { memcpy(data, src, size); });
    dev->count([](stats & s) { s.async_gets++; });
}

bool backend_cpy_tensor_async(ggml_backend_t backend_src, ggml_backend_t backend_dst, const struct ggml_tensor * src,
                              struct ggml_tensor * dst) {
    device * dev = dev_of(backend_dst);
    // only copies inside this device's memory are ordered by its own queue
    if (!in_device_buffer(src, dev) || !in_device_buffer(dst, dev)) {
        return false;
    }
    const char * s = (const char *) src->data;
    char * d = (char *) dst->data;
    const size_t n = ggml_nbytes(src);
    // Addresses and size are taken now, so the tensor records may be reused before the copy runs.
    // The memory itself stays, since buffer_free drains the queue first.
    dev->enqueue([s, d, n] { memcpy(d, s, n); });
    dev->count([](stats & st) { st.async_copies++; });
    return true;
}

void backend_synchronize(ggml_backend_t backend) {
    dev_of(backend)->synchronize();
}

// Like a device that resolves its kernels' arguments when they are launched,
// the tensor records are captured at submission: the caller may rewrite or
// free them (the scheduler reuses its pool at the next split) while the work
// is still queued.
struct graph_snapshot {
    std::vector<struct ggml_tensor> records;
    std::vector<struct ggml_tensor *> nodes;
    struct ggml_cgraph graph;
};

// Collects the nodes and their direct sources, each once, copies those records, then redirects the
// source pointers to the copies. For nodes b = f(a) and c = g(b, a), the indices are b 0, a 1, c
// 2, so c's copy points at records 0 and 1. Only the records are copied; the data pointers still
// name the original memory.
std::shared_ptr<graph_snapshot> snapshot_graph(const struct ggml_cgraph * cgraph) {
    auto snap = std::make_shared<graph_snapshot>();
    std::vector<const struct ggml_tensor *> originals;
    std::unordered_map<const struct ggml_tensor *, int> index;
    auto index_of = [&](const struct ggml_tensor * t) -> int {
        auto it = index.find(t);
        if (it != index.end()) {
            return it->second;
        }
        originals.push_back(t);
        index[t] = (int) originals.size() - 1;
        return (int) originals.size() - 1;
    };
    std::vector<int> node_index;
    for (int i = 0; i < cgraph->n_nodes; i++) {
        const struct ggml_tensor * node = cgraph->nodes[i];
        node_index.push_back(index_of(node));
        for (int j = 0; j < GGML_MAX_SRC; j++) {
            if (node->src[j] != NULL) {
                index_of(node->src[j]);
            }
        }
    }
    snap->records.reserve(originals.size()); // stable addresses from here on
    for (const struct ggml_tensor * t : originals) {
        snap->records.push_back(*t);
    }
    for (auto & r : snap->records) {
        for (int j = 0; j < GGML_MAX_SRC; j++) {
            // The lookup uses the original addresses. A source outside the collected set keeps the
            // pointer it had.
            auto it = index.find(r.src[j]);
            if (r.src[j] != NULL && it != index.end()) {
                r.src[j] = &snap->records[it->second];
            }
        }
    }
    // Restores the graph's execution order, which differs from the record order because sources
    // are interleaved: in the example above it is records 0 and 2.
    for (int idx : node_index) {
        snap->nodes.push_back(&snap->records[idx]);
    }
    snap->graph = *cgraph;
    // Points into the snapshot's own vector, so the snapshot is shared by pointer and never
    // copied.
    snap->graph.nodes = snap->nodes.data();
    return snap;
}

// Returns once the work is queued, so success here means accepted, and the results are ready only
// after a synchronize. The stats count the submission too.
enum ggml_status backend_graph_compute(ggml_backend_t backend, struct ggml_cgraph * cgraph) {
    device * dev = dev_of(backend);
    std::shared_ptr<graph_snapshot> snap = snapshot_graph(cgraph);
    const int n_threads = dev->cfg.n_threads;
    dev->enqueue([snap, n_threads] {
        struct ggml_cplan plan = ggml_graph_plan(&snap->graph, n_threads);
        // The work buffer is local to the task and outlives the compute call that uses it.
        std::vector<uint8_t> work(plan.work_size);
        plan.work_data = work.data();
        ggml_graph_compute(&snap->graph, &plan);
    });
    const int n_nodes = cgraph->n_nodes;
    dev->count([n_nodes](stats & s) {
        s.graph_computes++;
        s.nodes_computed += n_nodes;
    });
    return GGML_STATUS_SUCCESS;
}

bool backend_supports_op(ggml_backend_t backend, const struct ggml_tensor * op) {
    const device * dev = dev_of(backend);
    // An empty std::function would throw when called, so an unset callback is replaced by its
    // default.
    return dev->cfg.supports_op ? dev->cfg.supports_op(op) : true;
}

bool backend_offload_op(ggml_backend_t backend, const struct ggml_tensor * op) {
    const device * dev = dev_of(backend);
    return dev->cfg.offload_op ? dev->cfg.offload_op(op) : false;
}

ggml_backend_event_t backend_event_new(ggml_backend_t backend) {
    device * dev = dev_of(backend);
    if (!dev->cfg.events) {
        return NULL;
    }
    auto * event = new ggml_backend_event;
    event->backend = backend;
    event->context = new event_context{ dev, 0 };
    return event;
}

void backend_event_free(ggml_backend_event_t event) {
    delete (event_context *) event->context;
    delete event;
}

// Queues an empty task as a marker: after three earlier tasks its position is 4, reached once all
// three are done. Recording again moves the event to a later position.
void backend_event_record(ggml_backend_event_t event) {
    auto * ctx = (event_context *) event->context;
    ctx->target = ctx->dev->enqueue([] {});
    ctx->dev->count([](stats & s) { s.events_recorded++; });
}

// The calling thread does not block. The waiter's worker does, inside a queued task, so work
// submitted to the waiter afterwards starts only once the owner reaches the target. The target is
// read now, so a later recording does not change this wait.
void backend_event_wait(ggml_backend_t backend, ggml_backend_event_t event) {
    auto * ctx = (event_context *) event->context;
    device * waiter = dev_of(backend);
    device * owner = ctx->dev;
    const uint64_t target = ctx->target;
    // on the event's own queue the order already holds
    if (waiter != owner) {
        waiter->enqueue([owner, target] { owner->wait_for(target); });
    }
    waiter->count([](stats & s) { s.event_waits++; });
}

// Blocks the calling thread until the recorded point, not until the whole queue is empty.
void backend_event_synchronize(ggml_backend_event_t event) {
    auto * ctx = (event_context *) event->context;
    ctx->dev->wait_for(ctx->target);
    ctx->dev->count([](stats & s) { s.event_syncs++; });
}

const struct ggml_backend_i backend_i = {
    /* .get_name                = */ backend_get_name,
    /* .free                    = */ backend_free,
    /* .get_default_buffer_type = */ backend_get_default_buffer_type,
    /* .set_tensor_async        = */ backend_set_tensor_async,
    /* .get_tensor_async        = */ backend_get_tensor_async,
    /* .cpy_tensor_async        = */ backend_cpy_tensor_async,
    /* .synchronize             = */ backend_synchronize,
    /* .graph_plan_create       = */ NULL,
    /* .graph_plan_free         = */ NULL,
    /* .graph_plan_compute      = */ NULL,
    /* .graph_compute           = */ backend_graph_compute,
    /* .supports_op             = */ backend_supports_op,
    /* .offload_op              = */ backend_offload_op,
    /* .event_new               = */ backend_event_new,
    /* .event_free              = */ backend_event_free,
    /* .event_record            = */ backend_event_record,
    /* .event_wait              = */ backend_event_wait,
    /* .event_synchronize       = */ backend_event_synchronize,
};

} // namespace

// The returned pointer lies inside the device object, so it must be released through the backend's
// free slot and not deleted directly.
ggml_backend_t init(const config & cfg) {
    auto * dev = new device;
    dev->cfg = cfg;
    dev->buft.iface = {
        /* .get_name         = */ buft_get_name,
        /* .alloc_buffer     = */ buft_alloc_buffer,
        /* .get_alignment    = */ buft_get_alignment,
        /* .get_max_size     = */ buft_get_max_size,
        /* .get_alloc_size   = */ NULL,
        /* .supports_backend = */ buft_supports_backend,
        /* .is_host          = */ NULL,
    };
    dev->buft.context = dev;
    dev->backend.guid = &device_guid;
    dev->backend.iface = backend_i;
    dev->backend.context = dev;
    // Started last, when every field the worker or a task may read has been set.
    dev->worker = std::thread([dev] { dev->run(); });
    return &dev->backend;
}

bool is_device(ggml_backend_t backend) {
    return backend != NULL && ggml_guid_matches(*backend->guid, device_guid);
}

ggml_backend_buffer_type_t buffer_type(ggml_backend_t backend) {
    return &dev_of(backend)->buft;
}

// Returns a copy taken under the mutex. Asynchronous operations are counted when submitted, so the
// figures can run ahead of the finished work.
stats get_stats(ggml_backend_t backend) {
    device * dev = dev_of(backend);
    std::lock_guard<std::mutex> lock(dev->mu);
    return dev->st;
}

void reset_stats(ggml_backend_t backend) {
    device * dev = dev_of(backend);
    std::lock_guard<std::mutex> lock(dev->mu);
    // The live buffer count survives a reset because later frees still lower it: with two buffers
    // alive, starting again from 0 would end at -2.
    const int alive = dev->st.buffers_alive;
    dev->st = stats();
    dev->st.buffers_alive = alive;
}

} // namespace test_device
