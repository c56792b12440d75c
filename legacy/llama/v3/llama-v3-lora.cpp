// The third generation's LoRA adapters: every ".loraA"/".loraB" pair of a
// "ggla" file merged into its model weight as W += (alpha / r) * B * A^T,
// optionally from the weight of an unquantized base model. Every record
// header is checked in a first pass, so that a bad adapter changes no
// weight; the pairs are then merged in the order they complete, whatever
// records lie between their halves.

#include "llama-v3-log.h"
#include "llama-v3-model-loader.h"
#include "llama-v3-model.h"

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

using namespace legacy_llama;

namespace {

constexpr uint32_t k_lora_magic    = 0x67676c61u; // "ggla"
constexpr uint32_t k_lora_version  = 1;
// One block of 1 GiB serves each merge in turn, so this is also the limit a single pair is checked
// against.
constexpr size_t   k_scratch_size  = 1024u * 1024u * 1024u;
constexpr int32_t  k_max_name_len  = 1024;
constexpr int32_t  k_lora_type_f32 = 0;
constexpr int32_t  k_lora_type_f16 = 1;

// One factor of a pair as found by the first pass.
struct lora_record {
    std::string name;
    int32_t     ne0, ne1;
    size_t      offset; // of the data
};

// The pointers borrow from the records list of apply_lora, which owns each record on the heap, so
// they stay valid while that list grows.
struct lora_pair {
    const lora_record * a = nullptr;
    const lora_record * b = nullptr;
    // Counted from one, so that 0 can mean the pair still lacks a half.
    size_t              completed_at = 0; // record index of the second half
};

// A refusal: logged at error level by the entry point, result 1.
struct lora_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

int32_t read_i32(const legacy_file & f) {
    int32_t v;
    f.read_raw(&v, sizeof(v));
    return v;
}

int apply_lora(llama_v3_model & model, const char * path_lora, const char * path_base_model, int n_threads) {
    const char * fn = "llama_v3_apply_lora_from_file_internal";
    llama_v3_log_info("%s: applying lora adapter from '%s' - please wait ...\n", fn, path_lora);
    const int64_t t_start_us = ggml_v3_time_us();

    // Held by pointer so that a failure to open can be caught apart from later read errors and
    // reported with the path.
    std::unique_ptr<legacy_file> file;
    try {
        file.reset(new legacy_file(path_lora, "rb", generation::v3));
    } catch (const std::exception &) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: failed to open '%s'\n", fn, path_lora);
        return 1;
    }
    const legacy_file & f = *file;
    // The header is four 4-byte fields: magic, version, rank and alpha.
    if (f.size < 16) {
        throw lora_error(llama_util_format("%s: the adapter ends inside its header", fn));
    }
    if (f.read_u32() != k_lora_magic) {
        throw lora_error(llama_util_format("%s: bad file magic", fn));
    }
    if (f.read_u32() != k_lora_version) {
        throw lora_error(llama_util_format("%s: unsupported file version", fn));
    }
    const int32_t lora_r     = read_i32(f);
    const int32_t lora_alpha = read_i32(f);
    // Refused before the division below, where a rank of 0 would give an infinite or undefined
    // factor.
    if (lora_r <= 0) {
        throw lora_error(llama_util_format("%s: r = %d is not a positive rank", fn, lora_r));
    }
    // Both operands are converted first, so that the division is not cut to an integer: alpha 4
    // with r 8 gives 0.5, not 0.
    const float scaling = (float) lora_alpha / (float) lora_r;
    llama_v3_log_info("%s: r = %d, alpha = %d, scaling = %.2f\n", fn, lora_r, lora_alpha, scaling);

    std::unordered_map<std::string, ggml_v3_tensor *> model_tensors;
    for (const auto & kv : model.named_tensors) {
        model_tensors.emplace(kv.first, kv.second);
    }

