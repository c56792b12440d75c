// Key-value cache bookkeeping: the cells, the slot search of a micro-batch,
// the sequence operations and the diagnostic view. The tensor work these
// imply (shifts, copies, compaction) runs at the next cache update.

#include "llama-kv-cache.h"

#include "ggml-cuda.h"
#include "llama-model.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>

// The contexts hold only tensor descriptors, because they are created with no_alloc. The tensor
// data lives in the backend buffers, so both lists have to be released.
llama_kv_cache::~llama_kv_cache() {
    for (struct ggml_context * ctx : ctxs) {
        ggml_free(ctx);
    }
    for (ggml_backend_buffer_t buf : bufs) {
        ggml_backend_buffer_free(buf);
    }
}

size_t llama_kv_cache::total_size() const {
    size_t size = 0;
    for (ggml_backend_buffer_t buf : bufs) {
        size += ggml_backend_buffer_get_size(buf);
    }
    return size;
}

namespace LLAMA_NS {

// Fills the cells first, then creates one descriptor context per buffer type, the K and V tensors
// of each layer, and last the buffers behind them. Each context and buffer is handed to the cache
// as soon as it exists, so after a false return the destructor still releases what was created.
bool llama_kv_cache_init(llama_kv_cache & cache, const llama_model & model, enum ggml_type type_k,
                         enum ggml_type type_v, uint32_t kv_size, bool offload) {
    const llama_hparams & hparams = model.hparams;

    // A row is the attention width plus the recurrent state width. The asserts below require the
    // part that does not belong to the cache's kind to be zero.
    const uint32_t n_embd_k_gqa = hparams.n_embd_k_gqa() + hparams.n_embd_k_s();
    const uint32_t n_embd_v_gqa = hparams.n_embd_v_gqa() + hparams.n_embd_v_s();
    const int64_t n_layer       = hparams.n_layer;

    cache.has_shift = false;
    cache.recurrent = model.arch == LLM_ARCH_MAMBA;

    GGML_ASSERT(!cache.recurrent || n_embd_k_gqa == hparams.n_embd_k_s());
    GGML_ASSERT(!cache.recurrent || n_embd_v_gqa == hparams.n_embd_v_s());
    GGML_ASSERT(cache.recurrent || n_embd_k_gqa == hparams.n_embd_k_gqa());
    GGML_ASSERT(cache.recurrent || n_embd_v_gqa == hparams.n_embd_v_gqa());

    cache.head   = 0;
    cache.size   = kv_size;
    cache.used   = 0;
    cache.type_k = type_k;
    cache.type_v = type_v;

    // Clearing before the resize makes every cell a freshly constructed one, even if the cache
    // held cells before.
    cache.cells.clear();
    cache.cells.resize(kv_size);
    if (cache.recurrent) {
        // each cell starts as its own copy source
        for (uint32_t i = 0; i < cache.size; ++i) {
            cache.cells[i].src = (int32_t) i;
        }
    }

    // one context per buffer type, counting the layers it holds
    std::map<ggml_backend_buffer_type_t, int> buft_layer_count;
    if (offload) {
        // With offloading, the K and V tensors of a layer go into that layer's own buffer type.
        // Otherwise all layers share one host type, with the plain CPU type as the fallback when
        // no CUDA host type is available.
        for (int64_t i = 0; i < n_layer; ++i) {
            buft_layer_count[model.layer_bufts[i].plain_buft]++;
        }
    } else {
        ggml_backend_buffer_type_t host = ggml_backend_cuda_host_buffer_type();
        buft_layer_count[host != nullptr ? host : ggml_backend_cpu_buffer_type()] = (int) n_layer;
    }

    std::map<ggml_backend_buffer_type_t, struct ggml_context *> ctx_map;
    for (const auto & [buft, count] : buft_layer_count) {
        struct ggml_init_params params = {
            /*.mem_size   =*/ 2u * (size_t) count * ggml_tensor_overhead(),
            /*.mem_buffer =*/ nullptr,
            /*.no_alloc   =*/ true,
        };
        struct ggml_context * ctx = ggml_init(params);
        if (ctx == nullptr) {
            llama_log_error("%s: failed to allocate context for kv cache\n", __func__);
            return false;
        }
        ctx_map[buft] = ctx;
        cache.ctxs.push_back(ctx);
    }

