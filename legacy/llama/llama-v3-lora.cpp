// The third generation's LoRA adapters: every ".loraA"/".loraB" pair of a
// "ggla" file merged into its model weight as W += (alpha / r) * B * A^T,
// optionally from the weight of an unquantized base model. Every record
// header is checked in a first pass, so that a bad adapter changes no
// weight; the pairs are then merged in the order they complete, whatever
// records lie between their halves.

#include "llama-legacy-lora.h"
#include "llama-legacy-util.h"
#include "llama-v3-gpu.h"
#include "llama-v3-log.h"
#include "llama-v3-model-loader.h"
#include "llama-v3-model.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

using namespace legacy_llama;

namespace {

bool on_gpu(const ggml_v3_tensor * t) {
    return t->backend == GGML_V3_BACKEND_GPU || t->backend == GGML_V3_BACKEND_GPU_SPLIT;
}

using ctx_ptr = std::unique_ptr<ggml_v3_context, void (*)(ggml_v3_context *)>;

// The base model at path, its weights of the merges' names and shapes
// checked; its tensors live in *ctx.
std::unique_ptr<llama_v3_model_loader> open_base(const char * path, const std::vector<lora_merge> & merges,
                                                 const lora_weights<ggml_v3_tensor> & model_tensors, ctx_ptr & ctx,
                                                 const char * fn) {
    llama_v3_log_info("%s: loading base model from '%s'\n", fn, path);
    std::unique_ptr<llama_v3_model_loader> base(new llama_v3_model_loader(path, /*use_mmap*/ true));
    size_t ctx_size = 0, mmapped_size = 0;
    base->calc_sizes(&ctx_size, &mmapped_size);
    ggml_v3_context * base_ctx = ggml_v3_init({ ctx_size, nullptr, base->use_mmap });
    if (base_ctx == nullptr) {
        throw std::runtime_error("ggml_v3_init() failed");
    }
    ctx.reset(base_ctx);
    base->ggml_ctx = base_ctx;
    if (base->use_mmap) {
        base->mapping.reset(new llama_v3_mmap(&base->file_loader->file, 0, ggml_v3_is_numa()));
    }
    lora_check_base(fn, *base, merges, model_tensors);
    return base;
}

// What every merge of one adapter shares.
struct merge_run {
    const legacy_file &     f;
    llama_v3_model_loader * base; // null: merged into the model's own weights
    uint8_t *               scratch;
    std::vector<uint8_t> &  work_buffer;
    float                   scaling;
    int                     n_threads;
    const char *            fn;
    bool                    warned;
};

// One pair of factors merged into its weight dest.
void merge_pair(merge_run & run, const lora_merge & m, ggml_v3_tensor * dest) {
    const std::string & base_name = m.weight;
    const lora_factor * a = &m.a;
    const lora_factor * b = &m.b;
    llama_v3_model_loader * base = run.base;
    const char * fn = run.fn;
    // The merge's results live where the weight does. From a base, a
    // weight on the GPU is merged on the CPU and uploaded again as the
    // load uploaded it: the copy into it cannot reach a weight whose
    // rows the load split over the devices. Nor can the in-place sum, so
    // such a weight is first gathered from its devices.
    const bool gathered = base == nullptr && llama_v3_gpu_split_over_devices(dest);
    const bool reupload = (base != nullptr && on_gpu(dest)) || gathered;
    using offload_func_t = void (*)(ggml_v3_tensor *);
    offload_func_t off         = llama_v3_nop;
    offload_func_t off_inplace = llama_v3_nop;
    if (on_gpu(dest) && !reupload) {
        off         = llama_v3_gpu_assign_buffers;
        off_inplace = llama_v3_gpu_assign_buffers_force_inplace;
    }
    ctx_ptr ctx(ggml_v3_init({ k_lora_scratch_size, run.scratch, false }), ggml_v3_free);
    if (ctx == nullptr) {
        throw std::runtime_error("ggml_v3_init() failed");
    }
    ggml_v3_tensor * base_t = dest;
    if (gathered) {
        base_t = ggml_v3_new_tensor(ctx.get(), dest->type, GGML_V3_MAX_DIMS, dest->ne);
        llama_v3_gpu_download(dest, base_t->data);
    } else if (base) {
        const std::vector<uint32_t> ne = { (uint32_t) dest->ne[0], (uint32_t) dest->ne[1] };
        base_t = base->get_tensor(base_name, ne, GGML_V3_BACKEND_CPU);
        llama_v3_load_tensor & lt = base->tensors_map.tensors[base->tensors_map.name_to_idx.at(base_name)];
        lt.data = (uint8_t *) lt.ggml_v3_tensor->data;
        base->load_data_for(lt);
        lt.ggml_v3_tensor->data = lt.data;
    }
    if (ggml_v3_is_quantized(base_t->type) && !run.warned) {
        llama_v3_log_warn("%s: warning: using a lora adapter with a quantized model may result in poor quality, "
                          "use a f16 or f32 base model with --lora-base\n",
                          fn);
        run.warned = true;
    }
    ggml_v3_tensor * A = ggml_v3_new_tensor_2d(ctx.get(), GGML_V3_TYPE_F32, a->ne0, a->ne1);
    ggml_v3_tensor * B = ggml_v3_new_tensor_2d(ctx.get(), GGML_V3_TYPE_F32, b->ne0, b->ne1);
    ggml_v3_set_name(A, "loraA");
    ggml_v3_set_name(B, "loraB");
    run.f.seek(a->offset, SEEK_SET);
    run.f.read_raw(A->data, ggml_v3_nbytes(A));
    run.f.seek(b->offset, SEEK_SET);
    run.f.read_raw(B->data, ggml_v3_nbytes(B));

    ggml_v3_tensor * BA = ggml_v3_mul_mat(ctx.get(), A, B);
    off(BA);
    ggml_v3_set_name(BA, "BA");
    if (run.scaling != 1.0f) {
        BA = ggml_v3_scale_inplace(ctx.get(), BA, run.scaling);
        off(BA);
        ggml_v3_set_name(BA, "BA_scaled");
    }
    ggml_v3_tensor * r;
    ggml_v3_tensor * merged = dest; // where the merged weight is written
    if (base_t == dest) {
        r = ggml_v3_add_inplace(ctx.get(), dest, BA);
        off_inplace(r);
        ggml_v3_set_name(r, "r_add_inplace");
    } else {
        r = ggml_v3_add(ctx.get(), base_t, BA);
        off(r);
        ggml_v3_set_name(r, "r_add");
        merged = reupload ? ggml_v3_new_tensor(ctx.get(), dest->type, GGML_V3_MAX_DIMS, dest->ne) : dest;
        r = ggml_v3_cpy(ctx.get(), r, merged);
        off(r);
        ggml_v3_set_name(r, "r_cpy");
    }
    ggml_v3_cgraph * gf = ggml_v3_new_graph(ctx.get());
    if (gf == nullptr) {
        throw std::runtime_error(llama_util_format("no room for the graph of '%s' in the scratch", base_name.c_str()));
    }
    ggml_v3_build_forward_expand(gf, r);
    ggml_v3_cplan plan = ggml_v3_graph_plan(gf, run.n_threads);
    if (plan.work_size > 0) {
        run.work_buffer.resize(plan.work_size);
        plan.work_data = run.work_buffer.data();
    }
    ggml_v3_graph_compute(gf, &plan);
    if (reupload) {
        llama_v3_gpu_free_data(dest);
        llama_v3_gpu_upload(merged->data, dest);
    }
}

int apply_lora(llama_v3_model & model, const char * path_lora, const char * path_base_model, int n_threads) {
    const char * fn = "llama_v3_apply_lora_from_file_internal";
    llama_v3_log_info("%s: applying lora adapter from '%s' - please wait ...\n", fn, path_lora);
    const int64_t t_start_us = ggml_v3_time_us();

    if (model.mapping != nullptr) {
        // the mapping is read-only: a merge would write into the file's pages
        throw lora_error(llama_util_format("%s: the model's weights are mapped from its file; load it without mmap "
                                           "to apply a lora adapter",
                                           fn));
    }
    std::unique_ptr<legacy_file> file;
    try {
        file.reset(new legacy_file(path_lora, "rb", generation::v3));
    } catch (const std::exception &) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: failed to open '%s'\n", fn, path_lora);
        return 1;
    }
    const legacy_file & f = *file;
    const lora_header header = lora_read_header(f, fn);
    const float scaling = header.scaling;
    llama_v3_log_info("%s: r = %d, alpha = %d, scaling = %.2f\n", fn, header.r, header.alpha, scaling);

