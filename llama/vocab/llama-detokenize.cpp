// The piece of a token: the bytes it stands for, written into a caller
// buffer. Entries that cannot be decoded give an empty piece.

#include "llama-model.h"
#include "llama-vocab.h"
#include "unicode.h"

#include <cstring>
#include <exception>

namespace LLAMA_NS {

namespace {

// The entry of a token, or null outside the vocabulary the model reports.
const llama_vocab::token_data * token_entry(const llama_model * model, llama_token token) {
    // The sign is tested before the casts below, which would turn a negative token into a huge
    // index.
    if (model == nullptr || token < 0) {
        return nullptr;
    }
    const llama_vocab & vocab = model->vocab;
    // The reported vocabulary size and the length of the entry table are separate numbers, so the
    // token must be below both before an address into the table is taken.
    if ((uint32_t) token >= model->hparams.n_vocab || (size_t) token >= vocab.id_to_token.size()) {
        return nullptr;
    }
    return &vocab.id_to_token[(size_t) token];
}

// Returns the byte count on success, or the needed size negated when the buffer is too short, in
// which case nothing is written: an 11-byte piece with length 8 gives -11. No terminating zero is
// added, so callers must rely on the count.
int32_t copy_piece(const std::string & piece, char * buf, int32_t length) {
    // Keeps the cast and the negation below within int32_t; a larger piece is reported as empty.
    if (piece.size() > (size_t) INT32_MAX) {
        return 0;
    }
    const int32_t n = (int32_t) piece.size();
    if (n > length) {
        return -n;
    }
    // An empty piece never touches buf, so it may be null when length is 0.
    if (n > 0) {
        memcpy(buf, piece.data(), (size_t) n);
    }
    return n;
}

// "<0xAB>" gives 0xAB; -1 for a text not of that form.
int byte_of_entry(const std::string & text) {
    const auto hex = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    // The two hex digits are read at indexes 3 and 4, so at least five characters must exist.
    if (text.size() < 5) {
        return -1;
    }
    const int hi = hex(text[3]);
    const int lo = hex(text[4]);
    // For "<0x0A>" hi is 0 and lo is 10, giving 10.
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

int32_t byte_piece(const std::string & text, char * buf, int32_t length) {
    // Tested before the text is parsed, so a buffer without room gets -1 whatever the entry holds.
    if (length < 1) {
        return -1;
    }
    const int byte = byte_of_entry(text);
    if (byte < 0) {
        return 0;
    }
    buf[0] = (char) byte;
    return 1;
}

// The bytes of a byte-level entry; false when a character is outside the
// alphabet or the text is not UTF-8.
bool decode_byte_level(const std::string & text, std::string & bytes) {
    try {
        // Each character of the entry stands for one byte, so the text is mapped back character by
        // character. When a conversion throws, bytes may already hold a partial result, which the
        // caller must ignore.
        for (const uint32_t cp : unicode_cpts_from_utf8(text)) {
            bytes += (char) unicode_utf8_to_byte(unicode_cpt_to_utf8(cp));
        }
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

// Three bytes in UTF-8, so a buffer of length 2 gets -3.
const char unknown_piece[] = "\xe2\x96\x85"; // U+2585

} // namespace

// Tries a small buffer first and calls again only when the piece does not fit. For an 11-byte
// piece the first call returns -11, the string grows to 11 and the second call must return 11.
std::string llama_context_token_piece(const llama_context * ctx, llama_token token) {
    std::string piece(8, '\0');
    int32_t n = llama_token_to_piece(llama_get_model(ctx), token, &piece[0], (int32_t) piece.size());
    if (n < 0) {
        piece.resize((size_t) -n);
        const int32_t check = llama_token_to_piece(llama_get_model(ctx), token, &piece[0], (int32_t) piece.size());
        if (check != -n) {
            llama_log_error("%s: check == -n_tokens failed for token %d\n", __func__, token);
            return std::string();
        }
        return piece;
    }
    // Cuts the unused zero bytes off the 8-byte buffer; a result of 0 leaves an empty string.
    piece.resize((size_t) n);
    return piece;
}

} // namespace LLAMA_NS

using namespace LLAMA_NS;

int32_t llama_token_to_piece(const struct llama_model * model, llama_token token, char * buf, int32_t length) {
    if (use_older_tokenizer) {
        return llama_token_to_piece_old(model, token, buf, length);
    }
    const llama_vocab::token_data * entry = token_entry(model, token);
    if (entry == nullptr) {
        return 0;
    }
    // Building the strings can throw, so exceptions end here as a logged empty piece instead of
    // reaching the caller.
    try {
        switch (model->vocab.type) {
            case LLAMA_VOCAB_TYPE_SPM:
            case LLAMA_VOCAB_TYPE_WPM:
                switch (entry->type) {
                    case LLAMA_TOKEN_TYPE_NORMAL: {
                        // Works on a copy, because unescaping changes the string in place and the
                        // entry belongs to the model.
                        std::string result = entry->text;
                        llama_unescape_whitespace(result);
                        return copy_piece(result, buf, length);
                    }
                    case LLAMA_TOKEN_TYPE_USER_DEFINED:
                        return copy_piece(entry->text, buf, length);
                    case LLAMA_TOKEN_TYPE_UNKNOWN:
                        return copy_piece(unknown_piece, buf, length);
                    case LLAMA_TOKEN_TYPE_BYTE:
                        // word-piece vocabularies have no byte entries
                        if (model->vocab.type == LLAMA_VOCAB_TYPE_WPM) {
                            // Gives the same -1 as byte_piece for a buffer without room, otherwise
                            // an empty piece.
                            return length < 1 ? -1 : 0;
                        }
                        return byte_piece(entry->text, buf, length);
                    default:
                        return 0;
                }
            case LLAMA_VOCAB_TYPE_BPE:
                switch (entry->type) {
                    case LLAMA_TOKEN_TYPE_NORMAL: {
                        std::string result;
                        return decode_byte_level(entry->text, result) ? copy_piece(result, buf, length) : 0;
                    }
                    case LLAMA_TOKEN_TYPE_USER_DEFINED:
                        return copy_piece(entry->text, buf, length);
                    // Byte, unknown and other remaining entry types have no text in this
                    // vocabulary type.
                    default:
                        return 0;
                }
            default:
                llama_log_warn("%s: Unknown Tokenization Error 3\n", "llama_token_to_piece");
                return 0;
        }
    } catch (const std::exception & e) {
        llama_log_error("%s: %s\n", __func__, e.what());
        return 0;
    } catch (...) {
        llama_log_error("%s: unknown error\n", __func__);
        return 0;
    }
}

// Switches on the entry type alone, with the vocabulary type mattering only for white space.
// User-defined entries fall to the default and give an empty piece, while the newer path copies
// their text.
int32_t llama_token_to_piece_old(const struct llama_model * model, llama_token token, char * buf, int32_t length) {
    const llama_vocab::token_data * entry = token_entry(model, token);
    if (entry == nullptr || model->vocab.type == LLAMA_VOCAB_TYPE_NONE) {
        return 0;
    }
    try {
        switch (entry->type) {
            case LLAMA_TOKEN_TYPE_NORMAL: {
                std::string result = entry->text;
                // Other vocabulary types get the stored text as it is, so a byte-level entry stays
                // in its byte alphabet here.
                if (model->vocab.type == LLAMA_VOCAB_TYPE_SPM) {
                    llama_unescape_whitespace(result);
                }
                return copy_piece(result, buf, length);
            }
            case LLAMA_TOKEN_TYPE_UNKNOWN:
                return copy_piece(unknown_piece, buf, length);
            case LLAMA_TOKEN_TYPE_BYTE:
                return byte_piece(entry->text, buf, length);
            default:
                return 0;
        }
    } catch (const std::exception & e) {
        llama_log_error("%s: %s\n", __func__, e.what());
        return 0;
    } catch (...) {
        llama_log_error("%s: unknown error\n", __func__);
        return 0;
    }
}
