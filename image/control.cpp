// The ControlNet: its block tree, forward pass, persistent residual outputs
// and hint cache.
#define SD_SOURCE SD_SOURCE_PREFIX "control"
#include "control.h"

#include "util.h"

namespace SD_NS {

static const std::pair<int, int> k3 = { 3, 3 }, k1 = { 1, 1 }, s1 = { 1, 1 }, s2 = { 2, 2 }, p1 = { 1, 1 };

ControlNetBlock::ControlNetBlock(SDVersion version) : ControlNetBlock(version, UNetParams::of(version)) {}

// Builds the encoder half and hangs a 1x1 convolution on each block it reports, with as many
// channels out as in. The callback leaves the width of the last block in ch, and the convolution
// after the middle block takes that width. The child names form the tensor names that
// load_from_file looks up, so renaming one breaks loading.
ControlNetBlock::ControlNetBlock(SDVersion version, const UNetParams & p) : UNetEncoderHalf(version, p) {
    int ch = model_channels;
    build_encoder_half([&](int n, int out) {
        add_child<Conv2d>("zero_convs." + std::to_string(n) + ".0", out, out, k1);
        ch = out;
    });
    add_child<Conv2d>("middle_block_out.0", ch, ch, k1);
    const int hint_out[]    = { 16, 16, 32, 32, 96, 96, 256, model_channels };
    // Three strides of 2 shrink the hint by 8, so a 512 x 512 image ends at the 64 x 64 of its
    // latent.
    const int hint_stride[] = { 1, 1, 2, 1, 2, 1, 2, 1 };
    int hint_in = hint_channels;
    for (int i = 0; i < 8; i++) {
        // The convolutions have the even numbers 0 to 14; the odd ones are activations without
        // weights, which forward applies in between.
        add_child<Conv2d>("input_hint_block." + std::to_string(2 * i), hint_in, hint_out[i], k3,
                          hint_stride[i] == 2 ? s2 : s1, p1);
        hint_in = hint_out[i];
    }
}

std::vector<ggml_tensor *> ControlNetBlock::forward(ggml_context * ctx, ggml_tensor * x, ggml_tensor * hint,
                                                    ggml_tensor * guided_hint, ggml_tensor * timesteps,
                                                    ggml_tensor * context, ggml_tensor * y) {
    const int64_t N = x->ne[3];
    if (context != nullptr && context->ne[2] != N) {
        // A single context serves the whole batch by repetition. The new tensor merely supplies
        // the target shape; its contents are not read.
        context = ggml_repeat(ctx, context, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, context->ne[0], context->ne[1], N));
    }
    if (y != nullptr && y->ne[1] != N) {
        y = ggml_repeat(ctx, y, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, y->ne[0], N));
    }
    ggml_tensor * emb = time_embedding(ctx, timesteps, y);
    // Features from an earlier run replace the whole convolution stack, and hint may then be null.
    if (guided_hint == nullptr) {
        guided_hint = hint;
        for (int i = 0; i < 15; i++) {
            guided_hint = i % 2 == 0 ? child<Conv2d>("input_hint_block." + std::to_string(i))->forward(ctx, guided_hint)
                                     : ggml_silu_inplace(ctx, guided_hint);
        }
    }
    // The features go first and the residuals after them; alloc_outputs and build_graph rely on
    // this order.
    std::vector<ggml_tensor *> outs = { guided_hint };
    ggml_tensor * h = encoder_half_forward(ctx, x, emb, context, -1, [&](int n, ggml_tensor * out) {
        // The hint enters once, after the first block. The sum is returned, so the later blocks
        // see it too, while the convolution results go to outs and do not feed back.
        if (n == 0) {
            out = ggml_add(ctx, out, guided_hint);
        }
        outs.push_back(child<Conv2d>("zero_convs." + std::to_string(n) + ".0")->forward(ctx, out));
        return out;
    });
    outs.push_back(child<Conv2d>("middle_block_out.0")->forward(ctx, h));
    return outs;
}

