// Diagnostics, clocks, the file-open hook, NUMA discovery and the table of
// features this build was made for.

#include "ggml-impl.h"

#include <atomic>
#include <pthread.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace GGML_NS {

struct ggml_numa_nodes g_numa;

static std::atomic<int> g_critical_section{0};

void critical_section_start() {
    int processing = g_critical_section.fetch_add(1);
    while (processing > 0) {
        // another thread holds it: back off and retry
        g_critical_section.fetch_sub(1);
        sched_yield();
        processing = g_critical_section.fetch_add(1);
    }
}

void critical_section_end() {
    g_critical_section.fetch_sub(1);
}

static bool path_exists(const char * path) {
    struct stat st;
    return stat(path, &st) == 0;
}

void ggml_message(enum ggml_msg_stream stream, const char * format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(stream == GGML_MSG_STDOUT ? stdout : stderr, format, args);
    va_end(args);
}

} // namespace GGML_NS

using namespace GGML_NS;

extern "C" {

void ggml_print_backtrace(void) {
    char attach[32];
    snprintf(attach, sizeof(attach), "attach %d", getpid());
    const pid_t pid = fork();
    if (pid == 0) {
        execlp("gdb", "gdb", "--batch",
               "-ex", "set style enabled on",
               "-ex", attach,
               "-ex", "bt -frame-info source-and-location",
               "-ex", "detach",
               "-ex", "quit",
               (char *) NULL);
        // no debugger: end the child at once, without running exit handlers
        _exit(EXIT_FAILURE);
    }
    if (pid > 0) {
        int status;
        waitpid(pid, &status, 0);
    }
}

void ggml_assert_fail(const char * prefix, const char * file, int line, const char * cond) {
    fflush(stdout);
    ggml_message(GGML_MSG_STDERR, "%s: %s:%d: %s\n", prefix, file, line, cond);
    fflush(stderr);
    ggml_print_backtrace();
    abort();
}

const char * ggml_status_to_string(enum ggml_status status) {
    switch (status) {
        case GGML_STATUS_ALLOC_FAILED: return "GGML status: error (failed to allocate memory)";
        case GGML_STATUS_FAILED:       return "GGML status: error (operation failed)";
        case GGML_STATUS_SUCCESS:      return "GGML status: success";
        case GGML_STATUS_ABORTED:      return "GGML status: warning (operation aborted)";
    }
    return "GGML status: unknown";
}

bool ggml_guid_matches(const uint8_t * guid_a, const uint8_t * guid_b) {
    return memcmp(guid_a, guid_b, 16) == 0;
}

void ggml_time_init(void) {}

int64_t ggml_time_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t) ts.tv_sec * 1000 + (int64_t) ts.tv_nsec / 1000000;
}

int64_t ggml_time_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t) ts.tv_sec * 1000000 + (int64_t) ts.tv_nsec / 1000;
}

int64_t ggml_cycles(void) {
    return (int64_t) clock();
}

int64_t ggml_cycles_per_ms(void) {
    return CLOCKS_PER_SEC / 1000;
}

FILE * ggml_fopen(const char * fname, const char * mode) {
    return fopen(fname, mode);
}

