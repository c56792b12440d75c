#pragma once

// The backend layer: buffer types, buffers, backends and events; tensor
// placement and data transfer; the CPU backend; the backend registry; the
// multi-backend scheduler; graph copy and comparison across backends.
// C-compatible.

#include "ggml.h"
#include "ggml-alloc.h"

typedef struct ggml_backend_event * ggml_backend_event_t;
typedef void * ggml_backend_graph_plan_t;

// 16 bytes identifying a backend implementation.
typedef uint8_t ggml_guid[16];
typedef ggml_guid * ggml_guid_t;

#ifdef __cplusplus
extern "C" {
#endif

enum ggml_backend_buffer_usage {
    GGML_BACKEND_BUFFER_USAGE_ANY     = 0,
    GGML_BACKEND_BUFFER_USAGE_WEIGHTS = 1,
};

// Buffer types
GGML_API const char *          ggml_backend_buft_name          (ggml_backend_buffer_type_t buft);
GGML_API ggml_backend_buffer_t ggml_backend_buft_alloc_buffer  (ggml_backend_buffer_type_t buft, size_t size);
GGML_API size_t                ggml_backend_buft_get_alignment (ggml_backend_buffer_type_t buft);
GGML_API size_t                ggml_backend_buft_get_max_size  (ggml_backend_buffer_type_t buft);
GGML_API size_t                ggml_backend_buft_get_alloc_size(ggml_backend_buffer_type_t buft,
                                                                const struct ggml_tensor * tensor);
GGML_API bool                  ggml_backend_buft_supports_backend(ggml_backend_buffer_type_t buft,
                                                                  ggml_backend_t backend);
GGML_API bool                  ggml_backend_buft_is_host       (ggml_backend_buffer_type_t buft);

// Buffers
GGML_API const char * ggml_backend_buffer_name         (ggml_backend_buffer_t buffer);
GGML_API void         ggml_backend_buffer_free         (ggml_backend_buffer_t buffer);
GGML_API void *       ggml_backend_buffer_get_base     (ggml_backend_buffer_t buffer);
GGML_API size_t       ggml_backend_buffer_get_size     (ggml_backend_buffer_t buffer);
GGML_API void         ggml_backend_buffer_init_tensor  (ggml_backend_buffer_t buffer, struct ggml_tensor * tensor);
GGML_API size_t       ggml_backend_buffer_get_alignment(ggml_backend_buffer_t buffer);
GGML_API size_t       ggml_backend_buffer_get_max_size (ggml_backend_buffer_t buffer);
GGML_API size_t       ggml_backend_buffer_get_alloc_size(ggml_backend_buffer_t buffer,
                                                         const struct ggml_tensor * tensor);
GGML_API void         ggml_backend_buffer_clear        (ggml_backend_buffer_t buffer, uint8_t value);
GGML_API bool         ggml_backend_buffer_is_host      (ggml_backend_buffer_t buffer);
GGML_API void         ggml_backend_buffer_set_usage    (ggml_backend_buffer_t buffer,
                                                        enum ggml_backend_buffer_usage usage);
GGML_API ggml_backend_buffer_type_t ggml_backend_buffer_get_type(ggml_backend_buffer_t buffer);
GGML_API void         ggml_backend_buffer_reset        (ggml_backend_buffer_t buffer);

// Backends
GGML_API ggml_guid_t  ggml_backend_guid(ggml_backend_t backend);
GGML_API const char * ggml_backend_name(ggml_backend_t backend);
GGML_API void         ggml_backend_free(ggml_backend_t backend);

GGML_API ggml_backend_buffer_type_t ggml_backend_get_default_buffer_type(ggml_backend_t backend);
GGML_API ggml_backend_buffer_t      ggml_backend_alloc_buffer(ggml_backend_t backend, size_t size);
GGML_API size_t                     ggml_backend_get_alignment(ggml_backend_t backend);
GGML_API size_t                     ggml_backend_get_max_size(ggml_backend_t backend);

GGML_API void ggml_backend_tensor_set_async(ggml_backend_t backend, struct ggml_tensor * tensor,
                                            const void * data, size_t offset, size_t size);
GGML_API void ggml_backend_tensor_get_async(ggml_backend_t backend, const struct ggml_tensor * tensor,
                                            void * data, size_t offset, size_t size);

GGML_API void ggml_backend_tensor_set(struct ggml_tensor * tensor, const void * data, size_t offset, size_t size);
GGML_API void ggml_backend_tensor_get(const struct ggml_tensor * tensor, void * data, size_t offset, size_t size);

GGML_API void ggml_backend_synchronize(ggml_backend_t backend);

GGML_API ggml_backend_graph_plan_t ggml_backend_graph_plan_create(ggml_backend_t backend, struct ggml_cgraph * cgraph);
GGML_API void                      ggml_backend_graph_plan_free  (ggml_backend_t backend, ggml_backend_graph_plan_t plan);

GGML_API enum ggml_status ggml_backend_graph_plan_compute (ggml_backend_t backend, ggml_backend_graph_plan_t plan);
GGML_API enum ggml_status ggml_backend_graph_compute      (ggml_backend_t backend, struct ggml_cgraph * cgraph);
GGML_API enum ggml_status ggml_backend_graph_compute_async(ggml_backend_t backend, struct ggml_cgraph * cgraph);
GGML_API bool             ggml_backend_supports_op(ggml_backend_t backend, const struct ggml_tensor * op);
GGML_API bool             ggml_backend_offload_op (ggml_backend_t backend, const struct ggml_tensor * op);

// Copies between tensors of the same layout, in any buffers.
GGML_API void ggml_backend_tensor_copy(struct ggml_tensor * src, struct ggml_tensor * dst);
// Queued on backend_dst when it can; the caller synchronizes both backends
// before reusing either tensor.
GGML_API void ggml_backend_tensor_copy_async(ggml_backend_t backend_src, ggml_backend_t backend_dst,
                                             struct ggml_tensor * src, struct ggml_tensor * dst);

// Events order work between backends.
GGML_API ggml_backend_event_t ggml_backend_event_new        (ggml_backend_t backend);
GGML_API void                 ggml_backend_event_free       (ggml_backend_event_t event);
GGML_API void                 ggml_backend_event_record     (ggml_backend_event_t event);
GGML_API void                 ggml_backend_event_synchronize(ggml_backend_event_t event);
GGML_API void                 ggml_backend_event_wait       (ggml_backend_t backend, ggml_backend_event_t event);

// CPU backend
GGML_API ggml_backend_t ggml_backend_cpu_init(void);

GGML_API bool ggml_backend_is_cpu                (ggml_backend_t backend);
GGML_API void ggml_backend_cpu_set_n_threads     (ggml_backend_t backend_cpu, int n_threads);
GGML_API void ggml_backend_cpu_set_abort_callback(ggml_backend_t backend_cpu,
                                                  ggml_abort_callback abort_callback, void * abort_callback_data);

// A CPU buffer over caller memory (32-byte aligned), not freed with the buffer.
GGML_API ggml_backend_buffer_t ggml_backend_cpu_buffer_from_ptr(void * ptr, size_t size);

GGML_API ggml_backend_buffer_type_t ggml_backend_cpu_buffer_type(void);

// Backend registry: named backend constructors; "CPU" is always present.
typedef ggml_backend_t (*ggml_backend_init_fn)(const char * params, void * user_data);

GGML_API void ggml_backend_register(const char * name, ggml_backend_init_fn init_fn,
                                    ggml_backend_buffer_type_t default_buffer_type, void * user_data);

GGML_API size_t                     ggml_backend_reg_get_count(void);
GGML_API size_t                     ggml_backend_reg_find_by_name(const char * name);
// "name:params"
GGML_API ggml_backend_t             ggml_backend_reg_init_backend_from_str(const char * backend_str);
GGML_API const char *               ggml_backend_reg_get_name(size_t i);
GGML_API ggml_backend_t             ggml_backend_reg_init_backend(size_t i, const char * params);
GGML_API ggml_backend_buffer_type_t ggml_backend_reg_get_default_buffer_type(size_t i);
GGML_API ggml_backend_buffer_t      ggml_backend_reg_alloc_buffer(size_t i, size_t size);

// Multi-backend scheduler: runs one graph across several backends given in
// priority order, the CPU backend last.
//
// Usage: ggml_backend_sched_new; optionally ggml_backend_sched_reserve with a
// worst-case graph; per evaluation: ggml_backend_sched_reset, pins with
// ggml_backend_sched_set_tensor_backend, ggml_backend_sched_alloc_graph (or
// let the compute call allocate), set the inputs, compute;
// ggml_backend_sched_free.
typedef struct ggml_backend_sched * ggml_backend_sched_t;

// Asked with ask = true whether the node's result is wanted; when it answers
// true, the graph is computed up to that node and the callback is called
// again with ask = false, the data then readable. Returning false from the
// second call stops the current split.
typedef bool (*ggml_backend_sched_eval_callback)(struct ggml_tensor * t, bool ask, void * user_data);

GGML_API ggml_backend_sched_t ggml_backend_sched_new(ggml_backend_t * backends, ggml_backend_buffer_type_t * bufts,
                                                     int n_backends, size_t graph_size, bool parallel);
GGML_API void                 ggml_backend_sched_free(ggml_backend_sched_t sched);

GGML_API bool ggml_backend_sched_reserve(ggml_backend_sched_t sched, struct ggml_cgraph * measure_graph);

GGML_API int    ggml_backend_sched_get_n_splits(ggml_backend_sched_t sched);
GGML_API int    ggml_backend_sched_get_n_copies(ggml_backend_sched_t sched);
GGML_API size_t ggml_backend_sched_get_buffer_size(ggml_backend_sched_t sched, ggml_backend_t backend);

GGML_API void           ggml_backend_sched_set_tensor_backend(ggml_backend_sched_t sched, struct ggml_tensor * node,
                                                              ggml_backend_t backend);
GGML_API ggml_backend_t ggml_backend_sched_get_tensor_backend(ggml_backend_sched_t sched, struct ggml_tensor * node);

GGML_API bool             ggml_backend_sched_alloc_graph(ggml_backend_sched_t sched, struct ggml_cgraph * graph);
GGML_API enum ggml_status ggml_backend_sched_graph_compute(ggml_backend_sched_t sched, struct ggml_cgraph * graph);
GGML_API enum ggml_status ggml_backend_sched_graph_compute_async(ggml_backend_sched_t sched, struct ggml_cgraph * graph);
GGML_API void             ggml_backend_sched_synchronize(ggml_backend_sched_t sched);

GGML_API void ggml_backend_sched_reset(ggml_backend_sched_t sched);

GGML_API void ggml_backend_sched_set_eval_callback(ggml_backend_sched_t sched, ggml_backend_sched_eval_callback callback,
                                                   void * user_data);

// Graph copy: clones an allocated graph with its data onto another backend.
struct ggml_backend_graph_copy_result {
    ggml_backend_buffer_t buffer;
    struct ggml_context * ctx_allocated;
    struct ggml_context * ctx_unallocated;
    struct ggml_cgraph * graph;
};

GGML_API struct ggml_backend_graph_copy_result ggml_backend_graph_copy(ggml_backend_t backend, struct ggml_cgraph * graph);
GGML_API void ggml_backend_graph_copy_free(struct ggml_backend_graph_copy_result copy);

// Called with each pair of results; returning false stops the comparison.
typedef bool (*ggml_backend_eval_callback)(int node_index, struct ggml_tensor * t1, struct ggml_tensor * t2,
                                           void * user_data);

// Runs the graph on backend1 and its copy on backend2 node by node; false
// only when the copy could not be made.
GGML_API bool ggml_backend_compare_graph_backend(ggml_backend_t backend1, ggml_backend_t backend2,
                                                 struct ggml_cgraph * graph, ggml_backend_eval_callback callback,
                                                 void * user_data);

// Placement of a tensor at an address inside a buffer, and of a view in the
// buffer of its view source.
GGML_API void ggml_backend_tensor_alloc(ggml_backend_buffer_t buffer, struct ggml_tensor * tensor, void * addr);
GGML_API void ggml_backend_view_init(ggml_backend_buffer_t buffer, struct ggml_tensor * tensor);

#ifdef __cplusplus
}
#endif
