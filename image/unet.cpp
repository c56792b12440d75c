// The diffusion UNet: its block tree per generation and its forward pass.
#define SD_SOURCE SD_SOURCE_PREFIX "unet"
#include "unet.h"

#include "util.h"
#include "video.h"

#include <algorithm>

namespace SD_NS {

// Only the fields that differ from the member defaults are set, so a version without a branch here
// keeps 8 heads, a 768-wide context and four levels. Each table leaves exactly one of num_heads
// and num_head_channels at -1, which is what heads_of relies on to choose its rule. The three
// per-level lists belong together: channel_mult and transformer_depth are indexed by level and
// need the same length.
UNetParams UNetParams::of(SDVersion version) {
    UNetParams p;
    if (version == VERSION_2_x) {
        p.num_heads = -1, p.num_head_channels = 64, p.context_dim = 1024;
    } else if (version == VERSION_XL) {
        p.attention_resolutions = { 4, 2 };
        p.channel_mult          = { 1, 2, 4 };
        p.transformer_depth     = { 1, 2, 10 };
        p.num_heads = -1, p.num_head_channels = 64, p.context_dim = 2048;
    } else if (version == VERSION_SVD) {
        // The 8 input channels are counted after c_concat has been joined to the latent, so a
        // 4-channel latent needs a 4-channel c_concat here.
        p.in_channels = 8, p.num_heads = -1, p.num_head_channels = 64, p.context_dim = 1024, p.adm_in_channels = 768;
    }
    return p;
}

UnetModelBlock::UnetModelBlock(SDVersion version) : UnetModelBlock(version, UNetParams::of(version)) {}

UnetModelBlock::UnetModelBlock(SDVersion version, const UNetParams & p) : UNetEncoderHalf(version, p) {
    // Must be set before build(), because make_resblock and make_attention_layer read it to pick
    // the class of each child. The forward helpers read it again to look the children up, so it
    // must not change afterwards.
    video_blocks = version == VERSION_SVD;
    build();
}

// ds is the downsampling factor reached so far (1, 2, 4, ...), not a width in pixels or a level
// index.
static bool has_attention(const std::vector<int> & attention_resolutions, int ds) {
    return std::find(attention_resolutions.begin(), attention_resolutions.end(), ds) != attention_resolutions.end();
}

// With 8 fixed heads, 640 channels give (8, 80); with a fixed head width of 64 they give (10, 64).
// Both divisions are integer divisions, so ch has to be a multiple of the divisor for heads times
// width to give ch back.
std::pair<int, int> UNetParams::heads_of(int ch) const {
    if (num_head_channels == -1) {
        return { num_heads, ch / num_heads };
    }
    return { ch / num_head_channels, num_head_channels };
}

// The single plan that construction, the forward pass and controls_fit all walk, so names,
// channels and shapes agree between them. Numbering starts at 1 because block 0 is the first
// convolution, which is not listed. The default parameters give 11 blocks: residual blocks 1 and 2
// at 320 channels, downsampler 3, 4 and 5 at 640, downsampler 6, 7 and 8 at 1280, downsampler 9,
// then 10 and 11 at 1280.
std::vector<InputBlock> UNetParams::input_blocks() const {
    std::vector<InputBlock> blocks;
    int ch = model_channels, ds = 1, n = 0;
    const int levels = (int) channel_mult.size();
    for (int i = 0; i < levels; i++) {
        for (int j = 0; j < num_res_blocks; j++) {
            const int out = channel_mult[i] * model_channels;
            // ds still holds the factor of the current level here. With the default resolutions 4,
            // 2, 1 the first three levels get attention and the last one, at factor 8, gets none.
            blocks.push_back({ ++n, i, false, has_attention(attention_resolutions, ds), ch, out });
            ch = out;
        }
        // The last level is followed by the middle block rather than a downsampler, so n levels
        // halve the size n - 1 times.
        if (i != levels - 1) {
            blocks.push_back({ ++n, i, true, false, ch, ch });
            ds *= 2;
        }
    }
    return blocks;
}

ggml_tensor * UNetEncoderHalf::time_embedding(ggml_context * ctx, ggml_tensor * timesteps, ggml_tensor * y) {
    ggml_tensor * t_emb = ggml_timestep_embedding(ctx, timesteps, model_channels, 10000);
    ggml_tensor * emb   = child<Linear>("time_embed.0")->forward(ctx, t_emb);
    // The activation overwrites the output of the first layer, which nothing else reads. It has no
    // weights, which is why the child names go from 0 to 2.
    emb = child<Linear>("time_embed.2")->forward(ctx, ggml_silu_inplace(ctx, emb));
    // Without y the label layers are left out of the graph. With y they must exist, and
    // build_encoder_half makes them for XL and SVD only; compute() refuses y for other versions.
    if (y != nullptr) {
        ggml_tensor * label = child<Linear>("label_emb.0.0")->forward(ctx, y);
        label = child<Linear>("label_emb.0.2")->forward(ctx, ggml_silu_inplace(ctx, label));
        emb   = ggml_add(ctx, emb, label);
    }
    return emb;
}

// The class chosen here must match the one resblock_forward asks for under the same name; both
// decide by video_blocks alone.
void UNetEncoderHalf::make_resblock(const std::string & name, int64_t channels, int64_t emb_channels,
                                    int64_t out_channels) {
    if (video_blocks) {
        add_child<VideoResBlock>(name, channels, emb_channels, out_channels);
    } else {
        add_child<ResBlock>(name, channels, emb_channels, out_channels, std::pair<int, int>{ 3, 3 }, 2, false, false);
    }
}

void UNetEncoderHalf::make_attention_layer(const std::string & name, int64_t in_channels, int64_t n_head,
                                           int64_t d_head, int64_t depth, int64_t context_dim) {
    if (video_blocks) {
        add_child<SpatialVideoTransformer>(name, in_channels, n_head, d_head, depth, context_dim);
    } else {
        add_child<SpatialTransformer>(name, in_channels, n_head, d_head, depth, context_dim);
    }
}

// Creates the children in the order encoder_half_forward runs them. A change to a name or a
// condition in one has to be made in the other.
void UNetEncoderHalf::build_encoder_half(const std::function<void(int, int)> & after) {
    add_child<Linear>("time_embed.0", model_channels, time_embed_dim);
    add_child<Linear>("time_embed.2", time_embed_dim, time_embed_dim);
    if (version == VERSION_XL || version == VERSION_SVD) {
        add_child<Linear>("label_emb.0.0", adm_in_channels, time_embed_dim);
        add_child<Linear>("label_emb.0.2", time_embed_dim, time_embed_dim);
    }
    add_child<Conv2d>("input_blocks.0.0", in_channels, model_channels, std::pair<int, int>{ 3, 3 },
                      std::pair<int, int>{ 1, 1 }, std::pair<int, int>{ 1, 1 });
    // The first convolution counts as entry 0, so its output becomes a skip like that of any input
    // block.
    after(0, model_channels);
    int ch = model_channels;
    for (const InputBlock & b : input_blocks()) {
        const std::string name = "input_blocks." + std::to_string(b.n);
        if (b.downsample) {
            add_child<DownSampleBlock>(name + ".0", b.ch, b.ch, false);
        } else {
            make_resblock(name + ".0", b.in_ch, time_embed_dim, b.ch);
            if (b.attention) {
                const auto heads = heads_of(b.ch);
                // The depth goes by level: with XL a transformer at level 1 is 2 deep and one at
                // level 2 is 10 deep.
                make_attention_layer(name + ".1", b.ch, heads.first, heads.second, transformer_depth[b.level],
                                     context_dim);
            }
        }
        after(b.n, b.ch);
        ch = b.ch;
    }
    // The middle block keeps the channels of the last input block and gets a transformer
    // regardless of attention_resolutions, so the default network has one at factor 8 although its
    // last level has none.
    const auto heads = heads_of(ch);
    make_resblock("middle_block.0", ch, time_embed_dim, ch);
    make_attention_layer("middle_block.1", ch, heads.first, heads.second, transformer_depth.back(), context_dim);
    make_resblock("middle_block.2", ch, time_embed_dim, ch);
}

// The result of after replaces h, so a callback may substitute what the next block sees; one that
// only records must return its argument. emb goes to the residual blocks and context to the
// transformers, while downsamplers take neither.
ggml_tensor * UNetEncoderHalf::encoder_half_forward(ggml_context * ctx, ggml_tensor * x, ggml_tensor * emb,
                                                    ggml_tensor * context, int num_video_frames,
                                                    const std::function<ggml_tensor *(int, ggml_tensor *)> & after) {
    ggml_tensor * h = after(0, child<Conv2d>("input_blocks.0.0")->forward(ctx, x));
    for (const InputBlock & b : input_blocks()) {
        const std::string name = "input_blocks." + std::to_string(b.n);
        if (b.downsample) {
            h = child<DownSampleBlock>(name + ".0")->forward(ctx, h);
        } else {
            h = resblock_forward(name + ".0", ctx, h, emb, num_video_frames);
            if (b.attention) {
                h = attention_layer_forward(name + ".1", ctx, h, context, num_video_frames);
            }
        }
        h = after(b.n, h);
    }
    h = resblock_forward("middle_block.0", ctx, h, emb, num_video_frames);
    h = attention_layer_forward("middle_block.1", ctx, h, context, num_video_frames);
    return resblock_forward("middle_block.2", ctx, h, emb, num_video_frames);
}

// Builds the input half while recording the channels of every skip, then builds the output half by
// popping them in reverse. forward() repeats the same loops over the tensors, so the loop bounds,
// the ds steps and the child names must stay the same in both.
void UnetModelBlock::build() {
    std::vector<int> skip_channels;
    build_encoder_half([&](int, int ch) { skip_channels.push_back(ch); });
    int ch = skip_channels.back();
    const int levels = (int) channel_mult.size();
    // Starts at the factor of the deepest level, 8 for four levels, and is halved after each
    // upsampler to mirror the way down.
    int ds = 1 << (levels - 1), n = 0;
    for (int i = levels - 1; i >= 0; i--) {
        const int mult = channel_mult[i];
        // One block more than on the way down: the extra one takes the skip of the level's
        // downsampler, or of the first convolution at level 0. That makes 4 * 3 = 12 pops for the
        // 12 skips of the default network.
        for (int j = 0; j <= num_res_blocks; j++) {
            const int ich = skip_channels.back();
            skip_channels.pop_back();
            const std::string name = "output_blocks." + std::to_string(n);
            // The input is the running output joined with the skip. In the default network output
            // block 0 takes 1280 + 1280 channels, and block 5 takes 1280 + 640 and gives 1280.
            make_resblock(name + ".0", ch + ich, time_embed_dim, mult * model_channels);
            ch = mult * model_channels;
            // The upsampler takes the next free index within its block: 2 after a transformer, 1
            // without one. The default network therefore has output_blocks.2.1 but
            // output_blocks.5.2.
            int u = 1;
            if (has_attention(attention_resolutions, ds)) {
                const auto heads = heads_of(ch);
                make_attention_layer(name + ".1", ch, heads.first, heads.second, transformer_depth[i], context_dim);
                u = 2;
            }
            if (i > 0 && j == num_res_blocks) {
                add_child<UpSampleBlock>(name + "." + std::to_string(u), ch, ch);
                ds /= 2;
            }
            n++;
        }
    }
    add_child<GroupNorm32>("out.0", ch);
    // The input count is model_channels while the data arrives with ch channels, so channel_mult
    // must begin with 1, as both tables do.
    add_child<Conv2d>("out.2", model_channels, out_channels, std::pair<int, int>{ 3, 3 }, std::pair<int, int>{ 1, 1 },
                      std::pair<int, int>{ 1, 1 });
}

size_t UnetModelBlock::num_skips() const {
    // The first convolution, the residual blocks and the downsamplers: 1 + 4 * 2 + 3 = 12 by
    // default, 1 + 3 * 2 + 2 = 9 for XL.
    return 1 + channel_mult.size() * num_res_blocks + (channel_mult.size() - 1);
}

// Works out the expected shapes from x and the block plan without building a graph. The count is
// checked first, which keeps shapes[i] in range in the loop below.
bool UnetModelBlock::controls_fit(const ggml_tensor * x, const std::vector<ggml_tensor *> & controls) const {
    if (controls.empty()) {
        return true;
    }
    if (controls.size() != num_skips() + 1) {
        return false;
    }
    // Each residual has the shape of the skip entry it is added to, the last
    // one that of the middle block's output.
    int64_t w = x->ne[0], h = x->ne[1];
    std::vector<std::vector<int64_t>> shapes = { { w, h, model_channels } };
    for (const InputBlock & b : input_blocks()) {
        if (b.downsample) {
            // Halving rounds up, so a width of 65 becomes 33. For sizes that are a multiple of
            // size_step the division is exact.
            w = (w + 1) / 2, h = (h + 1) / 2;
        }
        shapes.push_back({ w, h, b.ch });
    }
    shapes.push_back(shapes.back());
    for (size_t i = 0; i < controls.size(); i++) {
        const ggml_tensor * c = controls[i];
        // The batch must equal that of x: unlike context and y, the controls are not repeated in
        // forward().
        if (c == nullptr || c->type != GGML_TYPE_F32 || !ggml_is_contiguous(c) || c->ne[0] != shapes[i][0] ||
            c->ne[1] != shapes[i][1] || c->ne[2] != shapes[i][2] || c->ne[3] != x->ne[3]) {
            return false;
        }
    }
    return true;
}

ggml_tensor * UNetEncoderHalf::resblock_forward(const std::string & name, ggml_context * ctx, ggml_tensor * x,
                                               ggml_tensor * emb, int num_video_frames) {
    if (video_blocks) {
        return child<VideoResBlock>(name)->forward(ctx, x, emb, num_video_frames);
    }
    return child<ResBlock>(name)->forward(ctx, x, emb);
}

ggml_tensor * UNetEncoderHalf::attention_layer_forward(const std::string & name, ggml_context * ctx, ggml_tensor * x,
                                                      ggml_tensor * context, int num_video_frames) {
    if (video_blocks) {
        return child<SpatialVideoTransformer>(name)->forward(ctx, x, context, num_video_frames);
    }
    return child<SpatialTransformer>(name)->forward(ctx, x, context);
}

ggml_tensor * UnetModelBlock::forward(ggml_context * ctx, ggml_tensor * x, ggml_tensor * timesteps,
                                      ggml_tensor * context, ggml_tensor * c_concat, ggml_tensor * y,
                                      int num_video_frames, std::vector<ggml_tensor *> controls,
                                      float control_strength) {
    const int64_t N = x->ne[3];
    // A single condition is spread over the batch. The new tensor only supplies the target shape
    // to ggml_repeat; its contents are not read.
    if (context != nullptr && context->ne[2] != N) {
        context = ggml_repeat(ctx, context, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, context->ne[0], context->ne[1], N));
    }
    if (c_concat != nullptr) {
        if (c_concat->ne[3] != N) {
            // Has to precede the concatenation, which joins along the channels and needs the other
            // dimensions to be equal.
            c_concat = ggml_repeat(ctx, c_concat, x);
        }
        x = ggml_concat(ctx, x, c_concat);
    }
    if (y != nullptr && y->ne[1] != N) {
        y = ggml_repeat(ctx, y, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, y->ne[0], N));
    }
    ggml_tensor * emb = time_embedding(ctx, timesteps, y);
    std::vector<ggml_tensor *> hs;
    ggml_tensor * h = encoder_half_forward(ctx, x, emb, context, num_video_frames, [&](int n, ggml_tensor * out) {
        if (n == 0) {
            ggml_set_name(out, "bench-start");
        }
        // The skip and the input of the next block are the same tensor, so hs ends with the output
        // of the last input block on top.
        hs.push_back(out);
        return out;
    });

    int k = 0;
    if (!controls.empty()) {
        // The last control belongs to the middle block and is added before any skip is used. With
        // 13 controls that is index 12, and k then runs from 11 down to 0 in step with the pops
        // from hs.
        h = ggml_add(ctx, h, ggml_scale_inplace(ctx, controls.back(), control_strength));
        k = (int) controls.size() - 2;
    }
    const int levels = (int) channel_mult.size();
    int ds = 1 << (levels - 1), n = 0;
    for (int i = levels - 1; i >= 0; i--) {
        for (int j = 0; j <= num_res_blocks; j++) {
            ggml_tensor * s = hs.back();
            hs.pop_back();
            if (!controls.empty()) {
                s = ggml_add(ctx, s, ggml_scale_inplace(ctx, controls[k], control_strength));
                k--;
            }
            // The running output comes first and the skip second. The channel weights of the
            // residual block depend on this order, though the channel count would not reveal a
            // swap.
            h = ggml_concat(ctx, h, s);
            const std::string name = "output_blocks." + std::to_string(n);
            h = resblock_forward(name + ".0", ctx, h, emb, num_video_frames);
            int u = 1;
            if (has_attention(attention_resolutions, ds)) {
                h = attention_layer_forward(name + ".1", ctx, h, context, num_video_frames);
                u = 2;
            }
            if (i > 0 && j == num_res_blocks) {
                h = child<UpSampleBlock>(name + "." + std::to_string(u))->forward(ctx, h);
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

// The block tree is complete once the initializer list has run. The context has to be created
// before init, which is handed params_ctx.
UNetModel::UNetModel(ggml_backend_t backend, ggml_type wtype, SDVersion version, const UNetParams & params)
    : GGMLModule(backend, wtype), unet(version, params) {
    create_params_ctx();
    unet.init(params_ctx, wtype);
}

void UNetModel::get_param_tensors(std::map<std::string, ggml_tensor *> & tensors, const std::string & prefix) {
    unet.get_param_tensors(tensors, prefix);
}

ggml_cgraph * UNetModel::build_graph(ggml_tensor * x, ggml_tensor * timesteps, ggml_tensor * context,
                                     ggml_tensor * c_concat, ggml_tensor * y, int num_video_frames,
                                     std::vector<ggml_tensor *> controls, float control_strength) {
    // Room for 10240 nodes, without gradients. A deeper network or more controls add nodes and
    // must still fit.
    ggml_cgraph * gf = ggml_new_graph_custom(compute_ctx, 10240, false);
    // -1 means that the whole batch is one clip.
    if (num_video_frames == -1) {
        num_video_frames = (int) x->ne[3];
    }
    x         = to_backend(x);
    context   = to_backend(context);
    c_concat  = to_backend(c_concat);
    y         = to_backend(y);
    timesteps = to_backend(timesteps);
    // controls was passed by value, so replacing the pointers leaves the caller's vector as it
    // was, and the lambda in compute() starts from the original tensors whenever it is called.
    for (auto & c : controls) {
        c = to_backend(c);
    }
    ggml_tensor * out = unet.forward(compute_ctx, x, timesteps, context, c_concat, y, num_video_frames, controls,
                                     control_strength);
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
    const int64_t step = unet.size_step();
    const bool has_label = unet.version == VERSION_XL || unet.version == VERSION_SVD;
    // The null tests come first because the later terms read through these pointers. The size rule
    // exists for the skips: with four levels a width of 60 would shrink to 30, 15 and 8, then grow
    // back to 16 and not match the skip of width 15. A width of 64 returns through 16 and 32
    // exactly.
    const bool ok = x != nullptr && timesteps != nullptr && context != nullptr && x->ne[0] % step == 0 &&
                    x->ne[1] % step == 0 && x->ne[2] + (c_concat ? c_concat->ne[2] : 0) == unet.in_channels &&
                    ggml_nelements(timesteps) == x->ne[3] && context->ne[0] == unet.context_dim &&
                    (context->ne[2] == 1 || context->ne[2] == x->ne[3]) &&
                    (y == nullptr ? true : has_label && y->ne[0] == unet.adm_in_channels &&
                                               (y->ne[1] == 1 || y->ne[1] == x->ne[3])) &&
                    unet.controls_fit(x, controls) &&
                    // The video blocks take one clip whose frames are the batch.
                    (!unet.video_blocks || num_video_frames == -1 || num_video_frames == x->ne[3]);
    // log_message prints nothing at level 0 or below, so the return value is the only dependable
    // sign of a refusal.
    if (!ok) {
        log_message("%s: inputs do not fit the network", get_desc().c_str());
        return false;
    }
    auto get_graph = [&] {
        return build_graph(x, timesteps, context, c_concat, y, num_video_frames, controls, control_strength);
    };
    return GGMLModule::compute(get_graph, n_threads, false, output, output_ctx);
}

} // namespace SD_NS