    cache.k_l.reserve(n_layer);
    cache.v_l.reserve(n_layer);
    for (int64_t i = 0; i < n_layer; ++i) {
        struct ggml_context * ctx =
            offload ? ctx_map.at(model.layer_bufts[i].plain_buft) : cache.ctxs.front();
        // The tensors are flat, and the graphs lay views over them. The K values of cell i start
        // at element i * n_embd_k_gqa, while V is stored transposed: build_defrag steps by
        // kv_self.size between components and by one element between cells.
        struct ggml_tensor * k = ggml_new_tensor_1d(ctx, type_k, (int64_t) n_embd_k_gqa * kv_size);
        struct ggml_tensor * v = ggml_new_tensor_1d(ctx, type_v, (int64_t) n_embd_v_gqa * kv_size);
        ggml_format_name(k, "cache_k_l%d", (int) i);
        ggml_format_name(v, "cache_v_l%d", (int) i);
        cache.k_l.push_back(k);
        cache.v_l.push_back(v);
    }

    for (const auto & [buft, ctx] : ctx_map) {
        // One call places all tensors of a context in one buffer, so it has to come after the loop
        // that creates them.
        ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors_from_buft(ctx, buft);
        if (buf == nullptr) {
            llama_log_error("%s: failed to allocate buffer for kv cache\n", __func__);
            return false;
        }
        // Zeroing gives rows that no batch has written yet a defined content.
        ggml_backend_buffer_clear(buf, 0);
        llama_log_info("%s: %10s KV buffer size = %8.2f MiB\n", __func__, ggml_backend_buffer_name(buf),
                       (double) ggml_backend_buffer_get_size(buf) / 1024.0 / 1024.0);
        cache.bufs.push_back(buf);
    }
    return true;
}

// Claims cells for a micro-batch and leaves cache.head at the first of them. The plain cache needs
// n_tokens free cells side by side, while a recurrent cache has one cell per sequence, and head
// and n then span the cells touched. When the plain search returns false, no cell has been filled,
// though head may have moved.
bool llama_kv_cache_find_slot(llama_kv_cache & cache, const struct llama_batch & batch) {
    const uint32_t n_tokens = (uint32_t) batch.n_tokens;

    if (cache.recurrent) {
        // sequence ids are cell indices
        llama_seq_id min = (llama_seq_id) cache.size - 1;
        // The bounds start inverted, min at the last cell and max at the first, so the sequence
        // ids seen pull them to the real range.
        llama_seq_id max = 0;
        for (uint32_t i = 0; i < n_tokens; ++i) {
            for (int32_t j = 0; j < batch.n_seq_id[i]; ++j) {
                const llama_seq_id seq_id = batch.seq_id[i][j];
                // The unsigned cast turns a negative id into a huge value, so this one test
                // rejects both ends.
                if ((uint32_t) seq_id >= cache.size) {
                    llama_log_error("%s: seq_id=%d >= kv_size=%d Try using a bigger --parallel value\n", __func__,
                                    seq_id, (int) cache.size);
                    return false;
                }
                max = std::max(max, seq_id);
                min = std::min(min, seq_id);

                llama_kv_cell & cell = cache.cells[seq_id];
                // A gap only earns a warning, and the new position is stored all the same. A free
                // cell has position -1, so a new sequence is expected to start at 0.
                if (batch.pos[i] != cell.pos + 1) {
                    llama_log_warn("%s: non-consecutive token position %d after %d for sequence %d\n", __func__,
                                   batch.pos[i], cell.pos, seq_id);
                }
                // The cell counts as used once, when its first token arrives. Later tokens of the
                // sequence only advance its position.
                if (cell.pos < 0 && batch.pos[i] >= 0) {
                    cache.used++;
                }
                cell.pos = batch.pos[i];
            }
        }
        cache.head = (uint32_t) min;
        // The span includes untouched cells in between: sequences 2 and 5 give head 2 and n 4.
        cache.n    = (uint32_t) (max - min + 1);
        return max >= min;
    }

    // Besides reporting the error, this keeps the search below finite: a batch larger than the
    // cache would fail the fit test at head 0 again and again.
    if (n_tokens > cache.size) {
        llama_log_error("%s: n_tokens=%d > n_ctx=%d\n", __func__, (int) n_tokens, (int) cache.size);
        return false;
    }

    uint32_t n_tested = 0;
    while (true) {
        // A slot may not wrap around the end. With size 8, head 6 and 3 tokens, 9 exceeds 8, so
        // the 2 tail cells count as tested and the search goes on from cell 0.
        if (cache.head + n_tokens > cache.size) {
            n_tested += cache.size - cache.head;
            cache.head = 0;
            continue;
        }
        bool found = true;
        for (uint32_t i = 0; i < n_tokens; i++) {
            if (cache.cells[cache.head + i].pos >= 0) {
                found = false;
                // Every start up to the occupied cell would include it, so the search resumes just
                // behind it. From head 0 with cell 2 occupied, head becomes 3 and n_tested grows
                // by 3.
                cache.head += i + 1;
                n_tested += i + 1;
                break;
            }
        }
        if (found) {
            break;
        }
        // Once as many cells as the cache holds have been passed over without a fit, the search
        // gives up.
        if (n_tested >= cache.size) {
            return false;
        }
    }

    for (uint32_t i = 0; i < n_tokens; i++) {
        llama_kv_cell & cell = cache.cells[cache.head + i];
        cell.pos = batch.pos[i];
        for (int32_t j = 0; j < batch.n_seq_id[i]; j++) {
            // A token that belongs to several sequences still takes one cell, which then carries
            // all their ids.
            cell.seq_id.insert(batch.seq_id[i][j]);
        }
    }
    // The search accepted only cells with a negative position, so each token adds exactly one used
    // cell.
    cache.used += n_tokens;
    return true;
}

// Returns one past the last occupied cell, or 0 for an empty cache: with cells 0, 1 and 5 occupied
// the result is 6. The defrag plan takes this as the range to compact.
uint32_t llama_kv_cache_cell_max(const llama_kv_cache & cache) {
    for (uint32_t i = cache.size; i > 0; --i) {
        const llama_kv_cell & cell = cache.cells[i - 1];
        if (cell.pos >= 0 && !cell.is_empty()) {
            return i;
        }
    }
    return 0;
}

// Resets the records only. The tensor rows keep their old values, and a cell counts as free
// through its position of -1 and its empty sequence set.
void llama_kv_cache_clear(llama_kv_cache & cache) {
    for (llama_kv_cell & cell : cache.cells) {
        cell.pos = -1;
        cell.seq_id.clear();
    }
    cache.head = 0;
    cache.used = 0;
}

namespace {

// A negative bound leaves that side open, so (-1, -1) becomes 0 to INT_MAX. The callers treat p1
// as exclusive.
void resolve_range(llama_pos & p0, llama_pos & p1) {
    if (p0 < 0) {
        p0 = 0;
    }
    if (p1 < 0) {
        p1 = INT_MAX;
    }
}

// Frees a cell that lost its last sequence; remembers the first freed one.
void free_cell(llama_kv_cache & cache, uint32_t i, uint32_t & new_head) {
    llama_kv_cell & cell = cache.cells[i];
    // The test keeps a cell that was already free from lowering the used count a second time.
    if (cell.pos >= 0) {
        cache.used--;
    }
    cell.pos = -1;
    // cache.size stands for "none freed yet", so callers must start new_head at that value. They
    // scan upwards, which makes the first hit the lowest index.
    if (new_head == cache.size) {
        new_head = i;
    }
}

} // namespace

// A negative seq_id removes the range from all sequences. False is returned only for a recurrent
// cache, when the request would split a state or names a sequence beyond the cells.
bool llama_kv_cache_seq_rm(llama_kv_cache & cache, llama_seq_id seq_id, llama_pos p0, llama_pos p1) {
    resolve_range(p0, p1);

    // a recurrent state cannot be cut part-way
    if (cache.recurrent) {
        if (seq_id >= (int64_t) cache.size) {
            return false;
        }
        if (seq_id >= 0) {
            const llama_kv_cell & cell = cache.cells[seq_id];
            // With the state at position 9, a p0 of 5 or a p1 of 5 would cut it and is refused.
            // The range 0 to 10 removes it whole, and a p0 of 10 leaves it untouched.
            if ((0 < p0 && p0 <= cell.pos) || (0 < p1 && p1 <= cell.pos)) {
                return false;
            }
        } else if (p0 != p1 && (p0 != 0 || p1 != INT_MAX)) {
            return false;
        }
    }

    uint32_t new_head = cache.size;
    for (uint32_t i = 0; i < cache.size; ++i) {
        llama_kv_cell & cell = cache.cells[i];
        // p0 is at least 0 by now, so free cells at position -1 are skipped here as well.
        if (cell.pos < p0 || cell.pos >= p1) {
            continue;
        }
        if (seq_id < 0) {
            cell.seq_id.clear();
        } else if (cell.has_seq_id(seq_id)) {
            cell.seq_id.erase(seq_id);
        } else {
            continue;
        }
        // A cell shared with another sequence only loses this id and stays occupied.
        if (cell.is_empty()) {
            free_cell(cache, i, new_head);
        }
    }
    // Head only moves back. A hole behind it would be missed at first, while one ahead is reached
    // by the forward search anyway.
    if (new_head != cache.size && new_head < cache.head) {
        cache.head = new_head;
    }
    return true;
}

// In the plain cache no tensor data is copied: the matching cells just gain the second id. A
// recurrent cache ignores the range and queues a copy of the whole state, which runs at the next
// cache update.
void llama_kv_cache_seq_cp(llama_kv_cache & cache, llama_seq_id seq_id_src, llama_seq_id seq_id_dst, llama_pos p0,
                           llama_pos p1) {
    resolve_range(p0, p1);
    if (seq_id_src == seq_id_dst) {
        return;
    }

    if (cache.recurrent) {
        // sequence ids are cell indices
        if ((uint32_t) seq_id_src < cache.size) {
            // follow the copy chain to the state that will really be there
            seq_id_src = cache.cells[seq_id_src].src;
        }
        if ((uint32_t) seq_id_src >= cache.size || (uint32_t) seq_id_dst >= cache.size) {
            llama_log_warn("%s: state copy from sequence %d to %d outside the %u cells ignored\n", __func__,
                           seq_id_src, seq_id_dst, cache.size);
            return;
        }
        llama_kv_cell & src = cache.cells[seq_id_src];
        llama_kv_cell & dst = cache.cells[seq_id_dst];
        dst.src = seq_id_src;
        // The target mirrors the source: copying from a cell that no longer carries its own
        // sequence also takes the target's id away.
        if (src.has_seq_id(seq_id_src)) {
            dst.seq_id.insert(seq_id_dst);
        } else {
            dst.seq_id.erase(seq_id_dst);
        }
        cache.do_copy = true;
        dst.pos       = src.pos;
        return;
    }

    cache.head = 0;
    for (llama_kv_cell & cell : cache.cells) {
        if (cell.has_seq_id(seq_id_src) && cell.pos >= p0 && cell.pos < p1) {
            cell.seq_id.insert(seq_id_dst);
        }
    }
}

void llama_kv_cache_seq_keep(llama_kv_cache & cache, llama_seq_id seq_id) {
    uint32_t new_head = cache.size;
    for (uint32_t i = 0; i < cache.size; ++i) {
        llama_kv_cell & cell = cache.cells[i];
        if (!cell.has_seq_id(seq_id)) {
            // free_cell leaves the sequence set alone, hence the clear after it. Cells that were
            // already free pass through here too, without changing the used count, and may become
            // the new head.
            free_cell(cache, i, new_head);
            cell.seq_id.clear();
        } else {
            // Emptying the set first drops the other sequences that shared the cell.
            cell.seq_id.clear();
            cell.seq_id.insert(seq_id);
        }
    }
    if (new_head != cache.size && new_head < cache.head) {
        cache.head = new_head;
    }
}

// Moves the positions in the range and adds the change to each cell's delta, so several calls end
// in one rotation. A cell at 10 shifted by -4 and then by 1 stands at 7 with delta -3. The
// position belongs to the cell, so other sequences sharing it move as well.
void llama_kv_cache_seq_add(llama_kv_cache & cache, llama_seq_id seq_id, llama_pos p0, llama_pos p1,
                            llama_pos delta) {
    resolve_range(p0, p1);
    if (delta == 0) {
        return;
    }

    if (cache.recurrent) {
        // A recurrent cache has one position per sequence to adjust. No delta is recorded and no
        // shift is requested.
        if (0 <= seq_id && seq_id < (int64_t) cache.size) {
            llama_kv_cell & cell = cache.cells[seq_id];
            if (cell.has_seq_id(seq_id) && p0 <= cell.pos && cell.pos < p1) {
                cell.pos += delta;
            }
        }
        return;
    }

    uint32_t new_head = cache.size;
    for (uint32_t i = 0; i < cache.size; ++i) {
        llama_kv_cell & cell = cache.cells[i];
        if (!cell.has_seq_id(seq_id) || cell.pos < p0 || cell.pos >= p1) {
            continue;
        }
        cache.has_shift = true;
        cell.pos += delta;
        cell.delta += delta;
        // A cell pushed below zero is dropped for every sequence in it: position 2 shifted by -5
        // gives -3, and the cell is freed.
        if (cell.pos < 0) {
            if (!cell.is_empty()) {
                cache.used--;
            }
            cell.pos = -1;
            cell.seq_id.clear();
            if (new_head == cache.size) {
                new_head = i;
            }
        }
    }
    // a freed cell is the best place to look first; else start over
    cache.head = new_head != cache.size ? new_head : 0;
}

// Divides the positions in the range with integer division, so neighbours can merge: 6 and 7
// divided by 2 both become 3. d must not be zero.
void llama_kv_cache_seq_div(llama_kv_cache & cache, llama_seq_id seq_id, llama_pos p0, llama_pos p1, int d) {
    resolve_range(p0, p1);
    if (d == 1) {
        return;
    }

    if (cache.recurrent) {
        if (0 <= seq_id && seq_id < (int64_t) cache.size) {
            llama_kv_cell & cell = cache.cells[seq_id];
            if (cell.has_seq_id(seq_id) && p0 <= cell.pos && cell.pos < p1) {
                cell.pos /= d;
            }
        }
        return;
    }

    for (llama_kv_cell & cell : cache.cells) {
        if (cell.has_seq_id(seq_id) && cell.pos >= p0 && cell.pos < p1) {
            cache.has_shift = true;
            const llama_pos p_old = cell.pos;
            cell.pos /= d;
            // The delta takes the difference the division made, so the key rotation covers it like
            // any shift: 7 divided by 2 gives 3 and adds -4.
            cell.delta += cell.pos - p_old;
        }
    }
}

llama_pos llama_kv_cache_seq_pos_max(const llama_kv_cache & cache, llama_seq_id seq_id) {
    // Starting at 0 means a sequence without cells gives the same result as one whose only
    // position is 0.
    llama_pos result = 0;
    for (const llama_kv_cell & cell : cache.cells) {
        if (cell.has_seq_id(seq_id)) {
            result = std::max(result, cell.pos);
        }
    }
    return result;
}

int32_t llama_kv_cache_token_count(const llama_kv_cache & cache) {
    int32_t result = 0;
    for (const llama_kv_cell & cell : cache.cells) {
        // Each cell adds one per sequence it belongs to, and free cells add nothing.
        result += (int32_t) cell.seq_id.size();
    }
    return result;
}

void llama_kv_cache_view_update(const llama_kv_cache & cache, struct llama_kv_cache_view * view) {
    // The arrays grow when the cache has more cells than the view and are never shrunk. The null
    // test covers a new view and one that was freed.
    if (uint32_t(view->n_cells) < cache.size || view->cells == nullptr) {
        view->n_cells = (int32_t) cache.size;
        void * p = realloc(view->cells, sizeof(struct llama_kv_cache_view_cell) * view->n_cells);
        GGML_ASSERT(p != nullptr && "Failed to alloc kv_cache_view cells");
        view->cells = (struct llama_kv_cache_view_cell *) p;
        // Each cell owns n_seq_max consecutive ids: with 4 per cell, those of cell 10 start at
        // index 40.
        p = realloc(view->cells_sequences, sizeof(llama_seq_id) * view->n_seq_max * view->n_cells);
        GGML_ASSERT(p != nullptr && "Failed to alloc kv_cache_view cells sequences");
        view->cells_sequences = (llama_seq_id *) p;
    }

    int32_t used_cells  = 0;
    int32_t token_count = 0;
    int32_t curr_contig_idx = -1;
    uint32_t max_contig     = 0;
    int32_t max_contig_idx  = -1;

    struct llama_kv_cache_view_cell * c_curr = view->cells;
    llama_seq_id * cs_curr                    = view->cells_sequences;

    for (int32_t i = 0; i < (int32_t) cache.size; i++, c_curr++, cs_curr += view->n_seq_max) {
        const llama_kv_cell & cell = cache.cells[i];
        const size_t curr_size     = cell.seq_id.size();
        token_count += (int32_t) curr_size;
        c_curr->pos = cell.pos + cell.delta;

        if (curr_size > 0) {
            // An occupied cell ends the current free run: free cells 2 to 4 followed by an
            // occupied cell 5 give length 3 at index 2. The strict comparison keeps the earliest
            // of equally long runs.
            if (curr_contig_idx >= 0 && uint32_t(i - curr_contig_idx) > max_contig) {
                max_contig     = (uint32_t) (i - curr_contig_idx);
                max_contig_idx = curr_contig_idx;
            }
            curr_contig_idx = -1;
        } else if (curr_contig_idx < 0) {
            curr_contig_idx = i;
        }

        int seq_idx = 0;
        for (const llama_seq_id it : cell.seq_id) {
            // Ids beyond n_seq_max are left out of the list, though token_count has already
            // included them.
            if (seq_idx >= view->n_seq_max) {
                break;
            }
            cs_curr[seq_idx] = it;
            seq_idx++;
        }
        if (seq_idx != 0) {
            used_cells++;
        }
        // The remaining places are filled with -1, which also overwrites ids left from an earlier
        // update.
        for (; seq_idx < view->n_seq_max; seq_idx++) {
            cs_curr[seq_idx] = -1;
        }
    }
    // A free run that reaches the end of the cache has no occupied cell to close it, so it is
    // measured here.
    if (curr_contig_idx >= 0 && cache.size - (uint32_t) curr_contig_idx > max_contig) {
        max_contig_idx = curr_contig_idx;
        max_contig     = cache.size - (uint32_t) curr_contig_idx;
    }
    view->max_contiguous     = (int32_t) max_contig;
    view->max_contiguous_idx = max_contig_idx;
    view->token_count        = token_count;
    view->used_cells         = used_cells;
    // The recount doubles as a check on the running counter kept by the other operations. A
    // mismatch is only logged, and the view keeps the recounted value.
    if ((uint32_t) used_cells != cache.used) {
        llama_log_error("%s: used cells mismatch. kv_cache says %d but we calculated %d\n", __func__,
                        (int) cache.used, used_cells);
    }
}

} // namespace LLAMA_NS
