// The video blocks of the video model's UNet and VAE decoder. Their broken
// invariants are reported as the UNet's, whose unit they belong to.
#define SD_SOURCE SD_SOURCE_PREFIX "unet"
#include "video.h"

#include <cmath>

namespace SD_NS {

// [W, H, C, T * B] -> [W * H, T, C, B]: the frames of each clip along ne[1],
// where the temporal layers convolve or attend.
static ggml_tensor * frames_inner(ggml_context * ctx, ggml_tensor * x, int64_t T) {
    // x->ne[3] must be a multiple of T: 28 pictures with T = 14 are 2 clips. The permutation then
    // swaps channels and frames, and ggml_cont makes the result contiguous so that it can be
    // reshaped later.
    x = ggml_reshape_4d(ctx, x, x->ne[0] * x->ne[1], x->ne[2], T, x->ne[3] / T);
    return ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3));
}

// The inverse of frames_inner for pictures of W x H.
static ggml_tensor * frames_outer(ggml_context * ctx, ggml_tensor * x, int64_t W, int64_t H) {
    // Swapping ne[1] and ne[2] undoes itself, so the same permutation serves both directions.
    x = ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3)); // [W * H, C, T, B]
    return ggml_reshape_4d(ctx, x, W, H, x->ne[1], x->ne[2] * x->ne[3]);
}

// The factor is read while the graph is being built, so the weight enters it as a constant: the
// parameters must be loaded first, and a graph built earlier does not follow a later change. A
// factor of 0 gives 0.5.
static float sigmoid_of(ggml_tensor * mix_factor) {
    return 1.0f / (expf(-read_scalar_tensor(mix_factor)) + 1.0f);
}

void AlphaBlender::init_params(ggml_context * ctx, ggml_type wtype) {
    // Kept as F32 whatever wtype is, since the value is read back as a single float.
    param_tensors["mix_factor"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
}

float AlphaBlender::get_alpha() {
    return sigmoid_of(param_tensors["mix_factor"]);
}

ggml_tensor * AlphaBlender::forward(ggml_context * ctx, ggml_tensor * x_spatial, ggml_tensor * x_temporal) {
    const float alpha = get_alpha();
    // alpha goes to the spatial input: a factor of 2 gives about 0.88 spatial and 0.12 temporal.
    return ggml_add(ctx, ggml_scale(ctx, x_spatial, alpha), ggml_scale(ctx, x_temporal, 1.0f - alpha));
}

VideoResBlock::VideoResBlock(int64_t channels, int64_t emb_channels, int64_t out_channels)
    : ResBlock(channels, emb_channels, out_channels) {
    add_child<ResBlock>("time_stack", out_channels, emb_channels, out_channels, std::pair<int, int>{ 3, 3 }, 3, true,
                        false);
    add_child<AlphaBlender>("time_mixer");
}

ggml_tensor * VideoResBlock::forward(ggml_context * ctx, ggml_tensor * x, ggml_tensor * emb, int num_video_frames) {
    const int64_t T = num_video_frames;
    // Each frame is first treated as a picture of its own. The sizes are read afterwards, since
    // frames_outer must restore the shape of this result.
    x = ResBlock::forward(ctx, x, emb);
    const int64_t W = x->ne[0], H = x->ne[1], B = x->ne[3] / T;
    ggml_tensor * x_spatial = frames_inner(ctx, x, T);
    // The embedding is split like the pictures, so that each frame of each clip meets its own: [E,
    // 28] becomes [E, 14, 2] for T = 14.
    emb = ggml_reshape_4d(ctx, emb, emb->ne[0], T, B, emb->ne[3]);
    ggml_tensor * x_temporal = child<ResBlock>("time_stack")->forward(ctx, x_spatial, emb);
    x = child<AlphaBlender>("time_mixer")->forward(ctx, x_spatial, x_temporal);
    return frames_outer(ctx, x, W, H);
}

SpatialVideoTransformer::SpatialVideoTransformer(int64_t in_channels, int64_t n_head, int64_t d_head, int64_t depth,
                                                 int64_t context_dim)
    : SpatialTransformer(in_channels, n_head, d_head, depth, context_dim) {
    const int64_t time_depth = 1;
    const int64_t inner_dim  = n_head * d_head;
    // Only time_stack.0 is registered, while forward looks up a time_stack child for every index
    // below depth.
    SD_ASSERT(depth == time_depth);
    // forward adds a frame embedding of in_channels values to features of inner_dim, so the two
    // must agree.
    SD_ASSERT(in_channels == inner_dim);
    add_child<BasicTransformerBlock>("time_stack.0", inner_dim, n_head, d_head, context_dim, true);
    add_child<Linear>("time_pos_embed.0", in_channels, in_channels * 4);
    add_child<Linear>("time_pos_embed.2", in_channels * 4, in_channels);
    add_child<AlphaBlender>("time_mixer");
}

ggml_tensor * SpatialVideoTransformer::forward(ggml_context * ctx, ggml_tensor * x, ggml_tensor * context,
                                               int timesteps) {
    const int64_t W = x->ne[0], H = x->ne[1], n = x->ne[3], T = timesteps;
    const int64_t inner_dim = n_head * d_head;
    // One clip per call, so B is 1 in the loop below.
    SD_ASSERT(n == timesteps);

    // The temporal attention reads the first frame's context at every pixel.
    ggml_tensor * first = ggml_view_3d(ctx, context, context->ne[0], context->ne[1], 1, context->nb[1],
                                       context->nb[2], 0);
    // The new tensor only lends its shape to ggml_repeat. The temporal attention has one sequence
    // per pixel, so the context needs H * W copies along the batch axis.
    ggml_tensor * time_context =
        ggml_repeat(ctx, first, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, first->ne[0], first->ne[1], first->ne[2] * H * W));

    ggml_tensor * x_in = x;
    x = child<GroupNorm32>("norm")->forward(ctx, x);
    x = child<Conv2d>("proj_in")->forward(ctx, x);
    x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 2, 0, 3)); // [inner, W, H, n]
    x = ggml_reshape_3d(ctx, x, inner_dim, W * H, n);

    // A position embedding per frame, the same over the pixels.
    ggml_tensor * frames = ggml_arange(ctx, 0, (float) T, 1);
    ggml_tensor * t_emb  = ggml_timestep_embedding(ctx, frames, (int) in_channels, (int) max_time_embed_period);
    ggml_tensor * emb    = child<Linear>("time_pos_embed.0")->forward(ctx, t_emb);
    emb = child<Linear>("time_pos_embed.2")->forward(ctx, ggml_silu_inplace(ctx, emb));
    // The middle axis of 1 lets the addition broadcast a frame's embedding over all its pixels.
    emb = ggml_reshape_3d(ctx, emb, emb->ne[0], 1, emb->ne[1]); // [in_channels, 1, T]

    for (int64_t i = 0; i < depth; i++) {
        x = child<BasicTransformerBlock>("transformer_blocks." + std::to_string(i))->forward(ctx, x, context);
        // Not in place: x is still needed as the spatial side of the blend.
        ggml_tensor * x_mix = ggml_add(ctx, x, emb);
        const int64_t C = x_mix->ne[0], S = x_mix->ne[1], B = x_mix->ne[2] / T;
        // One sequence of T frames per pixel, and back.
        x_mix = ggml_reshape_4d(ctx, x_mix, C, S, T, B);
        // Pixels move to the batch axis, so the attention runs over frames: 14 frames of 32 x 18
        // become 576 sequences of 14.
        x_mix = ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_permute(ctx, x_mix, 0, 2, 1, 3)), C, T, S * B);
        x_mix = child<BasicTransformerBlock>("time_stack." + std::to_string(i))->forward(ctx, x_mix, time_context);
        x_mix = ggml_reshape_4d(ctx, x_mix, C, T, S, B);
        x_mix = ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_permute(ctx, x_mix, 0, 2, 1, 3)), C, S, T * B);
        x = child<AlphaBlender>("time_mixer")->forward(ctx, x, x_mix);
    }

    x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3)); // [W * H, inner, n]
    x = ggml_reshape_4d(ctx, x, W, H, inner_dim, n);
    x = child<Conv2d>("proj_out")->forward(ctx, x);
    return ggml_add(ctx, x, x_in);
}

