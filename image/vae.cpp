// The first-stage autoencoder.
#define SD_SOURCE SD_SOURCE_PREFIX "vae"
#include "vae.h"

#include "util.h"
#include "video.h"

#include <cmath>

namespace SD_NS {

// Builds the autoencoder as a tree of named child blocks and records its encode and decode passes
// as ggml graphs. Constructors register children under string names and the forward methods look
// up the same names, so a name, loop bound or condition changed in one must change in the other. A
// request enters through AutoEncoderKL::compute, which checks the input, and build_graph, which
// hands it to the engine. The forward methods only add operations to a graph; the numbers come
// when GGMLModule::compute runs it.
static const std::pair<int, int> k3 = { 3, 3 }, k1 = { 1, 1 }, s1 = { 1, 1 }, p1 = { 1, 1 }, p0 = { 0, 0 };

ResnetBlock::ResnetBlock(int64_t in_channels, int64_t out_channels)
    : in_channels(in_channels), out_channels(out_channels) {
    add_child<GroupNorm32>("norm1", in_channels);
    add_child<Conv2d>("conv1", in_channels, out_channels, k3, s1, p1);
    add_child<GroupNorm32>("norm2", out_channels);
    add_child<Conv2d>("conv2", out_channels, out_channels, k3, s1, p1);
    // The 1x1 convolution exists only to bring the input to out_channels for the addition in
    // forward, which must test the same condition: with equal widths there is no such child to
    // look up.
    if (in_channels != out_channels) {
        add_child<Conv2d>("nin_shortcut", in_channels, out_channels, k1, s1, p0);
    }
}

ggml_tensor * ResnetBlock::forward(ggml_context * ctx, ggml_tensor * x) {
    ggml_tensor * h = child<GroupNorm32>("norm1")->forward(ctx, x);
    h = ggml_silu_inplace(ctx, h);
    h = child<Conv2d>("conv1")->forward(ctx, h);
    h = child<GroupNorm32>("norm2")->forward(ctx, h);
    h = ggml_silu_inplace(ctx, h);
    h = child<Conv2d>("conv2")->forward(ctx, h);
    if (in_channels != out_channels) {
        x = child<Conv2d>("nin_shortcut")->forward(ctx, x);
    }
    return ggml_add(ctx, h, x);
}

AttnBlock::AttnBlock(int64_t in_channels) : in_channels(in_channels) {
    add_child<GroupNorm32>("norm", in_channels);
    for (const char * name : { "q", "k", "v", "proj_out" }) {
        add_child<Conv2d>(name, in_channels, in_channels, k1, s1, p0);
    }
}

// Single-head self-attention over the pixels of each picture, added to the input. The weight
// matrix has (W * H) squared entries: a 64 x 64 latent has 4096 positions and so 16.7 million
// weights, 64 MiB as floats.
ggml_tensor * AttnBlock::forward(ggml_context * ctx, ggml_tensor * x) {
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2], N = x->ne[3];
    ggml_tensor * h = child<GroupNorm32>("norm")->forward(ctx, x);
    ggml_tensor * q = child<Conv2d>("q")->forward(ctx, h);
    // The permutation gives [C, W, H, N], with the channels on ne[0], the axis ggml_mul_mat sums
    // over. ggml_cont is needed because a permuted view is not contiguous and cannot be reshaped.
    // Pixel (x, y) becomes position y * W + x.
    q = ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_permute(ctx, q, 1, 2, 0, 3)), C, W * H, N);
    ggml_tensor * k = child<Conv2d>("k")->forward(ctx, h);
    k = ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_permute(ctx, k, 1, 2, 0, 3)), C, W * H, N);
    ggml_tensor * v = child<Conv2d>("v")->forward(ctx, h);
    // Not permuted, unlike q and k: the product with w sums over positions, so these must stay on
    // ne[0]. Their order is the same y * W + x.
    v = ggml_reshape_3d(ctx, v, W * H, C, N);
    ggml_tensor * w = ggml_mul_mat(ctx, k, q); // [keys, queries, N]
    w = ggml_scale_inplace(ctx, w, 1.0f / sqrtf((float) q->ne[0]));
    // Softmax runs along ne[0], the keys, so the weights of each query sum to 1. Swapping k and q
    // in the product above would normalise over the queries instead.
    w = ggml_soft_max_inplace(ctx, w);
    h = ggml_mul_mat(ctx, v, w); // [C, W*H, N]
    h = ggml_reshape_4d(ctx, ggml_cont(ctx, ggml_permute(ctx, h, 1, 0, 2, 3)), W, H, C, N);
    h = child<Conv2d>("proj_out")->forward(ctx, h);
    return ggml_add(ctx, h, x);
}

