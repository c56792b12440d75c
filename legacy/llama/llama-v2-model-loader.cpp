/*
 * Joins the tensor records of one or more model files into whole tensors and puts their data
 * behind ggml_v2 tensors. The constructor fills tensors_map from the files, then settles use_mmap
 * and the final shapes and sizes. The caller sizes a context with calc_sizes or arena_size, stores
 * it in ggml_ctx and requests the weights through get_tensor; done_getting_tensors confirms that
 * none was left over. load_all_data comes last, as it needs a ggml tensor behind each entry, while
 * load_data_for serves a single entry.
 */
#include "llama-v2-model-loader.h"

#include <cstdio>
#include <cstring>

namespace legacy_llama {
namespace {

// The first pattern has to match at the start of the name, the other two anywhere in it. Sharded
// tensors of two extents that match none of them are joined by rows.
bool is_split_by_columns(const std::string & name) {
    return name.rfind("tok_embeddings.", 0) == 0 || name.find(".attention.wo.weight") != std::string::npos ||
           name.find(".feed_forward.w2.weight") != std::string::npos;
}

} // namespace

size_t llama_v2_calc_tensor_size(const std::vector<uint32_t> & ne, ggml_v2_type type) {
    size_t             size;
    unsigned long long lhs;
    unsigned long long rhs;
    if (!checked_tensor_size(ne, ggml_v2_type_size(type), ggml_v2_blck_size(type), &size, &lhs, &rhs)) {
        throw llama_util_format("overflow multiplying %llu * %llu", lhs, rhs);
    }
    return size;
}

llama_v2_model_loader::llama_v2_model_loader(const std::string & fname_base, bool use_mmap_, bool vocab_only)
    : use_mmap(use_mmap_) {
    // Index 0 here and i below must equal the position in file_loaders, because load_data_for
    // finds a shard's file by its file_idx.
    auto * first = new llama_v2_file_loader(fname_base.c_str(), 0, tensors_map);
    file_loaders.emplace_back(first);
    const llama_v2_hparams & hp = first->hparams;
    const std::string fault = hparams_fault(hp.n_vocab, hp.n_embd, hp.n_mult, hp.n_head, hp.n_layer);
    if (!fault.empty()) {
        throw fault;
    }
    // With vocab_only the further parts stay unopened, so a sharded tensor keeps the extents of
    // its first shard.
    const uint32_t n_parts = vocab_only ? 1 : guess_n_parts();
    for (uint32_t i = 1; i < n_parts; i++) {
        const std::string fname = fname_base + "." + std::to_string(i);
        auto * part = new llama_v2_file_loader(fname.c_str(), i, tensors_map);
        file_loaders.emplace_back(part);
        if (part->hparams != hp) {
            throw std::string("llama: hparams inconsistent between files");
        }
    }
    if (use_mmap) {
        // the mapping covers the first file alone and is used in place, so
        // a tensor joined from shards, or one at an offset the kernels cannot
        // read in place, is read instead
        bool mappable = file_loaders.size() == 1;
        for (const auto & lt : tensors_map.tensors) {
            mappable = mappable && lt.shards.size() == 1;
            for (const auto & shard : lt.shards) {
                mappable = mappable && shard.file_off % 4 == 0;
            }
        }
        if (!mappable) {
            fprintf(stderr, "llama: can't use mmap because tensors are not aligned; convert to new format to avoid this\n");
            // The flag must be final before sizes are asked for: calc_sizes, arena_size and
            // load_data_for all branch on it.
            use_mmap = false;
        }
    }
    for (auto & lt : tensors_map.tensors) {
        calc_tensor(lt);
    }
}

// Relies on the token embedding being split by columns, so that its first shard holds n_embd
// divided by the number of parts. With n_embd 4096 and a first extent of 1024 the answer is 4; an
// extent above n_embd divides to 0 and is raised to 1.
uint32_t llama_v2_model_loader::guess_n_parts() const {
    auto it = tensors_map.name_to_idx.find("tok_embeddings.weight");
    if (it == tensors_map.name_to_idx.end()) {
        throw std::string("missing tok_embeddings.weight");
    }
    const llama_v2_load_tensor & lt = tensors_map.tensors.at(it->second);
    const uint32_t ne0 = lt.shards.at(0).ne.at(0);
    if (ne0 == 0) {
        throw std::string("tok_embeddings.weight has a zero extent");
    }
    const uint32_t n = file_loaders.at(0)->hparams.n_embd / ne0;
    return n < 1 ? 1 : n;
}

void llama_v2_model_loader::calc_tensor(llama_v2_load_tensor & lt) const {
    const llama_v2_load_tensor_shard & first = lt.shards.at(0);
    lt.type = first.type;
    for (const auto & shard : lt.shards) {
        if (shard.type != lt.type) {
            throw llama_util_format("inconsistent tensor shard type in '%s'", lt.name.c_str());
        }
    }
    // A one-extent tensor found in several parts is taken as a set of copies: load_data_for reads
    // shard 0 and ignores the rest.
    if (first.ne.size() == 1 || lt.shards.size() == 1) {
        lt.split_type = LLAMA_V2_SPLIT_NONE;
    } else {
        lt.split_type = is_split_by_columns(lt.name) ? LLAMA_V2_SPLIT_BY_COLUMNS : LLAMA_V2_SPLIT_BY_ROWS;
    }
    // Equal shapes let the join below multiply one extent by the shard count, and let
    // load_data_for use one row size for all shards.
    for (const auto & shard : lt.shards) {
        if (shard.ne != first.ne) {
            throw llama_util_format("inconsistent tensor shard shape in '%s': first was %s, other was %s",
                                    lt.name.c_str(), llama_format_tensor_shape(first.ne).c_str(),
                                    llama_format_tensor_shape(shard.ne).c_str());
        }
    }
    lt.ne = first.ne;
    if (lt.split_type != LLAMA_V2_SPLIT_NONE) {
        // Extent 0 is the row length, extent 1 the number of rows. Four shards of 1024 x 32000
        // joined by columns become 4096 x 32000; four of 4096 x 1024 joined by rows become 4096 x
        // 4096.
        const size_t joined = lt.split_type == LLAMA_V2_SPLIT_BY_COLUMNS ? 0 : 1;
        const uint64_t n    = lt.shards.size();
        uint32_t       extent;
        // The count is checked against 32 bits before the cast, which would otherwise truncate it
        // and hide an overflow.
        if (n > UINT32_MAX || __builtin_mul_overflow(lt.ne[joined], (uint32_t) n, &extent)) {
            throw llama_util_format("overflow multiplying %llu * %llu", (unsigned long long) lt.ne[joined],
                                    (unsigned long long) n);
        }
        lt.ne[joined] = extent;
    }
    lt.size = llama_v2_calc_tensor_size(lt.ne, lt.type);
}

void llama_v2_model_loader::calc_sizes(size_t * ctx_size_p, size_t * mmapped_size_p) const {
    *ctx_size_p     = 0;
    *mmapped_size_p = 0;
    // The 256 bytes per tensor count towards the context in both modes; the data counts there only
    // when it is not mapped.
    for (const auto & lt : tensors_map.tensors) {
        *ctx_size_p += 256;
        *(use_mmap ? mmapped_size_p : ctx_size_p) += lt.size;
    }
}

size_t llama_v2_model_loader::arena_size() const {
    size_t ctx_size;
    size_t mmapped_size;
    calc_sizes(&ctx_size, &mmapped_size);
    // Tensor data in the arena is aligned, so one alignment step per tensor is added; mapped data
    // takes no arena space.
    return use_mmap ? ctx_size : ctx_size + tensors_map.tensors.size() * GGML_V2_MEM_ALIGN;
}

// ggml_ctx must be set beforehand. The tensor gets its type, shape and name here; the file data
// arrives with load_data_for.
struct ggml_v2_tensor * llama_v2_model_loader::get_tensor(const std::string & name, const std::vector<uint32_t> & ne) {
    auto it = tensors_map.name_to_idx.find(name);
    if (it == tensors_map.name_to_idx.end()) {
        throw llama_util_format("llama: tensor '%s' is missing from model", name.c_str());
    }
    llama_v2_load_tensor & lt = tensors_map.tensors.at(it->second);
    if (lt.ne != ne) {
        throw llama_util_format("llama: tensor '%s' has wrong shape; expected %s, got %s", name.c_str(),
                                llama_format_tensor_shape(ne).c_str(), llama_format_tensor_shape(lt.ne).c_str());
    }
    struct ggml_v2_tensor * tensor = ne.size() == 2
                                         ? ggml_v2_new_tensor_2d(ggml_ctx, lt.type, ne.at(0), ne.at(1))
                                         : ggml_v2_new_tensor_1d(ggml_ctx, lt.type, ne.at(0));
    if (tensor == nullptr) {
        throw llama_util_format("llama: tensor '%s' does not fit the weight context", name.c_str());
    }
    ggml_v2_set_name(tensor, lt.name.c_str());
    LLAMA_LEGACY_ASSERT(generation::v2, lt.ggml_v2_tensor == NULL); // if this fails, we called get_tensor twice on the same tensor
    lt.ggml_v2_tensor = tensor;
    num_ggml_tensors_created++;
    return tensor;
}

void llama_v2_model_loader::done_getting_tensors() const {
    // get_tensor asserts against handing out an entry twice, so equal counts mean all entries were
    // used. With 291 in the file and 290 requested, this throws.
    if (num_ggml_tensors_created != tensors_map.tensors.size()) {
        throw std::string("llama: file contained more tensors than expected");
    }
}

// Without a mapping, lt.data must already point at lt.size writable bytes; with one, it is
// overwritten with an address inside the mapped file and nothing is copied.
void llama_v2_model_loader::load_data_for(llama_v2_load_tensor & lt) const {
    if (use_mmap) {
        LLAMA_LEGACY_ASSERT(generation::v2, lt.shards.size() == 1);
        lt.data = (uint8_t *) mapping->addr + lt.shards.at(0).file_off;
        return;
    }
    if (lt.split_type == LLAMA_V2_SPLIT_NONE) {
        const llama_v2_file & file = file_loaders.at(lt.shards.at(0).file_idx)->file;
        file.seek(lt.shards.at(0).file_off, SEEK_SET);
        file.read_raw(lt.data, lt.size);
        return;
    }
    if (lt.split_type == LLAMA_V2_SPLIT_BY_ROWS) {
        size_t offset = 0;
        for (const auto & shard : lt.shards) {
            const llama_v2_file & file = file_loaders.at(shard.file_idx)->file;
            file.seek(shard.file_off, SEEK_SET);
            file.read_raw(lt.data + offset, shard.size);
            offset += shard.size;
        }
        LLAMA_LEGACY_ASSERT(generation::v2, offset == lt.size);
        return;
    }
    // by columns: row r of the tensor is row r of every shard in turn
    const size_t rows = lt.ne.at(1);
    // An empty tensor has nothing to copy, and zero rows would break the division below.
    if (lt.size == 0 || rows == 0) {
        return;
    }
    // All shards are held in memory at once, because each joined row takes a piece from every one
    // of them.
    std::vector<std::vector<uint8_t>> bufs;
    for (const auto & shard : lt.shards) {
        const llama_v2_file & file = file_loaders.at(shard.file_idx)->file;
        file.seek(shard.file_off, SEEK_SET);
        bufs.emplace_back(shard.size);
        file.read_raw(bufs.back().data(), shard.size);
    }
    // For F16 shards of 1024 x 32000, 65536000 bytes over 32000 rows give 2048 per row; with four
    // shards a joined row takes 8192 bytes.
    const size_t row_size = lt.shards.at(0).size / rows;
    size_t       out      = 0;
    for (size_t r = 0; r < rows; r++) {
        for (const auto & buf : bufs) {
            memcpy(lt.data + out, buf.data() + r * row_size, row_size);
            out += row_size;
        }
    }
    LLAMA_LEGACY_ASSERT(generation::v2, out == lt.size);
}

void llama_v2_model_loader::load_all_data(void (*progress_callback)(float, void *), void * progress_callback_user_data,
                                          llama_v2_mlock * lmlock) {
    size_t data_size = 0;
    for (const auto & lt : tensors_map.tensors) {
        data_size += lt.size;
    }
    if (use_mmap) {
        mapping.reset(new llama_v2_mmap(&file_loaders.at(0)->file, (size_t) -1, false));
        if (lmlock == nullptr) {
            // the mapping is populated while it is made: nothing to report
            progress_callback = nullptr;
        } else {
            lmlock->init(mapping->addr);
        }
    }
    size_t done_size = 0;
    for (auto & lt : tensors_map.tensors) {
        // Reported before the tensor is loaded, so the final 1.0 has to be sent after the loop.
        if (progress_callback) {
            progress_callback((float) done_size / (float) data_size, progress_callback_user_data);
        }
        LLAMA_LEGACY_ASSERT(generation::v2, lt.ggml_v2_tensor); // unused tensors should have been caught by done_getting_tensors
        lt.data = (uint8_t *) lt.ggml_v2_tensor->data;
        load_data_for(lt);
        lt.ggml_v2_tensor->data = lt.data;
        done_size += lt.size;
        if (use_mmap && lmlock) {
            lmlock->grow_to(done_size);
        }
    }
    if (progress_callback) {
        progress_callback(1.0f, progress_callback_user_data);
    }
}

} // namespace legacy_llama
