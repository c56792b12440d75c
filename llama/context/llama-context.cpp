// Context parameters, creation and release, and the context's small getters
// and setters.

#include "llama-decode.h"
#include "ggml-cuda.h"
#include "llama-graph.h"
#include "ggml-guard.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>

// Creates, configures and releases inference contexts. Creation checks the caller's parameters,
// resolves them against the model's trained values, then brings up backends, cache, output buffer
// and scheduler in that order, since later stages use what earlier ones stored in the context. Two
// trial graphs follow, one to count nodes and one to reserve compute memory. Until everything has
// succeeded the context stays in a unique_ptr, so a failed stage only returns and the destructor
// releases what was made. The small functions at the end read or change the resolved parameters.
llama_context::~llama_context() {
    // The scheduler was built over these backends, so it goes before them.
    ggml_backend_sched_free(sched);
    // The CPU backend is in this list too, so backend_cpu is an alias and must not be freed
    // separately.
    for (ggml_backend_t backend : backends) {
        ggml_backend_free(backend);
    }
    ggml_backend_buffer_free(buf_output);
}

namespace LLAMA_NS {

namespace {

// Copies the bytes of the field instead of reading it as an enumeration, because a value outside
// the enumeration's range would let the compiler assume a range check on it is always true.
template <typename E>
int32_t enum_value(const E & field) {
    static_assert(sizeof(E) == sizeof(int32_t), "a 32-bit enumeration");
    int32_t value;
    memcpy(&value, &field, sizeof(value));
    return value;
}

// The worst-case graph must fit the node capacity of every graph and its
// tensors the metadata buffer; found by building it once with room to spare.
std::string check_graph_size(llama_context & ctx) {
    // Returns an empty string when the graph fits, otherwise the reason for the refusal, which
    // new_context logs.
    const size_t n_layer = ctx.model.hparams.n_layer;
    const size_t per_layer_bound = 160; // nodes one layer of any architecture takes at most
    // This limit also bounds the trial allocation: at 4096 layers the capacity is 512 + 4096 * 160
    // = 655872 nodes.
    if (n_layer > 4096) {
        return llama_format_string("%zu layers are more than one graph of %zu nodes holds", n_layer,
                                   LLAMA_MAX_NODES);
    }
    // A model of 32 layers gets 512 + 32 * 160 = 5632 nodes here, whatever LLAMA_MAX_NODES is, so
    // a graph that is too large can still be built and counted.
    const size_t capacity = 512 + n_layer * per_layer_bound;
    std::vector<uint8_t> meta(ggml_tensor_overhead() * capacity + ggml_graph_overhead_custom(capacity, false));
    // The graph builder works in ctx.buf_compute_meta, so the larger buffer takes its place for
    // this one build.
    std::swap(meta, ctx.buf_compute_meta);

    const uint32_t n_tokens = std::min(ctx.cparams.n_ctx, ctx.cparams.n_ubatch);
    llama_token token       = 0;
    llama_batch batch       = llama_batch_get_one(&token, (int32_t) n_tokens, 0, 0);
    int n_tensors           = 0;
    struct ggml_cgraph * gf = llama_build_graph_for_batch(ctx, batch, true, capacity, &n_tensors);
    // The swap exchanges storage without moving it, so gf still points into the local meta and can
    // be read until this function returns. It comes before the null check so that the context gets
    // its own buffer back on both paths.
    std::swap(meta, ctx.buf_compute_meta);
    if (gf == nullptr) {
        return "no tensor context is free for its graph";
    }
    const int n_nodes = gf->n_nodes;
    const int n_leafs = gf->n_leafs;
    // Tensors are counted as well as nodes and leafs, because init_scheduler sizes the regular
    // metadata buffer for LLAMA_MAX_NODES tensors.
    if ((size_t) n_nodes > LLAMA_MAX_NODES || (size_t) n_leafs > LLAMA_MAX_NODES ||
        (size_t) n_tensors > LLAMA_MAX_NODES) {
        return llama_format_string("the graph needs %d nodes, %d leafs and %d tensors, more than the %zu a graph holds",
                                   n_nodes, n_leafs, n_tensors, LLAMA_MAX_NODES);
    }
    return "";
}

} // namespace

const std::vector<std::pair<std::string, struct ggml_tensor *>> & llama_internal_get_tensor_map(
    struct llama_context * ctx) {
    // This is a reference to the model's own list, so it is valid only while the model lives.
    return ctx->model.named_tensors;
}

} // namespace LLAMA_NS

