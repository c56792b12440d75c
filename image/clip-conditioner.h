#pragma once

// The text conditioner (prompt weights, tokens, textual-inversion vectors and
// one or two CLIP text transformers) and the image conditioner of the video
// model.

#include "clip-model.h"
#include "clip-tokenizer.h"
#include "model.h"

namespace SD_NS {

// The weighted pieces of a prompt's bracket syntax: "(x)" x1.1, "[x]" /1.1,
// "(x:w)" xw; a weight that does not parse as a finite number counts as 1.
std::vector<std::pair<std::string, float>> parse_prompt_attention(const std::string & text);

class FrozenCLIPEmbedderWithCustomWords : public GGMLModule {
public:
    SDVersion     version = VERSION_1_x;
    CLIPTokenizer tokenizer;
    CLIPTextModel text_model;
    CLIPTextModel text_model_2;
    std::string   embeddings_dir;
    int32_t       custom_embedding_count = 0;
    std::vector<uint8_t> custom_embedding_table;

    FrozenCLIPEmbedderWithCustomWords(ggml_backend_t backend, ggml_type wtype, SDVersion version = VERSION_1_x,
                                      int clip_skip = -1);
    // The same with other text-model sizes (tests build small ones).
    FrozenCLIPEmbedderWithCustomWords(ggml_backend_t backend, ggml_type wtype, SDVersion version,
                                      const CLIPTextParams & params, const CLIPTextParams & params_2, int clip_skip);

    std::string get_desc() override { return "clip"; }
    size_t      get_params_mem_size() override;
    size_t      get_params_num() override;
    void        get_param_tensors(std::map<std::string, ggml_tensor *> & tensors, const std::string & prefix);

    // (ids, weights): the start id, the pieces' ids, then with max_length > 0
    // a cut to max_length - 1, the end id and, with pad, padding to
    // max_length (with 0 for 2.x, else the end id).
    std::pair<std::vector<int32_t>, std::vector<float>> tokenize(std::string text, size_t max_length = 0,
                                                                 bool padding = false);
    bool load_embedding(const std::string & embd_name, const std::string & embd_path, std::vector<int32_t> & bpe_tokens);

    // Hidden states [H, n, 1] ([2048, n, 1, 1] for XL), or with return_pooled
    // the second model's projected state at max_token_idx.
    bool compute(int n_threads, ggml_tensor * input_ids, ggml_tensor * input_ids_2, size_t max_token_idx,
                 bool return_pooled, ggml_tensor ** output, ggml_context * output_ctx = nullptr);

private:
    // Rows already loaded per embedding name, so a name used again reuses
    // its ids instead of growing the table.
    std::map<std::string, std::pair<int32_t, int32_t>> loaded_embeddings;
    ggml_context * ids_ctx = nullptr;

    bool custom_word(std::string & str, std::vector<int32_t> & bpe_tokens);
    ggml_cgraph * build_graph(ggml_tensor * input_ids, ggml_tensor * input_ids_2, size_t max_token_idx,
                              bool return_pooled);
    void init_models();

public:
    ~FrozenCLIPEmbedderWithCustomWords() override;
};

class FrozenCLIPVisionEmbedder : public GGMLModule {
public:
    CLIPVisionModel vision_model;

    FrozenCLIPVisionEmbedder(ggml_backend_t backend, ggml_type wtype);
    FrozenCLIPVisionEmbedder(ggml_backend_t backend, ggml_type wtype, const CLIPVisionParams & params);
    std::string get_desc() override { return "clip_vision"; }
    size_t      get_params_mem_size() override { return vision_model.get_params_mem_size(); }
    size_t      get_params_num() override { return vision_model.get_params_num(); }
    void        get_param_tensors(std::map<std::string, ggml_tensor *> & tensors, const std::string & prefix);
    bool compute(int n_threads, ggml_tensor * pixel_values, ggml_tensor ** output, ggml_context * output_ctx = nullptr);
};

} // namespace SD_NS
