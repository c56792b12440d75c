// Text to tokens and back for the loaded format: the one place the service
// reaches a runtime's tokenizer, so every other unit stays format-blind.

#include "gpttype_adapter.h"

#include "gpttype_legacy.h"
#include "gpttype_state.h"

#include "common.h"

#include <cstdio>
#include <exception>

// Returns false only for text the tokenizer cannot take. A GGUF format without a loaded context
// gives true with no tokens, so an empty result is not by itself a failure.
bool TokenizeForFormat(const std::string & text, std::vector<int32_t> & out_ids, FileFormat format, bool add_bos) {
    out_ids.clear();
    if (format != FF_GGUF) {
        return LegacyTokenize(text, out_ids, format, add_bos);
    }
    if (current_llama_ctx == nullptr) {
        return true;
    }
    // The first flag lets the tokenizer add the model's special tokens, so a start token may
    // already be in front; the second makes special tokens written in the text be recognized as
    // such.
    out_ids = LLAMA_NS::llama_tokenize(current_llama_ctx, text, true, true);
    // the runtime answers text it cannot take (not UTF-8, a byte without a
    // token) with no tokens and an error message
    if (out_ids.empty() && !text.empty()) {
        return false;
    }
    if (add_bos) {
        const llama_token bos = llama_token_bos(llama_get_model(current_llama_ctx));
        // Avoids a second start token when the tokenizer has already added one, and skips models
        // that report a negative id because they have none. For empty text the start token can
        // become the only token.
        if (bos >= 0 && (out_ids.empty() || out_ids[0] != bos)) {
            out_ids.insert(out_ids.begin(), bos);
        }
    }
    return true;
}

// The entry point for callers that only want ids. Errors are printed rather than passed on, and
// failure gives an empty list, never a partial one. Since a start token is requested, the count
// can be one higher than the text alone needs.
std::vector<int32_t> gpttype_get_token_arr(const std::string & text) {
    std::vector<int32_t> ids;
    if (adapter_params == nullptr) {
        printf("\nWarning: OSRL text generation not initialized!\n");
        return ids;
    }
    if (adapter_debug_mode == 1) {
        printf("\nFileFormat: %d, Tokenizing: %s", (int) loaded_file_format, text.c_str());
    }
    try {
        if (!TokenizeForFormat(text, ids, loaded_file_format, true)) {
            fprintf(stderr, "\n%s: cannot tokenize the text\n", __func__);
            ids.clear();
        }
    } catch (const std::exception & e) {
        // text the tokenizer cannot take counts as no tokens
        fprintf(stderr, "\n%s: cannot tokenize the text: %s\n", __func__, e.what());
        // The exception may have come after some ids were written, so they are discarded.
        ids.clear();
    }
    if (adapter_debug_mode == 1) {
        printf("\nTokens Counted: %d\n", (int) ids.size());
    }
    return ids;
}

std::string TokenTextForFormat(int32_t id, FileFormat format) {
    if (format != FF_GGUF) {
        return LegacyTokenText(id, format);
    }
    if (current_llama_ctx == nullptr) {
        return "";
    }
    return LLAMA_NS::llama_token_to_piece(current_llama_ctx, id);
}

// LLAMA containers use a fixed id, while GGUF asks the loaded model and falls back to 0 without a
// context.
int32_t EosTokenForFormat(FileFormat format, int n_vocab) {
    switch (FileFormatFamilyOf(format)) {
        case FF_FAMILY_LLAMA: return 2;
        case FF_FAMILY_GGUF: return current_llama_ctx ? llama_token_eos(llama_get_model(current_llama_ctx)) : 0;
        case FF_FAMILY_GPTJ:
        // The id must exist in the vocabulary: 50400 entries give 50256, whereas 50000 entries
        // give 0.
        case FF_FAMILY_GPT2: return (unsigned) n_vocab >= 50257 ? 50256 : 0;
        case FF_FAMILY_NONE:
        case FF_FAMILY_RWKV:
        case FF_FAMILY_NEOX:
        case FF_FAMILY_MPT: break;
    }
    return 0;
}

std::string TokenListDebugString(const std::vector<int32_t> & ids) {
    std::string out;
    for (int32_t id : ids) {
        // Ids 15 and 198 with the texts a and a line break come out as 'a (15)', '\n (198)', with
        // a trailing comma and space.
        out += "'" + TokenTextForFormat(id, loaded_file_format) + " (" + std::to_string(id) + ")', ";
    }
    // Escapes line breaks once the whole list is built, so that it prints on one line.
    utreplace(out, "\n", "\\n");
    return out;
}

std::string StripBellCharacters(const std::string & text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Comparing single bytes cannot damage UTF-8 text, as the bytes of multi-byte characters
        // are all 0x80 or higher.
        if (c != '\x07') {
            out += c;
        }
    }
    return out;
}