ControlNet::ControlNet(ggml_backend_t backend, ggml_type wtype, SDVersion version, const UNetParams & params)
    : GGMLModule(backend, wtype), net(version, params) {
    // Must come before net.init, which creates the weight tensors in this context.
    create_params_ctx();
    net.init(params_ctx, wtype);
}

ControlNet::~ControlNet() {
    free_outputs();
}

bool ControlNet::load_from_file(const std::string & file_path) {
    log_message("loading control net from '%s'", file_path.c_str());
    // The weights need memory before the loader can fill them; a buffer that already exists is
    // kept on a second load.
    if (params_backend_buffer == nullptr && !alloc_params_backend_buffer()) {
        return false;
    }
    std::map<std::string, ggml_tensor *> control_net_tensors;
    net.get_param_tensors(control_net_tensors);
    ModelLoader model_loader;
    if (!model_loader.init_from_file(file_path)) {
        log_message("init control net model loader from file failed: '%s'", file_path.c_str());
        return false;
    }
    if (!model_loader.load_tensors(control_net_tensors, backend, {})) {
        log_message("load control net tensors from model loader failed");
        return false;
    }
    log_message("control net model loaded");
    return true;
}

// Creates tensors that outlive the compute graph, one for the hint features and one per residual.
// The context holds just their descriptions (its last parameter turns allocation off), and a
// single backend buffer then provides the memory for all of them.
bool ControlNet::alloc_outputs(const std::vector<ggml_tensor *> & outputs) {
    ggml_init_params params = { outputs.size() * ggml_tensor_overhead() + 1024 * 1024, nullptr, true };
    outputs_ctx = ggml_init(params);
    if (outputs_ctx == nullptr) {
        return false;
    }
    // One fewer than outputs, since entry 0 holds the hint features: residual i comes from
    // outputs[i + 1].
    control_outputs.resize(outputs.size() - 1);
    size_t control_buffer_size = 0;
    hint_features = ggml_dup_tensor(outputs_ctx, outputs[0]);
    for (size_t i = 0; i + 1 < outputs.size(); i++) {
        control_outputs[i] = ggml_dup_tensor(outputs_ctx, outputs[i + 1]);
        control_buffer_size += ggml_nbytes(control_outputs[i]);
    }
    outputs_buffer = ggml_backend_alloc_ctx_tensors(outputs_ctx, backend);
    if (outputs_buffer == nullptr) {
        // Also resets outputs_ctx, so that a later attempt allocates again instead of taking the
        // outputs as present.
        free_outputs();
        return false;
    }
    log_message("control buffer size %.2fMB", control_buffer_size * 1.0f / 1024 / 1024);
    return true;
}

// Can be called repeatedly, as released pointers are set to null. Clearing hint_features_ready
// matters as much as freeing: the next run would otherwise read features that are gone.
void ControlNet::free_outputs() {
    if (outputs_buffer != nullptr) {
        ggml_backend_buffer_free(outputs_buffer);
        outputs_buffer = nullptr;
    }
    if (outputs_ctx != nullptr) {
        ggml_free(outputs_ctx);
        outputs_ctx = nullptr;
    }
    hint_features       = nullptr;
    hint_features_ready = false;
    control_outputs.clear();
}

