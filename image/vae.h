#pragma once

// The first-stage autoencoder: an encoder from RGB images to latent moments
// and a decoder from latents back to images.

#include "unet-blocks.h"

namespace SD_NS {

class ResnetBlock : public UnaryBlock {
public:
    int64_t in_channels;
    int64_t out_channels;

    ResnetBlock(int64_t in_channels, int64_t out_channels);
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x) override;
};

class AttnBlock : public UnaryBlock {
public:
    int64_t in_channels;

    explicit AttnBlock(int64_t in_channels);
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x) override;
};

class Encoder : public GGMLBlock {
public:
    int              ch;
    std::vector<int> ch_mult;
    int              num_res_blocks;
    int              in_channels;
    int              z_channels;
    bool             double_z;

    Encoder(int ch, std::vector<int> ch_mult, int num_res_blocks, int in_channels, int z_channels, bool double_z);
    virtual ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x);
};

class Decoder : public GGMLBlock {
public:
    int              ch;
    int              out_channels;
    std::vector<int> ch_mult;
    int              num_res_blocks;
    int              z_channels;
    bool             use_video_decoder;
    int              video_kernel_size;

    Decoder(int ch, int out_channels, std::vector<int> ch_mult, int num_res_blocks, int z_channels,
            bool use_video_decoder = false, int video_kernel_size = 3);
    virtual std::shared_ptr<GGMLBlock> get_conv_out(int64_t in_channels, int64_t out_channels,
                                                    std::pair<int, int> kernel_size, std::pair<int, int> stride,
                                                    std::pair<int, int> padding);
    virtual std::shared_ptr<GGMLBlock> get_resnet_block(int64_t in_channels, int64_t out_channels);
    virtual ggml_tensor * forward(ggml_context * ctx, ggml_tensor * z);

private:
    void build();
};

// The engine's sizes; the defaults are those of every supported model,
// tests may shrink them.
struct VAEParams {
    int              embed_dim      = 4;
    int              z_channels     = 4;
    int              in_channels    = 3;
    int              out_channels   = 3;
    int              ch             = 128;
    std::vector<int> ch_mult        = { 1, 2, 4, 4 };
    int              num_res_blocks = 2;
    bool             double_z       = true;
};

class AutoencodingEngine : public GGMLBlock {
public:
    bool             decode_only;
    bool             use_video_decoder;
    int              embed_dim;
    int              z_channels;
    int              in_channels;
    int              out_channels;
    int              ch;
    std::vector<int> ch_mult;
    int              num_res_blocks;
    bool             double_z;

    AutoencodingEngine(bool decode_only = true, bool use_video_decoder = false, const VAEParams & params = VAEParams());
    ggml_tensor * decode(ggml_context * ctx, ggml_tensor * z);
    ggml_tensor * encode(ggml_context * ctx, ggml_tensor * x);
};

class AutoEncoderKL : public GGMLModule {
public:
    bool               decode_only;
    AutoencodingEngine engine;

    AutoEncoderKL(ggml_backend_t backend, ggml_type wtype, bool decode_only = false, bool use_video_decoder = false,
                  const VAEParams & params = VAEParams());
    std::string get_desc() override { return "vae"; }
    size_t      get_params_mem_size() override { return engine.get_params_mem_size(); }
    size_t      get_params_num() override { return engine.get_params_num(); }
    void        get_param_tensors(std::map<std::string, ggml_tensor *> & tensors, const std::string & prefix);

    ggml_cgraph * build_graph(ggml_tensor * z, bool decode_graph);
    // Decode: a latent [w, h, 4, N] to an image [8w, 8h, 3, N]; encode: an
    // image to the moments [W/8, H/8, 8, N] (mean, then log-variance). False
    // for an encode without an encoder or an input of the wrong channels.
    bool compute(int n_threads, ggml_tensor * z, bool decode_graph, ggml_tensor ** output,
                 ggml_context * output_ctx = nullptr);
};

} // namespace SD_NS
