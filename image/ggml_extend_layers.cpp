// The leaf layers and the graph pieces they share, with the attention core.
#define SD_SOURCE SD_SOURCE_PREFIX "ggml_extend"
#include "ggml_extend.h"
#include "util.h"

#include <cmath>

namespace SD_NS {

// Records ggml graph nodes for linear, convolution, normalisation and attention layers; the
// numbers are worked out later, when the graph runs. Each layer creates its tensors in init_params
// under the names "weight" and "bias", and its forward looks them up by those names, so
// init_params has to come first. Forward then passes them to the graph functions here, with a null
// pointer for a bias that is switched off. Attention is a chain: split_heads folds the heads into
// the batch, scaled_dot_attention works on that batch, and merge_heads unfolds it.
ggml_tensor * linear_graph(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b) {
    x = ggml_mul_mat(ctx, w, x);
    if (b != nullptr) {
        x = ggml_add(ctx, x, b);
    }
    return x;
}

ggml_tensor * conv_2d_graph(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b, int s0, int s1,
                            int p0, int p1, int d0, int d1) {
    x = ggml_conv_2d(ctx, w, x, s0, s1, p0, p1, d0, d1);
    if (b != nullptr) {
        // The bias holds one value per output channel. As [1, 1, C, 1] it lines up with the
        // channel axis ne[2], and ggml_add repeats it over width, height and batch.
        b = ggml_reshape_4d(ctx, b, 1, 1, b->ne[0], 1);
        x = ggml_add(ctx, x, b);
    }
    return x;
}

ggml_tensor * layer_norm_graph(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b, float eps) {
    x = ggml_norm(ctx, x, eps);
    // The bias is nested under the weight, so a bias passed without a weight has no effect.
    if (w != nullptr) {
        x = ggml_mul(ctx, x, w);
        if (b != nullptr) {
            x = ggml_add(ctx, x, b);
        }
    }
    return x;
}

ggml_tensor * group_norm_graph(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b,
                               int num_groups) {
    // From three dimensions on, the channels are at ne[2], hence the [1, 1, C, 1] shape. With
    // fewer dimensions the parameters stay one-dimensional and broadcast along ne[0].
    if (ggml_n_dims(x) >= 3 && w != nullptr && b != nullptr) {
        w = ggml_reshape_4d(ctx, w, 1, 1, w->ne[0], 1);
        b = ggml_reshape_4d(ctx, b, 1, 1, b->ne[0], 1);
    }
    x = ggml_group_norm(ctx, x, num_groups);
    // Scale and shift go together: if either is null, both are skipped and the plain normalised
    // tensor is returned.
    if (w != nullptr && b != nullptr) {
        x = ggml_mul(ctx, x, w);
        x = ggml_add(ctx, x, b);
    }
    return x;
}

ggml_tensor * scaled_dot_attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                                   bool causal) {
    const float d   = (float) q->ne[0];
    // ggml_mul_mat sums over ne[0] of both operands, which is why q and k must share the width d.
    // Each result row holds one query's scores over all keys.
    ggml_tensor * kq = ggml_mul_mat(ctx, k, q); // [Lk, Lq, B]
    // For d = 64 the factor is 1/8. Working in place is fine because kq is a fresh product that no
    // other node reads.
    kq = ggml_scale_inplace(ctx, kq, 1.0f / sqrtf(d));
    if (causal) {
        // Entries whose key index exceeds the query index become minus infinity, so the softmax
        // gives them weight 0: query 0 sees key 0 only, query 1 sees keys 0 and 1.
        kq = ggml_diag_mask_inf_inplace(ctx, kq, 0);
    }
    kq = ggml_soft_max_inplace(ctx, kq);
    // The sum now runs over Lk, so the values must arrive with Lk at ne[0], the form split_heads
    // gives with transposed set.
    return ggml_mul_mat(ctx, v, kq); // [d, Lq, B]
}

// With d = 40 and H = 8, [320, 4096, 2] becomes [40, 8, 4096, 2], then [40, 4096, 8, 2] and
// finally [40, 4096, 16]. ne[0] must equal d * H and ne[3] must be 1, or the reshape does not keep
// the element count.
ggml_tensor * split_heads(ggml_context * ctx, ggml_tensor * x, int64_t d, int64_t H, bool transposed) {
    const int64_t L = x->ne[1], N = x->ne[2];
    x = ggml_reshape_4d(ctx, x, d, H, L, N);
    if (transposed) {
        // ggml_permute only rearranges strides, and a reshape needs contiguous data, so ggml_cont
        // has to copy in between. The axes end up as [L, d, H, N].
        return ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_permute(ctx, x, 1, 2, 0, 3)), L, d, H * N);
    }
    return ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3)), d, L, H * N);
}

// N has to be passed in because ne[2] holds only the product H * N. The permute puts the heads of
// one position side by side again before they are joined into d * H.
ggml_tensor * merge_heads(ggml_context * ctx, ggml_tensor * a, int64_t d, int64_t H, int64_t N) {
    const int64_t L = a->ne[1];
    a = ggml_reshape_4d(ctx, a, d, L, H, N);
    return ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_permute(ctx, a, 0, 2, 1, 3)), d * H, L, N);
}

