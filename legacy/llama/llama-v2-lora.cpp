// The second generation's LoRA adapters: the shared steps of applying a
// "ggla" file, each pair merged into a context's weight with the ggml_v2
// library, from the weight of an unquantized base model when one is given.
// F16 factors are widened to F32 as they are read; a weight placed on the
// GPU is refused before the base model is opened; messages go to standard
// error.

#include "llama-legacy-lora-apply.h"
#include "llama-legacy-util.h"
#include "llama-v2-log.h"
#include "llama-v2-model-loader.h"
#include "llama-v2-model.h"

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace legacy_llama;

namespace {

// Releases the context when its owner goes out of scope, so a throw inside open_base or merge
// leaks nothing.
struct ctx_free {
    void operator()(ggml_v2_context * ctx) const { ggml_v2_free(ctx); }
};
using ctx_ptr = std::unique_ptr<ggml_v2_context, ctx_free>;

// The data of one factor into an F32 tensor of its extents.
void read_factor(const legacy_file & f, const lora_factor & rec, ggml_v2_tensor * t) {
    const size_t n = (size_t) rec.ne0 * (size_t) rec.ne1;
    f.seek(rec.offset, SEEK_SET);
    // A 4-byte element is F32 and is read straight into the tensor; otherwise the data is taken as
    // F16 and widened through a buffer. For extents 8 and 4096, n is 32768: 131072 bytes are read
    // as F32, 65536 as F16.
    if (lora_element_size(rec.type) == sizeof(float)) {
        f.read_raw(t->data, n * sizeof(float));
        return;
    }
    std::vector<ggml_v2_fp16_t> half(n);
    f.read_raw(half.data(), n * sizeof(ggml_v2_fp16_t));
    ggml_v2_fp16_to_fp32_row(half.data(), (float *) t->data, n);
}

// The policy lora_apply_guarded is instantiated with. It holds no state of its own; what lasts
// across merges sits in base_model and merger.
struct v2_lora {
    using tensor = ggml_v2_tensor;

    static constexpr generation   gen                   = generation::v2;
    static constexpr const char * internal_name         = "llama_v2_apply_lora_from_file_internal";
    static constexpr bool         f16_factors           = true;
    static constexpr bool         placement_before_base = true;
    static constexpr const char * null_message          = "needs a context and an adapter path";

    static constexpr void (*info)(const char *, ...)  = llama_v2_log_stderr;
    static constexpr void (*warn)(const char *, ...)  = llama_v2_log_stderr;
    static constexpr void (*error)(const char *, ...) = llama_v2_log_stderr;

    static int64_t now_us() { return ggml_v2_time_us(); }
    static size_t  tensor_overhead() { return sizeof(ggml_v2_tensor) + GGML_V2_OBJECT_SIZE; }
    static bool    mapped(const llama_v2_context & lctx) { return lctx.model.mapping != nullptr; }
    static const std::vector<std::pair<std::string, ggml_v2_tensor *>> & named(const llama_v2_context & lctx) {
        return lctx.model.tensors_by_name;
    }

    // a weight moved to the GPU holds a device address the CPU cannot merge into
    static void check_placement(const char * fn, const std::vector<lora_merge> & merges,
                                const lora_weights<ggml_v2_tensor> & weights) {
        for (const lora_merge & m : merges) {
            if (weights.at(m.weight)->backend != GGML_V2_BACKEND_CPU) {
                throw lora_error(llama_util_format("%s: the weight '%s' was placed on the GPU; load the model "
                                                   "without GPU layers to apply a lora adapter",
                                                   fn, m.weight.c_str()));
            }
        }
    }

    // The loader keeps a raw pointer to ctx, so the two must live together. Moving the struct
    // leaves that pointer valid, since the context itself stays where it is.
    struct base_model {
        std::unique_ptr<llama_v2_model_loader> loader;
        ctx_ptr                                ctx;
    };
    static base_model open_base(const char * path) {
        base_model base;
        base.loader.reset(new llama_v2_model_loader(path, /*use_mmap*/ true, /*vocab_only*/ false));
        // The third field turns off data allocation. It comes from the loader and not from the
        // true passed above, because the constructor clears use_mmap for a file that cannot be
        // mapped, and the tensors then need room in the arena.
        base.ctx.reset(ggml_v2_init({ base.loader->arena_size(), nullptr, base.loader->use_mmap }));
        if (base.ctx == nullptr) {
            throw std::runtime_error("ggml_v2_init() failed");
        }
        base.loader->ggml_ctx = base.ctx.get();
        if (base.loader->use_mmap) {
            // load_all_data, which otherwise makes the mapping, is not called on this path, and
            // load_data_for needs one.
            base.loader->mapping.reset(new llama_v2_mmap(&base.loader->file_loaders.at(0)->file, (size_t) -1, false));
        }
        return base;
    }