using namespace LLAMA_NS;

// Several defaults are markers and not usable values: set_context_params later replaces them from
// the model, the clock or the scaling type.
struct llama_context_params llama_context_default_params(void) {
    struct llama_context_params result = {};
    result.seed              = LLAMA_DEFAULT_SEED;
    result.n_ctx             = 512;
    // Larger than the default n_ctx on purpose of no conflict: for a causal model
    // set_context_params cuts it to the context size, here 512.
    result.n_batch           = 2048;
    result.n_ubatch          = 512;
    result.n_seq_max         = 1;
    result.n_threads         = GGML_DEFAULT_N_THREADS;
    result.n_threads_batch   = GGML_DEFAULT_N_THREADS;
    result.rope_scaling_type = LLAMA_ROPE_SCALING_TYPE_UNSPECIFIED;
    result.pooling_type      = LLAMA_POOLING_TYPE_UNSPECIFIED;
    // Zero in the two RoPE frequency fields and in yarn_orig_ctx means that the model's value is
    // used.
    result.rope_freq_base    = 0.0f;
    result.rope_freq_scale   = 0.0f;
    // A negative factor is resolved to 1 for YaRN scaling and to 0 for other scaling types.
    result.yarn_ext_factor   = -1.0f;
    result.yarn_attn_factor  = 1.0f;
    result.yarn_beta_fast    = 32.0f;
    result.yarn_beta_slow    = 1.0f;
    result.yarn_orig_ctx     = 0;
    result.defrag_thold      = -1.0f;
    result.cb_eval           = nullptr;
    result.cb_eval_user_data = nullptr;
    result.type_k            = GGML_TYPE_F16;
    result.type_v            = GGML_TYPE_F16;
    result.logits_all        = false;
    result.embeddings        = false;
    result.offload_kqv       = true;
    result.abort_callback      = nullptr;
    result.abort_callback_data = nullptr;
    return result;
}