VideoResnetBlock::VideoResnetBlock(int64_t in_channels, int64_t out_channels, int video_kernel_size)
    : ResnetBlock(in_channels, out_channels) {
    // There are no embedding channels, matching the null embedding in forward. The kernel spans
    // video_kernel_size frames of a single pixel.
    add_child<ResBlock>("time_stack", out_channels, 0, out_channels, std::pair<int, int>{ video_kernel_size, 1 }, 3,
                        false, true);
}

void VideoResnetBlock::init_params(ggml_context * ctx, ggml_type wtype) {
    param_tensors["mix_factor"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
}

ggml_tensor * VideoResnetBlock::forward(ggml_context * ctx, ggml_tensor * x) {
    x = ResnetBlock::forward(ctx, x);
    // No clip count is passed: the whole batch is one clip, whose length is the batch size.
    const int64_t W = x->ne[0], H = x->ne[1], T = x->ne[3];
    ggml_tensor * x_spatial  = frames_inner(ctx, x, T);
    ggml_tensor * x_temporal = child<ResBlock>("time_stack")->forward(ctx, x_spatial, nullptr);
    // Here alpha weights the temporal result.
    const float alpha = sigmoid_of(param_tensors["mix_factor"]);
    // The reverse of AlphaBlender::forward, so the two cannot be exchanged: a factor of 2 gives
    // about 0.88 temporal here.
    x = ggml_add(ctx, ggml_scale(ctx, x_temporal, alpha), ggml_scale(ctx, x_spatial, 1.0f - alpha));
    return frames_outer(ctx, x, W, H);
}

AE3DConv::AE3DConv(int64_t in_channels, int64_t out_channels, std::pair<int, int> kernel_size,
                   std::pair<int, int> stride, std::pair<int, int> padding, std::pair<int, int> dilation, bool bias,
                   int video_kernel_size)
    : Conv2d(in_channels, out_channels, kernel_size, stride, padding, dilation, bias) {
    // Padding by half the kernel keeps the frame count for odd kernels: 3 pads by 1. An even one,
    // say 4, would pad by 2 and yield T + 1 frames.
    add_child<Conv3dnx1x1>("time_mix_conv", out_channels, out_channels, video_kernel_size, 1, video_kernel_size / 2,
                           1, true);
}

ggml_tensor * AE3DConv::forward(ggml_context * ctx, ggml_tensor * x) {
    x = Conv2d::forward(ctx, x);
    const int64_t W = x->ne[0], H = x->ne[1], T = x->ne[3];
    // The temporal convolution's output replaces the spatial result; unlike in VideoResnetBlock,
    // nothing is blended.
    x = child<Conv3dnx1x1>("time_mix_conv")->forward(ctx, frames_inner(ctx, x, T));
    return frames_outer(ctx, x, W, H);
}

} // namespace SD_NS