Encoder::Encoder(int ch, std::vector<int> ch_mult, int num_res_blocks, int in_channels, int z_channels, bool double_z)
    : ch(ch), ch_mult(ch_mult), num_res_blocks(num_res_blocks), in_channels(in_channels), z_channels(z_channels),
      double_z(double_z) {
    add_child<Conv2d>("conv_in", in_channels, ch, k3, s1, p1);
    const int levels = (int) ch_mult.size();
    int block_in = ch;
    for (int i = 0; i < levels; i++) {
        // A level starts at the width the previous one ended with. With ch = 128 and multipliers
        // 1, 2, 4, 4 the levels go 128 to 128, 128 to 256, 256 to 512 and 512 to 512; only a
        // level's first block changes the width.
        block_in = i == 0 ? ch : ch * ch_mult[i - 1];
        const int block_out = ch * ch_mult[i];
        for (int j = 0; j < num_res_blocks; j++) {
            add_child<ResnetBlock>("down." + std::to_string(i) + ".block." + std::to_string(j), block_in, block_out);
            block_in = block_out;
        }
        // The last level keeps its resolution, so four levels halve the sides three times, a
        // factor of 8.
        if (i != levels - 1) {
            add_child<DownSampleBlock>("down." + std::to_string(i) + ".downsample", block_in, block_in, true);
        }
    }
    add_child<ResnetBlock>("mid.block_1", block_in, block_in);
    add_child<AttnBlock>("mid.attn_1", block_in);
    add_child<ResnetBlock>("mid.block_2", block_in, block_in);
    add_child<GroupNorm32>("norm_out", block_in);
    add_child<Conv2d>("conv_out", block_in, double_z ? z_channels * 2 : z_channels, k3, s1, p1);
}

ggml_tensor * Encoder::forward(ggml_context * ctx, ggml_tensor * x) {
    ggml_tensor * h = child<Conv2d>("conv_in")->forward(ctx, x);
    const int levels = (int) ch_mult.size();
    for (int i = 0; i < levels; i++) {
        for (int j = 0; j < num_res_blocks; j++) {
            h = child<ResnetBlock>("down." + std::to_string(i) + ".block." + std::to_string(j))->forward(ctx, h);
        }
        if (i != levels - 1) {
            h = child<DownSampleBlock>("down." + std::to_string(i) + ".downsample")->forward(ctx, h);
        }
    }
    h = child<ResnetBlock>("mid.block_1")->forward(ctx, h);
    h = child<AttnBlock>("mid.attn_1")->forward(ctx, h);
    h = child<ResnetBlock>("mid.block_2")->forward(ctx, h);
    h = child<GroupNorm32>("norm_out")->forward(ctx, h);
    h = ggml_silu_inplace(ctx, h);
    return child<Conv2d>("conv_out")->forward(ctx, h);
}

Decoder::Decoder(int ch, int out_channels, std::vector<int> ch_mult, int num_res_blocks, int z_channels,
                 bool use_video_decoder, int video_kernel_size)
    : ch(ch), out_channels(out_channels), ch_mult(ch_mult), num_res_blocks(num_res_blocks), z_channels(z_channels),
      use_video_decoder(use_video_decoder), video_kernel_size(video_kernel_size) {
    // build reads ch_mult[levels - 1], which an empty list would turn into index -1.
    SD_ASSERT(!ch_mult.empty());
    build();
}

