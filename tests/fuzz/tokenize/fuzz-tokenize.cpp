// Fuzz target of the tokenizers and the detokenizer. The first byte picks
// the vocabulary (byte-level BPE, SPM with byte tokens, SPM without them,
// word-piece) and the flags (add_special, parse_special, the older BPE
// tokenizer, extra entries from the input). With the extra-entries bit the
// input up to the first 0xFF byte holds further vocabulary entries, one per
// line, the first byte of each its token type; the rest is the text. Every
// id that comes out must be inside the vocabulary, and every id is turned
// back into its piece and through the getters; a byte-level vocabulary of
// its own entries must give valid UTF-8 text back byte for byte.
//
// Built as a libFuzzer target with clang and, with any compiler, into the
// corpus replay driver.

#include "llama-model.h"
#include "llama-vocab.h"
#include "unicode.h"

#include "fuzz-input.h"

#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace {

const std::string SP = "\xe2\x96\x81";

// The tokenizer refuses a text by logging an error and giving no tokens;
// the messages are silenced and the errors counted.
int g_errors = 0;

void count_errors(enum ggml_log_level level, const char *, void *) {
    if (level == GGML_LOG_LEVEL_ERROR) {
        g_errors++;
    }
}

void add(llama_vocab & vocab, const std::string & text, llama_token_type type) {
    vocab.token_to_id[text] = (llama_token) vocab.id_to_token.size();
    vocab.id_to_token.push_back({text, -(float) vocab.id_to_token.size(), type});
}

void base_vocabulary(llama_vocab & vocab, int kind) {
    switch (kind) {
        case 0: // byte-level BPE with a few merges
            vocab.type = LLAMA_VOCAB_TYPE_BPE;
            for (int b = 0; b < 256; ++b) {
                add(vocab, LLAMA_NS::unicode_byte_to_utf8((uint8_t) b), LLAMA_TOKEN_TYPE_NORMAL);
            }
            for (const char * m : {"\xc4\xa0t", "he", "\xc4\xa0the", "in", "er", "\xc4\xa0" "a"}) {
                add(vocab, m, LLAMA_TOKEN_TYPE_NORMAL);
            }
            vocab.bpe_ranks[{"\xc4\xa0", "t"}]  = 0;
            vocab.bpe_ranks[{"h", "e"}]         = 1;
            vocab.bpe_ranks[{"\xc4\xa0t", "he"}] = 2;
            vocab.bpe_ranks[{"i", "n"}]         = 3;
            vocab.bpe_ranks[{"e", "r"}]         = 4;
            vocab.bpe_ranks[{"\xc4\xa0", "a"}]  = 5;
            add(vocab, "<|end|>", LLAMA_TOKEN_TYPE_CONTROL);
            vocab.special_tokens_cache["<|end|>"] = (llama_token) vocab.id_to_token.size() - 1;
            vocab.special_bos_id = vocab.special_eos_id = (llama_token) vocab.id_to_token.size() - 1;
            break;
        case 1: // SPM with byte tokens
        case 2: // SPM without them
            vocab.type = LLAMA_VOCAB_TYPE_SPM;
            add(vocab, "<unk>", LLAMA_TOKEN_TYPE_UNKNOWN);
            add(vocab, "<s>", LLAMA_TOKEN_TYPE_CONTROL);
            add(vocab, "</s>", LLAMA_TOKEN_TYPE_CONTROL);
            if (kind == 1) {
                for (int b = 0; b < 256; ++b) {
                    char buf[8];
                    snprintf(buf, sizeof(buf), "<0x%02X>", b);
                    add(vocab, buf, LLAMA_TOKEN_TYPE_BYTE);
                }
            }
            for (const char * t : {"a", "b", "e", "t", "h", "ab", "th", "the"}) {
                add(vocab, t, LLAMA_TOKEN_TYPE_NORMAL);
                add(vocab, SP + t, LLAMA_TOKEN_TYPE_NORMAL);
            }
            vocab.special_tokens_cache["</s>"] = 2;
            break;
        default: // word-piece
            vocab.type = LLAMA_VOCAB_TYPE_WPM;
            for (const char * t : {"[PAD]", "[UNK]", "[CLS]", "[SEP]"}) {
                add(vocab, t, LLAMA_TOKEN_TYPE_CONTROL);
            }
            for (const char * t : {"the", "a", "un", "##able", "able", "x", "\xe4\xb8\xad", ","}) {
                const std::string s(t);
                add(vocab, s.rfind("##", 0) == 0 ? s.substr(2) : SP + s, LLAMA_TOKEN_TYPE_NORMAL);
            }
            vocab.special_unk_id = 1;
            vocab.special_cls_id = 2;
            vocab.special_sep_id = 3;
            vocab.special_tokens_cache["[SEP]"] = 3;
            break;
    }
}

