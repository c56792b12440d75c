// LoRA adapters in "ggla" files: the record index of the file, the checks
// of every pair against the model (and the base model) before anything is
// changed, and the merge W + s * (A x B) on the CPU backend.

#include "llama-model-loader.h"
#include "llama-model.h"

#include "ggml-alloc.h"
#include "ggml-backend.h"

#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

namespace LLAMA_NS {

namespace {

// Compared as one 32-bit integer, so on a little-endian machine the bytes in the file read "algg".
constexpr uint32_t LLAMA_LORA_MAGIC = 0x67676c61; // "ggla"

// Names are "<weight name>.loraA" or ".loraB", below 128 bytes in all.
constexpr int32_t LORA_NAME_MAX   = 128;
// The length of ".loraA" and of ".loraB".
constexpr size_t  LORA_SUFFIX_LEN = 6;

// One tensor of the adapter as the index knows it: its description and where its data begin. The
// data stay in the file until read_record fetches them.
struct lora_record {
    std::string name;
    ggml_type type;
    // ne[0] is the rank, shared by both halves of a pair; ne[1] is the side of the weight that
    // this half spans.
    int32_t ne[2];
    // Counted from the start of the file, with the padding already included.
    size_t offset;
};

// One weight with its pair, checked: everything the merge needs.
struct lora_pair {
    std::string name;
    struct ggml_tensor * model_tensor;
    // Both point into the index map, which must therefore outlive the pairs and keep these
    // entries.
    const lora_record * a;
    const lora_record * b;
    struct ggml_tensor * base_meta; // the base file's tensor, or null
};

// The deleters let each early return and each exception release the ggml handles.
struct backend_deleter {
    void operator()(ggml_backend_t backend) const { ggml_backend_free(backend); }
};
struct buffer_deleter {
    void operator()(ggml_backend_buffer_t buf) const { ggml_backend_buffer_free(buf); }
};
using backend_ptr = std::unique_ptr<std::remove_pointer<ggml_backend_t>::type, backend_deleter>;
using buffer_ptr  = std::unique_ptr<std::remove_pointer<ggml_backend_buffer_t>::type, buffer_deleter>;

// Takes the bytes in the machine's own order, without swapping.
int32_t read_i32(const llama_file & file) {
    int32_t value;
    file.read_raw(&value, sizeof(value));
    return value;
}

// Reads the record index up to the end of the file; false after a message.
bool read_index(const llama_file & fin, std::map<std::string, lora_record> & index, const char * fn) {
    // A record is three integers, the sizes, the name, padding and the data, and the next one
    // follows directly. A file that ends after its header gives an empty index, which is no error.
    while (fin.tell() < fin.size) {
        const int32_t n_dims   = read_i32(fin);
        const int32_t name_len = read_i32(fin);
        const int32_t ftype    = read_i32(fin);
        // Must precede the loop below, which writes n_dims entries into an array of two.
        if (n_dims != 1 && n_dims != 2) {
            llama_log_error("%s: unsupported tensor dimension %d\n", fn, n_dims);
            return false;
        }
        // A record with one dimension counts as a single row.
        int32_t ne[2] = {1, 1};
        for (int i = 0; i < n_dims; ++i) {
            ne[i] = read_i32(fin);
            // The sizes are converted to size_t later, where a negative one would become enormous.
            if (ne[i] <= 0) {
                llama_log_error("%s: invalid tensor size %d\n", fn, ne[i]);
                return false;
            }
        }
        // Checked before the string is allocated, because a negative length would turn into a huge
        // size_t.
        if (name_len < 0 || name_len >= LORA_NAME_MAX) {
            llama_log_error("%s: invalid tensor name length %d\n", fn, name_len);
            return false;
        }
        std::string name((size_t) name_len, '\0');
        fin.read_raw(&name[0], (size_t) name_len);

        // The name must be longer than the suffix: ".loraA" alone leaves no weight name, yields an
        // empty suffix here and is refused.
        const std::string suffix = name.size() > LORA_SUFFIX_LEN ? name.substr(name.size() - LORA_SUFFIX_LEN) : "";
        if (suffix != ".loraA" && suffix != ".loraB") {
            llama_log_error("%s: error: '%s' is not a lora tensor\n", fn, name.c_str());
            return false;
        }

        ggml_type type;
        // Only the two float types are accepted, and read_record relies on that: whatever is not
        // F32 it widens as F16.
        switch (ftype) {
            case 0: type = GGML_TYPE_F32; break;
            case 1: type = GGML_TYPE_F16; break;
            default:
                llama_log_error("%s: invalid tensor data type '%d'\n", fn, ftype);
                return false;
        }

        // Data begin at the next multiple of 32 from the start of the file: a name ending at byte
        // 77 puts them at 96.
        const size_t offset = LLAMA_PAD(fin.tell(), (size_t) 32);
        size_t nbytes;
        size_t end;
        // The builtins return true on overflow, so a wrapped size cannot pass for a small one in
        // the comparison with the file size. An F16 record of rank 8 with 4096 rows takes 16 *
        // 4096 = 65536 bytes.
        if (__builtin_mul_overflow(ggml_row_size(type, ne[0]), (size_t) ne[1], &nbytes) ||
            __builtin_add_overflow(offset, nbytes, &end) || end > fin.size) {
            llama_log_error("%s: error: the data of '%s' lies beyond the end of the file\n", fn, name.c_str());
            return false;
        }
        // Skips the data, so that the next header is read from the right place.
        fin.seek(end, SEEK_SET);
        index.emplace(name, lora_record{name, type, {ne[0], ne[1]}, offset}); // the first record of a name stays
    }
    return true;
}

// True when the weight's data lie in a read-only mapping of the model file.
bool in_mapping(const llama_model & model, const struct ggml_tensor * t) {
    const uint8_t * p = (const uint8_t *) t->data;
    for (const auto & mapping : model.weight_mappings) {
        const uint8_t * first = (const uint8_t *) mapping->addr;
        if (p >= first && p < first + mapping->size) {
            return true;
        }
    }
    return false;
}

// Whether the CPU kernels can add a product to a base of base_type in place
// and store the sum as model_type.
bool mergeable(ggml_type base_type, ggml_type model_type, int64_t ne0) {
    const ggml_type_traits_t base = ggml_internal_get_type_traits(base_type);
    const ggml_type_traits_t dst  = ggml_internal_get_type_traits(model_type);
    // The in-place sum of a quantized base is widened row by row, added to and quantized again,
    // which takes both conversions. There is no change of type in this case. With blocks of 32, a
    // row of 4096 fits and a row of 100 does not.
    if (base_type != GGML_TYPE_F32 && base_type != GGML_TYPE_F16) {
        // quantized sums are stored in their own type, whole blocks at a time
        return base_type == model_type && base.to_float != nullptr && base.from_float != nullptr &&
               ne0 % ggml_blck_size(base_type) == 0;
    }
    // A float base may be stored as another type through a cast. F32 as the target needs no
    // from_float; other targets need one and rows of whole blocks.
    return base_type == model_type || model_type == GGML_TYPE_F32 ||
           (dst.from_float != nullptr && ne0 % ggml_blck_size(model_type) == 0);
}

// Checks every pair before any weight changes; false after a message.
bool check_pairs(const llama_model & model, const std::map<std::string, lora_record> & index,
                 const llama_model_loader * base_ml, std::vector<lora_pair> & pairs, const char * fn) {
    // Walks the model's weights and not the index, so a pair is formed only where the model has
    // the weight and the file has both halves. Other weights are passed over.
    for (const auto & [name, model_tensor] : model.named_tensors) {
        const auto it_a = index.find(name + ".loraA");
        const auto it_b = index.find(name + ".loraB");
        if (it_a == index.end() || it_b == index.end()) {
            continue;
        }
        const lora_record & a = it_a->second;
        const lora_record & b = it_b->second;

        // ggml_mul_mat sums over ne[0] of both operands, so the ranks must be equal.
        if (a.ne[0] != b.ne[0]) {
            llama_log_error("%s: error: '%s' has rank %d in A and %d in B\n", fn, name.c_str(), a.ne[0], b.ne[0]);
            return false;
        }
        if (in_mapping(model, model_tensor)) {
            llama_log_error("%s: error: tensor '%s' lies in the read-only mapping of the model file; load the model "
                            "without mmap to apply a lora adapter\n",
                            fn, name.c_str());
            return false;
        }

        // Stays null without a base model; merge_pair then starts from the model's own weight.
        struct ggml_tensor * base_meta = nullptr;
        const struct ggml_tensor * base = model_tensor;
        if (base_ml != nullptr) {
            base_meta = base_ml->get_tensor_meta(name.c_str());
            if (base_meta == nullptr) {
                llama_log_error("%s: error: tensor '%s' not found in base model\n", fn, name.c_str());
                return false;
            }
            // the sum is written over the model's tensor: it must have its shape
            if (!ggml_are_same_shape(base_meta, model_tensor)) {
                llama_log_error("%s: error: tensor '%s' is [%s] in the base model but [%s] in the model\n", fn,
                                name.c_str(), llama_shape_text(base_meta).c_str(),
                                llama_shape_text(model_tensor).c_str());
                return false;
            }
            // The checks below concern the tensor that the product is added to, which is now the
            // base file's.
            base = base_meta;
        }

        // the product A x B is {A.ne[1], B.ne[1]}: a matrix of the weight's shape
        if (base->ne[0] != a.ne[1] || base->ne[1] != b.ne[1] || base->ne[2] != 1 || base->ne[3] != 1) {
            llama_log_error("%s: incompatible tensor dimensions (%ld and %ld); are you sure that this adapter is for "
                            "this model?\n",
                            fn, (long) base->ne[0], (long) a.ne[1]);
            return false;
        }
        // Tested here and not during the merge, so that an unsuitable type is found while all
        // weights are still unchanged.
        if (!mergeable(base->type, model_tensor->type, base->ne[0])) {
            llama_log_error("%s: error: cannot merge '%s' from a base of type %s into type %s\n", fn, name.c_str(),
                            ggml_type_name(base->type), ggml_type_name(model_tensor->type));
            return false;
        }
        pairs.push_back({name, model_tensor, &a, &b, base_meta});
    }
    return true;
}

// Reads a record's data into t, an F32 tensor: the product is formed in
// single precision from the file's values whatever their type (the kernels
// take no F16 right operand beside an F32 left one).
void read_record(const llama_file & fin, const lora_record & rec, struct ggml_tensor * t,
                 std::vector<uint8_t> & read_buf) {
    // The same product that read_index has checked for overflow and against the file size.
    const size_t nbytes = ggml_row_size(rec.type, rec.ne[0]) * (size_t) rec.ne[1];
    // The buffer belongs to the caller and is used again for each record, which saves most of the
    // allocations.
    read_buf.resize(nbytes);
    fin.seek(rec.offset, SEEK_SET);
    fin.read_raw(read_buf.data(), nbytes);
    if (rec.type == GGML_TYPE_F32) {
        ggml_backend_tensor_set(t, read_buf.data(), 0, nbytes);
        return;
    }
    // Widening doubles the bytes: a rank of 8 with 4096 rows is 65536 bytes in the file and 131072
    // in t.
    std::vector<float> wide(ggml_nelements(t));
    ggml_fp16_to_fp32_row((const ggml_fp16_t *) read_buf.data(), wide.data(), (int64_t) wide.size());
    ggml_backend_tensor_set(t, wide.data(), 0, wide.size() * sizeof(float));
}

// Merges one checked pair; false after a message.
bool merge_pair(const lora_pair & p, const llama_file & fin, const llama_model_loader * base_ml, ggml_backend_t cpu,
                float scaling, std::vector<uint8_t> & read_buf, bool & warned, const char * fn) {
    // The context holds only tensor descriptions and the graph, since no_alloc keeps the data out;
    // these go into the two buffers below. Each pair has its own context, so its memory is
    // released before the next pair.
    struct ggml_init_params params = {
        /*.mem_size   =*/ ggml_tensor_overhead() * 128 + ggml_graph_overhead(),
        /*.mem_buffer =*/ nullptr,
        /*.no_alloc   =*/ true,
    };
    ggml_context_ptr lora_ctx(ggml_init(params));
    if (!lora_ctx) {
        llama_log_error("%s: error: failed to initialize lora context\n", fn);
        return false;
    }
    struct ggml_context * ctx = lora_ctx.get();

    struct ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, p.a->ne[0], p.a->ne[1]);
    struct ggml_tensor * b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, p.b->ne[0], p.b->ne[1]);
    ggml_set_name(a, p.a->name.c_str());
    ggml_set_name(b, p.b->name.c_str());

