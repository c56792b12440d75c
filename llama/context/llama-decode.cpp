// llama_decode: a batch is checked whole, cut into micro-batches, each placed
// in the cache, built into a graph, given its inputs and computed; the rows
// asked for are copied into the output buffer.

#include "llama-decode.h"

#include "llama-graph.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace LLAMA_NS {

// Starts the graph and returns its status without waiting for the results, so a reader has to
// synchronize the scheduler first. Thread count and abort callback are set anew on each call
// because the CPU backend keeps them between runs; a run that is not abortable passes null to
// remove an earlier callback.
enum ggml_status llama_graph_compute(llama_context & lctx, struct ggml_cgraph * gf, int n_threads, bool abortable) {
    if (lctx.backend_cpu != nullptr) {
        ggml_backend_cpu_set_n_threads(lctx.backend_cpu, n_threads);
        ggml_backend_cpu_set_abort_callback(lctx.backend_cpu, abortable ? lctx.abort_callback : nullptr,
                                            abortable ? lctx.abort_callback_data : nullptr);
    }
    return ggml_backend_sched_graph_compute_async(lctx.sched, gf);
}

// Builds the graph for a full micro-batch at the far end of the context and has the scheduler
// reserve its buffers from it, without computing anything. With n_ctx 4096 and n_ubatch 512 that
// is 512 tokens after 3584 past ones. Returns false when the graph cannot be built or the
// reservation fails.
bool llama_reserve_worst_case(llama_context & lctx) {
    const uint32_t n_tokens = std::min(lctx.cparams.n_ctx, lctx.cparams.n_ubatch);
    const uint32_t n_past   = lctx.cparams.n_ctx - n_tokens;
    // only the counts matter, and that tokens rather than embeddings come in
    llama_token token = lctx.model.vocab.special_bos_id;
    // The batch claims n_tokens ids but points at one, so this batch may be used to build a graph
    // and must not reach set_inputs, which would read n_tokens ids.
    llama_batch batch = llama_batch_get_one(&token, (int32_t) n_tokens, (llama_pos) n_past, 0);
    struct ggml_cgraph * gf = llama_build_graph_for_batch(lctx, batch, true);
    if (gf == nullptr) {
        return false;
    }
    ggml_backend_sched_reset(lctx.sched);
    return ggml_backend_sched_reserve(lctx.sched, gf);
}

