#pragma once

// Running a check in a child process whose address space may grow only a
// little beyond what it maps when the check starts: there the system
// refuses to start threads (each needs a stack) and large reservations.

#include <pthread.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

namespace lantern_test {

// Runs `body` in a child whose address space is limited to what it maps
// at the start plus `headroom` bytes, and whose threads started without
// attributes get stacks of `thread_stack` bytes (0: the system's default;
// larger stacks leave room for fewer threads). The child exits with body's
// result. Returns that exit status, or -1 when the child ended otherwise (a
// signal: an abort or a crash) or could not be set up.
inline int run_under_address_limit(size_t headroom, const std::function<int()> & body, size_t thread_stack = 0) {
    fflush(stdout);
    fflush(stderr);
    const pid_t child = fork();
    if (child < 0) {
        return -1;
    }
    if (child == 0) {
        pthread_attr_t attr;
        if (thread_stack > 0 && (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, thread_stack) != 0 ||
                                 pthread_setattr_default_np(&attr) != 0)) {
            _exit(125);
        }
        long pages = 0;
        FILE * statm = fopen("/proc/self/statm", "r");
        if (statm == nullptr || fscanf(statm, "%ld", &pages) != 1) {
            _exit(126);
        }
        fclose(statm);
        const rlim_t limit = (rlim_t) pages * (rlim_t) sysconf(_SC_PAGESIZE) + headroom;
        const struct rlimit rl = { limit, limit };
        if (setrlimit(RLIMIT_AS, &rl) != 0) {
            _exit(127);
        }
        const int status = body();
        fflush(stdout);
        fflush(stderr);
        _exit(status);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// How many threads with the default attributes the system starts now, at
// most `most`: started until one is refused, then all joined.
inline int startable_threads(int most) {
    std::vector<pthread_t> threads;
    static pthread_mutex_t hold = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&hold);
    while ((int) threads.size() < most) {
        pthread_t t;
        auto wait = [](void *) -> void * {
            pthread_mutex_lock(&hold);
            pthread_mutex_unlock(&hold);
            return nullptr;
        };
        if (pthread_create(&t, nullptr, wait, nullptr) != 0) {
            break;
        }
        threads.push_back(t);
    }
    pthread_mutex_unlock(&hold);
    for (pthread_t t : threads) {
        pthread_join(t, nullptr);
    }
    return (int) threads.size();
}

} // namespace lantern_test
