// Filling a model's vocabulary from its tokenizer metadata: type, tokens with
// scores and kinds, merges, special ids, the newline token, and the cache of
// texts ordinary text can never produce.

#include "llama-model-load.h"

#include "unicode.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace LLAMA_NS {

namespace {

// A token or merge text that holds no code point switches the whole process
// to the older byte-pair tokenizer instead of failing the load.
void check_codepoints(const std::string & text, int line) {
    // Once the switch is made there is nothing left to decide, so later texts skip the decoding
    // and the message is not repeated for each of them.
    if (use_older_tokenizer) {
        return;
    }
    if (unicode_cpts_from_utf8(text).empty()) {
        fprintf(stderr, "GGML_ASSERT_CONTINUE: %s:%d: %s\n", GGML_SOURCE_NAME, line, "validcodepoints");
        use_older_tokenizer = true;
        printf("\nFalling Back to older tokenizer...");
        fflush(stdout);
    }
}

// Bytes of the UTF-8 sequence a byte starts, by its high four bits.
size_t utf8_len(char src) {
    // Indexed by the high four bits: 0 to 7 are ASCII and 8 to 11 continuation bytes, both giving
    // 1, so a scan that steps by this length still advances on a stray byte. For 0xE2 the index is
    // 14 and the length 3. The cast to uint8_t matters where char is signed, as the shift would
    // otherwise give a negative index.
    static const size_t lookup[] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    return lookup[(uint8_t) src >> 4];
}

// The metadata arrays the vocabulary is read from, checked for element type
// and length before a single element is read.
int find_string_array(const gguf_context * ctx, const char * key) {
    // A missing key gives -1 and leaves it to the caller whether that is fatal, while a key of the
    // wrong type throws at once.
    const int k = gguf_find_key(ctx, key);
    if (k < 0) {
        return -1;
    }
    if (gguf_get_kv_type(ctx, k) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, k) != GGUF_TYPE_STRING) {
        throw std::runtime_error(llama_format_string("%s must be an array of strings", key));
    }
    return k;
}

// Null means the optional array is absent, and load_token_list then uses a default for every
// token. The pointer refers to the context's own data, so it must not outlive the context.
const void * find_numeric_array(const gguf_context * ctx, const char * key, enum gguf_type type, size_t n_tokens) {
    const int k = gguf_find_key(ctx, key);
    if (k < 0) {
        return nullptr;
    }
    if (gguf_get_kv_type(ctx, k) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, k) != type) {
        throw std::runtime_error(llama_format_string("%s must be an array of %s", key, gguf_type_name(type)));
    }
    // A longer array passes and its surplus is not read; a shorter one would let the per-token
    // loop run past its end.
    if ((size_t) gguf_get_arr_n(ctx, k) < n_tokens) {
        throw std::runtime_error(llama_format_string("%s holds %d entries for %zu tokens", key, gguf_get_arr_n(ctx, k),
                                                     n_tokens));
    }
    return gguf_get_arr_data(ctx, k);
}

