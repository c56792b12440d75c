#pragma once

// The key-value cache of a context: cells that record which token position
// and which sequences each slot holds, and per layer one K and one V tensor
// whose rows are the cells. Recurrent models keep one cell per sequence with
// that sequence's whole state instead.

#include "llama-impl.h"

#include "ggml-backend.h"

#include <cstdint>
#include <set>
#include <vector>

struct llama_model;

struct llama_kv_cell {
    llama_pos pos   = -1;
    llama_pos delta = 0; // position changes since the last K-shift
    int32_t src     = 0; // recurrent caches: the cell whose state to copy

    std::set<llama_seq_id> seq_id;

    bool has_seq_id(const llama_seq_id & id) const { return seq_id.find(id) != seq_id.end(); }
    bool is_empty() const { return seq_id.empty(); }
};

struct llama_kv_cache {
    bool has_shift = false; // positions changed: the next update rotates K
    bool do_defrag = false;
    bool do_copy   = false; // recurrent state copies pending
    bool recurrent = false; // one cell per sequence

    uint32_t head = 0; // where the next slot search starts
    uint32_t size = 0;
    uint32_t used = 0; // cells holding a position and a sequence

    uint32_t n = 0; // cells the next graph attends to

    enum ggml_type type_k = GGML_TYPE_F16;
    enum ggml_type type_v = GGML_TYPE_F16;

    std::vector<llama_kv_cell> cells;

    // per layer; attention caches: K rows of n_embd_k_gqa per cell, V stored
    // transposed (a row of all cells per value channel); recurrent caches:
    // per cell one row of n_embd_k_s convolution values in K and one of
    // n_embd_v_s scan values in V
    std::vector<struct ggml_tensor *> k_l;
    std::vector<struct ggml_tensor *> v_l;

    std::vector<struct ggml_context *> ctxs;
    std::vector<ggml_backend_buffer_t> bufs;

    size_t total_size() const;

    llama_kv_cache() = default;
    ~llama_kv_cache();

    llama_kv_cache(const llama_kv_cache &) = delete;
    llama_kv_cache & operator=(const llama_kv_cache &) = delete;
};

namespace LLAMA_NS {

// Creates the cells and the per-layer tensors; with offload the tensors
// follow their layer's weights, else they live in host memory.
bool llama_kv_cache_init(llama_kv_cache & cache, const llama_model & model, enum ggml_type type_k,
                         enum ggml_type type_v, uint32_t kv_size, bool offload);

// Places a micro-batch whose positions and sequence ids are explicit; a
// refused micro-batch leaves the cells as they were.
bool llama_kv_cache_find_slot(llama_kv_cache & cache, const struct llama_batch & batch);

// Whether every sequence id of the batch (its arrays, or all_seq_id when it
// has none) names a cell of a recurrent cache; logs the first that does not,
// under the caller's function name fn.
bool llama_kv_cache_recurrent_seq_ids_fit(const llama_kv_cache & cache, const struct llama_batch & batch,
                                          const char * fn);

// 1 + the last cell holding a token, 0 when none does.
uint32_t llama_kv_cache_cell_max(const llama_kv_cache & cache);

void llama_kv_cache_clear(llama_kv_cache & cache);
bool llama_kv_cache_seq_rm(llama_kv_cache & cache, llama_seq_id seq_id, llama_pos p0, llama_pos p1);
void llama_kv_cache_seq_cp(llama_kv_cache & cache, llama_seq_id seq_id_src, llama_seq_id seq_id_dst, llama_pos p0,
                           llama_pos p1);
void llama_kv_cache_seq_keep(llama_kv_cache & cache, llama_seq_id seq_id);
void llama_kv_cache_seq_add(llama_kv_cache & cache, llama_seq_id seq_id, llama_pos p0, llama_pos p1,
                            llama_pos delta);
void llama_kv_cache_seq_div(llama_kv_cache & cache, llama_seq_id seq_id, llama_pos p0, llama_pos p1, int d);
llama_pos llama_kv_cache_seq_pos_max(const llama_kv_cache & cache, llama_seq_id seq_id);

void llama_kv_cache_view_update(const llama_kv_cache & cache, struct llama_kv_cache_view * view);
int32_t llama_kv_cache_token_count(const llama_kv_cache & cache);

} // namespace LLAMA_NS
