// The backend registry: a small process-wide table of named backend
// constructors. "CPU" and then one "CUDA<n>" per CUDA device (none without
// the CUDA backend or without devices) are registered on the first query.

#include "ggml-backend-impl.h"
#include "ggml-cuda.h"
#include "ggml-impl.h"

#include <stdio.h>

// Keeps backends in a fixed array filled in order of registration, where the index serves as the
// handle for a backend. Entries are not removed, so an index stays valid. The query functions
// first make sure that the built-in backends are registered; registration itself does not, so a
// backend registered before the first query comes ahead of CPU.
#define GGML_REG_MAX_BACKENDS 16

namespace GGML_NS {

struct ggml_backend_reg {
    char name[128];
    ggml_backend_init_fn init_fn;
    ggml_backend_buffer_type_t default_buffer_type;
    void * user_data;
};

// Unsynchronised: registration and first use happen on one thread.
static struct ggml_backend_reg ggml_backend_registry[GGML_REG_MAX_BACKENDS];
static size_t ggml_backend_registry_count = 0;
static bool   ggml_backend_registry_initialized = false;

// Adapts the CPU constructor to the table's signature; both arguments are ignored.
static ggml_backend_t ggml_backend_reg_cpu_init(const char * params, void * user_data) {
    return ggml_backend_cpu_init();
}

static void ggml_backend_registry_init(void) {
    if (ggml_backend_registry_initialized) {
        return;
    }
    // Set before registering, so that a query made during registration returns at once instead of
    // recursing.
    ggml_backend_registry_initialized = true;
    ggml_backend_register("CPU", ggml_backend_reg_cpu_init, ggml_backend_cpu_buffer_type(), NULL);
    ggml_backend_cuda_reg_devices();
}

} // namespace GGML_NS

using namespace GGML_NS;

extern "C" {

void ggml_backend_register(const char * name, ggml_backend_init_fn init_fn,
                           ggml_backend_buffer_type_t default_buffer_type, void * user_data) {
    // A full table stops the program; CPU takes one of the 16 places, leaving 15 for devices and
    // callers.
    GGML_ASSERT(ggml_backend_registry_count < GGML_REG_MAX_BACKENDS);

    const size_t id = ggml_backend_registry_count;
    ggml_backend_registry[id] = (struct ggml_backend_reg) {
        /* .name                = */ {0},
        /* .init_fn             = */ init_fn,
        /* .default_buffer_type = */ default_buffer_type,
        /* .user_data           = */ user_data,
    };
    // Names longer than 127 characters are cut to fit.
    snprintf(ggml_backend_registry[id].name, sizeof(ggml_backend_registry[id].name), "%s", name);
    ggml_backend_registry_count++;
}

size_t ggml_backend_reg_get_count(void) {
    ggml_backend_registry_init();
    return ggml_backend_registry_count;
}

// Exact, case-sensitive match; of two entries with the same name the first registered wins.
size_t ggml_backend_reg_find_by_name(const char * name) {
    ggml_backend_registry_init();
    for (size_t i = 0; i < ggml_backend_registry_count; i++) {
        if (strcmp(ggml_backend_registry[i].name, name) == 0) {
            return i;
        }
    }
    return SIZE_MAX;
}

ggml_backend_t ggml_backend_reg_init_backend_from_str(const char * backend_str) {
    ggml_backend_registry_init();

    // Only the first colon splits: "CUDA0:a:b" gives the name CUDA0 and the parameters a:b.
    const char * params = strchr(backend_str, ':');
    char backend_name[128];
    if (params == NULL) {
        snprintf(backend_name, sizeof(backend_name), "%s", backend_str);
        params = "";
    } else {
        snprintf(backend_name, sizeof(backend_name), "%.*s", (int) (params - backend_str), backend_str);
        // Steps over the colon; params still points into the caller's string, which must stay
        // valid during the constructor call.
        params++;
    }

    const size_t backend_i = ggml_backend_reg_find_by_name(backend_name);
    if (backend_i == SIZE_MAX) {
        ggml_message(GGML_MSG_STDERR, "%s: backend %s not found\n", __func__, backend_name);
        return NULL;
    }
    return ggml_backend_reg_init_backend(backend_i, params);
}

const char * ggml_backend_reg_get_name(size_t i) {
    ggml_backend_registry_init();
    GGML_ASSERT(i < ggml_backend_registry_count);
    // Points into the static table, so the caller must not free it.
    return ggml_backend_registry[i].name;
}

ggml_backend_t ggml_backend_reg_init_backend(size_t i, const char * params) {
    ggml_backend_registry_init();
    GGML_ASSERT(i < ggml_backend_registry_count);
    return ggml_backend_registry[i].init_fn(params, ggml_backend_registry[i].user_data);
}

ggml_backend_buffer_type_t ggml_backend_reg_get_default_buffer_type(size_t i) {
    ggml_backend_registry_init();
    GGML_ASSERT(i < ggml_backend_registry_count);
    return ggml_backend_registry[i].default_buffer_type;
}

ggml_backend_buffer_t ggml_backend_reg_alloc_buffer(size_t i, size_t size) {
    ggml_backend_registry_init();
    GGML_ASSERT(i < ggml_backend_registry_count);
    // The stored buffer type is enough for this; no backend is constructed here.
    return ggml_backend_buft_alloc_buffer(ggml_backend_registry[i].default_buffer_type, size);
}

} // extern "C"