namespace {

// Refuses what the graphs cannot take before anything changes: the cache
// and the outputs stay as they were.
bool validate_batch(const llama_context & lctx, const llama_batch & batch) {
    const llama_cparams & cparams = lctx.cparams;
    const llama_hparams & hparams = lctx.model.hparams;
    const char * fn               = "llama_decode_internal";

    if (batch.n_tokens <= 0) {
        llama_log_error("%s: n_tokens == 0", fn);
        return false;
    }
    // The comparison is true when both pointers are null and when both are set, so one test
    // refuses both cases.
    if ((batch.token == nullptr) == (batch.embd == nullptr)) {
        llama_log_error("%s: a batch holds either token ids or embeddings\n", fn);
        return false;
    }
    if ((uint32_t) batch.n_tokens > cparams.n_batch) {
        llama_log_error("%s: %d tokens exceed n_batch = %u\n", fn, batch.n_tokens, cparams.n_batch);
        return false;
    }
    // Without causal attention a token may attend to later ones, so the batch cannot be cut and
    // has to fit one micro-batch.
    if (!cparams.causal_attn && (uint32_t) batch.n_tokens > cparams.n_ubatch) {
        llama_log_error("%s: non-causal attention requires n_ubatch >= n_tokens\n", fn);
        return false;
    }
    if (!hparams.causal_attn && cparams.causal_attn) {
        llama_log_error("%s: causal attention with embedding models is not supported\n", fn);
        return false;
    }
    // Ids select rows of the token embedding table, so one outside the vocabulary would read
    // beyond it.
    if (batch.token != nullptr) {
        const int32_t n_vocab = (int32_t) hparams.n_vocab;
        for (int32_t i = 0; i < batch.n_tokens; ++i) {
            if (batch.token[i] < 0 || batch.token[i] >= n_vocab) {
                llama_log_error("%s: token id %d at batch position %d is outside the vocabulary [0, %d)\n", fn,
                                batch.token[i], i, n_vocab);
                return false;
            }
        }
    }
    const bool pooling = cparams.pooling_type == LLAMA_POOLING_TYPE_MEAN ||
                         cparams.pooling_type == LLAMA_POOLING_TYPE_CLS;
    // a decoder's graph ends in token rows, never in sequence embeddings
    if (cparams.embeddings && pooling && hparams.causal_attn) {
        llama_log_error("%s: pooled embeddings need an encoder model; this one is causal\n", fn);
        return false;
    }
    // an encoder's only result is its embeddings
    if (!hparams.causal_attn && !cparams.embeddings) {
        llama_log_error("%s: an encoder model decodes only with embeddings enabled\n", fn);
        return false;
    }
    // Pooling takes effect for encoder models alone. Their batches also passed the non-causal
    // check above, so a pooled batch is always a single micro-batch.
    const bool pooled = pooling && !hparams.causal_attn;
    // a learned position table has a row for each trained position only
    if (lctx.model.pos_embd != nullptr && batch.pos != nullptr) {
        for (int32_t i = 0; i < batch.n_tokens; ++i) {
            if (batch.pos[i] < 0 || (uint32_t) batch.pos[i] >= hparams.n_ctx_train) {
                llama_log_error("%s: position %d at batch position %d is outside the learned positions [0, %u)\n",
                                fn, batch.pos[i], i, hparams.n_ctx_train);
                return false;
            }
        }
    }
    // the counts and the ids come together or not at all
    if ((batch.n_seq_id == nullptr) != (batch.seq_id == nullptr)) {
        llama_log_error("%s: a batch with sequence counts needs sequence ids, and the other way round\n", fn);
        return false;
    }
    for (int32_t i = 0; i < batch.n_tokens; ++i) {
        // Without the arrays each token belongs to one sequence, all_seq_id.
        const int32_t n_seq = batch.n_seq_id ? batch.n_seq_id[i] : 1;
        if (n_seq < 1) {
            llama_log_error("%s: the token at batch position %d has no sequence\n", fn, i);
            return false;
        }
        if (batch.seq_id != nullptr && batch.seq_id[i] == nullptr) {
            llama_log_error("%s: the sequence ids of batch position %d are missing\n", fn, i);
            return false;
        }
        for (int32_t j = 0; j < n_seq; ++j) {
            const llama_seq_id s = batch.seq_id ? batch.seq_id[i][j] : batch.all_seq_id;
            if (s < 0) {
                llama_log_error("%s: sequence id %d at batch position %d is negative\n", fn, s, i);
                return false;
            }
            // set_inputs uses the first sequence id as a row index into pooling inputs that have
            // n_tokens rows, so a batch of 4 tokens may use ids 0 to 3. Further ids of a token do
            // not index those inputs, hence j == 0.
            if (j == 0 && pooled && s >= batch.n_tokens) {
                llama_log_error("%s: seq_id cannot be larger than n_tokens with pooling\n", fn);
                return false;
            }
        }
    }
    // Generated positions run in equal steps, so the two ends bound them all; min and max allow
    // for a negative step. The 64-bit arithmetic keeps a large step from overflowing. Start 1000,
    // step 1 and 100 tokens end at 1099, which a table of 1024 positions refuses.
    if (lctx.model.pos_embd != nullptr && batch.pos == nullptr) {
        const int64_t first = batch.all_pos_0;
        const int64_t last  = batch.all_pos_0 + (int64_t) (batch.n_tokens - 1) * batch.all_pos_1;
        if (std::min(first, last) < 0 || std::max(first, last) >= (int64_t) hparams.n_ctx_train) {
            llama_log_error("%s: positions %lld to %lld are outside the learned positions [0, %u)\n", fn,
                            (long long) first, (long long) last, hparams.n_ctx_train);
            return false;
        }
    }
    // This walks the same cuts as the decode loop, because the size of a micro-batch selects its
    // thread count. 520 tokens with n_ubatch 512 give one of 512, run with n_threads_batch, and
    // one of 8, run with n_threads; both counts must then be set.
    for (int32_t cur = 0; cur < batch.n_tokens; cur += (int32_t) cparams.n_ubatch) {
        const int32_t n = std::min((int32_t) cparams.n_ubatch, batch.n_tokens - cur);
        if ((n < 32 ? cparams.n_threads : cparams.n_threads_batch) == 0) {
            llama_log_error("%s: the thread count for micro-batches of %d tokens is 0\n", fn, n);
            return false;
        }
    }
    return true;
}

// Fills the input tensors of a graph that is already allocated, since before that they have no
// memory. It also needs the cache window (head and n) from place_ubatch, n_outputs of this
// micro-batch, and the pos and seq_id arrays that ubatch_of has filled in. Token, embedding and
// position data go through the backend call, which also reaches device memory; the other inputs
// are written through their data pointer, so each is first asserted to be in host memory.
void set_inputs(llama_context & lctx, const llama_batch & batch) {
    const llama_hparams & hparams = lctx.model.hparams;
    const llama_cparams & cparams = lctx.cparams;
    const llama_kv_cache & kv_self = lctx.kv_self;

    const int64_t n_tokens = batch.n_tokens;

    if (batch.token) {
        ggml_backend_tensor_set(lctx.inp_tokens, batch.token, 0, n_tokens * ggml_element_size(lctx.inp_tokens));
    }
    if (batch.embd) {
        ggml_backend_tensor_set(lctx.inp_embd, batch.embd, 0, n_tokens * hparams.n_embd * sizeof(float));
    }
    if (batch.pos && lctx.inp_pos) {
        ggml_backend_tensor_set(lctx.inp_pos, batch.pos, 0, n_tokens * ggml_element_size(lctx.inp_pos));
    }

    // inp_out_ids lists the batch positions whose rows the graph keeps, so the last steps need not
    // run for the rest. Pooled encoder graphs are left out, as they need the rows of all tokens.
    if (hparams.causal_attn || cparams.pooling_type == LLAMA_POOLING_TYPE_NONE) {
        GGML_ASSERT(lctx.inp_out_ids && "every model that can must skip unused outputs");
        GGML_ASSERT(ggml_backend_buffer_is_host(lctx.inp_out_ids->buffer));
        auto * data = (int32_t *) lctx.inp_out_ids->data;
        if (lctx.n_outputs == n_tokens) {
            for (int i = 0; i < n_tokens; ++i) {
                data[i] = i;
            }
        } else if (batch.logits) {
            // Marks {0, 1, 0, 1} give the list {1, 3}. The count must match the one
            // ubatch_output_count took from the same marks, which sized the graph.
            int32_t n_outputs = 0;
            for (int i = 0; i < n_tokens; ++i) {
                if (batch.logits[i]) {
                    data[n_outputs++] = i;
                }
            }
            GGML_ASSERT(lctx.n_outputs == n_outputs);
        } else if (lctx.n_outputs == 1) {
            data[0] = (int32_t) n_tokens - 1;
        } else {
            GGML_ASSERT(lctx.n_outputs == 0);
        }
    }

    // The mask is added to the attention scores before the softmax: 0 leaves a score alone, minus
    // infinity brings its weight to zero.
    if (lctx.inp_KQ_mask) {
        GGML_ASSERT(ggml_backend_buffer_is_host(lctx.inp_KQ_mask->buffer));
        auto * data = (float *) lctx.inp_KQ_mask->data;
        const float neg_inf = -std::numeric_limits<float>::infinity();
        // One row per token and one column per cache cell. A cell is visible when it belongs to
        // the token's first sequence and lies at or before its position. The micro-batch was
        // placed before this runs, so its own tokens are among the cells.
        if (cparams.causal_attn) {
            const int64_t n_kv = kv_self.n;
            for (int j = 0; j < n_tokens; ++j) {
                const llama_pos pos       = batch.pos[j];
                const llama_seq_id seq_id = batch.seq_id[j][0];
                for (int i = 0; i < n_kv; ++i) {
                    const llama_kv_cell & cell = kv_self.cells[i];
                    data[j * n_kv + i] = cell.has_seq_id(seq_id) && cell.pos <= pos ? 0.0f : neg_inf;
                }
            }
        } else {
            // every token sees the tokens of its sequence in the batch
            const int64_t n_stride = hparams.causal_attn ? kv_self.n : n_tokens;
            // All entries start closed, including columns past n_tokens when the row is as wide as
            // the cache window. The loops then open the pairs where token i lists the first
            // sequence of token j.
            std::fill(data, data + ggml_nelements(lctx.inp_KQ_mask), neg_inf);
            for (int j = 0; j < n_tokens; ++j) {
                const llama_seq_id seq_id = batch.seq_id[j][0];
                for (int i = 0; i < n_tokens; ++i) {
                    for (int s = 0; s < batch.n_seq_id[i]; ++s) {
                        if (batch.seq_id[i][s] == seq_id) {
                            data[j * n_stride + i] = 0.0f;
                            break;
                        }
                    }
                }
            }
        }
    }

    if (hparams.need_kq_pos) {
        GGML_ASSERT(lctx.inp_KQ_pos);
        GGML_ASSERT(ggml_backend_buffer_is_host(lctx.inp_KQ_pos->buffer));
        auto * data = (float *) lctx.inp_KQ_pos->data;
        for (int i = 0; i < (int) kv_self.n; ++i) {
            data[i] = (float) kv_self.cells[i].pos;
        }
    }

    // The matrix has a row per sequence and a column per token, and multiplying by it averages
    // each sequence. Tokens of sequences 0, 0, 1 give the counts 2 and 1, then row 0 = {0.5, 0.5,
    // 0} and row 1 = {0, 0, 1}. A tensor the allocator gave no buffer is skipped.
    if (cparams.pooling_type == LLAMA_POOLING_TYPE_MEAN && lctx.inp_mean && lctx.inp_mean->buffer) {
        GGML_ASSERT(ggml_backend_buffer_is_host(lctx.inp_mean->buffer));
        auto * data = (float *) lctx.inp_mean->data;
        memset(data, 0, n_tokens * n_tokens * ggml_element_size(lctx.inp_mean));
        std::vector<uint64_t> sum(n_tokens, 0);
        for (int i = 0; i < n_tokens; ++i) {
            sum[batch.seq_id[i][0]] += 1;
        }
        for (int i = 0; i < n_tokens; ++i) {
            const llama_seq_id seq_id = batch.seq_id[i][0];
            data[seq_id * n_tokens + i] = 1.0f / (float) sum[seq_id];
        }
    }

    // For each sequence this stores the batch index of its token at position 0, whose row then
    // stands for the sequence. If several tokens of a sequence have position 0 the last one wins;
    // a sequence without one keeps index 0.
    if (cparams.pooling_type == LLAMA_POOLING_TYPE_CLS && lctx.inp_cls && lctx.inp_cls->buffer) {
        GGML_ASSERT(ggml_backend_buffer_is_host(lctx.inp_cls->buffer));
        auto * data = (uint32_t *) lctx.inp_cls->data;
        memset(data, 0, n_tokens * ggml_element_size(lctx.inp_cls));
        for (int i = 0; i < n_tokens; ++i) {
            if (batch.pos[i] == 0) {
                data[batch.seq_id[i][0]] = (uint32_t) i;
            }
        }
    }

    if (lctx.kv_self.recurrent && lctx.inp_s_mask != nullptr) {
        llama_kv_cache & cache = lctx.kv_self;
        const int64_t n_kv     = cache.n;
        const uint32_t head    = cache.head;

        // a cell that does not hold its own sequence yet starts from zero
        GGML_ASSERT(ggml_backend_buffer_is_host(lctx.inp_s_mask->buffer));
        auto * mask = (float *) lctx.inp_s_mask->data;
        for (int64_t i = 0; i < n_kv; ++i) {
            // In a recurrent cache the cell index is the sequence id, so cell head + i belongs to
            // sequence head + i.
            const llama_seq_id seq_id = (llama_seq_id) (head + i);
            llama_kv_cell & cell      = cache.cells[head + i];
            // The mask has to be read before the insert below. Afterwards the cell counts as
            // holding its own sequence, and a state that should start from zero would be carried
            // over.
            mask[i] = cell.has_seq_id(seq_id) ? 1.0f : 0.0f;
            if (cell.pos >= 0) {
                cell.seq_id.insert(seq_id);
            }
        }

        // per token: the cell it reads and updates, then the cells that
        // receive copies of the result
        GGML_ASSERT(ggml_backend_buffer_is_host(lctx.inp_s_seq->buffer));
        auto * seq = (int32_t *) lctx.inp_s_seq->data;
        for (int64_t j = 0; j < n_tokens; ++j) {
            const int32_t n_seq = batch.n_seq_id[j];
            GGML_ASSERT(0 < n_seq);
            for (int64_t i = 0; i < n_kv; ++i) {
                // Entries are relative to head, with -1 as filler. With head 2, n_kv 3 and the ids
                // {4, 2} the row is {2, 0, -1}: cell 4 is read and updated, and cell 2 receives a
                // copy.
                seq[j * n_kv + i] = i < n_seq ? batch.seq_id[j][i] - (int32_t) head : -1;
            }
        }
    }
}

// Undoes the cell placement of a micro-batch whose computation did not
// finish, so the cache keeps no rows that were never written.
void release_ubatch_cells(llama_kv_cache & kv_self, uint32_t head, const llama_batch & u_batch) {
    for (int32_t i = 0; i < u_batch.n_tokens && head + (uint32_t) i < kv_self.size; ++i) {
        llama_kv_cell & cell = kv_self.cells[head + i];
        if (cell.pos >= 0) {
            kv_self.used--;
        }
        cell.pos = -1;
        cell.seq_id.clear();
    }
}

// Queues the copy of a micro-batch's output rows behind the rows already
// written.
void copy_rows_async(llama_context & lctx, struct ggml_tensor * src, float * dst, int64_t width, int32_t n_prev,
                     int32_t n_new, uint32_t n_outputs, size_t dst_size) {
    ggml_backend_t backend = ggml_backend_sched_get_tensor_backend(lctx.sched, src);
    GGML_ASSERT(backend != nullptr);
    // Without new rows there is nothing to queue, and the bounds need no check.
    if (n_new == 0) {
        return;
    }
    GGML_ASSERT(n_prev + n_new <= (int32_t) n_outputs);
    GGML_ASSERT((n_prev + n_new) * width <= (int64_t) dst_size);
    ggml_backend_tensor_get_async(backend, src, dst + n_prev * width, 0, (size_t) n_new * width * sizeof(float));
}

// How many rows of output the whole batch asks for.
uint32_t batch_output_count(const llama_context & lctx, const llama_batch & batch_all) {
    const llama_cparams & cparams = lctx.cparams;
    const uint32_t n_tokens_all   = (uint32_t) batch_all.n_tokens;
    if (batch_all.logits) {
        uint32_t n_outputs = 0;
        for (uint32_t i = 0; i < n_tokens_all; ++i) {
            n_outputs += batch_all.logits[i] != 0;
        }
        return n_outputs;
    }
    if (lctx.logits_all || (cparams.embeddings && cparams.pooling_type != LLAMA_POOLING_TYPE_NONE)) {
        return n_tokens_all;
    }
    return 1;
}

// The output row of each batch position.
void map_output_ids(llama_context & lctx, const llama_batch & batch_all, uint32_t n_outputs) {
    if (batch_all.logits) {
        int32_t i_logits = 0;
        for (int32_t i = 0; i < batch_all.n_tokens; ++i) {
            if (batch_all.logits[i]) {
                lctx.output_ids[i] = i_logits++;
            }
        }
    } else {
        for (uint32_t i = 0; i < n_outputs; ++i) {
            lctx.output_ids[i] = (int32_t) i;
        }
    }
}

// The micro-batch of n_tokens positions from cur_token on; what the batch
// leaves out (positions, sequence ids) is filled in the context's scratch
// arrays.
llama_batch ubatch_of(llama_context & lctx, const llama_batch & batch_all, uint32_t cur_token, uint32_t n_tokens) {
    const int64_t n_embd = lctx.model.hparams.n_embd;
    llama_batch u_batch  = {
        /* .n_tokens   = */ (int32_t) n_tokens,
        /* .token      = */ batch_all.token ? batch_all.token + cur_token : nullptr,
        /* .embd       = */ batch_all.embd ? batch_all.embd + cur_token * n_embd : nullptr,
        /* .pos        = */ batch_all.pos ? batch_all.pos + cur_token : nullptr,
        /* .n_seq_id   = */ batch_all.n_seq_id ? batch_all.n_seq_id + cur_token : nullptr,
        /* .seq_id     = */ batch_all.seq_id ? batch_all.seq_id + cur_token : nullptr,
        /* .logits     = */ batch_all.logits ? batch_all.logits + cur_token : nullptr,
        /* .all_pos_0  = */ batch_all.all_pos_0 + (llama_pos) cur_token * batch_all.all_pos_1,
        /* .all_pos_1  = */ batch_all.all_pos_1,
        /* .all_seq_id = */ batch_all.all_seq_id,
    };
    if (u_batch.pos == nullptr) {
        std::vector<llama_pos> & pos = lctx.ubatch_pos;
        pos.resize(n_tokens);
        for (uint32_t i = 0; i < n_tokens; i++) {
            pos[i] = u_batch.all_pos_0 + (llama_pos) i * u_batch.all_pos_1;
        }
        u_batch.pos = pos.data();
    }
    // validate_batch made sure that n_seq_id is missing exactly when seq_id is, so testing one is
    // enough.
    if (u_batch.seq_id == nullptr) {
        std::vector<int32_t> & n_seq_id          = lctx.ubatch_n_seq_id;
        std::vector<llama_seq_id> & seq_id       = lctx.ubatch_seq_id;
        std::vector<llama_seq_id *> & seq_id_arr = lctx.ubatch_seq_id_arr;
        n_seq_id.resize(n_tokens);
        seq_id.resize(n_tokens);
        // All three arrays get their final size before the loop, because seq_id_arr stores
        // addresses of seq_id elements and a later resize could move them.
        seq_id_arr.resize(n_tokens);
        for (uint32_t i = 0; i < n_tokens; i++) {
            n_seq_id[i]   = 1;
            seq_id[i]     = u_batch.all_seq_id;
            seq_id_arr[i] = &seq_id[i];
        }
        u_batch.n_seq_id = n_seq_id.data();
        u_batch.seq_id   = seq_id_arr.data();
    }
    return u_batch;
}

// The rows a micro-batch outputs: those it marks, all of them when the
// whole batch outputs every row, else the last row of the last micro-batch.
int32_t ubatch_output_count(const llama_batch & u_batch, uint32_t cur_token, uint32_t n_tokens_all,
                            uint32_t n_outputs) {
    const uint32_t n_tokens = (uint32_t) u_batch.n_tokens;
    if (u_batch.logits) {
        int32_t n_outputs_new = 0;
        for (uint32_t i = 0; i < n_tokens; i++) {
            n_outputs_new += u_batch.logits[i] != 0;
        }
        return n_outputs_new;
    }
    if (n_outputs == n_tokens_all) {
        return (int32_t) n_tokens;
    }
    return cur_token + n_tokens >= n_tokens_all ? 1 : 0;
}

// Where a micro-batch was placed in the cache, and how to take it out again:
// a micro-batch that is not computed leaves no trace in the cache. A
// recurrent cell is a whole sequence's state, so its records are put back
// whole.
struct ubatch_placement {
    uint32_t head = 0;
    std::vector<llama_kv_cell> recurrent_cells;
    uint32_t recurrent_used = 0;

