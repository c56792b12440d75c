// The third generation's LoRA adapters: the shared steps of applying a
// "ggla" file, each pair merged into its model weight with the ggml_v3
// library where the weight lives (the GPU for F16 weights placed there),
// optionally from the weight of an unquantized base model. F32 factors
// only; messages go through the log.

#include "llama-legacy-lora-apply.h"
#include "llama-legacy-util.h"
#include "llama-v3-gpu.h"
#include "llama-v3-log.h"
#include "llama-v3-model-loader.h"
#include "llama-v3-model.h"

#include <cstdarg>
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace legacy_llama;

namespace {

bool on_gpu(const ggml_v3_tensor * t) {
    // Split weights count too, unlike in llama_v3_gpu_holds(), which accepts only whole ones.
    return t->backend == GGML_V3_BACKEND_GPU || t->backend == GGML_V3_BACKEND_GPU_SPLIT;
}

struct ctx_free {
    void operator()(ggml_v3_context * ctx) const { ggml_v3_free(ctx); }
};
using ctx_ptr = std::unique_ptr<ggml_v3_context, ctx_free>;

// The pairs of one adapter merged one at a time, each into its weight.
class v3_merger {
  public:
    // The file, the base loader, the scratch and the name are borrowed and must outlive the
    // merger. The scratch must hold k_lora_scratch_size bytes.
    v3_merger(const legacy_file & f, llama_v3_model_loader * base, uint8_t * scratch, float scaling, int n_threads,
              const char * fn)
        : f_(f), base_(base), scratch_(scratch), scaling_(scaling), n_threads_(n_threads), fn_(fn) {}

    void merge(const lora_merge & m, ggml_v3_tensor * dest);

