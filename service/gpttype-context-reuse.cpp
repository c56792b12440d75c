// Reusing what the model context already holds: the fast-forward over a
// common prefix with the smart-context buffer, and context shifting, which
// erases a run of old tokens from the cache and moves the later positions
// down instead of evaluating them again.

#include "gpttype_context_reuse.h"

#include <algorithm>
#include <cstdio>

// Cuts the evaluation of a new prompt by finding tokens the model context already holds.
// PurgeMissingTokens can first close a gap in the cache, which lengthens the prefix that
// ContextFastForward then skips, and both use the list helpers to find a shared run. State comes
// in by reference: the context list must name the cached tokens position by position, embd_inp
// shrinks to what is left to evaluate, and n_past grows by what is skipped. The smart context
// spans requests: one stores the part of the prompt it fed, a later one lines its own prompt up
// with it.
bool ArrStartWith(const std::vector<int32_t> targetArray, const std::vector<int32_t> searchSeq) {
    if (searchSeq.size() > targetArray.size()) {
        return false;
    }
    return std::equal(searchSeq.begin(), searchSeq.end(), targetArray.begin());
}

int32_t ArrFindIndexOf(const std::vector<int32_t> targetArray, const std::vector<int32_t> searchSeq) {
    const int32_t ss = (int32_t) searchSeq.size();
    const int32_t tas = (int32_t) targetArray.size();
    // An empty target gives -1 even for an empty search, while an empty search in a non-empty
    // target gives 0 below.
    if (tas == 0 || ss > tas) {
        return -1;
    }
    if (ss == 0) {
        return 0;
    }
    for (int32_t i = 0; i + ss <= tas; ++i) {
        if (std::equal(searchSeq.begin(), searchSeq.end(), targetArray.begin() + i)) {
            return i;
        }
    }
    return -1;
}

// Finds the longest contiguous run, not a subsequence with gaps: for x = 1 2 3 4 and y = 2 3 9,
// best_len is 2 and best_end 3, so x[1] to x[2] come back. Of equally long runs the one ending
// first in x wins, as only a strictly longer run replaces it. Time grows with m times n.
std::vector<int32_t> LongestCommonSubseq(const std::vector<int32_t> x, const std::vector<int32_t> y) {
    // two rows of the run-length table instead of the whole table: contexts
    // of many thousand tokens would need gigabytes otherwise
    const size_t m = x.size(), n = y.size();
    std::vector<int32_t> prev(n + 1, 0), cur(n + 1, 0);
    int32_t best_len = 0;
    size_t best_end  = 0; // in x, one past the run
    for (size_t i = 1; i <= m; ++i) {
        for (size_t j = 1; j <= n; ++j) {
            cur[j] = x[i - 1] == y[j - 1] ? prev[j - 1] + 1 : 0;
            if (cur[j] > best_len) {
                best_len = cur[j];
                best_end = i;
            }
        }
        // The old row needs no clearing, because the inner loop overwrites its entries 1 to n
        // before they are read.
        std::swap(prev, cur);
        cur[0] = 0;
    }
    return std::vector<int32_t>(x.begin() + (best_end - best_len), x.begin() + best_end);
}