std::shared_ptr<GGMLBlock> Decoder::get_conv_out(int64_t in_channels, int64_t out_channels,
                                                 std::pair<int, int> kernel_size, std::pair<int, int> stride,
                                                 std::pair<int, int> padding) {
    if (use_video_decoder) {
        return std::shared_ptr<GGMLBlock>(new AE3DConv(in_channels, out_channels, kernel_size, stride, padding,
                                                       std::pair<int, int>{ 1, 1 }, true, video_kernel_size),
                                          delete_as<AE3DConv>);
    }
    return std::shared_ptr<GGMLBlock>(new Conv2d(in_channels, out_channels, kernel_size, stride, padding),
                                      delete_as<Conv2d>);
}

std::shared_ptr<GGMLBlock> Decoder::get_resnet_block(int64_t in_channels, int64_t out_channels) {
    if (use_video_decoder) {
        // VideoResnetBlock takes the whole batch for the frames of one clip, so with the video
        // decoder the N latents of a call must not be unrelated pictures.
        return std::shared_ptr<GGMLBlock>(new VideoResnetBlock(in_channels, out_channels, video_kernel_size),
                                          delete_as<VideoResnetBlock>);
    }
    return std::shared_ptr<GGMLBlock>(new ResnetBlock(in_channels, out_channels), delete_as<ResnetBlock>);
}

// Construction runs from the constructor of this class, so the virtual
// factories are this class's own.
void Decoder::build() {
    const int levels = (int) ch_mult.size();
    // Decoding starts at the widest level and narrows: with 128 and 1, 2, 4, 4 the levels go 512
    // to 512, 512 to 512, 512 to 256 and 256 to 128.
    int block_in = ch * ch_mult[levels - 1];
    add_child<Conv2d>("conv_in", z_channels, block_in, k3, s1, p1);
    child_blocks["mid.block_1"] = get_resnet_block(block_in, block_in);
    add_child<AttnBlock>("mid.attn_1", block_in);
    child_blocks["mid.block_2"] = get_resnet_block(block_in, block_in);
    for (int i = levels - 1; i >= 0; i--) {
        const int block_out = ch * ch_mult[i];
        // The bound is inclusive: a level has num_res_blocks + 1 blocks, three for the default 2,
        // against the encoder's two. forward uses the same bound.
        for (int j = 0; j <= num_res_blocks; j++) {
            child_blocks["up." + std::to_string(i) + ".block." + std::to_string(j)] =
                get_resnet_block(block_in, block_out);
            block_in = block_out;
        }
        if (i != 0) {
            add_child<UpSampleBlock>("up." + std::to_string(i) + ".upsample", block_in, block_in);
        }
    }
    add_child<GroupNorm32>("norm_out", block_in);
    child_blocks["conv_out"] = get_conv_out(block_in, out_channels, k3, s1, p1);
}

ggml_tensor * Decoder::forward(ggml_context * ctx, ggml_tensor * z) {
    auto unary = [&](const std::string & name, ggml_tensor * t) {
        // Children made by the factories may be either of two classes, so they are called through
        // UnaryBlock. The cast is unchecked: whatever a factory returns must derive from
        // UnaryBlock. at throws for a name that build did not register.
        return static_cast<UnaryBlock *>(child_blocks.at(name).get())->forward(ctx, t);
    };
    ggml_tensor * h = child<Conv2d>("conv_in")->forward(ctx, z);
    h = unary("mid.block_1", h);
    h = child<AttnBlock>("mid.attn_1")->forward(ctx, h);
    h = unary("mid.block_2", h);
    for (int i = (int) ch_mult.size() - 1; i >= 0; i--) {
        for (int j = 0; j <= num_res_blocks; j++) {
            h = unary("up." + std::to_string(i) + ".block." + std::to_string(j), h);
        }
        if (i != 0) {
            h = child<UpSampleBlock>("up." + std::to_string(i) + ".upsample")->forward(ctx, h);
        }
    }
    h = child<GroupNorm32>("norm_out")->forward(ctx, h);
    h = ggml_silu_inplace(ctx, h);
    return unary("conv_out", h);
}

