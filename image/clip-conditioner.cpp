// The text and vision conditioners and the prompt-weight syntax.
#define SD_SOURCE SD_SOURCE_PREFIX "clip"
#include "clip-conditioner.h"

#include "util.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace SD_NS {

// The weight text of "(x:w)" like std::stof (the longest leading number),
// except that what does not convert to a finite float gives 1: a bad weight
// in a request never stops the process.
static float parse_weight(const std::string & w) {
    // strtof reports a range error only through errno and does not reset it on success, so a
    // leftover ERANGE from earlier code would otherwise reject a good weight.
    errno = 0;
    char * end = nullptr;
    const float v = strtof(w.c_str(), &end);
    // With no digits at all, as in "." or "+.", nothing converts and end stays at the start.
    // Trailing text is ignored: "1.2.3" gives 1.2.
    if (end == w.c_str() || errno == ERANGE || !std::isfinite(v)) {
        return 1.0f;
    }
    return v;
}

// One match of the attention pattern at the start of s (every character is
// covered by some alternative): the matched length, and the weight text of
// the ":w)" alternative.
static size_t attention_token(const std::string & s, size_t at, std::string * weight) {
    // Cleared on each call, so a non-empty weight afterwards tells the caller that this very token
    // was the ":w)" form.
    weight->clear();
    const char c = s[at];
    const char n = at + 1 < s.size() ? s[at + 1] : '\0';
    if (c == '\\') {
        // A backslash takes the next character with it only if that is a bracket or another
        // backslash; otherwise it is a token of its own.
        return n == '(' || n == ')' || n == '[' || n == ']' || n == '\\' ? 2 : 1;
    }
    if (c == '(' || c == '[' || c == ')' || c == ']') {
        return 1;
    }
    if (c == ':') {
        // Worked through for ":1.3)" at position 0: digits is 1, the scan stops at 4 on the ")",
        // the weight text is "1.3" and the length is 5. The closing bracket belongs to the token,
        // so the caller has to pop the open round bracket itself.
        size_t i = at + 1;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
            i++;
        }
        const size_t digits = i;
        while (i < s.size() && (s[i] == '.' || (s[i] >= '0' && s[i] <= '9'))) {
            i++;
        }
        if (i > digits && i < s.size() && s[i] == ')') {
            *weight = s.substr(at + 1, i - at - 1);
            return i + 1 - at;
        }
        // A colon without a weight and ")" behind it is plain text. "a:b" thus comes out as three
        // tokens, which parse_prompt_attention joins again.
        return 1;
    }
    // The character at the start is none of the special ones here, so the run is at least one long
    // and the caller's loop moves forward.
    size_t i = at;
    while (i < s.size() && s[i] != '\\' && s[i] != '(' && s[i] != ')' && s[i] != '[' && s[i] != ']' && s[i] != ':') {
        i++;
    }
    return i - at;
}

// Each open bracket pushes the index of the next piece; its closing token multiplies the weights
// of all pieces from that index on, so nested brackets compound. For "a ((b))" both brackets push
// 1, and "b" goes from 1 to 1.1 to 1.21 while "a " stays at 1.
std::vector<std::pair<std::string, float>> parse_prompt_attention(const std::string & text) {
    std::vector<std::pair<std::string, float>> res;
    std::vector<size_t> round_brackets;
    std::vector<size_t> square_brackets;
    const float round_bracket_multiplier  = 1.1f;
    const float square_bracket_multiplier = 1.0f / 1.1f;
    auto multiply_range = [&](size_t start, float multiplier) {
        for (size_t p = start; p < res.size(); p++) {
            res[p].second *= multiplier;
        }
    };
    std::string weight;
    for (size_t at = 0; at < text.size();) {
        const size_t len = attention_token(text, at, &weight);
        const std::string t = text.substr(at, len);
        at += len;
        if (t == "(") {
            round_brackets.push_back(res.size());
        } else if (t == "[") {
            square_brackets.push_back(res.size());
        } else if (!weight.empty()) {
            if (!round_brackets.empty()) {
                multiply_range(round_brackets.back(), parse_weight(weight));
                round_brackets.pop_back();
            }
        } else if (t == ")" && !round_brackets.empty()) {
            multiply_range(round_brackets.back(), round_bracket_multiplier);
            round_brackets.pop_back();
        } else if (t == "]" && !square_brackets.empty()) {
            multiply_range(square_brackets.back(), square_bracket_multiplier);
            square_brackets.pop_back();
        } else if (t == "\\(") {
            res.push_back({ "(", 1.0f });
        } else {
            // Ordinary text, and also a closing bracket that has no open partner, which is kept as
            // a literal character.
            res.push_back({ t, 1.0f });
        }
    }
    // Brackets still open at the end of the prompt act as if closed there: "(cat" gives "cat" the
    // weight 1.1.
    for (size_t pos : round_brackets) {
        multiply_range(pos, round_bracket_multiplier);
    }
    for (size_t pos : square_brackets) {
        multiply_range(pos, square_bracket_multiplier);
    }
    // Callers get at least one piece: an empty prompt or "()" yields an empty text of weight 1.
    if (res.empty()) {
        res.push_back({ "", 1.0f });
    }
    size_t i = 0;
    // Neighbours of equal weight become one piece, so that tokenize encodes their text together
    // and a word cut by a colon is whole again. The index stays put after a merge, because the
    // piece that moved up may match as well.
    while (i + 1 < res.size()) {
        if (res[i].second == res[i + 1].second) {
            res[i].first += res[i + 1].first;
            res.erase(res.begin() + (ptrdiff_t) i + 1);
        } else {
            i++;
        }
    }
    return res;
}

