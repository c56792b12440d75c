#pragma once

// The block and module framework every image network is written against,
// the basic layers, the attention core, and the host-side tensor utilities
// shared by the pipeline.

#include "sd-impl.h"

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace SD_NS {

// ---------------------------------------------------------------------------
// Host-tensor utilities. Indices are element indices, i0 fastest.

void tensor_write_f32(ggml_tensor * tensor, float value, int i0, int i1 = 0, int i2 = 0, int i3 = 0);
// Reads through the backend when the tensor has a buffer.
float tensor_read_f32(ggml_tensor * tensor, int i0, int i1 = 0, int i2 = 0, int i3 = 0);

// Interleaved RGB of the output's width and height into a planar F32
// [W, H, 3, N] tensor, divided by 255.
void image_u8_to_tensor(const uint8_t * image, ggml_tensor * output);
void image_f32_to_tensor(const float * image, ggml_tensor * output);
// A malloc'd W*H*3 byte array; values are multiplied by 255 and truncated,
// callers clamp first.
uint8_t * tensor_to_image_u8(ggml_tensor * input);

void tensor_add_in_place(ggml_tensor * a, ggml_tensor * b);
void tensor_scale_in_place(ggml_tensor * a, float s);
void tensor_clamp_in_place(ggml_tensor * a, float lo, float hi);
// Element 0 of an F32 or F16 tensor, read through the backend.
float read_scalar_tensor(ggml_tensor * t);

// Called once with (input tile, null, true) before the tiles, then with each
// (input tile, output tile, false); it fills the output tile.
typedef std::function<void(ggml_tensor *, ggml_tensor *, bool)> TileCallback;

// Runs the callback over overlapping tiles of an F32 [W, H, Cin, 1] host
// input and merges the results into the F32 [W*scale, H*scale, Cout, 1] host
// output, blending the overlap bands linearly. An input smaller than a
// tile, an output of another size or an overlap that leaves no step is
// refused (logged, output untouched).
void process_image_in_tiles(ggml_tensor * input, ggml_tensor * output, int scale, int tile_size,
                            const TileCallback & on_processing, float tile_overlap_factor);

// 256-wide cos/sin embeddings of the values into a host F32 tensor of
// values.size() * 256 elements.
void fill_sinusoidal_embedding(std::vector<float> values, ggml_tensor * embedding);

// ---------------------------------------------------------------------------
// Blocks

// A node of a network: named children and named parameters. Children are
// created with new of their own class and stored in a shared pointer at once,
// so each is destroyed through its own class; nothing relies on a virtual
// destructor here.
class GGMLBlock {
public:
    std::unordered_map<std::string, std::shared_ptr<GGMLBlock>> child_blocks;
    std::unordered_map<std::string, ggml_tensor *> param_tensors;

    virtual void init_params(ggml_context * ctx, ggml_type wtype) {}

    // Children first, then the block's own parameters.
    void init(ggml_context * ctx, ggml_type wtype);
    size_t get_params_num();
    size_t get_params_mem_size();
    // Stores every parameter under its dotted path below prefix.
    void get_param_tensors(std::map<std::string, ggml_tensor *> & tensors, std::string prefix = "");

    template <typename T> T * child(const std::string & name) {
        return static_cast<T *>(child_blocks.at(name).get());
    }

protected:
    ~GGMLBlock() = default;

    // The child is deleted as the class it was created as (T), which is why
    // no block needs a virtual destructor.
    template <typename T, typename... Args> void add_child(const std::string & name, Args &&... args) {
        child_blocks[name] = std::shared_ptr<GGMLBlock>(new T(std::forward<Args>(args)...), delete_as<T>);
    }

    template <typename T> static void delete_as(GGMLBlock * block) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wunknown-warning-option"
#pragma GCC diagnostic ignored "-Wdelete-non-abstract-non-virtual-dtor"
#pragma GCC diagnostic ignored "-Wdelete-non-virtual-dtor"
        delete static_cast<T *>(block);
#pragma GCC diagnostic pop
    }
};

class UnaryBlock : public GGMLBlock {
public:
    virtual ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x) = 0;

protected:
    ~UnaryBlock() = default;
};

// ---------------------------------------------------------------------------
// Graph pieces; a null weight or bias skips its step.

ggml_tensor * linear_graph(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b);
// Index 0 is the width, 1 the height.
ggml_tensor * conv_2d_graph(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b, int s0, int s1,
                            int p0, int p1, int d0, int d1);
ggml_tensor * layer_norm_graph(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b, float eps);
ggml_tensor * group_norm_graph(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b,
                               int num_groups);
// q [d, Lq, B], k [d, Lk, B], v [Lk, d, B] (values transposed) -> [d, Lq, B].
ggml_tensor * scaled_dot_attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                                   bool causal);

// Heads into the batch for one batched product per attention: [d*H, L, N]
// -> [d, L, H*N], or with transposed [L, d, H*N] (the values' form).
ggml_tensor * split_heads(ggml_context * ctx, ggml_tensor * x, int64_t d, int64_t H, bool transposed = false);
// The inverse of split_heads: [d, L, H*N] -> [d*H, L, N].
ggml_tensor * merge_heads(ggml_context * ctx, ggml_tensor * a, int64_t d, int64_t H, int64_t N);

