// The whole-context state image: its size bound, writing it through any
// writer, and reading it back (parsed and checked whole, then applied), with
// the buffer entries of the C interface.

#include "llama-state.h"

#include "llama-decode.h"

#include <algorithm>
#include <sstream>

namespace LLAMA_NS {

namespace {

// The generator's text form is about 7 KB; anything longer is not one.
constexpr size_t LLAMA_MAX_RNG_STATE = 64 * 1024;

// rng_size, n_outputs, logits_size, embd_size, kv_buf_size (8 bytes each)
// and kv_head, kv_size, kv_used (4 bytes each)
constexpr size_t STATE_FIXED_FIELDS = 5 * 8 + 3 * 4;

// Values per cell of a layer's K and V tensors.
uint32_t k_values(const llama_hparams & hp) {
    // The attention width and the recurrent-state width are added, so the same helper measures
    // both kinds of cache.
    return hp.n_embd_k_gqa() + hp.n_embd_k_s();
}
uint32_t v_values(const llama_hparams & hp) {
    return hp.n_embd_v_gqa() + hp.n_embd_v_s();
}

// Bytes of one layer's K and V data when kv_head cells are saved.
size_t k_bytes(const llama_context & ctx, size_t il, uint32_t kv_head) {
    // The cast widens the product to 64 bits before kv_head is multiplied in. For a 16-bit float
    // type, 4096 values per cell and 100 cells give 409600 values, or 819200 bytes.
    return ggml_row_size(ctx.kv_self.k_l[il]->type, (int64_t) k_values(ctx.model.hparams) * kv_head);
}
size_t v_bytes(const llama_context & ctx, size_t il, uint32_t kv_head) {
    const ggml_type type = ctx.kv_self.v_l[il]->type;
    const uint32_t v_n   = v_values(ctx.model.hparams);
    // A recurrent cache keeps V cell after cell, as K is kept, so the saved cells are one
    // contiguous run.
    if (ctx.kv_self.recurrent) {
        return ggml_row_size(type, (int64_t) v_n * kv_head);
    }
    // the V tensor is transposed: one row of cells per value
    return (size_t) v_n * ggml_row_size(type, kv_head);
}

// Writer and parser both take the data size from here, so this sum has to follow the layout the
// writer emits: for each layer the K bytes, then the V bytes. A change to one side without the
// other makes images be refused or trips the writer's assertion.
size_t kv_data_bytes(const llama_context & ctx, uint32_t kv_head) {
    if (kv_head == 0) {
        return 0;
    }
    size_t total = 0;
    for (size_t il = 0; il < ctx.kv_self.k_l.size(); ++il) {
        total += k_bytes(ctx, il, kv_head) + v_bytes(ctx, il, kv_head);
    }
    return total;
}

// A parsed image: pointers into the caller's bytes, checked against this
// context before anything is applied.
struct state_image {
    // Held by value, because the generator is parsed from text into a trial copy; the context's
    // own generator changes only once the whole image is accepted.
    std::mt19937 rng;
    uint64_t n_outputs           = 0;
    // Row j of the outputs came from batch position output_pos[j]. The bytes may start at any
    // address, so they stay a byte pointer and are read with memcpy, never through an int32_t
    // pointer.
    const uint8_t * output_pos   = nullptr;
    // Counted in floats, not bytes, as is embd_size.
    uint64_t logits_size         = 0;
    const uint8_t * logits       = nullptr;
    uint64_t embd_size           = 0;
    const uint8_t * embd         = nullptr;
    uint32_t kv_head             = 0;
    // Only compared with this cache's size for a log message; a different value does not refuse
    // the image.
    uint32_t kv_size             = 0;
    const uint8_t * kv_data      = nullptr;
    std::vector<llama_kv_cell> cells; // kv_head of them
};

// Reads the fields in the order llama_state_get_data_internal writes them and raises at the first
// one that does not fit. The context is const here, so a refusal at any point leaves it as it was.
// The returned pointers are valid only as long as the caller's image bytes are.
state_image parse_image(const llama_context & ctx, llama_data_reader & in) {
    const llama_kv_cache & kv = ctx.kv_self;
    state_image img;

    const uint64_t rng_size = in.read<uint64_t>("the generator size");
    // Tested before the text is taken and copied into a string, so a wild size cannot cause a
    // large allocation.
    if (rng_size > LLAMA_MAX_RNG_STATE) {
        throw std::runtime_error(llama_format_string("generator text of %llu bytes (at most %zu)",
                                                     (unsigned long long) rng_size, LLAMA_MAX_RNG_STATE));
    }
    const uint8_t * rng_text = in.take((size_t) rng_size, "the generator text");
    {
        std::istringstream rng_ss(std::string((const char *) rng_text, (size_t) rng_size));
        rng_ss >> img.rng;
        // The stream sets its fail flag when the text is not a complete generator state; without
        // this test a half-read generator would be accepted.
        if (rng_ss.fail()) {
            throw std::runtime_error("the generator text does not parse");
        }
    }

    img.n_outputs = in.read<uint64_t>("the output count");
    // This limit comes first because the capacity computed below and the later reservation both
    // depend on the row count.
    if (img.n_outputs > ctx.cparams.n_batch) {
        throw std::runtime_error(llama_format_string("%llu output rows, more than the batch size %u",
                                                     (unsigned long long) img.n_outputs, ctx.cparams.n_batch));
    }
    img.output_pos = in.take_items(img.n_outputs, sizeof(int32_t), "the output positions");
    for (uint64_t j = 0; j < img.n_outputs; ++j) {
        int32_t id;
        memcpy(&id, img.output_pos + j * sizeof(int32_t), sizeof(id));
        // The cast folds both bounds into one comparison: -1 becomes 4294967295 and is refused
        // like any position at or past n_batch. The apply step uses these values as indices into
        // output_ids.
        if ((uint32_t) id >= ctx.cparams.n_batch) {
            throw std::runtime_error(llama_format_string("output row %llu comes from batch position %d, outside [0, %u)",
                                                         (unsigned long long) j, id, ctx.cparams.n_batch));
        }
    }
    const llama_output_sizes room = llama_output_capacity(ctx, (size_t) img.n_outputs);

    img.logits_size = in.read<uint64_t>("the logits size");
    // The apply step copies this many floats into the context's buffer, so the count is held to
    // the room that n_outputs rows get. The embeddings below follow the same rule.
    if (img.logits_size > room.logits_size) {
        throw std::runtime_error(llama_format_string("%llu logits, more than the %zu this context holds",
                                                     (unsigned long long) img.logits_size, room.logits_size));
    }
    img.logits = in.take_items(img.logits_size, sizeof(float), "the logits");

    img.embd_size = in.read<uint64_t>("the embeddings size");
    if (img.embd_size > room.embd_size) {
        throw std::runtime_error(llama_format_string("%llu embedding values, more than the %zu this context holds",
                                                     (unsigned long long) img.embd_size, room.embd_size));
    }
    img.embd = in.take_items(img.embd_size, sizeof(float), "the embeddings");

    // This size comes before the cell count it depends on, so it can be judged only after kv_head
    // has been read and bounded.
    const uint64_t kv_buf_size = in.read<uint64_t>("the cache data size");
    img.kv_head                = in.read<uint32_t>("the cache cell count");
    img.kv_size                = in.read<uint32_t>("the cache size");
    (void) in.read<uint32_t>("the used cell count"); // recounted from the cells
    // A smaller cache can take an image from a larger one as long as the saved cells fit: 100
    // cells saved from a cache of 4096 load into one of 512, while 600 do not.
    if (img.kv_head > kv.size) {
        throw std::runtime_error(
            llama_format_string("%u cells saved, more than the %u of this cache", img.kv_head, kv.size));
    }
    // the image does not record layer count, types or widths: its data must
    // have exactly the size this cache gives that many cells
    const size_t expected = kv_data_bytes(ctx, img.kv_head);
    if (kv_buf_size != expected) {
        throw std::runtime_error(llama_format_string(
            "%llu bytes of cache data for %u cells, where this context's cache takes %zu (another model, cache "
            "type or layout)",
            (unsigned long long) kv_buf_size, img.kv_head, expected));
    }
    img.kv_data = in.take((size_t) kv_buf_size, "the cache data");

    // kv_head is at most kv.size by now, which bounds this allocation.
    img.cells.resize(img.kv_head);
    for (uint32_t i = 0; i < img.kv_head; ++i) {
        llama_kv_cell & cell = img.cells[i];
        const llama_pos pos  = in.read<int32_t>("a cell position");
        const uint64_t n_seq = in.read<uint64_t>("a cell's sequence count");
        // The sequence count is checked against the bytes left before the loop relies on it, so a
        // huge count raises here instead of running on.
        const uint8_t * ids  = in.take_items(n_seq, sizeof(int32_t), "a cell's sequences");
        for (uint64_t k = 0; k < n_seq; ++k) {
            llama_seq_id id;
            memcpy(&id, ids + k * sizeof(int32_t), sizeof(id));
            // Negative ids are refused for both kinds of cache. A recurrent cache also needs ids
            // below its cell count: with 4 cells, 0 to 3 pass and 4 is refused.
            if (id < 0 || (kv.recurrent && (uint32_t) id >= kv.size)) {
                throw std::runtime_error(llama_format_string("cell %u holds sequence %d", i, id));
            }
            cell.seq_id.insert(id);
        }
        // An occupied cell needs a real position, since a negative one marks a free cell.
        if (!cell.seq_id.empty() && pos < 0) {
            throw std::runtime_error(llama_format_string("cell %u holds sequences at position %d", i, pos));
        }
        // a cell without sequences is free, whatever position it carried
        cell.pos = cell.seq_id.empty() ? -1 : pos;
    }
    return img;
}

// Writes the tensor data, then rebuilds the cell table. It does no checks of its own: the data
// size, cell count and ids must have passed parse_image for a cache of this shape.
void apply_cache(llama_context & ctx, const state_image & img) {
    llama_kv_cache & kv = ctx.kv_self;
    if (img.kv_head > 0) {
        // The cursor moves through the data in the writer's order, K before V in each layer;
        // skipping or swapping a step would shift everything after it.
        const uint8_t * p = img.kv_data;
        for (size_t il = 0; il < kv.k_l.size(); ++il) {
            const size_t k_size = k_bytes(ctx, il, img.kv_head);
            ggml_backend_tensor_set(kv.k_l[il], p, 0, k_size);
            p += k_size;
            struct ggml_tensor * v = kv.v_l[il];
            if (kv.recurrent) {
                const size_t v_size = v_bytes(ctx, il, img.kv_head);
                ggml_backend_tensor_set(v, p, 0, v_size);
                p += v_size;
            } else {
                // Rows are packed in the image but spaced by the full cache size in the tensor.
                // With 16-bit floats, 100 saved cells and a cache of 512, row 3 is read at byte
                // 600 of the V data and stored at byte 3072. This is what lets caches of different
                // sizes exchange images.
                const size_t row_saved = ggml_row_size(v->type, img.kv_head);
                const size_t row_full  = ggml_row_size(v->type, kv.size);
                for (uint32_t r = 0; r < v_values(ctx.model.hparams); ++r) {
                    ggml_backend_tensor_set(v, p, r * row_full, row_saved);
                    p += row_saved;
                }
            }
        }
    }

    // Must come before the loop, which would otherwise have its restored cells wiped. Cells from
    // kv_head on get no position or sequences below and rely on this to be empty.
    llama_kv_cache_clear(kv);
    uint32_t used = 0;
    for (uint32_t i = 0; i < kv.size; ++i) {
        llama_kv_cell & cell = kv.cells[i];
        if (i < img.kv_head) {
            cell.pos    = img.cells[i].pos;
            cell.seq_id = img.cells[i].seq_id;
        }
        // the saved keys are rotated for their positions already
        cell.delta = 0;
        // Each cell names itself as its source, so no copy between cells is pending.
        cell.src   = (int32_t) i;
        // The comparison adds 0 or 1, so the count reflects the cells really restored and not the
        // number stored in the image.
        used += cell.pos >= 0 && !cell.is_empty();
    }
    // Points just past the restored cells.
    kv.head      = img.kv_head;
    kv.used      = used;
    kv.has_shift = false;
    kv.do_copy   = false;
}

} // namespace

// With no shift pending the update is not run at all, so calling this again on a settled cache
// costs nothing.
void llama_state_settle_cache(llama_context & ctx) {
    // an image of unrotated keys would be restored as rotated ones
    if (ctx.kv_self.has_shift && llama_kv_cache_update_internal(ctx) != GGML_STATUS_SUCCESS) {
        throw std::runtime_error("the pending shift of the cache's keys could not be applied");
    }
}

// An upper bound, not the exact image size: it counts n_batch output rows and the full cache
// tensors, while the writer emits only the rows and cells in use. It must never fall short,
// because the buffer writer asserts on overrun.
size_t llama_state_get_size_internal(const llama_context & ctx) {
    const llama_cparams & cparams = ctx.cparams;
    const llama_hparams & hparams = ctx.model.hparams;
    const llama_kv_cache & kv     = ctx.kv_self;

    // Asked for zero rows, because only the flags telling which outputs the context keeps are used
    // here.
    const llama_output_sizes room = llama_output_capacity(ctx, 0);

    // a cell may hold more sequences than n_seq_max: the cell records are
    // bounded by what the cells hold, never below the planned count
    size_t n_seq_total = 0;
    for (const llama_kv_cell & cell : kv.cells) {
        n_seq_total += cell.seq_id.size();
    }
    // With 512 cells and n_seq_max 4 the plan is 2048 ids. If the cells together hold 3000, that
    // larger number is taken, at 4 bytes per id.
    const size_t n_seq_planned = (size_t) kv.size * cparams.n_seq_max;

    // Each product starts with a size_t factor, so the multiplications by n_batch and the widths
    // are done in size_t and not in 32 bits.
    return LLAMA_MAX_RNG_STATE + STATE_FIXED_FIELDS + sizeof(int32_t) * cparams.n_batch +
           (room.has_logits ? sizeof(float) * cparams.n_batch * hparams.n_vocab : 0) +
           (room.has_embd ? sizeof(float) * cparams.n_batch * hparams.n_embd : 0) + kv.total_size() +
           (size_t) kv.size * (sizeof(int32_t) + sizeof(uint64_t)) +
           sizeof(int32_t) * std::max(n_seq_total, n_seq_planned);
}

// Emits generator, outputs, cache header, cache data and cell records in that order, with each
// count ahead of its data. parse_image depends on exactly this sequence. A pending key shift has
// to be settled before the call.
void llama_state_get_data_internal(llama_context & ctx, llama_data_context & out) {
    const llama_hparams & hparams = ctx.model.hparams;
    const llama_kv_cache & kv     = ctx.kv_self;

    {
        std::ostringstream rng_ss;
        rng_ss << ctx.rng;
        const std::string rng_text = rng_ss.str();
        // Keeps the text within the limit the parser accepts and the size bound allows for.
        GGML_ASSERT(rng_text.size() <= LLAMA_MAX_RNG_STATE);
        out.write_value<uint64_t>(rng_text.size());
        out.write(rng_text.data(), rng_text.size());
    }

    {
        // Turns the map from batch position to row into one from row to batch position. For
        // output_ids {-1, 0, -1, 1} it gives output_pos {1, 3} and n_outputs 2.
        std::vector<int32_t> output_pos(ctx.output_size, 0);
        uint64_t n_outputs = 0;
        for (size_t i = 0; i < ctx.output_ids.size(); ++i) {
            const int32_t id = ctx.output_ids[i];
            if (id < 0) {
                continue;
            }
            // Guards the write into output_pos, which has just output_size entries.
            if ((size_t) id >= ctx.output_size) {
                throw std::runtime_error(llama_format_string("output row %d of batch position %zu is beyond the %zu "
                                                             "rows reserved", id, i, ctx.output_size));
            }
            output_pos[id] = (int32_t) i;
            n_outputs      = std::max(n_outputs, (uint64_t) id + 1);
        }
        out.write_value<uint64_t>(n_outputs);
        out.write(output_pos.data(), n_outputs * sizeof(int32_t));

        // Only the rows in use are saved. A context that keeps no logits has a size of 0, so a
        // zero count is written with no data after it; embeddings work the same way.
        const uint64_t logits_size = std::min((uint64_t) ctx.logits_size, n_outputs * hparams.n_vocab);
        out.write_value<uint64_t>(logits_size);
        out.write(ctx.logits, logits_size * sizeof(float));

        const uint64_t embd_size = std::min((uint64_t) ctx.embd_size, n_outputs * hparams.n_embd);
        out.write_value<uint64_t>(embd_size);
        out.write(ctx.embd, embd_size * sizeof(float));
    }

    // Cells at or above this count are left out, both from the tensor data and from the cell
    // records.
    const uint32_t kv_head     = llama_kv_cache_cell_max(kv);
    const uint64_t kv_buf_size = kv_data_bytes(ctx, kv_head);
    out.write_value<uint64_t>(kv_buf_size);
    out.write_value<uint32_t>(kv_head);
    out.write_value<uint32_t>(kv.size);
    out.write_value<uint32_t>(kv.used);

    if (kv_buf_size > 0) {
        const size_t before = out.get_size_written();
        // Tensor data may live in device memory, so each piece goes through this host buffer,
        // which is reused from layer to layer.
        std::vector<uint8_t> buf;
        for (size_t il = 0; il < kv.k_l.size(); ++il) {
            buf.resize(k_bytes(ctx, il, kv_head));
            ggml_backend_tensor_get(kv.k_l[il], buf.data(), 0, buf.size());
            out.write(buf.data(), buf.size());

            struct ggml_tensor * v = kv.v_l[il];
            if (kv.recurrent) {
                buf.resize(v_bytes(ctx, il, kv_head));
                ggml_backend_tensor_get(v, buf.data(), 0, buf.size());
                out.write(buf.data(), buf.size());
            } else {
                const size_t row_saved = ggml_row_size(v->type, kv_head);
                const size_t row_full  = ggml_row_size(v->type, kv.size);
                buf.resize(row_saved);
                for (uint32_t r = 0; r < v_values(hparams); ++r) {
                    // Reads only the saved start of each full row, the mirror image of the
                    // stepping in apply_cache.
                    ggml_backend_tensor_get(v, buf.data(), r * row_full, row_saved);
                    out.write(buf.data(), row_saved);
                }
            }
        }
        // Ties the loops above to kv_data_bytes: the size is already written, so a mismatch would
        // leave an image that cannot be parsed.
        GGML_ASSERT(out.get_size_written() - before == kv_buf_size);
    }

    for (uint32_t i = 0; i < kv_head; ++i) {
        const llama_kv_cell & cell = kv.cells[i];
        // A cell record takes 12 bytes plus 4 per sequence, so a cell shared by two sequences
        // takes 20.
        out.write_value<int32_t>(cell.pos);
        out.write_value<uint64_t>(cell.seq_id.size());
        for (const llama_seq_id id : cell.seq_id) {
            out.write_value<int32_t>(id);
        }
    }
}

size_t llama_state_set_data_internal(llama_context & ctx, const uint8_t * src, size_t size, bool exact) {
    llama_data_reader in(src, size);
    const state_image img = parse_image(ctx, in);
    // Callers that know the true length ask for exact. The buffer entries pass false, as their
    // length may be just an upper bound with unused bytes after the image.
    if (exact && in.remaining() != 0) {
        throw std::runtime_error(llama_format_string("%zu bytes after the state image", in.remaining()));
    }
    if (img.kv_size != ctx.kv_self.size) {
        llama_log_info("%s: state contains %d KV cells, was saved with kv_size=%d, but is loaded with kv_size=%d "
                       "(fine, but different)\n",
                       "llama_state_set_data", (int) img.kv_head, (int) img.kv_size, (int) ctx.kv_self.size);
    }

    // Everything is checked: from here on the image is applied. Only the
    // output buffer's allocation can still fail; the cache is then emptied
    // so that the context stays consistent.
    if (llama_output_reserve(ctx, (size_t) img.n_outputs) < img.n_outputs) {
        llama_kv_cache_clear(ctx.kv_self);
        throw std::runtime_error("the output buffer could not be allocated");
    }
    ctx.rng = img.rng;
    for (uint64_t j = 0; j < img.n_outputs; ++j) {
        int32_t id;
        memcpy(&id, img.output_pos + j * sizeof(int32_t), sizeof(id));
        // Rebuilds the map from batch position to row: saved positions {1, 3} set output_ids[1] to
        // 0 and output_ids[3] to 1.
        ctx.output_ids[id] = (int32_t) j;
    }
    ctx.n_outputs = (int32_t) img.n_outputs;
    // Skipped for a zero count, when the context may have no logits buffer to copy into.
    if (img.logits_size > 0) {
        memcpy(ctx.logits, img.logits, img.logits_size * sizeof(float));
    }
    if (img.embd_size > 0) {
        memcpy(ctx.embd, img.embd, img.embd_size * sizeof(float));
    }
    apply_cache(ctx, img);
    // The number of bytes the image took, which can be less than size when exact is false.
    return in.pos;
}

} // namespace LLAMA_NS