// Builds the graph of one evaluation and ends it with copies into the persistent tensors. The
// first build allocates those tensors, because their shapes are known only once forward has
// returned; later builds reuse them.
ggml_cgraph * ControlNet::build_graph(ggml_tensor * x, ggml_tensor * hint, ggml_tensor * timesteps,
                                      ggml_tensor * context, ggml_tensor * y) {
    // The encoder half of the XL UNet alone needs more than the default
    // node count.
    ggml_cgraph * gf = ggml_new_graph_custom(compute_ctx, 10240, false);
    x         = to_backend(x);
    // With the features at hand the image is not needed, so it is not sent to the backend.
    hint      = hint_features_ready ? nullptr : to_backend(hint);
    context   = to_backend(context);
    y         = to_backend(y);
    timesteps = to_backend(timesteps);
    std::vector<ggml_tensor *> outs =
        net.forward(compute_ctx, x, hint, hint_features_ready ? hint_features : nullptr, timesteps, context, y);
    if (outputs_ctx == nullptr && !alloc_outputs(outs)) {
        // An empty graph: the computation reports the failure.
        outputs_failed = true;
        return gf;
    }
    // When the features are ready, outs[0] is hint_features itself and there is nothing to copy.
    if (!hint_features_ready) {
        ggml_build_forward_expand(gf, ggml_cpy(compute_ctx, outs[0], hint_features));
    }
    for (size_t i = 0; i + 1 < outs.size(); i++) {
        // The copy is what makes the residual part of the graph and keeps its values after the
        // compute memory is reused.
        ggml_build_forward_expand(gf, ggml_cpy(compute_ctx, outs[i + 1], control_outputs[i]));
    }
    return gf;
}

// Checks the shapes before a graph is built, so a mismatch ends in a false return and not in a
// ggml assertion. y may be null; if given, the version must take a label.
bool ControlNet::inputs_fit(const ggml_tensor * x, const ggml_tensor * hint, const ggml_tensor * timesteps,
                            const ggml_tensor * context, const ggml_tensor * y) const {
    if (x == nullptr || timesteps == nullptr || context == nullptr) {
        return false;
    }
    const int64_t W = x->ne[0], H = x->ne[1], N = x->ne[3];
    const int64_t step = net.size_step();
    const bool has_label = net.version == VERSION_XL || net.version == VERSION_SVD;
    bool ok = W % step == 0 && H % step == 0 && x->ne[2] == net.in_channels && ggml_nelements(timesteps) == N &&
              context->ne[0] == net.context_dim && (context->ne[2] == 1 || context->ne[2] == N) &&
              (y == nullptr || (has_label && y->ne[0] == net.adm_in_channels && (y->ne[1] == 1 || y->ne[1] == N)));
    // The hint stack halves its input three times; later evaluations of a
    // run reuse the features and outputs made for the first one.
    if (hint_features_ready) {
        // The features are added to a batch of N, so their own batch size must divide N: features
        // made for 1 fit any batch, those made for 2 fit 4 but not 3.
        ok = ok && hint_features->ne[0] == W && hint_features->ne[1] == H && N % hint_features->ne[3] == 0;
    } else {
        // For a latent of 64 x 64 the hint must be 512 x 512.
        ok = ok && hint != nullptr && hint->ne[0] == 8 * W && hint->ne[1] == 8 * H &&
             hint->ne[2] == net.hint_channels && (hint->ne[3] == 1 || hint->ne[3] == N);
    }
    // The residual tensors keep the size of the first evaluation, so width, height and batch must
    // stay the same until free_outputs. Checking the first one is enough, as the others were made
    // from the same input.
    if (!control_outputs.empty()) {
        const ggml_tensor * first = control_outputs.front();
        ok = ok && first->ne[0] == W && first->ne[1] == H && first->ne[3] == N;
    }
    return ok;
}

bool ControlNet::compute(int n_threads, ggml_tensor * x, ggml_tensor * hint, ggml_tensor * timesteps,
                         ggml_tensor * context, ggml_tensor * y) {
    if (!inputs_fit(x, hint, timesteps, context, y)) {
        log_message("%s: inputs do not fit the network", get_desc().c_str());
        return false;
    }
    // Cleared on each call, or one failed allocation would make later evaluations fail too.
    outputs_failed = false;
    auto get_graph = [&] { return build_graph(x, hint, timesteps, context, y); };
    // The flag is needed besides the return value, because computing the empty graph of a failed
    // allocation need not count as an error.
    if (!GGMLModule::compute(get_graph, n_threads, false) || outputs_failed) {
        log_message("%s: computation failed", get_desc().c_str());
        return false;
    }
    // Set after a successful computation and not before, so a failed first evaluation does not
    // leave unfilled features to be reused.
    hint_features_ready = true;
    return true;
}

} // namespace SD_NS
