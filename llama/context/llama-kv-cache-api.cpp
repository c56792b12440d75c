// The key-value cache operations of the C interface.

#include "llama-context.h"

#include <cstdio>
#include <string>

using namespace LLAMA_NS;

// The arrays start out null with n_cells at 0, so the first llama_kv_cache_view_update allocates
// them. n_seq_max is fixed here and sets how many sequence ids the view stores per cell. An index
// of -1 means that no free run has been found.
struct llama_kv_cache_view llama_kv_cache_view_init(const struct llama_context * ctx, int32_t n_seq_max) {
    struct llama_kv_cache_view result = {
        /*.n_cells            = */ 0,
        /*.n_seq_max          = */ n_seq_max,
        /*.token_count        = */ 0,
        /*.used_cells         = */ (int32_t) ctx->kv_self.used,
        /*.max_contiguous     = */ 0,
        /*.max_contiguous_idx = */ -1,
        /*.cells              = */ nullptr,
        /*.cells_sequences    = */ nullptr,
    };
    return result;
}

// Resetting the pointers makes a second call a no-op, and a null cells pointer makes the next view
// update allocate both arrays again, even though n_cells keeps its old value.
void llama_kv_cache_view_free(struct llama_kv_cache_view * view) {
    free(view->cells);
    view->cells = nullptr;
    free(view->cells_sequences);
    view->cells_sequences = nullptr;
}

void llama_kv_cache_view_update(const struct llama_context * ctx, struct llama_kv_cache_view * view) {
    ggml_guard(LLAMA_NS::llama_failure(__func__), [&] {
        LLAMA_NS::llama_kv_cache_view_update(ctx->kv_self, view);
    });
}

int32_t llama_get_kv_cache_token_count(const struct llama_context * ctx) {
    return llama_kv_cache_token_count(ctx->kv_self);
}

// Counts cells, not sequence memberships: a cell shared by two sequences is one used cell here but
// adds two to llama_get_kv_cache_token_count.
int32_t llama_get_kv_cache_used_cells(const struct llama_context * ctx) {
    return (int32_t) ctx->kv_self.used;
}

void llama_kv_cache_clear(struct llama_context * ctx) {
    LLAMA_NS::llama_kv_cache_clear(ctx->kv_self);
}

bool llama_kv_cache_seq_rm(struct llama_context * ctx, llama_seq_id seq_id, llama_pos p0, llama_pos p1) {
    return ggml_guard(false, LLAMA_NS::llama_failure(__func__), [&]() -> bool {
        return LLAMA_NS::llama_kv_cache_seq_rm(ctx->kv_self, seq_id, p0, p1);
    });
}

void llama_kv_cache_seq_cp(struct llama_context * ctx, llama_seq_id seq_id_src, llama_seq_id seq_id_dst, llama_pos p0,
                           llama_pos p1) {
    ggml_guard(LLAMA_NS::llama_failure(__func__), [&] {
        LLAMA_NS::llama_kv_cache_seq_cp(ctx->kv_self, seq_id_src, seq_id_dst, p0, p1);
    });
}

void llama_kv_cache_seq_keep(struct llama_context * ctx, llama_seq_id seq_id) {
    ggml_guard(LLAMA_NS::llama_failure(__func__), [&] {
        LLAMA_NS::llama_kv_cache_seq_keep(ctx->kv_self, seq_id);
    });
}

// The stored positions change at once, while the keys themselves are rotated later, when
// llama_kv_cache_update_internal applies the accumulated deltas.
void llama_kv_cache_seq_add(struct llama_context * ctx, llama_seq_id seq_id, llama_pos p0, llama_pos p1,
                            llama_pos delta) {
    LLAMA_NS::llama_kv_cache_seq_add(ctx->kv_self, seq_id, p0, p1, delta);
}

void llama_kv_cache_seq_div(struct llama_context * ctx, llama_seq_id seq_id, llama_pos p0, llama_pos p1, int d) {
    LLAMA_NS::llama_kv_cache_seq_div(ctx->kv_self, seq_id, p0, p1, d);
}

llama_pos llama_kv_cache_seq_pos_max(struct llama_context * ctx, llama_seq_id seq_id) {
    return LLAMA_NS::llama_kv_cache_seq_pos_max(ctx->kv_self, seq_id);
}

void llama_kv_cache_defrag(struct llama_context * ctx) {
    // This only records the request. The cells and their rows move at the next cache update, and
    // the flag stays set if that pass does not succeed.
    ctx->kv_self.do_defrag = true;
}

void printcache(struct llama_context * ctx) {
    ggml_guard(LLAMA_NS::llama_failure(__func__), [&] {
        std::string out = "\n";
        // Free cells are listed too, so the line number matches the cell index. The text is built
        // whole first and then written by a single printf.
        for (size_t i = 0; i < ctx->kv_self.cells.size(); ++i) {
            const llama_kv_cell & cell = ctx->kv_self.cells[i];
            out += std::to_string(i) + "= pos:" + std::to_string(cell.pos) + " delta:" + std::to_string(cell.delta) + "\n";
        }
        printf("%s", out.c_str());
    });
}