    // first pass: every record header against the file and the model
    std::vector<std::unique_ptr<lora_record>> records;
    std::map<std::string, lora_pair>         pairs;
    // Each round leaves the position at the end of that record's data, so nothing remaining means
    // the adapter ended on a record boundary.
    while (f.remaining() > 0) {
        // Covers the three 4-byte fields read next; the extents and the name that follow rely on
        // the file's own read checks.
        if (f.remaining() < 12) {
            throw lora_error(llama_util_format("%s: the adapter ends inside a record header", fn));
        }
        const int32_t n_dims   = read_i32(f);
        const int32_t name_len = read_i32(f);
        const int32_t ftype    = read_i32(f);
        if (n_dims != 2) {
            throw lora_error(llama_util_format("%s: unsupported tensor dimension %d", fn, n_dims));
        }
        // Tested while still signed, since a negative length would turn into a huge one in the
        // cast to uint32_t below.
        if (name_len <= 0 || name_len > k_max_name_len) {
            throw lora_error(llama_util_format("%s: tensor name length %d is outside 1 to %d", fn, name_len,
                                               k_max_name_len));
        }
        std::unique_ptr<lora_record> rec(new lora_record);
        rec->ne0  = read_i32(f);
        rec->ne1  = read_i32(f);
        rec->name = f.read_string((uint32_t) name_len);
        const std::string & name = rec->name;
        // The last ".lora" splits the name: "layers.0.wq.weight.loraA" becomes the weight
        // "layers.0.wq.weight" and the suffix ".loraA".
        const size_t pos = name.rfind(".lora");
        if (pos == std::string::npos) {
            throw lora_error(llama_util_format("%s: error: '%s' is not a lora tensor", fn, name.c_str()));
        }
        const std::string base_name = name.substr(0, pos);
        const auto weight = model_tensors.find(base_name);
        if (weight == model_tensors.end()) {
            throw lora_error(llama_util_format("%s: unknown tensor '%s' in lora adapter", fn, name.c_str()));
        }
        if (ftype == k_lora_type_f16) {
            throw lora_error(llama_util_format("%s: '%s' is F16; only F32 adapter tensors are merged", fn,
                                               name.c_str()));
        }
        if (ftype != k_lora_type_f32) {
            throw lora_error(llama_util_format("%s: invalid tensor data type '%d'", fn, ftype));
        }
        // Negative extents have to go before the casts to size_t below, where they would wrap to
        // enormous sizes.
        if (rec->ne0 <= 0 || rec->ne1 <= 0) {
            throw lora_error(llama_util_format("%s: tensor '%s' has extents %d x %d", fn, name.c_str(), rec->ne0,
                                               rec->ne1));
        }
        // Tensor data starts at the next multiple of 32: a header ending at 100 puts it at 128,
        // one ending at 96 leaves it at 96.
        const size_t aligned = (f.tell() + 31) / 32 * 32;
        // With a 64-bit size_t this cannot overflow, as two positive 32-bit extents times four
        // bytes stay just below 2^64.
        const size_t bytes   = (size_t) rec->ne0 * (size_t) rec->ne1 * sizeof(float);
        // The order matters: once aligned is known to lie within the file, the subtraction cannot
        // wrap, and no sum is formed that could.
        if (aligned > f.size || bytes > f.size - aligned) {
            throw lora_error(llama_util_format("%s: tensor '%s' data is out of bounds", fn, name.c_str()));
        }
        rec->offset = aligned;
        // The data is skipped, not read; the second pass comes back to it through the stored
        // offset.
        f.seek(aligned + bytes, SEEK_SET);

        const std::string suffix = name.substr(pos);
        // The entry is created for whatever suffix follows. A name ending in ".loraC" fills
        // neither half, so without its two factors the pair is reported as incomplete later. A
        // repeated half replaces the earlier one.
        lora_pair & pair = pairs[base_name];
        if (suffix == ".loraA") {
            pair.a = rec.get();
        } else if (suffix == ".loraB") {
            pair.b = rec.get();
        }
        // This record is not in the list yet, hence the plus one: halves at indexes 0 and 3 give
        // 4. The test for 0 keeps the first completion, so a repeated half does not change the
        // pair's place in the order.
        if (pair.a != nullptr && pair.b != nullptr && pair.completed_at == 0) {
            pair.completed_at = records.size() + 1;
        }
        records.push_back(std::move(rec));
    }

