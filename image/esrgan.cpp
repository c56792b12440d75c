// The ESRGAN upscaler: the network, its module, the upscaler context and the
// exported functions around it.
#define SD_SOURCE SD_SOURCE_PREFIX "esrgan"
#include "esrgan.h"

#include "model.h"
#include "util.h"

#include <climits>
#include <cstdlib>
#include <exception>

namespace SD_NS {

// Enlarges an RGB image with a convolutional network and wraps that in a context handled by three
// exported functions. new_upscaler_ctx creates the backend, builds the network and loads its
// weights; upscale then feeds the image through ESRGAN::compute tile by tile and converts the
// joined result to bytes. The compute buffer is shared by the tiles of one image and released
// after the last. Failures travel up as false, and exceptions derived from std::exception stop at
// the exported functions, so callers see a null context or an empty image.
static const std::pair<int, int> k3 = { 3, 3 }, s1 = { 1, 1 }, p1 = { 1, 1 };

// The last argument makes the operation work in place, so x is overwritten. Pass only a tensor
// nobody reads afterwards, as the callers here do with fresh convolution outputs.
static ggml_tensor * lrelu(ggml_context * ctx, ggml_tensor * x) {
    return ggml_leaky_relu(ctx, x, 0.2f, true);
}

// With 64 features and a growth of 32, conv1 to conv4 take 64, 96, 128 and 160 channels and add 32
// each; conv5 reduces the resulting 192 back to 64. Width and height must stay unchanged, or the
// outputs could not be joined to the input.
ResidualDenseBlock::ResidualDenseBlock(int num_feat, int num_grow_ch) : num_feat(num_feat), num_grow_ch(num_grow_ch) {
    for (int i = 0; i < 4; i++) {
        add_child<Conv2d>("conv" + std::to_string(i + 1), num_feat + i * num_grow_ch, num_grow_ch, k3, s1, p1);
    }
    add_child<Conv2d>("conv5", num_feat + 4 * num_grow_ch, num_feat, k3, s1, p1);
}

ggml_tensor * ResidualDenseBlock::forward(ggml_context * ctx, ggml_tensor * x) {
    // Each convolution sees the input and every earlier output, joined along
    // the channels.
    ggml_tensor * cat = x;
    for (int i = 1; i <= 4; i++) {
        ggml_tensor * xi = lrelu(ctx, child<Conv2d>("conv" + std::to_string(i))->forward(ctx, cat));
        cat = ggml_concat(ctx, cat, xi);
    }
    ggml_tensor * x5 = child<Conv2d>("conv5")->forward(ctx, cat);
    // The residual is damped to a fifth before the input is added, which requires conv5 to return
    // as many channels as x has.
    return ggml_add(ctx, ggml_scale(ctx, x5, 0.2f), x);
}

// The child names become part of the keys under which weights are looked up, for example
// body.0.rdb1.conv1, so renaming a child breaks loading.
RRDB::RRDB(int num_feat, int num_grow_ch) {
    add_child<ResidualDenseBlock>("rdb1", num_feat, num_grow_ch);
    add_child<ResidualDenseBlock>("rdb2", num_feat, num_grow_ch);
    add_child<ResidualDenseBlock>("rdb3", num_feat, num_grow_ch);
}

ggml_tensor * RRDB::forward(ggml_context * ctx, ggml_tensor * x) {
    ggml_tensor * y = child<ResidualDenseBlock>("rdb1")->forward(ctx, x);
    y = child<ResidualDenseBlock>("rdb2")->forward(ctx, y);
    y = child<ResidualDenseBlock>("rdb3")->forward(ctx, y);
    // A second damped shortcut spans all three dense blocks, on top of the one inside each block.
    return ggml_add(ctx, ggml_scale(ctx, y, 0.2f), x);
}

RRDBNet::RRDBNet(const RRDBNetParams & p)
    : num_block(p.num_block), num_in_ch(p.num_in_ch), num_out_ch(p.num_out_ch), num_feat(p.num_feat),
      num_grow_ch(p.num_grow_ch) {
    add_child<Conv2d>("conv_first", num_in_ch, num_feat, k3, s1, p1);
    for (int i = 0; i < num_block; i++) {
        add_child<RRDB>("body." + std::to_string(i), num_feat, num_grow_ch);
    }
    for (const char * name : { "conv_body", "conv_up1", "conv_up2", "conv_hr" }) {
        add_child<Conv2d>(name, num_feat, num_feat, k3, s1, p1);
    }
    add_child<Conv2d>("conv_last", num_feat, num_out_ch, k3, s1, p1);
}

ggml_tensor * RRDBNet::forward(ggml_context * ctx, ggml_tensor * x) {
    ggml_tensor * feat = child<Conv2d>("conv_first")->forward(ctx, x);
    ggml_tensor * body = feat;
    for (int i = 0; i < num_block; i++) {
        body = child<RRDB>("body." + std::to_string(i))->forward(ctx, body);
    }
    // The long shortcut adds the first convolution's features to the output of the whole body, so
    // both need num_feat channels.
    feat = ggml_add(ctx, feat, child<Conv2d>("conv_body")->forward(ctx, body));
    // Two doublings make the factor of 4 that ESRGAN::scale promises to the tiler: a tile of 128
    // grows to 256 and then 512. Changing the number of doublings means changing scale too.
    feat = lrelu(ctx, child<Conv2d>("conv_up1")->forward(ctx, ggml_upscale(ctx, feat, 2)));
    feat = lrelu(ctx, child<Conv2d>("conv_up2")->forward(ctx, ggml_upscale(ctx, feat, 2)));
    return child<Conv2d>("conv_last")->forward(ctx, lrelu(ctx, child<Conv2d>("conv_hr")->forward(ctx, feat)));
}

ESRGAN::ESRGAN(ggml_backend_t backend, ggml_type wtype, const RRDBNetParams & params)
    : GGMLModule(backend, wtype), rrdb_net(params) {
    // The context has to exist before init creates the weight tensors in it. It holds only their
    // headers; their memory comes with load_from_file.
    create_params_ctx();
    rrdb_net.init(params_ctx, wtype);
}

bool ESRGAN::load_from_file(const std::string & file_path) {
    log_message("loading esrgan from '%s'", file_path.c_str());
    // The weight tensors need backend memory before the loader can fill them. If a later step
    // fails, the buffer stays with the module and its destructor releases it.
    if (!alloc_params_backend_buffer()) {
        return false;
    }
    std::map<std::string, ggml_tensor *> esrgan_tensors;
    rrdb_net.get_param_tensors(esrgan_tensors);

    ModelLoader model_loader;
    if (!model_loader.init_from_file(file_path)) {
        log_message("init esrgan model loader from file failed: '%s'", file_path.c_str());
        return false;
    }
    if (!model_loader.load_tensors(esrgan_tensors, backend)) {
        log_message("load esrgan tensors from model loader failed");
        return false;
    }
    log_message("esrgan model loaded");
    return true;
}

ggml_cgraph * ESRGAN::build_graph(ggml_tensor * x) {
    ggml_cgraph * gf = ggml_new_graph(compute_ctx);
    // The network must be built on the tensor to_backend returns: x itself on the CPU, otherwise a
    // device copy that is filled only once the graph has been allocated.
    x = to_backend(x);
    ggml_build_forward_expand(gf, rrdb_net.forward(compute_ctx, x));
    return gf;
}

bool ESRGAN::compute(int n_threads, ggml_tensor * x, ggml_tensor ** output, ggml_context * output_ctx) {
    if (x == nullptr || x->ne[2] != rrdb_net.num_in_ch) {
        log_message("%s: cannot upscale this input", get_desc().c_str());
        return false;
    }
    // The base class may call this twice in one compute, first to measure and then to run, so
    // building must be repeatable and x must stay valid throughout.
    auto get_graph = [&] { return build_graph(x); };
    return GGMLModule::compute(get_graph, n_threads, false, output, output_ctx);
}

UpscalerGGML::~UpscalerGGML() {
    // The module's buffers belong to the backend: release them first.
    esrgan_upscaler.reset();
    ggml_backend_free(backend);
}

// After false the object can only be destroyed: the backend may be null, and a network whose
// weights failed to load is kept until then.
bool UpscalerGGML::load_from_file(const std::string & esrgan_path, const RRDBNetParams & params) {
    backend = init_compute_backend();
    if (backend == nullptr) {
        return false;
    }
    log_message("Upscaler weight type: %s", ggml_type_name(model_data_type));
    esrgan_upscaler = std::make_shared<ESRGAN>(backend, model_data_type, params);
    return esrgan_upscaler->load_from_file(esrgan_path);
}

sd_image_t UpscalerGGML::upscale(sd_image_t input_image, uint32_t upscale_factor) {
    sd_image_t upscaled_image = { 0, 0, 0, nullptr };
    ESRGAN & net   = *esrgan_upscaler;
    const int tile = net.tile_size;
    // The tiler addresses output pixels with int and needs even sizes of at
    // least one tile; everything else is refused before any memory is taken.
    const uint64_t W = input_image.width, H = input_image.height;
    // The products are 64-bit, so at scale 4 a width of 536870912 gives 2147483648, which exceeds
    // INT_MAX and is refused instead of wrapping.
    if (input_image.data == nullptr || input_image.channel != 3 || W % 2 != 0 || H % 2 != 0 || W < (uint64_t) tile ||
        H < (uint64_t) tile || W * net.scale > INT_MAX || H * net.scale > INT_MAX) {
        log_message("cannot upscale a %ux%u image with %u channels", input_image.width, input_image.height,
                    input_image.channel);
        return upscaled_image;
    }
    const uint64_t out_w = W * net.scale, out_h = H * net.scale;
    log_message("upscaling from (%i x %i) to (%i x %i)", (int) W, (int) H, (int) out_w, (int) out_h);

    uint64_t mem_size = 0;
    // Three float channels take 12 bytes per output pixel, and the factor 2 also leaves room for
    // the input, a sixteenth of the output's size. A 512x512 image reserves 96 MB plus headers, of
    // which the output needs 48 MB and the input 3 MB.
    if (__builtin_mul_overflow(out_w * out_h, (uint64_t) 3 * 4 * 2, &mem_size) ||
        __builtin_add_overflow(mem_size, 2 * ggml_tensor_overhead(), &mem_size) || mem_size > SIZE_MAX) {
        log_message("ggml_init() failed");
        return upscaled_image;
    }
    ggml_init_params params = { (size_t) mem_size, nullptr, false };
    ggml_context * upscale_ctx = ggml_init(params);
    if (upscale_ctx == nullptr) {
        log_message("ggml_init() failed");
        return upscaled_image;
    }
    log_message("upscale work buffer size: %.2f MB", mem_size / 1024.f / 1024.f);
    ggml_tensor * input = ggml_new_tensor_4d(upscale_ctx, GGML_TYPE_F32, (int64_t) W, (int64_t) H, 3, 1);
    image_u8_to_tensor(input_image.data, input);
    ggml_tensor * output = ggml_new_tensor_4d(upscale_ctx, GGML_TYPE_F32, (int64_t) out_w, (int64_t) out_h, 3, 1);

    bool ok = true;
    auto on_tiling = [&](ggml_tensor * in, ggml_tensor * out, bool init) {
        // After the first failed tile the remaining ones skip the network, and the partly filled
        // output is discarded below. out is already allocated, so compute copies into it.
        ok = ok && net.compute(n_threads, in, &out);
    };
    const int64_t t0 = ggml_time_ms();
    process_image_in_tiles(input, output, net.scale, tile, on_tiling, 0.25f);
    // ESRGAN::compute leaves its buffer reserved for the next tile, so it has to be released here,
    // after success and failure alike.
    net.free_compute_allocr();
    if (ok) {
        // The last convolution has no activation and can leave the range 0 to 1, so values are
        // limited before they become bytes.
        tensor_clamp_in_place(output, 0.f, 1.f);
        uint8_t * pixels = tensor_to_image_u8(output);
        if (pixels != nullptr) {
            // The pixels pass to the caller with the returned struct; nothing here frees them.
            upscaled_image = { (uint32_t) out_w, (uint32_t) out_h, 3, pixels };
        }
    }
    ggml_free(upscale_ctx);
    const int64_t t3 = ggml_time_ms();
    log_message("input_image_tensor upscaled, taking %.2fs", (t3 - t0) / 1000.0f);
    return upscaled_image;
}

} // namespace SD_NS