namespace {

// The context parameters a C caller may get wrong, refused before anything
// is made.
bool check_context_params(const llama_model * model, const llama_context_params & params, const char * fn) {
    if (model == nullptr) {
        llama_log_error("%s: model cannot be NULL\n", fn);
        return false;
    }
    // One of the two may be zero, since set_context_params fills it from the other; with both zero
    // the micro-batch size would be zero.
    if (params.n_batch == 0 && params.n_ubatch == 0) {
        llama_log_error("%s: n_batch and n_ubatch cannot both be zero\n", fn);
        return false;
    }
    // A zero n_ctx falls back to the trained length, so at least one of them has to be set.
    if (params.n_ctx == 0 && model->hparams.n_ctx_train == 0) {
        llama_log_error("%s: n_ctx and model->hparams.n_ctx_train cannot both be zero\n", fn);
        return false;
    }
    // a C caller may store any number in the enumerated fields
    const int32_t pooling_in      = enum_value(params.pooling_type);
    const int32_t rope_scaling_in = enum_value(params.rope_scaling_type);
    // After this check set_context_params can cast both numbers back to their enumerations. The
    // cache types are checked later, by check_cache_types.
    if (pooling_in < LLAMA_POOLING_TYPE_UNSPECIFIED || pooling_in > LLAMA_POOLING_TYPE_CLS ||
        rope_scaling_in < LLAMA_ROPE_SCALING_TYPE_UNSPECIFIED || rope_scaling_in > LLAMA_ROPE_SCALING_TYPE_MAX_VALUE) {
        llama_log_error("%s: unknown pooling type %d or RoPE scaling type %d\n", fn, pooling_in, rope_scaling_in);
        return false;
    }
    return true;
}

// The computation parameters: the caller's, with the model's trained
// values where the caller left a field at zero or unspecified, and the
// context's callbacks and random generator.
void set_context_params(llama_context & ctx, llama_context_params params, const char * fn) {
    // Expects parameters that passed check_context_params. params is a copy, so replacing the seed
    // below doesn't reach the caller's struct.
    const llama_model & model = ctx.model;
    const auto & hparams      = model.hparams;
    auto & cparams            = ctx.cparams;

    // A request for zero sequences becomes one.
    cparams.n_seq_max        = std::max(1u, params.n_seq_max);
    cparams.n_threads        = params.n_threads;
    cparams.n_threads_batch  = params.n_threads_batch;
    cparams.yarn_ext_factor  = params.yarn_ext_factor;
    cparams.yarn_attn_factor = params.yarn_attn_factor;
    cparams.yarn_beta_fast   = params.yarn_beta_fast;
    cparams.yarn_beta_slow   = params.yarn_beta_slow;
    cparams.defrag_thold     = params.defrag_thold;
    cparams.embeddings       = params.embeddings;
    cparams.offload_kqv      = params.offload_kqv;
    cparams.pooling_type     = (enum llama_pooling_type) enum_value(params.pooling_type);

    // The padding below rounds the chosen size up to a multiple of 32, so 1000 becomes 1024 and
    // 512 stays as it is.
    cparams.n_ctx           = params.n_ctx == 0 ? hparams.n_ctx_train : params.n_ctx;
    cparams.rope_freq_base  = params.rope_freq_base == 0.0f ? hparams.rope_freq_base_train : params.rope_freq_base;
    cparams.rope_freq_scale = params.rope_freq_scale == 0.0f ? hparams.rope_freq_scale_train : params.rope_freq_scale;

    // the graphs attend to cells in groups of 32
    cparams.n_ctx = LLAMA_PAD(cparams.n_ctx, 32);

    // a batch size of 0 takes the micro-batch size: a context never refuses
    // every batch, and micro-batches always advance
    const uint32_t n_batch_param = params.n_batch == 0 ? params.n_ubatch : params.n_batch;

    cparams.causal_attn = hparams.causal_attn;
    // A causal model's batch is capped at the context size: n_ctx 512 and n_batch 2048 give 512.
    // Without causal attention the 2048 is kept. This has to follow the padding of n_ctx.
    cparams.n_batch     = hparams.causal_attn ? std::min(cparams.n_ctx, n_batch_param) : n_batch_param;
    // The micro-batch never exceeds the batch. With n_ctx 4096, n_batch 2048 and n_ubatch 0, both
    // end up at 2048.
    cparams.n_ubatch    = std::min(cparams.n_batch, params.n_ubatch == 0 ? n_batch_param : params.n_ubatch);

    // positions past a learned table are refused at decode time
    if (model.pos_embd != nullptr && cparams.n_ctx > hparams.n_ctx_train) {
        llama_log_warn("%s: n_ctx = %u exceeds the %u learned positions of the model\n", fn, cparams.n_ctx,
                       hparams.n_ctx_train);
    }

    // The caller's value wins, then the model's YaRN length, then its training length.
    cparams.n_yarn_orig_ctx = params.yarn_orig_ctx != 0       ? params.yarn_orig_ctx
                              : hparams.n_yarn_orig_ctx != 0 ? hparams.n_yarn_orig_ctx
                                                             : hparams.n_ctx_train;

    cparams.cb_eval           = params.cb_eval;
    cparams.cb_eval_user_data = params.cb_eval_user_data;

    enum llama_rope_scaling_type rope_scaling_type =
        (enum llama_rope_scaling_type) enum_value(params.rope_scaling_type);
    // The type must be settled before the next two steps, which choose the frequency scale and the
    // YaRN factor by it.
    if (rope_scaling_type == LLAMA_ROPE_SCALING_TYPE_UNSPECIFIED) {
        rope_scaling_type = hparams.rope_scaling_type_train;
    }
    // No scaling overrides even a frequency scale that the caller gave explicitly.
    if (rope_scaling_type == LLAMA_ROPE_SCALING_TYPE_NONE) {
        cparams.rope_freq_scale = 1.0f;
    }
    if (cparams.yarn_ext_factor < 0.0f) {
        cparams.yarn_ext_factor = rope_scaling_type == LLAMA_ROPE_SCALING_TYPE_YARN ? 1.0f : 0.0f;
    }

    // Pooling falls back from the caller to the model, and to none when neither names a type, so
    // later code doesn't meet the unspecified value.
    if (cparams.pooling_type == LLAMA_POOLING_TYPE_UNSPECIFIED) {
        cparams.pooling_type = hparams.pooling_type == LLAMA_POOLING_TYPE_UNSPECIFIED ? LLAMA_POOLING_TYPE_NONE
                                                                                      : hparams.pooling_type;
    }

    // The default seed stands for a seed taken from the clock; any other value makes the
    // generator's sequence repeatable.
    if (params.seed == LLAMA_DEFAULT_SEED) {
        params.seed = (uint32_t) time(NULL);
    }

    llama_log_info("%s: n_ctx      = %u\n", fn, cparams.n_ctx);
    llama_log_info("%s: n_batch    = %u\n", fn, cparams.n_batch);
    llama_log_info("%s: n_ubatch   = %u\n", fn, cparams.n_ubatch);
    llama_log_info("%s: freq_base  = %.1f\n", fn, (double) cparams.rope_freq_base);
    llama_log_info("%s: freq_scale = %g\n", fn, (double) cparams.rope_freq_scale);

    ctx.abort_callback      = params.abort_callback;
    ctx.abort_callback_data = params.abort_callback_data;
    ctx.rng                 = std::mt19937(params.seed);
    ctx.logits_all          = params.logits_all;
}

// The cache's size and element types: a recurrent model's cell holds one
// sequence's whole state in F32.
struct cache_layout {
    // For a recurrent model this counts sequences, not token positions. The types stay plain
    // integers until check_cache_types has accepted them.
    uint32_t kv_size;
    int32_t type_k;
    int32_t type_v;
};

cache_layout context_cache_layout(const llama_context & ctx, const llama_context_params & params) {
    // Uses the padded n_ctx, so set_context_params must have run first.
    cache_layout layout = { ctx.cparams.n_ctx, enum_value(params.type_k), enum_value(params.type_v) };
    if (ctx.model.arch == LLM_ARCH_MAMBA) {
        // One cell per sequence, at least one: n_seq_max 4 gives 4 cells however large n_ctx is.
        // The caller's cache types are ignored here.
        layout.kv_size = std::max(1u, params.n_seq_max);
        layout.type_k  = GGML_TYPE_F32;
        layout.type_v  = GGML_TYPE_F32;
    }
    return layout;
}

// A quantized type stores values in fixed blocks, so a head's row must be a whole number of them.
// With blocks of 32, a head of 128 values fits and one of 100 does not. A head length of zero
// skips the test.
bool check_cache_types(const llama_hparams & hparams, const cache_layout & layout, const char * fn) {
    const int32_t type_k = layout.type_k;
    const int32_t type_v = layout.type_v;
    // Tested first, so that unknown numbers reach neither the block size lookup nor the name
    // lookup in the message.
    const bool known     = type_k >= 0 && type_k < GGML_TYPE_COUNT && type_v >= 0 && type_v < GGML_TYPE_COUNT;
    if (known && (hparams.n_embd_head_k == 0 || hparams.n_embd_head_k % ggml_blck_size((ggml_type) type_k) == 0) &&
        (hparams.n_embd_head_v == 0 || hparams.n_embd_head_v % ggml_blck_size((ggml_type) type_v) == 0)) {
        return true;
    }
    llama_log_error("%s: cache types %s and %s do not fit a head of %u and %u values\n", fn,
                    known ? ggml_type_name((ggml_type) type_k) : "?", known ? ggml_type_name((ggml_type) type_v) : "?",
                    hparams.n_embd_head_k, hparams.n_embd_head_v);
    return false;
}

// GPU backends only where devices exist (one on the main device, or one per
// device when layers are split), then the CPU backend; without devices the
// CPU computes whatever split mode was asked for. Returns the device count,
// or -1 when a backend failed.
int init_backends(llama_context & ctx, const char * fn) {
    const llama_model & model = ctx.model;
    const int device_count    = ggml_backend_cuda_get_device_count();
    if (device_count == 0 && model.n_gpu_layers > 0) {
        llama_log_info("%s: no GPU device found, computing on the CPU\n", fn);
    }
    std::vector<int> gpu_devices;
    // Three devices with split layers give backends 0, 1 and 2; in the other split modes only
    // main_gpu gets one.
    if (device_count > 0 && model.split_mode == LLAMA_SPLIT_MODE_LAYER) {
        for (int device = 0; device < device_count; ++device) {
            gpu_devices.push_back(device);
        }
    } else if (device_count > 0) {
        gpu_devices.push_back(model.main_gpu);
    }
    for (int device : gpu_devices) {
        ggml_backend_t backend = ggml_backend_cuda_init(device);
        if (backend == nullptr) {
            llama_log_error("%s: failed to initialize CUDA%d backend\n", fn, device);
            return -1;
        }
        // Stored at once, so the context's destructor frees the backends already made if a later
        // one fails.
        ctx.backends.push_back(backend);
    }

    ctx.backend_cpu = ggml_backend_cpu_init();
    if (ctx.backend_cpu == nullptr) {
        llama_log_error("%s: failed to initialize CPU backend\n", fn);
        return -1;
    }
    // The CPU goes last because the scheduler prefers backends earlier in the list and expects the
    // CPU as the final fallback.
    ctx.backends.push_back(ctx.backend_cpu);
    return device_count;
}

// Expects types that check_cache_types has accepted, and backends that are already set up.
bool init_cache(llama_context & ctx, const cache_layout & layout, const char * fn) {
    if (!llama_kv_cache_init(ctx.kv_self, ctx.model, (ggml_type) layout.type_k, (ggml_type) layout.type_v,
                             layout.kv_size, ctx.cparams.offload_kqv)) {
        llama_log_error("%s: llama_kv_cache_init() failed for self-attention cache\n", fn);
        return false;
    }
    // The sizes are summed from the tensors actually created, so the log shows what the cache
    // really takes.
    size_t memory_size_k = 0;
    size_t memory_size_v = 0;
    for (struct ggml_tensor * k : ctx.kv_self.k_l) {
        memory_size_k += ggml_nbytes(k);
    }
    for (struct ggml_tensor * v : ctx.kv_self.v_l) {
        memory_size_v += ggml_nbytes(v);
    }
    llama_log_info("%s: KV self size  = %7.2f MiB, K (%s): %7.2f MiB, V (%s): %7.2f MiB\n", fn,
                   (double) (memory_size_k + memory_size_v) / (1024.0 * 1024.0),
                   ggml_type_name((ggml_type) layout.type_k), (double) memory_size_k / (1024.0 * 1024.0),
                   ggml_type_name((ggml_type) layout.type_v), (double) memory_size_v / (1024.0 * 1024.0));
    return true;
}

// The scheduler over the context's backends, the CPU's buffers in pinned
// host memory where a GPU build offers it; its buffer types are returned
// for the printout of the compute buffers.
std::vector<ggml_backend_buffer_type_t> init_scheduler(llama_context & ctx, int device_count, const char * fn) {
    const llama_model & model = ctx.model;
    // Entry i belongs to ctx.backends[i]; the scheduler and the log in reserve_compute both depend
    // on this matching order.
    std::vector<ggml_backend_buffer_type_t> backend_buft;
    for (ggml_backend_t backend : ctx.backends) {
        if (ggml_backend_is_cpu(backend)) {
            // A null host type means that pinned memory isn't offered, and ordinary CPU memory is
            // used.
            ggml_backend_buffer_type_t host = ggml_backend_cuda_host_buffer_type();
            backend_buft.push_back(host != nullptr ? host : ggml_backend_cpu_buffer_type());
        } else {
            backend_buft.push_back(ggml_backend_get_default_buffer_type(backend));
        }
    }

    // Room for the metadata of LLAMA_MAX_NODES tensors and one graph of that many nodes;
    // check_graph_size then tests the model against this limit.
    ctx.buf_compute_meta.resize(ggml_tensor_overhead() * LLAMA_MAX_NODES +
                                ggml_graph_overhead_custom(LLAMA_MAX_NODES, false));

    // Needs several devices, split layers and more offloaded layers than the model has repeating
    // ones: with n_layer 32, n_gpu_layers must be at least 33.
    const bool pipeline_parallel = device_count > 1 && model.n_gpu_layers > (int) model.hparams.n_layer &&
                                   model.split_mode == LLAMA_SPLIT_MODE_LAYER;
    ctx.sched = ggml_backend_sched_new(ctx.backends.data(), backend_buft.data(), (int) ctx.backends.size(),
                                       LLAMA_MAX_NODES, pipeline_parallel);
    if (pipeline_parallel) {
        llama_log_info("%s: pipeline parallelism enabled (n_copies=%d)\n", fn,
                       ggml_backend_sched_get_n_copies(ctx.sched));
    }
    return backend_buft;
}

// Reserves the compute buffers of the worst-case batch: a full micro-batch
// at the end of the context.
bool reserve_compute(llama_context & ctx, const std::vector<ggml_backend_buffer_type_t> & backend_buft,
                     const char * fn) {
    const llama_cparams & cparams = ctx.cparams;
    // With n_ctx 4096 and n_ubatch 512 the trial batch has 512 tokens starting at position 3584,
    // so it ends exactly at the context's end.
    const uint32_t n_tokens       = std::min(cparams.n_ctx, cparams.n_ubatch);
    const uint32_t n_past         = cparams.n_ctx - n_tokens;
    llama_token token             = ctx.model.vocab.special_bos_id;
    llama_batch batch             = llama_batch_get_one(&token, (int32_t) n_tokens, (llama_pos) n_past, 0);
    ggml_backend_sched_reset(ctx.sched);
    struct ggml_cgraph * gf = llama_build_graph_for_batch(ctx, batch, true);
    // A null graph is tested first, so the scheduler is never asked to reserve for it.
    if (gf == nullptr || !ggml_backend_sched_reserve(ctx.sched, gf)) {
        llama_log_error("%s: failed to allocate compute buffers\n", fn);
        return false;
    }
    for (size_t i = 0; i < ctx.backends.size(); ++i) {
        const size_t size = ggml_backend_sched_get_buffer_size(ctx.sched, ctx.backends[i]);
        if (size > 1) {
            llama_log_info("%s: %10s compute buffer size = %8.2f MiB\n", fn, ggml_backend_buft_name(backend_buft[i]),
                           (double) size / 1024.0 / 1024.0);
        }
    }
    llama_log_info("%s: graph nodes  = %d\n", fn, gf->n_nodes);
    llama_log_info("%s: graph splits = %d\n", fn, ggml_backend_sched_get_n_splits(ctx.sched));
    return true;
}

// Runs the stages in order of dependence, with the cheap parameter checks before anything is
// allocated.
llama_context * new_context(llama_model * model, llama_context_params params) {
    const char * fn = "llama_new_context_with_model";
    if (!check_context_params(model, params, fn)) {
        return nullptr;
    }

    // released to the caller at the end; any failure on the way frees it
    std::unique_ptr<llama_context> owner(new llama_context(*model));
    llama_context * ctx = owner.get();
    set_context_params(*ctx, params, fn);

    const cache_layout layout = context_cache_layout(*ctx, params);
    if (!check_cache_types(model->hparams, layout, fn)) {
        return nullptr;
    }
    // A model with only its vocabulary loaded gets a context without backends, cache, output
    // buffer or scheduler; the parameters are already resolved.
    if (model->hparams.vocab_only) {
        return owner.release();
    }

    // a model the graphs cannot run is refused here, once
    const std::string refusal = llama_graph_check(*model);
    if (!refusal.empty()) {
        llama_log_error("%s: the model cannot run: %s\n", fn, refusal.c_str());
        return nullptr;
    }

    const int device_count = init_backends(*ctx, fn);
    // The cache is attempted only after all backends came up; a device count of zero is a valid
    // result and means CPU only.
    if (device_count < 0 || !init_cache(*ctx, layout, fn)) {
        return nullptr;
    }

    // The reservation reports the rows it made room for, and 0 on failure, so fewer rows than
    // requested means failure.
    if (llama_output_reserve(*ctx, params.n_seq_max) < params.n_seq_max) {
        llama_log_error("%s: failed to reserve initial output buffer\n", fn);
        return nullptr;
    }
    llama_log_info("%s: %10s  output buffer size = %8.2f MiB\n", fn, ggml_backend_buffer_name(ctx->buf_output),
                   (double) ggml_backend_buffer_get_size(ctx->buf_output) / 1024.0 / 1024.0);

    const std::vector<ggml_backend_buffer_type_t> backend_buft = init_scheduler(*ctx, device_count, fn);

    // Must come before reserve_compute, which builds its graph in the regular buffer with the
    // normal node limit.
    const std::string size_refusal = check_graph_size(*ctx);
    if (!size_refusal.empty()) {
        llama_log_error("%s: the model cannot run: %s\n", fn, size_refusal.c_str());
        return nullptr;
    }
    if (!reserve_compute(*ctx, backend_buft, fn)) {
        return nullptr;
    }
    return owner.release();
}

} // namespace