// Marks the tokens that tokenizing ordinary text can never produce, so the
// tokenizer can cut their texts out first, and compares that with the kinds
// the file gives.
void build_special_tokens_cache(llama_vocab & vocab) {
    uint32_t special_tokens_count_by_type = 0;
    uint32_t special_tokens_count_from_verification = 0;
    bool special_tokens_definition_mismatch = false;

    // Walks the distinct texts, so a text listed twice is counted once, with the id that
    // token_to_id holds for it. That id indexes id_to_token directly, which requires the token
    // list to be loaded first.
    for (const auto & t : vocab.token_to_id) {
        const auto & token = t.first;
        const auto & id    = t.second;

        if (vocab.id_to_token[id].type != LLAMA_TOKEN_TYPE_NORMAL) {
            special_tokens_count_by_type++;
        }

        // One-byte texts cannot be split and are not cached, but they were already counted by type
        // above.
        if (token.length() <= 1) {
            continue;
        }

        // a split into two vocabulary texts means ordinary text can reach it
        bool is_tokenizable = false;
        // Tries the cut points between characters. When left ends in a lead byte, i jumps to the
        // end of that character before a cut is tested: for the bytes C3 A9 61, i goes from 1 to
        // 2, where left is the whole two-byte character and right is "a". With both of those in
        // the vocabulary the text counts as reachable.
        for (size_t i = 1; i < token.length();) {
            const auto left  = token.substr(0, i);
            const auto right = token.substr(i);
            const auto utf   = utf8_len(left.back());
            if (utf == 1) {
                if (vocab.token_to_id.find(left) != vocab.token_to_id.end() &&
                    vocab.token_to_id.find(right) != vocab.token_to_id.end()) {
                    is_tokenizable = true;
                    break;
                }
                i++;
            } else {
                i += utf - 1;
            }
        }

        if (!is_tokenizable) {
            size_t utf8_str_len = 0;
            // Counts characters by their lead bytes: C3 A9 is one character and stays out of the
            // cache although it is two bytes long, while "</s>" counts four and goes in.
            for (size_t i = 0; i < token.length();) {
                utf8_str_len++;
                i += utf8_len(token[i]);
            }
            // single characters are left to the tokenizer
            if (utf8_str_len > 1) {
                vocab.special_tokens_cache[token] = id;
                special_tokens_count_from_verification++;
                if (vocab.id_to_token[id].type == LLAMA_TOKEN_TYPE_NORMAL) {
                    special_tokens_definition_mismatch = true;
                }
            }
        }
    }

    // The comparison only chooses the log message. The cache is used as built above, whatever
    // kinds the file gives.
    if (special_tokens_definition_mismatch || special_tokens_count_from_verification != special_tokens_count_by_type) {
        llama_log_warn("%s: mismatch in special tokens definition ( %u/%zu vs %u/%zu ).\n", "llm_load_vocab",
                       special_tokens_count_from_verification, vocab.id_to_token.size(), special_tokens_count_by_type,
                       vocab.id_to_token.size());
    } else {
        llama_log_info("%s: special tokens definition check successful ( %u/%zu ).\n", "llm_load_vocab",
                       special_tokens_count_from_verification, vocab.id_to_token.size());
    }
}

// All seven parameters share one type, so the compiler does not catch two swapped ids. The newline
// and infill ids are not touched here.
void set_special_ids(llama_vocab & vocab, llama_token bos, llama_token eos, llama_token unk, llama_token sep,
                     llama_token pad, llama_token cls, llama_token mask) {
    vocab.special_bos_id  = bos;
    vocab.special_eos_id  = eos;
    vocab.special_unk_id  = unk;
    vocab.special_sep_id  = sep;
    vocab.special_pad_id  = pad;
    vocab.special_cls_id  = cls;
    vocab.special_mask_id = mask;
}

