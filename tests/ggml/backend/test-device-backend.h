#pragma once

// A test-only device backend: its memory is ordinary heap memory but its
// buffer type does not report host memory, so everything goes through the
// slots; transfers, copies and graph computations are queued on a worker
// thread in order; events mark points of that queue. Which operations it
// supports and which host-weight operations it asks for are configurable,
// so the scheduler's multi-backend paths can be exercised without a GPU.

#include "ggml-backend-impl.h"

#include <functional>
#include <string>

namespace test_device {

struct config {
    std::string name = "DEV";
    std::function<bool(const struct ggml_tensor *)> supports_op; // empty: every operation
    std::function<bool(const struct ggml_tensor *)> offload_op;  // empty: none
    size_t max_buffer_size = SIZE_MAX;
    size_t alignment = 64;
    bool direct_copy = true; // the buffers copy between buffers of this device
    bool events = true;
    int n_threads = 2;       // threads of each queued graph computation
};

struct stats {
    int graph_computes  = 0; // graph_compute calls
    int nodes_computed  = 0; // nodes of those graphs
    int async_sets      = 0;
    int async_gets      = 0;
    int async_copies    = 0; // accepted cpy_tensor_async
    int buffer_copies   = 0; // accepted buffer cpy_tensor
    int events_recorded = 0;
    int event_waits     = 0;
    int event_syncs     = 0;
    int buffers_alive   = 0;
};

ggml_backend_t init(const config & cfg = config());
bool is_device(ggml_backend_t backend);
ggml_backend_buffer_type_t buffer_type(ggml_backend_t backend);
stats get_stats(ggml_backend_t backend);
void reset_stats(ggml_backend_t backend);

} // namespace test_device