using namespace LLAMA_NS;

size_t llama_state_get_size(struct llama_context * ctx) {
    return llama_state_get_size_internal(*ctx);
}

size_t llama_get_state_size(struct llama_context * ctx) {
    return llama_state_get_size(ctx);
}

size_t llama_state_get_data(struct llama_context * ctx, uint8_t * dst) {
    try {
        // Settling comes first, so that the keys written below are already rotated for their
        // positions.
        llama_state_settle_cache(*ctx);
        // dst carries no length of its own: it must have room for what llama_state_get_size
        // reports, which is taken as the capacity here.
        llama_data_buffer_context out(dst, llama_state_get_size_internal(*ctx));
        llama_state_get_data_internal(*ctx, out);
        return out.get_size_written();
    } catch (const std::exception & e) {
        // Exceptions must not cross the C interface, so a failure becomes a logged message and a
        // return of 0.
        llama_log_error("%s: %s\n", __func__, e.what());
        return 0;
    }
}

size_t llama_copy_state_data(struct llama_context * ctx, uint8_t * dst) {
    return llama_state_get_data(ctx, dst);
}

size_t llama_state_set_data_sized(struct llama_context * ctx, const uint8_t * src, size_t size) {
    try {
        return llama_state_set_data_internal(*ctx, src, size, false);
    } catch (const std::exception & e) {
        llama_log_error("%s: state image refused: %s\n", "llama_state_set_data", e.what());
        return 0;
    }
}

size_t llama_state_set_data(struct llama_context * ctx, const uint8_t * src) {
    // The caller gives no length, so this context's own size bound stands in for it; an image that
    // runs past that bound is refused.
    return llama_state_set_data_sized(ctx, src, llama_state_get_size_internal(*ctx));
}

size_t llama_set_state_data(struct llama_context * ctx, const uint8_t * src) {
    return llama_state_set_data(ctx, src);
}