void ggml_numa_init(enum ggml_numa_strategy numa) {
    if (g_numa.n_nodes > 0) {
        ggml_message(GGML_MSG_STDERR, "ggml_numa_init: NUMA already initialized\n");
        return;
    }

    g_numa.numa_strategy = numa;
    CPU_ZERO(&g_numa.cpuset);
    pthread_getaffinity_np(pthread_self(), sizeof(cpu_set_t), &g_numa.cpuset);

    char path[256];
    while (g_numa.n_nodes < GGML_NUMA_MAX_NODES) {
        snprintf(path, sizeof(path), "/sys/devices/system/node/node%u", g_numa.n_nodes);
        if (!path_exists(path)) {
            break;
        }
        ++g_numa.n_nodes;
    }
    while (g_numa.total_cpus < GGML_NUMA_MAX_CPUS) {
        snprintf(path, sizeof(path), "/sys/devices/system/cpu/cpu%u", g_numa.total_cpus);
        if (!path_exists(path)) {
            break;
        }
        ++g_numa.total_cpus;
    }

    if (g_numa.n_nodes < 1 || g_numa.total_cpus < 1) {
        g_numa.n_nodes = 0;
        return;
    }

    for (uint32_t n = 0; n < g_numa.n_nodes; ++n) {
        struct ggml_numa_node * node = &g_numa.nodes[n];
        node->n_cpus = 0;
        for (uint32_t c = 0; c < g_numa.total_cpus; ++c) {
            snprintf(path, sizeof(path), "/sys/devices/system/node/node%u/cpu%u", n, c);
            if (path_exists(path)) {
                node->cpus[node->n_cpus++] = c;
            }
        }
    }

    if (ggml_is_numa()) {
        FILE * fp = fopen("/proc/sys/kernel/numa_balancing", "r");
        if (fp != NULL) {
            char buf[42];
            if (fgets(buf, sizeof(buf), fp) && strncmp(buf, "0\n", sizeof(buf)) != 0) {
                ggml_message(GGML_MSG_STDOUT, "WARNING: /proc/sys/kernel/numa_balancing is enabled, this has been "
                                              "observed to impair performance\n");
            }
            fclose(fp);
        }
    }
}

bool ggml_is_numa(void) {
    return g_numa.n_nodes > 1;
}

void ggml_print_object(const struct ggml_object * obj) {
    ggml_message(GGML_MSG_STDOUT, " - ggml_object: type = %d, offset = %zu, size = %zu, next = %p\n", obj->type,
                 obj->offs, obj->size, (const void *) obj->next);
}

void ggml_print_objects(const struct ggml_context * ctx) {
    ggml_message(GGML_MSG_STDOUT, "%s: objects in context %p:\n", __func__, (const void *) ctx);
    for (const struct ggml_object * obj = ctx->objects_begin; obj != NULL; obj = obj->next) {
        ggml_print_object(obj);
    }
    ggml_message(GGML_MSG_STDOUT, "%s: --- end ---\n", __func__);
}

// What the library was built for, not what the processor has.
int ggml_cpu_has_avx(void)         { return 1; }
int ggml_cpu_has_avx_vnni(void)    { return 0; }
int ggml_cpu_has_avx2(void)        { return 1; }
int ggml_cpu_has_avx512(void)      { return 0; }
int ggml_cpu_has_avx512_vbmi(void) { return 0; }
int ggml_cpu_has_avx512_vnni(void) { return 0; }
int ggml_cpu_has_fma(void)         { return 1; }
int ggml_cpu_has_neon(void)        { return 0; }
int ggml_cpu_has_arm_fma(void)     { return 0; }
int ggml_cpu_has_metal(void)       { return 0; }
int ggml_cpu_has_f16c(void)        { return 1; }
int ggml_cpu_has_fp16_va(void)     { return 0; }
int ggml_cpu_has_wasm_simd(void)   { return 0; }
// BLAS and CUDA are there only in a build with the CUDA backend: the
// runtimes cut the threads of large batches when the library reports BLAS
// without GPU BLAS, which a CPU-only build must not do.
#if defined(GGML_USE_CUDA)
int ggml_cpu_has_blas(void)        { return 1; }
int ggml_cpu_has_cuda(void)        { return 1; }
#else
int ggml_cpu_has_blas(void)        { return 0; }
int ggml_cpu_has_cuda(void)        { return 0; }
#endif
int ggml_cpu_has_clblast(void)     { return 0; }
int ggml_cpu_has_vulkan(void)      { return 0; }
int ggml_cpu_has_kompute(void)     { return 0; }
int ggml_cpu_has_sycl(void)        { return 0; }
int ggml_cpu_has_gpublas(void) {
    return ggml_cpu_has_cuda() || ggml_cpu_has_clblast() || ggml_cpu_has_vulkan() ||
           ggml_cpu_has_kompute() || ggml_cpu_has_sycl();
}
int ggml_cpu_has_sse3(void)        { return 1; }
int ggml_cpu_has_ssse3(void)       { return 1; }
int ggml_cpu_has_vsx(void)         { return 0; }
int ggml_cpu_has_matmul_int8(void) { return 0; }

} // extern "C"