using namespace SD_NS;

struct upscaler_ctx_t {
    UpscalerGGML * upscaler;
};

upscaler_ctx_t * new_upscaler_ctx(const char * esrgan_path, int n_threads) {
    if (esrgan_path == nullptr) {
        return nullptr;
    }
    // The context comes from malloc and the upscaler from new, so each has to be released by its
    // own counterpart, here and in free_upscaler_ctx.
    upscaler_ctx_t * ctx = (upscaler_ctx_t *) malloc(sizeof(upscaler_ctx_t));
    if (ctx == nullptr) {
        return nullptr;
    }
    // Cleared first because the cleanup below deletes this pointer even when constructing the
    // upscaler throws.
    ctx->upscaler = nullptr;
    try {
        ctx->upscaler = new UpscalerGGML(n_threads);
        if (ctx->upscaler->load_from_file(esrgan_path)) {
            return ctx;
        }
    } catch (const std::exception & e) {
        log_message("%s", e.what());
    }
    // Reached after a failed load as well as after an exception.
    delete ctx->upscaler;
    free(ctx);
    return nullptr;
}

sd_image_t upscale(upscaler_ctx_t * upscaler_ctx, sd_image_t input_image, uint32_t upscale_factor) {
    if (upscaler_ctx == nullptr || upscaler_ctx->upscaler == nullptr) {
        return { 0, 0, 0, nullptr };
    }
    try {
        return upscaler_ctx->upscaler->upscale(input_image, upscale_factor);
    } catch (const std::exception & e) {
        log_message("%s", e.what());
        return { 0, 0, 0, nullptr };
    }
}

void free_upscaler_ctx(upscaler_ctx_t * upscaler_ctx) {
    if (upscaler_ctx == nullptr) {
        return;
    }
    // Runs the destructor that releases the network and then its backend, so the context must not
    // be used again.
    delete upscaler_ctx->upscaler;
    free(upscaler_ctx);
}
