// Second-generation model loading and contexts: the size class and its
// buffer tables, the hyperparameter summary and the notes on older block
// layouts, the weights by name and shape with their data mapped or read
// (the matrices of the layers asked for then placed on the GPU where the
// offload takes them), then the key/value cache, the outputs and the
// compute and scratch memory of the evaluator.

#include "llama-v2-model.h"

#include "llama-v2-model-loader.h"

#include "ggml-v2-offload.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <new>
#include <stdexcept>

namespace legacy_llama {
namespace {

// Creation runs down one path: llama_v2_init_from_file calls new_context, which has
// llama_v2_model_load_internal fill the hyperparameters, vocabulary and weights, then adds the
// cache, the outputs and the work buffers. The size class picked from the layer count selects
// entries in the size tables, which feed both the printed estimate and the buffers really
// allocated. Failures travel as thrown strings or standard exceptions, or as false from
// kv_cache_init, and end as a null context. The context under construction stays in a unique_ptr,
// so an early exit frees what was built so far.
constexpr size_t MiB = 1024 * 1024;

// Other depths still load: the unknown class falls to the default branch of each size table, which
// holds the 7B figures.
e_model2 size_class(uint32_t n_layer) {
    switch (n_layer) {
        case 32: return MODEL_7B_2;
        case 40: return MODEL_13B_2;
        case 60: return MODEL_30B_2;
        case 80: return MODEL_65B_2;
        default: return MODEL_UNKNOWN_2;
    }
}

// A buffer of n bytes, or a text naming what could not be had.
void alloc_buffer(llama_v2_buffer & buf, size_t n, const char * what, const char * fn) {
    // try_resize reports failure by its result; the throw turns that into a text the callers'
    // std::string handlers print, so code after alloc_buffer can take the memory as present.
    if (!buf.try_resize(n)) {
        throw llama_util_format("%s: failed to allocate %zu bytes for %s", fn, n, what);
    }
}

// The tensor types the active layout has blocks for: Q4_2 and Q4_3 exist
// in the legacy nibble order only.
void check_layout(const llama_v2_model_loader & ml) {
    if (GetQuantsUnshuffled() == 0) {
        return;
    }
    // Runs over the file's tensor table before the weight arena is allocated, so a file with such
    // blocks is refused before that memory is taken.
    for (const auto & lt : ml.tensors_map.tensors) {
        if (lt.type == GGML_V2_TYPE_Q4_2 || lt.type == GGML_V2_TYPE_Q4_3) {
            throw llama_util_format("llama: tensor '%s' is of type %s, which the new nibble layout lacks",
                                    lt.name.c_str(), ggml_v2_type_name(lt.type));
        }
    }
}

// The weight matrices of the first n_gpu_layers layers (and the output
// matrix when more layers are asked for than the model has) go to the GPU,
// in the new nibble layout only. The offload lines are printed where the
// offload is built in; a weight the GPU does not take (no device) stays on
// the CPU and counts for nothing in the total.
void place_on_gpu(llama_v2_model & model, int n_gpu_layers, const char * fn) {
    if (GetQuantsUnshuffled() == 0) {
        if (n_gpu_layers > 0) {
            printf("\n[WARNING: Old format does not support GPU offloading! It will be deactivated!]\n");
            fflush(stdout);
        }
        return;
    }
    if (!ggml_v2_cpu_has_cublas()) {
        return;
    }
    const int n_layer = (int) model.hparams.n_layer;
    // Clamped to 0..n_layer. With 32 layers, a request for 35 gives 32 here, and the output matrix
    // follows below because 35 > 32; a request for exactly 32 leaves the output matrix on the CPU.
    const int n_gpu   = std::max(0, std::min(n_gpu_layers, n_layer));
    fprintf(stderr, "%s: [old cublas] offloading %d layers to GPU\n", fn, n_gpu);
    size_t vram_total = 0;
    // The backend mark is read after the transform, since that is where a tensor shows whether the
    // GPU took it.
    auto place = [&vram_total](ggml_v2_tensor * t) {
        ggml_v2::offload_transform_tensor(t);
        if (t->backend == GGML_V2_BACKEND_GPU) {
            vram_total += ggml_v2_nbytes(t);
        }
    };
    for (int i = 0; i < n_gpu; ++i) {
        const llama_v2_layer & layer = model.layers[(size_t) i];
        // The layer's two norm vectors are not in this list and stay where they were loaded.
        for (ggml_v2_tensor * t : { layer.wq, layer.wk, layer.wv, layer.wo, layer.w1, layer.w2, layer.w3 }) {
            place(t);
        }
    }
    if (n_gpu_layers > n_layer) {
        fprintf(stderr, "%s: [old cublas] offloading output layer to GPU\n", fn);
        place(model.output);
    }
    fprintf(stderr, "%s: [old cublas] total VRAM used: %zu MB\n", fn, vram_total / 1024 / 1024);
}

void llama_v2_model_load_internal(const std::string & fname, llama_v2_context & lctx, int n_ctx, int n_gpu_layers,
                                  ggml_v2_type memory_type, bool use_mmap, bool use_mlock, bool vocab_only,
                                  llama_v2_progress_callback progress_callback, void * progress_callback_user_data) {
    lctx.load_start_us = ggml_v2_time_us();
    std::unique_ptr<llama_v2_model_loader> ml(new llama_v2_model_loader(fname, use_mmap, vocab_only));

    // Moves the vocabulary out of the first file's loader, so later steps must read it from lctx.
    // The hyperparameters are copied, and the changes below touch the model's copy alone.
    lctx.vocab = std::move(ml->file_loaders.at(0)->vocab);
    llama_v2_model & model = lctx.model;
    model.hparams          = ml->file_loaders.at(0)->hparams;
    llama_v2_hparams & hparams = model.hparams;
    const llama_v2_file_version file_version = ml->file_loaders.at(0)->file_version;
    // Must come before the cast to uint32_t below, where a negative count would turn into a huge
    // one and size the key/value cache.
    if (n_ctx < 1) {
        throw llama_util_format("invalid n_ctx = %d", n_ctx);
    }

    uint32_t          n_ff     = 0;
    // 8ull makes the product 64 bits wide, so a large n_embd cannot wrap it. For n_embd = 4096 the
    // argument is 32768 / 3 = 10922, before n_mult is applied. A non-empty result is the failure
    // text, thrown as it is; n_ff later fixes the shapes of w1, w2 and w3.
    const std::string ff_fault = feed_forward_width(8ull * hparams.n_embd / 3, hparams.n_mult, &n_ff);
    if (!ff_fault.empty()) {
        throw ff_fault;
    }
    model.type    = size_class(hparams.n_layer);
    // The caller's context length replaces the value copied with the file's hyperparameters;
    // kv_cache_init and the logits reserve size themselves by it.
    hparams.n_ctx = (uint32_t) n_ctx;

    const char * fn = __func__;
    fprintf(stderr, "%s: format     = %s\n", fn, llama_file_version_name(file_version));
    fprintf(stderr, "%s: n_vocab    = %u\n", fn, hparams.n_vocab);
    fprintf(stderr, "%s: n_ctx      = %u\n", fn, hparams.n_ctx);
    fprintf(stderr, "%s: n_embd     = %u\n", fn, hparams.n_embd);
    fprintf(stderr, "%s: n_mult     = %u\n", fn, hparams.n_mult);
    fprintf(stderr, "%s: n_head     = %u\n", fn, hparams.n_head);
    fprintf(stderr, "%s: n_layer    = %u\n", fn, hparams.n_layer);
    fprintf(stderr, "%s: n_rot      = %u\n", fn, hparams.n_rot);
    fprintf(stderr, "%s: ftype      = %u (%s)\n", fn, hparams.ftype, llama_ftype_name(generation::v2, hparams.ftype));
    fprintf(stderr, "%s: n_ff       = %u\n", fn, n_ff);
    fprintf(stderr, "%s: n_parts    = %zu\n", fn, ml->file_loaders.size());
    if (model.type == MODEL_UNKNOWN_2) {
        printf("\nWARNING: NON-STANDARD LLAMA FILE DETECTED. DEFAULT TO 7B SIZE.\n");
        fflush(stdout);
    }
    fprintf(stderr, "%s: model size = %s\n", fn, llama_v2_model_type_name(model.type));

    // older block layouts load with a note: the caller's layout switch
    // decides how their blocks are read
    if (file_version <= LLAMA_V2_FILE_VERSION_GGJT_V1 && hparams.ftype != 0 && hparams.ftype != 1 &&
        hparams.ftype != 7) {
        printf("\nLegacy LLAMA GGJT v1 compatability changes triggered.\n");
    }
    // The two notes overlap: a v1 file of ftype 2 prints both, one of ftype 7 this one alone.
    if (file_version <= LLAMA_V2_FILE_VERSION_GGJT_V2 &&
        (hparams.ftype == 2 || hparams.ftype == 3 || hparams.ftype == 7)) {
        printf("\nLegacy LLAMA GGJT v2 compatability changes triggered.\n");
    }
    fflush(stdout);
    // A vocabulary-only load ends with hyperparameters, class and vocabulary set. model.ctx stays
    // null and no layer exists, and the layout, head width and layer count checks below are not
    // reached.
    if (vocab_only) {
        return;
    }
    check_layout(*ml);
    // As with the feed-forward width, an empty text means the division into heads is accepted.
    const std::string head_fault = head_width_fault(hparams.n_embd, hparams.n_head);
    if (!head_fault.empty()) {
        throw head_fault;
    }
    // the evaluation's graph must hold every layer; the layer list is not
    // sized before that bounds it
    if (hparams.n_layer > (uint32_t) llama_v2_max_layers()) {
        throw llama_util_format("llama: invalid model: n_layer = %u is more than the %d layers an evaluation graph "
                                "holds",
                                hparams.n_layer, llama_v2_max_layers());
    }

    size_t ctx_size;
    size_t mmapped_size;
    ml->calc_sizes(&ctx_size, &mmapped_size);
    fprintf(stderr, "%s: ggml ctx size = %6.2f MB\n", fn, ctx_size / 1024.0 / 1024.0);
    // An estimate for the log; nothing is allocated from this sum. For the 7B class the tables add
    // 512 + 512 + 800 = 1824 MB to the weights.
    const size_t mem_required = ctx_size + mmapped_size + llama_v2_scratch0_size(model.type) +
                                llama_v2_scratch1_size(model.type) + llama_v2_eval_size(model.type);
    // The table holds F16 figures and F32 elements are twice as wide: 1026 MB becomes 2052 MB for
    // 7B. The figure ignores n_ctx; kv_cache_init computes the real size.
    const size_t mem_per_state = llama_v2_kv_size(model.type) * (memory_type == GGML_V2_TYPE_F16 ? 1 : 2);
    fprintf(stderr, "%s: mem required  = %7.2f MB (+ %7.2f MB per state)\n", fn, mem_required / 1024.0 / 1024.0,
            mem_per_state / 1024.0 / 1024.0);

    // Takes arena_size rather than the ctx_size printed above, which lacks the alignment padding
    // of the tensor data.
    alloc_buffer(model.buf, ml->arena_size(), "the weight context", fn);
    if (use_mlock) {
        model.mlock_buf.init(model.buf.addr);
        model.mlock_buf.grow_to(model.buf.size);
    }
    // The last field tells ggml to create headers without data space. It has to be the loader's
    // use_mmap, not the parameter: the loader may have dropped the mapping, and the tensors then
    // need their data inside the arena.
    model.ctx = ggml_v2_init({ model.buf.size, model.buf.addr, ml->use_mmap });
    if (model.ctx == nullptr) {
        throw llama_util_format("ggml_v2_init() failed");
    }
    // get_tensor creates its tensors in this context, so it must be set before the first request.
    ml->ggml_ctx = model.ctx;

    const uint32_t n_embd  = hparams.n_embd;
    const uint32_t n_vocab = hparams.n_vocab;
    model.tok_embeddings = ml->get_tensor("tok_embeddings.weight", { n_embd, n_vocab });
    model.norm           = ml->get_tensor("norm.weight", { n_embd });
    model.output         = ml->get_tensor("output.weight", { n_embd, n_vocab });
    // Safe to size by the file's number because the layer limit was checked above.
    model.layers.resize(hparams.n_layer);
    for (uint32_t i = 0; i < hparams.n_layer; ++i) {
        llama_v2_layer & layer = model.layers[i];
        const std::string layers_i = "layers." + std::to_string(i);
        layer.attention_norm = ml->get_tensor(layers_i + ".attention_norm.weight", { n_embd });
        layer.wq = ml->get_tensor(layers_i + ".attention.wq.weight", { n_embd, n_embd });
        layer.wk = ml->get_tensor(layers_i + ".attention.wk.weight", { n_embd, n_embd });
        layer.wv = ml->get_tensor(layers_i + ".attention.wv.weight", { n_embd, n_embd });
        layer.wo = ml->get_tensor(layers_i + ".attention.wo.weight", { n_embd, n_embd });
        layer.ffn_norm = ml->get_tensor(layers_i + ".ffn_norm.weight", { n_embd });
        layer.w1 = ml->get_tensor(layers_i + ".feed_forward.w1.weight", { n_embd, n_ff });
        // Shape reversed against w1 and w3: this matrix leads from n_ff back to n_embd.
        layer.w2 = ml->get_tensor(layers_i + ".feed_forward.w2.weight", { n_ff, n_embd });
        layer.w3 = ml->get_tensor(layers_i + ".feed_forward.w3.weight", { n_embd, n_ff });
    }
    // Each request above has to have matched the whole table; a file with additional tensors is
    // rejected here, before its data is read.
    ml->done_getting_tensors();
    // The tensor pointers in the table are set by the get_tensor calls, so this list can be filled
    // only after them. The model's destructor walks it to release device copies.
    for (const auto & lt : ml->tensors_map.tensors) {
        model.tensors_by_name.emplace_back(lt.name, lt.ggml_v2_tensor);
    }

    ml->load_all_data(progress_callback, progress_callback_user_data, use_mlock ? &model.mlock_mmap : nullptr);
    // The loader dies when this function returns. With a mapping, the weights' data lies inside
    // it, so ownership has to pass to the model or the tensors would point at unmapped memory.
    model.mapping = std::move(ml->mapping);

    // Comes after load_all_data because the offload needs the weights' contents; its time counts
    // towards load_time_us.
    place_on_gpu(model, n_gpu_layers, fn);
    lctx.load_time_us = ggml_v2_time_us() - lctx.load_start_us;
}

// The cache of n_ctx positions of every layer; false when its context
// cannot be made.
bool kv_cache_init(const llama_v2_hparams & hparams, llama_v2_kv_cache & cache, ggml_v2_type wtype, const char * fn) {
    const uint64_t n_mem      = (uint64_t) hparams.n_layer * hparams.n_ctx;
    const uint64_t n_elements = (uint64_t) hparams.n_embd * n_mem;
    // Keys and values each take n_elements. With 32 layers, n_ctx 512 and n_embd 4096 that is
    // 67108864 elements; two tensors of 2-byte F16 make 256 MiB, and 2 MiB more leaves room for
    // the tensor headers and alignment. The 64-bit factors keep the product from wrapping at 32
    // bits. A failed allocation throws instead of returning false.
    alloc_buffer(cache.buf, 2u * n_elements * ggml_v2_type_size(wtype) + 2u * MiB, "the key/value cache", fn);
    cache.n   = 0;
    cache.ctx = ggml_v2_init({ cache.buf.size, cache.buf.addr, false });
    if (cache.ctx == nullptr) {
        fprintf(stderr, "%s: failed to allocate memory for kv cache\n", "kv_cache_init");
        return false;
    }
    cache.k = ggml_v2_new_tensor_1d(cache.ctx, wtype, (int64_t) n_elements);
    cache.v = ggml_v2_new_tensor_1d(cache.ctx, wtype, (int64_t) n_elements);
    // The cache keeps its context on this path too, and its destructor frees it with the owning
    // llama_v2_context.
    if (cache.k == nullptr || cache.v == nullptr) {
        fprintf(stderr, "%s: failed to allocate memory for kv cache\n", "kv_cache_init");
        return false;
    }
    ggml_v2_set_name(cache.k, "cache_k");
    ggml_v2_set_name(cache.v, "cache_v");
    return true;
}

// The context, or null with the reason on standard error; what it
// allocated is freed when it fails.
llama_v2_context * new_context(const char * path_model, const llama_v2_context_params & params, const char * fn) {
    std::unique_ptr<llama_v2_context> owner(new llama_v2_context);
    llama_v2_context * ctx = owner.get();
    const uint32_t seed = params.seed >= 0 ? (uint32_t) params.seed : (uint32_t) time(nullptr);
    ctx->rng.seed(seed);
    ctx->logits_all = params.all_logits;
    const ggml_v2_type memory_type = params.kv_f16 ? GGML_V2_TYPE_F16 : GGML_V2_TYPE_F32;

    // Counter for the default printer. It lives on this stack frame, which suffices because the
    // callback is handed to the load alone.
    unsigned cur_percentage = 0;
    llama_v2_progress_callback progress = params.progress_callback;
    void * progress_user = params.progress_user_data;
    if (progress == nullptr) {
        progress      = llama_v2_default_progress;
        progress_user = &cur_percentage;
    }
    // Covers the load only. What the cache and buffer allocations further down throw passes
    // through to the handlers in llama_v2_init_from_file, while owner still frees the context.
    try {
        llama_v2_model_load_internal(path_model, *ctx, params.n_ctx, params.n_gpu_layers, memory_type,
                                     params.use_mmap, params.use_mlock, params.vocab_only, progress, progress_user);
    } catch (const std::string & err) {
        fprintf(stderr, "error loading model: %s\n", err.c_str());
        fprintf(stderr, "%s: failed to load model\n", fn);
        return nullptr;
    } catch (const std::exception & err) {
        fprintf(stderr, "error loading model: %s\n", err.what());
        fprintf(stderr, "%s: failed to load model\n", fn);
        return nullptr;
    } catch (...) {
        fprintf(stderr, "error loading model: unknown error\n");
        fprintf(stderr, "%s: failed to load model\n", fn);
        return nullptr;
    }
    // Such a context has no key/value cache, logits reserve or compute buffers, so it cannot serve
    // an evaluation.
    if (params.vocab_only) {
        return owner.release();
    }

    const llama_v2_hparams & hparams = ctx->model.hparams;
    if (!kv_cache_init(hparams, ctx->model.kv_self, memory_type, fn)) {
        fprintf(stderr, "%s: kv_cache_init() failed for self-attention cache\n", fn);
        return nullptr;
    }
    const size_t memory_size = ggml_v2_nbytes(ctx->model.kv_self.k) + ggml_v2_nbytes(ctx->model.kv_self.v);
    fprintf(stderr, "%s: kv self size  = %7.2f MB\n", fn, memory_size / 1024.0 / 1024.0);

    // Reserves capacity and leaves the vector empty. With all_logits, n_ctx 512 and 32000 tokens
    // it makes room for 16384000 floats; the cast keeps the product in size_t.
    ctx->logits.reserve(params.all_logits ? (size_t) hparams.n_ctx * hparams.n_vocab : hparams.n_vocab);
    if (params.embedding) {
        ctx->embedding.resize(hparams.n_embd);
    }
    // Sized by class, not by n_ctx. Of the k_llama_v2_max_scratch_buffers slots, the first two get
    // memory here.
    const e_model2 type = ctx->model.type;
    alloc_buffer(ctx->buf_compute, llama_v2_eval_size(type), "the compute buffer", fn);
    alloc_buffer(ctx->buf_scratch[0], llama_v2_scratch0_size(type), "scratch buffer 0", fn);
    alloc_buffer(ctx->buf_scratch[1], llama_v2_scratch1_size(type), "scratch buffer 1", fn);
    return owner.release();
}

} // namespace

size_t llama_v2_eval_size(e_model2 type) {
    switch (type) {
        case MODEL_13B_2: return 1024 * MiB;
        case MODEL_30B_2: return 1280 * MiB;
        case MODEL_65B_2: return 1536 * MiB;
        default: return 800 * MiB;
    }
}

size_t llama_v2_scratch0_size(e_model2 type) {
    switch (type) {
        case MODEL_30B_2: return 640 * MiB;
        case MODEL_65B_2: return 1024 * MiB;
        default: return 512 * MiB;
    }
}

// Both scratch buffers share one table, so a change to scratch 0 changes this one too.
size_t llama_v2_scratch1_size(e_model2 type) { return llama_v2_scratch0_size(type); }

size_t llama_v2_kv_size(e_model2 type) {
    switch (type) {
        case MODEL_13B_2: return 1608 * MiB;
        case MODEL_30B_2: return 3124 * MiB;
        case MODEL_65B_2: return 5120 * MiB;
        default: return 1026 * MiB;
    }
}

const char * llama_v2_model_type_name(e_model2 type) {
    switch (type) {
        case MODEL_7B_2: return "7B";
        case MODEL_13B_2: return "13B";
        case MODEL_30B_2: return "30B";
        case MODEL_65B_2: return "65B";
        default: return "UNKNOWN";
    }
}

void llama_v2_default_progress(float progress, void * user) {
    unsigned * cur_percentage_p = (unsigned *) user;
    // Truncates to whole percent. With the counter at 20, a progress of 0.25 gives 25 and prints
    // five dots; a repeated or lower value prints none, as the counter never goes down.
    const unsigned percentage   = (unsigned) (int64_t) (100 * progress);
    while (percentage > *cur_percentage_p) {
        *cur_percentage_p += 1;
        fprintf(stderr, ".");
        fflush(stderr);
        if (percentage >= 100) {
            fprintf(stderr, "\n");
        }
    }
}

} // namespace legacy_llama

