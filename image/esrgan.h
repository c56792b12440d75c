#pragma once

// The ESRGAN upscaler: a residual-in-residual dense network that enlarges an
// RGB image four times, run tile by tile, and the context behind the
// exported new_upscaler_ctx / upscale / free_upscaler_ctx.

#include "ggml_extend.h"
#include "stable-diffusion.h"

namespace SD_NS {

class ResidualDenseBlock : public GGMLBlock {
public:
    int num_feat;
    int num_grow_ch;

    ResidualDenseBlock(int num_feat, int num_grow_ch);
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x);
};

class RRDB : public GGMLBlock {
public:
    RRDB(int num_feat, int num_grow_ch);
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x);
};

// The network's sizes; the defaults are those of every weight file the
// upscaler loads, tests may shrink them.
struct RRDBNetParams {
    int num_block   = 6;
    int num_in_ch   = 3;
    int num_out_ch  = 3;
    int num_feat    = 64;
    int num_grow_ch = 32;
};

class RRDBNet : public GGMLBlock {
public:
    int num_block;
    int num_in_ch;
    int num_out_ch;
    int num_feat;
    int num_grow_ch;

    explicit RRDBNet(const RRDBNetParams & params = RRDBNetParams());
    // [W, H, in, N] -> [4W, 4H, out, N].
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x);
};

class ESRGAN : public GGMLModule {
public:
    RRDBNet rrdb_net;
    int     scale     = 4;
    int     tile_size = 128;

    ESRGAN(ggml_backend_t backend, ggml_type wtype, const RRDBNetParams & params = RRDBNetParams());
    std::string get_desc() override { return "esrgan"; }
    size_t      get_params_mem_size() override { return rrdb_net.get_params_mem_size(); }
    size_t      get_params_num() override { return rrdb_net.get_params_num(); }

    bool          load_from_file(const std::string & file_path);
    ggml_cgraph * build_graph(ggml_tensor * x);
    // The compute buffer stays reserved between calls (the tiles reuse it).
    bool compute(int n_threads, ggml_tensor * x, ggml_tensor ** output, ggml_context * output_ctx = nullptr);
};

struct UpscalerGGML {
    ggml_backend_t          backend         = nullptr;
    ggml_type               model_data_type = GGML_TYPE_F16;
    std::shared_ptr<ESRGAN> esrgan_upscaler;
    int                     n_threads       = 1;

    explicit UpscalerGGML(int n_threads) : n_threads(n_threads) {}
    ~UpscalerGGML();
    UpscalerGGML(const UpscalerGGML &)             = delete;
    UpscalerGGML & operator=(const UpscalerGGML &) = delete;

    // Picks the backend (CUDA device 0, else the CPU) and loads the weights.
    bool load_from_file(const std::string & esrgan_path, const RRDBNetParams & params = RRDBNetParams());
    // {0, 0, 0, null} for an input the tiler cannot take: not 3 channels,
    // odd or smaller than a tile, or too large to address.
    sd_image_t upscale(sd_image_t input_image, uint32_t upscale_factor);
};

} // namespace SD_NS
