#pragma once

// The blocks the UNet, the ControlNet and the VAE are assembled from: the
// time-conditioned residual block, the text-conditioned spatial transformer
// and its pieces, and the resampling blocks.

#include "ggml_extend.h"

namespace SD_NS {

class ResBlock : public GGMLBlock {
public:
    int64_t             channels;
    int64_t             emb_channels;
    int64_t             out_channels;
    std::pair<int, int> kernel_size;
    int                 dims;
    bool                skip_t_emb;
    bool                exchange_temb_dims;

    ResBlock(int64_t channels, int64_t emb_channels, int64_t out_channels, std::pair<int, int> kernel_size = { 3, 3 },
             int dims = 2, bool exchange_temb_dims = false, bool skip_t_emb = false);
    // dims 2: x [W, H, C, N], emb [emb_channels, N]; dims 3: x [S, T, C, N],
    // emb [emb_channels, T, N]. emb may be null only with skip_t_emb.
    virtual ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x, ggml_tensor * emb);
};

class GEGLU : public GGMLBlock {
public:
    int64_t dim_in;
    int64_t dim_out;

    GEGLU(int64_t dim_in, int64_t dim_out);
    void init_params(ggml_context * ctx, ggml_type wtype) override;
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x);
};

class FeedForward : public GGMLBlock {
public:
    FeedForward(int64_t dim, int64_t dim_out, int64_t mult = 4);
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x);
};

class CrossAttention : public GGMLBlock {
public:
    int64_t query_dim;
    int64_t context_dim;
    int64_t n_head;
    int64_t d_head;

    CrossAttention(int64_t query_dim, int64_t context_dim, int64_t n_head, int64_t d_head);
    // x [query_dim, T, N], context [context_dim, T_c, N] -> [query_dim, T, N].
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x, ggml_tensor * context);
};

class BasicTransformerBlock : public GGMLBlock {
public:
    int64_t n_head;
    int64_t d_head;
    bool    ff_in;

    BasicTransformerBlock(int64_t dim, int64_t n_head, int64_t d_head, int64_t context_dim, bool ff_in = false);
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x, ggml_tensor * context);
};

class SpatialTransformer : public GGMLBlock {
public:
    int64_t in_channels;
    int64_t n_head;
    int64_t d_head;
    int64_t depth;
    int64_t context_dim;

    SpatialTransformer(int64_t in_channels, int64_t n_head, int64_t d_head, int64_t depth, int64_t context_dim);
    // x [W, H, C, N], context [context_dim, T_c, N] -> [W, H, C, N].
    virtual ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x, ggml_tensor * context);
};

class DownSampleBlock : public GGMLBlock {
public:
    int  channels;
    int  out_channels;
    bool vae_downsample;

    DownSampleBlock(int channels, int out_channels, bool vae_downsample = false);
    // "op": (W + 1) / 2; the VAE form pads right and bottom: W / 2.
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x);
};

class UpSampleBlock : public GGMLBlock {
public:
    int channels;
    int out_channels;

    UpSampleBlock(int channels, int out_channels);
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x);
};

} // namespace SD_NS