// Expects n_past to be 0 on entry, since the erases below count from it. With requireFullSubset
// the cached list must be a prefix of the prompt as a whole, or nothing is reused; embd_inp may
// then end up empty, which the caller has to handle.
void ContextFastForward(std::vector<int32_t> & current_context_tokens, std::vector<int32_t> & embd_inp,
                        int32_t & n_past, std::vector<int32_t> & last_n_tokens, const int32_t nctx,
                        std::vector<int32_t> & smartcontext, bool useSmartContext, const bool requireFullSubset) {
    const size_t embd_inp_len = embd_inp.size();
    bool fastforwardok        = true;

    for (size_t i = 0; i < current_context_tokens.size(); ++i) {
        if (requireFullSubset) {
            if (i >= embd_inp_len || current_context_tokens[i] != embd_inp[i]) {
                fastforwardok = false;
                break;
            }
            last_n_tokens.push_back(current_context_tokens[i]);
            ++n_past;
        } else {
            // the last prompt token is always evaluated again: its logits are
            // the ones the first draw needs (a prompt of one token included)
            if (i + 1 >= embd_inp_len || current_context_tokens[i] != embd_inp[i]) {
                break;
            }
            last_n_tokens.push_back(current_context_tokens[i]);
            ++n_past;
            // at least one token is left to evaluate
            if (i + 2 >= embd_inp_len) {
                break;
            }
        }
    }

    if (requireFullSubset && !fastforwardok) {
        // Takes back just the tokens pushed above, so the window returns to its length on entry;
        // embd_inp is still whole.
        last_n_tokens.erase(last_n_tokens.end() - n_past, last_n_tokens.end());
        n_past = 0;
        smartcontext.clear();
        return;
    }

    if (n_past > 0) {
        // As many tokens leave the front as were pushed at the back, which keeps the window's
        // length.
        last_n_tokens.erase(last_n_tokens.begin(), last_n_tokens.begin() + n_past);
        embd_inp.erase(embd_inp.begin(), embd_inp.begin() + n_past);
    }

    if (!useSmartContext) {
        smartcontext.clear();
        return;
    }

    const int32_t limit = (int32_t) (0.6 * nctx);
    if ((int32_t) embd_inp.size() >= limit && !smartcontext.empty()) {
        const std::vector<int32_t> shared = LongestCommonSubseq(smartcontext, embd_inp);
        const int32_t idx                = ArrFindIndexOf(embd_inp, shared);
        // With nctx 2048 the run must be longer than 134 tokens (102.4 + 32, cut). It must also
        // open the stored buffer, since the buffer's start is what lines the prompt up with the
        // cache.
        if ((int32_t) shared.size() > (int32_t) (0.05 * nctx + 32) && ArrStartWith(smartcontext, shared) && idx >= 0) {
            embd_inp.erase(embd_inp.begin(), embd_inp.begin() + idx);
            printf("\n[Reusing Smart Context: %d allowance remaining]", idx);

            const int32_t t = n_past;
            int32_t w       = 0;
            if ((size_t) t < current_context_tokens.size() && !embd_inp.empty() &&
                current_context_tokens[t] == embd_inp[0]) {
                // Maps cache position t to embd_inp[0], so the loop compares the cache after the
                // skipped prefix with the trimmed prompt from its first token.
                w = t;
            }
            for (size_t i = (size_t) t; i < current_context_tokens.size() && (int64_t) i - w < (int64_t) embd_inp.size();
                 ++i) {
                if (current_context_tokens[i] != embd_inp[i - w]) {
                    break;
                }
                last_n_tokens.push_back(current_context_tokens[i]);
                ++n_past;
                // Leaves a last token to evaluate here too, for its logits.
                if ((int64_t) (i - w) + 2 >= (int64_t) embd_inp.size()) {
                    break;
                }
            }
            const int32_t reused = n_past - t;
            last_n_tokens.erase(last_n_tokens.begin(), last_n_tokens.begin() + reused);
            embd_inp.erase(embd_inp.begin(), embd_inp.begin() + reused);
            return;
        }
        smartcontext.clear();
    } else {
        smartcontext.clear();
    }

    // A new buffer needs a nearly full cache, a long remaining prompt and many cached tokens that
    // the prefix did not match. For nctx 2048 that is at least 1638 cached, at least 1228 left to
    // evaluate and more than 1024 unmatched.
    if ((int32_t) current_context_tokens.size() >= (int32_t) (0.8 * nctx) && (int32_t) embd_inp.size() >= limit &&
        (int32_t) current_context_tokens.size() - n_past > (int32_t) (0.5 * nctx)) {
        // Of 1500 remaining tokens the first 750 are dropped and the last 750 are fed, so later
        // prompts have room to grow before the next cut.
        const int32_t shiftamt = (int32_t) (embd_inp.size() * 0.5f);
        smartcontext           = std::vector<int32_t>(embd_inp.begin() + shiftamt, embd_inp.end());
        printf("\n[New Smart Context Triggered! Buffered Token Allowance: %d]", shiftamt);
        embd_inp = smartcontext;
    }
}

void PurgeMissingTokens(llama_context * ctx, std::vector<int32_t> & current_context_tokens,
                        std::vector<int32_t> & new_context_tokens, const int32_t genamt, const int32_t nctx) {
    const int32_t short_fall_threshold = 200 + (nctx / 30);
    const int32_t stack_allowance      = 60 + (nctx / 50);

    int32_t trimstart = 0;
    const int32_t new_tokens_len = (int32_t) new_context_tokens.size();
    bool purge_needed             = true;
    for (int32_t i = 0; i < (int32_t) current_context_tokens.size() && i < new_tokens_len; ++i) {
        if (current_context_tokens[i] != new_context_tokens[i]) {
            break;
        }
        trimstart++;
        // Stops once at most one prompt token is unmatched: plain fast-forwarding covers that
        // case, so no shift is needed.
        if (i + 2 >= new_tokens_len) {
            purge_needed = false;
            break;
        }
    }
    if (!purge_needed || new_tokens_len <= 5 || current_context_tokens.size() <= 5 ||
        new_tokens_len - trimstart < short_fall_threshold) {
        return;
    }

    // With nctx 4096, 3500 prompt tokens, trimstart 500 and genamt 200, the first term is 3500 -
    // 841 = 2659, capped at 1843; the floor is 336 - 141 = 195. A large genamt can make the first
    // term negative, and the floor then decides.
    const int32_t purge = std::max(std::min(new_tokens_len - (trimstart + genamt + stack_allowance),
                                            (int32_t) (0.45 * nctx)),
                                   short_fall_threshold - stack_allowance);

    const std::vector<int32_t> curr_ctx_without_memory(current_context_tokens.begin() + trimstart,
                                                       current_context_tokens.end());
    const std::vector<int32_t> new_ctx_without_memory(new_context_tokens.begin() + trimstart,
                                                      new_context_tokens.end());
    const std::vector<int32_t> shared = LongestCommonSubseq(curr_ctx_without_memory, new_ctx_without_memory);

    // The run must follow the common prefix directly in the new prompt; otherwise moving it down
    // to trimstart would not extend the match.
    if ((int32_t) shared.size() > purge && ArrStartWith(new_ctx_without_memory, shared)) {
        const int32_t found = ArrFindIndexOf(current_context_tokens, shared);
        if (found >= 0 && found > trimstart) {
            const int32_t diff = found - trimstart;
            // With trimstart 500 and found 900, positions 500 to 899 go and position 900 becomes
            // 500. The removal comes first, or moved tokens would share positions with old ones.
            llama_kv_cache_seq_rm(ctx, 0, trimstart, found);
            llama_kv_cache_seq_add(ctx, 0, found, -1, -diff);
            // The list gets the same cut as the cache, so an index in it stays a cache position
            // for the fast-forward that follows.
            current_context_tokens.erase(current_context_tokens.begin() + trimstart,
                                         current_context_tokens.begin() + found);
            printf("\n[Context Shifting: Erased %d tokens at position %d]", diff, trimstart + 1);
        }
    }
}
