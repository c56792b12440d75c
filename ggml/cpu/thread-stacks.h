#pragma once

// The stacks of the executors' threads, kept between computations. Every
// computation starts and joins its team; a stack the system makes anew for
// each thread costs a mapping, a guard page and first-touch page faults,
// tens of microseconds a thread on a virtual machine, while the system's
// own cache of stacks holds only a few of the default size. A thread here
// gets a stack of the default size and guard from a process-wide pool and
// gives it back once it has been joined.

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mutex>
#include <vector>

namespace thread_team {

class stack_pool {
  public:
    // Stacks kept for later teams at the most; more are unmapped on return.
    static constexpr size_t MAX_KEPT = 64;

    // Never destroyed: a computation may still run from another static's
    // destructor at exit.
    static stack_pool & get() {
        static stack_pool * pool = new stack_pool();
        return *pool;
    }

    size_t stack_bytes() const { return size; }

    // A stack of stack_bytes() whose lowest bytes (the system's guard size)
    // are inaccessible, or null when none can be mapped.
    void * take() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!kept.empty()) {
                void * s = kept.back();
                kept.pop_back();
                return s;
            }
        }
        void * s = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE,
                        -1, 0);
        if (s == MAP_FAILED) {
            return nullptr;
        }
        if (guard > 0 && mprotect(s, guard, PROT_NONE) != 0) {
            munmap(s, size);
            return nullptr;
        }
        return s;
    }

    // Only once the thread that ran on it has been joined.
    void give(void * s) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (kept.size() < kept.capacity()) {
                kept.push_back(s);
                return;
            }
        }
        munmap(s, size);
    }

  private:
    stack_pool() {
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) == 0) {
            pthread_attr_getstacksize(&attr, &size);
            pthread_attr_getguardsize(&attr, &guard);
            pthread_attr_destroy(&attr);
        }
        const long   sys_page = sysconf(_SC_PAGESIZE);
        const size_t page     = sys_page > 0 ? (size_t) sys_page : 4096;
        size  = (size + page - 1) / page * page;
        guard = (guard + page - 1) / page * page;
        if (guard >= size) {
            guard = 0;
        }
        // room for every stack kept, so that giving one back never allocates
        // (without it, stacks are unmapped on return)
        try {
            kept.reserve(MAX_KEPT);
        } catch (...) {
        }
    }

    size_t size  = (size_t) 8 << 20;
    size_t guard = 4096;
    std::mutex mutex;
    std::vector<void *> kept;
};

// The stacks of one team, taken as its threads start and given back when
// the lease ends: declare it before starting the threads, in a scope that
// joins them before it closes.
class stack_lease {
  public:
    stack_lease() = default;
    stack_lease(const stack_lease &) = delete;
    stack_lease & operator=(const stack_lease &) = delete;

    ~stack_lease() {
        for (void * s : stacks) {
            stack_pool::get().give(s);
        }
    }

    // Room to record n stacks; without it the threads get the system's.
    void reserve(int n) noexcept {
        try {
            stacks.reserve(n > 0 ? (size_t) n : 0);
        } catch (...) {
        }
    }

    // Starts run(arg) on a pooled stack, or on a stack of the system's own
    // where none can be had or recorded; pthread_create's result.
    int start(pthread_t * thrd, void * (*run)(void *), void * arg) noexcept {
        stack_pool & pool = stack_pool::get();
        void * s = stacks.size() < stacks.capacity() ? pool.take() : nullptr;
        if (s == nullptr) {
            return pthread_create(thrd, nullptr, run, arg);
        }
        pthread_attr_t attr;
        int rc = pthread_attr_init(&attr);
        if (rc == 0) {
            rc = pthread_attr_setstack(&attr, s, pool.stack_bytes());
            if (rc == 0) {
                rc = pthread_create(thrd, &attr, run, arg);
            }
            pthread_attr_destroy(&attr);
        }
        if (rc != 0) {
            pool.give(s);
            return rc;
        }
        stacks.push_back(s);
        return 0;
    }

  private:
    std::vector<void *> stacks;
};

} // namespace thread_team