using namespace legacy_llama;

// The device copies of the weights go first.
llama_v2_model::~llama_v2_model() {
    // Has to precede ggml_v2_free, since the tensor records read here live in that context. After
    // a load that failed before the list was filled, the loop does nothing.
    for (const auto & named : tensors_by_name) {
        ggml_v2::offload_free_data(named.second);
    }
    // The arena itself belongs to buf. Members are destroyed after this body in reverse order of
    // declaration, so the memory locks go before the mapping and the arena they cover.
    if (ctx != nullptr) {
        ggml_v2_free(ctx);
    }
}

extern "C" {

struct llama_v2_context_params llama_v2_context_default_params(void) {
    // Seed -1 means seeding from the clock, and a null callback selects the default dot printer.
    llama_v2_context_params result = {
        /*.n_ctx              =*/512,
        /*.n_gpu_layers       =*/0,
        /*.seed               =*/-1,
        /*.kv_f16             =*/true,
        /*.all_logits         =*/false,
        /*.vocab_only         =*/false,
        /*.use_mmap           =*/true,
        /*.use_mlock          =*/false,
        /*.embedding          =*/false,
        /*.progress_callback  =*/nullptr,
        /*.progress_user_data =*/nullptr,
    };
    return result;
}

struct llama_v2_context * llama_v2_init_from_file(const char * path_model, struct llama_v2_context_params params) {
    // Sets up ggml's timer before the load takes its start time from it.
    ggml_v2_time_init();
    if (path_model == nullptr) {
        fprintf(stderr, "%s: failed to load model: no path\n", __func__);
        return nullptr;
    }
    // nothing thrown (a buffer or a vector that cannot be had) leaves the
    // library
    try {
        return new_context(path_model, params, __func__);
    } catch (const std::string & err) {
        fprintf(stderr, "%s\n", err.c_str());
    } catch (const std::exception & err) {
        fprintf(stderr, "%s: %s\n", __func__, err.what());
    } catch (...) {
        fprintf(stderr, "%s: unknown error\n", __func__);
    }
    // Reached after an exception that got past new_context. Load errors and a false from
    // kv_cache_init print their own lines there and return null directly.
    fprintf(stderr, "%s: failed to create the context\n", __func__);
    return nullptr;
}

// Accepts null, as delete does. The members' destructors release the weights, the cache and the
// buffers.
void llama_v2_free(struct llama_v2_context * ctx) { delete ctx; }

// A fixed answer, not a probe of the platform; the same holds for the next function.
bool llama_v2_mmap_supported(void) { return true; }

bool llama_v2_mlock_supported(void) { return true; }

}
