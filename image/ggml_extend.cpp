// The block tree and the module compute protocol.
#define SD_SOURCE SD_SOURCE_PREFIX "ggml_extend"
#include "ggml_extend.h"

#include "ggml-cuda.h"
#include "util.h"

#include <stdexcept>

namespace SD_NS {

// Keeps network weights in a tree of named blocks and runs graphs over them on a CPU or CUDA
// backend. A module first creates its parameter context, then init walks the tree to create
// tensors, then alloc_params_backend_buffer gives them memory for loading. Each compute rebuilds
// the graph in a fresh compute_ctx, places it with compute_allocr, copies the inputs noted in
// pending_uploads to the device, runs it and copies the last node out. compute_allocr may survive
// between calls, while compute_ctx is replaced for each build.
void GGMLBlock::init(ggml_context * ctx, ggml_type wtype) {
    for (auto & pair : child_blocks) {
        pair.second->init(ctx, wtype);
    }
    init_params(ctx, wtype);
}

size_t GGMLBlock::get_params_num() {
    size_t n = param_tensors.size();
    for (auto & pair : child_blocks) {
        n += pair.second->get_params_num();
    }
    return n;
}

// Adds up the tensors' own bytes, so it is meaningful only after init has created them, and
// padding in the backend buffer is not included.
size_t GGMLBlock::get_params_mem_size() {
    size_t size = 0;
    for (auto & pair : child_blocks) {
        size += pair.second->get_params_mem_size();
    }
    for (auto & pair : param_tensors) {
        size += ggml_nbytes(pair.second);
    }
    return size;
}

void GGMLBlock::get_param_tensors(std::map<std::string, ggml_tensor *> & tensors, std::string prefix) {
    // The dot is added only below the root, so top-level names do not start with one. A child
    // called rdb1 under body.0 passes on body.0.rdb1, and each level extends its own copy of the
    // prefix.
    if (!prefix.empty()) {
        prefix += ".";
    }
    for (auto & pair : child_blocks) {
        pair.second->get_param_tensors(tensors, prefix + pair.first);
    }
    for (auto & pair : param_tensors) {
        // The map receives borrowed pointers; an entry already stored under the same full name is
        // replaced.
        tensors[prefix + pair.first] = pair.second;
    }
}

ggml_backend_t init_compute_backend() {
    log_message("Using CUDA backend");
    // asked only where there is a device, so that a machine without one (and
    // a build without the CUDA backend) prints no device error on every load
    ggml_backend_t backend = ggml_backend_cuda_get_device_count() > 0 ? ggml_backend_cuda_init(0) : nullptr;
    if (backend == nullptr) {
        log_message("Using CPU backend");
        backend = ggml_backend_cpu_init();
    }
    // The caller owns the backend and has to free it; a null means that the CPU backend could not
    // be created either.
    return backend;
}

GGMLModule::GGMLModule(ggml_backend_t backend, ggml_type wtype) : weight_type(wtype), backend(backend) {}

// The backend is only borrowed and is not freed here. The null checks let a module be destroyed at
// any stage, including when a derived constructor throws because create_params_ctx failed.
GGMLModule::~GGMLModule() {
    if (params_backend_buffer != nullptr) {
        ggml_backend_buffer_free(params_backend_buffer);
    }
    if (compute_allocr != nullptr) {
        ggml_gallocr_free(compute_allocr);
    }
    if (params_ctx != nullptr) {
        ggml_free(params_ctx);
    }
    if (compute_ctx != nullptr) {
        ggml_free(compute_ctx);
    }
}

void GGMLModule::create_params_ctx(size_t n_tensors) {
    // The final true keeps tensor data out of this context, so the size covers headers alone and
    // n_tensors is the most tensors it can hold.
    ggml_init_params params = { n_tensors * ggml_tensor_overhead(), nullptr, true };
    params_ctx = ggml_init(params);
    if (params_ctx == nullptr) {
        throw std::runtime_error(get_desc() + ": no tensor context for the parameters");
    }
}

bool GGMLModule::alloc_params_backend_buffer() {
    const size_t num_tensors = get_params_num();
    // Covers the tensors that exist in params_ctx at this moment, so init must have run. Release
    // an earlier buffer first, since its pointer is overwritten here.
    params_backend_buffer    = ggml_backend_alloc_ctx_tensors(params_ctx, backend);
    if (params_backend_buffer == nullptr) {
        log_message("%s alloc params backend buffer failed", get_desc().c_str());
        return false;
    }
    log_message("%s params backend buffer size = % 6.2f MB (%i tensors)", get_desc().c_str(),
                ggml_backend_buffer_get_size(params_backend_buffer) / (1024.0 * 1024.0), (int) num_tensors);
    return true;
}

void GGMLModule::free_params_backend_buffer() {
    if (params_backend_buffer != nullptr) {
        ggml_backend_buffer_free(params_backend_buffer);
        // Cleared so that the destructor does not free the buffer again. The tensor headers remain
        // in params_ctx, but their data is gone.
        params_backend_buffer = nullptr;
    }
}

void GGMLModule::free_compute_allocr() {
    if (compute_allocr != nullptr) {
        ggml_gallocr_free(compute_allocr);
        // A null allocator also tells compute to measure the graph again on its next call.
        compute_allocr = nullptr;
    }
}

bool GGMLModule::reset_compute_ctx() {
    if (compute_ctx != nullptr) {
        // Invalidates every tensor and graph of the previous build, so no pointer into them may be
        // kept across this call.
        ggml_free(compute_ctx);
        compute_ctx = nullptr;
    }
    // Has room for 10240 tensor headers and one default-sized graph; the data itself is placed by
    // the allocator, not in this context.
    ggml_init_params params = { 10240 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true };
    compute_ctx = ggml_init(params);
    if (compute_ctx == nullptr) {
        log_message("%s: no tensor context for the graph", get_desc().c_str());
        return false;
    }
    return true;
}

ggml_tensor * GGMLModule::to_backend(ggml_tensor * tensor) {
    SD_ASSERT(compute_ctx != NULL);
    // A null input, a CPU backend or a tensor already on the device needs no copy and passes
    // straight through.
    if (tensor == nullptr || ggml_backend_is_cpu(backend) || tensor->backend != GGML_BACKEND_TYPE_CPU) {
        return tensor;
    }
    ggml_tensor * dup      = ggml_dup_tensor(compute_ctx, tensor);
    // The copy has no memory until the graph is allocated, so only the host pointer is noted. That
    // memory must stay valid until compute has uploaded it.
    pending_uploads[dup]   = tensor->data;
    return dup;
}

ggml_cgraph * GGMLModule::unary_graph(ggml_tensor * input,
                                      const std::function<ggml_tensor *(ggml_context *, ggml_tensor *)> & forward) {
    ggml_cgraph * gf = ggml_new_graph(compute_ctx);
    // The value returned by forward ends the graph, which is where compute looks for the result.
    ggml_build_forward_expand(gf, forward(compute_ctx, to_backend(input)));
    return gf;
}

// The measuring build: its graph is only sized, its uploads dropped.
bool GGMLModule::alloc_compute_buffer(const GraphBuilder & get_graph) {
    if (!reset_compute_ctx()) {
        return false;
    }
    ggml_cgraph * gf = get_graph();
    // These entries point at tensors of the measuring graph, which disappear with the next context
    // reset; keeping them would make compute upload into freed tensors.
    pending_uploads.clear();
    compute_allocr = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
    if (!ggml_gallocr_reserve(compute_allocr, gf)) {
        log_message("%s: failed to allocate the compute buffer\n", get_desc().c_str());
        // Returns the pointer to null, so the next compute measures afresh instead of using an
        // allocator with no reserved space.
        free_compute_allocr();
        return false;
    }
    log_message("%s compute buffer size: %.2f MB", get_desc().c_str(),
                ggml_gallocr_get_buffer_size(compute_allocr, 0) / 1024.0 / 1024.0);
    return true;
}

bool GGMLModule::compute(const GraphBuilder & get_graph, int n_threads, bool free_compute_buffer_immediately,
                         ggml_tensor ** output, ggml_context * output_ctx) {
    // Measuring happens only when no allocator is held. Callers that pass false for
    // free_compute_buffer_immediately, as ESRGAN does, skip it on later calls until they free the
    // buffer.
    if (compute_allocr == nullptr && !alloc_compute_buffer(get_graph)) {
        return false;
    }
    if (!reset_compute_ctx()) {
        if (free_compute_buffer_immediately) {
            free_compute_allocr();
        }
        return false;
    }
    // Second build, after the reset discarded the measured one; get_graph therefore has to
    // describe the same computation each time it is called.
    ggml_cgraph * gf = get_graph();
    // A graph without an operation has no result node to hand out.
    bool ok = gf->n_nodes > 0 && ggml_gallocr_alloc_graph(compute_allocr, gf);
    if (!ok) {
        log_message("%s: failed to allocate the compute graph", get_desc().c_str());
        pending_uploads.clear();
    } else {
        for (auto & pair : pending_uploads) {
            // Uploading has to wait until the graph is allocated, because only then do the device
            // copies have an address.
            ggml_backend_tensor_set(pair.first, pair.second, 0, ggml_nbytes(pair.first));
        }
        pending_uploads.clear();
        if (ggml_backend_is_cpu(backend)) {
            ggml_backend_cpu_set_n_threads(backend, n_threads);
        }
        ok = ggml_backend_graph_compute(backend, gf) == GGML_STATUS_SUCCESS;
        if (!ok) {
            log_message("%s: graph computation failed", get_desc().c_str());
        }
    }
    if (ok && output != nullptr) {
        ggml_tensor * result = gf->nodes[gf->n_nodes - 1];
        // A caller may pass a null *output with a context to have the tensor created there. With
        // neither a tensor nor a context the result is dropped and the call still succeeds.
        if (*output == nullptr && output_ctx != nullptr) {
            *output = ggml_dup_tensor(output_ctx, result);
        }
        if (*output != nullptr) {
            // The destination decides how much is copied: a smaller tensor receives just the
            // leading bytes of the result.
            const size_t n = ggml_nbytes(*output);
            if (n > ggml_nbytes(result)) {
                // Copying the caller's byte count would read past the result.
                log_message("%s: output tensor larger than the result", get_desc().c_str());
                ok = false;
            } else if (ggml_backend_is_cpu(backend)) {
                ggml_backend_tensor_get(result, (*output)->data, 0, n);
            } else {
                ggml_backend_tensor_get_async(backend, result, (*output)->data, 0, n);
                // Waits for the transfer to finish, because the caller reads the data as soon as
                // this returns and the compute buffer may be freed just below.
                ggml_backend_synchronize(backend);
            }
        }
    }
    // Applies to failed runs as well, so a caller that asked for immediate release never keeps the
    // buffer.
    if (free_compute_buffer_immediately) {
        free_compute_allocr();
    }
    return ok;
}

} // namespace SD_NS