// The sizes of the second model are passed for every version, but only XL gives that model
// tensors.
FrozenCLIPEmbedderWithCustomWords::FrozenCLIPEmbedderWithCustomWords(ggml_backend_t backend, ggml_type wtype,
                                                                     SDVersion version, int clip_skip)
    : FrozenCLIPEmbedderWithCustomWords(
          backend, wtype, version, CLIPTextParams::of(version == VERSION_2_x ? CLIP_VIT_H_14 : CLIP_VIT_L_14),
          CLIPTextParams::of(CLIP_VIT_BIGG_14), clip_skip) {}

// A value of 1 or more is the user's choice and is kept. Below that, 2.x and XL use 2, which
// leaves out the last layer, and the others use 1, which runs them all (see CLIPEncoder::forward).
static int default_clip_skip(SDVersion version, int clip_skip) {
    if (clip_skip >= 1) {
        return clip_skip;
    }
    return version == VERSION_2_x || version == VERSION_XL ? 2 : 1;
}

// The first model ends with its final layer norm except for XL, whose two hidden states are joined
// without it. The second model is built without it too, but a pooled request applies the norm
// regardless of this flag.
FrozenCLIPEmbedderWithCustomWords::FrozenCLIPEmbedderWithCustomWords(ggml_backend_t backend, ggml_type wtype,
                                                                     SDVersion version, const CLIPTextParams & params,
                                                                     const CLIPTextParams & params_2, int clip_skip)
    : GGMLModule(backend, wtype), version(version),
      text_model(version == VERSION_2_x ? CLIP_VIT_H_14 : CLIP_VIT_L_14, params, default_clip_skip(version, clip_skip),
                 version != VERSION_XL),
      text_model_2(CLIP_VIT_BIGG_14, params_2, default_clip_skip(version, clip_skip), false) {
    // The context has to exist first, since both init calls below create their tensors in it.
    create_params_ctx();
    // SVD uses no text model, so it gets no tensors here. The size, count and name methods below
    // repeat these version tests and must change together with them.
    if (version != VERSION_SVD) {
        text_model.init(params_ctx, wtype);
    }
    if (version == VERSION_XL) {
        text_model_2.init(params_ctx, wtype);
    }
}

// The context of the last compute with custom embeddings is still held at this point; earlier ones
// were freed by the next compute.
FrozenCLIPEmbedderWithCustomWords::~FrozenCLIPEmbedderWithCustomWords() {
    if (ids_ctx != nullptr) {
        ggml_free(ids_ctx);
    }
}

size_t FrozenCLIPEmbedderWithCustomWords::get_params_mem_size() {
    size_t size = version != VERSION_SVD ? text_model.get_params_mem_size() : 0;
    if (version == VERSION_XL) {
        size += text_model_2.get_params_mem_size();
    }
    return size;
}

size_t FrozenCLIPEmbedderWithCustomWords::get_params_num() {
    size_t n = version != VERSION_SVD ? text_model.get_params_num() : 0;
    if (version == VERSION_XL) {
        n += text_model_2.get_params_num();
    }
    return n;
}

