// Weight placement: which buffer type holds each layer, one tensor context
// per buffer type, buffers laid over the file mapping or allocated, locking,
// and loading the data.

#include "ggml-cuda.h"
#include "llama-model-load.h"
#include "llama-weights.h"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace LLAMA_NS {

namespace {

// Host memory of weights: pinned when the GPU backend offers it.
ggml_backend_buffer_type_t llama_host_buft() {
    // The pinned type is null when the backend does not offer it, and ordinary CPU memory takes
    // its place.
    ggml_backend_buffer_type_t buft = ggml_backend_cuda_host_buffer_type();
    return buft != nullptr ? buft : ggml_backend_cpu_buffer_type();
}

ggml_backend_buffer_type_t llama_gpu_buft(int device) {
    // Falls back to host memory, so callers get a usable buffer type even when the device has none
    // to give.
    ggml_backend_buffer_type_t buft = ggml_backend_cuda_buffer_type(device);
    return buft != nullptr ? buft : llama_host_buft();
}

ggml_backend_buffer_type_t llama_split_buft(int main_gpu, const float * tensor_split) {
    ggml_backend_buffer_type_t buft = nullptr;
    // Splitting a matrix needs at least two devices. With fewer, or if the backend returns null,
    // the whole matrix goes to main_gpu.
    if (ggml_backend_cuda_get_device_count() > 1) {
        buft = ggml_backend_cuda_split_buffer_type(tensor_split);
    }
    return buft != nullptr ? buft : llama_gpu_buft(main_gpu);
}

// Alignment of the memory a CPU buffer may be laid over.
constexpr uint64_t MMAP_BUFFER_ALIGNMENT = 32;

// The bytes of file idx that the context's tensors occupy; false when one of
// them does not start on the alignment a buffer over the mapping needs.
bool mapped_range(const llama_model_loader & ml, struct ggml_context * ctx, uint32_t idx, uint64_t * first,
                  uint64_t * last) {
    *first = ml.mappings.at(idx)->size;
    *last  = 0;
    for (struct ggml_tensor * t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
        const auto * w = ml.get_weight(ggml_get_name(t));
        // Tensors without an index entry or from another file do not widen this file's range. If
        // none belongs to it, first stays at the mapping size and last at 0, which the caller
        // recognises as empty.
        if (w == nullptr || w->idx != idx) {
            continue;
        }
        // The absolute file offset counts here, data section included: 4128 is a multiple of 32
        // and passes, 4112 leaves 16 and fails. One such tensor rules out the mapping for the
        // whole context.
        if (w->offset % MMAP_BUFFER_ALIGNMENT != 0) {
            return false;
        }
        *first = std::min(*first, w->offset);
        *last  = std::max(*last, w->offset + (uint64_t) ggml_nbytes(t));
    }
    return true;
}

} // namespace

