// The diffusion UNet: its block tree per generation and its forward pass.
#define SD_SOURCE "otherarch/sdcpp/unet"
#include "unet.h"

#include "util.h"

#include <algorithm>

namespace SD_NS {

// Starts from the defaults of UNetParams and overrides only what differs, so a version without a
// branch here gets the defaults. num_heads = -1 goes with a fixed head width: heads_of then
// derives the count from the channels.
UNetParams UNetParams::of(SDVersion version) {
    UNetParams p;
    if (version == VERSION_2_x) {
        p.num_heads = -1, p.num_head_channels = 64, p.context_dim = 1024;
    } else if (version == VERSION_XL) {
        // These are downsampling factors, not level numbers. The top level has factor 1, which is
        // not listed, so it gets no attention and the first transformer_depth entry is not read;
        // factor 2 uses depth 2, factor 4 uses depth 10.
        p.attention_resolutions = { 4, 2 };
        p.channel_mult          = { 1, 2, 4 };
        p.transformer_depth     = { 1, 2, 10 };
        p.num_heads = -1, p.num_head_channels = 64, p.context_dim = 2048;
    } else if (version == VERSION_SVD) {
        p.in_channels = 8, p.num_heads = -1, p.num_head_channels = 64, p.context_dim = 1024, p.adm_in_channels = 768;
    }
    return p;
}

UnetModelBlock::UnetModelBlock(SDVersion version) : UnetModelBlock(version, UNetParams::of(version)) {}

UnetModelBlock::UnetModelBlock(SDVersion version, const UNetParams & p)
    : version(version), in_channels(p.in_channels), out_channels(p.out_channels), num_res_blocks(p.num_res_blocks),
      attention_resolutions(p.attention_resolutions), channel_mult(p.channel_mult),
      transformer_depth(p.transformer_depth), time_embed_dim(p.time_embed_dim), num_heads(p.num_heads),
      num_head_channels(p.num_head_channels), context_dim(p.context_dim), model_channels(p.model_channels),
      adm_in_channels(p.adm_in_channels) {
    // The video blocks of the SVD tree come with the video step; nothing
    // builds an SVD UNet before that (the image context refuses the model).
    SD_ASSERT(version != VERSION_SVD);
    build();
}

// ds is the downsampling factor of the current level: 1 at the top, doubled after each
// downsampling block and halved after each upsampling one.
bool UnetModelBlock::has_attention(int ds) const {
    return std::find(attention_resolutions.begin(), attention_resolutions.end(), ds) != attention_resolutions.end();
}

// Returns the head count and the channels per head. One of num_heads and num_head_channels must be
// set: with a head width of 64, 640 channels give { 10, 64 }. The divisions drop remainders, so ch
// should be a multiple of the divisor.
std::pair<int, int> UnetModelBlock::heads_of(int ch) const {
    if (num_head_channels == -1) {
        return { num_heads, ch / num_heads };
    }
    return { ch / num_head_channels, num_head_channels };
}

// Registers the blocks under names that forward rebuilds while walking the same levels. The two
// walks must count n, ds and u alike; a change to one alone makes forward ask for a block that
// does not exist or has another shape.
void UnetModelBlock::build() {
    add_child<Linear>("time_embed.0", model_channels, time_embed_dim);
    add_child<Linear>("time_embed.2", time_embed_dim, time_embed_dim);
    if (version == VERSION_XL || version == VERSION_SVD) {
        add_child<Linear>("label_emb.0.0", adm_in_channels, time_embed_dim);
        add_child<Linear>("label_emb.0.2", time_embed_dim, time_embed_dim);
    }
    add_child<Conv2d>("input_blocks.0.0", in_channels, model_channels, std::pair<int, int>{ 3, 3 },
                      std::pair<int, int>{ 1, 1 }, std::pair<int, int>{ 1, 1 });
    auto attention = [&](const std::string & name, int ch, int depth) {
        const auto heads = heads_of(ch);
        add_child<SpatialTransformer>(name, ch, heads.first, heads.second, depth, context_dim);
    };
    // A stack of the channel counts of the skip outputs, pushed on the way down and popped on the
    // way up. It mirrors hs in forward, and its first entry stands for the input convolution.
    std::vector<int> skip_channels = { model_channels };
    int ch = model_channels, ds = 1, n = 0;
    const int levels = (int) channel_mult.size();
    for (int i = 0; i < levels; i++) {
        const int mult = channel_mult[i];
        for (int j = 0; j < num_res_blocks; j++) {
            n++;
            const std::string name = "input_blocks." + std::to_string(n);
            // The first block of a level changes the width, the later ones keep it, because ch is
            // updated right after.
            add_child<ResBlock>(name + ".0", ch, time_embed_dim, mult * model_channels);
            ch = mult * model_channels;
            if (has_attention(ds)) {
                attention(name + ".1", ch, transformer_depth[i]);
            }
            skip_channels.push_back(ch);
        }
        // The last level is not downsampled; the middle blocks run at its resolution. A
        // downsampling block takes a number of its own in input_blocks, and its output is a skip
        // too.
        if (i != levels - 1) {
            n++;
            add_child<DownSampleBlock>("input_blocks." + std::to_string(n) + ".0", ch, ch, false);
            skip_channels.push_back(ch);
            ds *= 2;
        }
    }
    add_child<ResBlock>("middle_block.0", ch, time_embed_dim, ch);
    // The middle always has attention, whatever ds is, with the depth of the deepest level.
    attention("middle_block.1", ch, transformer_depth.back());
    add_child<ResBlock>("middle_block.2", ch, time_embed_dim, ch);

    // output_blocks has its own numbering from 0, deepest level first.
    n = 0;
    for (int i = levels - 1; i >= 0; i--) {
        const int mult = channel_mult[i];
        // One block more than on the way down: the extra one takes the skip of the downsampling
        // block that led into this level or, at level 0, that of the input convolution. This
        // empties the stack exactly.
        for (int j = 0; j <= num_res_blocks; j++) {
            const int ich = skip_channels.back();
            skip_channels.pop_back();
            const std::string name = "output_blocks." + std::to_string(n);
            // The input is the running width plus the skip's width, as forward concatenates the
            // two. With channel_mult { 1, 2, 4 } and m model channels, the first block takes 4m +
            // 4m; the last one of that level takes 4m + 2m, its skip coming from the level above.
            add_child<ResBlock>(name + ".0", ch + ich, time_embed_dim, mult * model_channels);
            ch = mult * model_channels;
            // The upsampling block follows the attention block in the name, so it is ".2" where
            // there is attention and ".1" where there is none.
            int u = 1;
            if (has_attention(ds)) {
                attention(name + ".1", ch, transformer_depth[i]);
                u = 2;
            }
            if (i > 0 && j == num_res_blocks) {
                add_child<UpSampleBlock>(name + "." + std::to_string(u), ch, ch);
                ds /= 2;
            }
            n++;
        }
    }
    // Here ch is channel_mult[0] * model_channels, while the convolution below takes
    // model_channels, so the first multiplier has to be 1.
    add_child<GroupNorm32>("out.0", ch);
    add_child<Conv2d>("out.2", model_channels, out_channels, std::pair<int, int>{ 3, 3 }, std::pair<int, int>{ 1, 1 },
                      std::pair<int, int>{ 1, 1 });
}

size_t UnetModelBlock::num_skips() const {
    // The input convolution, the residual blocks of all levels, and one downsampling block between
    // each two levels. Four levels of two blocks give 1 + 8 + 3 = 12, which equals the 4 * 3
    // output blocks that consume them.
    return 1 + channel_mult.size() * num_res_blocks + (channel_mult.size() - 1);
}

ggml_tensor * UnetModelBlock::resblock_forward(const std::string & name, ggml_context * ctx, ggml_tensor * x,
                                               ggml_tensor * emb, int num_video_frames) {
    return child<ResBlock>(name)->forward(ctx, x, emb);
}

ggml_tensor * UnetModelBlock::attention_layer_forward(const std::string & name, ggml_context * ctx, ggml_tensor * x,
                                                      ggml_tensor * context, int num_video_frames) {
    return child<SpatialTransformer>(name)->forward(ctx, x, context);
}

// Only adds nodes to the graph; the values exist once the graph has been run. The time embedding,
// plus the label when there is one, goes to every residual block, and context goes to every
// attention block.
ggml_tensor * UnetModelBlock::forward(ggml_context * ctx, ggml_tensor * x, ggml_tensor * timesteps,
                                      ggml_tensor * context, ggml_tensor * c_concat, ggml_tensor * y,
                                      int num_video_frames, std::vector<ggml_tensor *> controls,
                                      float control_strength) {
    const int64_t N = x->ne[3];
    if (context != nullptr && context->ne[2] != N) {
        // The new tensor only gives ggml_repeat its target shape; its contents are not read. A
        // single condition is repeated this way for the whole batch.
        context = ggml_repeat(ctx, context, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, context->ne[0], context->ne[1], N));
    }
    if (c_concat != nullptr) {
        if (c_concat->ne[3] != N) {
            c_concat = ggml_repeat(ctx, c_concat, x);
        }
        x = ggml_concat(ctx, x, c_concat);
    }
    if (y != nullptr && y->ne[1] != N) {
        y = ggml_repeat(ctx, y, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, y->ne[0], N));
    }

    // A sinusoidal embedding, one row per timestep, as wide as time_embed.0 expects; 10000 is its
    // longest period.
    ggml_tensor * t_emb = ggml_timestep_embedding(ctx, timesteps, model_channels, 10000);
    ggml_tensor * emb   = child<Linear>("time_embed.0")->forward(ctx, t_emb);
    emb = child<Linear>("time_embed.2")->forward(ctx, ggml_silu_inplace(ctx, emb));
    // Without y the label layers are left out and emb carries the time alone. Both paths end at
    // time_embed_dim, so they can be added.
    if (y != nullptr) {
        ggml_tensor * label = child<Linear>("label_emb.0.0")->forward(ctx, y);
        label = child<Linear>("label_emb.0.2")->forward(ctx, ggml_silu_inplace(ctx, label));
        emb   = ggml_add(ctx, emb, label);
    }

    ggml_tensor * h = child<Conv2d>("input_blocks.0.0")->forward(ctx, x);
    ggml_set_name(h, "bench-start");
    // The skip outputs in the order build pushed their widths.
    std::vector<ggml_tensor *> hs = { h };
    int ds = 1, n = 0;
    const int levels = (int) channel_mult.size();
    for (int i = 0; i < levels; i++) {
        for (int j = 0; j < num_res_blocks; j++) {
            n++;
            const std::string name = "input_blocks." + std::to_string(n);
            h = resblock_forward(name + ".0", ctx, h, emb, num_video_frames);
            if (has_attention(ds)) {
                h = attention_layer_forward(name + ".1", ctx, h, context, num_video_frames);
            }
            hs.push_back(h);
        }
        if (i != levels - 1) {
            n++;
            h = child<DownSampleBlock>("input_blocks." + std::to_string(n) + ".0")->forward(ctx, h);
            hs.push_back(h);
            ds *= 2;
        }
    }
    h = resblock_forward("middle_block.0", ctx, h, emb, num_video_frames);
    h = attention_layer_forward("middle_block.1", ctx, h, context, num_video_frames);
    h = resblock_forward("middle_block.2", ctx, h, emb, num_video_frames);

    int k = 0;
    if (!controls.empty()) {
        // The last control belongs to the middle block, the others to the skips in push order.
        // With 12 skips there are 13 controls: controls[12] is added here, and k runs from 11 down
        // to 0 as the skips are popped.
        h = ggml_add(ctx, h, ggml_scale_inplace(ctx, controls.back(), control_strength));
        k = (int) controls.size() - 2;
    }
    n = 0;
    for (int i = levels - 1; i >= 0; i--) {
        for (int j = 0; j <= num_res_blocks; j++) {
            ggml_tensor * s = hs.back();
            hs.pop_back();
            if (!controls.empty()) {
                s = ggml_add(ctx, s, ggml_scale_inplace(ctx, controls[k], control_strength));
                k--;
            }
            // Joins along the channels, so width and height of h and s must agree. They do only if
            // each halving on the way down was exact, which is why compute checks the latent size
            // against step.
            h = ggml_concat(ctx, h, s);
            const std::string name = "output_blocks." + std::to_string(n);
            h = resblock_forward(name + ".0", ctx, h, emb, num_video_frames);
            int u = 1;
            if (has_attention(ds)) {
                h = attention_layer_forward(name + ".1", ctx, h, context, num_video_frames);
                u = 2;
            }
            if (i > 0 && j == num_res_blocks) {
                h = child<UpSampleBlock>(name + "." + std::to_string(u))->forward(ctx, h);
                // Changes only after the attention test above, which still belongs to the level
                // being left.
                ds /= 2;
            }
            n++;
        }
    }
    h = child<GroupNorm32>("out.0")->forward(ctx, h);
    h = ggml_silu_inplace(ctx, h);
    h = child<Conv2d>("out.2")->forward(ctx, h);
    ggml_set_name(h, "bench-end");
    return h;
}