Linear::Linear(int64_t in_features, int64_t out_features, bool bias)
    : in_features(in_features), out_features(out_features), bias(bias) {}

void Linear::init_params(ggml_context * ctx, ggml_type wtype) {
    // in_features is ne[0] because ggml_mul_mat matches it against ne[0] of the input; it is also
    // the row length handed to row_weight_type.
    param_tensors["weight"] = ggml_new_tensor_2d(ctx, row_weight_type(wtype, in_features), in_features, out_features);
    if (bias) {
        param_tensors["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_features);
    }
}

ggml_tensor * Linear::forward(ggml_context * ctx, ggml_tensor * x) {
    ggml_tensor * w = param_tensors["weight"];
    ggml_tensor * b = bias ? param_tensors["bias"] : nullptr;
    return linear_graph(ctx, x, w, b);
}

Conv2d::Conv2d(int64_t in_channels, int64_t out_channels, std::pair<int, int> kernel_size,
               std::pair<int, int> stride, std::pair<int, int> padding, std::pair<int, int> dilation, bool bias)
    : in_channels(in_channels), out_channels(out_channels), kernel_size(kernel_size), stride(stride),
      padding(padding), dilation(dilation), bias(bias) {}

void Conv2d::init_params(ggml_context * ctx, ggml_type wtype) {
    // The kernel is F16 whatever wtype says. ggml wants the width first, so the second member of
    // the pair leads.
    param_tensors["weight"] =
        ggml_new_tensor_4d(ctx, GGML_TYPE_F16, kernel_size.second, kernel_size.first, in_channels, out_channels);
    if (bias) {
        param_tensors["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_channels);
    }
}

ggml_tensor * Conv2d::forward(ggml_context * ctx, ggml_tensor * x) {
    ggml_tensor * w = param_tensors["weight"];
    ggml_tensor * b = bias ? param_tensors["bias"] : nullptr;
    // The pairs are (height, width) while conv_2d_graph takes the width first, so each pair is
    // passed in reverse.
    return conv_2d_graph(ctx, x, w, b, stride.second, stride.first, padding.second, padding.first,
                         dilation.second, dilation.first);
}

Conv3dnx1x1::Conv3dnx1x1(int64_t in_channels, int64_t out_channels, int64_t kernel_size, int64_t stride,
                         int64_t padding, int64_t dilation, bool bias)
    : in_channels(in_channels), out_channels(out_channels), kernel_size(kernel_size), stride(stride),
      padding(padding), dilation(dilation), bias(bias) {}

void Conv3dnx1x1::init_params(ggml_context * ctx, ggml_type wtype) {
    param_tensors["weight"] = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 1, kernel_size, in_channels, out_channels);
    if (bias) {
        param_tensors["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_channels);
    }
}

ggml_tensor * Conv3dnx1x1::forward(ggml_context * ctx, ggml_tensor * x) {
    ggml_tensor * w = param_tensors["weight"];
    ggml_tensor * b = bias ? param_tensors["bias"] : nullptr;
    // Stride 1, padding 0 and dilation 1 along ne[0] leave that axis unchanged. Along ne[1], a
    // kernel of 3 with padding 1 and stride 1 keeps the length too: L + 2 - 3 + 1 = L.
    return conv_2d_graph(ctx, x, w, b, 1, (int) stride, 0, (int) padding, 1, (int) dilation);
}

LayerNorm::LayerNorm(int64_t normalized_shape, float eps, bool elementwise_affine, bool bias)
    : normalized_shape(normalized_shape), eps(eps), elementwise_affine(elementwise_affine), bias(bias) {}

void LayerNorm::init_params(ggml_context * ctx, ggml_type wtype) {
    if (elementwise_affine) {
        param_tensors["weight"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, normalized_shape);
        if (bias) {
            param_tensors["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, normalized_shape);
        }
    }
}

ggml_tensor * LayerNorm::forward(ggml_context * ctx, ggml_tensor * x) {
    // Returning here avoids the lookups below, where operator[] would add null entries to
    // param_tensors for names that init_params never created.
    if (!elementwise_affine) {
        return ggml_norm(ctx, x, eps);
    }
    ggml_tensor * w = param_tensors["weight"];
    ggml_tensor * b = bias ? param_tensors["bias"] : nullptr;
    return layer_norm_graph(ctx, x, w, b, eps);
}

GroupNorm::GroupNorm(int64_t num_groups, int64_t num_channels, float eps, bool affine)
    : num_groups(num_groups), num_channels(num_channels), eps(eps), affine(affine) {}

// Weight and bias are created as a pair and stay F32 whatever wtype is.
void GroupNorm::init_params(ggml_context * ctx, ggml_type wtype) {
    if (affine) {
        param_tensors["weight"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, num_channels);
        param_tensors["bias"]   = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, num_channels);
    }
}

ggml_tensor * GroupNorm::forward(ggml_context * ctx, ggml_tensor * x) {
    if (!affine) {
        return ggml_group_norm(ctx, x, (int) num_groups);
    }
    return group_norm_graph(ctx, x, param_tensors["weight"], param_tensors["bias"], (int) num_groups);
}

} // namespace SD_NS