// ---------------------------------------------------------------------------
// Basic layers

class Linear : public UnaryBlock {
public:
    int64_t in_features;
    int64_t out_features;
    bool    bias;

    Linear(int64_t in_features, int64_t out_features, bool bias = true);
    void init_params(ggml_context * ctx, ggml_type wtype) override;
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x) override;
};

// Pairs are (height, width): the second member acts along ne[0].
class Conv2d : public UnaryBlock {
public:
    int64_t             in_channels;
    int64_t             out_channels;
    std::pair<int, int> kernel_size;
    std::pair<int, int> stride;
    std::pair<int, int> padding;
    std::pair<int, int> dilation;
    bool                bias;

    Conv2d(int64_t in_channels, int64_t out_channels, std::pair<int, int> kernel_size,
           std::pair<int, int> stride = { 1, 1 }, std::pair<int, int> padding = { 0, 0 },
           std::pair<int, int> dilation = { 1, 1 }, bool bias = true);
    void init_params(ggml_context * ctx, ggml_type wtype) override;
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x) override;
};

// An n-tap convolution along ne[1] with width 1 along ne[0].
class Conv3dnx1x1 : public UnaryBlock {
public:
    int64_t in_channels;
    int64_t out_channels;
    int64_t kernel_size;
    int64_t stride;
    int64_t padding;
    int64_t dilation;
    bool    bias;

    Conv3dnx1x1(int64_t in_channels, int64_t out_channels, int64_t kernel_size, int64_t stride = 1,
                int64_t padding = 0, int64_t dilation = 1, bool bias = true);
    void init_params(ggml_context * ctx, ggml_type wtype) override;
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x) override;
};

class LayerNorm : public UnaryBlock {
public:
    int64_t normalized_shape;
    float   eps;
    bool    elementwise_affine;
    bool    bias;

    LayerNorm(int64_t normalized_shape, float eps = 1e-5f, bool elementwise_affine = true, bool bias = true);
    void init_params(ggml_context * ctx, ggml_type wtype) override;
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x) override;
};

// eps is kept for the record only: the library's group norm fixes its own.
class GroupNorm : public GGMLBlock {
public:
    int64_t num_groups;
    int64_t num_channels;
    float   eps;
    bool    affine;

    GroupNorm(int64_t num_groups, int64_t num_channels, float eps = 1e-6f, bool affine = true);
    void init_params(ggml_context * ctx, ggml_type wtype) override;
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x);
};

class GroupNorm32 : public GroupNorm {
public:
    explicit GroupNorm32(int64_t num_channels) : GroupNorm(32, num_channels, 1e-6f) {}
};

// ---------------------------------------------------------------------------
// Modules

// The backend networks run on: CUDA device 0 when there is one, else the CPU
// (each attempt is logged); null when neither can be had.
ggml_backend_t init_compute_backend();

typedef std::function<ggml_cgraph *()> GraphBuilder;

// A runnable network: its parameters in one backend buffer, the context its
// graphs are built in, and the allocator that places graph tensors.
class GGMLModule {
public:
    GGMLModule(ggml_backend_t backend, ggml_type wtype);
    virtual size_t      get_params_mem_size() = 0;
    virtual size_t      get_params_num()      = 0;
    virtual std::string get_desc()            = 0;
    virtual ~GGMLModule();

    GGMLModule(const GGMLModule &)             = delete;
    GGMLModule & operator=(const GGMLModule &) = delete;

    // False (and the buffer null) when the backend memory cannot be had.
    bool alloc_params_backend_buffer();
    void free_params_backend_buffer();
    void free_compute_allocr();

    // Host inputs of a graph: on a non-CPU backend a duplicate in the compute
    // context, uploaded before the graph runs.
    ggml_tensor * to_backend(ggml_tensor * tensor);
    // The graph of one forward pass over one host input.
    ggml_cgraph * unary_graph(ggml_tensor * input,
                              const std::function<ggml_tensor *(ggml_context *, ggml_tensor *)> & forward);

    // Builds and runs one graph; reserves the compute buffer on first use.
    // The result (the graph's last node) is copied into *output, made in
    // output_ctx when *output is null. False when memory cannot be had, the
    // computation fails or *output does not fit the result.
    bool compute(const GraphBuilder & get_graph, int n_threads, bool free_compute_buffer_immediately,
                 ggml_tensor ** output = nullptr, ggml_context * output_ctx = nullptr);

    ggml_context *        params_ctx            = nullptr;
    ggml_backend_buffer_t params_backend_buffer = nullptr;
    ggml_context *        compute_ctx           = nullptr;
    ggml_gallocr_t        compute_allocr        = nullptr;
    std::map<ggml_tensor *, const void *> pending_uploads;
    ggml_type             weight_type;
    ggml_backend_t        backend;

protected:
    // Room for n_tensors parameter records (metadata only); raises
    // std::runtime_error when no tensor context can be had (every one of the
    // process's context slots is taken).
    void create_params_ctx(size_t n_tensors = 10240);

private:
    // A fresh graph context; false, with a message, when none can be had.
    bool reset_compute_ctx();
    bool alloc_compute_buffer(const GraphBuilder & get_graph);
};

} // namespace SD_NS
