// Third-generation model loading: hyperparameters completed from the
// caller's settings, the size class, the summary, the weights by name and
// shape on the CPU or, for the layers asked for, on the GPU where the
// offload has a device, with the VRAM report, and their data mapped, read
// or uploaded.

#include "llama-v3-model.h"

#include "llama-v3-gpu.h"
#include "llama-v3-log.h"
#include "llama-v3-model-loader.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace legacy_llama {
namespace {

// Divides byte counts for the log and scales the size tables below from mebibytes to bytes.
constexpr size_t MiB = 1024 * 1024;

// The VRAM scratch of a size class: a base and a part per context position,
// both per batch row.
size_t vram_scratch_base(e_model3 type) {
    // The 3B and 7B classes share a row, as do 65B and 70B. MODEL_UNKNOWN_3 has none and throws,
    // but settle_hparams rejects that class before a load gets here.
    switch (type) {
        case MODEL_3B_3:
        case MODEL_7B_3: return 512 * 1024;
        case MODEL_13B_3: return 640 * 1024;
        case MODEL_30B_3: return 768 * 1024;
        case MODEL_34B_3: return 960 * 1024;
        case MODEL_65B_3:
        case MODEL_70B_3: return 1360 * 1024;
        default: throw std::out_of_range("map::at");
    }
}

size_t vram_scratch_per_context(e_model3 type) {
    switch (type) {
        case MODEL_3B_3:
        case MODEL_7B_3: return 128;
        case MODEL_13B_3: return 160;
        case MODEL_30B_3: return 208;
        case MODEL_34B_3: return 256;
        case MODEL_65B_3:
        case MODEL_70B_3: return 320;
        default: throw std::out_of_range("map::at");
    }
}

// Returns a count of mebibytes, not bytes, with a started one counted whole: 0 gives 0, 1 gives 1
// and 1048577 gives 2.
size_t round_up_mib(size_t n) { return (n + MiB - 1) / MiB; }

// Size class from the layer count; MODEL_UNKNOWN_3 outside the table.
e_model3 size_class(uint32_t n_layer) {
    // The listed counts match exactly. Any other count up to 32 falls to the 7B class, so 32 and
    // 28 both give MODEL_7B_3, while 36 is unknown. 80 layers gives MODEL_65B_3 here, and
    // settle_hparams may turn that into MODEL_70B_3 later.
    switch (n_layer) {
        case 26: return MODEL_3B_3;
        case 40: return MODEL_13B_3;
        case 48: return MODEL_34B_3;
        case 60: return MODEL_30B_3;
        case 80: return MODEL_65B_3;
        default: return n_layer <= 32 ? MODEL_7B_3 : MODEL_UNKNOWN_3;
    }
}

// The VRAM scratch asked of the offload, and what the load placed on the
// GPU: layers, the cache tensors the context will place there, the total.
// n_gpu_layers is what the device takes (0 without one, and then no
// scratch is asked for).
void report_vram(const llama_v3_model & model, const llama_v3_context_params & params, int n_gpu_layers,
                 uint32_t n_embd_gqa, size_t vram_weights, const char * fn) {
    // Kept signed so that it compares with n_gpu_layers without a conversion to unsigned.
    const int    n_layer = (int) model.hparams.n_layer;
    size_t vram_scratch = 0;
    if (params.low_vram) {
        llama_v3_log_info("%s: not allocating a VRAM scratch buffer due to low VRAM option\n", fn);
        llama_v3_gpu_set_scratch_size(0);
    } else if (llama_v3_gpu_usable()) {
        const size_t base    = vram_scratch_base(model.type);
        const size_t per_ctx = vram_scratch_per_context(model.type);
        // The product is taken in 64 bits because it can pass the range of int. For the 7B class
        // with n_batch 512 and n_ctx 2048: 524288 + 2048 x 128 = 786432 bytes per batch row, times
        // 512 is 402653184 bytes, or 384 MB.
        vram_scratch = (size_t) ((int64_t) params.n_batch * (int64_t) (base + (size_t) params.n_ctx * per_ctx));
        llama_v3_gpu_set_scratch_size(vram_scratch);
        // The scratch size is set, and counted in the total, even when no layer is offloaded; only
        // the message depends on the layer count.
        if (n_gpu_layers > 0) {
            llama_v3_log_info("%s: allocating batch_size x (%zd kB + n_ctx x %zd B) = %zd MB VRAM for the scratch "
                              "buffer\n",
                              fn, base / 1024, per_ctx, round_up_mib(vram_scratch));
        }
    }
    llama_v3_log_info("%s: offloading %d repeating layers to GPU\n", fn, std::min(n_gpu_layers, n_layer));
    if (n_gpu_layers > n_layer) {
        llama_v3_log_info("%s: offloading non-repeating layers to GPU\n", fn);
    }
    // One cache tensor, k or v, at two bytes an element. With n_ctx 2048, 32 layers and n_embd_gqa
    // 4096 this is 536870912 bytes, or 512 MB. The leading size_t keeps the whole product out of
    // 32-bit arithmetic.
    const size_t cache_tensor = (size_t) 2 * model.hparams.n_ctx * (size_t) n_layer * n_embd_gqa;
    size_t vram_kv = 0;
    // Layer counts past n_layer stand for extra pieces: one more for the output and final norm, a
    // second for the v cache, a third for the k cache. The low VRAM option stops after the first,
    // so asking for 100 with 32 layers reports 33/35 there and 35/35 otherwise.
    int    n_max   = n_layer + 1;
    if (!params.low_vram) {
        n_max = n_layer + 3;
        if (n_gpu_layers > n_layer + 1) {
            llama_v3_log_info("%s: offloading v cache to GPU\n", fn);
            vram_kv += cache_tensor;
        }
        if (n_gpu_layers > n_layer + 2) {
            llama_v3_log_info("%s: offloading k cache to GPU\n", fn);
            vram_kv += cache_tensor;
        }
    } else {
        if (n_gpu_layers > n_layer + 1) {
            llama_v3_log_info("%s: cannot offload v cache to GPU due to low VRAM option\n", fn);
        }
        if (n_gpu_layers > n_layer + 2) {
            llama_v3_log_warn("%s: cannot offload k cache to GPU due to low VRAM option\n", fn);
        }
    }
    llama_v3_log_info("%s: offloaded %d/%d layers to GPU\n", fn, std::min(n_gpu_layers, n_max), n_layer + 3);
    llama_v3_log_info("%s: total VRAM used: %zu MB\n", fn, round_up_mib(vram_weights + vram_scratch + vram_kv));
}

// The file's hyperparameters completed from the caller's settings and
// checked, the size class set. The feed-forward width.
uint32_t settle_hparams(llama_v3_model & model, const llama_v3_hparams & file_hparams,
                        const llama_v3_context_params & params, const char * fn) {
    // The file's values are copied in first, so the assignments that follow override them; copying
    // later would wipe the caller's settings.
    llama_v3_hparams & hparams = model.hparams;
    hparams                    = file_hparams;
    // Keeps the count the caller asked for. The load works with a separate count that drops to 0
    // when there is no usable device.
    model.n_gpu_layers         = params.n_gpu_layers;
    hparams.f_rms_norm_eps     = params.rms_norm_eps;

    model.type = size_class(hparams.n_layer);
    if (model.type == MODEL_UNKNOWN_3) {
        throw std::runtime_error(llama_util_format("unknown model size class for n_layer = %u", hparams.n_layer));
    }
    // Tested while still signed: a negative n_ctx would become a huge context length in the cast
    // below.
    if (params.n_ctx < 1) {
        throw std::runtime_error(llama_util_format("invalid n_ctx = %d", params.n_ctx));
    }
    hparams.n_ctx = (uint32_t) params.n_ctx;

    int32_t n_gqa = params.n_gqa;
    // An 80-layer file alone does not tell 65B from 70B, so n_mult decides. With n_mult 4096 the
    // caller's n_gqa is replaced by 8; with 256 or 5504 it is kept.
    if (model.type == MODEL_65B_3 && hparams.n_mult > 4095 && hparams.n_mult != 5504) {
        fprintf(stderr, "%s: Applying OSRL Patch for 70B model, setting GQA to 8\n", fn);
        n_gqa = 8;
    }
    if (model.type == MODEL_34B_3) {
        fprintf(stderr, "%s: Applying OSRL Patch for 34B model, setting GQA to 8\n", fn);
        n_gqa = 8;
    }
    // The test for n_gqa below 1 comes first, so the remainder never divides by zero or by a
    // negative value turned unsigned.
    if (n_gqa < 1 || hparams.n_head % (uint32_t) n_gqa != 0) {
        throw std::runtime_error(llama_util_format("n_head = %u is not a multiple of n_gqa = %d", hparams.n_head, n_gqa));
    }
    // Each key/value head serves n_gqa query heads: 64 heads with n_gqa 8 leave 8 key/value heads.
    hparams.n_head_kv = hparams.n_head / (uint32_t) n_gqa;
    // The only place the 70B class is chosen. It has to happen before the feed-forward width is
    // computed, which uses f_ffn_mult, and before the class is used to look up buffer sizes.
    if (model.type == MODEL_65B_3 && n_gqa == 8) {
        llama_v3_log_warn("%s: warning: assuming 70B model based on GQA == %d\n", fn, n_gqa);
        model.type         = MODEL_70B_3;
        hparams.f_ffn_mult = 1.3f;
    }
    hparams.rope_freq_base  = params.rope_freq_base;
    hparams.rope_freq_scale = params.rope_freq_scale;
    // the evaluator rotates whole heads
    if (hparams.n_rot != hparams.n_embd / hparams.n_head) {
        throw std::runtime_error(llama_util_format("n_rot = %u differs from the head size n_embd / n_head = %u",
                                                   hparams.n_rot, hparams.n_embd / hparams.n_head));
    }
    // These checks report by string: an empty one means no fault, and any other text becomes the
    // exception message.
    const std::string head_fault = head_width_fault(hparams.n_embd, hparams.n_head);
    if (!head_fault.empty()) {
        throw std::runtime_error(head_fault);
    }

    // Two thirds of four times n_embd, in 64 bits and rounded down: n_embd 4096 gives 10922. For a
    // 70B model with n_embd 8192 it is 21845, and the 1.3 multiplier makes that 28398 before
    // feed_forward_width applies n_mult.
    const uint64_t    n_ff_raw = 8ull * hparams.n_embd / 3;
    uint32_t          n_ff     = 0;
    const std::string ff_fault = feed_forward_width((uint64_t) (hparams.f_ffn_mult * n_ff_raw), hparams.n_mult, &n_ff);
    if (!ff_fault.empty()) {
        throw std::runtime_error(ff_fault);
    }
    return n_ff;
}

// Reads the settled values, so it must run after settle_hparams: the class name asserts on
// MODEL_UNKNOWN_3, and n_head_kv is a divisor here.
void log_hparams(const llama_v3_model & model, llama_v2_file_version version, uint32_t n_ff, const char * fn) {
    const llama_v3_hparams & hparams = model.hparams;
    llama_v3_log_info("%s: format     = %s\n", fn, llama_file_version_name(version));
    llama_v3_log_info("%s: n_vocab    = %u\n", fn, hparams.n_vocab);
    llama_v3_log_info("%s: n_ctx      = %u\n", fn, hparams.n_ctx);
    llama_v3_log_info("%s: n_embd     = %u\n", fn, hparams.n_embd);
    llama_v3_log_info("%s: n_mult     = %u\n", fn, hparams.n_mult);
    llama_v3_log_info("%s: n_head     = %u\n", fn, hparams.n_head);
    llama_v3_log_info("%s: n_head_kv  = %u\n", fn, hparams.n_head_kv);
    llama_v3_log_info("%s: n_layer    = %u\n", fn, hparams.n_layer);
    llama_v3_log_info("%s: n_rot      = %u\n", fn, hparams.n_rot);
    // Worked back from the head counts, so it shows the grouping in effect, including an 8 that
    // replaced the caller's value.
    llama_v3_log_info("%s: n_gqa      = %u\n", fn, hparams.n_head / hparams.n_head_kv);
    llama_v3_log_info("%s: rnorm_eps  = %.1e\n", fn, hparams.f_rms_norm_eps);
    llama_v3_log_info("%s: n_ff       = %u\n", fn, n_ff);
    llama_v3_log_info("%s: freq_base  = %.1f\n", fn, hparams.rope_freq_base);
    llama_v3_log_info("%s: freq_scale = %g\n", fn, hparams.rope_freq_scale);
    llama_v3_log_info("%s: ftype      = %u (%s)\n", fn, hparams.ftype, llama_v3_ftype_name(hparams.ftype));
    llama_v3_log_info("%s: model size = %s\n", fn, llama_v3_model_type_name(model.type));
}

// The weights by name and shape, the last n_gpu_layers layers (and, past
// them, the output and the final norm) placed on the GPU. The bytes placed
// there.
size_t get_weights(llama_v3_model & model, llama_v3_model_loader & ml, const llama_v3_context_params & params,
                   int n_gpu_layers, uint32_t n_ff, uint32_t n_embd_gqa) {
    const llama_v3_hparams & hparams     = model.hparams;
    const int                n_layer     = (int) hparams.n_layer;
    // Goes negative when more layers are asked for than exist, which puts every layer on the GPU.
    // With 32 layers, 10 gives 22, so layers 22 to 31 are offloaded; 33 gives -1.
    const int                i_gpu_start = n_layer - n_gpu_layers;
    const uint32_t           n_embd      = hparams.n_embd;
    const uint32_t           n_vocab     = hparams.n_vocab;
    const ggml_v3_backend_type cpu = GGML_V3_BACKEND_CPU;
    ggml_v3_backend_type backend_norm   = cpu;
    ggml_v3_backend_type backend_output = cpu;
    // Only a count beyond the repeating layers moves the output. The final norm goes with it
    // unless the low VRAM option keeps it on the CPU.
    if (n_gpu_layers > n_layer) {
        backend_norm   = params.low_vram ? cpu : GGML_V3_BACKEND_GPU;
        backend_output = GGML_V3_BACKEND_GPU_SPLIT;
    }
    size_t vram_weights = 0;
    // get_tensor throws when a name is absent or its shape differs, and asserts when a name is
    // asked for twice, so each weight is requested exactly once.
    model.tok_embeddings = ml.get_tensor("tok_embeddings.weight", { n_embd, n_vocab }, cpu);
    model.norm           = ml.get_tensor("norm.weight", { n_embd }, backend_norm);
    model.output         = ml.get_tensor("output.weight", { n_embd, n_vocab }, backend_output);
    // get_tensor would quietly turn a GPU placement into a CPU one without a device. The caller
    // passes 0 layers in that case, so what is counted here matches where the tensors really are.
    if (backend_norm == GGML_V3_BACKEND_GPU) {
        vram_weights += ggml_v3_nbytes(model.norm);
    }
    if (backend_output == GGML_V3_BACKEND_GPU_SPLIT) {
        vram_weights += ggml_v3_nbytes(model.output);
    }
    model.layers.resize(hparams.n_layer);
    for (uint32_t i = 0; i < hparams.n_layer; ++i) {
        // The index is cast to int because i_gpu_start can be negative; an unsigned comparison
        // would then put no layer on the GPU.
        const bool on_gpu = (int) i >= i_gpu_start;
        const ggml_v3_backend_type backend       = on_gpu ? GGML_V3_BACKEND_GPU : cpu;
        const ggml_v3_backend_type backend_split = on_gpu ? GGML_V3_BACKEND_GPU_SPLIT : cpu;
        auto & layer = model.layers[i];
        const std::string layers_i = "layers." + std::to_string(i);
        layer.attention_norm = ml.get_tensor(layers_i + ".attention_norm.weight", { n_embd }, backend);
        layer.wq = ml.get_tensor(layers_i + ".attention.wq.weight", { n_embd, n_embd }, backend_split);
        // The key and value projections are narrower when heads are grouped: n_embd 8192 with
        // groups of 8 gives 1024 here, while wq and wo stay square.
        layer.wk = ml.get_tensor(layers_i + ".attention.wk.weight", { n_embd, n_embd_gqa }, backend_split);
        layer.wv = ml.get_tensor(layers_i + ".attention.wv.weight", { n_embd, n_embd_gqa }, backend_split);
        layer.wo = ml.get_tensor(layers_i + ".attention.wo.weight", { n_embd, n_embd }, backend_split);
        layer.ffn_norm = ml.get_tensor(layers_i + ".ffn_norm.weight", { n_embd }, backend);
        layer.w1 = ml.get_tensor(layers_i + ".feed_forward.w1.weight", { n_embd, n_ff }, backend_split);
        layer.w2 = ml.get_tensor(layers_i + ".feed_forward.w2.weight", { n_ff, n_embd }, backend_split);
        layer.w3 = ml.get_tensor(layers_i + ".feed_forward.w3.weight", { n_embd, n_ff }, backend_split);
        if (on_gpu) {
            for (const ggml_v3_tensor * t : { layer.attention_norm, layer.wq, layer.wk, layer.wv, layer.wo,
                                              layer.ffn_norm, layer.w1, layer.w2, layer.w3 }) {
                vram_weights += ggml_v3_nbytes(t);
            }
        }
    }
    // Throws if the file holds a tensor that was not requested above. This must precede
    // load_all_data, which asserts that every entry has a ggml tensor.
    ml.done_getting_tensors();
    return vram_weights;
}

// Fills the model in stages and reports failure by throwing, which can leave it half built; the
// caller deletes it then. The loader lives only for this call, so whatever the model still needs
// afterwards is moved out of it.
void llama_v3_model_load_internal(const std::string & fname, llama_v3_model & model, const llama_v3_context_params & params) {
    model.load_start_us = ggml_v3_time_us();
    std::unique_ptr<llama_v3_model_loader> ml(new llama_v3_model_loader(fname, params.use_mmap));
    // Moved rather than copied, so the loader's vocabulary must not be read after this.
    model.vocab = std::move(ml->file_loader->vocab);

    // Handed to the helpers so that their log lines carry this function's name.
    const char *   fn   = __func__;
    const uint32_t n_ff = settle_hparams(model, ml->file_loader->hparams, params, fn);
    const llama_v3_hparams & hparams = model.hparams;
    const llama_v2_file_version version = ml->file_loader->file_version;
    log_hparams(model, version, n_ff, fn);

    // Type 7 is left out here because the next test covers it, along with types 2 and 3, for these
    // files and for GGJT_V2.
    if (version <= LLAMA_V2_FILE_VERSION_GGJT_V1 && hparams.ftype != 0 && hparams.ftype != 1 && hparams.ftype != 7) {
        printf("%s", llama_v3_old_format_notice);
    }
    if (version <= LLAMA_V2_FILE_VERSION_GGJT_V2 && (hparams.ftype == 2 || hparams.ftype == 3 || hparams.ftype == 7)) {
        printf("%s", llama_v3_old_format_notice);
    }
    // The model now has its vocabulary and hyperparameters but no ggml context and no tensors. Its
    // destructor allows for the null ctx.
    if (params.vocab_only) {
        return;
    }

    size_t ctx_size;
    size_t mmapped_size;
    // Counts 400 bytes of context for each tensor, plus its data and 16 bytes on whichever side
    // holds the data. Under mapping, buf therefore holds only tensor records: 291 tensors take
    // 116400 bytes.
    ml->calc_sizes(&ctx_size, &mmapped_size);
    llama_v3_log_info("%s: ggml ctx size = %7.2f MB\n", fn, ctx_size / 1024.0 / 1024.0);
    model.buf.resize(ctx_size);
    // Locks the buffer behind the context. A mapping of the file has its own lock, mapping_lock,
    // which load_all_data grows.
    if (params.use_mlock) {
        model.weights_lock.init(model.buf.addr);
        model.weights_lock.grow_to(model.buf.size);
    }
    // The context is laid out inside model.buf, which must outlive it. The last value is no_alloc:
    // under mapping, tensors are made without data and pointed into the file later. The loader's
    // flag is used, not the caller's, because the loader turns mapping off for misaligned files.
    model.ctx = ggml_v3_init({ model.buf.size, model.buf.addr, ml->use_mmap });
    if (model.ctx == nullptr) {
        throw std::runtime_error(llama_util_format("ggml_v3_init() failed"));
    }
    // The loader only borrows the context; the model frees it.
    ml->ggml_ctx = model.ctx;

    if (llama_v3_gpu_built()) {
        llama_v3_log_info("%s: using CUDA for GPU acceleration\n", fn);
    }
    llama_v3_gpu_configure(params.main_gpu, params.mul_mat_q);

    // Without a device to place them on, every weight stays on the CPU.
    const int      n_gpu_layers = llama_v3_gpu_usable() ? params.n_gpu_layers : 0;
    // The width of one row of keys or values: n_embd 8192, 64 heads and 8 key/value heads give
    // 8192 / 8 = 1024.
    const uint32_t n_embd_gqa   = hparams.n_embd / (hparams.n_head / hparams.n_head_kv);
    const size_t   vram_weights = get_weights(model, *ml, params, n_gpu_layers, n_ff, n_embd_gqa);

    const int    mul          = get_blas_batch_mul3(params.n_batch);
    // calc_sizes counts every tensor whatever its placement, so the bytes that went to the device
    // are taken back out. The working buffers grow with the batch multiplier.
    const size_t mem_required = ctx_size + mmapped_size - vram_weights +
                                mul * (llama_v3_scratch0_size(model.type, hparams.n_ctx) +
                                       llama_v3_scratch1_size(model.type) + llama_v3_eval_size(model.type));
    // The 4 is two cache tensors at two bytes an element, doubled for 32-bit elements. With
    // n_embd_gqa 4096, n_ctx 2048 and 32 layers, the 16-bit cache takes 1024 MB.
    const size_t mem_per_state = (size_t) n_embd_gqa * hparams.n_ctx * hparams.n_layer * 4 * (params.kv_f16 ? 1 : 2);
    llama_v3_log_info("%s: mem required  = %7.2f MB (+ %7.2f MB per state)\n", fn, mem_required / 1024.0 / 1024.0,
                      mem_per_state / 1024.0 / 1024.0);

    if (llama_v3_gpu_built()) {
        report_vram(model, params, n_gpu_layers, n_embd_gqa, vram_weights, fn);
    }

    // Recorded before any data is loaded: if load_all_data throws midway, the model's destructor
    // still finds the tensors already uploaded.
    for (auto & lt : ml->tensors_map.tensors) {
        model.named_tensors.emplace_back(lt.name, lt.ggml_v3_tensor);
    }
    // Set ahead of load_all_data, which does the uploads.
    llama_v3_gpu_set_tensor_split(params.tensor_split);
    ml->load_all_data(params.progress_callback, params.progress_user_data,
                      params.use_mlock ? &model.mapping_lock : nullptr);
    // load_all_data reports before each tensor, not after: four equal tensors give 0, 0.25, 0.5
    // and 0.75. This call supplies the closing 1.0.
    if (params.progress_callback) {
        params.progress_callback(1.0f, params.progress_user_data);
    }
    // Under mapping, the CPU tensors' data pointers lead into the mapped file. Left with the
    // loader, the mapping would go when this function returns and the pointers would dangle.
    model.mapping      = std::move(ml->mapping);
    model.load_time_us = ggml_v3_time_us() - model.load_start_us;
}

} // namespace