    // A working copy in the type of the base. The sum is formed in it, and the model's weight is
    // not written until the result is complete.
    struct ggml_tensor * base = ggml_dup_tensor(ctx, p.base_meta != nullptr ? p.base_meta : p.model_tensor);
    ggml_set_name(base, p.name.c_str());

    // Gives memory to a, b and base, the only tensors so far. They need it before they can be
    // filled, so this cannot wait for the graph.
    buffer_ptr data_buf(ggml_backend_alloc_ctx_tensors_from_buft(ctx, ggml_backend_cpu_buffer_type()));
    if (!data_buf) {
        llama_log_error("%s: error: failed to allocate lora tensors\n", fn);
        return false;
    }

    read_record(fin, *p.a, a, read_buf);
    read_record(fin, *p.b, b, read_buf);

    // The base comes from the base model's file if there is one, and otherwise from the weight as
    // it stands, including adapters merged earlier.
    if (base_ml != nullptr) {
        base_ml->load_data_for(base);
    } else {
        ggml_backend_tensor_copy(p.model_tensor, base);
    }

    // The flag is shared by all pairs of one call, so the message appears once.
    if (ggml_is_quantized(base->type) && !warned) {
        llama_log_warn("%s: warning: using a lora adapter with a quantized model may result in poor quality, use a "
                       "f16 or f32 base model with --lora-base\n",
                       fn);
        warned = true;
    }