UNetModel::UNetModel(ggml_backend_t backend, ggml_type wtype, SDVersion version)
    : UNetModel(backend, wtype, version, UNetParams::of(version)) {}

UNetModel::UNetModel(ggml_backend_t backend, ggml_type wtype, SDVersion version, const UNetParams & params)
    : GGMLModule(backend, wtype), unet(version, params) {
    // The parameter context must exist before init, which receives it to create the weights in.
    create_params_ctx();
    unet.init(params_ctx, wtype);
}

void UNetModel::get_param_tensors(std::map<std::string, ggml_tensor *> & tensors, const std::string & prefix) {
    unet.get_param_tensors(tensors, prefix);
}

ggml_cgraph * UNetModel::build_graph(ggml_tensor * x, ggml_tensor * timesteps, ggml_tensor * context,
                                     ggml_tensor * c_concat, ggml_tensor * y, int num_video_frames,
                                     std::vector<ggml_tensor *> controls, float control_strength) {
    // Room for 10240 nodes, and no gradients. A deeper network must still fit this limit.
    ggml_cgraph * gf = ggml_new_graph_custom(compute_ctx, 10240, false);
    // -1 stands for taking the batch size as the frame count.
    if (num_video_frames == -1) {
        num_video_frames = (int) x->ne[3];
    }
    x         = to_backend(x);
    context   = to_backend(context);
    c_concat  = to_backend(c_concat);
    y         = to_backend(y);
    timesteps = to_backend(timesteps);
    // controls is this function's own copy of the vector, so replacing its entries leaves the
    // caller's list as it was.
    for (auto & c : controls) {
        c = to_backend(c);
    }
    ggml_tensor * out = unet.forward(compute_ctx, x, timesteps, context, c_concat, y, num_video_frames, controls,
                                     control_strength);
    // Adds the output and everything it depends on, so the inputs need not be added by hand.
    ggml_build_forward_expand(gf, out);
    return gf;
}