// Asserts on MODEL_UNKNOWN_3, so it is for models whose class has been settled.
const char * llama_v3_model_type_name(e_model3 type) {
    switch (type) {
        case MODEL_3B_3: return "3B";
        case MODEL_7B_3: return "7B";
        case MODEL_13B_3: return "13B";
        case MODEL_30B_3: return "30B";
        case MODEL_34B_3: return "34B";
        case MODEL_65B_3: return "65B";
        case MODEL_70B_3: return "70B";
        default: LLAMA_LEGACY_ASSERT(generation::v3, false);
    }
}

const char * llama_v3_ftype_name(uint32_t ftype) { return llama_ftype_name(generation::v3, ftype); }

// 70B has a row of its own here, so the class must already have been changed from 65B when this is
// called.
size_t llama_v3_scratch0_size(e_model3 type, uint64_t n_ctx) {
    switch (type) {
        case MODEL_3B_3: return (size_t) (n_ctx / 16 + 156 * MiB);
        case MODEL_7B_3: return (size_t) (n_ctx / 16 + 164 * MiB);
        case MODEL_13B_3: return (size_t) (n_ctx / 12 + 184 * MiB);
        case MODEL_30B_3: return (size_t) (n_ctx / 9 + 224 * MiB);
        case MODEL_34B_3: return (size_t) (n_ctx / 8 + 256 * MiB);
        case MODEL_65B_3: return (size_t) (n_ctx / 6 + 320 * MiB);
        case MODEL_70B_3: return (size_t) (n_ctx / 7 + 320 * MiB);
        default: throw std::out_of_range("map::at");
    }
}