// The "1." in the second prefix keeps the two XL models apart in the map, as their tensors
// otherwise share the same names.
void FrozenCLIPEmbedderWithCustomWords::get_param_tensors(std::map<std::string, ggml_tensor *> & tensors,
                                                          const std::string & prefix) {
    if (version != VERSION_SVD) {
        text_model.get_param_tensors(tensors, prefix + "transformer.text_model");
    }
    if (version == VERSION_XL) {
        text_model_2.get_param_tensors(tensors, prefix + "1.transformer.text_model");
    }
}

// Appends one id per row of the embedding, numbered from the end of the real vocabulary. With
// 49408 vocabulary ids, an embedding of two rows stored from row 3 gets the ids 49411 and 49412.
// On failure nothing is appended and the table is unchanged.
bool FrozenCLIPEmbedderWithCustomWords::load_embedding(const std::string & embd_name, const std::string & embd_path,
                                                       std::vector<int32_t> & bpe_tokens) {
    // The entry holds the first row and the row count. The key is the name alone, so a second call
    // with the same name and another path returns the rows already loaded.
    auto cached = loaded_embeddings.find(embd_name);
    if (cached != loaded_embeddings.end()) {
        for (int32_t i = 0; i < cached->second.second; i++) {
            bpe_tokens.push_back(text_model.vocab_size + cached->second.first + i);
        }
        return true;
    }
    ModelLoader loader;
    if (!loader.init_from_file(embd_path)) {
        log_message("embedding '%s' failed", embd_name.c_str());
        return false;
    }
    // The custom rows take the type of the token table's rows. Room for
    // every record in that type, so no file can overflow the scratch memory.
    const ggml_type rows_type = row_weight_type(weight_type, text_model.hidden_size);
    size_t mem_size = 1024;
    for (const auto & t : loader.tensor_records) {
        mem_size += ggml_tensor_overhead() + ggml_row_size(rows_type, t.element_count()) + 64;
    }
    // The last field (no_alloc) is false, so tensor data lives inside this context and can be read
    // through complete->data until ggml_free.
    ggml_init_params params = { mem_size, nullptr, false };
    ggml_context * embd_ctx = ggml_init(params);
    if (embd_ctx == nullptr) {
        log_message("embedding '%s' failed", embd_name.c_str());
        return false;
    }
    const int64_t hidden_size = text_model.hidden_size;
    ggml_tensor * pending  = nullptr; // accepted, being read
    ggml_tensor * complete = nullptr; // accepted and read in full
    // A call for the next record means that the previously accepted one has been read, so it moves
    // from pending to complete. If several tensors fit, the last one read in full wins, and a
    // failure midway still leaves the one before it usable.
    auto on_load = [&](const TensorStorage & t, ggml_tensor ** dst_tensor) -> bool {
        complete = pending != nullptr ? pending : complete;
        if (t.ne[0] != hidden_size) {
            log_message("embedding wrong hidden size, got %i, expected %i", (int) t.ne[0], (int) hidden_size);
            return false;
        }
        // Every outer dimension counts as rows, so the tensor holds the
        // whole record.
        pending     = ggml_new_tensor_2d(embd_ctx, rows_type, hidden_size, t.element_count() / hidden_size);
        *dst_tensor = pending;
        return pending != nullptr;
    };
    // No further callback follows the last record, so a successful load has to promote it here.
    if (loader.load_tensors(on_load, nullptr)) {
        complete = pending;
    }
    if (complete == nullptr) {
        log_message("embedding '%s' failed", embd_name.c_str());
        ggml_free(embd_ctx);
        return false;
    }
    // The rows are copied out as raw bytes of rows_type before the context is freed. Rows are only
    // ever added at the end, so ids given out earlier keep pointing at the same rows.
    const uint8_t * bytes = (const uint8_t *) complete->data;
    custom_embedding_table.insert(custom_embedding_table.end(), bytes, bytes + ggml_nbytes(complete));
    const int32_t first = custom_embedding_count;
    for (int64_t i = 0; i < complete->ne[1]; i++) {
        bpe_tokens.push_back(text_model.vocab_size + custom_embedding_count);
        custom_embedding_count++;
    }
    loaded_embeddings[embd_name] = { first, custom_embedding_count - first };
    log_message("embedding '%s' applied, custom embeddings: %i", embd_name.c_str(), custom_embedding_count);
    ggml_free(embd_ctx);
    return true;
}

