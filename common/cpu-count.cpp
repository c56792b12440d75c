// Processor counts: the physical cores and the default thread count.

#include "cpu-count.h"

#include <cpuid.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

namespace LLAMA_NS {

// Counts come from two sources: the kernel's per-processor topology files, and a probe that pins
// the calling thread to one processor at a time and asks CPUID for its core type.
// get_math_cpu_count uses the probe only on a processor that reports itself hybrid, and falls back
// to the physical count whenever a step fails. Without topology files, that count is estimated
// from the hardware thread number.
int count_physical_cores(const std::string & cpu_root, unsigned hardware_threads) {
    // One distinct thread-sibling mask per physical core.
    std::set<std::string> siblings;
    for (uint32_t cpu = 0; cpu < UINT32_MAX; ++cpu) {
        std::ifstream f(cpu_root + "/cpu" + std::to_string(cpu) + "/topology/thread_siblings");
        if (!f.is_open()) {
            break;
        }
        std::string line;
        if (std::getline(f, line)) {
            siblings.insert(line);
        }
    }
    if (!siblings.empty()) {
        return (int) siblings.size();
    }
    const unsigned n = hardware_threads;
    // Above 4 hardware threads, two per core are assumed: 16 gives 8, while 4 stays 4. An unknown
    // number, 0, also gives 4.
    return n > 0 ? (n <= 4 ? (int) n : (int) (n / 2)) : 4;
}

int get_num_physical_cores() {
    return count_physical_cores("/sys/devices/system/cpu", std::thread::hardware_concurrency());
}

// Efficiency cores of a hybrid processor report this core type in CPUID leaf
// 0x1A.
static const uint32_t CORE_TYPE_ATOM = 0x20;

int count_performance_cores(int n_cpus, const std::function<bool(int cpu, uint32_t * core_type)> & probe) {
    int count = 0;
    for (int cpu = 0; cpu < n_cpus;) {
        uint32_t core_type = 0;
        if (!probe(cpu, &core_type)) {
            return -1;
        }
        if (core_type != CORE_TYPE_ATOM) {
            // the next logical processor is this core's second thread
            count += 1;
            cpu += 2;
        } else {
            cpu += 1;
        }
    }
    return count;
}

static bool is_hybrid_cpu() {
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
        return false;
    }
    return (edx & (1u << 15)) != 0;
}

int get_math_cpu_count() {
    const long n_online = sysconf(_SC_NPROCESSORS_ONLN);
    if (n_online <= 0 || !is_hybrid_cpu()) {
        return get_num_physical_cores();
    }
    cpu_set_t saved;
    if (pthread_getaffinity_np(pthread_self(), sizeof(saved), &saved) != 0) {
        return get_num_physical_cores();
    }
    const int count = count_performance_cores((int) n_online, [](int cpu, uint32_t * core_type) {
        cpu_set_t one;
        CPU_ZERO(&one);
        // A number beyond the set's capacity leaves the set empty, so the pinning fails and the
        // count ends as -1.
        if (cpu < CPU_SETSIZE) {
            CPU_SET(cpu, &one);
        }
        if (pthread_setaffinity_np(pthread_self(), sizeof(one), &one) != 0) {
            return false;
        }
        unsigned eax = 0, ebx, ecx, edx;
        __get_cpuid_count(0x1a, 0, &eax, &ebx, &ecx, &edx);
        *core_type = (eax >> 24) & 0xff;
        return true;
    });
    // Runs whether or not the probe succeeded, because the last pinning would otherwise leave the
    // calling thread confined to a single processor.
    pthread_setaffinity_np(pthread_self(), sizeof(saved), &saved);
    return count > 0 ? count : get_num_physical_cores();
}

} // namespace LLAMA_NS