    // Each element is the dot product of a row of A and a row of B over the rank, which gives a
    // matrix of {A.ne[1], B.ne[1]}, the shape of the weight.
    struct ggml_tensor * ba = ggml_mul_mat(ctx, a, b);
    ggml_set_name(ba, "BA");
    // A factor of exactly 1 changes nothing, so the step is left out.
    if (scaling != 1.0f) {
        ba = ggml_scale(ctx, ba, scaling);
        ggml_set_name(ba, "BA_scaled");
    }
    // The result shares the memory of base, so the sum needs no further matrix.
    struct ggml_tensor * r = ggml_add_inplace(ctx, base, ba);
    ggml_set_name(r, "r_add");
    // Needed when a base model of another type is used, such as an F16 base for a quantized model.
    // mergeable has already confirmed that the conversion exists.
    if (base->type != p.model_tensor->type) {
        r = ggml_cast(ctx, r, p.model_tensor->type);
        ggml_set_name(r, "r_cast");
    }
    struct ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, r);

    // Tensors that have memory are skipped, so this call serves only those added for the graph:
    // the product, its scaled form and the cast, if present.
    buffer_ptr graph_buf(ggml_backend_alloc_ctx_tensors_from_buft(ctx, ggml_backend_cpu_buffer_type()));
    if (!graph_buf) {
        llama_log_error("%s: error: failed to allocate graph tensors\n", fn);
        return false;
    }
    // On failure this weight is still unchanged, but pairs merged before it keep their new values.
    if (ggml_backend_graph_compute(cpu, gf) != GGML_STATUS_SUCCESS) {
        llama_log_error("%s: error: the merge of '%s' failed\n", fn, p.name.c_str());
        return false;
    }
    // By now r has the type and shape of the model's weight, so its byte count fits exactly. Going
    // through the backend also reaches a weight that is not in host memory.
    ggml_backend_tensor_set(p.model_tensor, r->data, 0, ggml_nbytes(r));
    return true;
}

