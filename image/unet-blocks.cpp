// The UNet building blocks.
#define SD_SOURCE SD_SOURCE_PREFIX "common"
#include "unet-blocks.h"
#include "util.h"

#include <cmath>

namespace SD_NS {

// Assembles the residual, attention and resampling blocks of the image networks. Each constructor
// registers children by name, and forward fetches them by the same name and type, so the two must
// change together; optional children are built and used under the same condition.
// SpatialTransformer turns an image into tokens for its BasicTransformerBlocks, which chain
// CrossAttention and FeedForward, the latter built on GEGLU. The forward methods only add
// operations to a ggml graph; the numbers are computed when that graph runs.
ResBlock::ResBlock(int64_t channels, int64_t emb_channels, int64_t out_channels, std::pair<int, int> kernel_size,
                   int dims, bool exchange_temb_dims, bool skip_t_emb)
    : channels(channels), emb_channels(emb_channels), out_channels(out_channels), kernel_size(kernel_size),
      dims(dims), skip_t_emb(skip_t_emb), exchange_temb_dims(exchange_temb_dims) {
    SD_ASSERT(dims == 2 || dims == 3);
    // Half the kernel as padding keeps the size for odd kernels: 3 gives 1, so a width of 64 stays
    // 64 and the residual sum fits.
    const std::pair<int, int> padding = { kernel_size.first / 2, kernel_size.second / 2 };
    auto conv = [&](const std::string & name, int64_t in, int64_t out, bool one_by_one) {
        if (dims == 3) {
            // With dims 3 only kernel_size.first counts; the second value is ignored. The skip
            // connection uses a kernel of 1 and hence padding 0.
            const int64_t k = one_by_one ? 1 : kernel_size.first;
            add_child<Conv3dnx1x1>(name, in, out, k, 1, k / 2, 1);
        } else if (one_by_one) {
            add_child<Conv2d>(name, in, out, std::pair<int, int>{ 1, 1 });
        } else {
            add_child<Conv2d>(name, in, out, kernel_size, std::pair<int, int>{ 1, 1 }, padding);
        }
    };
    add_child<GroupNorm32>("in_layers.0", channels);
    conv("in_layers.2", channels, out_channels, false);
    if (!skip_t_emb) {
        add_child<Linear>("emb_layers.1", emb_channels, out_channels);
    }
    add_child<GroupNorm32>("out_layers.0", out_channels);
    conv("out_layers.3", out_channels, out_channels, false);
    if (out_channels != channels) {
        conv("skip_connection", channels, out_channels, true);
    }
}

ggml_tensor * ResBlock::forward(ggml_context * ctx, ggml_tensor * x, ggml_tensor * emb) {
    // A missing embedding is accepted only by a block built without the embedding layer. The
    // reverse is allowed: with skip_t_emb set, a given emb is ignored.
    if (emb == nullptr) {
        SD_ASSERT(skip_t_emb);
    }
    auto unary = [&](const std::string & name, ggml_tensor * t) {
        return static_cast<UnaryBlock *>(child_blocks.at(name).get())->forward(ctx, t);
    };
    ggml_tensor * h = child<GroupNorm32>("in_layers.0")->forward(ctx, x);
    h = ggml_silu_inplace(ctx, h);
    h = unary("in_layers.2", h);
    if (!skip_t_emb) {
        // This activation is not in place because emb belongs to the caller, and overwriting it
        // would change what other readers of the same tensor see.
        ggml_tensor * e = ggml_silu(ctx, emb);
        e = child<Linear>("emb_layers.1")->forward(ctx, e);
        if (dims == 2) {
            // [out_channels, N] becomes [1, 1, out_channels, N], so the addition below broadcasts
            // one value per channel over the whole picture.
            e = ggml_reshape_4d(ctx, e, 1, 1, e->ne[0], e->ne[1]);
        } else {
            e = ggml_reshape_4d(ctx, e, 1, e->ne[0], e->ne[1], e->ne[2]);
            if (exchange_temb_dims) {
                // The swap turns [1, out_channels, T, N] into [1, T, out_channels, N], which lines
                // up with h as [S, T, C, N] and broadcasts along S, giving each time step its own
                // offset.
                e = ggml_cont(ctx, ggml_permute(ctx, e, 0, 2, 1, 3));
            }
        }
        h = ggml_add(ctx, h, e);
    }
    h = child<GroupNorm32>("out_layers.0")->forward(ctx, h);
    h = ggml_silu_inplace(ctx, h);
    h = unary("out_layers.3", h);
    if (out_channels != channels) {
        x = unary("skip_connection", x);
    }
    return ggml_add(ctx, h, x);
}

GEGLU::GEGLU(int64_t dim_in, int64_t dim_out) : dim_in(dim_in), dim_out(dim_out) {}

// One projection holds two layers: the first dim_out rows produce the values and the last dim_out
// rows their gates, hence the doubled size of weight and bias.
void GEGLU::init_params(ggml_context * ctx, ggml_type wtype) {
    param_tensors["proj.weight"] = ggml_new_tensor_2d(ctx, row_weight_type(wtype, dim_in), dim_in, dim_out * 2);
    param_tensors["proj.bias"]   = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, dim_out * 2);
}

