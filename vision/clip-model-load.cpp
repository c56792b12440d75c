// Loading a projector file into a clip_context: the metadata printout, the
// projector kind, the weights in one CPU buffer, the hyperparameters and
// tensors by name, and the compute memory an encode needs. Also the
// release of a context and its getters.

#include "clip-impl.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>

namespace CLIP_NS {

// Builds a clip_context ready to encode from a projector file, or prints why it cannot and gives
// null. clip_model_load calls load, which reads the metadata, copies the weights into a buffer of
// the context, fills in hyperparameters and tensor pointers, has both checked, and lastly builds a
// graph to measure the compute memory. The steps share that one context and each relies on those
// before it. Until load succeeds a unique_ptr owns the context and releases it through clip_free;
// after that the caller has to.
const std::map<projector_type, std::string> projector_type_names = {
    { PROJECTOR_MLP,   "mlp"   },
    { PROJECTOR_LDP,   "ldp"   },
    { PROJECTOR_LDPV2, "ldpv2" },
};

// PROJECTOR_MLP_NORMED and PROJECTOR_UNKNOWN have no entry in the table and give an empty string.
// read_projector_type searches the same table from name to kind, so an entry added there also
// makes its name one a file can ask for.
std::string projector_type_name(projector_type type) {
    const auto it = projector_type_names.find(type);
    return it == projector_type_names.end() ? std::string() : it->second;
}

namespace {

// Lets an early exit from load release a half-built context through the same clip_free the host
// calls, so that what a context owns is listed in one place.
struct clip_deleter {
    void operator()(clip_context * ctx) const { clip_free(ctx); }
};

// For the temporary context of tensor headers that load gets from gguf_init_from_file.
struct ggml_context_deleter {
    void operator()(ggml_context * ctx) const { ggml_free(ctx); }
};

// Closes the weight file on every return from read_weights. unique_ptr does not call its deleter
// for a null pointer, so a failed open never reaches fclose.
struct file_closer {
    void operator()(FILE * f) const { fclose(f); }
};

constexpr double MiB = 1024.0 * 1024.0;

// A UINT32 hyperparameter kept in an int32 field.
int32_t read_int(const gguf_context * gguf, const char * key, const char * fn) {
    const uint32_t v = clip_get_u32(gguf, clip_require_key(gguf, key), fn);
    // A larger value would turn negative in the int32 field: 2147483647 is kept, 2147483648 is
    // refused. Zero passes here and is left to clip_check_hparams.
    if (v > (uint32_t) INT32_MAX) {
        throw std::runtime_error(clip_printf_string("%s: key %s = %u is out of range\n", fn, key, v));
    }
    return (int32_t) v;
}

// The first three elements of a FLOAT32 array.
void read_rgb(const gguf_context * gguf, const char * key, float * out, const char * fn) {
    int n = 0;
    const float * v = (const float *) clip_get_arr(gguf, clip_require_key(gguf, key), GGUF_TYPE_FLOAT32, fn, &n);
    // A longer array is accepted and its surplus ignored; a shorter one would make the copy read
    // past its end.
    if (n < 3) {
        throw std::runtime_error(clip_printf_string("%s: key %s has %d elements, expected 3\n", fn, key, n));
    }
    memcpy(out, v, 3 * sizeof(float));
}

// Called at verbosity 1 and above. The file type and description are fetched before the first line
// is printed; general.name is optional, and its line is left out when the key is absent.
void print_file_summary(const gguf_context * gguf, const char * fn) {
    const uint32_t    ftype       = clip_get_u32(gguf, clip_require_key(gguf, "general.file_type"), fn);
    const std::string description = clip_get_str(gguf, clip_require_key(gguf, "general.description"), fn);
    const int         name_id     = gguf_find_key(gguf, "general.name");
    if (name_id >= 0) {
        printf("%s: model name:   %s\n", fn, clip_get_str(gguf, name_id, fn).c_str());
    }
    printf("%s: description:  %s\n", fn, description.c_str());
    printf("%s: GGUF version: %d\n", fn, gguf_get_version(gguf));
    printf("%s: alignment:    %zu\n", fn, gguf_get_alignment(gguf));
    printf("%s: n_tensors:    %d\n", fn, gguf_get_n_tensors(gguf));
    printf("%s: n_kv:         %d\n", fn, gguf_get_n_kv(gguf));
    // the file type is a number from the file: only known ones have a name
    printf("%s: ftype:        %s\n", fn, ftype < GGML_TYPE_COUNT ? ggml_type_name((enum ggml_type) ftype) : "unknown");
    printf("\n");
}

projector_type read_projector_type(const gguf_context * gguf, const char * fn) {
    // A file without the key counts as plain MLP. A name the table does not hold gives
    // PROJECTOR_UNKNOWN instead, which find_projector_tensors refuses; it does not fall back to
    // MLP.
    projector_type type = PROJECTOR_MLP;
    const int id = gguf_find_key(gguf, "clip.projector_type");
    if (id >= 0) {
        const std::string name = clip_get_str(gguf, id, fn);
        type = PROJECTOR_UNKNOWN;
        for (const auto & [kind, kind_name] : projector_type_names) {
            if (kind_name == name) {
                type = kind;
            }
        }
    }
    // The normed kind has no name of its own: mm.3.weight tells it from plain MLP, whether that
    // came from the key or from the default. The search goes through the GGUF header because
    // weight_ctx does not exist yet.
    if (type == PROJECTOR_MLP && gguf_find_tensor(gguf, "mm.3.weight") >= 0) {
        type = PROJECTOR_MLP_NORMED;
    }
    return type;
}

// Tests only whether a value fits its field. Whether the values make sense together is left to
// clip_check_hparams, which must run before anything divides by them or loops over them.
void read_hparams(clip_context & ctx, const char * fn) {
    const gguf_context * gguf = ctx.gguf_ctx;
    clip_vision_hparams & hp  = ctx.hparams;

    hp.hidden_size    = read_int(gguf, "clip.vision.embedding_length", fn);
    hp.n_head         = read_int(gguf, "clip.vision.attention.head_count", fn);
    hp.n_intermediate = read_int(gguf, "clip.vision.feed_forward_length", fn);
    hp.n_layer        = read_int(gguf, "clip.vision.block_count", fn);
    hp.image_size     = read_int(gguf, "clip.vision.image_size", fn);
    hp.patch_size     = read_int(gguf, "clip.vision.patch_size", fn);
    hp.projection_dim = read_int(gguf, "clip.vision.projection_dim", fn);
    hp.eps = clip_get_f32(gguf, clip_require_key(gguf, "clip.vision.attention.layer_norm_epsilon"), fn);

    const int pinpoints_id = clip_find_key_reported(gguf, "clip.vision.image_grid_pinpoints");
    if (pinpoints_id >= 0) {
        int n = 0;
        const int32_t * v = (const int32_t *) clip_get_arr(gguf, pinpoints_id, GGUF_TYPE_INT32, fn, &n);
        // Stops at the first 0, as the readers of the list do, or after CLIP_MAX_PINPOINTS values;
        // what the file holds beyond that is dropped.
        for (int i = 0; i < CLIP_MAX_PINPOINTS && i < n && v[i] != 0; ++i) {
            hp.image_grid_pinpoints[i] = v[i];
        }
        // The terminator is written only where it fits. A list that fills the field has none, so
        // its readers must also stop at CLIP_MAX_PINPOINTS.
        if (n < CLIP_MAX_PINPOINTS) {
            hp.image_grid_pinpoints[n] = 0;
        }
    }

    const int merge_id = clip_find_key_reported(gguf, "clip.vision.mm_patch_merge_type");
    if (merge_id >= 0) {
        const std::string merge = clip_get_str(gguf, merge_id, fn);
        // The >= leaves room for the terminating zero: a field of 32 bytes would take 31
        // characters. A longer value is refused rather than cut, since a cut one would no longer
        // compare equal to the name it stood for.
        if (merge.size() >= sizeof(hp.mm_patch_merge_type)) {
            throw std::runtime_error(clip_printf_string("%s: key clip.vision.mm_patch_merge_type is longer than %zu characters\n",
                                                        fn, sizeof(hp.mm_patch_merge_type) - 1));
        }
        snprintf(hp.mm_patch_merge_type, sizeof(hp.mm_patch_merge_type), "%s", merge.c_str());
    }

    const int crop_id = clip_find_key_reported(gguf, "clip.vision.image_crop_resolution");
    // Must come after image_size is read, which is the fallback when the key is absent.
    hp.image_crop_resolution = crop_id >= 0 ? read_int(gguf, "clip.vision.image_crop_resolution", fn) : hp.image_size;

    read_rgb(gguf, "clip.vision.image_mean", ctx.image_mean, fn);
    read_rgb(gguf, "clip.vision.image_std", ctx.image_std, fn);
}

// Called at verbosity 2 and above, before clip_check_hparams, so the values of a file about to be
// refused are still shown. It must therefore cope with unchecked values, and only prints them.
void print_hparams(const clip_context & ctx, const char * fn) {
    const clip_vision_hparams & hp = ctx.hparams;
    printf("\n%s: vision model hparams\n", fn);
    printf("image_size         %d\n", hp.image_size);
    printf("patch_size         %d\n", hp.patch_size);
    printf("v_hidden_size      %d\n", hp.hidden_size);
    printf("v_n_intermediate   %d\n", hp.n_intermediate);
    printf("v_projection_dim   %d\n", hp.projection_dim);
    printf("v_n_head           %d\n", hp.n_head);
    printf("v_n_layer          %d\n", hp.n_layer);
    printf("v_eps              %f\n", hp.eps);
    printf("v_image_mean       %f %f %f\n", ctx.image_mean[0], ctx.image_mean[1], ctx.image_mean[2]);
    printf("v_image_std        %f %f %f\n", ctx.image_std[0], ctx.image_std[1], ctx.image_std[2]);
    printf("v_image_grid_pinpoints: ");
    for (int i = 0; i < CLIP_MAX_PINPOINTS && hp.image_grid_pinpoints[i] != 0; ++i) {
        printf("%d ", hp.image_grid_pinpoints[i]);
    }
    printf("\n");
    printf("v_mm_patch_merge_type: %s\n", hp.mm_patch_merge_type);
}

// Copies every tensor's bytes from the file into the weight buffer; false
// (with a message) when a tensor's data is not all there.
bool read_weights(clip_context & ctx, const char * fname, const std::vector<ggml_tensor *> & weights, const char * fn) {
    if (weights.empty()) {
        return true; // nothing to read, and no buffer to read into
    }
    std::unique_ptr<FILE, file_closer> fin(ggml_fopen(fname, "rb"));
    struct stat st;
    // The order matters: fileno is reached only with an open file, and st is read only after fstat
    // has filled it.
    if (!fin || fstat(fileno(fin.get()), &st) != 0 || st.st_size < 0) {
        printf("cannot open model file for loading tensors\n");
        return false;
    }
    const uint64_t file_size = (uint64_t) st.st_size;
    // In host memory fread can write straight to a tensor's data; otherwise the bytes go through
    // staging and ggml_backend_tensor_set.
    const bool     host      = ggml_backend_buffer_is_host(ctx.params_buffer);
    std::vector<uint8_t> staging;

    for (size_t i = 0; i < weights.size(); ++i) {
        // weights[i] and index i of the GGUF header must mean the same tensor. load keeps this
        // true by duplicating the tensors in file order.
        ggml_tensor * t    = weights[i];
        const size_t  size = ggml_nbytes(t);
        uint64_t      offset;
        // The offsets come from the file, so their sum is tested for overflow, and the size is
        // compared with what is left after the offset, since offset + size could wrap. In a file
        // of 1000 bytes, 200 bytes at offset 900 are refused because 200 > 100. The subtraction
        // cannot wrap either, as offset > file_size is tested before it.
        if (__builtin_add_overflow((uint64_t) gguf_get_data_offset(ctx.gguf_ctx),
                                   (uint64_t) gguf_get_tensor_offset(ctx.gguf_ctx, (int) i), &offset) ||
            offset > file_size || size > file_size - offset) {
            printf("%s: tensor %s lies beyond the end of the file\n", fn, t->name);
            return false;
        }
        if (fseeko(fin.get(), (off_t) offset, SEEK_SET) != 0) {
            printf("%s: failed to seek for tensor %s\n", fn, t->name);
            return false;
        }
        uint8_t * dst = (uint8_t *) t->data;
        if (!host) {
            staging.resize(size);
            dst = staging.data();
        }
        // fread may deliver less than asked, so reading resumes at done. A result of 0 means end
        // of file or an error; without that test the loop would not end. An empty tensor skips the
        // loop.
        for (size_t done = 0; done < size;) {
            const size_t n = fread(dst + done, 1, size - done, fin.get());
            if (n == 0) {
                printf("%s: failed to read tensor %s\n", fn, t->name);
                return false;
            }
            done += n;
        }
        if (!host) {
            ggml_backend_tensor_set(t, staging.data(), 0, size);
        }
    }
    return true;
}

// The pointers set here refer to tensors owned by weight_ctx. The line printed on failure comes in
// addition to the exception's own message, which clip_model_load prints.
void find_vision_tensors(clip_context & ctx, const char * fn) {
    try {
        ctx.patch_embeddings    = get_tensor(ctx.weight_ctx, "v.patch_embd.weight");
        ctx.class_embedding     = get_tensor(ctx.weight_ctx, "v.class_embd");
        ctx.position_embeddings = get_tensor(ctx.weight_ctx, "v.position_embd.weight");
        ctx.pre_ln_w            = get_tensor(ctx.weight_ctx, "v.pre_ln.weight");
        ctx.pre_ln_b            = get_tensor(ctx.weight_ctx, "v.pre_ln.bias");
    } catch (const std::runtime_error &) {
        // the encoder cannot run without them: the load is refused
        fprintf(stderr, "%s: failed to load vision model tensors\n", fn);
        throw;
    }
}

// An optional weight and bias: the bias is looked for only when the weight
// is there.
void find_optional_pair(ggml_context * weights, int index, ggml_tensor ** w, ggml_tensor ** b) {
    *w = ggml_get_tensor(weights, clip_printf_string("mm.%d.%s", index, "weight").c_str());
    // Without a weight, *b is not written and keeps the value it had. Whether a missing pair
    // matters is decided in clip_check_tensors, by projector kind.
    if (*w != nullptr) {
        *b = ggml_get_tensor(weights, clip_printf_string("mm.%d.%s", index, "bias").c_str());
    }
}

// Every name goes through get_tensor, so a missing one ends the load here. check_mobile_block
// counts on that when it reads fc1_w before testing it.
void find_mobile_block(ggml_context * weights, int block, clip_mobile_block & mb) {
    auto name = [block](int stage, const char * suffix) {
        return clip_printf_string("mm.model.mb_block.%d.block.%d.%s", block, stage, suffix);
    };
    mb.dw_w    = get_tensor(weights, name(0, "0.weight"));
    mb.dw_ln_w = get_tensor(weights, name(0, "1.weight"));
    mb.dw_ln_b = get_tensor(weights, name(0, "1.bias"));
    mb.fc1_w   = get_tensor(weights, name(1, "fc1.weight"));
    mb.fc1_b   = get_tensor(weights, name(1, "fc1.bias"));
    mb.fc2_w   = get_tensor(weights, name(1, "fc2.weight"));
    mb.fc2_b   = get_tensor(weights, name(1, "fc2.bias"));
    mb.pw_w    = get_tensor(weights, name(2, "0.weight"));
    mb.pw_ln_w = get_tensor(weights, name(2, "1.weight"));
    mb.pw_ln_b = get_tensor(weights, name(2, "1.bias"));
}

// The two layers of the LDP kinds' first MLP: "mm.model.mlp.1" and ".3" for
// LDP, ".0" and ".2" for LDPv2.
void find_ldp_mlp(clip_context & ctx) {
    const int first = ctx.proj_type == PROJECTOR_LDP ? 1 : 0;
    auto name = [](int layer, const char * suffix) { return clip_printf_string("mm.model.mlp.%d.%s", layer, suffix); };
    ctx.mm_model_mlp_a_w = get_tensor(ctx.weight_ctx, name(first, "weight"));
    ctx.mm_model_mlp_a_b = get_tensor(ctx.weight_ctx, name(first, "bias"));
    ctx.mm_model_mlp_b_w = get_tensor(ctx.weight_ctx, name(first + 2, "weight"));
    ctx.mm_model_mlp_b_b = get_tensor(ctx.weight_ctx, name(first + 2, "bias"));
}

// Looks up only what the kind at hand uses. A kind without a case, PROJECTOR_UNKNOWN among them,
// is refused here, and the switch in clip_check_tensors counts on that: a new kind needs a case in
// both.
void find_projector_tensors(clip_context & ctx, const char * fn) {
    switch (ctx.proj_type) {
        case PROJECTOR_MLP:
        case PROJECTOR_MLP_NORMED:
            ctx.mm_0_w = get_tensor(ctx.weight_ctx, "mm.0.weight");
            ctx.mm_0_b = get_tensor(ctx.weight_ctx, "mm.0.bias");
            // These pairs are optional because two kinds share the case and need different ones:
            // clip_check_tensors demands mm.2 for the plain kind, and mm.1, mm.3 and mm.4 for the
            // normed one.
            find_optional_pair(ctx.weight_ctx, 1, &ctx.mm_1_w, &ctx.mm_1_b);
            find_optional_pair(ctx.weight_ctx, 2, &ctx.mm_2_w, &ctx.mm_2_b);
            find_optional_pair(ctx.weight_ctx, 3, &ctx.mm_3_w, &ctx.mm_3_b);
            find_optional_pair(ctx.weight_ctx, 4, &ctx.mm_4_w, &ctx.mm_4_b);
            // ggml_get_tensor gives null for an unknown name, so a file without this tensor still
            // loads.
            ctx.image_newline = ggml_get_tensor(ctx.weight_ctx, "model.image_newline");
            break;
        case PROJECTOR_LDP:
            find_ldp_mlp(ctx);
            find_mobile_block(ctx.weight_ctx, 1, ctx.mb_block_1);
            find_mobile_block(ctx.weight_ctx, 2, ctx.mb_block_2);
            break;
        case PROJECTOR_LDPV2:
            find_ldp_mlp(ctx);
            ctx.mm_model_peg_0_w = get_tensor(ctx.weight_ctx, "mm.model.peg.0.weight");
            ctx.mm_model_peg_0_b = get_tensor(ctx.weight_ctx, "mm.model.peg.0.bias");
            break;
        default:
            throw std::runtime_error(clip_printf_string("%s: don't support projector with: %s currently\n", fn,
                                                        projector_type_name(ctx.proj_type).c_str()));
    }
}

void find_layer_tensors(clip_context & ctx) {
    // grown one block at a time, so that a block count beyond the file's
    // tensors ends at the first missing name
    for (int i = 0; i < ctx.hparams.n_layer; ++i) {
        // In block 3, "attn_k" and "weight" give v.blk.3.attn_k.weight. With 24 blocks the numbers
        // run from 0 to 23.
        auto name = [i](const char * part, const char * suffix) {
            return clip_printf_string("%s.blk.%d.%s.%s", "v", i, part, suffix);
        };
        clip_layer l;
        ggml_context * w = ctx.weight_ctx;
        l.k_w        = get_tensor(w, name("attn_k", "weight"));
        l.q_w        = get_tensor(w, name("attn_q", "weight"));
        l.v_w        = get_tensor(w, name("attn_v", "weight"));
        l.o_w        = get_tensor(w, name("attn_out", "weight"));
        l.ln_1_w     = get_tensor(w, name("ln1", "weight"));
        l.ln_2_w     = get_tensor(w, name("ln2", "weight"));
        l.ffn_down_w = get_tensor(w, name("ffn_down", "weight"));
        l.ffn_up_w   = get_tensor(w, name("ffn_up", "weight"));
        l.k_b        = get_tensor(w, name("attn_k", "bias"));
        l.q_b        = get_tensor(w, name("attn_q", "bias"));
        l.v_b        = get_tensor(w, name("attn_v", "bias"));
        l.o_b        = get_tensor(w, name("attn_out", "bias"));
        l.ln_1_b     = get_tensor(w, name("ln1", "bias"));
        l.ln_2_b     = get_tensor(w, name("ln2", "bias"));
        l.ffn_down_b = get_tensor(w, name("ffn_down", "bias"));
        l.ffn_up_b   = get_tensor(w, name("ffn_up", "bias"));
        // Only pointers are copied; the tensors stay with weight_ctx. Pushing after the last
        // lookup means that layers never holds a half-filled entry.
        ctx.layers.push_back(l);
    }
}

// Builds the graph once, for a single image, so that the allocator can work out and reserve the
// buffer it needs. Nothing is computed, and a shortage of memory shows at load time rather than at
// the first encode.
void reserve_compute(clip_context & ctx, const char * fn) {
    ctx.graph_size = clip_graph_size(ctx.hparams.n_layer);
    // Room for graph_size tensor headers and the graph structure, not for tensor data; that lives
    // in the allocator's buffer. The false leaves out space for gradients.
    ctx.compute_meta.resize(ggml_tensor_overhead() * ctx.graph_size + ggml_graph_overhead_custom(ctx.graph_size, false));
    ctx.compute_allocator = ggml_gallocr_new(ggml_backend_get_default_buffer_type(ctx.backend));
    // One image without pixels: the graph is only measured here, so there is no data to point to.
    clip_image_f32_batch batch = { nullptr, 1 };
    ggml_cgraph * gf = clip_build_vision_graph(&ctx, &batch);
    // The tests stop at the first failure, so the reservation is tried only with both an allocator
    // and a graph.
    if (ctx.compute_allocator == nullptr || gf == nullptr || !ggml_gallocr_reserve(ctx.compute_allocator, gf)) {
        throw std::runtime_error(clip_printf_string("%s: failed to reserve the compute memory\n", fn));
    }
    printf("%s: compute allocated memory: %.2f MB\n", fn, ggml_gallocr_get_buffer_size(ctx.compute_allocator, 0) / MiB);
}

// Failures that have printed their own message return null; the others throw, and clip_model_load
// prints them. Either way the unique_ptrs release the context and the temporary headers.
clip_context * load(const char * fname, int verbosity, const char * fn) {
    ggml_context * meta_raw = nullptr;
    // With no_alloc the call reads only the headers, giving meta each tensor's name, type and
    // shape. The data is read later by read_weights, straight into its final buffer where that is
    // host memory.
    const gguf_init_params params = { /*.no_alloc =*/ true, /*.ctx =*/ &meta_raw };
    gguf_context * gguf = gguf_init_from_file(fname, params);
    if (gguf == nullptr) {
        throw std::runtime_error(
            clip_printf_string("%s: failed to load CLIP model from %s. Does this file exist?\n", fn, fname));
    }
    std::unique_ptr<ggml_context, ggml_context_deleter> meta(meta_raw);
    std::unique_ptr<clip_context, clip_deleter> ctx(new clip_context());
    // From here on the context owns gguf and clip_free releases it, so it must not be freed
    // separately.
    ctx->gguf_ctx = gguf;

    if (verbosity >= 1) {
        print_file_summary(gguf, fn);
    }
    const int n_tensors = gguf_get_n_tensors(gguf);
    printf("%s: loaded meta data with %d key-value pairs and %d tensors from %s\n", fn, gguf_get_n_kv(gguf), n_tensors,
           fname);
    clip_print_metadata(gguf, fn);

    std::vector<ggml_tensor *> file_tensors;
    size_t model_size = 0;
    // Walks the headers in the order they were created, which is the order of the GGUF tensor
    // indexes. Position i in file_tensors, and later in weights, can thus be passed to
    // gguf_get_tensor_offset.
    for (ggml_tensor * t = ggml_get_first_tensor(meta.get()); t != nullptr; t = ggml_get_next_tensor(meta.get(), t)) {
        file_tensors.push_back(t);
        model_size += ggml_nbytes(t);
    }
    if (verbosity >= 3) {
        for (size_t i = 0; i < file_tensors.size(); ++i) {
            const ggml_tensor * t = file_tensors[i];
            printf("%s: tensor[%d]: n_dims = %d, name = %s, tensor_size=%zu, offset=%zu, shape:[%lu, %lu, %lu, %lu], "
                   "type = %s\n",
                   fn, (int) i, ggml_n_dims(t), t->name, ggml_nbytes(t), gguf_get_tensor_offset(gguf, (int) i),
                   (unsigned long) t->ne[0], (unsigned long) t->ne[1], (unsigned long) t->ne[2],
                   (unsigned long) t->ne[3], ggml_type_name(t->type));
        }
    }

    ctx->proj_type = read_projector_type(gguf, fn);
    ctx->backend   = ggml_backend_cpu_init();
    if (ctx->backend == nullptr) {
        throw std::runtime_error(clip_printf_string("%s: failed to initialise the CPU backend\n", fn));
    }
    printf("%s: CLIP using CPU backend\n", fn);

    ctx->has_text_encoder   = clip_get_bool(gguf, clip_require_key(gguf, "clip.has_text_encoder"), fn);
    ctx->has_vision_encoder = clip_get_bool(gguf, clip_require_key(gguf, "clip.has_vision_encoder"), fn);
    const int llava_id      = gguf_find_key(gguf, "clip.has_llava_projector");
    // An absent key counts as false, and the test below then refuses the file.
    ctx->has_llava_projector = llava_id >= 0 && clip_get_bool(gguf, llava_id, fn);
    if (!ctx->has_vision_encoder || !ctx->has_llava_projector || ctx->has_text_encoder) {
        throw std::runtime_error(clip_printf_string(
            "%s: only vision encoders with a LLaVA projector and no text encoder are supported\n", fn));
    }
    ctx->use_gelu = clip_get_bool(gguf, clip_require_key(gguf, "clip.use_gelu"), fn);

    if (verbosity >= 1) {
        printf("%s: text_encoder:   %d\n", fn, ctx->has_text_encoder);
        printf("%s: vision_encoder: %d\n", fn, ctx->has_vision_encoder);
        printf("%s: llava_projector:  %d\n", fn, ctx->has_llava_projector);
        printf("%s: model size:     %.2f MB\n", fn, model_size / MiB);
        printf("%s: metadata size:  %.2f MB\n", fn, ggml_get_mem_size(meta.get()) / MiB);
    }
    printf("%s: params backend buffer size = % 6.2f MB (%i tensors)\n", fn, model_size / MiB, n_tensors);

    {
        const ggml_init_params wparams = {
            /*.mem_size   =*/ (file_tensors.size() + 1) * ggml_tensor_overhead(),
            /*.mem_buffer =*/ nullptr,
            /*.no_alloc   =*/ true,
        };
        ctx->weight_ctx = ggml_init(wparams);
        if (ctx->weight_ctx == nullptr) {
            fprintf(stderr, "%s: ggml_init() failed\n", fn);
            return nullptr;
        }
    }
    std::vector<ggml_tensor *> weights;
    for (const ggml_tensor * t : file_tensors) {
        ggml_tensor * w = ggml_dup_tensor(ctx->weight_ctx, t);
        // ggml_dup_tensor copies type and shape but not the name, and the find functions look
        // tensors up by name.
        ggml_set_name(w, t->name);
        weights.push_back(w);
    }
    ctx->params_buffer = ggml_backend_alloc_ctx_tensors(ctx->weight_ctx, ctx->backend);
    // With no tensors there is nothing to allocate and a null buffer is no failure; read_weights
    // then returns before it touches the buffer.
    if (ctx->params_buffer == nullptr && !weights.empty()) {
        throw std::runtime_error(clip_printf_string("%s: failed to allocate the weight buffer\n", fn));
    }
    if (!read_weights(*ctx, fname, weights, fn)) {
        return nullptr;
    }

    read_hparams(*ctx, fn);
    if (verbosity >= 2) {
        print_hparams(*ctx, fn);
    }
    // Must come before the lookups and the tensor check: n_layer bounds the loop over the blocks,
    // and patch_size is a divisor in clip_check_tensors.
    clip_check_hparams(*ctx, fn);

    find_vision_tensors(*ctx, fn);
    find_projector_tensors(*ctx, fn);
    find_layer_tensors(*ctx);
    // The copies in weight_ctx do not depend on the original headers. The pointers in file_tensors
    // dangle from here on and must not be used.
    meta.reset();
    clip_check_tensors(*ctx, fn);

    reserve_compute(*ctx, fn);
    // Gives up ownership without freeing, so the deleter no longer runs for this context.
    return ctx.release();
}

} // namespace

} // namespace CLIP_NS