// The tokenizer's kind with its built-in special ids; the SPM kind's code
// infill ids and space prefix, the byte-level kind's merges.
void load_tokenizer_kind(llama_model_loader & ml, llama_model & model, const std::string & tokenizer_name) {
    // This step fixes vocab.type, on which the later steps branch. The ids set here are defaults:
    // read_special_ids may replace them, and drop_special_ids_outside clears those that do not fit
    // the token list.
    auto & vocab             = model.vocab;
    const gguf_context * ctx = ml.gguf_meta.get();
    if (tokenizer_name == "llama") {
        vocab.type = LLAMA_VOCAB_TYPE_SPM;
        set_special_ids(vocab, 1, 2, 0, -1, -1, -1, -1);

        // fill-in-the-middle ids of code models
        std::string general_name;
        ml.get_key(LLM_KV_GENERAL_NAME, general_name, false);
        // Lower-casing lets "Code" and "CODE" match the search below. The lambda takes unsigned
        // char because std::tolower is undefined for negative values other than EOF.
        std::transform(general_name.begin(), general_name.end(), general_name.begin(),
                       [](unsigned char c) { return (char) std::tolower(c); });
        if (general_name.find("code") != std::string::npos) {
            if (model.arch == LLM_ARCH_LLAMA) {
                vocab.special_prefix_id = 32007;
                vocab.special_suffix_id = 32008;
                vocab.special_middle_id = 32009;
                vocab.special_eot_id    = 32010;
            } else if (model.arch == LLM_ARCH_GEMMA) {
                vocab.special_prefix_id = 67;
                vocab.special_suffix_id = 69;
                vocab.special_middle_id = 68;
                vocab.special_eot_id    = 70;
            }
        }

        const std::string prefix_key = ml.key_builder(LLM_KV_TOKENIZER_ADD_PREFIX);
        const int add_space_prefix_keyidx = gguf_find_key(ctx, prefix_key.c_str());
        if (add_space_prefix_keyidx != -1) {
            // The type is tested before the value is read as a boolean; any other type keeps the
            // current setting with a warning instead of failing the load.
            if (gguf_get_kv_type(ctx, add_space_prefix_keyidx) == GGUF_TYPE_BOOL) {
                vocab.add_space_prefix = gguf_get_val_bool(ctx, add_space_prefix_keyidx);
            } else {
                llama_log_warn("%s: %s is not a boolean, keeping add_space_prefix = %s\n", "llm_load_vocab",
                               prefix_key.c_str(), vocab.add_space_prefix ? "true" : "false");
            }
        }
    } else if (tokenizer_name == "gpt2") {
        vocab.type = LLAMA_VOCAB_TYPE_BPE;

        const int merges_keyidx = find_string_array(ctx, ml.key_builder(LLM_KV_TOKENIZER_MERGES).c_str());
        if (merges_keyidx == -1) {
            throw std::runtime_error("cannot find tokenizer merges in model file\n");
        }
        const int n_merges = gguf_get_arr_n(ctx, merges_keyidx);
        // The position in the array is the rank, and lower ranks merge first, so the file's order
        // must be kept.
        for (int i = 0; i < n_merges; i++) {
            const std::string word = gguf_get_arr_str(ctx, merges_keyidx, i);
            check_codepoints(word, 4251);

            std::string first;
            std::string second;
            // The search starts at 1 so that a leading space stays part of the first half: "th e"
            // gives "th" and "e", and " a b" gives " a" and "b". An entry without such a space
            // leaves both halves empty.
            const size_t pos = word.find(' ', 1);
            if (pos != std::string::npos) {
                first  = word.substr(0, pos);
                second = word.substr(pos + 1);
            }
            // emplace does not overwrite, so a pair listed twice keeps its first, lower rank.
            vocab.bpe_ranks.emplace(std::make_pair(first, second), i);
        }

        set_special_ids(vocab, 11, 11, -1, -1, -1, -1, -1);
    } else if (tokenizer_name == "bert") {
        vocab.type = LLAMA_VOCAB_TYPE_WPM;
        set_special_ids(vocab, -1, -1, 100, 102, 0, 101, 103);
        vocab.add_space_prefix = false;
    } else {
        llama_log_warn("%s: unknown tokenizer: '%s'", "llm_load_vocab", tokenizer_name.c_str());
        llama_log_warn("%s: using default tokenizer: 'llama'", "llm_load_vocab");
        // Only the type is set for an unknown name. The special ids keep the values the vocabulary
        // came with until read_special_ids applies the file's own.
        vocab.type = LLAMA_VOCAB_TYPE_SPM;
    }
}

