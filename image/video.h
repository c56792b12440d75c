#pragma once

// The video forms of four image blocks: each runs its image computation on
// every frame, then a temporal one across the frames (the frames of a clip
// are batch entries), and blends the two with a learned weight
// alpha = sigmoid("mix_factor").

#include "unet-blocks.h"
#include "vae.h"

namespace SD_NS {

class AlphaBlender : public GGMLBlock {
public:
    void init_params(ggml_context * ctx, ggml_type wtype) override;
    // Read from the backend when the graph is built: the weights must be
    // loaded.
    float get_alpha();
    // alpha * x_spatial + (1 - alpha) * x_temporal.
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x_spatial, ggml_tensor * x_temporal);
};

class VideoResBlock : public ResBlock {
public:
    VideoResBlock(int64_t channels, int64_t emb_channels, int64_t out_channels);
    using ResBlock::forward;
    // x [W, H, channels, N], emb [emb_channels, N]: N is a whole number of
    // clips of num_video_frames frames.
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x, ggml_tensor * emb, int num_video_frames);
};

class SpatialVideoTransformer : public SpatialTransformer {
public:
    int64_t max_time_embed_period = 10000;

    // depth must be 1 and in_channels n_head * d_head (asserted).
    SpatialVideoTransformer(int64_t in_channels, int64_t n_head, int64_t d_head, int64_t depth, int64_t context_dim);
    using SpatialTransformer::forward;
    // x [W, H, in_channels, T]: one clip of T frames; context [context_dim,
    // L, T], whose first frame's the temporal attention reads.
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x, ggml_tensor * context, int timesteps);
};

class VideoResnetBlock : public ResnetBlock {
public:
    VideoResnetBlock(int64_t in_channels, int64_t out_channels, int video_kernel_size);
    void init_params(ggml_context * ctx, ggml_type wtype) override;
    // x [W, H, in_channels, T]: all T entries are one clip.
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x) override;
};

class AE3DConv : public Conv2d {
public:
    AE3DConv(int64_t in_channels, int64_t out_channels, std::pair<int, int> kernel_size, std::pair<int, int> stride,
             std::pair<int, int> padding, std::pair<int, int> dilation, bool bias, int video_kernel_size);
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x) override;
};

} // namespace SD_NS
