#pragma once

// The diffusion UNet of the image generations and of the video model.

#include "unet-blocks.h"
#include "model.h"

namespace SD_NS {

// One block of the input half, which the ControlNet copies: block n, a
// residual block from in_ch to ch channels at a level (followed by a
// transformer when `attention`), or a downsampler of ch channels.
struct InputBlock {
    int  n;
    int  level;
    bool downsample;
    bool attention;
    int  in_ch;
    int  ch;
};

// The hyperparameters of a UNet (and of the ControlNet's copy of its input
// half); the generation tables give the defaults, tests may shrink them.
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

    // The head rule of a transformer on ch channels: (heads, head width).
    std::pair<int, int> heads_of(int ch) const;
    std::vector<InputBlock> input_blocks() const;
    // The width and height the input must be a multiple of.
    int64_t size_step() const { return (int64_t) 1 << (channel_mult.size() - 1); }
};

// The part of the UNet's tree that the ControlNet copies: the time (and
// label) embedding, the input blocks and the middle block, under the UNet's
// names.
class UNetEncoderHalf : public GGMLBlock, public UNetParams {
public:
    SDVersion version = VERSION_1_x;
    // The residual blocks and transformers are the video forms (the video
    // model's UNet, not its ControlNet).
    bool video_blocks = false;

    ggml_tensor * resblock_forward(const std::string & name, ggml_context * ctx, ggml_tensor * x, ggml_tensor * emb,
                                   int num_video_frames);
    ggml_tensor * attention_layer_forward(const std::string & name, ggml_context * ctx, ggml_tensor * x,
                                          ggml_tensor * context, int num_video_frames);
    // "time_embed.2"(silu("time_embed.0"(sinusoids of the timesteps))), plus
    // the "label_emb.0" stack of y when y is given: [time_embed_dim, N].
    ggml_tensor * time_embedding(ggml_context * ctx, ggml_tensor * timesteps, ggml_tensor * y);

protected:
    UNetEncoderHalf(SDVersion version, const UNetParams & params) : UNetParams(params), version(version) {}
    ~UNetEncoderHalf() = default;

    void make_resblock(const std::string & name, int64_t channels, int64_t emb_channels, int64_t out_channels);
    void make_attention_layer(const std::string & name, int64_t in_channels, int64_t n_head, int64_t d_head,
                              int64_t depth, int64_t context_dim);
    // Makes the children; after(n, ch) runs once input block n (0: the
    // first convolution) is made, with its output channels.
    void build_encoder_half(const std::function<void(int, int)> & after);
    // Runs them on x; after(n, h) takes the output of input block n and
    // returns what the next block receives. The middle block's output.
    ggml_tensor * encoder_half_forward(ggml_context * ctx, ggml_tensor * x, ggml_tensor * emb, ggml_tensor * context,
                                       int num_video_frames,
                                       const std::function<ggml_tensor *(int, ggml_tensor *)> & after);
};

class UnetModelBlock : public UNetEncoderHalf {
public:
    explicit UnetModelBlock(SDVersion version = VERSION_1_x);
    UnetModelBlock(SDVersion version, const UNetParams & params);

    // x [W, H, C, N], timesteps [N], context [context_dim, T_c, N or 1],
    // y [adm_in_channels, N or 1] (XL) -> [W, H, out_channels, N]. controls:
    // empty, or one residual per skip entry plus one for the middle block.
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x, ggml_tensor * timesteps, ggml_tensor * context,
                          ggml_tensor * c_concat, ggml_tensor * y, int num_video_frames,
                          std::vector<ggml_tensor *> controls, float control_strength);
    // The number of skip entries: the controls a ControlNet must supply, less one.
    size_t num_skips() const;
    // Whether controls (none, or one per skip entry and one for the middle
    // block, each of its entry's shape) can be added on the way up.
    bool controls_fit(const ggml_tensor * x, const std::vector<ggml_tensor *> & controls) const;

private:
    void build();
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