    const lora_weights<ggml_v3_tensor> model_tensors(model.named_tensors);
    // first pass: every record header against the file and the model
    std::vector<std::string> unpaired;
    const std::vector<lora_merge> merges =
        lora_scan_records(f, fn, model_tensors.shape(), lora_rules{ false, ggml_v3_tensor_overhead() }, unpaired);
    for (const std::string & name : unpaired) {
        llama_v3_log_warn("%s: warning: '%s' has no complete pair of factors and is not applied\n", fn, name.c_str());
    }

    // the base model, when given: its weights of the same names and shapes
    std::unique_ptr<llama_v3_model_loader> base;
    ctx_ptr base_ctx_owner(nullptr, ggml_v3_free);
    if (path_base_model != nullptr) {
        base = open_base(path_base_model, merges, model_tensors, base_ctx_owner, fn);
    }

    // a weight on the GPU is merged there, which the device does for F16
    // weights only: refused before any weight changes
    for (const lora_merge & m : merges) {
        const ggml_v3_tensor * dest = model_tensors.at(m.weight);
        if (on_gpu(dest) && dest->type != GGML_V3_TYPE_F16) {
            printf("\nError: the simultaneous use of LoRAs and GPU acceleration is only supported for f16 models\n");
            fflush(stdout);
            throw std::runtime_error(llama_util_format("%s: error: lora failed", fn));
        }
    }