// A context too large for memory (its cache or buffers sized by n_ctx,
// n_batch or n_seq_max) fails the call, never the host.
struct llama_context * llama_new_context_with_model(struct llama_model * model, struct llama_context_params params) {
    // An exception thrown inside new_context unwinds its unique_ptr first, so the half-made
    // context is already freed when the guard returns null.
    return ggml_guard((llama_context *) nullptr, LLAMA_NS::llama_failure(__func__),
                      [&] { return new_context(model, params); });
}

void llama_free(struct llama_context * ctx) {
    // Deleting a null pointer does nothing, so null is accepted. The model is only referenced by
    // the context and stays alive.
    delete ctx;
}

const struct llama_model * llama_get_model(const struct llama_context * ctx) {
    // The context holds a reference to the model it was created from, so the model must outlive
    // it.
    return &ctx->model;
}

uint32_t llama_n_ctx(const struct llama_context * ctx) {
    // This is the resolved size, which can differ from the request: 0 gives the trained length,
    // and other values are rounded up to a multiple of 32.
    return ctx->cparams.n_ctx;
}

uint32_t llama_n_batch(const struct llama_context * ctx) {
    // May be smaller than requested, since a causal model's batch is capped at n_ctx.
    return ctx->cparams.n_batch;
}

uint32_t llama_n_ubatch(const struct llama_context * ctx) {
    return ctx->cparams.n_ubatch;
}

uint32_t llama_n_seq_max(const struct llama_context * ctx) {
    return ctx->cparams.n_seq_max;
}

void llama_set_n_threads(struct llama_context * ctx, uint32_t n_threads, uint32_t n_threads_batch) {
    // Both counts are stored as given, without a range check.
    ctx->cparams.n_threads       = n_threads;
    ctx->cparams.n_threads_batch = n_threads_batch;
}

void llama_set_abort_callback(struct llama_context * ctx, ggml_abort_callback abort_callback,
                              void * abort_callback_data) {
    // Only the pointer to the user data is kept, so the data must stay valid until the callback is
    // replaced or the context is freed.
    ctx->abort_callback      = abort_callback;
    ctx->abort_callback_data = abort_callback_data;
}

void llama_set_causal_attn(struct llama_context * ctx, bool causal_attn) {
    // Changes the flag alone; n_batch and n_ubatch keep the sizes chosen at creation from the
    // model's own setting.
    ctx->cparams.causal_attn = causal_attn;
}
