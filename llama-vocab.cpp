// Services over the vocabulary record.

#include "llama-vocab.h"

#include "unicode.h"

#include <cstdio>

namespace LLAMA_NS {

// Maps one raw byte to its token id by looking up the text under which the vocabulary type stores
// that byte.
llama_token llama_token_for_byte(const llama_vocab & vocab, uint8_t ch) {
    GGML_ASSERT(vocab.type != LLAMA_VOCAB_TYPE_NONE);
    switch (vocab.type) {
        case LLAMA_VOCAB_TYPE_SPM: {
            static const char * hex = "0123456789ABCDEF";
            // The two halves of the byte index the hex digits, so byte 10 becomes the text <0x0A>
            // and byte 227 becomes <0xE3>.
            const char buf[7] = {'<', '0', 'x', hex[ch >> 4], hex[ch & 15], '>', 0};
            const auto token = vocab.token_to_id.find(buf);
            if (token != vocab.token_to_id.end()) {
                return token->second;
            }
            // without byte tokens, the byte's own one-character text
            return vocab.token_to_id.at(std::string(1, (char) ch));
        }
        case LLAMA_VOCAB_TYPE_BPE:
        case LLAMA_VOCAB_TYPE_WPM:
            // at() throws std::out_of_range when the byte's mapped text is no entry.
            return vocab.token_to_id.at(unicode_byte_to_utf8(ch));
        default:
            fprintf(stderr, "GGML_ASSERT_CONTINUE: %s:%d: %s\n", __FILE__, __LINE__, "false");
            return 0;
    }
}

} // namespace LLAMA_NS