    // the pairs in the order they complete, each checked against its weight
    std::vector<std::pair<std::string, lora_pair>> merges;
    // The map walks the pairs by name; the sort after this loop puts them back in file order.
    for (const auto & [base_name, pair] : pairs) {
        if (pair.completed_at == 0) {
            llama_v3_log_warn("%s: warning: '%s' has no complete pair of factors and is not applied\n", fn,
                              base_name.c_str());
            continue;
        }
        const ggml_v3_tensor * dest = model_tensors.at(base_name);
        // ne0 is the rank, the dimension the product sums over, so both factors must have the same
        // one.
        if (pair.a->ne0 != pair.b->ne0) {
            throw lora_error(llama_util_format("%s: the factors of '%s' differ in rank (%d and %d)", fn,
                                               base_name.c_str(), pair.a->ne0, pair.b->ne0));
        }
        // The product takes ne1 of A as its first extent and ne1 of B as its second. Factors of 8
        // x 4096 and 8 x 32000 therefore fit only a weight of 4096 x 32000.
        if (dest->ne[0] != pair.a->ne1 || dest->ne[1] != pair.b->ne1) {
            throw lora_error(llama_util_format("%s: incompatible tensor dimensions (%ld and %ld); are you sure that "
                                               "this adapter is for this model?",
                                               fn, (long) dest->ne[0], (long) pair.a->ne1));
        }
        // both factors, their product and the tensor headers
        const size_t need = ((size_t) pair.a->ne0 * (pair.a->ne1 + pair.b->ne1) +
                             (size_t) pair.a->ne1 * pair.b->ne1 * 2) * sizeof(float) + 16 * ggml_v3_tensor_overhead();
        // The product's size is counted twice, leaving room for the sum that a separate base model
        // needs. Rank 8 on a 4096 x 4096 weight takes 65536 + 33554432 floats, about 134 MB before
        // the headers, and passes.
        if (need > k_scratch_size) {
            throw lora_error(llama_util_format("%s: the pair of '%s' needs %zu bytes, more than the %zu of the scratch",
                                               fn, base_name.c_str(), need, k_scratch_size));
        }
        merges.push_back({ base_name, pair });
    }
    // One record completes at most one pair, so the keys are distinct and the order is fully
    // determined.
    std::sort(merges.begin(), merges.end(),
              [](const auto & x, const auto & y) { return x.second.completed_at < y.second.completed_at; });

    // the base model, when given: its weights of the same names and shapes
    std::unique_ptr<llama_v3_model_loader> base;
    ggml_v3_context * base_ctx = nullptr;
    // Declared after the loader and so destroyed before it: the context goes first, while the
    // mapping its tensors may point into still exists.
    std::unique_ptr<ggml_v3_context, void (*)(ggml_v3_context *)> base_ctx_owner(nullptr, ggml_v3_free);
    if (path_base_model != nullptr) {
        llama_v3_log_info("%s: loading base model from '%s'\n", fn, path_base_model);
        base.reset(new llama_v3_model_loader(path_base_model, /*use_mmap*/ true));
        size_t ctx_size = 0, mmapped_size = 0;
        base->calc_sizes(&ctx_size, &mmapped_size);
        // With mapping in use the third field tells ggml not to allocate tensor data, since the
        // tensors then get their addresses from the mapped file.
        base_ctx = ggml_v3_init({ ctx_size, nullptr, base->use_mmap });
        if (base_ctx == nullptr) {
            throw std::runtime_error("ggml_v3_init() failed");
        }
        base_ctx_owner.reset(base_ctx);
        base->ggml_ctx = base_ctx;
        if (base->use_mmap) {
            base->mapping.reset(new llama_v3_mmap(&base->file_loader->file, 0, ggml_v3_is_numa()));
        }
        // Checks names and shapes for the whole list before the first merge, so that an unsuitable
        // base model also leaves the weights unchanged.
        for (const auto & m : merges) {
            const auto it = base->tensors_map.name_to_idx.find(m.first);
            if (it == base->tensors_map.name_to_idx.end()) {
                throw lora_error(llama_util_format("%s: error: tensor '%s' not found in base model", fn,
                                                   m.first.c_str()));
            }
            const ggml_v3_tensor * dest = model_tensors.at(m.first);
            const std::vector<uint32_t> ne = { (uint32_t) dest->ne[0], (uint32_t) dest->ne[1] };
            if (base->tensors_map.tensors[it->second].ne != ne) {
                throw lora_error(llama_util_format("%s: tensor '%s' of the base model has another shape", fn,
                                                   m.first.c_str()));
            }
        }
    }

