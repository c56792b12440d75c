// The symbol list both merging tokenizers work on: characters of the text
// that grow to the right as their neighbours are merged into them.

#include "llama-tokenizer.h"

#include "unicode.h"

#include <algorithm>

namespace LLAMA_NS {

void llm_symbols_split(const std::string & text, std::vector<llm_symbol> & symbols) {
    symbols.clear();
    for (size_t offs = 0; offs < text.size();) {
        const size_t len = std::min(text.size() - offs, unicode_len_utf8(text[offs]));
        const int index  = (int) symbols.size();
        symbols.push_back({index - 1, -1, text.data() + offs, len});
        if (index > 0) {
            symbols[(size_t) index - 1].next = index;
        }
        offs += len;
    }
}

bool llm_symbols_merge(std::vector<llm_symbol> & symbols, int left, int right, size_t size) {
    llm_symbol & l = symbols[(size_t) left];
    llm_symbol & r = symbols[(size_t) right];
    if (l.n == 0 || r.n == 0 || l.n + r.n != size) {
        return false;
    }
    l.n += r.n;
    r.n    = 0;
    l.next = r.next;
    if (r.next >= 0) {
        symbols[(size_t) r.next].prev = left;
    }
    return true;
}

} // namespace LLAMA_NS
