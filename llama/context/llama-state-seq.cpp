// Sequence state: one sequence's cells as a self-describing image (positions,
// then per layer its K rows and V columns with their types and sizes), in a
// caller buffer or behind a token list in a sequence file.

#include "llama-state.h"

#include <vector>

namespace LLAMA_NS {

namespace {

// Copies one sequence's cells out of the attention cache into a packed byte image and puts such an
// image back under a chosen sequence id. Writing collects the sequence's cells as runs and gathers
// their positions, K rows and V columns; reading first checks the whole image in parse_image and
// only then lets apply_image change the cache. image_size, the writer and the parser describe the
// same layout and must change together. The file functions put magic, version and a token list in
// front of the image, and the public functions turn exceptions into a logged 0.
constexpr uint32_t LLAMA_STATE_SEQ_MAGIC   = 0x67677371; // "ggsq"
constexpr uint32_t LLAMA_STATE_SEQ_VERSION = 1;

// size_t_size, cell_count, n_layer, n_embd_v_gqa
constexpr size_t SEQ_HEADER = 4 * sizeof(uint32_t);
// per layer: K type and row size, V type and element size
constexpr size_t SEQ_LAYER_FIELDS = 2 * (sizeof(int32_t) + sizeof(uint64_t));

// Values in one cell's K row. Sizing, writing and parsing must all use this sum, or their row
// sizes disagree.
uint32_t k_values(const llama_hparams & hp) {
    return hp.n_embd_k_gqa() + hp.n_embd_k_s();
}
// Values per cell in V, which is also the number of V columns, since V is stored transposed with
// one column per channel.
uint32_t v_values(const llama_hparams & hp) {
    return hp.n_embd_v_gqa() + hp.n_embd_v_s();
}

// Image bytes of cell_count cells.
size_t image_size(const llama_context & ctx, uint32_t cell_count) {
    const llama_kv_cache & kv = ctx.kv_self;
    const uint32_t k_n        = k_values(ctx.model.hparams);
    const uint32_t v_n        = v_values(ctx.model.hparams);
    // The header takes 16 bytes and each position 4, so 10 cells need 56 bytes before any layer
    // data.
    size_t size               = SEQ_HEADER + sizeof(llama_pos) * (size_t) cell_count;
    for (size_t il = 0; il < kv.k_l.size(); ++il) {
        // K is measured in whole rows, which suits block-quantized types as well. V is measured in
        // single elements, because one cell's values lie scattered across the channels.
        const size_t k_row = ggml_row_size(kv.k_l[il]->type, k_n);
        const size_t v_elt = ggml_type_size(kv.v_l[il]->type);
        // The fixed fields take 24 bytes per layer. With 1024 F16 values on each side, 10 cells
        // add 10 * (2048 + 2 * 1024) = 40960 bytes, making 40984 for the layer.
        size += SEQ_LAYER_FIELDS + (size_t) cell_count * (k_row + v_elt * v_n);
    }
    return size;
}

// Why a cache or an id cannot take part, or null.
const char * refusal(const llama_context & ctx, llama_seq_id seq_id) {
    // A recurrent cell holds a sequence's whole state rather than one token's row, so the row and
    // column layout of the image does not describe it.
    if (ctx.kv_self.recurrent) {
        return "sequence state is not available for a recurrent cache";
    }
    if (seq_id < 0) {
        return "negative sequence id";
    }
    return nullptr;
}

// The cells of a sequence as half-open runs of consecutive indices.
std::vector<std::pair<uint32_t, uint32_t>> sequence_runs(const llama_kv_cache & kv, llama_seq_id seq_id,
                                                         uint32_t * cell_count) {
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    *cell_count = 0;
    for (uint32_t i = 0; i < kv.size; ++i) {
        if (!kv.cells[i].has_seq_id(seq_id)) {
            continue;
        }
        ++*cell_count;
        // Extends the last run when this cell directly follows it: cells 3, 4, 5 and 9 give the
        // runs {3, 6} and {9, 10} and a count of 4. Each run can then be read from a tensor in one
        // call.
        if (!runs.empty() && runs.back().second == i) {
            runs.back().second = i + 1;
        } else {
            runs.emplace_back(i, i + 1);
        }
    }
    return runs;
}

// A checked image: where its parts start in the caller's bytes.
struct seq_image {
    // The pointers below borrow from the bytes given to the parser and own nothing, so those bytes
    // must stay valid until apply_image is done.
    uint32_t cell_count = 0;
    // May be unaligned for llama_pos, so positions are read through memcpy.
    const uint8_t * pos = nullptr;
    std::vector<const uint8_t *> k_rows; // per layer
    std::vector<const uint8_t *> v_cols; // per layer
};

// Parses the whole image against this context; false after a message.
bool parse_image(const llama_context & ctx, llama_data_reader & in, seq_image & img) {
    // Reads in exactly the order the writer uses and leaves the cache untouched. Mismatches are
    // logged here; an image that ends too early surfaces as an exception, which the caller
    // catches.
    const char * fn           = "llama_state_seq_set_data";
    const llama_kv_cache & kv = ctx.kv_self;
    const uint32_t n_layer    = (uint32_t) kv.k_l.size();
    const uint32_t k_n        = k_values(ctx.model.hparams);
    const uint32_t v_n        = v_values(ctx.model.hparams);

    const uint32_t size_t_size = in.read<uint32_t>("the header");
    img.cell_count             = in.read<uint32_t>("the header");
    const uint32_t n_layer_ref = in.read<uint32_t>("the header");
    const uint32_t v_n_ref     = in.read<uint32_t>("the header");
    if (size_t_size != sizeof(uint64_t)) {
        llama_log_error("%s: size_t size mismatch\n", fn);
        return false;
    }
    if (n_layer_ref != n_layer) {
        llama_log_error("%s: mismatched n_layer (%d != %d)\n", fn, (int) n_layer, (int) n_layer_ref);
        return false;
    }
    // The layer count and V width are compared up front because they fix how many sections follow
    // and how long each V section is.
    if (v_n_ref != v_n) {
        llama_log_error("%s: mismatched n_embd_v_gqa (%d != %d)\n", fn, (int) v_n, (int) v_n_ref);
        return false;
    }
    // Bounds the count before it is used for any length, and guarantees that the cells can fit an
    // empty cache.
    if (img.cell_count > kv.size) {
        llama_log_error("%s: %u cells do not fit a cache of %u\n", fn, img.cell_count, kv.size);
        return false;
    }

    img.pos = in.take_items(img.cell_count, sizeof(llama_pos), "the positions");
    for (uint32_t i = 0; i < img.cell_count; ++i) {
        llama_pos p;
        memcpy(&p, img.pos + i * sizeof(p), sizeof(p));
        // A negative position cannot belong to a stored token; -1 is what an unused cell carries.
        if (p < 0) {
            llama_log_error("%s: cell %u at position %d\n", fn, i, p);
            return false;
        }
    }

    // The K sections of all layers come first and the V sections follow in a second loop, so the
    // two loops cannot be merged without changing the format.
    for (uint32_t il = 0; il < n_layer; ++il) {
        const int32_t type_ref    = in.read<int32_t>("a key type");
        const uint64_t k_row_ref  = in.read<uint64_t>("a key row size");
        const ggml_type k_type    = kv.k_l[il]->type;
        const size_t k_row        = ggml_row_size(k_type, k_n);
        // Rows are copied as raw bytes without conversion, so the cache must use the same type as
        // the one that was saved.
        if (type_ref != (int32_t) k_type) {
            llama_log_error("%s: mismatched key type (%d != %d, layer %d)\n", fn, (int) k_type, type_ref, (int) il);
            return false;
        }
        if (k_row_ref != k_row) {
            llama_log_error("%s: mismatched key row size (%zu != %zu, layer %d)\n", fn, k_row, (size_t) k_row_ref,
                            (int) il);
            return false;
        }
        img.k_rows.push_back(in.take_items(img.cell_count, k_row, "the key rows"));
    }
    for (uint32_t il = 0; il < n_layer; ++il) {
        const int32_t type_ref   = in.read<int32_t>("a value type");
        const uint64_t v_elt_ref = in.read<uint64_t>("a value element size");
        const ggml_type v_type   = kv.v_l[il]->type;
        const size_t v_elt       = ggml_type_size(v_type);
        if (type_ref != (int32_t) v_type) {
            llama_log_error("%s: mismatched value type (%d != %d, layer %d)\n", fn, (int) v_type, type_ref, (int) il);
            return false;
        }
        if (v_elt_ref != v_elt) {
            llama_log_error("%s: mismatched value element size (%zu != %zu, layer %d)\n", fn, v_elt,
                            (size_t) v_elt_ref, (int) il);
            return false;
        }
        // The product is formed in 64 bits: 100000 cells times 50000 values is 5 billion, which
        // would wrap in 32 bits.
        img.v_cols.push_back(in.take_items((uint64_t) img.cell_count * v_n, v_elt, "the value columns"));
    }
    return true;
}

// Puts the checked image into dest_seq_id; false after a message when no
// block of cells is free, with the cache as it was.
bool apply_image(llama_context & ctx, const seq_image & img, llama_seq_id dest_seq_id) {
    llama_kv_cache & kv = ctx.kv_self;

    // Taken before the destination is cleared, since the slot search can still fail after that.
    // Cells, head and used are enough to undo everything, because no tensor is written until a
    // slot has been found.
    const std::vector<llama_kv_cell> cells_before = kv.cells;
    const uint32_t head_before                     = kv.head;
    const uint32_t used_before                     = kv.used;
    auto restore = [&]() {
        kv.cells = cells_before;
        kv.head  = head_before;
        kv.used  = used_before;
    };

    // Negative bounds stand for an open range, so the destination sequence loses all its cells.
    // Doing this before the search lets the image take over the space they occupied.
    llama_kv_cache_seq_rm(kv, dest_seq_id, -1, -1);
    // An image without cells is valid: it simply leaves the destination sequence empty.
    if (img.cell_count == 0) {
        return true;
    }

    // This batch serves only the slot search. It carries positions and one sequence id per entry;
    // its token values are never filled in.
    llama_batch batch = llama_batch_init((int32_t) img.cell_count, 0, 1);
    if (batch.pos == nullptr || batch.n_seq_id == nullptr || batch.seq_id == nullptr) {
        llama_batch_free(batch);
        // The destination was already removed, so the cells must be put back before the exception
        // leaves.
        restore();
        throw std::bad_alloc();
    }
    batch.n_tokens = (int32_t) img.cell_count;
    for (uint32_t i = 0; i < img.cell_count; ++i) {
        memcpy(&batch.pos[i], img.pos + i * sizeof(llama_pos), sizeof(llama_pos));
        batch.n_seq_id[i]  = 1;
        batch.seq_id[i][0] = dest_seq_id;
    }
    const bool found = llama_kv_cache_find_slot(kv, batch);
    // The batch is no longer needed whichever way the search went, so it is freed before the
    // branch.
    llama_batch_free(batch);
    if (!found) {
        restore();
        llama_log_error("%s: failed to find available cells in kv cache\n", "llama_state_seq_set_data");
        return false;
    }
    // the slot search fills cells head .. head + cell_count - 1
    GGML_ASSERT(kv.head + img.cell_count <= kv.size);
    for (uint32_t i = 0; i < img.cell_count; ++i) {
        // a reused cell may still carry the shift of its former token
        kv.cells[kv.head + i].delta = 0;
    }

    const uint32_t v_n = v_values(ctx.model.hparams);
    for (size_t il = 0; il < kv.k_l.size(); ++il) {
        struct ggml_tensor * k = kv.k_l[il];
        const size_t k_row     = ggml_row_size(k->type, k_values(ctx.model.hparams));
        // One cell is one K row and the new cells are adjacent, so a single write covers them:
        // head 10 with rows of 2048 bytes starts at byte 20480.
        ggml_backend_tensor_set(k, img.k_rows[il], (size_t) kv.head * k_row, (size_t) img.cell_count * k_row);

        struct ggml_tensor * v = kv.v_l[il];
        const size_t v_elt     = ggml_type_size(v->type);
        const size_t column    = (size_t) img.cell_count * v_elt;
        for (uint32_t j = 0; j < v_n; ++j) {
            // In the cache, channel j starts at element j * kv.size. With 512 cells, head 10 and j
            // 2, the element is 10 + 1024 = 1034, or byte 2068 for F16.
            const size_t dst = ((size_t) kv.head + (size_t) j * kv.size) * v_elt;
            // In the image the columns are packed by cell_count instead of kv.size: with 4 F16
            // cells a column is 8 bytes and column 2 starts at byte 16.
            ggml_backend_tensor_set(v, img.v_cols[il] + j * column, dst, column);
        }
    }
    return true;
}

size_t load_file(llama_context & ctx, const char * filepath, llama_seq_id dest_seq_id, llama_token * tokens_out,
                 size_t n_token_capacity, size_t * n_token_count_out) {
    const char * fn = "llama_state_seq_load_file_internal";
    llama_file file(filepath, "rb");

    const uint32_t magic   = file.read_u32();
    const uint32_t version = file.read_u32();
    if (magic != LLAMA_STATE_SEQ_MAGIC || version != LLAMA_STATE_SEQ_VERSION) {
        llama_log_error("%s: unknown (magic, version) for sequence state file: %08x, %08x\n", fn, magic, version);
        return 0;
    }

    const uint32_t n_token_count = file.read_u32();
    // The capacity test guards the read into the caller's array, so it has to come first.
    if (n_token_count > n_token_capacity) {
        llama_log_error("%s: token count in sequence state file exceeded capacity! %u > %zu\n", fn, n_token_count,
                        n_token_capacity);
        return 0;
    }
    file.read_raw(tokens_out, sizeof(llama_token) * n_token_count);
    *n_token_count_out = n_token_count;

    const size_t state_size = file.size - file.tell();
    // No valid image exceeds that of a completely filled cache, so this bounds the allocation
    // below.
    if (state_size > llama_state_seq_max_size(ctx)) {
        llama_log_error("%s: the sequence image of %zu bytes is larger than any of this context (%zu)\n", fn,
                        state_size, llama_state_seq_max_size(ctx));
        return 0;
    }
    std::vector<uint8_t> state(state_size);
    file.read_raw(state.data(), state_size);
    // the image must end with the file
    if (llama_state_seq_set_data_internal(ctx, state.data(), state.size(), dest_seq_id, true) == 0) {
        llama_log_error("%s: failed to restore sequence state\n", fn);
        return 0;
    }
    // The image had to end with the file, so on success this is the full file size, header and
    // tokens included.
    return file.tell();
}

size_t save_file(llama_context & ctx, const char * filepath, llama_seq_id seq_id, const llama_token * tokens,
                 size_t n_token_count) {
    // Refused before the file is opened for writing, so an existing file is not truncated for a
    // request that cannot succeed.
    if (const char * why = refusal(ctx, seq_id)) {
        llama_log_error("%s: %s\n", "llama_state_seq_save_file", why);
        return 0;
    }
    if (n_token_count > UINT32_MAX) {
        throw std::runtime_error(llama_format_string("%zu tokens do not fit a sequence file", n_token_count));
    }
    llama_state_settle_cache(ctx);
    llama_file file(filepath, "wb");
    file.write_u32(LLAMA_STATE_SEQ_MAGIC);
    file.write_u32(LLAMA_STATE_SEQ_VERSION);
    file.write_u32((uint32_t) n_token_count);
    file.write_raw(tokens, sizeof(llama_token) * n_token_count);
    llama_data_file_context out(&file);
    llama_state_seq_get_data_internal(ctx, out, seq_id);
    const size_t res = file.tell();
    // The 3 fields are magic, version and token count. With 5 tokens the file is 12 + 20 bytes
    // plus the image.
    GGML_ASSERT(res == sizeof(uint32_t) * 3 + sizeof(llama_token) * n_token_count + out.get_size_written());
    return res;
}

} // namespace

// 0 means the request was refused. A sequence without cells still has a nonzero size, as the
// header and per-layer fields are always written.
size_t llama_state_seq_get_size_internal(const llama_context & ctx, llama_seq_id seq_id) {
    if (refusal(ctx, seq_id) != nullptr) {
        return 0;
    }
    uint32_t cell_count = 0;
    sequence_runs(ctx.kv_self, seq_id, &cell_count);
    return image_size(ctx, cell_count);
}

// The size if every cell belonged to the sequence, which makes it an upper bound for any image of
// this context.
size_t llama_state_seq_max_size(const llama_context & ctx) {
    return image_size(ctx, ctx.kv_self.size);
}

void llama_state_seq_get_data_internal(llama_context & ctx, llama_data_context & out, llama_seq_id seq_id) {
    const llama_kv_cache & kv = ctx.kv_self;
    const uint32_t k_n        = k_values(ctx.model.hparams);
    const uint32_t v_n        = v_values(ctx.model.hparams);

    uint32_t cell_count = 0;
    const auto runs     = sequence_runs(kv, seq_id, &cell_count);

    // Writes the constant 8 rather than the platform's size_t width, matching the 64-bit size
    // fields used further on.
    out.write_value<uint32_t>(sizeof(uint64_t));
    out.write_value<uint32_t>(cell_count);
    out.write_value<uint32_t>((uint32_t) kv.k_l.size());
    out.write_value<uint32_t>(v_n);
    // Positions go out in cell order, and the K rows and V columns below follow the same runs, so
    // entry i refers to the same token in every section.
    for (const auto & [first, last] : runs) {
        for (uint32_t i = first; i < last; ++i) {
            out.write_value<int32_t>(kv.cells[i].pos);
        }
    }

    std::vector<uint8_t> buf;
    for (size_t il = 0; il < kv.k_l.size(); ++il) {
        struct ggml_tensor * k = kv.k_l[il];
        const size_t k_row     = ggml_row_size(k->type, k_n);
        out.write_value<int32_t>((int32_t) k->type);
        out.write_value<uint64_t>(k_row);
        for (const auto & [first, last] : runs) {
            // One buffer serves all reads and is resized per run: 3 cells with rows of 2048 bytes
            // need 6144.
            buf.resize((size_t) (last - first) * k_row);
            ggml_backend_tensor_get(k, buf.data(), (size_t) first * k_row, buf.size());
            out.write(buf.data(), buf.size());
        }
    }
    for (size_t il = 0; il < kv.v_l.size(); ++il) {
        struct ggml_tensor * v = kv.v_l[il];
        const size_t v_elt     = ggml_type_size(v->type);
        out.write_value<int32_t>((int32_t) v->type);
        out.write_value<uint64_t>(v_elt);
        // Each channel is written as one packed column with the gaps between runs left out. That
        // is why cells scattered at saving can be restored as one adjacent block.
        for (uint32_t j = 0; j < v_n; ++j) {
            for (const auto & [first, last] : runs) {
                buf.resize((size_t) (last - first) * v_elt);
                // Reads a run inside channel j: with 512 cells, first 3 and j 1, it starts at
                // element 515.
                ggml_backend_tensor_get(v, buf.data(), ((size_t) first + (size_t) j * kv.size) * v_elt, buf.size());
                out.write(buf.data(), buf.size());
            }
        }
    }
}

// Returns the number of image bytes consumed, or 0 on failure. Parsing finishes before anything is
// applied, so a malformed image leaves the destination sequence as it was.
size_t llama_state_seq_set_data_internal(llama_context & ctx, const uint8_t * src, size_t size,
                                         llama_seq_id dest_seq_id, bool exact) {
    const char * fn = "llama_state_seq_set_data";
    if (const char * why = refusal(ctx, dest_seq_id)) {
        llama_log_error("%s: %s\n", fn, why);
        return 0;
    }
    llama_data_reader in(src, size);
    seq_image img;
    try {
        if (!parse_image(ctx, in, img)) {
            return 0;
        }
    } catch (const std::runtime_error & e) {
        llama_log_error("%s: %s\n", fn, e.what());
        return 0;
    }
    // File loading asks for an exact fit; buffer callers pass false and may have further data
    // behind the image.
    if (exact && in.remaining() != 0) {
        llama_log_error("%s: %zu bytes after the sequence image\n", fn, in.remaining());
        return 0;
    }
    return apply_image(ctx, img, dest_seq_id) ? in.pos : 0;
}

} // namespace LLAMA_NS