// The token texts with their scores and types.
void load_token_list(llama_model_loader & ml, llama_vocab & vocab) {
    const gguf_context * ctx = ml.gguf_meta.get();
    const int token_idx = find_string_array(ctx, ml.key_builder(LLM_KV_TOKENIZER_LIST).c_str());
    if (token_idx == -1) {
        throw std::runtime_error("cannot find tokenizer vocab in model file\n");
    }
    const size_t n_tokens = (size_t) gguf_get_arr_n(ctx, token_idx);

    // Scores and kinds are optional. Both are checked against n_tokens here, so the loop below can
    // index them without further tests.
    const auto * scores =
        (const float *) find_numeric_array(ctx, ml.key_builder(LLM_KV_TOKENIZER_SCORES).c_str(), GGUF_TYPE_FLOAT32, n_tokens);
    const auto * toktypes = (const int32_t *) find_numeric_array(
        ctx, ml.key_builder(LLM_KV_TOKENIZER_TOKEN_TYPE).c_str(), GGUF_TYPE_INT32, n_tokens);

    vocab.id_to_token.resize(n_tokens);
    for (size_t i = 0; i < n_tokens; i++) {
        std::string word = gguf_get_arr_str(ctx, token_idx, (int) i);
        check_codepoints(word, 4326);

        // The map takes its copy of the text before word is moved into the entry below, so these
        // two steps must stay in this order. For a repeated text the later id wins.
        vocab.token_to_id[word] = (llama_token) i;

        auto & token_data = vocab.id_to_token[i];
        token_data.text   = std::move(word);
        token_data.score  = scores ? scores[i] : 0.0f;
        // The kind is stored as the file wrote it, without a range check; llama_token_get_type
        // reports values outside the known kinds as undefined.
        token_data.type   = toktypes ? toktypes[i] : (int32_t) LLAMA_TOKEN_TYPE_NORMAL;
    }
    // Repeated texts make the sizes differ: "a", "b", "a" gives three entries but two map keys,
    // with "a" leading to id 2. Loading goes on, and id 0 still has its text.
    if (vocab.id_to_token.size() != vocab.token_to_id.size()) {
        fprintf(stderr, "GGML_ASSERT_CONTINUE: %s:%d: %s\n", GGML_SOURCE_NAME, 4341,
                "vocab.id_to_token.size() == vocab.token_to_id.size()");
    }
}

// The newline token, chosen before the file's special ids apply.
void choose_linefeed(llama_vocab & vocab) {
    if (vocab.type == LLAMA_VOCAB_TYPE_SPM) {
        try {
            // Throws when the vocabulary has neither a byte token for the newline nor the plain
            // character; the handler then settles for the padding id, which may be -1.
            vocab.linefeed_id = llama_token_for_byte(vocab, '\n');
        } catch (const std::exception & e) {
            llama_log_warn("%s: SPM vocabulary, but newline token not found: %s! Using special_pad_id instead.",
                           "llm_load_vocab", e.what());
            vocab.linefeed_id = vocab.special_pad_id;
        }
    } else if (vocab.type == LLAMA_VOCAB_TYPE_WPM) {
        vocab.linefeed_id = vocab.special_pad_id;
    } else {
        // The byte-level tokenizer maps the newline byte to its symbol itself;
        // handing it the symbol's text would encode the text's two bytes. The
        // older tokenizer matches the stored texts as they are.
        const char * newline = use_older_tokenizer ? "\xC4\x8A" : "\n";
        // Special tokens are left off so that ids[0] comes from the newline itself and not from a
        // leading BOS. The cache of special texts is not built yet at this point either.
        const std::vector<llama_token> ids = llama_tokenize_impl(vocab, newline, false, false);
        if (ids.empty()) {
            throw std::runtime_error("!ids.empty() && \"model vocab missing newline token\"");
        }
        vocab.linefeed_id = ids[0];
    }
}