ggml_tensor * GEGLU::forward(ggml_context * ctx, ggml_tensor * x) {
    ggml_tensor * w = param_tensors["proj.weight"];
    ggml_tensor * b = param_tensors["proj.bias"];
    ggml_tensor * w_v = ggml_view_2d(ctx, w, w->ne[0], w->ne[1] / 2, w->nb[1], 0);
    ggml_tensor * b_v = ggml_view_1d(ctx, b, b->ne[0] / 2, 0);
    // The gate half starts after ne[1] / 2 whole rows. For dim_in 320 and dim_out 1280 the weight
    // is [320, 2560] and this view begins at row 1280. Cutting between rows keeps the offset a
    // multiple of nb[1], which also holds for block-quantized weights.
    ggml_tensor * w_g = ggml_view_2d(ctx, w, w->ne[0], w->ne[1] / 2, w->nb[1], w->nb[1] * (w->ne[1] / 2));
    ggml_tensor * b_g = ggml_view_1d(ctx, b, b->ne[0] / 2, b->nb[0] * (b->ne[0] / 2));
    ggml_tensor * a = ggml_add(ctx, ggml_mul_mat(ctx, w_v, x), b_v);
    ggml_tensor * g = ggml_add(ctx, ggml_mul_mat(ctx, w_g, x), b_g);
    g = ggml_gelu_inplace(ctx, g);
    return ggml_mul(ctx, a, g);
}

// GEGLU widens to dim * mult and the linear layer brings it to dim_out, for example 320 to 1280
// and back to 320.
FeedForward::FeedForward(int64_t dim, int64_t dim_out, int64_t mult) {
    const int64_t inner = dim * mult;
    add_child<GEGLU>("net.0", dim, inner);
    add_child<Linear>("net.2", inner, dim_out);
}

ggml_tensor * FeedForward::forward(ggml_context * ctx, ggml_tensor * x) {
    x = child<GEGLU>("net.0")->forward(ctx, x);
    return child<Linear>("net.2")->forward(ctx, x);
}

// Keys and values are projected from context_dim and queries from query_dim, all to n_head *
// d_head. That width may differ from query_dim, since to_out.0 maps back to it.
CrossAttention::CrossAttention(int64_t query_dim, int64_t context_dim, int64_t n_head, int64_t d_head)
    : query_dim(query_dim), context_dim(context_dim), n_head(n_head), d_head(d_head) {
    const int64_t inner = n_head * d_head;
    add_child<Linear>("to_q", query_dim, inner, false);
    add_child<Linear>("to_k", context_dim, inner, false);
    add_child<Linear>("to_v", context_dim, inner, false);
    add_child<Linear>("to_out.0", inner, query_dim);
}

