#pragma once

// The diffusion UNet of the 1.x, 2.x and XL generations.

#include "common.h"
#include "model.h"

namespace SD_NS {

// The hyperparameters of a UNet; the generation tables give the defaults,
// tests may shrink them.
struct UNetParams {
    int              in_channels           = 4;
    int              out_channels          = 4;
    int              num_res_blocks        = 2;
    std::vector<int> attention_resolutions = { 4, 2, 1 };
    std::vector<int> channel_mult          = { 1, 2, 4, 4 };
    std::vector<int> transformer_depth     = { 1, 1, 1, 1 };
    int              time_embed_dim        = 1280;
    int              num_heads             = 8;
    int              num_head_channels     = -1;
    int              context_dim           = 768;
    int              model_channels        = 320;
    int              adm_in_channels       = 2816;
    static UNetParams of(SDVersion version);
};

class UnetModelBlock : public GGMLBlock {
public:
    SDVersion        version = VERSION_1_x;
    int              in_channels;
    int              out_channels;
    int              num_res_blocks;
    std::vector<int> attention_resolutions;
    std::vector<int> channel_mult;
    std::vector<int> transformer_depth;
    int              time_embed_dim;
    int              num_heads;
    int              num_head_channels;
    int              context_dim;
    int              model_channels;
    int              adm_in_channels;

    explicit UnetModelBlock(SDVersion version = VERSION_1_x);
    UnetModelBlock(SDVersion version, const UNetParams & params);

    // x [W, H, C, N], timesteps [N], context [context_dim, T_c, N or 1],
    // y [adm_in_channels, N or 1] (XL) -> [W, H, out_channels, N]. controls:
    // empty, or one residual per skip entry plus one for the middle block.
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x, ggml_tensor * timesteps, ggml_tensor * context,
                          ggml_tensor * c_concat, ggml_tensor * y, int num_video_frames,
                          std::vector<ggml_tensor *> controls, float control_strength);
    ggml_tensor * resblock_forward(const std::string & name, ggml_context * ctx, ggml_tensor * x, ggml_tensor * emb,
                                   int num_video_frames);
    ggml_tensor * attention_layer_forward(const std::string & name, ggml_context * ctx, ggml_tensor * x,
                                          ggml_tensor * context, int num_video_frames);
    // The number of skip entries: the controls a ControlNet must supply, less one.
    size_t num_skips() const;

private:
    void build();
    bool has_attention(int ds) const;
    std::pair<int, int> heads_of(int ch) const;
};

class UNetModel : public GGMLModule {
public:
    UnetModelBlock unet;

    UNetModel(ggml_backend_t backend, ggml_type wtype, SDVersion version = VERSION_1_x);
    UNetModel(ggml_backend_t backend, ggml_type wtype, SDVersion version, const UNetParams & params);
    std::string get_desc() override { return "unet"; }
    size_t      get_params_mem_size() override { return unet.get_params_mem_size(); }
    size_t      get_params_num() override { return unet.get_params_num(); }
    void        get_param_tensors(std::map<std::string, ggml_tensor *> & tensors, const std::string & prefix);

    ggml_cgraph * build_graph(ggml_tensor * x, ggml_tensor * timesteps, ggml_tensor * context, ggml_tensor * c_concat,
                              ggml_tensor * y, int num_video_frames, std::vector<ggml_tensor *> controls,
                              float control_strength);
    // Keeps the compute allocator (free-immediately false); the caller frees
    // it after its series of runs. False when the inputs do not fit the
    // network or memory cannot be had.
    bool compute(int n_threads, ggml_tensor * x, ggml_tensor * timesteps, ggml_tensor * context,
                 ggml_tensor * c_concat, ggml_tensor * y, int num_video_frames, std::vector<ggml_tensor *> controls,
                 float control_strength, ggml_tensor ** output = nullptr, ggml_context * output_ctx = nullptr);
};

} // namespace SD_NS
