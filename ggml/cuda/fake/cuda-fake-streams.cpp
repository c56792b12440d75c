// The fake runtime's shared record, its call bookkeeping and the stream
// queues. In deferred mode a synchronisation runs only what it needs: the
// stream's own queue in order, and for each event wait first the work of
// the stream that records it, so code that forgets an event or a
// synchronisation reads stale results instead of passing by luck.

#include "cuda-fake-state.h"
#include "shim-launch.h"

#include <cstdio>

namespace ggml_cuda_fake {

// The record is built on the first call and shared by all threads. Its lock is a member, so
// whoever reads or changes it takes s.lock, either through a call_scope or with a guard of their
// own.
state & global() {
    static state s;
    return s;
}

// Each thread starts on device 0 and moves by writing through the returned reference. It needs no
// lock, because no other thread uses the same variable.
int & current_device() {
    static thread_local int device = 0;
    return device;
}

namespace {

// Set by runtime_status on failure and reset by last_error(true); a call that succeeds in between
// does not erase it.
thread_local cudaError_t t_last_error = cudaSuccess;

} // namespace

// The members initialise in declaration order, s and then hold_, so the lock is held before the
// fault list is touched. The mutex is recursive, so a call made inside another one on the same
// thread does not block.
call_scope::call_scope(const char * function, std::string arg)
    : s(global()), hold_(s.lock), function_(function), arg_(std::move(arg)) {
    for (size_t i = 0; i < s.faults.size(); ++i) {
        // The name is compared first, so only calls of the named function count down. A fault set
        // with 3 goes to 2, 1 and 0 and fires on the third call. The break leaves later faults for
        // the same function uncounted by the call that fired.
        if (s.faults[i].function == function_ && --s.faults[i].remaining == 0) {
            injected_ = s.faults[i].status;
            s.faults.erase(s.faults.begin() + (std::ptrdiff_t) i);
            break;
        }
    }
}

// Logging on the way out lets the entry carry the status passed to done(). The lock is still held
// here, since hold_ is released only after this body. A nested call is therefore logged before the
// call around it.
call_scope::~call_scope() {
    s.log.push_back({ function_, current_device(), status_, arg_ });
}

cudaError_t runtime_status(call_scope & c, cudaError_t status) {
    if (status != cudaSuccess) {
        t_last_error = status;
    }
    return (cudaError_t) c.done(status);
}

// A sticky failure hides the thread's own error and survives clearing, so it is reported again on
// the next query.
cudaError_t last_error(bool clear) {
    const cudaError_t e = global().sticky != 0 ? (cudaError_t) global().sticky : t_last_error;
    if (clear) {
        t_last_error = cudaSuccess;
    }
    return e;
}

// The index is not checked here, so callers ask stream_known first; for a default handle that is
// what proves the current device has a null stream.
CUstream_st * resolve_stream(state & s, cudaStream_t stream) {
    if (stream != nullptr && stream != cudaStreamPerThread) {
        return stream;
    }
    const int device = current_device();
    return s.null_streams[(size_t) device].get();
}

// Other handles are only compared with the live streams and not dereferenced, so a handle that was
// already destroyed simply yields false.
bool stream_known(state & s, cudaStream_t stream) {
    if (stream == nullptr || stream == cudaStreamPerThread) {
        return current_device() < (int) s.null_streams.size();
    }
    for (const auto & p : s.streams) {
        if (p.get() == stream) {
            return true;
        }
    }
    return false;
}

bool event_known(state & s, cudaEvent_t event) {
    for (const auto & p : s.events) {
        if (p.get() == event) {
            return true;
        }
    }
    return false;
}

namespace {

// Runs the front op of the stream if it can run; a wait first drains the
// work its event needs. False when nothing could run.
bool step(state & s, CUstream_st * stream, int depth) {
    // If the wait's record sits behind it in the same queue, or two streams wait for each other,
    // draining leads back to this same front op. The depth limit ends that recursion, and the op
    // stays queued because nothing is popped before the wait is met.
    op & front = stream->queue.front();
    if (front.what == op::kind::wait && front.event->completed < front.generation) {
        if (depth > 64 || !drain_event(s, front.event, front.generation)) {
            return false;
        }
    }
    // The op is taken off the queue before it runs, so work that enters the queues again does not
    // find itself at the front.
    op o = std::move(front);
    stream->queue.pop_front();
    switch (o.what) {
    case op::kind::work:
        o.run();
        break;
    case op::kind::record:
        // The count only rises. If record 2 on one stream runs before record 1 on another,
        // completed goes to 2 and stays there when record 1 runs.
        if (o.event->completed < o.generation) {
            o.event->completed = o.generation;
        }
        break;
    case op::kind::wait:
        break;
    }
    return true;
}

} // namespace

// The result is a snapshot of raw pointers owned by the state, with the null streams first. It
// must not be kept across the destruction of a stream.
std::vector<CUstream_st *> all_streams(state & s) {
    std::vector<CUstream_st *> out;
    for (auto & p : s.null_streams) {
        out.push_back(p.get());
    }
    for (auto & p : s.streams) {
        out.push_back(p.get());
    }
    return out;
}

// The op joins the back of the queue before draining, so it cannot overtake earlier work even in
// immediate mode.
void enqueue(state & s, CUstream_st * stream, op o) {
    stream->queue.push_back(std::move(o));
    if (s.mode == stream_mode::immediate) {
        drain_stream(s, stream);
    }
}

bool drain_stream(state & s, CUstream_st * stream) {
    while (!stream->queue.empty()) {
        // A failed step leaves the blocked op at the front, so a later drain meets it again.
        if (!step(s, stream, 0)) {
            fprintf(stderr, "cuda fake: a stream waits for an event that its own work must record first\n");
            return false;
        }
    }
    return true;
}

// Runs one op at a time and searches again after each, stopping as soon as the record is reached.
// With work, record 1, work queued, waiting for 1 runs two ops and leaves the last one pending.
// Generation 0, an event never recorded, needs no steps. The depth counter spans the recursion
// through step.
bool drain_event(state & s, CUevent_st * event, uint64_t generation) {
    static thread_local int depth = 0;
    if (depth > 64) {
        return false;
    }
    ++depth;
    bool ok = true;
    while (ok && event->completed < generation) {
        // The stream holding the record: its work up to the record runs.
        CUstream_st * holder = nullptr;
        for (CUstream_st * st : all_streams(s)) {
            for (const op & o : st->queue) {
                // A later record of the event also satisfies the wait, hence >= and not ==.
                if (o.what == op::kind::record && o.event == event && o.generation >= generation) {
                    holder = st;
                    break;
                }
            }
            if (holder != nullptr) {
                break;
            }
        }
        // With no stream holding such a record, nothing left in the queues can complete the wait,
        // so it fails instead of looping forever.
        ok = holder != nullptr && step(s, holder, depth);
    }
    --depth;
    return ok;
}

bool drain_device(state & s, int device) {
    bool ok = true;
    for (CUstream_st * st : all_streams(s)) {
        if (device < 0 || st->device == device) {
            // drain_stream stands before ok so that it is called even after an earlier stream
            // failed; the other way round, && would skip the remaining streams.
            ok = drain_stream(s, st) && ok;
        }
    }
    return ok;
}

// upper_bound finds the first range starting after the address, so the one before it is the only
// candidate to contain it. Pinned host memory does not count as device memory.
bool device_range(state & s, const void * p, size_t n) {
    const uintptr_t a = (uintptr_t) p;
    auto it = s.allocations.upper_bound(a);
    if (it != s.allocations.begin()) {
        --it;
        // The size is compared with what remains after the offset, which avoids overflow in an
        // addition. In an allocation of 0x100 bytes, offset 0xc0 leaves 0x40, so n of 0x40 passes
        // and 0x41 does not. Zero bytes at the very end pass.
        if (!it->second.pinned && a >= it->first && a - it->first <= it->second.size &&
            n <= it->second.size - (a - it->first)) {
            return true;
        }
    }
    auto m = s.mappings.upper_bound(a);
    if (m != s.mappings.begin()) {
        --m;
        // Neighbouring mappings of one reservation form one range.
        uintptr_t end = m->first + m->second.size;
        if (a >= m->first && a <= end) {
            // Mappings join only when one starts exactly where the last ended. With 0x1000 bytes
            // mapped at 0x10000 and again at 0x11000, a range of 0x1000 from 0x10800 extends end
            // to 0x12000 and passes; a gap between them would make it fail.
            auto next = std::next(m);
            while (a + n > end && next != s.mappings.end() && next->first == end) {
                end += next->second.size;
                ++next;
            }
            return a + n <= end;
        }
    }
    return false;
}

void set_stream_mode(stream_mode mode) {
    state & s = global();
    std::lock_guard<std::recursive_mutex> hold(s.lock);
    // Old work is drained before the switch; otherwise it would sit in its queue until something
    // next enqueued on or waited for that stream.
    drain_device(s, -1);
    s.mode = mode;
}

// The count starts from now, so nth of 1 fails the next call. The name must equal the string given
// to call_scope, which for kernel launches is "cudaLaunchKernel".
void fail_call(const std::string & function, int nth, int status) {
    state & s = global();
    std::lock_guard<std::recursive_mutex> hold(s.lock);
    s.faults.push_back({ function, nth, status });
}

// Returns a copy made under the lock, so the caller can read it while other calls keep logging.
// Reading the log adds no entry to it.
std::vector<call> call_log() {
    state & s = global();
    std::lock_guard<std::recursive_mutex> hold(s.lock);
    return s.log;
}

void clear_call_log() {
    state & s = global();
    std::lock_guard<std::recursive_mutex> hold(s.lock);
    s.log.clear();
}

// Counts records and waits as well as work, and runs nothing.
size_t pending_work() {
    state & s = global();
    std::lock_guard<std::recursive_mutex> hold(s.lock);
    size_t n = 0;
    for (CUstream_st * st : all_streams(s)) {
        n += st->queue.size();
    }
    return n;
}

} // namespace ggml_cuda_fake