ggml_tensor * CrossAttention::forward(ggml_context * ctx, ggml_tensor * x, ggml_tensor * context) {
    const int64_t N = x->ne[2];
    ggml_tensor * q = split_heads(ctx, child<Linear>("to_q")->forward(ctx, x), d_head, n_head);
    ggml_tensor * k = split_heads(ctx, child<Linear>("to_k")->forward(ctx, context), d_head, n_head);
    // The extra flag gives the values the layout with the context tokens first, [Tc, d, n*N],
    // because ggml_mul_mat below needs the first dimension of v to match that of s.
    ggml_tensor * v = split_heads(ctx, child<Linear>("to_v")->forward(ctx, context), d_head, n_head, true);
    // No mask: every query sees every context token.
    ggml_tensor * s = ggml_mul_mat(ctx, k, q); // [Tc, T, n*N]
    // q->ne[0] is the size of one head, so 40 gives a factor of about 0.158. Scaling must precede
    // the softmax, which normalises over the first dimension, the context tokens.
    s = ggml_scale_inplace(ctx, s, 1.0f / sqrtf((float) q->ne[0]));
    s = ggml_soft_max_inplace(ctx, s);
    ggml_tensor * o = ggml_mul_mat(ctx, v, s); // [d, T, n*N]
    // Heads and batch share the third dimension here, so merge_heads needs N to separate them
    // again.
    return child<Linear>("to_out.0")->forward(ctx, merge_heads(ctx, o, d_head, n_head, N));
}

BasicTransformerBlock::BasicTransformerBlock(int64_t dim, int64_t n_head, int64_t d_head, int64_t context_dim,
                                             bool ff_in)
    : n_head(n_head), d_head(d_head), ff_in(ff_in) {
    add_child<CrossAttention>("attn1", dim, dim, n_head, d_head);
    add_child<CrossAttention>("attn2", dim, context_dim, n_head, d_head);
    add_child<FeedForward>("ff", dim, dim, 4);
    add_child<LayerNorm>("norm1", dim, 1e-5f);
    add_child<LayerNorm>("norm2", dim, 1e-5f);
    add_child<LayerNorm>("norm3", dim, 1e-5f);
    if (ff_in) {
        add_child<LayerNorm>("norm_in", dim, 1e-5f);
        add_child<FeedForward>("ff_in", dim, dim, 4);
    }
}

// Each step normalises its input and adds the result to the unnormalised x. attn1 gets z as both
// query and context, making it self-attention, while attn2 reads the outside context; the optional
// ff_in step runs before both.
ggml_tensor * BasicTransformerBlock::forward(ggml_context * ctx, ggml_tensor * x, ggml_tensor * context) {
    if (ff_in) {
        x = ggml_add(ctx, child<FeedForward>("ff_in")->forward(ctx, child<LayerNorm>("norm_in")->forward(ctx, x)), x);
    }
    ggml_tensor * z = child<LayerNorm>("norm1")->forward(ctx, x);
    x = ggml_add(ctx, child<CrossAttention>("attn1")->forward(ctx, z, z), x);
    z = child<LayerNorm>("norm2")->forward(ctx, x);
    x = ggml_add(ctx, child<CrossAttention>("attn2")->forward(ctx, z, context), x);
    z = child<LayerNorm>("norm3")->forward(ctx, x);
    return ggml_add(ctx, child<FeedForward>("ff")->forward(ctx, z), x);
}