// Tokenizer hook: takes the text up to the first comma as an embedding name and looks for its file
// as .pt, then .ckpt, then .safetensors. The first path found decides; if that file does not load,
// the other endings are not tried. A false return leaves both arguments as they were.
bool FrozenCLIPEmbedderWithCustomWords::custom_word(std::string & str, std::vector<int32_t> & bpe_tokens) {
    // The vectors would join neither token table of the two XL models.
    if (version == VERSION_XL) {
        return false;
    }
    const size_t comma = str.find(',');
    const std::string name = trim(comma == std::string::npos ? str : str.substr(0, comma));
    std::string path = get_full_path(embeddings_dir, name + ".pt");
    if (path.empty()) {
        path = get_full_path(embeddings_dir, name + ".ckpt");
    }
    if (path.empty()) {
        path = get_full_path(embeddings_dir, name + ".safetensors");
    }
    if (path.empty() || !load_embedding(name, path, bpe_tokens)) {
        return false;
    }
    // The comma stays in the text: "name, a cat" becomes ", a cat", and the comma is still there
    // to be encoded as usual.
    str = comma == std::string::npos ? "" : str.substr(comma);
    return true;
}

// Encodes each weighted piece on its own and keeps ids and weights the same length throughout, so
// that entry i of one belongs to entry i of the other. With max_length 0 neither an end id nor
// padding is added, whatever the padding flag says.
std::pair<std::vector<int32_t>, std::vector<float>> FrozenCLIPEmbedderWithCustomWords::tokenize(std::string text,
                                                                                                size_t max_length,
                                                                                                bool padding) {
    const auto parsed = parse_prompt_attention(text);
    std::ostringstream listing;
    listing << "[";
    for (const auto & item : parsed) {
        listing << "['" << item.first << "', " << item.second << "], ";
    }
    listing << "]";
    log_message("parse '%s' to %s", text.c_str(), listing.str().c_str());

    auto hook = [&](std::string & str, std::vector<int32_t> & bpe_tokens) { return custom_word(str, bpe_tokens); };
    std::vector<int32_t> tokens;
    std::vector<float> weights;
    for (const auto & item : parsed) {
        const std::vector<int32_t> ids = tokenizer.encode(item.first, hook);
        tokens.insert(tokens.end(), ids.begin(), ids.end());
        // Each id of a piece carries the weight of that piece, including the ids that custom_word
        // adds.
        weights.insert(weights.end(), ids.size(), item.second);
    }
    tokens.insert(tokens.begin(), CLIP_BOS_TOKEN_ID);
    weights.insert(weights.begin(), 1.0f);
    if (max_length > 0) {
        // The start id is already counted. With max_length 77, 80 tokens are cut to 76 and the end
        // id makes 77; exactly 76 tokens take the other branch and also end at 77. A max_length of
        // 1 leaves the end id alone.
        if (tokens.size() > max_length - 1) {
            tokens.resize(max_length - 1);
            weights.resize(max_length - 1);
            tokens.push_back(CLIP_EOS_TOKEN_ID);
            weights.push_back(1.0f);
        } else {
            tokens.push_back(CLIP_EOS_TOKEN_ID);
            weights.push_back(1.0f);
            if (padding) {
                const int32_t pad = version == VERSION_2_x ? 0 : CLIP_EOS_TOKEN_ID;
                // At most max_length entries exist once the end id is in, so the unsigned
                // subtraction cannot wrap; for a full list it inserts nothing.
                tokens.insert(tokens.end(), max_length - tokens.size(), pad);
                weights.insert(weights.end(), max_length - weights.size(), 1.0f);
            }
        }
    }
    return { tokens, weights };
}