// Returns 0 on success and 1 after a message. The steps run from the header through the index and
// the checks to the merge, so a bad file or a mismatch is reported before any weight is touched.
// The model is const, yet the data its tensor pointers lead to are changed.
int apply_lora_from_file(const llama_model & model, const char * path_lora, float scale, const char * path_base_model,
                         int n_threads) {
    const char * fn = "llama_apply_lora_from_file_internal";
    llama_log_info("%s: applying lora adapter from '%s' - please wait ...\n", fn, path_lora);
    const int64_t t_start_lora_us = ggml_time_us();

    llama_file fin(path_lora, "rb");
    // The header is magic, version, rank and alpha. The reads must keep this order, as read_index
    // continues from where they stop.
    if (fin.read_u32() != LLAMA_LORA_MAGIC) {
        llama_log_error("%s: bad file magic\n", fn);
        return 1;
    }
    if (fin.read_u32() != 1) {
        llama_log_error("%s: unsupported file version\n", fn);
        return 1;
    }
    const int32_t lora_r     = read_i32(fin);
    const int32_t lora_alpha = read_i32(fin);
    // the scaling divides by the rank
    if (lora_r <= 0) {
        llama_log_error("%s: error: lora rank %d is not positive\n", fn, lora_r);
        return 1;
    }
    // Converted to float before the division, so no fraction is lost: alpha 16, scale 1 and rank 8
    // give 2.0, and with scale 0.5 it is 1.0, for which merge_pair leaves out the scaling.
    const float scaling = (float) lora_alpha * scale / (float) lora_r;
    llama_log_info("%s: r = %d, alpha = %d, scaling = %.2f\n", fn, lora_r, lora_alpha, (double) scaling);

    // Lives until the end of the function, since the pairs point at its tensors and the merge
    // reads their data through it.
    std::unique_ptr<llama_model_loader> base_ml;
    if (path_base_model != nullptr) {
        llama_log_info("%s: loading base model from '%s'\n", fn, path_base_model);
        base_ml.reset(new llama_model_loader(path_base_model, true, nullptr));
        base_ml->init_mappings(false, nullptr);
    }

    std::map<std::string, lora_record> index;
    if (!read_index(fin, index, fn)) {
        return 1;
    }

    std::vector<lora_pair> pairs;
    if (!check_pairs(model, index, base_ml.get(), pairs, fn)) {
        return 1;
    }

    backend_ptr cpu(ggml_backend_cpu_init());
    if (!cpu) {
        llama_log_error("%s: error: failed to initialize cpu backend\n", fn);
        return 1;
    }
    // A count of 0 or less becomes one thread.
    ggml_backend_cpu_set_n_threads(cpu.get(), n_threads > 0 ? n_threads : 1);

    std::vector<uint8_t> read_buf;
    bool warned  = false;
    int n_tensors = 0;
    // The first failure ends the loop. Weights already merged are not restored, so the model is
    // then partly adapted.
    for (const lora_pair & p : pairs) {
        if (!merge_pair(p, fin, base_ml.get(), cpu.get(), scaling, read_buf, warned, fn)) {
            return 1;
        }
        n_tensors++;
        // One dot of progress for every fourth weight.
        if (n_tensors % 4 == 0) {
            llama_log_info(".");
        }
    }

    llama_log_info(" done (%.2f ms)\n", (double) (ggml_time_us() - t_start_lora_us) / 1000.0);
    return 0;
}

} // namespace

} // namespace LLAMA_NS

using namespace LLAMA_NS;

// The C entry point. Exceptions must not cross into a C caller, so errors thrown while reading
// files become a message and the same 1 that other failures return.
int32_t llama_model_apply_lora_from_file(const struct llama_model * model, const char * path_lora, float scale,
                                         const char * path_base_model, int32_t n_threads) {
    try {
        return apply_lora_from_file(*model, path_lora, scale, path_base_model, n_threads);
    } catch (const std::exception & err) {
        llama_log_error("%s: failed to apply lora adapter: %s\n", __func__, err.what());
        return 1;
    }
}
