#pragma once

// The tiny autoencoder: a small, fast stand-in for the VAE made of 3x3
// convolutions, ReLU and residual blocks, whose layers are numbered by their
// position in a layer sequence (the names of its weight files).

#include "ggml_extend.h"

namespace SD_NS {

class TAEBlock : public UnaryBlock {
public:
    int in_channels;
    int out_channels;

    TAEBlock(int in_channels, int out_channels);
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x) override;
};

// An image [W, H, 3, N] to a latent [ceil(W/8), ceil(H/8), 4, N].
class TinyEncoder : public UnaryBlock {
public:
    int in_channels = 3;
    int channels    = 64;
    int z_channels  = 4;
    int num_blocks  = 3;

    TinyEncoder();
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x) override;
};

// A latent [w, h, 4, N] to an image [8w, 8h, 3, N]. The positions of the
// layers without parameters (ReLU, up-sampling) have no child, so the walk
// finds them by their absence; positions start at 0.
class TinyDecoder : public UnaryBlock {
public:
    int z_channels   = 4;
    int channels     = 64;
    int out_channels = 3;
    int num_blocks   = 3;

    TinyDecoder();
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * z) override;
};

class TAESD : public GGMLBlock {
public:
    bool decode_only;

    explicit TAESD(bool decode_only);
    ggml_tensor * decode(ggml_context * ctx, ggml_tensor * z);
    ggml_tensor * encode(ggml_context * ctx, ggml_tensor * x);
};

class TinyAutoEncoder : public GGMLModule {
public:
    TAESD taesd;
    bool  decode_only;

    TinyAutoEncoder(ggml_backend_t backend, ggml_type wtype, bool decode_only);
    std::string get_desc() override { return "taesd"; }
    size_t      get_params_mem_size() override { return taesd.get_params_mem_size(); }
    size_t      get_params_num() override { return taesd.get_params_num(); }

    // Allocates the weights and fills them from the file (the encoder's are
    // skipped when decode-only).
    bool load_from_file(const std::string & file_path);
    ggml_cgraph * build_graph(ggml_tensor * z, bool decode_graph);
    // Keeps the compute allocator (the tiled decode reuses it for every
    // tile); the caller frees it. False for an encode without an encoder or
    // an input of the wrong channels.
    bool compute(int n_threads, ggml_tensor * z, bool decode_graph, ggml_tensor ** output,
                 ggml_context * output_ctx = nullptr);
};

} // namespace SD_NS