AutoencodingEngine::AutoencodingEngine(bool decode_only, bool use_video_decoder, const VAEParams & p)
    : decode_only(decode_only), use_video_decoder(use_video_decoder), embed_dim(p.embed_dim),
      z_channels(p.z_channels), in_channels(p.in_channels), out_channels(p.out_channels), ch(p.ch),
      ch_mult(p.ch_mult), num_res_blocks(p.num_res_blocks), double_z(p.double_z) {
    add_child<Decoder>("decoder", ch, out_channels, ch_mult, num_res_blocks, z_channels, use_video_decoder, 3);
    // The video first stage has no 1x1 convolutions around the latent; decode and encode skip them
    // under the same flag.
    if (!use_video_decoder) {
        add_child<Conv2d>("post_quant_conv", z_channels, embed_dim, k1, s1, p0);
    }
    if (!decode_only) {
        add_child<Encoder>("encoder", ch, ch_mult, num_res_blocks, in_channels, z_channels, double_z);
        if (!use_video_decoder) {
            const int f = double_z ? 2 : 1;
            add_child<Conv2d>("quant_conv", embed_dim * f, z_channels * f, k1, s1, p0);
        }
    }
}

ggml_tensor * AutoencodingEngine::decode(ggml_context * ctx, ggml_tensor * z) {
    if (!use_video_decoder) {
        z = child<Conv2d>("post_quant_conv")->forward(ctx, z);
    }
    // The names mark the decoder's input and output in the graph and change no values. With the
    // video decoder z is still the tensor passed in, so that one is renamed.
    ggml_set_name(z, "bench-start");
    ggml_tensor * h = child<Decoder>("decoder")->forward(ctx, z);
    ggml_set_name(h, "bench-end");
    return h;
}

// Returns the moments, not a sampled latent, which is left to the caller. The engine must have
// been built with decode_only false, or there is no encoder child.
ggml_tensor * AutoencodingEngine::encode(ggml_context * ctx, ggml_tensor * x) {
    ggml_tensor * h = child<Encoder>("encoder")->forward(ctx, x);
    if (!use_video_decoder) {
        h = child<Conv2d>("quant_conv")->forward(ctx, h);
    }
    return h;
}

AutoEncoderKL::AutoEncoderKL(ggml_backend_t backend, ggml_type wtype, bool decode_only, bool use_video_decoder,
                             const VAEParams & params)
    : GGMLModule(backend, wtype), decode_only(decode_only), engine(decode_only, use_video_decoder, params) {
    create_params_ctx();
    engine.init(params_ctx, wtype);
}

void AutoEncoderKL::get_param_tensors(std::map<std::string, ggml_tensor *> & tensors, const std::string & prefix) {
    engine.get_param_tensors(tensors, prefix);
}

ggml_cgraph * AutoEncoderKL::build_graph(ggml_tensor * z, bool decode_graph) {
    return unary_graph(z, [&](ggml_context * ctx, ggml_tensor * x) {
        return decode_graph ? engine.decode(ctx, x) : engine.encode(ctx, x);
    });
}

bool AutoEncoderKL::compute(int n_threads, ggml_tensor * z, bool decode_graph, ggml_tensor ** output,
                            ggml_context * output_ctx) {
    // The null test comes first since the last one reads z->ne. ne[2] is the channel count: by
    // default 4 for a latent and 3 for a picture.
    if (z == nullptr || (!decode_graph && decode_only) ||
        z->ne[2] != (decode_graph ? engine.z_channels : engine.in_channels)) {
        log_message("%s: cannot %s this input", get_desc().c_str(), decode_graph ? "decode" : "encode");
        return false;
    }
    auto get_graph = [&] { return build_graph(z, decode_graph); };
    return GGMLModule::compute(get_graph, n_threads, true, output, output_ctx);
}

} // namespace SD_NS
