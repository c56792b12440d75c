// The tiny autoencoder.
#define SD_SOURCE SD_SOURCE_PREFIX "tae"
#include "tae.h"

#include "model.h"
#include "util.h"

namespace SD_NS {

// Builds and runs a small convolutional autoencoder. The encoder and decoder constructors register
// layers under running position numbers, and their forward walks look the layers up by the same
// numbers, so both sides must count alike. TinyAutoEncoder wraps the pair as a module: its
// constructor creates the weight tensors, load_from_file allocates and fills them, and compute
// checks the input before running the graph from build_graph, so loading comes before computing.
// With decode_only set no encoder is built, and encoding is refused.
static const std::pair<int, int> k3 = { 3, 3 }, k1 = { 1, 1 }, s1 = { 1, 1 }, s2 = { 2, 2 }, p1 = { 1, 1 },
                                 p0 = { 0, 0 }, d1 = { 1, 1 };

// The cast is unchecked, so a child reached by number must be a UnaryBlock; at() throws when the
// name is absent.
static ggml_tensor * layer_forward(GGMLBlock & block, const std::string & name, ggml_context * ctx, ggml_tensor * x) {
    return static_cast<UnaryBlock *>(block.child_blocks.at(name).get())->forward(ctx, x);
}

TAEBlock::TAEBlock(int in_channels, int out_channels) : in_channels(in_channels), out_channels(out_channels) {
    add_child<Conv2d>("conv.0", in_channels, out_channels, k3, s1, p1);
    add_child<Conv2d>("conv.2", out_channels, out_channels, k3, s1, p1);
    add_child<Conv2d>("conv.4", out_channels, out_channels, k3, s1, p1);
    // The residual sum needs equal channel counts, so a 1x1 convolution without bias adapts x when
    // they differ. The encoder and decoder use 64 to 64 blocks, which have no "skip" child.
    if (in_channels != out_channels) {
        add_child<Conv2d>("skip", in_channels, out_channels, k1, s1, p0, d1, false);
    }
}

ggml_tensor * TAEBlock::forward(ggml_context * ctx, ggml_tensor * x) {
    ggml_tensor * h = child<Conv2d>("conv.0")->forward(ctx, x);
    h = ggml_relu_inplace(ctx, h);
    h = child<Conv2d>("conv.2")->forward(ctx, h);
    h = ggml_relu_inplace(ctx, h);
    h = child<Conv2d>("conv.4")->forward(ctx, h);
    if (in_channels != out_channels) {
        x = child<Conv2d>("skip")->forward(ctx, x);
    }
    return ggml_relu_inplace(ctx, ggml_add(ctx, h, x));
}

// Positions come out as convolution 0, block 1, three groups of one convolution and three blocks
// (2-5, 6-9, 10-13), and the final convolution 14.
TinyEncoder::TinyEncoder() {
    int p = 0;
    auto blocks = [&] {
        for (int i = 0; i < num_blocks; i++) {
            add_child<TAEBlock>(std::to_string(p++), channels, channels);
        }
    };
    add_child<Conv2d>(std::to_string(p++), in_channels, channels, k3, s1, p1);
    add_child<TAEBlock>(std::to_string(p++), channels, channels);
    for (int group = 0; group < 3; group++) {
        // Stride 2 with padding 1 halves each side rounding up, so three groups take a width of 65
        // to 33, 17 and 9.
        add_child<Conv2d>(std::to_string(p++), channels, channels, k3, s2, p1, d1, false);
        blocks();
    }
    add_child<Conv2d>(std::to_string(p++), channels, z_channels, k3, s1, p1);
}

ggml_tensor * TinyEncoder::forward(ggml_context * ctx, ggml_tensor * x) {
    // The last position is 3 * 3 + 5 = 14, and each number up to it has a child.
    for (int p = 0; p <= 3 * num_blocks + 5; p++) {
        x = layer_forward(*this, std::to_string(p), ctx, x);
    }
    return x;
}

// Positions without weights still use up a number: ReLU is 1 and the up-samplings are 5, 10 and
// 15. The final convolution lands on 18, the bound of the walk in forward.
TinyDecoder::TinyDecoder() {
    int p = 0;
    auto blocks = [&](int n) {
        for (int i = 0; i < n; i++) {
            add_child<TAEBlock>(std::to_string(p++), channels, channels);
        }
    };
    add_child<Conv2d>(std::to_string(p++), z_channels, channels, k3, s1, p1);
    p++; // ReLU
    blocks(num_blocks);
    for (int group = 0; group < 3; group++) {
        p++; // up-sampling
        add_child<Conv2d>(std::to_string(p++), channels, channels, k3, s1, p1, d1, false);
        blocks(group < 2 ? num_blocks : 1);
    }
    add_child<Conv2d>(std::to_string(p++), channels, out_channels, k3, s1, p1);
}

ggml_tensor * TinyDecoder::forward(ggml_context * ctx, ggml_tensor * z) {
    // Soft clamp of the latent to (-3, 3).
    ggml_tensor * h = ggml_scale(ctx, z, 1.0f / 3.0f);
    // The in-place tanh overwrites the scaled copy, not the caller's z. A value of 6 becomes 2,
    // then about 0.964, then about 2.89.
    h = ggml_tanh_inplace(ctx, h);
    h = ggml_scale(ctx, h, 3.0f);
    for (int p = 0; p <= 3 * num_blocks + 9; p++) {
        const std::string name = std::to_string(p);
        if (child_blocks.find(name) != child_blocks.end()) {
            h = layer_forward(*this, name, ctx, h);
        } else if (p == 1) {
            h = ggml_relu_inplace(ctx, h);
        } else {
            h = ggml_upscale(ctx, h, 2);
        }
    }
    return h;
}

TAESD::TAESD(bool decode_only) : decode_only(decode_only) {
    add_child<TinyDecoder>("decoder.layers");
    if (!decode_only) {
        add_child<TinyEncoder>("encoder.layers");
    }
}

ggml_tensor * TAESD::decode(ggml_context * ctx, ggml_tensor * z) {
    return child<TinyDecoder>("decoder.layers")->forward(ctx, z);
}

ggml_tensor * TAESD::encode(ggml_context * ctx, ggml_tensor * x) {
    return child<TinyEncoder>("encoder.layers")->forward(ctx, x);
}

TinyAutoEncoder::TinyAutoEncoder(ggml_backend_t backend, ggml_type wtype, bool decode_only)
    : GGMLModule(backend, wtype), taesd(decode_only), decode_only(decode_only) {
    // The weight tensors are created inside params_ctx, so the context has to exist before init.
    create_params_ctx();
    taesd.init(params_ctx, wtype);
}

bool TinyAutoEncoder::load_from_file(const std::string & file_path) {
    log_message("loading taesd from '%s'", file_path.c_str());
    // An existing weight buffer is reused, so a second load fills the same tensors again.
    if (params_backend_buffer == nullptr && !alloc_params_backend_buffer()) {
        return false;
    }
    std::map<std::string, ggml_tensor *> taesd_tensors;
    taesd.get_param_tensors(taesd_tensors);
    std::set<std::string> ignore_tensors;
    if (decode_only) {
        ignore_tensors.insert("encoder.");
    }
    ModelLoader model_loader;
    if (!model_loader.init_from_file(file_path)) {
        log_message("init taesd model loader from file failed: '%s'", file_path.c_str());
        return false;
    }
    if (!model_loader.load_tensors(taesd_tensors, backend, ignore_tensors)) {
        log_message("load tae tensors from model loader failed");
        return false;
    }
    log_message("taesd model loaded");
    return true;
}

ggml_cgraph * TinyAutoEncoder::build_graph(ggml_tensor * z, bool decode_graph) {
    return unary_graph(z, [&](ggml_context * ctx, ggml_tensor * x) {
        return decode_graph ? taesd.decode(ctx, x) : taesd.encode(ctx, x);
    });
}

bool TinyAutoEncoder::compute(int n_threads, ggml_tensor * z, bool decode_graph, ggml_tensor ** output,
                              ggml_context * output_ctx) {
    const int64_t channels = decode_graph ? 4 : 3;
    // The null test comes first because the channel test reads z. Latents need 4 channels and
    // images 3.
    if (z == nullptr || (!decode_graph && decode_only) || z->ne[2] != channels) {
        log_message("%s: cannot %s this input", get_desc().c_str(), decode_graph ? "decode" : "encode");
        return false;
    }
    auto get_graph = [&] { return build_graph(z, decode_graph); };
    return GGMLModule::compute(get_graph, n_threads, false, output, output_ctx);
}

} // namespace SD_NS