// Works in stages that depend on each other: choose buffer types, make one context per type,
// create the tensors in them, allocate or map the buffers, then load. Returns false when the
// progress callback stops the load; other failures throw.
bool llm_load_tensors(llama_model_loader & ml, llama_model & model, int n_gpu_layers, enum llama_split_mode split_mode,
                      int main_gpu, const float * tensor_split, bool use_mlock,
                      llama_progress_callback progress_callback, void * progress_callback_user_data) {
    model.t_start_us = ggml_time_us();

    auto & hparams = model.hparams;
    // every layer has weights of its own: a count beyond the file's tensors
    // cannot be right and would size the contexts from nothing
    if (hparams.n_layer > (uint32_t) ml.tensor_count) {
        throw std::runtime_error(llama_format_string("invalid n_layer: %u layers but the file holds %d tensors",
                                                     hparams.n_layer, ml.tensor_count));
    }
    // The check above bounds the count by an int32_t, so the cast cannot turn negative.
    const int n_layer = (int) hparams.n_layer;
    const int device_count = ggml_backend_cuda_get_device_count();

    // a negative count offloads nothing; without a device nothing can be
    if (n_gpu_layers < 0) {
        n_gpu_layers = 0;
    }
    if (device_count == 0 && n_gpu_layers > 0) {
        llama_log_info("%s: no GPU device found, every layer stays on the host\n", "llm_load_tensors");
        n_gpu_layers = 0;
    }
    // Layer mode spreads over all devices and ignores main_gpu, so the index is checked for the
    // other modes alone.
    if (n_gpu_layers > 0 && split_mode != LLAMA_SPLIT_MODE_LAYER && (main_gpu < 0 || main_gpu >= device_count)) {
        llama_log_warn("%s: main_gpu %d is not a device (0 to %d), using device 0\n", "llm_load_tensors", main_gpu,
                       device_count - 1);
        main_gpu = 0;
    }

    // Stored after the corrections above, so the model records the values in effect and not those
    // requested.
    model.split_mode   = split_mode;
    model.main_gpu     = main_gpu;
    model.n_gpu_layers = n_gpu_layers;

    // Offloading takes layers from the end. With 32 layers and n_gpu_layers = 20, layers 12 to 31
    // go to the GPU; a request of 99 is held at a start of 0.
    const int64_t i_gpu_start = std::max((int64_t) n_layer - (int64_t) n_gpu_layers, (int64_t) 0);
    // The output counts as one more layer after the repeating ones, so a 32-layer model needs
    // n_gpu_layers of at least 33 to offload it.
    const bool offload_output = n_gpu_layers > n_layer;

    // The input weights stay on the host whatever the number of offloaded layers.
    model.input_buft = {llama_host_buft(), llama_host_buft()};
    model.layer_bufts.resize(n_layer);
    for (int64_t i = 0; i < i_gpu_start; ++i) {
        model.layer_bufts[i] = {llama_host_buft(), llama_host_buft()};
    }

    if (split_mode == LLAMA_SPLIT_MODE_LAYER) {
        // whole layers by the devices' shares: free memory unless given
        const int n_split_layers = std::min(n_gpu_layers, n_layer + 1);
        std::vector<float> splits(device_count);
        bool all_zero = tensor_split == nullptr;
        if (!all_zero) {
            // tensor_split must hold one value per device. An array of zeros is treated like a
            // null pointer.
            all_zero = std::all_of(tensor_split, tensor_split + device_count, [](float x) { return x == 0.0f; });
        }
        if (all_zero) {
            for (int d = 0; d < device_count; ++d) {
                size_t free  = 0;
                size_t total = 0;
                ggml_backend_cuda_get_device_memory(d, &free, &total);
                splits[d] = (float) free;
            }
        } else {
            std::copy(tensor_split, tensor_split + device_count, splits.begin());
        }
        // Turns the shares into running sums, so each entry marks where its device's part ends:
        // shares 3 and 1 become 3 and 4, and after the division 0.75 and 1.
        for (int d = 1; d < device_count; ++d) {
            splits[d] += splits[d - 1];
        }
        // shares that sum to nothing mean equal shares
        if (device_count > 0 && splits.back() <= 0.0f) {
            for (int d = 0; d < device_count; ++d) {
                splits[d] = (float) (d + 1);
            }
        }
        for (int d = 0; d < device_count; ++d) {
            // The divisor is the last entry, which is itself divided in the final round, so the
            // earlier entries still see the full sum.
            splits[d] /= splits.back();
        }
        auto device_of = [&](float pos) {
            // Finds the first device whose end lies beyond pos. With ends 0.75 and 1 and 33
            // offloaded layers, layer 24 (0.727) goes to device 0 and layer 25 (0.758) to device
            // 1. The min guards against rounding at the upper end.
            const int d = (int) (std::upper_bound(splits.begin(), splits.end(), pos) - splits.begin());
            return std::min(d, device_count - 1);
        };
        for (int64_t i = i_gpu_start; i < n_layer; ++i) {
            // The divisor cannot be 0: without offloaded layers i_gpu_start equals n_layer and the
            // loop does not run.
            const int d = device_of((float) (i - i_gpu_start) / (float) n_split_layers);
            model.layer_bufts[i] = {llama_gpu_buft(d), llama_gpu_buft(d)};
        }
        if (offload_output) {
            // The output takes the last of the n_split_layers positions, 32/33 in a fully
            // offloaded 32-layer model.
            const int d = device_of((float) (n_split_layers - 1) / (float) n_split_layers);
            model.output_buft = {llama_gpu_buft(d), llama_gpu_buft(d)};
        } else {
            model.output_buft = {llama_host_buft(), llama_host_buft()};
        }
    } else {
        // In row mode matrices are spread over the devices while the other tensors stay on
        // main_gpu. Any other mode reaching this branch puts both kinds on main_gpu.
        ggml_backend_buffer_type_t buft_matrix = split_mode == LLAMA_SPLIT_MODE_ROW
                                                     ? llama_split_buft(main_gpu, tensor_split)
                                                     : llama_gpu_buft(main_gpu);
        for (int64_t i = i_gpu_start; i < n_layer; ++i) {
            model.layer_bufts[i] = {buft_matrix, llama_gpu_buft(main_gpu)};
        }
        if (offload_output) {
            model.output_buft = {buft_matrix, llama_gpu_buft(main_gpu)};
        } else {
            model.output_buft = {llama_host_buft(), llama_host_buft()};
        }
    }

    // one metadata context per buffer type, in handle order
    std::map<ggml_backend_buffer_type_t, struct ggml_context *> ctx_map;
    {
        std::vector<ggml_backend_buffer_type_t> bufts = {model.input_buft.matrix_buft, model.input_buft.plain_buft,
                                                         model.output_buft.matrix_buft,
                                                         model.output_buft.plain_buft};
        for (const auto & lb : model.layer_bufts) {
            bufts.push_back(lb.matrix_buft);
            bufts.push_back(lb.plain_buft);
        }
        // emplace ignores a type that is already present, so layers sharing a buffer type share
        // one context and later one allocation.
        for (ggml_backend_buffer_type_t buft : bufts) {
            ctx_map.emplace(buft, nullptr);
        }
    }

    // room for the file's tensors and, per layer, the merged expert tensors
    const size_t ctx_size = ggml_tensor_overhead() * (size_t) (ml.tensor_count + 1) +
                            ggml_tensor_overhead() * (size_t) n_layer * 3;
    for (auto & [buft, ctx] : ctx_map) {
        struct ggml_init_params params = {
            /*.mem_size   =*/ ctx_size,
            /*.mem_buffer =*/ nullptr,
            /*.no_alloc   =*/ true,
        };
        ctx = ggml_init(params);
        if (ctx == nullptr) {
            throw std::runtime_error("failed to create context");
        }
        // Recorded in the model at once; the loop that fills named_tensors walks this list.
        model.weight_ctxs.push_back(ctx);
    }

    llama_log_info("%s: ggml ctx size = %7.2f MiB\n", "llm_load_tensors",
                   (double) (ctx_size * ctx_map.size()) / 1024.0 / 1024.0);

    if (hparams.n_expert > 0 && hparams.n_expert_used == 0) {
        throw std::runtime_error("model has expert layers but no expert layers are used");
    }
    if (hparams.n_embd_v_gqa() != hparams.n_embd_k_gqa()) {
        throw std::runtime_error("n_embd_gqa == n_embd_k_gqa");
    }

    // The builder carries the contexts that match the chosen buffer types, so creating a tensor in
    // one of them decides where its data will live.
    llm_weight_builder wb{ml, model, ctx_map.at(model.input_buft.plain_buft), ctx_map.at(model.output_buft.plain_buft),
                          ctx_map.at(model.output_buft.matrix_buft), {}, {}};
    wb.ctx_layer.reserve(n_layer);
    wb.ctx_layer_split.reserve(n_layer);
    for (const auto & lb : model.layer_bufts) {
        // Both lists are indexed by layer: plain tensors go to ctx_layer, matrices to
        // ctx_layer_split. Outside row mode the two entries are the same context.
        wb.ctx_layer.push_back(ctx_map.at(lb.plain_buft));
        wb.ctx_layer_split.push_back(ctx_map.at(lb.matrix_buft));
    }
    model.layers.resize(n_layer);

    llm_create_weights(wb);

    // A difference means that the file holds tensors the architecture did not ask for or that
    // expected ones were left out.
    if (ml.created_count != ml.tensor_count) {
        throw std::runtime_error(llama_format_string("%s: wrong number of tensors; expected %d, got %d",
                                                     "done_getting_tensors", ml.tensor_count, ml.created_count));
    }

    // This needs to precede the buffer loop, which measures and wraps the mappings. The locks are
    // handed over just when use_mlock is set.
    ml.init_mappings(true, use_mlock ? &model.locked_mappings : nullptr);
    model.weight_mappings.reserve(ml.mappings.size());

    std::vector<std::pair<struct ggml_context *, std::map<uint32_t, ggml_backend_buffer_t>>> ctx_bufs;
    ctx_bufs.reserve(ctx_map.size());
    model.weight_bufs.reserve(ctx_map.size() * ml.files.size());

    for (auto & [buft, ctx] : ctx_map) {
        std::map<uint32_t, ggml_backend_buffer_t> bufs;

        // Only host weights can stay in the mapping. A device buffer needs its own memory, and so
        // does a host context when the builder rules the mapping out.
        bool over_mapping = ml.use_mmap && wb.use_mmap_buffer && buft == llama_host_buft();
        std::vector<std::pair<uint64_t, uint64_t>> ranges(ml.files.size());
        for (uint32_t idx = 0; over_mapping && idx < ml.files.size(); ++idx) {
            // misaligned tensors cannot be laid over the mapping: read them
            over_mapping = mapped_range(ml, ctx, idx, &ranges[idx].first, &ranges[idx].second);
        }

        if (over_mapping) {
            for (uint32_t idx = 0; idx < ml.files.size(); ++idx) {
                const auto & mapping = ml.mappings.at(idx);
                // the mapping starts on a page, so rounding down stays inside it
                const uint64_t first = ranges[idx].first & ~(MMAP_BUFFER_ALIGNMENT - 1);
                const uint64_t last  = ranges[idx].second;
                // A file with none of this context's tensors has an empty range and gets no
                // buffer.
                if (last <= first || ranges[idx].second <= ranges[idx].first) {
                    continue;
                }
                // The buffer wraps memory of the mapping without owning it, so the mapping has to
                // outlive the buffer.
                ggml_backend_buffer_t buf =
                    ggml_backend_cpu_buffer_from_ptr((uint8_t *) mapping->addr + first, (size_t) (last - first));
                if (buf == nullptr) {
                    throw std::runtime_error("unable to allocate backend CPU buffer");
                }
                model.weight_bufs.push_back(buf);
                bufs.emplace(idx, buf);
                // True when n_gpu_layers is at most n_layer, so that the output weights remain on
                // the host.
                if (!offload_output) {
                    ggml_backend_cuda_register_host_buffer((uint8_t *) mapping->addr + first, (size_t) (last - first));
                }
            }
        } else {
            // This gives every tensor of the context its memory, so load_all_data finds data set
            // and copies into it instead of placing the tensor in the mapping.
            ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors_from_buft(ctx, buft);
            if (buf == nullptr) {
                throw std::runtime_error("unable to allocate backend buffer");
            }
            model.weight_bufs.push_back(buf);
            // Locking applies to host memory. Buffers over the mapping are not locked here;
            // load_all_data extends their locks tensor by tensor.
            if (use_mlock && ggml_backend_buffer_is_host(buf)) {
                std::unique_ptr<llama_mlock> lock(new llama_mlock());
                lock->init(ggml_backend_buffer_get_base(buf));
                lock->lock_up_to(ggml_backend_buffer_get_size(buf));
                model.locked_bufs.emplace_back(std::move(lock));
            }
            // The single buffer is entered under every file number because load_all_data looks
            // buffers up by the file a tensor comes from.
            for (uint32_t idx = 0; idx < ml.files.size(); ++idx) {
                bufs.emplace(idx, buf);
            }
        }

        if (bufs.empty()) {
            throw std::runtime_error("failed to allocate buffer");
        }
        for (auto & entry : bufs) {
            ggml_backend_buffer_set_usage(entry.second, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        }
        ctx_bufs.emplace_back(ctx, std::move(bufs));
    }

    if (llama_supports_gpu_offload()) {
        // The output is not a repeating layer, so a request of 33 on 32 layers logs 32 repeating
        // layers here and 33/33 in total below.
        const int n_gpu = std::min(n_gpu_layers, n_layer);
        llama_log_info("%s: offloading %d repeating layers to GPU\n", "llm_load_tensors", n_gpu);
        if (offload_output) {
            llama_log_info("%s: offloading non-repeating layers to GPU\n", "llm_load_tensors");
        }
        llama_log_info("%s: offloaded %d/%d layers to GPU\n", "llm_load_tensors", std::min(n_gpu_layers, n_layer + 1),
                       n_layer + 1);
    }

    for (ggml_backend_buffer_t buf : model.weight_bufs) {
        llama_log_info("%s: %10s buffer size = %8.2f MiB\n", "llm_load_tensors", ggml_backend_buffer_name(buf),
                       (double) ggml_backend_buffer_get_size(buf) / 1024.0 / 1024.0);
    }

    for (struct ggml_context * ctx : model.weight_ctxs) {
        for (struct ggml_tensor * t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
            model.named_tensors.emplace_back(ggml_get_name(t), t);
        }
    }

    // Each context is loaded by its own call, while the loader keeps the byte count across them.
    // The last call therefore releases the unused pages and reports completion.
    for (auto & [ctx, bufs] : ctx_bufs) {
        if (!ml.load_all_data(ctx, bufs, use_mlock ? &model.locked_mappings : nullptr, progress_callback,
                              progress_callback_user_data)) {
            return false;
        }
    }

    // Tensors may point straight into the mappings, so ownership moves to the model; left in the
    // loader, they would be unmapped along with it. This comes after loading, which still reads
    // through ml.mappings.
    if (wb.use_mmap_buffer) {
        for (auto & mapping : ml.mappings) {
            model.weight_mappings.emplace_back(std::move(mapping));
        }
        ml.mappings.clear();
    }

    model.t_load_us = ggml_time_us() - model.t_start_us;
    return true;
}

} // namespace LLAMA_NS
