// The tensor work behind the cache's bookkeeping: rotating the keys of
// shifted cells, and compacting the cells into the front of the cache. Each
// runs as a small graph through the context's scheduler before the next
// micro-batch.

#include "llama-decode.h"
#include "llama-graph.h"

#include <algorithm>

namespace LLAMA_NS {

struct ggml_cgraph * llm_build_context::build_k_shift() {
    struct ggml_cgraph * gf = ggml_new_graph_custom(ctx0, LLAMA_MAX_NODES, false);

    GGML_ASSERT(kv_self.size == n_ctx);

    lctx.inp_K_shift = ggml_new_tensor_1d(ctx0, GGML_TYPE_I32, n_ctx);
    ggml_set_input(lctx.inp_K_shift);

    // the dimensions the graph turned: gemma turns whole heads, whatever
    // n_rot says
    const int64_t n_rot_k = model.arch == LLM_ARCH_GEMMA ? n_embd_head_k : n_rot;

    for (int il = 0; il < n_layer; ++il) {
        struct ggml_tensor * k = ggml_view_3d(ctx0, kv_self.k_l[il], n_embd_head_k, n_head_kv, n_ctx,
                                              ggml_row_size(kv_self.k_l[il]->type, n_embd_head_k),
                                              ggml_row_size(kv_self.k_l[il]->type, n_embd_k_gqa), 0);
        // rotating by the accumulated change moves each key to its new position
        struct ggml_tensor * tmp =
            ggml_rope_custom_inplace(ctx0, k, lctx.inp_K_shift, (int) n_rot_k, rope_type, 0, n_orig_ctx, freq_base,
                                     freq_scale, ext_factor, attn_factor, beta_fast, beta_slow);
        ggml_build_forward_expand(gf, tmp);
    }
    return gf;
}

struct ggml_cgraph * llm_build_context::build_defrag(const std::vector<uint32_t> & ids) {
    struct ggml_cgraph * gf = ggml_new_graph_custom(ctx0, LLAMA_MAX_NODES, false);

    for (uint32_t i = 0; i < ids.size(); ++i) {
        const uint32_t id = ids[i];
        if (i == id || id == ids.size()) {
            continue;
        }
        // one view and one copy per contiguous run
        uint32_t nm = 1;
        while (i + nm < ids.size() && ids[i + nm] == id + nm) {
            nm++;
        }
        for (int il = 0; il < n_layer; ++il) {
            struct ggml_tensor * k = kv_self.k_l[il];
            struct ggml_tensor * v = kv_self.v_l[il];
            struct ggml_tensor * view_k_src = ggml_view_2d(ctx0, k, n_embd_k_gqa, nm, ggml_row_size(k->type, n_embd_k_gqa),
                                                           ggml_row_size(k->type, n_embd_k_gqa * i));
            struct ggml_tensor * view_k_dst = ggml_view_2d(ctx0, k, n_embd_k_gqa, nm, ggml_row_size(k->type, n_embd_k_gqa),
                                                           ggml_row_size(k->type, n_embd_k_gqa * id));
            struct ggml_tensor * view_v_src = ggml_view_2d(ctx0, v, nm, n_embd_v_gqa, ggml_row_size(v->type, kv_self.size),
                                                           ggml_row_size(v->type, i));
            struct ggml_tensor * view_v_dst = ggml_view_2d(ctx0, v, nm, n_embd_v_gqa, ggml_row_size(v->type, kv_self.size),
                                                           ggml_row_size(v->type, id));
            ggml_build_forward_expand(gf, ggml_cpy(ctx0, view_k_src, view_k_dst));
            ggml_build_forward_expand(gf, ggml_cpy(ctx0, view_v_src, view_v_dst));
        }
        i += nm - 1;
    }
    return gf;
}

namespace {

// A maintenance graph: built without names, then allocated, its inputs set
// and computed on the context's threads. The abort callback is asked once,
// before the computation: a pass rewrites the cache in place, and one
// stopped between its nodes could be neither kept nor run again.
template <typename Build, typename Fill>
enum ggml_status run_maintenance_graph(llama_context & lctx, Build build, Fill fill) {
    const llm_build_cb cb_none = [](struct ggml_tensor *, const char *, int) {};
    llama_batch dummy = {};
    ggml_backend_sched_reset(lctx.sched);
    llm_build_context llm(lctx, dummy, cb_none, false);
    if (!llm.init()) {
        llama_log_error("%s: no tensor context is free for a cache update\n", __func__);
        return GGML_STATUS_ALLOC_FAILED;
    }
    struct ggml_cgraph * gf = build(llm);
    llm.free();