    class merger {
      public:
        merger(const legacy_file & f, llama_v2_model_loader * base, uint8_t * scratch, float scaling, int n_threads,
               const char * fn)
            : f_(f), base_(base), scratch_(scratch), scaling_(scaling), n_threads_(n_threads), fn_(fn) {}

        void merge(const lora_merge & m, ggml_v2_tensor * dest) {
            // The context is laid over the same scratch buffer at each merge, so the factors,
            // product and sum of one weight must fit in k_lora_scratch_size bytes, and none of
            // them survives the next merge.
            ctx_ptr ctx(ggml_v2_init({ k_lora_scratch_size, scratch_, false }));
            if (ctx == nullptr) {
                throw std::runtime_error("ggml_v2_init() failed");
            }
            ggml_v2_tensor * base_t = dest;
            if (base_ != nullptr) {
                const std::vector<uint32_t> ne = { (uint32_t) dest->ne[0], (uint32_t) dest->ne[1] };
                // Throws unless the base weight has the extents of dest, and asserts on a second
                // request for the same name, so a weight can be merged just once per base loader.
                base_t = base_->get_tensor(m.weight, ne);
                llama_v2_load_tensor & lt = base_->tensors_map.tensors[base_->tensors_map.name_to_idx.at(m.weight)];
                // Without a mapping, load_data_for reads into lt.data, so it must first point at
                // the arena memory; with one, lt.data is replaced by an address in the file.
                // Copying it back to the tensor covers both cases.
                lt.data = (uint8_t *) lt.ggml_v2_tensor->data;
                base_->load_data_for(lt);
                lt.ggml_v2_tensor->data = lt.data;
            }
            if (ggml_v2_is_quantized(base_t->type) && !warned_) {
                fprintf(stderr, "%s: warning: using a lora adapter with a quantized model may result in poor "
                                "quality, use a f16 or f32 base model with --lora-base\n",
                        fn_);
                warned_ = true;
            }
            ggml_v2_tensor * A = ggml_v2_new_tensor_2d(ctx.get(), GGML_V2_TYPE_F32, m.a.ne0, m.a.ne1);
            ggml_v2_tensor * B = ggml_v2_new_tensor_2d(ctx.get(), GGML_V2_TYPE_F32, m.b.ne0, m.b.ne1);
            read_factor(f_, m.a, A);
            read_factor(f_, m.b, B);

            // The first extents must be equal and are summed over; the second ones form the
            // result. A of 8 x 4096 and B of 8 x 5120 give a 4096 x 5120 product, which must match
            // the weight.
            ggml_v2_tensor * BA = ggml_v2_mul_mat(ctx.get(), A, B);
            if (scaling_ != 1.0f) {
                BA = ggml_v2_scale_inplace(ctx.get(), BA, ggml_v2_new_f32(ctx.get(), scaling_));
            }
            ggml_v2_tensor * r;
            // With a separate base the sum goes to a new tensor, so the base weight, possibly
            // mapped file memory, is not written; the copy then converts it to the type of dest,
            // for example from F16 to a quantized one.
            if (base_t == dest) {
                r = ggml_v2_add_inplace(ctx.get(), dest, BA);
            } else {
                r = ggml_v2_add(ctx.get(), base_t, BA);
                r = ggml_v2_cpy(ctx.get(), r, dest);
            }
            // The calls above just record operations; dest changes when the graph is computed,
            // which must happen while ctx is alive.
            ggml_v2_cgraph gf = ggml_v2_build_forward(r);
            gf.n_threads      = n_threads_;
            ggml_v2_graph_compute(ctx.get(), &gf);
        }

      private:
        const legacy_file &     f_;
        llama_v2_model_loader * base_;
        uint8_t *               scratch_;
        float                   scaling_;
        int                     n_threads_;
        const char *            fn_;
        bool                    warned_ = false;
    };
};

} // namespace

extern "C" {

int llama_v2_apply_lora_from_file(struct llama_v2_context * ctx, const char * path_lora, const char * path_base_model,
                                  int n_threads) {
    return lora_apply_guarded<v2_lora>(ctx, path_lora, path_base_model, n_threads, __func__);
}

}