    // Call this after a successful placement and before head moves on. Encoder models took no
    // cells, so nothing is done for them.
    void undo(llama_kv_cache & kv_self, bool causal_attn, const llama_batch & u_batch) const {
        if (kv_self.recurrent) {
            // Both the slot search and set_inputs alter recurrent records, and not just for
            // consecutive cells, so the full copy is restored rather than single cells.
            kv_self.cells = recurrent_cells;
            kv_self.used  = recurrent_used;
        } else if (causal_attn) {
            release_ubatch_cells(kv_self, head, u_batch);
        }
    }
};

// Runs pending cache maintenance and finds the micro-batch's cells: 0, 1
// when no slot is free, or the decode error of failed maintenance (which
// stays pending, the cache as it was).
int32_t place_ubatch(llama_context & lctx, const llama_batch & u_batch, ubatch_placement & placed) {
    llama_kv_cache & kv_self = lctx.kv_self;
    placed.head              = kv_self.head;
    if (kv_self.recurrent) {
        placed.recurrent_cells = kv_self.cells;
    }
    placed.recurrent_used = kv_self.used;
    if (!lctx.model.hparams.causal_attn) {
        return 0;
    }
    const enum ggml_status update = llama_kv_cache_update_internal(lctx);
    if (update != GGML_STATUS_SUCCESS) {
        // Lack of memory becomes -2 and other failures -3, the same codes decode_ubatch uses for
        // its own steps.
        return update == GGML_STATUS_ALLOC_FAILED ? -2 : -3;
    }
    // start from the beginning when enough free cells lie before the head
    if (kv_self.head > kv_self.used + 2 * (uint32_t) u_batch.n_tokens) {
        kv_self.head = 0;
    }
    if (!llama_kv_cache_find_slot(kv_self, u_batch)) {
        return 1;
    }
    if (!kv_self.recurrent) {
        // the graphs attend to a multiple of 32 cells
        kv_self.n = std::min(kv_self.size, std::max(32u, LLAMA_PAD(llama_kv_cache_cell_max(kv_self), 32)));
    }
    // The search may have moved the head, so the value stored at the top is replaced by the place
    // actually taken; undo starts from it.
    placed.head = kv_self.head;
    return 0;
}

// The graph's outputs: the logits (res) and the embeddings (embd), either
// of which may be null. A graph whose logits are not wanted is cut after
// its embeddings.
void graph_outputs(const llama_context & lctx, struct ggml_cgraph * gf, struct ggml_tensor *& res,
                   struct ggml_tensor *& embd) {
    const llama_cparams & cparams = lctx.cparams;
    res  = gf->nodes[gf->n_nodes - 1];
    embd = nullptr;
    // With no rows wanted both results stay null; the graph still runs, as it has to fill the
    // cache.
    if (lctx.n_outputs == 0) {
        res = nullptr;
    } else if (!lctx.model.hparams.causal_attn) {
        res  = nullptr;
        embd = gf->nodes[gf->n_nodes - 1];
        GGML_ASSERT(strcmp(embd->name, "result_embd") == 0 || strcmp(embd->name, "result_embd_pooled") == 0);
    } else if (cparams.embeddings) {
        // The last node holds the logits, so the search for the normalized hidden state goes
        // backwards from the one before it.
        int i_embd = gf->n_nodes - 2;
        for (; i_embd >= 0; --i_embd) {
            embd = gf->nodes[i_embd];
            if (strcmp(embd->name, "result_norm") == 0) {
                break;
            }
        }
        GGML_ASSERT(i_embd >= 0 && "missing result_norm tensor");
        // With causal attention both results are kept. Without it the nodes after the embeddings
        // are dropped, which saves the computation of the logits.
        if (!cparams.causal_attn) {
            res         = nullptr;
            gf->n_nodes = i_embd + 1;
        }
    } else {
        GGML_ASSERT(strcmp(res->name, "result_output") == 0 && "missing result_output tensor");
    }
}

// Queues the copies of a micro-batch's logits and embeddings behind the
// rows the earlier micro-batches wrote; pooled embeddings go to their
// sequences.
void copy_ubatch_outputs(llama_context & lctx, struct ggml_tensor * res, struct ggml_tensor * embd,
                         const llama_batch & u_batch, int32_t n_outputs_prev, int32_t n_outputs_new,
                         uint32_t n_outputs) {
    const int64_t n_embd  = lctx.model.hparams.n_embd;
    const int64_t n_vocab = lctx.model.hparams.n_vocab;
    if (res) {
        GGML_ASSERT(lctx.logits != nullptr);
        copy_rows_async(lctx, res, lctx.logits, n_vocab, n_outputs_prev, n_outputs_new, n_outputs, lctx.logits_size);
    }
    if (embd == nullptr) {
        return;
    }
    ggml_backend_t backend_embd = ggml_backend_sched_get_tensor_backend(lctx.sched, embd);
    GGML_ASSERT(backend_embd != nullptr);
    switch (lctx.cparams.pooling_type) {
        case LLAMA_POOLING_TYPE_NONE: {
            GGML_ASSERT(lctx.embd != nullptr);
            copy_rows_async(lctx, embd, lctx.embd, n_embd, n_outputs_prev, n_outputs_new, n_outputs,
                            lctx.embd_size);
        } break;
        case LLAMA_POOLING_TYPE_CLS:
        case LLAMA_POOLING_TYPE_MEAN: {
            // Only encoder graphs get here, as validate_batch refuses pooled embeddings for causal
            // models.
            GGML_ASSERT(strcmp(embd->name, "result_embd_pooled") == 0);
            auto & embd_seq_out = lctx.embd_seq;
            // Clearing loses no rows of the current batch, since a pooled batch is one
            // micro-batch.
            embd_seq_out.clear();
            for (int32_t i = 0; i < u_batch.n_tokens; i++) {
                const llama_seq_id seq_id_i = u_batch.seq_id[i][0];
                if (embd_seq_out.find(seq_id_i) != embd_seq_out.end()) {
                    continue;
                }
                // The vector gets its size before the copy is queued, because the backend writes
                // into its memory later. The source row is chosen by sequence id: with n_embd 4,
                // sequence 2 starts at float 8, byte 32.
                embd_seq_out[seq_id_i].resize(n_embd);
                ggml_backend_tensor_get_async(backend_embd, embd, embd_seq_out[seq_id_i].data(),
                                              (n_embd * seq_id_i) * sizeof(float), n_embd * sizeof(float));
            }
        } break;
        default: GGML_ASSERT(false && "unknown pooling type");
    }
}

// Places one micro-batch in the cache, builds, allocates and computes its
// graph and queues the copies of its outputs: 0 or the decode error, with
// the cache as it was when the micro-batch did not run. fn names the entry
// point in messages.
int32_t decode_ubatch(llama_context & lctx, const llama_batch & u_batch, int32_t n_outputs_prev,
                      int32_t n_outputs_new, uint32_t n_outputs, const char * fn) {
    const llama_hparams & hparams = lctx.model.hparams;
    const llama_cparams & cparams = lctx.cparams;
    llama_kv_cache & kv_self      = lctx.kv_self;
    const uint32_t n_tokens       = (uint32_t) u_batch.n_tokens;

    int n_threads = (int) (n_tokens < 32 ? cparams.n_threads : cparams.n_threads_batch);
    GGML_ASSERT(n_threads > 0);

    ubatch_placement placed;
    const int32_t placement = place_ubatch(lctx, u_batch, placed);
    if (placement != 0) {
        return placement;
    }
    // For failures after the placement; an earlier return has nothing to undo.
    auto give_up = [&](int32_t ret, const char * what) {
        placed.undo(kv_self, hparams.causal_attn, u_batch);
        llama_log_error("%s: %s\n", fn, what);
        return ret;
    };

    llama_decode_profile & prof = lctx.decode_profile;
    int64_t t_step              = ggml_time_us();
    // the time since the last stamp goes to the step named
    auto stamp = [&t_step](int64_t & sum) {
        const int64_t t = ggml_time_us();
        sum += t - t_step;
        t_step = t;
    };

    // The reset drops the previous graph's allocation, which has to happen before a new graph can
    // be allocated.
    ggml_backend_sched_reset(lctx.sched);
    ggml_backend_sched_set_eval_callback(lctx.sched, cparams.cb_eval, cparams.cb_eval_user_data);
    stamp(prof.t_alloc_us);

    struct ggml_cgraph * gf = llama_build_graph_for_batch(lctx, u_batch, false);
    stamp(prof.t_build_us);
    if (gf == nullptr) {
        return give_up(-2, "the graph of the micro-batch cannot be built");
    }
    struct ggml_tensor * res  = nullptr;
    struct ggml_tensor * embd = nullptr;
    graph_outputs(lctx, gf, res, embd);

    // BLAS brings its own threads for large matrix products, and further ggml threads would mostly
    // wait for it. 16 threads become 4, while 2 stay 2.
    if (n_tokens >= 32 && hparams.n_expert == 0 && ggml_cpu_has_blas() && !ggml_cpu_has_gpublas()) {
        n_threads = std::min(4, n_threads);
    }

    if (!ggml_backend_sched_alloc_graph(lctx.sched, gf)) {
        return give_up(-2, "could not allocate the compute memory of the micro-batch");
    }
    stamp(prof.t_alloc_us);
    set_inputs(lctx, u_batch);
    stamp(prof.t_inputs_us);

    const enum ggml_status status = llama_graph_compute(lctx, gf, n_threads, true);
    stamp(prof.t_compute_us);
    if (status != GGML_STATUS_SUCCESS) {
        // Other backends may still be working on parts of the graph; waiting for them keeps the
        // cells from being released while they are written.
        ggml_backend_sched_synchronize(lctx.sched);
        return give_up(-3, status == GGML_STATUS_ABORTED ? "graph computation aborted" : "graph computation failed");
    }

    // the next micro-batch looks for room after this one
    if (hparams.causal_attn && !kv_self.recurrent) {
        kv_self.head += n_tokens;
        if (kv_self.head >= kv_self.size) {
            kv_self.head = 0;
        }
    }

    copy_ubatch_outputs(lctx, res, embd, u_batch, n_outputs_prev, n_outputs_new, n_outputs);
    stamp(prof.t_output_us);
    prof.n_ubatch++;
    return 0;
}

} // namespace

