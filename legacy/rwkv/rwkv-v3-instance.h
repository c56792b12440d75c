#pragma once

// A loaded RWKV model: every tensor of one file in one v3 context, bound to
// the model record by key and checked against the shapes the graphs need.
// One instance is shared by every context made on it.

#include <stdint.h>

#include <memory>

#include "ggml-v3.h"
#include "rwkv-v3-graph.h"

namespace lantern_rwkv {

struct rwkv_instance {
    struct ggml_v3_context * ctx = nullptr;  // owns every tensor of the file
    rwkv_model model = {};
    std::unique_ptr<rwkv_layer[]> layers;    // model.layers points here
    uint64_t n_tensors = 0;                  // records read, duplicates included

    rwkv_instance() = default;
    rwkv_instance(const rwkv_instance &) = delete;
    rwkv_instance & operator=(const rwkv_instance &) = delete;
    ~rwkv_instance();
};

// Reads the file in two passes (sizes first, then the data), binds the
// parameters and checks their shapes; false with the thread's error state
// set on any failure, `out` then holds nothing.
bool rwkv_instance_from_file(const char * path, rwkv_instance & out);

}  // namespace lantern_rwkv