// Builds one of three graphs: the pooled state of the second model, the hidden states of the
// first, or for XL the hidden states of both joined by width. It relies on compute having checked
// the ids it reads and having prepared ids_ctx.
ggml_cgraph * FrozenCLIPEmbedderWithCustomWords::build_graph(ggml_tensor * input_ids, ggml_tensor * input_ids_2,
                                                             size_t max_token_idx, bool return_pooled) {
    ggml_cgraph * gf = ggml_new_graph(compute_ctx);
    if (input_ids_2 != nullptr) {
        input_ids_2 = to_backend(input_ids_2);
    }
    ggml_tensor * result = nullptr;
    if (return_pooled) {
        // Only input_ids_2 is read here, so input_ids may be null for a pooled request. The second
        // model has tensors only in the XL version.
        result = text_model_2.forward(compute_ctx, input_ids_2, nullptr, max_token_idx, true);
    } else {
        ggml_tensor * table = nullptr;
        ggml_tensor * ids   = to_backend(input_ids);
        // Set only when compute has split the ids of this very run.
        if (ids_ctx != nullptr) {
            // Textual-inversion rows: the prompt's vocabulary rows and custom
            // rows are gathered apart (any weight type) and joined in F32;
            // the remapped ids pick position i from the first half and
            // position n + i from the second.
            ggml_tensor * ids_vocab  = to_backend(ggml_get_tensor(ids_ctx, "ids_vocab"));
            ggml_tensor * ids_custom = to_backend(ggml_get_tensor(ids_ctx, "ids_custom"));
            ggml_tensor * ids_joined = to_backend(ggml_get_tensor(ids_ctx, "ids_joined"));
            const int64_t H = text_model.hidden_size, n = input_ids->ne[0];
            ggml_tensor * custom =
                ggml_new_tensor_2d(compute_ctx, row_weight_type(weight_type, H), H, custom_embedding_count);
            // This is a pointer into the member vector, not a copy, so no embedding may be loaded
            // between building the graph and the upload: growing the vector could move its
            // storage.
            pending_uploads[custom] = custom_embedding_table.data();
            ggml_tensor * token_table =
                text_model.child<CLIPEmbeddings>("embeddings")->param_tensors["token_embedding.weight"];
            ggml_tensor * vocab_rows  = ggml_get_rows(compute_ctx, token_table, ids_vocab);
            ggml_tensor * custom_rows = ggml_get_rows(compute_ctx, custom, ids_custom);
            // ggml_concat joins along the third dimension, hence the detour through [H, 1, n]. The
            // result [H, 1, 2n] is flattened into a table of 2n rows: with n = 77, rows 0 to 76
            // come from the vocabulary and 77 to 153 from the custom table.
            ggml_tensor * joined      = ggml_concat(compute_ctx, ggml_reshape_3d(compute_ctx, vocab_rows, H, 1, n),
                                                    ggml_reshape_3d(compute_ctx, custom_rows, H, 1, n));
            table = ggml_reshape_2d(compute_ctx, joined, H, 2 * n);
            ids   = ids_joined;
        }
        ggml_tensor * hidden = text_model.forward(compute_ctx, ids, table, 0, false);
        if (version == VERSION_XL) {
            const int64_t n = hidden->ne[1];
            ggml_tensor * a = ggml_reshape_4d(compute_ctx, hidden, hidden->ne[0], n, 1, 1);
            // The join runs along the third dimension, so the width has to move there: [H, n, 1,
            // 1] becomes [n, 1, H, 1] for both models. After the concat the last permute turns [n,
            // 1, H1 + H2, 1] back into [H1 + H2, n, 1, 1], with 768 + 1280 = 2048 for the standard
            // sizes.
            a = ggml_cont(compute_ctx, ggml_permute(compute_ctx, a, 2, 0, 1, 3));
            ggml_tensor * hidden_2 = text_model_2.forward(compute_ctx, input_ids_2, nullptr, 0, false);
            ggml_tensor * b = ggml_reshape_4d(compute_ctx, hidden_2, hidden_2->ne[0], n, 1, 1);
            b = ggml_cont(compute_ctx, ggml_permute(compute_ctx, b, 2, 0, 1, 3));
            result = ggml_cont(compute_ctx, ggml_permute(compute_ctx, ggml_concat(compute_ctx, a, b), 1, 2, 0, 3));
        } else {
            result = hidden;
        }
    }
    ggml_build_forward_expand(gf, result);
    return gf;
}