    // second pass: the merges
    std::unique_ptr<uint8_t[]> scratch(new uint8_t[k_scratch_size]);
    // Grows to the largest work size met and is reused by the following merges.
    std::vector<uint8_t> work_buffer;
    bool warned = false;
    int  n_merged = 0;
    for (const auto & [base_name, pair] : merges) {
        ggml_v3_tensor * dest = model_tensors.at(base_name);
        // Each merge starts a fresh context over the same scratch block, which drops the previous
        // pair's tensors. Freeing the context leaves the block alone, because the caller supplied
        // it.
        std::unique_ptr<ggml_v3_context, void (*)(ggml_v3_context *)> ctx(
            ggml_v3_init({ k_scratch_size, scratch.get(), false }), ggml_v3_free);
        if (ctx == nullptr) {
            throw std::runtime_error("ggml_v3_init() failed");
        }
        // Without a base model the weight is its own base, and the comparison with dest further
        // down then picks the in-place sum.
        ggml_v3_tensor * base_t = dest;
        if (base) {
            const std::vector<uint32_t> ne = { (uint32_t) dest->ne[0], (uint32_t) dest->ne[1] };
            base_t = base->get_tensor(base_name, ne, GGML_V3_BACKEND_CPU);
            llama_v3_load_tensor & lt = base->tensors_map.tensors[base->tensors_map.name_to_idx.at(base_name)];
            lt.data = (uint8_t *) lt.ggml_v3_tensor->data;
            base->load_data_for(lt);
            // The tensor takes whatever address lt.data holds after the load, which need not be
            // the one it was given before.
            lt.ggml_v3_tensor->data = lt.data;
        }
        // The type tested is that of the base weight, so a quantized model with an unquantized
        // base gives no warning.
        if (ggml_v3_is_quantized(base_t->type) && !warned) {
            llama_v3_log_warn("%s: warning: using a lora adapter with a quantized model may result in poor quality, "
                              "use a f16 or f32 base model with --lora-base\n",
                              fn);
            warned = true;
        }
        ggml_v3_tensor * A = ggml_v3_new_tensor_2d(ctx.get(), GGML_V3_TYPE_F32, pair.a->ne0, pair.a->ne1);
        ggml_v3_tensor * B = ggml_v3_new_tensor_2d(ctx.get(), GGML_V3_TYPE_F32, pair.b->ne0, pair.b->ne1);
        ggml_v3_set_name(A, "loraA");
        ggml_v3_set_name(B, "loraB");
        // The factors are read straight into tensor memory; the first pass has already checked
        // that offset and size lie within the file.
        f.seek(pair.a->offset, SEEK_SET);
        f.read_raw(A->data, ggml_v3_nbytes(A));
        f.seek(pair.b->offset, SEEK_SET);
        f.read_raw(B->data, ggml_v3_nbytes(B));

        // ggml sums over ne0 of both operands, here the rank, which gives a product shaped like
        // the weight without an explicit transpose.
        ggml_v3_tensor * BA = ggml_v3_mul_mat(ctx.get(), A, B);
        ggml_v3_set_name(BA, "BA");
        // When alpha equals r the factor is exactly 1 and the extra graph node is left out.
        if (scaling != 1.0f) {
            BA = ggml_v3_scale_inplace(ctx.get(), BA, scaling);
            ggml_v3_set_name(BA, "BA_scaled");
        }
        ggml_v3_tensor * r;
        // In place, the result is written over the weight's own data. With a separate base, the
        // sum is formed in scratch and then copied into the weight, so the weight's old values
        // play no part.
        if (base_t == dest) {
            r = ggml_v3_add_inplace(ctx.get(), dest, BA);
            ggml_v3_set_name(r, "r_add_inplace");
        } else {
            r = ggml_v3_add(ctx.get(), base_t, BA);
            ggml_v3_set_name(r, "r_add");
            r = ggml_v3_cpy(ctx.get(), r, dest);
            ggml_v3_set_name(r, "r_cpy");
        }
        ggml_v3_cgraph * gf = ggml_v3_new_graph(ctx.get());
        ggml_v3_build_forward_expand(gf, r);
        ggml_v3_cplan plan = ggml_v3_graph_plan(gf, n_threads);
        // The plan only states how much work memory it wants; the buffer has to be attached before
        // the graph is computed.
        if (plan.work_size > 0) {
            work_buffer.resize(plan.work_size);
            plan.work_data = work_buffer.data();
        }
        ggml_v3_graph_compute(gf, &plan);
        // One dot for every fourth merge, so ten merges print two.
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
        // A thread count of zero or below runs with one thread.
        return apply_lora(*model, path_lora, path_base_model, n_threads < 1 ? 1 : n_threads);
    } catch (const lora_error & err) {
        // This handler must stand before the general one, as lora_error is itself a
        // std::exception. Its text already begins with a function name, so none is added here.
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
    // The const in the signature does not hold for the tensor data: merging rewrites the weights
    // of this very model, and everything sharing it sees the change.
    return apply_guarded(const_cast<llama_v3_model *>(model), path_lora, path_base_model, n_threads, __func__);
}

int llama_v3_apply_lora_from_file(struct llama_v3_context * ctx, const char * path_lora, const char * path_base_model,
                                  int n_threads) {
    // A null context becomes a null model, which apply_guarded refuses with a message and result
    // 1.
    return apply_guarded(ctx != nullptr ? ctx->model : nullptr, path_lora, path_base_model, n_threads, __func__);
}

}