    // second pass: the merges
    std::unique_ptr<uint8_t[]> scratch(new uint8_t[k_lora_scratch_size]);
    std::vector<uint8_t> work_buffer;
    merge_run run = { f, base.get(), scratch.get(), work_buffer, scaling, n_threads, fn, false };
    int n_merged = 0;
    for (const lora_merge & m : merges) {
        merge_pair(run, m, model_tensors.at(m.weight));
        if (++n_merged % 4 == 0) {
            llama_v3_log_info(".");
        }
    }
    llama_v3_log_info(" done (%.2f ms)\n", (ggml_v3_time_us() - t_start_us) / 1000.0);
    return 0;
}

// The entry points' shared shape: nothing thrown leaves them.
int apply_guarded(llama_v3_model * model, const char * path_lora, const char * path_base_model, int n_threads,
                  const char * fn) {
    if (model == nullptr || path_lora == nullptr) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: needs a model and an adapter path\n", fn);
        return 1;
    }
    try {
        return apply_lora(*model, path_lora, path_base_model, n_threads < 1 ? 1 : n_threads);
    } catch (const lora_error & err) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s\n", err.what());
    } catch (const std::exception & err) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: failed to apply lora adapter: %s\n", fn, err.what());
    }
    return 1;
}

} // namespace

extern "C" {

int llama_v3_model_apply_lora_from_file(const struct llama_v3_model * model, const char * path_lora,
                                        const char * path_base_model, int n_threads) {
    return apply_guarded(const_cast<llama_v3_model *>(model), path_lora, path_base_model, n_threads, __func__);
}

int llama_v3_apply_lora_from_file(struct llama_v3_context * ctx, const char * path_lora, const char * path_base_model,
                                  int n_threads) {
    return apply_guarded(ctx != nullptr ? ctx->model : nullptr, path_lora, path_base_model, n_threads, __func__);
}

}