  private:
    const legacy_file &     f_;
    llama_v3_model_loader * base_; // null: merged into the model's own weights
    uint8_t *               scratch_;
    // Kept between merges, so its memory can be reused from one weight to the next.
    std::vector<uint8_t>    work_buffer_;
    float                   scaling_;
    int                     n_threads_;
    const char *            fn_;
    // Limits the quality warning to one per merger, however many quantized weights follow.
    bool                    warned_ = false;
};

void v3_merger::merge(const lora_merge & m, ggml_v3_tensor * dest) {
    const std::string & base_name = m.weight;
    const lora_factor * a = &m.a;
    const lora_factor * b = &m.b;
    llama_v3_model_loader * base = base_;
    const char * fn = fn_;
    // The merge's results live where the weight does. From a base, a
    // weight on the GPU is merged on the CPU and uploaded again as the
    // load uploaded it: the copy into it cannot reach a weight whose
    // rows the load split over the devices. Nor can the in-place sum, so
    // such a weight is first gathered from its devices.
    const bool gathered = base == nullptr && llama_v3_gpu_split_over_devices(dest);
    // Three routes follow. A whole GPU weight without a base is summed in place on the device; a
    // GPU weight with a base, or a split one, is merged on the CPU and uploaded; a CPU weight is
    // merged on the CPU with nothing to upload.
    const bool reupload = (base != nullptr && on_gpu(dest)) || gathered;
    using offload_func_t = void (*)(ggml_v3_tensor *);
    offload_func_t off         = llama_v3_nop;
    offload_func_t off_inplace = llama_v3_nop;
    if (on_gpu(dest) && !reupload) {
        off         = llama_v3_gpu_assign_buffers;
        off_inplace = llama_v3_gpu_assign_buffers_force_inplace;
    }
    // The factors, the intermediate results and the graph are all allocated inside the scratch.
    // The next merge starts over in the same memory, so nothing made here may be kept after this
    // call.
    ctx_ptr ctx(ggml_v3_init({ k_lora_scratch_size, scratch_, false }));
    if (ctx == nullptr) {
        throw std::runtime_error("ggml_v3_init() failed");
    }
    ggml_v3_tensor * base_t = dest;
    if (gathered) {
        // The copy has the weight's type and shape, so the device bytes fit it exactly. As base_t
        // now differs from dest, the sum below takes the path with a separate result.
        base_t = ggml_v3_new_tensor(ctx.get(), dest->type, GGML_V3_MAX_DIMS, dest->ne);
        llama_v3_gpu_download(dest, base_t->data);
    } else if (base) {
        const std::vector<uint32_t> ne = { (uint32_t) dest->ne[0], (uint32_t) dest->ne[1] };
        base_t = base->get_tensor(base_name, ne, GGML_V3_BACKEND_CPU);
        // The entry's data starts as the tensor's own memory, so a loader that reads the file has
        // a place to write. It is copied back after the load, so that whatever address
        // load_data_for leaves there is the one the merge reads.
        llama_v3_load_tensor & lt = base->tensors_map.tensors[base->tensors_map.name_to_idx.at(base_name)];
        lt.data = (uint8_t *) lt.ggml_v3_tensor->data;
        base->load_data_for(lt);
        lt.ggml_v3_tensor->data = lt.data;
    }
    // The type tested is that of the weight being added to. With an F16 base there is no warning,
    // even if the model's own weight is quantized.
    if (ggml_v3_is_quantized(base_t->type) && !warned_) {
        llama_v3_log_warn("%s: warning: using a lora adapter with a quantized model may result in poor quality, "
                          "use a f16 or f32 base model with --lora-base\n",
                          fn);
        warned_ = true;
    }
    ggml_v3_tensor * A = ggml_v3_new_tensor_2d(ctx.get(), GGML_V3_TYPE_F32, a->ne0, a->ne1);
    ggml_v3_tensor * B = ggml_v3_new_tensor_2d(ctx.get(), GGML_V3_TYPE_F32, b->ne0, b->ne1);
    ggml_v3_set_name(A, "loraA");
    ggml_v3_set_name(B, "loraB");
    // The factors are read straight into the F32 tensors, so the bytes in the file must be F32 of
    // exactly this shape: an 8 by 4096 factor takes 8 * 4096 * 4 = 131072 bytes.
    f_.seek(a->offset, SEEK_SET);
    f_.read_raw(A->data, ggml_v3_nbytes(A));
    f_.seek(b->offset, SEEK_SET);
    f_.read_raw(B->data, ggml_v3_nbytes(B));

    // ggml multiplies along the first dimension, which A and B must share, and the result takes
    // their second ones. With A 8 by 4096 and B 8 by 5120, BA is 4096 by 5120, which must be the
    // weight's shape.
    ggml_v3_tensor * BA = ggml_v3_mul_mat(ctx.get(), A, B);
    off(BA);
    ggml_v3_set_name(BA, "BA");
    // A factor of exactly 1 needs no node. Otherwise the scaling overwrites BA's own memory, as
    // the unscaled product is not used again.
    if (scaling_ != 1.0f) {
        BA = ggml_v3_scale_inplace(ctx.get(), BA, scaling_);
        off(BA);
        ggml_v3_set_name(BA, "BA_scaled");
    }
    ggml_v3_tensor * r;
    ggml_v3_tensor * merged = dest; // where the merged weight is written
    if (base_t == dest) {
        r = ggml_v3_add_inplace(ctx.get(), dest, BA);
        // The sum must land in the weight's existing device memory; an ordinary result buffer
        // would leave the weight itself unchanged.
        off_inplace(r);
        ggml_v3_set_name(r, "r_add_inplace");
    } else {
        r = ggml_v3_add(ctx.get(), base_t, BA);
        off(r);
        ggml_v3_set_name(r, "r_add");
        // A weight to be uploaded again gets its merged bytes in a host tensor first. The copy
        // also converts: an F16 base summed for a Q4_0 weight on the CPU is quantized into dest at
        // this step.
        merged = reupload ? ggml_v3_new_tensor(ctx.get(), dest->type, GGML_V3_MAX_DIMS, dest->ne) : dest;
        r = ggml_v3_cpy(ctx.get(), r, merged);
        off(r);
        ggml_v3_set_name(r, "r_cpy");
    }
    ggml_v3_cgraph * gf = ggml_v3_new_graph(ctx.get());
    if (gf == nullptr) {
        throw std::runtime_error(llama_util_format("no room for the graph of '%s' in the scratch", base_name.c_str()));
    }
    // Expanding from the last node alone brings in the product, the scaling and the sum it depends
    // on.
    ggml_v3_build_forward_expand(gf, r);
    ggml_v3_cplan plan = ggml_v3_graph_plan(gf, n_threads_);
    // The plan only states how much work memory it needs; the caller has to supply it before the
    // compute call.
    if (plan.work_size > 0) {
        work_buffer_.resize(plan.work_size);
        plan.work_data = work_buffer_.data();
    }
    ggml_v3_graph_compute(gf, &plan);
    if (reupload) {
        // The old device copy is released before the upload gives the weight a new one. In the
        // other order the release would hit the fresh copy. The upload reads from the scratch, so
        // it has to happen before ctx and the scratch are reused.
        llama_v3_gpu_free_data(dest);
        llama_v3_gpu_upload(merged->data, dest);
    }
}

// The third generation's side of the shared apply steps, passed to lora_apply_guarded as a
// template argument. It holds no state: constants, log functions and static hooks only.
struct v3_lora {
    using tensor = ggml_v3_tensor;
    using merger = v3_merger;