using namespace ggml_cuda_fake;

cudaError_t cudaGetLastError() {
    call_scope c("cudaGetLastError");
    // Uses done and not runtime_status, which would store the error again right after it was
    // cleared.
    return (cudaError_t) c.done(last_error(true));
}

cudaError_t cudaPeekAtLastError() {
    call_scope c("cudaPeekAtLastError");
    return (cudaError_t) c.done(last_error(false));
}

cudaError_t cudaStreamCreateWithFlags(cudaStream_t * stream, unsigned int flags) {
    call_scope c("cudaStreamCreateWithFlags");
    if (c.injected()) {
        return runtime_status(c, (cudaError_t) c.injected());
    }
    if (stream == nullptr || current_device() >= (int) c.s.devices.size()) {
        return runtime_status(c, cudaErrorInvalidValue);
    }
    // The handle is the object's address. The state owns the object through a unique_ptr, so the
    // address stays valid when the vector grows.
    auto st = std::make_unique<CUstream_st>();
    st->device = current_device();
    st->flags = flags;
    *stream = st.get();
    c.s.streams.push_back(std::move(st));
    return runtime_status(c, cudaSuccess);
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
    call_scope c("cudaStreamDestroy");
    if (c.injected()) {
        return runtime_status(c, (cudaError_t) c.injected());
    }
    // Null needs its own test because stream_known accepts it as the default stream.
    if (stream == nullptr || !stream_known(c.s, stream)) {
        return runtime_status(c, cudaErrorInvalidResourceHandle);
    }
    // Work already queued still completes, as on a device.
    drain_stream(c.s, stream);
    for (auto it = c.s.streams.begin(); it != c.s.streams.end(); ++it) {
        if (it->get() == stream) {
            c.s.streams.erase(it);
            break;
        }
    }
    return runtime_status(c, cudaSuccess);
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
    call_scope c("cudaStreamSynchronize");
    if (c.injected()) {
        return runtime_status(c, (cudaError_t) c.injected());
    }
    if (!stream_known(c.s, stream)) {
        return runtime_status(c, cudaErrorInvalidResourceHandle);
    }
    if (!drain_stream(c.s, resolve_stream(c.s, stream))) {
        return runtime_status(c, cudaErrorUnknown);
    }
    // Checked after draining, since a kernel that traps during the drain sets it; this is where a
    // deferred failure surfaces.
    return runtime_status(c, c.s.sticky ? (cudaError_t) c.s.sticky : cudaSuccess);
}

cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags) {
    call_scope c("cudaStreamWaitEvent");
    if (c.injected()) {
        return runtime_status(c, (cudaError_t) c.injected());
    }
    if (!stream_known(c.s, stream) || event == nullptr || !event_known(c.s, event) || flags != 0) {
        // A bad event answers with an invalid handle; an unknown stream or nonzero flags answer
        // with an invalid value.
        return runtime_status(c, event == nullptr || !event_known(c.s, event) ? cudaErrorInvalidResourceHandle
                                                                              : cudaErrorInvalidValue);
    }
    // Waits for the event's latest record at the time of the call; an event
    // never recorded is no wait at all.
    op o;
    o.what = op::kind::wait;
    o.name = "wait";
    o.event = event;
    // If recorded is 2 now, the wait is for 2, and a third record queued later does not move it.
    o.generation = event->recorded;
    enqueue(c.s, resolve_stream(c.s, stream), std::move(o));
    return runtime_status(c, cudaSuccess);
}

cudaError_t cudaEventCreateWithFlags(cudaEvent_t * event, unsigned int flags) {
    call_scope c("cudaEventCreateWithFlags");
    if (c.injected()) {
        return runtime_status(c, (cudaError_t) c.injected());
    }
    if (event == nullptr) {
        return runtime_status(c, cudaErrorInvalidValue);
    }
    auto e = std::make_unique<CUevent_st>();
    // The device matters later: cudaEventRecord accepts only streams of this same device.
    e->device = current_device();
    *event = e.get();
    c.s.events.push_back(std::move(e));
    return runtime_status(c, cudaSuccess);
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
    call_scope c("cudaEventDestroy");
    if (c.injected()) {
        return runtime_status(c, (cudaError_t) c.injected());
    }
    if (event == nullptr || !event_known(c.s, event)) {
        return runtime_status(c, cudaErrorInvalidResourceHandle);
    }
    // A record or wait still queued keeps the event until it has run.
    bool referenced = false;
    // Queued ops hold a plain pointer to the event, so erasing it while one remains would leave
    // that pointer dangling. All devices are drained because a wait may be queued on a different
    // device from the record.
    for (CUstream_st * st : all_streams(c.s)) {
        for (const op & o : st->queue) {
            referenced = referenced || o.event == event;
        }
    }
    if (referenced) {
        drain_device(c.s, -1);
    }
    for (auto it = c.s.events.begin(); it != c.s.events.end(); ++it) {
        if (it->get() == event) {
            c.s.events.erase(it);
            break;
        }
    }
    return runtime_status(c, cudaSuccess);
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
    call_scope c("cudaEventRecord");
    if (c.injected()) {
        return runtime_status(c, (cudaError_t) c.injected());
    }
    if (event == nullptr || !event_known(c.s, event) || !stream_known(c.s, stream)) {
        return runtime_status(c, cudaErrorInvalidResourceHandle);
    }
    CUstream_st * st = resolve_stream(c.s, stream);
    // Only recording is tied to the event's device; cudaStreamWaitEvent lets a stream of another
    // device wait for it.
    if (st->device != event->device) {
        return runtime_status(c, cudaErrorInvalidResourceHandle);
    }
    op o;
    o.what = op::kind::record;
    o.name = "record";
    o.event = event;
    // Numbered when queued, not when run: the first record is 1, the second 2. Until the stream
    // reaches it, recorded is ahead of completed, which is what cudaEventQuery reports as not
    // ready.
    o.generation = ++event->recorded;
    enqueue(c.s, st, std::move(o));
    return runtime_status(c, cudaSuccess);
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
    call_scope c("cudaEventSynchronize");
    if (c.injected()) {
        return runtime_status(c, (cudaError_t) c.injected());
    }
    if (event == nullptr || !event_known(c.s, event)) {
        return runtime_status(c, cudaErrorInvalidResourceHandle);
    }
    // Runs work only as far as the latest record; what was queued behind it on that stream stays
    // pending.
    if (!drain_event(c.s, event, event->recorded)) {
        return runtime_status(c, cudaErrorUnknown);
    }
    return runtime_status(c, c.s.sticky ? (cudaError_t) c.s.sticky : cudaSuccess);
}