// A class without a row throws std::out_of_range, so a new e_model3 value needs a case here and in
// the other size switches, the VRAM ones included.
size_t llama_v3_scratch1_size(e_model3 type) {
    switch (type) {
        case MODEL_3B_3: return 192 * MiB;
        case MODEL_7B_3: return 224 * MiB;
        case MODEL_13B_3: return 256 * MiB;
        case MODEL_30B_3: return 320 * MiB;
        case MODEL_34B_3: return 380 * MiB;
        case MODEL_65B_3:
        case MODEL_70B_3: return 448 * MiB;
        default: throw std::out_of_range("map::at");
    }
}

size_t llama_v3_eval_size(e_model3 type) {
    switch (type) {
        case MODEL_3B_3: return 16 * MiB;
        case MODEL_7B_3: return 20 * MiB;
        case MODEL_13B_3: return 24 * MiB;
        case MODEL_30B_3: return 32 * MiB;
        case MODEL_34B_3: return 38 * MiB;
        case MODEL_65B_3:
        case MODEL_70B_3: return 48 * MiB;
        default: throw std::out_of_range("map::at");
    }
}

// Steps rather than scales: 512 gives 1, 513 and 1024 give 2, and anything above 1024 gives 4.
int get_blas_batch_mul3(int n_batch) { return n_batch <= 512 ? 1 : n_batch <= 1024 ? 2 : 4; }

} // namespace legacy_llama