bool UNetModel::compute(int n_threads, ggml_tensor * x, ggml_tensor * timesteps, ggml_tensor * context,
                        ggml_tensor * c_concat, ggml_tensor * y, int num_video_frames,
                        std::vector<ggml_tensor *> controls, float control_strength, ggml_tensor ** output,
                        ggml_context * output_ctx) {
    // What the tensor library would stop the process on is refused here: a
    // latent the skip concatenations cannot take, a context or vector
    // condition of another width, controls that do not match the skips.
    const int64_t step = (int64_t) 1 << (unet.channel_mult.size() - 1);
    // compute takes a vector condition only for this version, whose tree has the label_emb layers.
    const bool has_label = unet.version == VERSION_XL;
    // The null tests come first because the later terms read the tensors. With three levels step
    // is 4, so a width of 66 is refused: it halves to 33, which does not halve evenly. A null y
    // passes for any version, a non-null one only with label layers and matching width. Controls
    // are either absent or one per skip plus one for the middle.
    const bool ok = x != nullptr && timesteps != nullptr && context != nullptr && x->ne[0] % step == 0 &&
                    x->ne[1] % step == 0 && x->ne[2] + (c_concat ? c_concat->ne[2] : 0) == unet.in_channels &&
                    ggml_nelements(timesteps) == x->ne[3] && context->ne[0] == unet.context_dim &&
                    (context->ne[2] == 1 || context->ne[2] == x->ne[3]) &&
                    (y == nullptr ? true : has_label && y->ne[0] == unet.adm_in_channels &&
                                               (y->ne[1] == 1 || y->ne[1] == x->ne[3])) &&
                    (controls.empty() || controls.size() == unet.num_skips() + 1);
    // Refused before any graph is built, so output is left as it was.
    if (!ok) {
        log_message("%s: inputs do not fit the network", get_desc().c_str());
        return false;
    }
    // Captures the arguments by reference, so it may be called only while this call is running.
    auto get_graph = [&] {
        return build_graph(x, timesteps, context, c_concat, y, num_video_frames, controls, control_strength);
    };
    return GGMLModule::compute(get_graph, n_threads, false, output, output_ctx);
}

} // namespace SD_NS
