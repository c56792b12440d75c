// The model record's lifetime and the labels of its size classes.

#include "llama-model.h"

#include "ggml-cuda.h"

// Frees the ggml contexts, then the backend buffers. The tensor pointers held in the record dangle
// from here on. The body runs before the members are destroyed, so the file mappings still exist
// while buffers laid over them are unregistered and freed.
llama_model::~llama_model() {
    for (struct ggml_context * ctx : weight_ctxs) {
        ggml_free(ctx);
    }
    for (ggml_backend_buffer_t buf : weight_bufs) {
        // buffers laid over the mapping may have been registered with the GPU
        // runtime; undo that before they go
        if (ggml_backend_buffer_get_type(buf) == ggml_backend_cpu_buffer_type()) {
            // The base address has to be read from the buffer while it still exists, so this comes
            // before the free.
            ggml_backend_cuda_unregister_host_buffer(ggml_backend_buffer_get_base(buf));
        }
        ggml_backend_buffer_free(buf);
    }
}

namespace LLAMA_NS {

// Gives a static label that the caller must not free. MODEL_UNKNOWN has no case and comes out as
// "?B".
const char * llama_model_size_name(e_model type) {
    switch (type) {
        case MODEL_22M: return "22M";
        case MODEL_33M: return "33M";
        case MODEL_109M: return "109M";
        case MODEL_137M: return "137M";
        case MODEL_0_5B: return "0.5B";
        case MODEL_1B: return "1B";
        case MODEL_2B: return "2B";
        case MODEL_3B: return "3B";
        case MODEL_7B: return "7B";
        case MODEL_8B: return "8B";
        case MODEL_12B: return "12B";
        case MODEL_13B: return "13B";
        case MODEL_14B: return "14B";
        case MODEL_15B: return "15B";
        case MODEL_20B: return "20B";
        case MODEL_30B: return "30B";
        case MODEL_34B: return "34B";
        case MODEL_35B: return "35B";
        case MODEL_40B: return "40B";
        case MODEL_65B: return "65B";
        case MODEL_70B: return "70B";
        case MODEL_314B: return "314B";
        case MODEL_0_1B: return "0.1B";
        case MODEL_0_4B: return "0.4B";
        case MODEL_0_8B: return "0.8B";
        case MODEL_1_5B: return "1.5B";
        case MODEL_A2_7B: return "A2.7B";
        case MODEL_8x7B: return "8x7B";
        case MODEL_8x22B: return "8x22B";
        case MODEL_16x12B: return "16x12B";
        default: return "?B";
    }
}

} // namespace LLAMA_NS

// Runs the destructor above and releases the record; a null pointer is accepted, since delete
// ignores it.
void llama_free_model(struct llama_model * model) {
    delete model;
}
