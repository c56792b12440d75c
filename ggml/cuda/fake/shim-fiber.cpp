// The CPU kernel shim's block runner: every thread of a block is a fiber on
// the calling host thread, switched by a few instructions of assembly
// (ucontext would make a signal-mask system call per switch). A fiber runs
// until it waits at a barrier or a shuffle, or exits; the live fibers form
// a ring, and a waiting fiber hands over to the next one. Barriers count
// arrivals against the threads still alive, so threads that returned early
// do not hold the others back.

#include "shim-launch.h"

#include <immintrin.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define SHIM_ASAN 1
#else
#define SHIM_ASAN 0
#endif

// ggml_cuda_shim_switch(save, next): saves the callee-saved registers on the
// current stack and the stack pointer in *save, then continues on `next`'s
// stack where an earlier switch (or fiber_stack_init) left it.
// ggml_cuda_shim_start: a new fiber's first instructions; r12 holds the
// argument and r13 the function, which never returns.
asm(R"(
    .text
    .globl ggml_cuda_shim_switch
    .hidden ggml_cuda_shim_switch
    .type ggml_cuda_shim_switch, @function
ggml_cuda_shim_switch:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size ggml_cuda_shim_switch, .-ggml_cuda_shim_switch

    .globl ggml_cuda_shim_start
    .hidden ggml_cuda_shim_start
    .type ggml_cuda_shim_start, @function
ggml_cuda_shim_start:
    movq %r12, %rdi
    callq *%r13
    ud2
    .size ggml_cuda_shim_start, .-ggml_cuda_shim_start
)");

extern "C" void ggml_cuda_shim_switch(void ** save, void * next);
extern "C" void ggml_cuda_shim_start();

namespace ggml_cuda_shim {

namespace {

// ASan keeps redzones and bookkeeping on the stack, so its fibers get more.
constexpr size_t k_stack_bytes = SHIM_ASAN ? 512 * 1024 : 128 * 1024;
constexpr size_t k_guard_bytes = 4096;
constexpr int k_max_threads = 1024;
constexpr int k_warp = 32;

struct fiber {
    void * sp = nullptr;
    thread_coords coords{};
    int next = 0; // the ring of live fibers
    int prev = 0;
    bool exited = false;
    unsigned int parity = 0; // which of its warp's two exchange rounds comes next
};

// A warp's exchange: two rounds alternate, so a lane that has passed one
// round may store into the next while slower lanes still read this one.
struct warp_state {
    unsigned int live = 0;
    unsigned int arrived[2] = { 0, 0 };
    unsigned int mask[2] = { 0, 0 };
    unsigned int valid[2] = { 0, 0 }; // the lanes that stored in the last completed round
    uint64_t generation[2] = { 0, 0 };
    alignas(16) unsigned char slots[2][k_warp][16];
};

struct stack_region {
    unsigned char * base = nullptr; // the guard page; the stack follows it
};

struct runner {
    std::vector<fiber> fibers;
    std::vector<warp_state> warps;
    std::vector<stack_region> stacks;
    std::vector<unsigned char> shared; // dynamic shared memory, 16-byte aligned below
    void * shared_aligned = nullptr;

    void (*fn)(void *) = nullptr;
    void * ctx = nullptr;

    int current = -1; // -1: the scheduler (the host thread's own stack)
    int live = 0;
    int arrived = 0;
    uint64_t generation = 0;
    int idle_switches = 0; // switches since a thread last arrived, left or was released