// The transformer blocks work at width n_head * d_head; proj_out returns to in_channels so that
// forward can add its input.
SpatialTransformer::SpatialTransformer(int64_t in_channels, int64_t n_head, int64_t d_head, int64_t depth,
                                       int64_t context_dim)
    : in_channels(in_channels), n_head(n_head), d_head(d_head), depth(depth), context_dim(context_dim) {
    const int64_t inner_dim = n_head * d_head;
    add_child<GroupNorm32>("norm", in_channels);
    add_child<Conv2d>("proj_in", in_channels, inner_dim, std::pair<int, int>{ 1, 1 });
    for (int64_t i = 0; i < depth; i++) {
        add_child<BasicTransformerBlock>("transformer_blocks." + std::to_string(i), inner_dim, n_head, d_head,
                                         context_dim, false);
    }
    add_child<Conv2d>("proj_out", inner_dim, in_channels, std::pair<int, int>{ 1, 1 });
}

ggml_tensor * SpatialTransformer::forward(ggml_context * ctx, ggml_tensor * x, ggml_tensor * context) {
    const int64_t W = x->ne[0], H = x->ne[1], N = x->ne[3];
    const int64_t inner_dim = n_head * d_head;
    ggml_tensor * h = child<GroupNorm32>("norm")->forward(ctx, x);
    h = child<Conv2d>("proj_in")->forward(ctx, h);
    // The permute moves channels to the front so that each pixel becomes one token; ggml_cont then
    // lays the data out in that order, which the reshape requires. A 64 x 64 input of inner width
    // 320 becomes [320, 4096, N].
    h = ggml_cont(ctx, ggml_permute(ctx, h, 1, 2, 0, 3)); // [inner, W, H, N]
    h = ggml_reshape_3d(ctx, h, inner_dim, H * W, N);
    for (int64_t i = 0; i < depth; i++) {
        h = child<BasicTransformerBlock>("transformer_blocks." + std::to_string(i))->forward(ctx, h, context);
    }
    // Swapping tokens and channels back first makes the reshape to [W, H, inner, N] the exact
    // inverse of the flattening, with W still running fastest.
    h = ggml_cont(ctx, ggml_permute(ctx, h, 1, 0, 2, 3)); // [H*W, inner, N]
    h = ggml_reshape_4d(ctx, h, W, H, inner_dim, N);
    h = child<Conv2d>("proj_out")->forward(ctx, h);
    return ggml_add(ctx, h, x);
}

// The two forms register their convolution under different names, "conv" and "op", and forward
// picks by the same flag. The VAE form has no padding of its own because forward adds it.
DownSampleBlock::DownSampleBlock(int channels, int out_channels, bool vae_downsample)
    : channels(channels), out_channels(out_channels), vae_downsample(vae_downsample) {
    if (vae_downsample) {
        add_child<Conv2d>("conv", channels, out_channels, std::pair<int, int>{ 3, 3 }, std::pair<int, int>{ 2, 2 });
    } else {
        add_child<Conv2d>("op", channels, out_channels, std::pair<int, int>{ 3, 3 }, std::pair<int, int>{ 2, 2 },
                          std::pair<int, int>{ 1, 1 });
    }
}

ggml_tensor * DownSampleBlock::forward(ggml_context * ctx, ggml_tensor * x) {
    if (vae_downsample) {
        // One column and one row are added at the far edges only. A width of 64 gives 32 in both
        // forms, but 65 gives 32 here and 33 through "op".
        x = ggml_pad(ctx, x, 1, 1, 0, 0);
        return child<Conv2d>("conv")->forward(ctx, x);
    }
    return child<Conv2d>("op")->forward(ctx, x);
}

UpSampleBlock::UpSampleBlock(int channels, int out_channels) : channels(channels), out_channels(out_channels) {
    add_child<Conv2d>("conv", channels, out_channels, std::pair<int, int>{ 3, 3 }, std::pair<int, int>{ 1, 1 },
                      std::pair<int, int>{ 1, 1 });
}

// Up-sampling doubles width and height, and the padded 3x3 convolution keeps that size while
// changing the channels: 64 x 64 becomes 128 x 128.
ggml_tensor * UpSampleBlock::forward(ggml_context * ctx, ggml_tensor * x) {
    x = ggml_upscale(ctx, x, 2);
    return child<Conv2d>("conv")->forward(ctx, x);
}

} // namespace SD_NS