// A query runs no queued work, so in deferred mode repeated polling alone does not make an event
// ready; something has to drain the stream.
cudaError_t cudaEventQuery(cudaEvent_t event) {
    call_scope c("cudaEventQuery");
    if (c.injected()) {
        return runtime_status(c, (cudaError_t) c.injected());
    }
    if (event == nullptr || !event_known(c.s, event)) {
        return runtime_status(c, cudaErrorInvalidResourceHandle);
    }
    // Not an error: "not ready" leaves the last error alone.
    return (cudaError_t) c.done(event->completed < event->recorded ? cudaErrorNotReady : cudaSuccess);
}

cudaError_t cudaDeviceSynchronize() {
    call_scope c("cudaDeviceSynchronize");
    if (c.injected()) {
        return runtime_status(c, (cudaError_t) c.injected());
    }
    // Covers the current device's streams, though an event wait in one of them can pull in work
    // from another device.
    if (!drain_device(c.s, current_device())) {
        return runtime_status(c, cudaErrorUnknown);
    }
    return runtime_status(c, c.s.sticky ? (cudaError_t) c.s.sticky : cudaSuccess);
}

namespace ggml_cuda_fake {

// Returns nothing, so every outcome is left in the thread's last error for the caller to ask for.
void launch_kernel(const char * name, dim3 grid, dim3 block, size_t shared_bytes, cudaStream_t stream,
                   std::function<void(std::string & error, bool & ok)> run) {
    call_scope c("cudaLaunchKernel", name);
    if (c.injected()) {
        runtime_status(c, (cudaError_t) c.injected());
        return;
    }
    if (c.s.sticky) {
        runtime_status(c, (cudaError_t) c.s.sticky);
        return;
    }
    const int device = current_device();
    // Must come before resolve_stream and the lookup in devices, as both index by the current
    // device.
    if (device >= (int) c.s.devices.size() || !stream_known(c.s, stream)) {
        runtime_status(c, cudaErrorInvalidResourceHandle);
        return;
    }
    CUstream_st * st = resolve_stream(c.s, stream);
    const uint64_t threads = (uint64_t) block.x * block.y * block.z;
    // Each axis and the product are limited separately: a block of 32 x 32 x 1 gives 1024 threads
    // and passes, while 64 x 32 x 1 gives 2048 and is refused.
    const bool shape_ok = threads >= 1 && threads <= 1024 && block.x <= 1024 && block.y <= 1024 && block.z <= 64 &&
                          grid.x >= 1 && grid.y >= 1 && grid.z >= 1 && grid.x <= 0x7fffffffu && grid.y <= 65535 &&
                          grid.z <= 65535;
    if (!shape_ok || shared_bytes > c.s.devices[(size_t) device].shared_per_block) {
        runtime_status(c, cudaErrorInvalidConfiguration);
        return;
    }
    if (st->device != device) {
        runtime_status(c, cudaErrorInvalidResourceHandle);
        return;
    }
    op o;
    o.name = name;
    // The closure owns its copy of the name and the kernel body, since in deferred mode it may run
    // long after this call has returned.
    o.run = [name = std::string(name), run = std::move(run)]() mutable {
        state & s = global();
        // Tested again at run time, because kernels queued before an earlier one trapped are still
        // waiting. They are skipped, while records behind them still complete.
        if (s.sticky) {
            return;
        }
        std::string error;
        bool ok = true;
        run(error, ok);
        if (!ok) {
            fprintf(stderr, "cuda fake: kernel %s failed: %s\n", name.c_str(), error.c_str());
            s.sticky = cudaErrorLaunchFailure;
        }
    };
    enqueue(c.s, st, std::move(o));
    // Reports that the launch was accepted. In immediate mode the kernel may already have failed
    // by now; that shows through sticky, which last_error looks at first.
    runtime_status(c, cudaSuccess);
}

} // namespace ggml_cuda_fake