// Returns 0 on success, 1 when the cache has no room, and a negative code otherwise. The checks
// come first, so a refused batch leaves outputs and cache alone. If a later micro-batch fails, the
// earlier ones stay in the cache; only the failing one is taken out.
int32_t llama_decode_internal(llama_context & lctx, llama_batch batch_all) {
    if (lctx.sched == nullptr) {
        llama_log_error("%s: the context of a vocabulary-only model cannot decode\n", __func__);
        return -1;
    }
    if (!validate_batch(lctx, batch_all)) {
        return -1;
    }
    // no micro-batch of a batch that cannot be placed is computed
    if (lctx.kv_self.recurrent && !llama_kv_cache_recurrent_seq_ids_fit(lctx.kv_self, batch_all, __func__)) {
        return 1;
    }

    const uint32_t n_tokens_all   = (uint32_t) batch_all.n_tokens;
    const llama_cparams & cparams = lctx.cparams;
    llama_kv_cache & kv_self      = lctx.kv_self;
    const uint32_t n_ubatch       = cparams.n_ubatch;

    // Zero means that timing has not started, so the start is recorded once and not for each
    // batch.
    if (lctx.t_compute_start_us == 0) {
        lctx.t_compute_start_us = ggml_time_us();
    }
    lctx.n_queued_tokens += n_tokens_all;

    const uint32_t n_outputs = batch_output_count(lctx, batch_all);
    // The call returns the number of rows it has room for; fewer than needed is reported as lack
    // of memory, before a micro-batch has run.
    if (llama_output_reserve(lctx, n_outputs) < n_outputs) {
        llama_log_error("%s: could not reserve space for batch with %u outputs\n", __func__, n_outputs);
        return -2;
    }
    map_output_ids(lctx, batch_all, n_outputs);

    int32_t n_outputs_prev = 0;
    // 1200 tokens with n_ubatch 512 are cut into 512, 512 and 176.
    for (uint32_t cur_token = 0; cur_token < n_tokens_all; cur_token += n_ubatch) {
        const uint32_t n_tokens     = std::min(n_ubatch, n_tokens_all - cur_token);
        const llama_batch u_batch   = ubatch_of(lctx, batch_all, cur_token, n_tokens);
        const int32_t n_outputs_new = ubatch_output_count(u_batch, cur_token, n_tokens_all, n_outputs);
        // Set before decode_ubatch, because set_inputs and graph_outputs read the count of the
        // current micro-batch from the context.
        lctx.n_outputs              = n_outputs_new;

        const int32_t ret = decode_ubatch(lctx, u_batch, n_outputs_prev, n_outputs_new, n_outputs, __func__);
        if (ret != 0) {
            return ret;
        }
        n_outputs_prev += lctx.n_outputs;
    }

    // From here on the context again describes the whole batch instead of its last micro-batch.
    lctx.n_outputs = (int32_t) n_outputs;

    // ask for compaction when the cache is fragmented enough
    if (cparams.causal_attn && cparams.defrag_thold >= 0.0f) {
        // The share of unused cells in the attended window: 192 used of 256 gives 0.25, which
        // exceeds a threshold of 0.1. Windows under 128 cells count as unfragmented, and a
        // negative threshold turns this off. The flag just records the request; the cells are not
        // moved in this call.
        const float fragmentation = kv_self.n >= 128 ? 1.0f - float(kv_self.used) / float(kv_self.n) : 0.0f;
        if (fragmentation > cparams.defrag_thold) {
            kv_self.do_defrag = true;
        }
    }
    return 0;
}

} // namespace LLAMA_NS

using namespace LLAMA_NS;

// A result of 1, no room in the cache, is passed on without a message here, since the caller may
// free cells and try again; negative results are logged. Output copies may still be pending when
// this returns 0.
int32_t llama_decode(struct llama_context * ctx, struct llama_batch batch) {
    const char * const export_name = __func__;
    return ggml_guard(-1, LLAMA_NS::llama_failure(export_name), [&]() -> int32_t {
        const int32_t ret = llama_decode_internal(*ctx, batch);
        if (ret < 0) {
            llama_log_error("%s: failed to decode, ret = %d\n", export_name, ret);
        }
        return ret;
    });
}
