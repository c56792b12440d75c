#pragma once

// What the evaluators of both legacy LLaMA generations check and record
// around their graphs: the bounds of a batch, refused before the tensor
// library would stop the process or write past the cache; the high-water
// marks of the scratch buffers; the sub-batches a batch is evaluated in so
// that each one's graph fits the fixed compute and scratch buffers; and the
// outputs and counters an evaluation leaves in the context.

#include "llama-legacy-buffer.h"
#include "llama-legacy-timings.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace legacy_llama {

// Why n_tokens positions from n_past cannot be evaluated, or null. tokens
// may be null (a batch of embeddings): the ids are then not checked.
const char * batch_fault(const int32_t * tokens, int n_tokens, int n_past, int n_threads, bool has_cache,
                         uint32_t n_ctx, uint32_t n_vocab);

// Folds left_fill, the bytes used of the scratch buffer being left (current,
// -1: none), into its high-water mark, then makes next the current one.
void note_scratch_switch(int & current, size_t * high_water, size_t left_fill, int next);

// Makes scratch buffer next of bufs (-1: none) the one the graph's tensors
// go to, through set(size, addr), which returns the bytes used of the one
// left; that fill goes into its high-water mark.
template <class Buffer, size_t K, class Set>
void select_scratch(Buffer (&bufs)[K], int & current, size_t * high_water, int next, const Set & set) {
    const size_t left_fill = next == -1 ? set(0, nullptr) : set(bufs[next].size, bufs[next].addr);
    note_scratch_switch(current, high_water, left_fill, next);
}

// The bytes one evaluation's graph takes of each buffer: scratch 0 (the
// attention of a layer: its inputs, Q, K, V, the scores; then the final
// norm and the logits), scratch 1 (the feed-forward part of a layer) and the
// compute buffer (the tensor records and what lives outside the scratch).
struct eval_sizes {
    size_t scratch0 = 0;
    size_t scratch1 = 0;
    size_t compute  = 0;
};

// A bound of the tensors either evaluator's graph makes per layer (with the
// parameter blocks of the second generation's rotations and mask) and once
// (the input, its rows, the final norm, the logits and the work memory).
constexpr int k_eval_objects_per_layer = 48;
constexpr int k_eval_objects_fixed     = 8;

// The buffers an evaluation builds its graph in.
struct eval_buffers {
    legacy_buffer * scratch0;
    legacy_buffer * scratch1;
    legacy_buffer * compute;
};

// Byte counts are summed in 128 bits and saturate at SIZE_MAX, so that no
// shape a file and a caller can give wraps a bound.
using eval_bytes = unsigned __int128;
inline size_t saturated(eval_bytes n) { return n > (eval_bytes) SIZE_MAX ? SIZE_MAX : (size_t) n; }
// n rounded up to the 16 bytes both tensor libraries align data to
inline eval_bytes aligned16(eval_bytes n) { return (n + 15) / 16 * 16; }

// The data blocks of n_tokens from n_past that both evaluators' graphs are
// made of, in bytes, each rounded to the alignment: one F32 row per token
// of the model's width, of the feed-forward width, the scores of every head
// over the positions seen, and the logits.
struct eval_blocks {
    eval_bytes row;
    eval_bytes ff_row;
    eval_bytes scores;
    eval_bytes logits;

    eval_blocks(uint64_t n_embd, uint64_t n_ff, uint64_t n_head, uint64_t n_vocab, int n_tokens, int n_past) {
        const eval_bytes N  = (eval_bytes) n_tokens;
        const eval_bytes KV = (eval_bytes) n_past + (eval_bytes) n_tokens;
        row    = aligned16(4 * n_embd * N);
        ff_row = aligned16(4 * n_ff * N);
        scores = aligned16(4 * KV * N * n_head);
        logits = aligned16(4 * n_vocab * N);
    }
};

bool eval_fits(const eval_sizes & need, const eval_buffers & bufs);

// Grows each buffer to what need asks of it; false when one cannot be had
// (that one keeps what it held).
bool eval_grow(const eval_sizes & need, const eval_buffers & bufs);

// Evaluates n_tokens from n_past in sub-batches whose graphs fit the
// buffers, as large as they can be, in order: eval(offset, n, n_past +
// offset) for each, which returns why it failed or null. needs(n, n_past)
// is what n tokens from n_past take; it grows with n. When not even one
// token fits, the buffers first grow to what one token at the batch's last
// position takes, so that growth happens at most once per batch. Returns
// why the evaluation stopped, or null.
template <class Needs, class Eval>
const char * eval_in_sub_batches(const eval_buffers & bufs, int n_tokens, int n_past, const Needs & needs,
                                 const Eval & eval) {
    for (int done = 0; done < n_tokens;) {
        const int past = n_past + done;
        const int left = n_tokens - done;
        if (!eval_fits(needs(1, past), bufs)) {
            if (!eval_grow(needs(1, n_past + n_tokens - 1), bufs)) {
                return "the compute and scratch buffers cannot grow to what one token needs";
            }
        }
        // the largest sub-batch that fits: lo fits, above hi none does
        int lo = 1;
        int hi = left;
        while (lo < hi) {
            const int mid = lo + (hi - lo + 1) / 2;
            if (eval_fits(needs(mid, past), bufs)) {
                lo = mid;
            } else {
                hi = mid - 1;
            }
        }
        if (const char * fault = eval(done, lo, past)) {
            return fault;
        }
        done += lo;
    }
    return nullptr;
}

// The outputs of a sub-batch of N tokens that starts at token first of the
// evaluation: its rows of logits into the same rows of the context's
// (all_logits) or its last row as the context's only one, and the last row
// of the final norm into the embedding where the context keeps one.
template <class Context>
void store_eval_outputs(Context & lctx, bool all_logits, const float * logits, const float * norm, size_t n_vocab,
                        size_t n_embd, int N, int first) {
    if (all_logits) {
        memcpy(lctx.logits.data() + n_vocab * first, logits, sizeof(float) * n_vocab * N);
    } else {
        memcpy(lctx.logits.data(), logits + n_vocab * (N - 1), sizeof(float) * n_vocab);
    }
    if (!lctx.embedding.empty()) {
        memcpy(lctx.embedding.data(), norm + n_embd * (N - 1), sizeof(float) * n_embd);
    }
}

// An evaluation of n_tokens from n_past: the outputs sized, the sub-batches
// of eval_in_sub_batches, then the cache's fill and the timings on the
// generation's clock. Why it stopped, or null.
template <class Context, class Needs, class Eval>
const char * eval_tokens(Context & lctx, bool all_logits, size_t n_vocab, size_t n_embd, const eval_buffers & bufs,
                         int & cache_fill, int n_tokens, int n_past, int64_t (*now_us)(), const Needs & needs,
                         const Eval & eval) {
    const int64_t t_start_us = now_us();
    lctx.logits.resize(all_logits ? n_vocab * n_tokens : n_vocab);
    if (!lctx.embedding.empty()) {
        lctx.embedding.resize(n_embd);
    }
    if (const char * fault = eval_in_sub_batches(bufs, n_tokens, n_past, needs, eval)) {
        return fault;
    }
    cache_fill = n_past + n_tokens;
    note_eval_time(lctx, n_tokens, now_us() - t_start_us);
    return nullptr;
}

} // namespace legacy_llama