// The special ids and the add-BOS/EOS flags the file sets.
void read_special_ids(llama_model_loader & ml, llama_vocab & vocab) {
    // Pairs each metadata key with the field it sets, so supporting another id takes one more row.
    // The ids listed here are also in the table of drop_special_ids_outside.
    const std::pair<llm_kv, int32_t *> special_token_types[] = {
        {LLM_KV_TOKENIZER_BOS_ID, &vocab.special_bos_id},
        {LLM_KV_TOKENIZER_EOS_ID, &vocab.special_eos_id},
        {LLM_KV_TOKENIZER_UNK_ID, &vocab.special_unk_id},
        {LLM_KV_TOKENIZER_SEP_ID, &vocab.special_sep_id},
        {LLM_KV_TOKENIZER_PAD_ID, &vocab.special_pad_id},
        {LLM_KV_TOKENIZER_CLS_ID, &vocab.special_cls_id},
        {LLM_KV_TOKENIZER_MASK_ID, &vocab.special_mask_id},
        {LLM_KV_TOKENIZER_PREFIX_ID, &vocab.special_prefix_id},
        {LLM_KV_TOKENIZER_SUFFIX_ID, &vocab.special_suffix_id},
        {LLM_KV_TOKENIZER_MIDDLE_ID, &vocab.special_middle_id},
        {LLM_KV_TOKENIZER_EOT_ID, &vocab.special_eot_id},
    };
    for (const auto & [kv, id] : special_token_types) {
        uint32_t new_id = 0;
        if (!ml.get_key(kv, new_id, false)) {
            continue;
        }
        // The comparison is unsigned, so a -1 stored as 4294967295 is also rejected and the field
        // keeps its earlier value.
        if (new_id >= vocab.id_to_token.size()) {
            llama_log_warn("%s: bad special token: '%s' = %ud, using default id %d\n", "llm_load_vocab",
                           ml.key_builder(kv).c_str(), new_id, *id);
        } else {
            *id = (llama_token) new_id;
        }
    }

    // The flags change only when the file has the key. Otherwise the initial value stays, and
    // llama_tokenize_impl reads it differently by type: for SPM, BOS is added unless the flag is
    // 0, while EOS needs exactly 1.
    bool add_bos = false;
    if (ml.get_key(LLM_KV_TOKENIZER_ADD_BOS, add_bos, false)) {
        vocab.special_add_bos = add_bos ? 1 : 0;
    }
    bool add_eos = false;
    if (ml.get_key(LLM_KV_TOKENIZER_ADD_EOS, add_eos, false)) {
        vocab.special_add_eos = add_eos ? 1 : 0;
    }
}

// Built-in defaults are not checked against the list (a BOS of 1 in a
// one-token vocabulary): no id that indexes the list may lie outside it.
void drop_special_ids_outside(llama_vocab & vocab) {
    const std::pair<const char *, int32_t *> special_ids[] = {
        {"BOS", &vocab.special_bos_id},       {"EOS", &vocab.special_eos_id},
        {"UNK", &vocab.special_unk_id},       {"SEP", &vocab.special_sep_id},
        {"PAD", &vocab.special_pad_id},       {"CLS", &vocab.special_cls_id},
        {"MASK", &vocab.special_mask_id},     {"LF", &vocab.linefeed_id},
        {"PREFIX", &vocab.special_prefix_id}, {"SUFFIX", &vocab.special_suffix_id},
        {"MIDDLE", &vocab.special_middle_id}, {"EOT", &vocab.special_eot_id},
    };
    for (const auto & [name, id] : special_ids) {
        // An id of -1 already means none and passes without a warning. This runs after
        // read_special_ids, so a default that does not fit but was replaced by a fitting id from
        // the file causes no warning.
        if (*id != -1 && vocab.token_text_or_null(*id) == nullptr) {
            llama_log_warn("%s: %s token id %d is outside the vocabulary of %zu tokens, using none\n",
                           "llm_load_vocab", name, *id, vocab.id_to_token.size());
            *id = -1;
        }
    }
}

} // namespace

// The order of the steps matters. The kind sets the type and default ids; the newline search needs
// that type and the loaded entries; the file's ids are checked against the size of the list; the
// range check covers the outcome of all of these; and the cache needs texts and kinds. An
// exception from any step leaves the vocabulary partly filled.
void llm_load_vocab(llama_model_loader & ml, llama_model & model) {
    auto & vocab = model.vocab;

    std::string tokenizer_name;
    ml.get_key(LLM_KV_TOKENIZER_MODEL, tokenizer_name);

    // A model without a vocabulary stops here, before the token list is demanded;
    // llama_tokenize_impl throws for this type.
    if (tokenizer_name == "no_vocab") {
        vocab.type = LLAMA_VOCAB_TYPE_NONE;
        set_special_ids(vocab, -1, -1, -1, -1, -1, -1, -1);
        vocab.linefeed_id = -1;
        return;
    }

    load_tokenizer_kind(ml, model, tokenizer_name);
    load_token_list(ml, vocab);
    choose_linefeed(vocab);
    read_special_ids(ml, vocab);
    drop_special_ids_outside(vocab);
    build_special_tokens_cache(vocab);
}

} // namespace LLAMA_NS
