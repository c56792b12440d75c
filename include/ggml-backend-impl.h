#pragma once

// The slot tables that a backend implementation fills, and the helpers that
// implementations share. C-compatible: a device backend built apart from the
// library includes this header.

#include "ggml-backend.h"

#ifdef __cplusplus
extern "C" {
#endif

// Buffer type. Slots marked optional may be NULL; the dispatch functions of
// ggml-backend.h then apply the default named beside the slot.
typedef void * ggml_backend_buffer_type_context_t;

struct ggml_backend_buffer_type_i {
    const char *          (*get_name)        (ggml_backend_buffer_type_t buft);
    ggml_backend_buffer_t (*alloc_buffer)    (ggml_backend_buffer_type_t buft, size_t size);
    size_t                (*get_alignment)   (ggml_backend_buffer_type_t buft);
    size_t                (*get_max_size)    (ggml_backend_buffer_type_t buft);                                // optional: SIZE_MAX
    size_t                (*get_alloc_size)  (ggml_backend_buffer_type_t buft, const struct ggml_tensor * tensor); // optional: ggml_nbytes
    bool                  (*supports_backend)(ggml_backend_buffer_type_t buft, ggml_backend_t backend);
    bool                  (*is_host)         (ggml_backend_buffer_type_t buft);                                // optional: false
};

struct ggml_backend_buffer_type {
    struct ggml_backend_buffer_type_i  iface;
    ggml_backend_buffer_type_context_t context;
};

// Buffer
typedef void * ggml_backend_buffer_context_t;

struct ggml_backend_buffer_i {
    const char * (*get_name)   (ggml_backend_buffer_t buffer);
    void         (*free_buffer)(ggml_backend_buffer_t buffer);                                     // optional
    void *       (*get_base)   (ggml_backend_buffer_t buffer);
    void         (*init_tensor)(ggml_backend_buffer_t buffer, struct ggml_tensor * tensor);        // optional
    void         (*set_tensor) (ggml_backend_buffer_t buffer, struct ggml_tensor * tensor,
                                const void * data, size_t offset, size_t size);
    void         (*get_tensor) (ggml_backend_buffer_t buffer, const struct ggml_tensor * tensor,
                                void * data, size_t offset, size_t size);
    // dst lies in this buffer, src in any buffer; false when no direct copy
    bool         (*cpy_tensor) (ggml_backend_buffer_t buffer, const struct ggml_tensor * src,
                                struct ggml_tensor * dst);                                         // optional
    void         (*clear)      (ggml_backend_buffer_t buffer, uint8_t value);
    void         (*reset)      (ggml_backend_buffer_t buffer);                                     // optional
};

struct ggml_backend_buffer {
    struct ggml_backend_buffer_i  iface;
    ggml_backend_buffer_type_t    buft;
    ggml_backend_buffer_context_t context;
    size_t size;
    enum ggml_backend_buffer_usage usage;
};

// Makes a buffer record holding a copy of the slot table; usage starts at any.
GGML_API ggml_backend_buffer_t ggml_backend_buffer_init(ggml_backend_buffer_type_t buft,
                                                        struct ggml_backend_buffer_i iface,
                                                        ggml_backend_buffer_context_t context, size_t size);

// The cpy_tensor slot of dst's buffer (the view source's for a view), or false.
GGML_API bool ggml_backend_buffer_copy_tensor(const struct ggml_tensor * src, struct ggml_tensor * dst);

// A buffer made of parts that it owns; tensors are placed in the parts, the
// whole is only named, cleared, given a usage and freed.
GGML_API ggml_backend_buffer_t ggml_backend_multi_buffer_alloc_buffer(ggml_backend_buffer_t * buffers, size_t n_buffers);
GGML_API bool                  ggml_backend_buffer_is_multi_buffer(ggml_backend_buffer_t buffer);
GGML_API void                  ggml_backend_multi_buffer_set_usage(ggml_backend_buffer_t buffer,
                                                                   enum ggml_backend_buffer_usage usage);

// Backend
typedef void * ggml_backend_context_t;

struct ggml_backend_i {
    const char * (*get_name)(ggml_backend_t backend);

    void (*free)(ggml_backend_t backend);

    ggml_backend_buffer_type_t (*get_default_buffer_type)(ggml_backend_t backend);

    // optional: the synchronous transfers are used instead
    void (*set_tensor_async)(ggml_backend_t backend, struct ggml_tensor * tensor,
                             const void * data, size_t offset, size_t size);
    void (*get_tensor_async)(ggml_backend_t backend, const struct ggml_tensor * tensor,
                             void * data, size_t offset, size_t size);
    // called on the destination backend; false when it cannot queue the copy
    bool (*cpy_tensor_async)(ggml_backend_t backend_src, ggml_backend_t backend_dst,
                             const struct ggml_tensor * src, struct ggml_tensor * dst);

    // optional: nothing is ever queued
    void (*synchronize)(ggml_backend_t backend);

    // optional: calling an empty one is an error
    ggml_backend_graph_plan_t (*graph_plan_create) (ggml_backend_t backend, const struct ggml_cgraph * cgraph);
    void                      (*graph_plan_free)   (ggml_backend_t backend, ggml_backend_graph_plan_t plan);
    enum ggml_status          (*graph_plan_compute)(ggml_backend_t backend, ggml_backend_graph_plan_t plan);

    // may return before the work is finished
    enum ggml_status (*graph_compute)(ggml_backend_t backend, struct ggml_cgraph * cgraph);

    bool (*supports_op)(ggml_backend_t backend, const struct ggml_tensor * op);

    // optional (false): wants the node although its weights lie in host memory
    bool (*offload_op)(ggml_backend_t backend, const struct ggml_tensor * op);

    // optional (no events)
    ggml_backend_event_t (*event_new)        (ggml_backend_t backend);
    void                 (*event_free)       (ggml_backend_event_t event);
    void                 (*event_record)     (ggml_backend_event_t event);
    void                 (*event_wait)       (ggml_backend_t backend, ggml_backend_event_t event);
    void                 (*event_synchronize)(ggml_backend_event_t event);
};

struct ggml_backend {
    ggml_guid_t guid;

    struct ggml_backend_i  iface;
    ggml_backend_context_t context;
};

struct ggml_backend_event {
    ggml_backend_t backend;
    void * context;
};

#ifdef __cplusplus
}
#endif