    if (!ggml_backend_sched_alloc_graph(lctx.sched, gf)) {
        llama_log_error("%s: could not allocate the compute memory of a cache update\n", __func__);
        return GGML_STATUS_ALLOC_FAILED;
    }
    fill();
    if (lctx.abort_callback != nullptr && lctx.abort_callback(lctx.abort_callback_data)) {
        llama_log_error("%s: cache update aborted\n", __func__);
        return GGML_STATUS_ABORTED;
    }
    const enum ggml_status status = llama_graph_compute(lctx, gf, (int) lctx.cparams.n_threads, false);
    ggml_backend_sched_synchronize(lctx.sched);
    if (status != GGML_STATUS_SUCCESS) {
        llama_log_error("%s: cache update failed\n", __func__);
    }
    return status;
}

// Plans the moves that fill the holes below the used count with the last
// cells; false when nothing moves.
bool plan_defrag(llama_kv_cache & kv_self, uint32_t n_layer, std::vector<uint32_t> & ids) {
    const uint32_t n_kv   = llama_kv_cache_cell_max(kv_self);
    const uint32_t n_used = kv_self.used;

    // every move takes six nodes per layer: two views and a copy, for K and V
    const uint32_t max_moves = n_layer == 0 ? 0 : (uint32_t) (LLAMA_MAX_NODES / (6 * n_layer));

    ids.assign(n_kv, n_kv);
    uint32_t n_moves = 0;
    if (max_moves == 0) {
        return false;
    }

    for (uint32_t i0 = 0; i0 < n_used; ++i0) {
        const llama_kv_cell & cell0 = kv_self.cells[i0];
        if (!cell0.is_empty()) {
            ids[i0] = i0;
            continue;
        }

        // a hole of nh cells
        uint32_t nh = 1;
        while (i0 + nh < n_used && kv_self.cells[i0 + nh].is_empty()) {
            nh++;
        }

        // the last nh cells that hold something and have not moved
        uint32_t nf = 0;
        uint32_t is = n_kv - 1;
        for (; is > i0; --is) {
            const llama_kv_cell & cell1 = kv_self.cells[is];
            if (cell1.is_empty() || ids[is] != n_kv) {
                continue;
            }
            nf++;
            if (nf == nh) {
                break;
            }
        }
        GGML_ASSERT(nf == nh && "KV defrag bug: nf != nh");

        nf = 0;
        bool stop = false;
        bool cont = false; // inside a contiguous run of moves
        for (uint32_t i1 = is; i1 < n_kv; ++i1) {
            llama_kv_cell & cell1 = kv_self.cells[i1];
            if (cell1.is_empty() || ids[i1] != n_kv) {
                if (n_moves == max_moves) {
                    stop = true;
                    break;
                }
                cont = false;
                continue;
            }
            ids[i1] = i0 + nf;
            kv_self.cells[i0 + nf] = cell1;
            cell1 = llama_kv_cell();
            kv_self.head = n_used;
            if (!cont) {
                n_moves++;
                cont = true;
            }
            nf++;
            if (nf == nh) {
                break;
            }
        }
        if (stop || n_moves == max_moves) {
            break;
        }
        i0 += nh - 1;
    }
    return n_moves > 0;
}

} // namespace

enum ggml_status llama_kv_cache_update_internal(llama_context & lctx) {
    if (lctx.sched == nullptr) {
        return GGML_STATUS_SUCCESS; // a vocabulary-only context has no tensors to update
    }
    llama_kv_cache & kv_self = lctx.kv_self;
    enum ggml_status status  = GGML_STATUS_SUCCESS;
    bool ran                 = false;

    if (llama_graph_rotates_keys(lctx.model) && kv_self.has_shift) {
        ran    = true;
        status = run_maintenance_graph(
            lctx, [](llm_build_context & llm) { return llm.build_k_shift(); },
            [&]() {
                auto * data = (int32_t *) lctx.inp_K_shift->data;
                for (uint32_t i = 0; i < kv_self.size; ++i) {
                    data[i] = kv_self.cells[i].delta;
                }
            });
        if (status == GGML_STATUS_SUCCESS) {
            kv_self.has_shift = false;
            for (llama_kv_cell & cell : kv_self.cells) {
                cell.delta = 0;
            }
        }
    }

    if (status == GGML_STATUS_SUCCESS && kv_self.recurrent && kv_self.do_copy) {
        ran    = true;
        status = run_maintenance_graph(
            lctx, [](llm_build_context & llm) { return llm.build_s_copy(); },
            [&]() {
                auto * data = (int32_t *) lctx.inp_s_copy->data;
                for (uint32_t i = 0; i < kv_self.size; ++i) {
                    data[i] = kv_self.cells[i].src;
                }
            });
        if (status == GGML_STATUS_SUCCESS) {
            kv_self.do_copy = false;
            for (uint32_t i = 0; i < kv_self.size; ++i) {
                kv_self.cells[i].src = (int32_t) i;
            }
        }
    }

    if (status == GGML_STATUS_SUCCESS && kv_self.do_defrag) {
        ran = true;
        // the plan moves the cells' records; they stay as they were unless
        // their rows move too
        const std::vector<llama_kv_cell> cells = kv_self.cells;
        const uint32_t head                   = kv_self.head;
        std::vector<uint32_t> ids;
        // a recurrent cell is its sequence's place: moving it loses the state
        if (!kv_self.recurrent && plan_defrag(kv_self, lctx.model.hparams.n_layer, ids)) {
            status = run_maintenance_graph(lctx, [&](llm_build_context & llm) { return llm.build_defrag(ids); },
                                           []() {});
        }
        if (status == GGML_STATUS_SUCCESS) {
            kv_self.do_defrag = false;
        } else {
            kv_self.cells = cells;
            kv_self.head  = head;
        }
    }

    if (ran && !llama_reserve_worst_case(lctx)) {
        llama_log_error("%s: failed to allocate compute buffers\n", __func__);
    }
    return status;
}

} // namespace LLAMA_NS

// A pass that does not complete stays pending for the next update or decode.
void llama_kv_cache_update(struct llama_context * ctx) {
    ggml_guard(LLAMA_NS::llama_failure(__func__), [&] {
        LLAMA_NS::llama_kv_cache_update_internal(*ctx);
    });
}
