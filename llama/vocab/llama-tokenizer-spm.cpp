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
        llm_symbols_split(text, symbols);
        for (size_t i = 1; i < symbols.size(); ++i) {
            try_add_bigram((int) i - 1, (int) i);
        }
        while (!bigram_queue.empty()) {
            const llm_bigram_spm bigram = bigram_queue.top();
            bigram_queue.pop();
            if (llm_symbols_merge(symbols, bigram.left, bigram.right, bigram.size)) {
                try_add_bigram(symbols[(size_t) bigram.left].prev, bigram.left);
                try_add_bigram(bigram.left, symbols[(size_t) bigram.left].next);
            }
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
    // character that no merge produced: it goes out byte by byte. Where a
    // byte has no token the character becomes the unknown token (one for a
    // run of such characters), or is dropped when there is none either.
    void resegment(const llm_symbol & symbol, std::vector<llama_token> & output) {
        const std::string text(symbol.text, symbol.n);
        const llama_token token = llama_find_token(vocab, text);
        const bool after_unknown = in_unknown_run;
        in_unknown_run           = false;
        if (token != -1) {
            output.push_back(token);
            return;
        }
        const size_t start = output.size();
        for (const char c : text) {
            const llama_token byte = llama_find_token_for_byte(vocab, (uint8_t) c);
            if (byte == -1) {
                output.resize(start);
                if (!after_unknown) {
                    unknown_character(text, output);
                }
                in_unknown_run = true;
                return;
            }
            output.push_back(byte);
        }
    }

    void unknown_character(const std::string & text, std::vector<llama_token> & output) const {
        const llama_token unk = vocab.special_unk_id;
        const bool has_unk    = unk >= 0 && (size_t) unk < vocab.id_to_token.size();
        if (!warned_missing_byte.exchange(true)) {
            llama_log_warn("%s: a character without a token (first byte 0x%02X) and no byte tokens; %s\n",
                           "llm_tokenizer_spm", (uint8_t) text[0],
                           has_unk ? "using the unknown token for such characters" : "dropping such characters");
        }
        if (has_unk) {
            output.push_back(unk);
        }
    }

    const llama_vocab & vocab;
    bool in_unknown_run = false;
    std::vector<llm_symbol> symbols;
    std::priority_queue<llm_bigram_spm, std::vector<llm_bigram_spm>, spm_bigram_order> bigram_queue;
};

} // namespace

void llm_tokenize_spm(const llama_vocab & vocab, const std::string & text, std::vector<llama_token> & output) {
    llm_tokenizer_spm tokenizer(vocab);
    tokenizer.tokenize(text, output);
}

} // namespace LLAMA_NS