    static constexpr generation   gen                   = generation::v3;
    static constexpr const char * internal_name         = "llama_v3_apply_lora_from_file_internal";
    static constexpr bool         f16_factors           = false;
    static constexpr bool         placement_before_base = false;
    static constexpr const char * null_message          = "needs a model and an adapter path";

    static constexpr void (*info)(const char *, ...) = llama_v3_log_info;
    static constexpr void (*warn)(const char *, ...) = llama_v3_log_warn;
    // Needs a body of its own because llama_v3_log takes the level first, which does not fit the
    // signature shared with info and warn.
    LLAMA_LEGACY_FORMAT(1, 2) static void error(const char * format, ...) {
        va_list args;
        va_start(args, format);
        llama_v3_log_format(LLAMA_V3_LOG_LEVEL_ERROR, format, args);
        va_end(args);
    }

    static int64_t now_us() { return ggml_v3_time_us(); }
    static size_t  tensor_overhead() { return ggml_v3_tensor_overhead(); }
    static bool    mapped(const llama_v3_model & model) { return model.mapping != nullptr; }
    static const std::vector<std::pair<std::string, ggml_v3_tensor *>> & named(const llama_v3_model & model) {
        return model.named_tensors;
    }

    // a weight on the GPU is merged there, which the device does for F16
    // weights only: refused before any weight changes
    static void check_placement(const char * fn, const std::vector<lora_merge> & merges,
                                const lora_weights<ggml_v3_tensor> & weights) {
        for (const lora_merge & m : merges) {
            // Weights on the CPU pass with any type. The lookup throws for an unknown name, so the
            // merges must already be matched to the model's weights.
            const ggml_v3_tensor * dest = weights.at(m.weight);
            if (on_gpu(dest) && dest->type != GGML_V3_TYPE_F16) {
                printf("\nError: the simultaneous use of LoRAs and GPU acceleration is only supported for f16 "
                       "models\n");
                fflush(stdout);
                throw std::runtime_error(llama_util_format("%s: error: lora failed", fn));
            }
        }
    }

    // Members are destroyed in reverse order, so the context with the tensors goes before the
    // loader, whose mapping their data may point into.
    struct base_model {
        std::unique_ptr<llama_v3_model_loader> loader;
        ctx_ptr                                ctx;
    };
    static base_model open_base(const char * path) {
        base_model base;
        base.loader.reset(new llama_v3_model_loader(path, /*use_mmap*/ true));
        size_t ctx_size = 0, mmapped_size = 0;
        base.loader->calc_sizes(&ctx_size, &mmapped_size);
        // With a mapping the context holds only tensor headers, as the data comes from the file;
        // without one it must have room for the data too. The flag is read back from the loader
        // instead of assuming that the request for a mapping was granted.
        base.ctx.reset(ggml_v3_init({ ctx_size, nullptr, base.loader->use_mmap }));
        if (base.ctx == nullptr) {
            throw std::runtime_error("ggml_v3_init() failed");
        }
        // The loader creates its tensors in this context, so it must be set before merge calls
        // get_tensor. Moving base_model keeps the pointer valid, since the context itself stays
        // where it is.
        base.loader->ggml_ctx = base.ctx.get();
        if (base.loader->use_mmap) {
            base.loader->mapping.reset(new llama_v3_mmap(&base.loader->file_loader->file, 0, ggml_v3_is_numa()));
        }
        return base;
    }
};

} // namespace

extern "C" {

int llama_v3_model_apply_lora_from_file(const struct llama_v3_model * model, const char * path_lora,
                                        const char * path_base_model, int n_threads) {
    // The interface takes a const model, yet the merge rewrites its weights in place, so other
    // users of the same model see the change.
    return lora_apply_guarded<v3_lora>(const_cast<llama_v3_model *>(model), path_lora, path_base_model, n_threads, __func__);
}

int llama_v3_apply_lora_from_file(struct llama_v3_context * ctx, const char * path_lora, const char * path_base_model,
                                  int n_threads) {
    // A null context is passed on as a null model, so both exports share one path for missing
    // arguments. The adapter goes into the context's model, not into the context alone.
    return lora_apply_guarded<v3_lora>(ctx != nullptr ? ctx->model : nullptr, path_lora, path_base_model, n_threads, __func__);
}

}
