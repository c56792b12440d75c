#pragma once

// Helpers of the v3 tests: a context that frees itself, and running a check
// in a fresh process (for what the first ggml_v3_init of a process does).

#include "test-util.h"

#include "ggml-v3.h"
#include "ggml-v3-impl.h"

#include <string>
#include <sys/stat.h>

namespace lantern_test {

struct v3_context {
    ggml_v3_context * ctx;
    explicit v3_context(size_t mem_size, bool no_alloc = false, void * buffer = nullptr) {
        ggml_v3_init_params params = { mem_size, buffer, no_alloc };
        ctx = ggml_v3_init(params);
    }
    ~v3_context() { ggml_v3_free(ctx); }
    v3_context(const v3_context &) = delete;
    v3_context & operator=(const v3_context &) = delete;
    operator ggml_v3_context *() const { return ctx; }
};

inline void v3_ensure_initialized() {
    ggml_v3_init_params params = { 16, nullptr, false };
    ggml_v3_free(ggml_v3_init(params));
}


// A NUMA tree of sysfs entries under a temporary root (set
// ggml_v3::numa_sysfs_root to it): nodes of cpus_per_node processors each,
// numbered from 0, and the kernel's balancing switch when given.
struct numa_tree {
    std::string root;
    explicit numa_tree(int nodes, int cpus_per_node, const char * balancing) {
        char tmpl[] = "/tmp/lantern-v3-numa-XXXXXX";
        root = mkdtemp(tmpl);
        for (int n = 0; n < nodes; n++) {
            for (int c = 0; c < cpus_per_node; c++) {
                const int cpu = n * cpus_per_node + c;
                mkdirs("/sys/devices/system/node/node" + std::to_string(n) + "/cpu" + std::to_string(cpu));
                mkdirs("/sys/devices/system/cpu/cpu" + std::to_string(cpu));
            }
        }
        if (balancing != nullptr) {
            mkdirs("/proc/sys/kernel");
            FILE * f = fopen((root + "/proc/sys/kernel/numa_balancing").c_str(), "w");
            fputs(balancing, f);
            fclose(f);
        }
    }
    ~numa_tree() { remove_tree(root); }
    void mkdirs(const std::string & path) const {
        std::string p = root;
        size_t start = 1;
        while (start <= path.size()) {
            size_t end = path.find('/', start);
            if (end == std::string::npos) end = path.size();
            p += "/" + path.substr(start, end - start);
            mkdir(p.c_str(), 0755);
            start = end + 1;
        }
    }
};

} // namespace lantern_test

// The fresh-process checks of test-util.h, by the names the v3 tests use.
#define V3_IN_FRESH_PROCESS(...) LANTERN_IN_FRESH_PROCESS(__VA_ARGS__)
#define V3_CHECK(cond) LANTERN_FRESH_CHECK(cond)
