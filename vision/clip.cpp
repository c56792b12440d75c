// The vision encoder and projector graph: patch embedding, the CLIP vision
// transformer and the projectors (MLP, MLP-normed, LDP and LDPv2), encoding
// images on the CPU backend, and the sizes of what an image encodes to.

#include "ggml-guard.h"
#include "clip-impl.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace CLIP_NS {

namespace {

// Nodes of the graph outside the blocks, and of one block, with room to
// spare.
constexpr size_t GRAPH_FIXED_NODES     = 128;
// vision_block and the fixed part of the graph must stay below these bounds; raise them when
// adding operations.
constexpr size_t GRAPH_NODES_PER_BLOCK = 64;

// ggml_norm works along the first axis, so the features or channels must be there, and w and b
// hold one value for each. Callers with another layout permute before and after.
ggml_tensor * layer_norm(ggml_context * ctx0, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b, float eps) {
    x = ggml_norm(ctx0, x, eps);
    return ggml_add(ctx0, ggml_mul(ctx0, x, w), b);
}

// In ggml the matrix is the first operand: w [in, out] times x [in, n] gives [out, n], and b is
// repeated over the rows.
ggml_tensor * linear(ggml_context * ctx0, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b) {
    return ggml_add(ctx0, ggml_mul_mat(ctx0, w, x), b);
}

// The name is how batch_encode finds the tensor again to fill it, so the two must agree. The input
// mark tells the allocator that the data comes from outside the graph.
ggml_tensor * new_input(ggml_context * ctx0, ggml_tensor * t, const char * name) {
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// One transformer block on x [D, N + 1, B].
ggml_tensor * vision_block(ggml_context * ctx0, const clip_context & ctx, const clip_layer & l, ggml_tensor * x,
                           int batch_size) {
    const clip_vision_hparams & hp = ctx.hparams;
    const int64_t n_pos  = x->ne[1];
    // Width of one head: 1024 features over 16 heads give 64. The reshapes below need hidden_size
    // to be a multiple of n_head.
    const int64_t d_head = hp.hidden_size / hp.n_head;
    const int64_t n_head = hp.n_head;

    ggml_tensor * cur = layer_norm(ctx0, x, l.ln_1_w, l.ln_1_b, hp.eps);

    ggml_tensor * Q = linear(ctx0, cur, l.q_w, l.q_b);
    // Scaling Q before the product gives the same scores as scaling the product: 1 / sqrt(64) =
    // 0.125 for heads of 64.
    Q = ggml_scale_inplace(ctx0, Q, 1.0f / sqrtf((float) d_head));
    Q = ggml_reshape_4d(ctx0, Q, d_head, n_head, n_pos, batch_size);
    // The head axis moves behind the positions. The permuted view isn't contiguous, so ggml_cont
    // copies it before the reshape that joins heads and images into one batch axis.
    Q = ggml_cont(ctx0, ggml_permute(ctx0, Q, 0, 2, 1, 3));
    Q = ggml_reshape_3d(ctx0, Q, d_head, n_pos, n_head * batch_size);

    ggml_tensor * K = linear(ctx0, cur, l.k_w, l.k_b);
    K = ggml_reshape_4d(ctx0, K, d_head, n_head, n_pos, batch_size);
    K = ggml_cont(ctx0, ggml_permute(ctx0, K, 0, 2, 1, 3));
    K = ggml_reshape_3d(ctx0, K, d_head, n_pos, n_head * batch_size);

    ggml_tensor * V = linear(ctx0, cur, l.v_w, l.v_b);
    V = ggml_reshape_4d(ctx0, V, d_head, n_head, n_pos, batch_size);
    // V is turned the other way from Q and K, with positions first, because ggml_mul_mat sums over
    // the first axis of both operands and the attention weights have the key positions there.
    V = ggml_cont(ctx0, ggml_permute(ctx0, V, 1, 2, 0, 3));
    V = ggml_reshape_3d(ctx0, V, n_pos, d_head, n_head * batch_size);

    // The softmax runs over the key positions for each query. There is no mask, so every row, the
    // class row included, sees all the others.
    ggml_tensor * KQ = ggml_soft_max_inplace(ctx0, ggml_mul_mat(ctx0, K, Q));
    ggml_tensor * KQV = ggml_mul_mat(ctx0, V, KQ);
    KQV = ggml_reshape_4d(ctx0, KQV, d_head, n_pos, n_head, batch_size);
    // Brings the heads of one position side by side again, so that the copy can join them into
    // rows of hidden_size.
    KQV = ggml_permute(ctx0, KQV, 0, 2, 1, 3);
    KQV = ggml_cont_3d(ctx0, KQV, hp.hidden_size, n_pos, batch_size);

    // The block adds back x as it was before the norm. The in-place operations above act on fresh
    // results only, which leaves x intact for this sum.
    ggml_tensor * x2 = ggml_add(ctx0, linear(ctx0, KQV, l.o_w, l.o_b), x);

    cur = layer_norm(ctx0, x2, l.ln_2_w, l.ln_2_b, hp.eps);
    // Here ffn_down comes before the activation and ffn_up after it; the second must return to the
    // width of x2 for the closing sum.
    cur = linear(ctx0, cur, l.ffn_down_w, l.ffn_down_b);
    cur = ctx.use_gelu ? ggml_gelu_inplace(ctx0, cur) : ggml_gelu_quick_inplace(ctx0, cur);
    cur = linear(ctx0, cur, l.ffn_up_w, l.ffn_up_b);
    return ggml_add(ctx0, x2, cur);
}

// The rows [C, N] of the LDP kinds' first MLP as a [24, 24, C, 1] grid.
ggml_tensor * ldp_grid(ggml_context * ctx0, const clip_context & ctx, ggml_tensor * rows) {
    ggml_tensor * t = linear(ctx0, rows, ctx.mm_model_mlp_a_w, ctx.mm_model_mlp_a_b);
    t = ggml_gelu(ctx0, t);
    t = linear(ctx0, t, ctx.mm_model_mlp_b_w, ctx.mm_model_mlp_b_b);
    // Channels move last so that each one becomes a plane of the grid. The reshape needs exactly
    // 24 * 24 = 576 rows, as a 336 pixel image with patches of 14 gives.
    t = ggml_cont(ctx0, ggml_permute(ctx0, t, 1, 0, 2, 3));
    return ggml_reshape_4d(ctx0, t, CLIP_LDP_GRID, CLIP_LDP_GRID, t->ne[1], 1);
}

// A mobile block on the grid g [W, H, C, 1]; the first block adds its input
// back and keeps the grid, the second halves it and gives rows [C, W * H].
ggml_tensor * mobile_block(ggml_context * ctx0, const clip_mobile_block & mb, ggml_tensor * g, int stride,
                           bool residual, float eps) {
    // Each channel is filtered on its own, with padding 1. For a 3 x 3 kernel, stride 1 keeps 24 x
    // 24 and stride 2 gives 12 x 12.
    ggml_tensor * cur = ggml_conv_depthwise_2d(ctx0, mb.dw_w, g, stride, stride, 1, 1, 1, 1);
    cur = ggml_cont(ctx0, ggml_permute(ctx0, cur, 1, 2, 0, 3)); // [C, W, H, 1]
    cur = layer_norm(ctx0, cur, mb.dw_ln_w, mb.dw_ln_b, eps);
    cur = ggml_cont(ctx0, ggml_permute(ctx0, cur, 2, 0, 1, 3)); // [W, H, C, 1]
    ggml_tensor * hw = ggml_hardswish(ctx0, cur);

    // squeeze and excitation: one weight per channel
    ggml_tensor * se = ggml_pool_2d(ctx0, hw, GGML_OP_POOL_AVG, (int) hw->ne[0], (int) hw->ne[1], (int) hw->ne[0],
                                    (int) hw->ne[1], 0, 0);
    // The pool covers the whole plane and leaves [1, 1, C, 1]; flattened to [C, 1] it can go
    // through the two linear layers.
    se = ggml_reshape_2d(ctx0, se, se->ne[0] * se->ne[1] * se->ne[2], se->ne[3]);
    se = ggml_relu(ctx0, linear(ctx0, se, mb.fc1_w, mb.fc1_b));
    se = ggml_hardsigmoid(ctx0, linear(ctx0, se, mb.fc2_w, mb.fc2_b));
    // Back to one value per plane, so that the product below repeats each weight over its whole
    // channel.
    se = ggml_reshape_4d(ctx0, se, 1, 1, se->ne[0], se->ne[1]);
    cur = ggml_mul(ctx0, hw, se);

    const int64_t w = cur->ne[0];
    const int64_t h = cur->ne[1];
    cur = ggml_reshape_3d(ctx0, cur, w * h, cur->ne[2], cur->ne[3]);
    cur = ggml_cont(ctx0, ggml_permute(ctx0, cur, 1, 0, 2, 3)); // [C, W * H, 1]
    // A 1 x 1 convolution written as a matrix product: with the channels first, every grid place
    // is one row.
    cur = ggml_mul_mat(ctx0, mb.pw_w, cur);
    cur = ggml_reshape_4d(ctx0, cur, cur->ne[0], w, h, cur->ne[2]);
    cur = layer_norm(ctx0, cur, mb.pw_ln_w, mb.pw_ln_b, eps);
    // The last norm left the channels first, so joining W and H already yields the rows a
    // projector returns.
    if (!residual) {
        return ggml_reshape_3d(ctx0, cur, cur->ne[0], cur->ne[1] * cur->ne[2], cur->ne[3]);
    }
    // The sum needs the layout and shape of g, so a residual block must have stride 1 and as many
    // channels out as in.
    cur = ggml_cont(ctx0, ggml_permute(ctx0, cur, 2, 0, 1, 3));
    return ggml_add(ctx0, g, cur);
}

// Takes the patch rows without the class row and gives one output row per patch, or one per four
// patches for the LDP kinds. clip_n_patches has to agree with these shapes.
ggml_tensor * projector(ggml_context * ctx0, const clip_context & ctx, ggml_tensor * rows) {
    const float eps = ctx.hparams.eps;
    switch (ctx.proj_type) {
        case PROJECTOR_MLP: {
            ggml_tensor * cur = linear(ctx0, rows, ctx.mm_0_w, ctx.mm_0_b);
            cur = ggml_gelu(ctx0, cur);
            return linear(ctx0, cur, ctx.mm_2_w, ctx.mm_2_b);
        }
        case PROJECTOR_MLP_NORMED: {
            ggml_tensor * cur = linear(ctx0, rows, ctx.mm_0_w, ctx.mm_0_b);
            cur = layer_norm(ctx0, cur, ctx.mm_1_w, ctx.mm_1_b, eps);
            cur = ggml_gelu(ctx0, cur);
            cur = linear(ctx0, cur, ctx.mm_3_w, ctx.mm_3_b);
            return layer_norm(ctx0, cur, ctx.mm_4_w, ctx.mm_4_b, eps);
        }
        case PROJECTOR_LDP: {
            ggml_tensor * g = ldp_grid(ctx0, ctx, rows);
            g = mobile_block(ctx0, ctx.mb_block_1, g, 1, true, eps);
            return mobile_block(ctx0, ctx.mb_block_2, g, 2, false, eps);
        }
        case PROJECTOR_LDPV2: {
            ggml_tensor * g = ldp_grid(ctx0, ctx, rows);
            ggml_tensor * pooled = ggml_pool_2d(ctx0, g, GGML_OP_POOL_AVG, 2, 2, 2, 2, 0, 0); // [12, 12, C, 1]
            ggml_tensor * cur = ggml_conv_depthwise_2d(ctx0, ctx.mm_model_peg_0_w, pooled, 1, 1, 1, 1, 1, 1);
            cur = ggml_cont(ctx0, ggml_permute(ctx0, cur, 1, 2, 0, 3));
            // The bias holds one value per channel, which is why the grid was permuted to put the
            // channels first.
            cur = ggml_add(ctx0, cur, ctx.mm_model_peg_0_b);
            // The pooled grid is added back and needs the same permutation as the convolved one.
            cur = ggml_add(ctx0, cur, ggml_cont(ctx0, ggml_permute(ctx0, pooled, 1, 2, 0, 3)));
            return ggml_reshape_3d(ctx0, cur, cur->ne[0], cur->ne[1] * cur->ne[2], cur->ne[3]);
        }
        default:
            // the loader accepts no other kind
            CLIP_ASSERT(false);
            return nullptr;
    }
}

} // namespace

// Never below ggml's default. 24 blocks need 128 + 64 * 24 = 1664 nodes and get the default of
// 2048, while 40 blocks get 2688. A negative count is treated as zero.
size_t clip_graph_size(int n_layer) {
    const size_t n = GRAPH_FIXED_NODES + GRAPH_NODES_PER_BLOCK * (size_t) (n_layer > 0 ? n_layer : 0);
    return n > GGML_DEFAULT_GRAPH_SIZE ? n : GGML_DEFAULT_GRAPH_SIZE;
}

// Only describes the computation; no tensor data exists yet. The graph lives in ctx->compute_meta,
// so building another one on the same context overwrites it.
ggml_cgraph * clip_build_vision_graph(clip_context * ctx, const clip_image_f32_batch * imgs) {
    if (!ctx->has_vision_encoder) {
        printf("This gguf file seems to have no vision encoder\n");
        return nullptr;
    }
    const clip_vision_hparams & hp = ctx->hparams;
    const int image_size = hp.image_size;
    const int patch_size = hp.patch_size;
    const int n_patches  = (image_size / patch_size) * (image_size / patch_size);
    // One row more than the patches, for the class row: 336 / 14 = 24 per side gives 576 patches
    // and 577 positions.
    const int n_pos      = n_patches + 1;
    const int hidden     = hp.hidden_size;
    const int batch_size = (int) imgs->n_images;
    if (ctx->has_llava_projector) {
        // With a projector, images go through one at a time; the several parts that
        // clip_image_preprocess may return need a call each.
        CLIP_ASSERT(batch_size == 1);
    }

    const ggml_init_params params = {
        /*.mem_size   =*/ ctx->compute_meta.size(),
        /*.mem_buffer =*/ ctx->compute_meta.data(),
        /*.no_alloc   =*/ true,
    };
    ggml_context * ctx0 = ggml_init(params);
    if (ctx0 == nullptr) {
        fprintf(stderr, "%s: ggml_init() failed\n", __func__);
        return nullptr;
    }
    ggml_cgraph * gf = ggml_new_graph_custom(ctx0, ctx->graph_size, false);

    ggml_tensor * inp_raw =
        new_input(ctx0, ggml_new_tensor_4d(ctx0, GGML_TYPE_F32, image_size, image_size, 3, batch_size), "inp_raw");

    // The stride equals the patch size and there is no padding, so patches don't overlap. The next
    // two lines turn the planes into one row of hidden values per patch.
    ggml_tensor * inp = ggml_conv_2d(ctx0, ctx->patch_embeddings, inp_raw, patch_size, patch_size, 0, 0, 1, 1);
    inp = ggml_reshape_3d(ctx0, inp, n_patches, hidden, batch_size);
    inp = ggml_cont(ctx0, ggml_permute(ctx0, inp, 1, 0, 2, 3));

    // the class row first, then the patch rows of every image
    ggml_tensor * embeddings =
        new_input(ctx0, ggml_new_tensor_3d(ctx0, GGML_TYPE_F32, hidden, n_pos, batch_size), "embeddings");
    // ggml_acc adds into a region of its operand, which places the row only because batch_encode
    // fills "embeddings" with zeros.
    embeddings = ggml_acc(ctx0, embeddings, ctx->class_embedding, embeddings->nb[1], embeddings->nb[2],
                          embeddings->nb[3], 0);
    // The offset is the size of the class row in bytes, so the patches start at row 1: 1024 floats
    // give 4096.
    embeddings = ggml_acc(ctx0, embeddings, inp, embeddings->nb[1], embeddings->nb[2], embeddings->nb[3],
                          ctx->class_embedding->nb[1]);

    ggml_tensor * positions = new_input(ctx0, ggml_new_tensor_1d(ctx0, GGML_TYPE_I32, n_pos), "positions");
    embeddings = ggml_add(ctx0, embeddings, ggml_get_rows(ctx0, ctx->position_embeddings, positions));

    embeddings = ggml_norm(ctx0, embeddings, hp.eps);
    ggml_set_name(embeddings, "pre_ln");
    embeddings = ggml_add(ctx0, ggml_mul(ctx0, embeddings, ctx->pre_ln_w), ctx->pre_ln_b);

    // the file's last block is not run
    for (int il = 0; il < hp.n_layer - 1; ++il) {
        embeddings = vision_block(ctx0, *ctx, ctx->layers[il], embeddings, batch_size);
    }

    // The batch axis is dropped here, which fits the element count for a single image only.
    embeddings = ggml_reshape_2d(ctx0, embeddings, embeddings->ne[0], embeddings->ne[1]);
    ggml_tensor * patches = new_input(ctx0, ggml_new_tensor_1d(ctx0, GGML_TYPE_I32, n_patches), "patches");
    // Picks rows by the indices in "patches", which leave out row 0, the class row.
    embeddings = ggml_get_rows(ctx0, embeddings, patches);

    // The projector's output is the only root expanded, so it ends up as the last node, where
    // batch_encode reads the result.
    ggml_build_forward_expand(gf, projector(ctx0, *ctx, embeddings));
    // Frees the context object but not the caller's buffer that it was given, so gf stays usable.
    ggml_free(ctx0);
    return gf;
}

} // namespace CLIP_NS