bool FrozenCLIPEmbedderWithCustomWords::compute(int n_threads, ggml_tensor * input_ids, ggml_tensor * input_ids_2,
                                                size_t max_token_idx, bool return_pooled, ggml_tensor ** output,
                                                ggml_context * output_ctx) {
    // Must come before anything else: build_graph takes a non-null ids_ctx as a request for custom
    // rows, and a leftover one would feed it the ids of the previous prompt.
    if (ids_ctx != nullptr) {
        ggml_free(ids_ctx);
        ids_ctx = nullptr;
    }
    // Ids beyond a table must never reach a text model.
    auto ids_valid = [](ggml_tensor * ids, int64_t limit) {
        // Only a flat list of 32-bit ids passes; a tensor with a second row is refused as well as
        // a missing one.
        if (ids == nullptr || ids->type != GGML_TYPE_I32 || ggml_nelements(ids) != ids->ne[0]) {
            return false;
        }
        for (int64_t i = 0; i < ids->ne[0]; i++) {
            const int32_t id = ((const int32_t *) ids->data)[i];
            if (id < 0 || id >= limit) {
                return false;
            }
        }
        return true;
    };
    const int64_t V = text_model.vocab_size;
    const bool    second = version == VERSION_XL;
    // Custom ids above the vocabulary are accepted only outside XL, whose models both read their
    // own table. Each list is checked only if the request reads it, so the unused one may be null.
    if ((!return_pooled && !ids_valid(input_ids, V + (second ? 0 : custom_embedding_count))) ||
        ((second || return_pooled) && !ids_valid(input_ids_2, text_model_2.vocab_size))) {
        log_message("%s: token ids outside the token table", get_desc().c_str());
        return false;
    }
    // The split is made as soon as any embedding has been loaded, even if this prompt uses none;
    // its ids then all pick from the vocabulary half.
    if (!return_pooled && !second && custom_embedding_count > 0) {
        const int64_t n = input_ids->ne[0];
        // Room for three id lists of n entries, each with its tensor header and 64 bytes to spare
        // for alignment.
        ggml_init_params params = { 3 * (ggml_tensor_overhead() + (size_t) n * sizeof(int32_t) + 64), nullptr, false };
        ids_ctx = ggml_init(params);
        if (ids_ctx == nullptr) {
            log_message("ggml_init() failed");
            return false;
        }
        const char * names[] = { "ids_vocab", "ids_custom", "ids_joined" };
        int32_t * out[3];
        for (int k = 0; k < 3; k++) {
            ggml_tensor * t = ggml_new_tensor_1d(ids_ctx, GGML_TYPE_I32, n);
            ggml_set_name(t, names[k]);
            out[k] = (int32_t *) t->data;
        }
        // With V = 49408 and n = 77, id 49410 at position 3 gives 0, 2 and 80: custom row 2, found
        // at 77 + 3 in the joined table. Id 320 at position 1 gives 320, 0 and 1. The 0 in the
        // unused list is just a valid row to gather; ids_joined never picks it.
        for (int64_t i = 0; i < n; i++) {
            const int32_t id  = ((const int32_t *) input_ids->data)[i];
            const bool custom = id >= V;
            out[0][i] = custom ? 0 : id;
            out[1][i] = custom ? (int32_t) (id - V) : 0;
            out[2][i] = (int32_t) (custom ? n + i : i);
        }
    }
    auto get_graph = [&] { return build_graph(input_ids, input_ids_2, max_token_idx, return_pooled); };
    return GGMLModule::compute(get_graph, n_threads, true, output, output_ctx);
}

FrozenCLIPVisionEmbedder::FrozenCLIPVisionEmbedder(ggml_backend_t backend, ggml_type wtype)
    : FrozenCLIPVisionEmbedder(backend, wtype, CLIPVisionParams::of(CLIP_VIT_H_14)) {}

FrozenCLIPVisionEmbedder::FrozenCLIPVisionEmbedder(ggml_backend_t backend, ggml_type wtype,
                                                   const CLIPVisionParams & params)
    : GGMLModule(backend, wtype), vision_model(params) {
    create_params_ctx();
    vision_model.init(params_ctx, wtype);
}

void FrozenCLIPVisionEmbedder::get_param_tensors(std::map<std::string, ggml_tensor *> & tensors,
                                                 const std::string & prefix) {
    vision_model.get_param_tensors(tensors, prefix + "transformer.visual_model");
}

// The result is the projected class state of one image. The input must already have the exact size
// and channel count that CLIPVisionModel::forward asserts.
bool FrozenCLIPVisionEmbedder::compute(int n_threads, ggml_tensor * pixel_values, ggml_tensor ** output,
                                       ggml_context * output_ctx) {
    auto get_graph = [&] {
        ggml_cgraph * gf = ggml_new_graph(compute_ctx);
        ggml_build_forward_expand(gf, vision_model.forward(compute_ctx, to_backend(pixel_values)));
        return gf;
    };
    return GGMLModule::compute(get_graph, n_threads, true, output, output_ctx);
}

} // namespace SD_NS