using namespace LLAMA_NS;

size_t llama_state_seq_get_size(struct llama_context * ctx, llama_seq_id seq_id) {
    return ggml_guard((size_t) 0, LLAMA_NS::llama_failure(__func__), [&]() -> size_t {
        return llama_state_seq_get_size_internal(*ctx, seq_id);
    });
}

size_t llama_state_seq_get_data(struct llama_context * ctx, uint8_t * dst, llama_seq_id seq_id) {
    if (const char * why = refusal(*ctx, seq_id)) {
        llama_log_error("%s: %s\n", __func__, why);
        return 0;
    }
    try {
        // Settling comes before both sizing and writing, so the two see the same cells.
        llama_state_settle_cache(*ctx);
        // The size handed over here is computed by image_size, which therefore has to agree with
        // the writer byte for byte.
        llama_data_buffer_context out(dst, llama_state_seq_get_size_internal(*ctx, seq_id));
        llama_state_seq_get_data_internal(*ctx, out, seq_id);
        return out.get_size_written();
    } catch (const std::exception & e) {
        llama_log_error("%s: %s\n", __func__, e.what());
        return 0;
    }
}

// Bytes after the image are accepted; the return value tells the caller where the image ended.
size_t llama_state_seq_set_data_sized(struct llama_context * ctx, const uint8_t * src, size_t size,
                                      llama_seq_id dest_seq_id) {
    try {
        return llama_state_seq_set_data_internal(*ctx, src, size, dest_seq_id, false);
    } catch (const std::exception & e) {
        llama_log_error("%s: %s\n", "llama_state_seq_set_data", e.what());
        return 0;
    }
}

size_t llama_state_seq_set_data(struct llama_context * ctx, const uint8_t * src, llama_seq_id dest_seq_id) {
    return llama_state_seq_set_data_sized(ctx, src, llama_state_seq_max_size(*ctx), dest_seq_id);
}

size_t llama_state_seq_save_file(struct llama_context * ctx, const char * filepath, llama_seq_id seq_id,
                                 const llama_token * tokens, size_t n_token_count) {
    try {
        return save_file(*ctx, filepath, seq_id, tokens, n_token_count);
    } catch (const std::exception & e) {
        llama_log_error("error saving sequence state file: %s\n", e.what());
        return 0;
    }
}

// On success returns the bytes read from the file, otherwise 0; tokens_out may already be filled
// when the image itself is refused.
size_t llama_state_seq_load_file(struct llama_context * ctx, const char * filepath, llama_seq_id dest_seq_id,
                                 llama_token * tokens_out, size_t n_token_capacity, size_t * n_token_count_out) {
    try {
        return load_file(*ctx, filepath, dest_seq_id, tokens_out, n_token_capacity, n_token_count_out);
    } catch (const std::exception & e) {
        llama_log_error("error loading sequence state file: %s\n", e.what());
        return 0;
    }
}