using namespace CLIP_NS;

namespace {

// The order is fixed: build the graph, allocate it, fill the four named inputs, compute, then
// read. Inputs have no memory to write to before the allocation.
bool batch_encode(clip_context * ctx, int n_threads, const clip_image_f32_batch * imgs, float * vec, const char * fn) {
    const int image_size = ctx->hparams.image_size;
    const int batch_size = (int) imgs->n_images;

    ggml_cgraph * gf = clip_build_vision_graph(ctx, imgs);
    if (gf == nullptr) {
        return false;
    }
    if (!ggml_gallocr_alloc_graph(ctx->compute_allocator, gf)) {
        fprintf(stderr, "%s: failed to allocate the compute memory\n", fn);
        return false;
    }

    {
        // planar: every red value of an image, then green, then blue
        const size_t plane = (size_t) image_size * image_size;
        std::vector<float> data(3 * plane * batch_size);
        for (int b = 0; b < batch_size; ++b) {
            const clip_image_f32 & img = imgs->images[b];
            const int nx = img.nx;
            const int ny = img.ny;
            CLIP_ASSERT(nx == image_size && ny == image_size);
            CLIP_ASSERT(img.pixels.size() == 3 * plane);
            float * dst = data.data() + 3 * plane * b;
            for (size_t p = 0; p < plane; ++p) {
                for (int c = 0; c < 3; ++c) {
                    // From interleaved to planar. With a plane of 112896 values, the green of
                    // pixel 5 moves from index 16 to 112901.
                    dst[c * plane + p] = img.pixels[3 * p + c];
                }
            }
        }
        ggml_tensor * inp_raw = ggml_graph_get_tensor(gf, "inp_raw");
        ggml_backend_tensor_set(inp_raw, data.data(), 0, ggml_nbytes(inp_raw));
    }
    {
        ggml_tensor * embeddings = ggml_graph_get_tensor(gf, "embeddings");
        // The graph adds the class row and the patch rows onto this tensor, so anything left in
        // the reused compute memory would leak into the result.
        std::vector<uint8_t> zero(ggml_nbytes(embeddings), 0);
        ggml_backend_tensor_set(embeddings, zero.data(), 0, zero.size());
    }
    {
        ggml_tensor * positions = ggml_graph_get_tensor(gf, "positions");
        std::vector<int32_t> ids(positions->ne[0]);
        for (size_t i = 0; i < ids.size(); ++i) {
            ids[i] = (int32_t) i;
        }
        ggml_backend_tensor_set(positions, ids.data(), 0, ggml_nbytes(positions));

        // every row but the class row
        ggml_tensor * patches = ggml_graph_get_tensor(gf, "patches");
        // The same array is used again with 1 to n_pos, but only as many bytes as "patches" holds
        // are copied. For 577 positions, 1 to 576 go in and the last entry stays behind.
        for (size_t i = 0; i < ids.size(); ++i) {
            ids[i] = (int32_t) i + 1;
        }
        ggml_backend_tensor_set(patches, ids.data(), 0, ggml_nbytes(patches));
    }

    if (ggml_backend_is_cpu(ctx->backend)) {
        // The thread count applies to the CPU backend alone; zero or less means one thread.
        ggml_backend_cpu_set_n_threads(ctx->backend, n_threads > 0 ? n_threads : 1);
    }
    const enum ggml_status status = ggml_backend_graph_compute(ctx->backend, gf);
    if (status != GGML_STATUS_SUCCESS) {
        fprintf(stderr, "%s: the encoder graph failed: %s\n", fn, ggml_status_to_string(status));
        return false;
    }
    ggml_tensor * result = gf->nodes[gf->n_nodes - 1];
    // Copies the whole output, so vec must have room for clip_embd_nbytes bytes.
    ggml_backend_tensor_get(result, vec, 0, ggml_nbytes(result));
    return true;
}

} // namespace

