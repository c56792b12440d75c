// Control vectors: one direction per layer, added to the layer's output
// while the layer lies in the active range.

#include "llama-context.h"

#include <map>

// The range is inclusive at both ends: with layer_start 1 and layer_end 3, layers 1, 2 and 3 get
// their tensor. The switched-off state, both bounds at -1, needs no flag, since il >= 0 is already
// above layer_end. The size test covers a range that reaches past the last layer and an empty list
// after clear().
struct ggml_tensor * llama_control_vector::tensor_for(int il) const {
    if (il < 0 || il < layer_start || il > layer_end || (size_t) il >= tensors.size()) {
        return nullptr;
    }
    return tensors[il];
}

// With no direction for the layer, cur comes back as it is and the graph gains no node. Otherwise
// ggml_add records an addition that runs when the graph is computed.
struct ggml_tensor * llama_control_vector::apply_to(struct ggml_context * ctx, struct ggml_tensor * cur, int il) const {
    struct ggml_tensor * layer_dir = tensor_for(il);
    if (layer_dir != nullptr) {
        cur = ggml_add(ctx, cur, layer_dir);
    }
    return cur;
}

// The tensor structs live in the contexts and their data in the buffers, so after both are freed
// the pointers in tensors dangle and the list must be emptied too. An empty list also makes the
// next apply set everything up again.
void llama_control_vector::clear() {
    for (struct ggml_context * ctx : ctxs) {
        ggml_free(ctx);
    }
    for (ggml_backend_buffer_t buf : bufs) {
        ggml_backend_buffer_free(buf);
    }
    ctxs.clear();
    bufs.clear();
    tensors.clear();
}

namespace LLAMA_NS {

namespace {

// One direction tensor per layer from layer 1 on, placed like the layer's
// weights. A failure part-way leaves nothing behind, so a later call sets up
// again.
bool llama_control_vector_init(llama_control_vector & cvec, const llama_model & model) {
    GGML_ASSERT(cvec.tensors.empty());
    GGML_ASSERT(cvec.ctxs.empty());
    GGML_ASSERT(cvec.bufs.empty());

    // A ggml context is allocated from one buffer type at a time, so layers are grouped by type
    // first; the count sizes that group's context.
    std::map<ggml_backend_buffer_type_t, int> buft_layer_count;
    for (int64_t i = 0; i < model.hparams.n_layer; i++) {
        buft_layer_count[model.layer_bufts[i].plain_buft]++;
    }

    std::map<ggml_backend_buffer_type_t, struct ggml_context *> ctx_map;
    for (const auto & [buft, count] : buft_layer_count) {
        // With no_alloc the context holds tensor records alone, hence one overhead per layer and
        // no room for data.
        struct ggml_init_params params = {
            /*.mem_size   =*/ (size_t) count * ggml_tensor_overhead(),
            /*.mem_buffer =*/ nullptr,
            /*.no_alloc   =*/ true,
        };
        struct ggml_context * ctx = ggml_init(params);
        if (ctx == nullptr) {
            llama_log_error("%s: failed to allocate context for control vector\n", __func__);
            cvec.clear();
            return false;
        }
        ctx_map[buft] = ctx;
        // Handing the context to cvec at once lets clear() free it if a later step fails.
        cvec.ctxs.push_back(ctx);
    }

    // This placeholder keeps the index equal to the layer number.
    cvec.tensors.push_back(nullptr); // layer 0 has none
    for (size_t il = 1; il < model.hparams.n_layer; il++) {
        struct ggml_context * ctx = ctx_map.at(model.layer_bufts[il].plain_buft);
        cvec.tensors.push_back(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, model.hparams.n_embd));
    }

    for (const auto & [buft, ctx] : ctx_map) {
        ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors_from_buft(ctx, buft);
        if (buf == nullptr) {
            llama_log_error("%s: failed to allocate buffer for control vector\n", __func__);
            cvec.clear();
            return false;
        }
        // Zeroed directions add nothing for layers the caller's data does not reach.
        ggml_backend_buffer_clear(buf, 0);
        cvec.bufs.push_back(buf);
    }
    return true;
}

} // namespace

} // namespace LLAMA_NS

int32_t llama_control_vector_apply(struct llama_context * lctx, const float * data, size_t len, int32_t n_embd,
                                   int32_t il_start, int32_t il_end) {
    // Inside the lambda __func__ would name the lambda's call operator, so the exported name is
    // taken here.
    const char * const export_name = __func__;
    return ggml_guard(1, LLAMA_NS::llama_failure(export_name), [&]() -> int32_t {
        const llama_model & model = lctx->model;
        llama_control_vector & cvec = lctx->cvec;

        if (data == nullptr) {
            // off; the tensors stay for the next vector
            cvec.layer_start = -1;
            cvec.layer_end   = -1;
            return 0;
        }

        // Set-up indexes layer_bufts by layer, so it needs an entry for each one.
        if (model.layer_bufts.size() != model.hparams.n_layer) {
            LLAMA_NS::llama_log_error("%s: the model has no weights\n", export_name);
            return 1;
        }
        if (n_embd != (int32_t) model.hparams.n_embd) {
            LLAMA_NS::llama_log_error("%s: control vector n_embd does not match model\n", export_name);
            return 1;
        }

        if (cvec.tensors.empty()) {
            if (!LLAMA_NS::llama_control_vector_init(cvec, model)) {
                return 1;
            }
        }

        // The range changes after set-up has succeeded, so a failed call leaves the old one in
        // force.
        cvec.layer_start = il_start;
        cvec.layer_end   = il_end;

        for (size_t il = 1; il < model.hparams.n_layer; il++) {
            GGML_ASSERT(cvec.tensors[il] != nullptr);
            const size_t off = (size_t) n_embd * (il - 1); // layer 1 is the first row
            // len counts floats. With n_embd 4096, layer 3 starts at 8192 and needs len >= 12288;
            // a layer without a full row keeps the values it held.
            if (off + n_embd <= len) {
                ggml_backend_tensor_set(cvec.tensors[il], data + off, 0, (size_t) n_embd * ggml_element_size(cvec.tensors[il]));
            }
        }
        return 0;
    });
}