using namespace CLIP_NS;

extern "C" {

// Gives a context that the caller releases with clip_free, or null after a message. __func__ is
// handed down so that messages from the helpers start with the name of this entry point.
struct clip_context * clip_model_load(const char * fname, int verbosity) {
    if (fname == nullptr) {
        fprintf(stderr, "%s: no file name\n", __func__);
        return nullptr;
    }
    // the host catches nothing: every error of the load ends here
    try {
        return load(fname, verbosity, __func__);
    } catch (const std::runtime_error & e) {
        // Messages built in this program mostly bring their own prefix and line end, so a newline
        // is added only where one is lacking. The n > 0 test keeps an empty text from being read
        // before its start.
        const size_t n = strlen(e.what());
        fprintf(stderr, "%s%s", e.what(), n > 0 && e.what()[n - 1] == '\n' ? "" : "\n");
    } catch (const std::exception & e) {
        // Other exceptions, such as bad_alloc from a growing vector, do not name the function, so
        // it is added. This handler must stay second: runtime_error derives from std::exception
        // and would otherwise end up here.
        fprintf(stderr, "%s: %s\n", __func__, e.what());
    }
    return nullptr;
}

// Also called by load, through clip_deleter, for a context it gave up partway. The tensor pointers
// in the context are not freed one by one, as their headers belong to weight_ctx and their data to
// params_buffer.
void clip_free(struct clip_context * ctx) {
    if (ctx == nullptr) {
        return;
    }
    ggml_free(ctx->weight_ctx);
    gguf_free(ctx->gguf_ctx);
    ggml_backend_buffer_free(ctx->params_buffer);
    ggml_backend_free(ctx->backend);
    ggml_gallocr_free(ctx->compute_allocator);
    delete ctx;
}

// Like the getters below, reads through ctx without a null test, so it needs a context that
// loaded.
int32_t clip_image_size(const struct clip_context * ctx) {
    return ctx->hparams.image_size;
}

int32_t clip_patch_size(const struct clip_context * ctx) {
    return ctx->hparams.patch_size;
}

int32_t clip_hidden_size(const struct clip_context * ctx) {
    return ctx->hparams.hidden_size;
}

// The text lives inside the context, so the pointer is good only until clip_free.
const char * clip_patch_merge_type(const struct clip_context * ctx) {
    return ctx->hparams.mm_patch_merge_type;
}

// Holds (width, height) pairs ended by a 0, unless all CLIP_MAX_PINPOINTS places are taken; a
// reader must stop at whichever comes first. The array is part of the context and goes with it.
const int32_t * clip_image_grid(const struct clip_context * ctx) {
    return ctx->hparams.image_grid_pinpoints;
}

// Only the two MLP kinds look this tensor up, and for them null means that the file has no
// model.image_newline. The tensor stays owned by the context; the caller must not free it.
struct ggml_tensor * clip_get_newline_tensor(const struct clip_context * ctx) {
    return ctx->image_newline;
}

} // extern "C"
