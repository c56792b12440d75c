#pragma once

// The ControlNet: a copy of the UNet's encoder half fed with a control
// image (the hint) that yields one residual per skip connection of the UNet
// and one for its middle block.

#include "unet.h"

namespace SD_NS {

class ControlNetBlock : public UNetEncoderHalf {
public:
    int hint_channels = 3;

    explicit ControlNetBlock(SDVersion version);
    // The UNet's hyperparameters of other sizes (tests build small ones).
    ControlNetBlock(SDVersion version, const UNetParams & params);

    // x [W, H, in_channels, N], hint [8W, 8H, hint_channels, N] (used when
    // guided_hint, the hint features [W, H, model_channels, N] of an earlier
    // run, is null), timesteps [N], context [context_dim, L, N or 1], y
    // [adm_in_channels, N or 1] or null -> the hint features, then one
    // residual per input block and the middle block's.
    std::vector<ggml_tensor *> forward(ggml_context * ctx, ggml_tensor * x, ggml_tensor * hint,
                                       ggml_tensor * guided_hint, ggml_tensor * timesteps, ggml_tensor * context,
                                       ggml_tensor * y);
};

class ControlNet : public GGMLModule {
public:
    ControlNetBlock            net;
    ggml_backend_buffer_t      outputs_buffer = nullptr;
    ggml_context *             outputs_ctx    = nullptr;
    std::vector<ggml_tensor *> control_outputs;
    ggml_tensor *              hint_features       = nullptr;
    bool                       hint_features_ready = false;

    ControlNet(ggml_backend_t backend, ggml_type wtype, SDVersion version)
        : ControlNet(backend, wtype, version, UNetParams::of(version)) {}
    ControlNet(ggml_backend_t backend, ggml_type wtype, SDVersion version, const UNetParams & params);
    ~ControlNet() override;
    std::string get_desc() override { return "control_net"; }
    size_t      get_params_mem_size() override { return net.get_params_mem_size(); }
    size_t      get_params_num() override { return net.get_params_num(); }

    bool load_from_file(const std::string & file_path);
    ggml_cgraph * build_graph(ggml_tensor * x, ggml_tensor * hint, ggml_tensor * timesteps, ggml_tensor * context,
                              ggml_tensor * y);
    // One evaluation; afterwards control_outputs hold the residuals (in a
    // buffer of their own that lives until free_outputs). Within a run the
    // hint features of the first evaluation are reused, whatever hint later
    // calls pass. False when the inputs do not fit the network or memory
    // cannot be had.
    bool compute(int n_threads, ggml_tensor * x, ggml_tensor * hint, ggml_tensor * timesteps, ggml_tensor * context,
                 ggml_tensor * y);
    // Ends a run: the residuals and the hint features are released.
    void free_outputs();

private:
    bool outputs_failed = false;
    bool alloc_outputs(const std::vector<ggml_tensor *> & outputs);
    bool inputs_fit(const ggml_tensor * x, const ggml_tensor * hint, const ggml_tensor * timesteps,
                    const ggml_tensor * context, const ggml_tensor * y) const;
};

} // namespace SD_NS
