/*
 * Cuts a text into character symbols and joins neighbours by score until no candidate pair is
 * left, then looks up the ids of what remains. The symbols form a doubly linked list inside a
 * vector, linked by index with -1 at both ends. Candidate pairs wait in a heap and are not removed
 * when a merge outdates them; merge recognises and skips them when they surface. Symbols point
 * into the caller's text, which must therefore stay unchanged during the call.
 */
#include "llama-legacy-tokenizer.h"

#include <algorithm>

namespace legacy_llama {
namespace {

// Bytes of the character a lead byte starts, from its high four bits;
// continuation bytes are not checked.
size_t utf8_len(char lead) {
    static const size_t lookup[16] = { 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4 };
    // The cast keeps a negative char from giving a negative index. Lead byte 0xE2 gives index 14
    // and so 3 bytes.
    return lookup[static_cast<uint8_t>(lead) >> 4];
}

// Heap order: a below b when b has the higher score, or the same score and
// the smaller left index.
bool lower_priority(const llama_sp_bigram & a, const llama_sp_bigram & b) {
    return a.score < b.score || (a.score == b.score && a.left > b.left);
}

} // namespace

template <int Generation>
llama_sp_tokenizer<Generation>::llama_sp_tokenizer(const legacy_vocab<Generation> & vocab, byte_fallback fallback)
    : vocab_(vocab), fallback_(fallback) {}

// Queues the pair if its joined text is a vocabulary entry; an index of -1 means there is no
// neighbour on that side.
template <int Generation> void llama_sp_tokenizer<Generation>::try_add_bigram(int32_t left, int32_t right) {
    if (left == -1 || right == -1) {
        return;
    }
    const llama_sp_symbol & l = symbols_[left];
    const llama_sp_symbol & r = symbols_[right];
    // Neighbouring symbols are contiguous in the text, so reading on from the left one covers
    // both.
    const std::string text(l.text, l.n + r.n);
    const auto it = vocab_.token_to_id.find(text);
    if (it == vocab_.token_to_id.end()) {
        return;
    }
    // The id is used as an index below, so a pair whose id lies outside the entry list is not
    // queued.
    if (it->second < 0 || static_cast<size_t>(it->second) >= vocab_.id_to_token.size()) {
        return;
    }
    queue_.push_back({ left, right, vocab_.id_to_token[it->second].score, text.size() });
    std::push_heap(queue_.begin(), queue_.end(), lower_priority);
}

template <int Generation> void llama_sp_tokenizer<Generation>::merge() {
    while (!queue_.empty()) {
        std::pop_heap(queue_.begin(), queue_.end(), lower_priority);
        // Copied, not referenced, because the entry is popped and later pushes may reallocate the
        // heap.
        const llama_sp_bigram bigram = queue_.back();
        queue_.pop_back();

        llama_sp_symbol & left  = symbols_[bigram.left];
        llama_sp_symbol & right = symbols_[bigram.right];
        // stale: a side has merged with another neighbour since
        if (left.n == 0 || right.n == 0 || left.n + right.n != bigram.size) {
            continue;
        }
        left.n    = bigram.size;
        // The left symbol keeps its index and takes over the bytes, so symbol 0 stays the head of
        // the list.
        right.n   = 0;
        left.next = right.next;
        if (right.next >= 0) {
            symbols_[right.next].prev = bigram.left;
        }
        // The grown symbol can form new pairs on either side, each queued with its new joined
        // size.
        try_add_bigram(left.prev, bigram.left);
        try_add_bigram(bigram.left, left.next);
    }
}

template <int Generation>
bool llama_sp_tokenizer<Generation>::emit_bytes(const llama_sp_symbol & sym, std::vector<int32_t> & output,
                                                llama_sp_result & result) const {
    for (size_t j = 0; j < sym.n; ++j) {
        const uint8_t byte = static_cast<uint8_t>(sym.text[j]);
        if (fallback_ == byte_fallback::byte_plus_3) {
            // Byte 0x41 (65) becomes id 68.
            output.push_back(static_cast<int32_t>(byte) + 3);
            continue;
        }
        const auto it = vocab_.token_to_id.find(std::string(1, static_cast<char>(byte)));
        if (it == vocab_.token_to_id.end()) {
            result.ok           = false;
            result.missing_byte = byte;
            return false;
        }
        output.push_back(it->second);
    }
    return true;
}

template <int Generation>
llama_sp_result llama_sp_tokenizer<Generation>::tokenize(const std::string & text, std::vector<int32_t> & output) {
    symbols_.clear();
    queue_.clear();
    for (size_t offs = 0; offs < text.size();) {
        // Clamped so that a character cut off at the end of the text does not read past it; n is
        // at least 1, so the loop always advances.
        const size_t n = std::min(utf8_len(text[offs]), text.size() - offs);
        const int32_t index = static_cast<int32_t>(symbols_.size());
        offs += n;
        // offs has already moved past the symbol, hence the subtraction for its start.
        symbols_.push_back({ index - 1, offs == text.size() ? -1 : index + 1, text.data() + offs - n, n });
    }
    for (size_t k = 1; k < symbols_.size(); ++k) {
        try_add_bigram(static_cast<int32_t>(k - 1), static_cast<int32_t>(k));
    }
    merge();

    llama_sp_result result;
    // Marks where the caller's own ids end, so a failure can remove just the ids added here.
    const size_t    kept = output.size();
    for (int32_t i = symbols_.empty() ? -1 : 0; i != -1; i = symbols_[i].next) {
        const llama_sp_symbol & sym = symbols_[i];
        const auto it = vocab_.token_to_id.find(std::string(sym.text, sym.n));
        if (it != vocab_.token_to_id.end()) {
            output.push_back(it->second);
        } else if (!emit_bytes(sym, output, result)) {
            output.resize(kept);
            break;
        }
    }
    return result;
}

template class llama_sp_tokenizer<2>;
template class llama_sp_tokenizer<3>;

} // namespace legacy_llama
