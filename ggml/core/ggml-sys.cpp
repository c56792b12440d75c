// Diagnostics, clocks, the file-open hook and NUMA discovery.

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

const char * numa_sysfs_root = "";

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

// The system path `format` (with its numbers) under numa_sysfs_root.
static void numa_path(char * path, size_t size, const char * format, ...) __attribute__((format(printf, 3, 4)));
static void numa_path(char * path, size_t size, const char * format, ...) {
    const int root = snprintf(path, size, "%s", numa_sysfs_root);
    va_list args;
    va_start(args, format);
    vsnprintf(path + root, size > (size_t) root ? size - root : 0, format, args);
    va_end(args);
}

static thread_local int g_messages_muted = 0;

void ggml_messages_mute(void) {
    ++g_messages_muted;
}

void ggml_messages_unmute(void) {
    --g_messages_muted;
}

void ggml_message(enum ggml_msg_stream stream, const char * format, ...) {
    if (g_messages_muted > 0) {
        return;
    }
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

#if GGML_GEN_NUMA_STRATEGIES
void ggml_numa_init(enum ggml_numa_strategy numa) {
#else
void ggml_numa_init(void) {
#endif
    if (g_numa.n_nodes > 0) {
        ggml_message(GGML_MSG_STDERR, "%s: NUMA already initialized\n", __func__);
        return;
    }

#if GGML_GEN_NUMA_STRATEGIES
    g_numa.numa_strategy = numa;
    CPU_ZERO(&g_numa.cpuset);
    pthread_getaffinity_np(pthread_self(), sizeof(cpu_set_t), &g_numa.cpuset);
#endif

    char path[512];
    while (g_numa.n_nodes < GGML_NUMA_MAX_NODES) {
        numa_path(path, sizeof(path), "/sys/devices/system/node/node%u", g_numa.n_nodes);
        if (!path_exists(path)) {
            break;
        }
        ++g_numa.n_nodes;
    }
    while (g_numa.total_cpus < GGML_NUMA_MAX_CPUS) {
        numa_path(path, sizeof(path), "/sys/devices/system/cpu/cpu%u", g_numa.total_cpus);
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
            numa_path(path, sizeof(path), "/sys/devices/system/node/node%u/cpu%u", n, c);
            if (path_exists(path)) {
                node->cpus[node->n_cpus++] = c;
            }
        }
    }

    if (ggml_is_numa()) {
        numa_path(path, sizeof(path), "/proc/sys/kernel/numa_balancing");
        FILE * fp = fopen(path, "r");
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
    ggml_message(GGML_MSG_STDOUT, " - " GGML_NAME_TEXT(ggml_object) ": type = %d, offset = %zu, size = %zu, next = %p\n", obj->type,
                 obj->offs, obj->size, (const void *) obj->next);
}

void ggml_print_objects(const struct ggml_context * ctx) {
    ggml_message(GGML_MSG_STDOUT, "%s: objects in context %p:\n", __func__, (const void *) ctx);
    for (const struct ggml_object * obj = ctx->objects_begin; obj != NULL; obj = obj->next) {
        ggml_print_object(obj);
    }
    ggml_message(GGML_MSG_STDOUT, "%s: --- end ---\n", __func__);
}

} // extern "C"