    void * scheduler_sp = nullptr;
    bool trapped = false;
    std::string error;

#if SHIM_ASAN
    const void * scheduler_bottom = nullptr;
    size_t scheduler_size = 0;
#endif
};

thread_local runner * t_runner = nullptr;

unsigned char * stack_bottom(const runner & r, int i) {
    return r.stacks[(size_t) i].base + k_guard_bytes;
}

void ensure_stacks(runner & r, int count) {
    while ((int) r.stacks.size() < count) {
        void * p = mmap(nullptr, k_guard_bytes + k_stack_bytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (p == MAP_FAILED) {
            fprintf(stderr, "%s: cannot map a fiber stack\n", __func__);
            abort();
        }
        mprotect(p, k_guard_bytes, PROT_NONE);
        r.stacks.push_back({ (unsigned char *) p });
    }
}

[[noreturn]] void fiber_main(runner * r);

void fiber_init(runner & r, int i) {
    // The frame ggml_cuda_shim_switch pops: r15, r14, r13 (function),
    // r12 (argument), rbx, rbp, return address; the stack top it leaves is
    // 16-byte aligned, as the call in ggml_cuda_shim_start needs.
    auto * top = (uintptr_t *) (stack_bottom(r, i) + k_stack_bytes);
#if SHIM_ASAN
    // An exited fiber's last frames (fiber_main, exit_current, switch_to)
    // never returned, so their redzones are still poisoned near the top.
    ASAN_UNPOISON_MEMORY_REGION((unsigned char *) top - 16384, 16384);
#endif
    uintptr_t * sp = top - 7;
    sp[0] = 0;
    sp[1] = 0;
    sp[2] = (uintptr_t) &fiber_main;
    sp[3] = (uintptr_t) &r;
    sp[4] = 0;
    sp[5] = 0;
    sp[6] = (uintptr_t) &ggml_cuda_shim_start;
    r.fibers[(size_t) i].sp = sp;
}

// Switches from the running context to `to` (-1: the scheduler). An exiting
// fiber is never resumed, so its registers are saved nowhere that matters
// and ASan drops its fake stack.
void switch_to(runner & r, int to, bool exiting) {
    void * dead_sp = nullptr;
    void ** save = exiting ? &dead_sp : (r.current < 0 ? &r.scheduler_sp : &r.fibers[(size_t) r.current].sp);
    void * next_sp = to < 0 ? r.scheduler_sp : r.fibers[(size_t) to].sp;
    r.current = to;
#if SHIM_ASAN
    void * fake_stack = nullptr;
    const void * bottom = to < 0 ? r.scheduler_bottom : stack_bottom(r, to);
    const size_t size = to < 0 ? r.scheduler_size : k_stack_bytes;
    __sanitizer_start_switch_fiber(exiting ? nullptr : &fake_stack, bottom, size);
    ggml_cuda_shim_switch(save, next_sp);
    __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#else
    ggml_cuda_shim_switch(save, next_sp);
#endif
}

void progress(runner & r) {
    r.idle_switches = 0;
}

// Ends the kernel from a fiber whose stack is then abandoned: nothing that
// owns memory may live on it, so messages are formatted into plain buffers.
[[noreturn]] void fail(runner & r, const char * why) {
    if (!r.trapped) {
        const thread_coords & c = r.fibers[(size_t) r.current].coords;
        char where[160];
        snprintf(where, sizeof(where), "block (%u,%u,%u), thread (%u,%u,%u): ", c.block_idx.x, c.block_idx.y,
                 c.block_idx.z, c.thread_idx.x, c.thread_idx.y, c.thread_idx.z);
        r.error = where;
        r.error += why;
        r.trapped = true;
    }
    switch_to(r, -1, true);
    __builtin_unreachable();
}

// Hands over to the next live fiber; the caller waits for something another
// thread must do, so a full turn of the ring without any arrival, release
// or exit is a deadlock.
void yield(runner & r) {
    fiber & f = r.fibers[(size_t) r.current];
    if (f.next == r.current || ++r.idle_switches > r.live + 1) {
        fail(r, "deadlock: every live thread waits, at barriers that cannot complete");
    }
    switch_to(r, f.next, false);
}

bool warp_round_complete(const warp_state & w, int p) {
    return w.arrived[p] != 0 && __builtin_popcount(w.arrived[p]) == __builtin_popcount(w.mask[p] & w.live);
}

void warp_release(warp_state & w, int p) {
    w.valid[p] = w.arrived[p];
    w.arrived[p] = 0;
    ++w.generation[p];
}

void block_release(runner & r) {
    r.arrived = 0;
    ++r.generation;
}

[[noreturn]] void exit_current(runner & r) {
    const int i = r.current;
    fiber & f = r.fibers[(size_t) i];
    f.exited = true;
    --r.live;
    progress(r);
    r.fibers[(size_t) f.prev].next = f.next;
    r.fibers[(size_t) f.next].prev = f.prev;

    warp_state & w = r.warps[(size_t) (i / k_warp)];
    w.live &= ~(1u << (i % k_warp));
    for (int p = 0; p < 2; ++p) {
        if (warp_round_complete(w, p)) {
            warp_release(w, p);
        }
    }
    if (r.arrived > 0 && r.arrived == r.live) {
        block_release(r);
    }
    switch_to(r, r.live > 0 ? f.next : -1, true);
    __builtin_unreachable();
}

[[noreturn]] void fiber_main(runner * r) {
#if SHIM_ASAN
    // The first fiber of a thread starts from the scheduler, whose stack
    // bounds ASan tells here and the last exit needs.
    const void * from_bottom = nullptr;
    size_t from_size = 0;
    __sanitizer_finish_switch_fiber(nullptr, &from_bottom, &from_size);
    if (r->scheduler_bottom == nullptr) {
        r->scheduler_bottom = from_bottom;
        r->scheduler_size = from_size;
    }
#endif
    r->fn(r->ctx);
    exit_current(*r);
}

runner & current_runner() {
    runner * r = t_runner;
    if (r == nullptr || r->current < 0) {
        fprintf(stderr, "ggml_cuda_shim: device code called outside a kernel\n");
        abort();
    }
    return *r;
}

// One block: all fibers start at the kernel; the scheduler regains control
// when the last one exits or one traps.
bool run_block(runner & r, const dim3 & grid, const dim3 & block, const uint3 & block_idx) {
    const int n = (int) (block.x * block.y * block.z);
    for (int i = 0; i < n; ++i) {
        fiber & f = r.fibers[(size_t) i];
        f.coords.thread_idx = { i % block.x, (i / block.x) % block.y, i / (block.x * block.y) };
        f.coords.block_idx = block_idx;
        f.coords.block_dim = block;
        f.coords.grid_dim = grid;
        f.exited = false;
        f.parity = 0;
        f.next = (i + 1) % n;
        f.prev = (i + n - 1) % n;
        fiber_init(r, i);
    }
    const int nwarps = (n + k_warp - 1) / k_warp;
    for (int w = 0; w < nwarps; ++w) {
        const int lanes = n - w * k_warp < k_warp ? n - w * k_warp : k_warp;
        r.warps[(size_t) w] = warp_state{};
        r.warps[(size_t) w].live = lanes == k_warp ? 0xffffffffu : (1u << lanes) - 1;
    }
    r.live = n;
    r.arrived = 0;
    r.idle_switches = 0;
    switch_to(r, 0, false);
    return !r.trapped;
}

} // namespace

const thread_coords & coords() {
    runner & r = current_runner();
    return r.fibers[(size_t) r.current].coords;
}

void * dynamic_shared() {
    return current_runner().shared_aligned;
}

int lane_id() {
    return current_runner().current % k_warp;
}

void sync_block() {
    runner & r = current_runner();
    progress(r);
    if (++r.arrived == r.live) {
        block_release(r);
        return;
    }
    const uint64_t gen = r.generation;
    while (r.generation == gen && !r.trapped) {
        yield(r);
    }
}

namespace {

// The warp barrier of one exchange round; returns the round's parity.
int warp_arrive(runner & r, unsigned int mask, const char * func) {
    const int i = r.current;
    const int lane = i % k_warp;
    char why[160];
    if ((mask & (1u << lane)) == 0) {
        snprintf(why, sizeof(why), "%s: the calling lane %d is not in the mask", func, lane);
        fail(r, why);
    }
    warp_state & w = r.warps[(size_t) (i / k_warp)];
    fiber & f = r.fibers[(size_t) i];
    const int p = (int) f.parity;
    f.parity ^= 1u;
    if (w.arrived[p] == 0) {
        w.mask[p] = mask;
    } else if (w.mask[p] != mask) {
        snprintf(why, sizeof(why), "%s: lanes of one warp pass different masks", func);
        fail(r, why);
    }
    w.arrived[p] |= 1u << lane;
    progress(r);
    if (warp_round_complete(w, p)) {
        warp_release(w, p);
        return p;
    }
    const uint64_t gen = w.generation[p];
    while (w.generation[p] == gen) {
        yield(r);
    }
    return p;
}

} // namespace

void sync_warp(unsigned int mask) {
    runner & r = current_runner();
    warp_arrive(r, mask, "__syncwarp");
}

void shuffle(unsigned int mask, const void * value, void * out, size_t size, int src, const char * func) {
    runner & r = current_runner();
    const int i = r.current;
    warp_state & w = r.warps[(size_t) (i / k_warp)];
    const int lane = i % k_warp;
    memcpy(w.slots[r.fibers[(size_t) i].parity][lane], value, size);
    const int p = warp_arrive(r, mask, func);
    if (src < 0) {
        memcpy(out, value, size);
        return;
    }
    if (src >= k_warp || (w.valid[p] & (1u << src)) == 0) {
        const bool in_mask = src < k_warp && (mask & (1u << src)) != 0;
        char why[160];
        snprintf(why, sizeof(why), "%s: lane %d reads lane %d, %s", func, lane, src,
                 in_mask ? "which has exited" : "which is not in the mask");
        fail(r, why);
    }
    memcpy(out, w.slots[p][src], size);
}

void trap(const char * why) {
    fail(current_runner(), why);
}

bool run_grid(const dim3 & grid, const dim3 & block, size_t shared_bytes, void (*fn)(void *), void * ctx,
              std::string & error) {
    static thread_local runner r;
    if (t_runner != nullptr) {
        error = "a kernel launched from device code";
        return false;
    }
    const int n = (int) (block.x * block.y * block.z);
    if (n <= 0 || n > k_max_threads) {
        error = "block of " + std::to_string(n) + " threads";
        return false;
    }
    ensure_stacks(r, n);
    r.fibers.resize((size_t) (n > (int) r.fibers.size() ? n : (int) r.fibers.size()));
    r.warps.resize((size_t) ((k_max_threads + k_warp - 1) / k_warp));
    r.shared.resize(shared_bytes + 16);
    r.shared_aligned = (void *) (((uintptr_t) r.shared.data() + 15) & ~(uintptr_t) 15);
    r.fn = fn;
    r.ctx = ctx;
    r.trapped = false;
    r.error.clear();
    r.current = -1;

    // Device arithmetic flushes subnormal results and operands to zero.
    const unsigned int csr = _mm_getcsr();
    _mm_setcsr(csr | 0x8040u);
    t_runner = &r;
    bool ok = true;
    for (unsigned int z = 0; z < grid.z && ok; ++z) {
        for (unsigned int y = 0; y < grid.y && ok; ++y) {
            for (unsigned int x = 0; x < grid.x && ok; ++x) {
                ok = run_block(r, grid, block, { x, y, z });
            }
        }
    }
    t_runner = nullptr;
    _mm_setcsr(csr);
#if SHIM_ASAN
    if (!ok) {
        // The abandoned fibers left their frames' redzones behind.
        for (int i = 0; i < n; ++i) {
            ASAN_UNPOISON_MEMORY_REGION(stack_bottom(r, i), k_stack_bytes);
        }
    }
#endif
    if (!ok) {
        error = r.error;
    }
    return ok;
}

} // namespace ggml_cuda_shim
