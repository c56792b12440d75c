// The SentencePiece-style tokenizer: start from single characters, merge the
// adjacent pair whose joined text is the entry with the highest score until
// no pair is an entry, then emit each piece, falling back to byte tokens.

#include "llama-tokenizer.h"

#include "unicode.h"

#include <algorithm>
#include <atomic>
#include <queue>

namespace LLAMA_NS {

namespace {

struct llm_bigram_spm {
    int left;
    int right;
    float score;
    size_t size;
};

// highest score on top; equal scores go to the leftmost pair
struct spm_bigram_order {
    bool operator()(const llm_bigram_spm & a, const llm_bigram_spm & b) const {
        return a.score < b.score || (a.score == b.score && a.left > b.left);
    }
};

std::atomic<bool> warned_missing_byte{false};

class llm_tokenizer_spm {
public:
    explicit llm_tokenizer_spm(const llama_vocab & vocab) : vocab(vocab) {}

    void tokenize(const std::string & text, std::vector<llama_token> & output) {
        // one symbol per character, by the lead byte alone
        for (size_t offs = 0; offs < text.size();) {
            const size_t len = std::min(text.size() - offs, unicode_len_utf8(text[offs]));
            const int index  = (int) symbols.size();
            symbols.push_back({index - 1, -1, text.data() + offs, len});
            if (index > 0) {
                symbols[(size_t) index - 1].next = index;
            }
            offs += len;
        }
        for (size_t i = 1; i < symbols.size(); ++i) {
            try_add_bigram((int) i - 1, (int) i);
        }
        while (!bigram_queue.empty()) {
            const llm_bigram_spm bigram = bigram_queue.top();
            bigram_queue.pop();
            llm_symbol & left  = symbols[(size_t) bigram.left];
            llm_symbol & right = symbols[(size_t) bigram.right];
            // stale: one of the two has changed since the candidate was made
            if (left.n == 0 || right.n == 0 || left.n + right.n != bigram.size) {
                continue;
            }
            left.n += right.n;
            right.n   = 0;
            left.next = right.next;
            if (right.next >= 0) {
                symbols[(size_t) right.next].prev = bigram.left;
            }
            try_add_bigram(left.prev, bigram.left);
            try_add_bigram(bigram.left, left.next);
        }
        for (int i = symbols.empty() ? -1 : 0; i != -1; i = symbols[(size_t) i].next) {
            resegment(symbols[(size_t) i], output);
        }
    }

private:
    void try_add_bigram(int left, int right) {
        if (left == -1 || right == -1) {
            return;
        }
        const llm_symbol & l = symbols[(size_t) left];
        const std::string text(l.text, l.n + symbols[(size_t) right].n);
        const llama_token token = llama_find_token(vocab, text);
        if (token == -1) {
            return;
        }
        bigram_queue.push({left, right, vocab.id_to_token[(size_t) token].score, text.size()});
    }

    // Only entries are ever merged, so a piece that is no entry is one
    // character that no merge produced: it goes out byte by byte.
    void resegment(const llm_symbol & symbol, std::vector<llama_token> & output) {
        const std::string text(symbol.text, symbol.n);
        const llama_token token = llama_find_token(vocab, text);
        if (token != -1) {
            output.push_back(token);
            return;
        }
        for (const char c : text) {
            const llama_token byte = byte_token((uint8_t) c);
            if (byte != -1) {
                output.push_back(byte);
            }
        }
    }

    // A vocabulary without byte tokens stands the unknown token in for the
    // byte, or drops the byte when it has none either.
    llama_token byte_token(uint8_t c) const {
        const llama_token token = llama_find_token_for_byte(vocab, c);
        if (token != -1) {
            return token;
        }
        const llama_token unk = vocab.special_unk_id;
        const bool has_unk    = unk >= 0 && (size_t) unk < vocab.id_to_token.size();
        if (!warned_missing_byte.exchange(true)) {
            llama_log_warn("%s: byte 0x%02X has no token; %s\n", "llm_tokenizer_spm", c,
                           has_unk ? "using the unknown token for such bytes" : "dropping such bytes");
        }
        return has_unk ? unk : -1;
    }

    const llama_vocab & vocab;
    std::vector<llm_symbol> symbols;
    std::priority_queue<llm_bigram_spm, std::vector<llm_bigram_spm>, spm_bigram_order> bigram_queue;
};

} // namespace

void llm_tokenize_spm(const llama_vocab & vocab, const std::string & text, std::vector<llama_token> & output) {
    llm_tokenizer_spm tokenizer(vocab);
    tokenizer.tokenize(text, output);
}

} // namespace LLAMA_NS