// Well-formed UTF-8: decodes, and every code point is written back the same
// way (the decoder lets overlong forms through, which the byte-level
// pre-split then writes in their short form).
bool valid_utf8(const std::string & s) {
    try {
        std::string again;
        for (const uint32_t cp : LLAMA_NS::unicode_cpts_from_utf8(s)) {
            if (cp >= 0xD800 && cp <= 0xDFFF) {
                return false;
            }
            again += LLAMA_NS::unicode_cpt_to_utf8(cp);
        }
        return again == s;
    } catch (const std::exception &) {
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    if (size == 0) {
        return fuzz_verdict(false);
    }
    const uint8_t mode       = data[0];
    const int kind           = mode & 3;
    const bool add_special   = mode & 4;
    const bool parse_special = mode & 8;
    const bool older         = mode & 16;
    const bool extra         = mode & 32;
    std::string rest((const char *) data + 1, size - 1);

    llama_model * model = new llama_model;
    llama_vocab & vocab = model->vocab;
    base_vocabulary(vocab, kind);
    if (extra) {
        const size_t end = rest.find('\xff');
        const std::string entries = rest.substr(0, end);
        rest = end == std::string::npos ? std::string() : rest.substr(end + 1);
        for (size_t pos = 0; pos < entries.size();) {
            size_t nl = entries.find('\n', pos);
            nl        = nl == std::string::npos ? entries.size() : nl;
            if (nl > pos) {
                const llama_token_type type = (llama_token_type) ((uint8_t) entries[pos] % 7);
                add(vocab, entries.substr(pos + 1, nl - pos - 1), type);
                if (type == LLAMA_TOKEN_TYPE_CONTROL) {
                    vocab.special_tokens_cache[entries.substr(pos + 1, nl - pos - 1)] =
                        (llama_token) vocab.id_to_token.size() - 1;
                }
            }
            pos = nl + 1;
        }
    }
    vocab.special_add_bos  = (mode >> 6) - 1;
    vocab.special_add_eos  = (int) (mode >> 7);
    model->hparams.n_vocab = (uint32_t) vocab.id_to_token.size();
    use_older_tokenizer = older;

    g_errors = 0;
    llama_log_set(count_errors, nullptr);

    // a buffer too small gets minus the count, and the count fits then
    std::vector<llama_token> ids(rest.size() / 2);
    int32_t n = llama_tokenize(model, rest.data(), (int32_t) rest.size(), ids.data(), (int32_t) ids.size(),
                               add_special, parse_special);
    if (n < 0) {
        ids.resize((size_t) -n);
        const int32_t again = llama_tokenize(model, rest.data(), (int32_t) rest.size(), ids.data(),
                                             (int32_t) ids.size(), add_special, parse_special);
        if (again != -n) {
            abort();
        }
        n = again;
    }
    if ((size_t) n > ids.size()) {
        abort();
    }
    const bool refused = g_errors > 0;
    std::string text;
    for (int32_t i = 0; i < n; ++i) {
        if (ids[i] < 0 || (size_t) ids[i] >= vocab.id_to_token.size()) {
            abort();
        }
        char buf[64];
        const int32_t len = llama_token_to_piece(model, ids[i], buf, sizeof(buf));
        if (len > (int32_t) sizeof(buf)) {
            abort();
        }
        if (len > 0) {
            text.append(buf, (size_t) len);
        }
        (void) llama_token_get_text(model, ids[i]);
        (void) llama_token_get_type(model, ids[i]);
    }
    for (const llama_token bad : {-1, (llama_token) vocab.id_to_token.size(), INT32_MAX}) {
        char buf[8];
        if (llama_token_to_piece(model, bad, buf, sizeof(buf)) != 0 || llama_token_get_text(model, bad) != nullptr) {
            abort();
        }
    }
    // byte-level text comes back whole
    if (kind == 0 && !extra && !older && !parse_special && !add_special && valid_utf8(rest) && text != rest) {
        abort();
    }
    use_older_tokenizer = false;
    llama_free_model(model);
    llama_log_set(nullptr, nullptr);
    return fuzz_verdict(!refused);
}
