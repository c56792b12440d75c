#pragma once

// Context reuse between requests and the token-list helpers it is made of.

#include "llama.h"

#include <cstdint>
#include <vector>

bool ArrStartWith(const std::vector<int32_t> targetArray, const std::vector<int32_t> searchSeq);
int32_t ArrFindIndexOf(const std::vector<int32_t> targetArray, const std::vector<int32_t> searchSeq);
// The first longest run the two lists share, copied from the first.
std::vector<int32_t> LongestCommonSubseq(const std::vector<int32_t> x, const std::vector<int32_t> y);

void ContextFastForward(std::vector<int32_t> & current_context_tokens, std::vector<int32_t> & embd_inp,
                        int32_t & n_past, std::vector<int32_t> & last_n_tokens, const int32_t nctx,
                        std::vector<int32_t> & smartcontext, bool useSmartContext, const bool requireFullSubset);

void PurgeMissingTokens(llama_context * ctx, std::vector<int32_t> & current_context_tokens,
                        std::vector<int32_t> & new_context_tokens, const int32_t genamt, const int32_t nctx);