extern "C" {

bool clip_image_batch_encode(struct clip_context * ctx, int n_threads, const struct clip_image_f32_batch * imgs,
                             float * vec) {
    if (!ctx->has_vision_encoder) {
        printf("This gguf file seems to have no vision encoder\n");
        return false;
    }
    // nothing thrown reaches the caller
    try {
        return batch_encode(ctx, n_threads, imgs, vec, __func__);
    } catch (const std::exception & e) {
        fprintf(stderr, "%s: %s\n", __func__, e.what());
        return false;
    }
}

bool clip_image_encode(struct clip_context * ctx, int n_threads, struct clip_image_f32 * img, float * vec) {
    if (!ctx->has_vision_encoder) {
        printf("This gguf file seems to have no vision encoder\n");
        return false;
    }
    // The batch only points at img, which stays the caller's to free.
    const clip_image_f32_batch imgs = { img, 1 };
    return clip_image_batch_encode(ctx, n_threads, &imgs, vec);
}

// The LDP kinds halve the grid on both sides, so 576 patches become 144 rows.
int clip_n_patches(const struct clip_context * ctx) {
    const clip_vision_hparams & hp = ctx->hparams;
    const int n = (hp.image_size / hp.patch_size) * (hp.image_size / hp.patch_size);
    return ctx->proj_type == PROJECTOR_LDP || ctx->proj_type == PROJECTOR_LDPV2 ? n / 4 : n;
}

int clip_n_mmproj_embd(const struct clip_context * ctx) {
    // Taken outside the lambda, where __func__ would name the lambda's call operator instead of
    // this function.
    const char * const export_name = __func__;
    return ggml_guard(0, ggml_guard_to_stderr(export_name), [&]() -> int {
        switch (ctx->proj_type) {
            case PROJECTOR_MLP:        return (int) ctx->mm_2_b->ne[0];
            case PROJECTOR_MLP_NORMED: return (int) ctx->mm_3_b->ne[0];
            case PROJECTOR_LDP:        return (int) ctx->mb_block_1.pw_ln_b->ne[0];
            case PROJECTOR_LDPV2:      return (int) ctx->mm_model_peg_0_b->ne[0];
            default:
                // a loaded context has no other kind; nothing is thrown at the
                // caller
                fprintf(stderr, "%s: don't support projector with: %s currently\n", export_name,
                        projector_type_name(ctx->proj_type).c_str());
                return 0;
        }
    });
}

// Size of the output for one image, widened before multiplying: 576 rows of 4096 floats take
// 9437184 bytes.
size_t clip_embd_nbytes(const struct clip_context * ctx) {
    return (size_t) clip_n_patches(ctx) * (size_t) clip_n_mmproj_embd(ctx) * sizeof(float);
}

} // extern "C"
