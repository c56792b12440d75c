// The second generation's LoRA adapters: the pairs of a "ggla" file, found
// and checked by the shared first pass, merged into the weights of a
// context as W += (alpha / r) * B * A^T with the ggml_v2 library, from the
// weight of an unquantized base model when one is given. F16 factors are
// widened to F32 as they are read; messages go to standard error.

#include "llama-legacy-lora.h"
#include "llama-legacy-util.h"
#include "llama-v2-model-loader.h"
#include "llama-v2-model.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace legacy_llama;

namespace {

using ctx_ptr = std::unique_ptr<ggml_v2_context, void (*)(ggml_v2_context *)>;

// The data of one factor into an F32 tensor of its extents.
void read_factor(const legacy_file & f, const lora_factor & rec, ggml_v2_tensor * t) {
    const size_t n = (size_t) rec.ne0 * (size_t) rec.ne1;
    f.seek(rec.offset, SEEK_SET);
    if (lora_element_size(rec.type) == sizeof(float)) {
        f.read_raw(t->data, n * sizeof(float));
        return;
    }
    std::vector<ggml_v2_fp16_t> half(n);
    f.read_raw(half.data(), n * sizeof(ggml_v2_fp16_t));
    ggml_v2_fp16_to_fp32_row(half.data(), (float *) t->data, n);
}

int apply_lora(llama_v2_context & lctx, const char * path_lora, const char * path_base_model, int n_threads) {
    const char * fn = "llama_v2_apply_lora_from_file_internal";
    fprintf(stderr, "%s: applying lora adapter from '%s' - please wait ...\n", fn, path_lora);
    const int64_t t_start_us = ggml_v2_time_us();

    if (lctx.model.mapping != nullptr) {
        // the mapping is read-only: a merge would write into the file's pages
        throw lora_error(llama_util_format("%s: the model's weights are mapped from its file; load it without mmap "
                                           "to apply a lora adapter",
                                           fn));
    }
    std::unique_ptr<legacy_file> file;
    try {
        file.reset(new legacy_file(path_lora, "rb", generation::v2));
    } catch (const std::exception &) {
        fprintf(stderr, "%s: failed to open '%s'\n", fn, path_lora);
        return 1;
    }
    const legacy_file & f = *file;
    const lora_header header = lora_read_header(f, fn);
    fprintf(stderr, "%s: r = %d, alpha = %d, scaling = %.2f\n", fn, header.r, header.alpha, header.scaling);

    const lora_weights<ggml_v2_tensor> model_tensors(lctx.model.tensors_by_name);
    std::vector<std::string> unpaired;
    const std::vector<lora_merge> merges = lora_scan_records(
        f, fn, model_tensors.shape(), lora_rules{ true, sizeof(ggml_v2_tensor) + GGML_V2_OBJECT_SIZE }, unpaired);
    for (const std::string & name : unpaired) {
        fprintf(stderr, "%s: warning: '%s' has no complete pair of factors and is not applied\n", fn, name.c_str());
    }

    // a weight moved to the GPU holds a device address the CPU cannot merge into
    for (const lora_merge & m : merges) {
        if (model_tensors.at(m.weight)->backend != GGML_V2_BACKEND_CPU) {
            throw lora_error(llama_util_format("%s: the weight '%s' was placed on the GPU; load the model without "
                                               "GPU layers to apply a lora adapter",
                                               fn, m.weight.c_str()));
        }
    }

    // the base model, when given: its weights of the same names and shapes
    std::unique_ptr<llama_v2_model_loader> base;
    ctx_ptr base_ctx(nullptr, ggml_v2_free);
    if (path_base_model != nullptr) {
        fprintf(stderr, "%s: loading base model from '%s'\n", fn, path_base_model);
        base.reset(new llama_v2_model_loader(path_base_model, /*use_mmap*/ true, /*vocab_only*/ false));
        base_ctx.reset(ggml_v2_init({ base->arena_size(), nullptr, base->use_mmap }));
        if (base_ctx == nullptr) {
            throw std::runtime_error("ggml_v2_init() failed");
        }
        base->ggml_ctx = base_ctx.get();
        if (base->use_mmap) {
            base->mapping.reset(new llama_v2_mmap(&base->file_loaders.at(0)->file, (size_t) -1, false));
        }
        lora_check_base(fn, *base, merges, model_tensors);
    }

    // second pass: the merges, each in a fresh context on the scratch
    std::unique_ptr<uint8_t[]> scratch(new uint8_t[k_lora_scratch_size]);
    bool warned   = false;
    int  n_merged = 0;
    for (const lora_merge & m : merges) {
        ggml_v2_tensor * dest = model_tensors.at(m.weight);
        ctx_ptr ctx(ggml_v2_init({ k_lora_scratch_size, scratch.get(), false }), ggml_v2_free);
        if (ctx == nullptr) {
            throw std::runtime_error("ggml_v2_init() failed");
        }
        ggml_v2_tensor * base_t = dest;
        if (base) {
            const std::vector<uint32_t> ne = { (uint32_t) dest->ne[0], (uint32_t) dest->ne[1] };
            base_t = base->get_tensor(m.weight, ne);
            llama_v2_load_tensor & lt = base->tensors_map.tensors[base->tensors_map.name_to_idx.at(m.weight)];
            lt.data = (uint8_t *) lt.ggml_v2_tensor->data;
            base->load_data_for(lt);
            lt.ggml_v2_tensor->data = lt.data;
        }
        if (ggml_v2_is_quantized(base_t->type) && !warned) {
            fprintf(stderr, "%s: warning: using a lora adapter with a quantized model may result in poor quality, "
                            "use a f16 or f32 base model with --lora-base\n",
                    fn);
            warned = true;
        }
        ggml_v2_tensor * A = ggml_v2_new_tensor_2d(ctx.get(), GGML_V2_TYPE_F32, m.a.ne0, m.a.ne1);
        ggml_v2_tensor * B = ggml_v2_new_tensor_2d(ctx.get(), GGML_V2_TYPE_F32, m.b.ne0, m.b.ne1);
        read_factor(f, m.a, A);
        read_factor(f, m.b, B);

        ggml_v2_tensor * BA = ggml_v2_mul_mat(ctx.get(), A, B);
        if (header.scaling != 1.0f) {
            BA = ggml_v2_scale_inplace(ctx.get(), BA, ggml_v2_new_f32(ctx.get(), header.scaling));
        }
        ggml_v2_tensor * r;
        if (base_t == dest) {
            r = ggml_v2_add_inplace(ctx.get(), dest, BA);
        } else {
            r = ggml_v2_add(ctx.get(), base_t, BA);
            r = ggml_v2_cpy(ctx.get(), r, dest);
        }
        ggml_v2_cgraph gf = ggml_v2_build_forward(r);
        gf.n_threads      = n_threads;
        ggml_v2_graph_compute(ctx.get(), &gf);
        if (++n_merged % 4 == 0) {
            fprintf(stderr, ".");
        }
    }
    fprintf(stderr, " done (%.2f ms)\n", (ggml_v2_time_us() - t_start_us) / 1000.0);
    return 0;
}

} // namespace

extern "C" {

int llama_v2_apply_lora_from_file(struct llama_v2_context * ctx, const char * path_lora, const char * path_base_model,
                                  int n_threads) {
    if (ctx == nullptr || path_lora == nullptr) {
        fprintf(stderr, "%s: needs a context and an adapter path\n", __func__);
        return 1;
    }
    try {
        return apply_lora(*ctx, path_lora, path_base_model, n_threads < 1 ? 1 : n_threads);
    } catch (const lora_error & err) {
        fprintf(stderr, "%s\n", err.what());
    } catch (const std::exception & err) {
        fprintf(stderr, "%s: failed to apply lora adapter: %s\n", __func__, err.what());
    } catch (const std::string & err) {
        fprintf(stderr, "%s: failed to apply lora adapter: %s\n", __func__, err.c_str());
    }
    return 1;
}

}