using namespace legacy_llama;

extern "C" {

// Returns a model the caller releases with llama_v3_free_model, or null on failure. Exceptions are
// stopped here so that none crosses the C interface.
struct llama_v3_model * llama_v3_load_model_from_file(const char * path_model, struct llama_v3_context_params params) {
    // Must come before the load, which reads the ggml clock for its start time.
    ggml_v3_time_init();
    llama_v3_model * model = new llama_v3_model;
    try {
        llama_v3_model_load_internal(path_model, *model, params);
    } catch (const std::exception & err) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "error loading model: %s\n", err.what());
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: failed to load model\n", __func__);
        // The destructor releases whatever the load had acquired by the time it threw.
        delete model;
        return nullptr;
    } catch (...) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: failed to load model\n", __func__);
        delete model;
        return nullptr;
    }
    return model;
}

// Null is accepted, since deleting a null pointer does nothing.
void llama_v3_free_model(struct llama_v3_model * model) { delete model; }

// Returns what snprintf does: the length of the full text without its terminator, even when buf is
// too small. A result of buf_size or more means the text was cut.
int llama_v3_model_type(const struct llama_v3_model * model, char * buf, size_t buf_size) {
    return snprintf(buf, buf_size, "LLaMA %s %s", llama_v3_model_type_name(model->type),
                    llama_v3_ftype_name(model->hparams.ftype));
}

}
