#include "llama-legacy-dp-tokenizer.h"

#include <algorithm>
#include <cstdio>

namespace legacy_llama {

std::vector<int32_t> legacy_llama_v2_tokenize(const llama_v2_vocab & vocab, const std::string & text, bool bos) {
    const size_t len = text.size();
    // 64-bit sums: the same choices as 32-bit ones, without their overflow
    // on long texts
    std::vector<int64_t> score(len + 1, 0);
    std::vector<int32_t> prev(len + 1, 0);
    for (size_t i = 0; i < len; ++i) {
        const size_t max_len = std::min(len - i, k_dp_max_piece);
        for (size_t l = 1; l <= max_len; ++l) {
            const auto it = vocab.token_to_id.find(text.substr(i, l));
            if (it == vocab.token_to_id.end()) {
                continue;
            }
            const int64_t s = (int64_t) (l * l) + score[i];
            if (score[i + l] < s) {
                score[i + l] = s;
                prev[i + l]  = it->second;
            }
        }
    }

    std::vector<int32_t> res;
    for (size_t i = len; i > 0;) {
        const int32_t t = prev[i];
        // an entry outside the list, or an empty one, cannot step back
        // either: the same stop as an unreached position
        const bool known = t > 0 && (size_t) t < vocab.id_to_token.size() && !vocab.id_to_token[t].tok.empty();
        if (!known) {
            fputs("failed to tokenize string!\n", stdout);
            break;
        }
        res.push_back(t);
        const size_t n = vocab.id_to_token[t].tok.size();
        i = n < i ? i - n : 0;
    }
    if (bos) {
        res.push_back(k_token_bos);
    }
    std::reverse(res.begin(), res.end());
    return res;
}

} // namespace legacy_llama
