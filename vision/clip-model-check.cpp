// What a projector file must hold before its encoder graph is built: the
// hyperparameters the graph divides by and sizes with, and every tensor the
// graph uses with the shape and type its operations accept. The file is
// untrusted; a failed check refuses the load with a message that names the
// key or tensor.

#include "clip-impl.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace CLIP_NS {

namespace {

// Stops a load by exception when the encoder graph could not work with a file's numbers or
// tensors. clip_check_hparams looks at the metadata values first, and clip_check_tensors then
// derives the expected shapes from them, so the order counts: the second divides by a patch size
// the first has tested. A tensor goes through check_tensor, which tests presence, shape and type
// in that order, the type by the role the tensor plays. Neither pass changes the context;
// returning at all means success.
[[noreturn]] void refuse(const std::string & message) {
    throw std::runtime_error(message);
}

} // namespace

// Later tests lean on earlier ones: the two sizes are settled first because the grid and pinpoint
// tests divide by image_size or patch_size. fn only prefixes the messages.
void clip_check_hparams(const clip_context & ctx, const char * fn) {
    const clip_vision_hparams & hp = ctx.hparams;
    // Once patch_size is at least 1, the second test keeps image_size positive and the grid at
    // least one patch wide. Sizes 336 and 14 give 24 patches a side; 10 and 14 are refused, as 10
    // / 14 is 0.
    if (hp.patch_size < 1 || hp.image_size < hp.patch_size || hp.image_size > CLIP_IMAGE_MAX_SIDE) {
        refuse(clip_printf_string("%s: clip.vision.image_size %d and clip.vision.patch_size %d: the patch size must "
                                  "be at least 1 and the image size between it and %d\n",
                                  fn, hp.image_size, hp.patch_size, CLIP_IMAGE_MAX_SIDE));
    }
    // n_head is tested before the remainder is taken, so a head count of 0 is refused, not divided
    // by. A width of 1024 with 16 heads gives 64 each; 1000 leaves 8 over and is refused.
    if (hp.n_head < 1 || hp.hidden_size < 1 || hp.hidden_size % hp.n_head != 0) {
        refuse(clip_printf_string("%s: clip.vision.embedding_length %d is no positive multiple of "
                                  "clip.vision.attention.head_count %d\n",
                                  fn, hp.hidden_size, hp.n_head));
    }
    if (hp.n_layer < 1) {
        refuse(clip_printf_string("%s: clip.vision.block_count is 0\n", fn));
    }
    // A NaN compares false with everything and would slip past eps <= 0.0f alone, as would
    // infinity.
    if (!std::isfinite(hp.eps) || hp.eps <= 0.0f) {
        refuse(clip_printf_string("%s: clip.vision.attention.layer_norm_epsilon %g is not a positive number\n", fn,
                                  hp.eps));
    }
    for (int c = 0; c < 3; ++c) {
        if (!std::isfinite(ctx.image_mean[c]) || !std::isfinite(ctx.image_std[c]) || ctx.image_std[c] == 0.0f) {
            refuse(clip_printf_string("%s: clip.vision.image_mean and clip.vision.image_std must be finite, with no "
                                      "zero deviation\n",
                                      fn));
        }
    }

    const bool ldp = ctx.proj_type == PROJECTOR_LDP || ctx.proj_type == PROJECTOR_LDPV2;
    // The quotient is rounded down, just as clip_check_tensors counts patches: with patches of 14,
    // image sizes 336 and 340 both count as 24.
    if (ldp && hp.image_size / hp.patch_size != CLIP_LDP_GRID) {
        refuse(clip_printf_string("%s: the %s projector needs a %d x %d patch grid; clip.vision.image_size %d and "
                                  "clip.vision.patch_size %d give %d\n",
                                  fn, projector_type_name(ctx.proj_type).c_str(), CLIP_LDP_GRID, CLIP_LDP_GRID,
                                  hp.image_size, hp.patch_size, hp.image_size / hp.patch_size));
    }
    // the tile rows are rearranged as patch grids, which these kinds do not
    // give
    if (ldp && std::string(hp.mm_patch_merge_type) == "spatial_unpad") {
        refuse(clip_printf_string("%s: clip.vision.mm_patch_merge_type spatial_unpad is not supported with the %s "
                                  "projector\n",
                                  fn, projector_type_name(ctx.proj_type).c_str()));
    }

    // every grid tile must be an encoder image: whole multiples of the image
    // size, in (width, height) pairs
    int n = 0;
    // The list ends at the first 0 or where the array is full, so the index must be tested before
    // the read. An empty list leaves n at 0 and passes the tests below.
    while (n < CLIP_MAX_PINPOINTS && hp.image_grid_pinpoints[n] != 0) {
        const int32_t v = hp.image_grid_pinpoints[n];
        if (v < 0 || v % hp.image_size != 0 || v > CLIP_IMAGE_MAX_SIDE) {
            refuse(clip_printf_string("%s: clip.vision.image_grid_pinpoints holds %d, which is no multiple of the "
                                      "image size %d up to %d\n",
                                      fn, v, hp.image_size, CLIP_IMAGE_MAX_SIDE));
        }
        n++;
    }
    // With an odd count the pair loop below would read p[1] beyond the last value in use.
    if (n % 2 != 0) {
        refuse(clip_printf_string("%s: clip.vision.image_grid_pinpoints does not hold (width, height) pairs\n", fn));
    }
    for (int i = 0; i < n; i += 2) {
        const int32_t * p = &hp.image_grid_pinpoints[i];
        // Both quotients are exact, since the values are multiples of the image size by now. For
        // size 336 the pair 672, 1008 makes 2 * 3 = 6 tiles.
        if ((p[0] / hp.image_size) * (p[1] / hp.image_size) > CLIP_MAX_GRID_TILES) {
            refuse(clip_printf_string("%s: clip.vision.image_grid_pinpoints holds %d x %d, more than %d tiles of the "
                                      "image size %d\n",
                                      fn, p[0], p[1], CLIP_MAX_GRID_TILES, hp.image_size));
        }
    }
}

namespace {

// What the graph does with a tensor, which role_accepts turns into the types allowed there. The
// same type can suit one role and not another: F32 passes for a vector but not for the kernel.
enum tensor_role {
    ROLE_VECTOR,    // added or multiplied element-wise: F32
    ROLE_KERNEL,    // the patch convolution's kernel: F16, as image-to-columns takes it
    ROLE_TABLE,     // rows read by index: F32, F16 or a type that converts rows to floats
    ROLE_MATRIX,    // the weight of a matrix product: F32, F16 or a type with a dot product
};

// The kernel has to be settled before the F32 shortcut, or an F32 kernel would be let through.
// Types other than F32 are then judged by the conversions and dot products that ggml's type traits
// list.
bool role_accepts(tensor_role role, enum ggml_type type) {
    if (role == ROLE_KERNEL) {
        return type == GGML_TYPE_F16;
    }
    if (type == GGML_TYPE_F32) {
        return true;
    }
    const ggml_type_traits_t traits = ggml_internal_get_type_traits(type);
    switch (role) {
        case ROLE_VECTOR: return false;
        case ROLE_KERNEL: return false;
        // F16 is named on its own because ggml does not count it as quantized, so the second half
        // would refuse it.
        case ROLE_TABLE:  return type == GGML_TYPE_F16 || (traits.is_quantized && traits.to_float != nullptr);
        case ROLE_MATRIX:
            // A matrix product brings the other operand into the weight's vec_dot_type, so floats
            // must be convertible to that type. F16 pairs with itself and passes by the first
            // half; Q4_0 pairs with Q8_0 and passes by the second.
            return traits.vec_dot != nullptr && (traits.vec_dot_type == type ||
                                                 ggml_internal_get_type_traits(traits.vec_dot_type).from_float != nullptr);
    }
    return false;
}

// Presence is tested first because the later steps read through t. The name argument serves only
// the message for a missing tensor; the other messages use the name stored in the tensor. shape
// may list at most GGML_MAX_DIMS sizes, as they are written into ne by position.
void check_tensor(const ggml_tensor * t, const char * name, tensor_role role, std::initializer_list<int64_t> shape,
                  const char * fn) {
    if (t == nullptr) {
        refuse(clip_printf_string("%s: unable to find tensor %s, which the projector's graph uses\n", fn, name));
    }
    // Sizes not listed are expected to be 1, as ggml stores them: { D } is compared as [D, 1, 1,
    // 1], so a [D, 2] tensor is refused as a vector.
    int64_t ne[GGML_MAX_DIMS] = { 1, 1, 1, 1 };
    int i = 0;
    for (int64_t n : shape) {
        ne[i++] = n;
    }
    if (t->ne[0] != ne[0] || t->ne[1] != ne[1] || t->ne[2] != ne[2] || t->ne[3] != ne[3]) {
        refuse(clip_printf_string("%s: tensor %s has shape [%lld, %lld, %lld, %lld], expected [%lld, %lld, %lld, %lld]\n",
                                  fn, t->name, (long long) t->ne[0], (long long) t->ne[1], (long long) t->ne[2],
                                  (long long) t->ne[3], (long long) ne[0], (long long) ne[1], (long long) ne[2],
                                  (long long) ne[3]));
    }
    if (!role_accepts(role, t->type)) {
        refuse(clip_printf_string("%s: tensor %s has type %s, which the encoder cannot use there\n", fn, t->name,
                                  ggml_type_name(t->type)));
    }
}

// A mobile block keeps the width C: the first adds its input back, and the
// projector's row width is read from the first block.
void check_mobile_block(const clip_mobile_block & mb, int block, int64_t C, const char * fn) {
    // Must build the same names as find_mobile_block: block 2, stage 1 and "fc1.weight" give
    // mm.model.mb_block.2.block.1.fc1.weight.
    auto name = [block](int stage, const char * suffix) {
        return clip_printf_string("mm.model.mb_block.%d.block.%d.%s", block, stage, suffix);
    };
    check_tensor(mb.dw_w, name(0, "0.weight").c_str(), ROLE_KERNEL, { 3, 3, 1, C }, fn);
    check_tensor(mb.dw_ln_w, name(0, "1.weight").c_str(), ROLE_VECTOR, { C }, fn);
    check_tensor(mb.dw_ln_b, name(0, "1.bias").c_str(), ROLE_VECTOR, { C }, fn);
    // R has no key and is taken from fc1_w itself, so what it enforces is that fc1_b, fc2_w and
    // fc2_b agree with that matrix. fc1_w is read before check_tensor sees it: find_mobile_block
    // must have filled the block.
    const int64_t R = mb.fc1_w->ne[1];
    check_tensor(mb.fc1_w, name(1, "fc1.weight").c_str(), ROLE_MATRIX, { C, R }, fn);
    check_tensor(mb.fc1_b, name(1, "fc1.bias").c_str(), ROLE_VECTOR, { R }, fn);
    check_tensor(mb.fc2_w, name(1, "fc2.weight").c_str(), ROLE_MATRIX, { R, C }, fn);
    check_tensor(mb.fc2_b, name(1, "fc2.bias").c_str(), ROLE_VECTOR, { C }, fn);
    // Square, so the block's output is C wide again and the next block can be checked with the
    // same C.
    check_tensor(mb.pw_w, name(2, "0.weight").c_str(), ROLE_MATRIX, { C, C }, fn);
    check_tensor(mb.pw_ln_w, name(2, "1.weight").c_str(), ROLE_VECTOR, { C }, fn);
    check_tensor(mb.pw_ln_b, name(2, "1.bias").c_str(), ROLE_VECTOR, { C }, fn);
}

// The LDP kinds' first MLP, from the hidden width D to C channels; gives C.
int64_t check_ldp_mlp(const clip_context & ctx, int64_t D, const char * fn) {
    const int first = ctx.proj_type == PROJECTOR_LDP ? 1 : 0;
    auto name = [](int layer, const char * suffix) { return clip_printf_string("mm.model.mlp.%d.%s", layer, suffix); };
    // C is the output width the first layer happens to have; the second layer is square and keeps
    // it, and the caller holds the rest of the projector to it. The pointer must already be set by
    // find_ldp_mlp.
    const int64_t C = ctx.mm_model_mlp_a_w->ne[1];
    check_tensor(ctx.mm_model_mlp_a_w, name(first, "weight").c_str(), ROLE_MATRIX, { D, C }, fn);
    check_tensor(ctx.mm_model_mlp_a_b, name(first, "bias").c_str(), ROLE_VECTOR, { C }, fn);
    check_tensor(ctx.mm_model_mlp_b_w, name(first + 2, "weight").c_str(), ROLE_MATRIX, { C, C }, fn);
    check_tensor(ctx.mm_model_mlp_b_b, name(first + 2, "bias").c_str(), ROLE_VECTOR, { C }, fn);
    return C;
}

} // namespace

// Needs hyperparameters that passed clip_check_hparams and pointers set by the loader's find
// functions. Shapes list the input width first, as ggml does: { D, F } takes rows of D values and
// gives rows of F.
void clip_check_tensors(const clip_context & ctx, const char * fn) {
    const clip_vision_hparams & hp = ctx.hparams;
    const int64_t S = hp.image_size;
    const int64_t P = hp.patch_size;
    const int64_t D = hp.hidden_size;
    // For S = 336 and P = 14, n is 24 and N is 576, so the position table needs 577 rows, the
    // extra one for the class embedding.
    const int64_t n = S / P;
    const int64_t N = n * n;

    check_tensor(ctx.patch_embeddings, "v.patch_embd.weight", ROLE_KERNEL, { P, P, 3, D }, fn);
    check_tensor(ctx.class_embedding, "v.class_embd", ROLE_VECTOR, { D }, fn);
    check_tensor(ctx.position_embeddings, "v.position_embd.weight", ROLE_TABLE, { D, N + 1 }, fn);
    check_tensor(ctx.pre_ln_w, "v.pre_ln.weight", ROLE_VECTOR, { D }, fn);
    check_tensor(ctx.pre_ln_b, "v.pre_ln.bias", ROLE_VECTOR, { D }, fn);
    // the embeddings are filled through byte strides of 32 bits
    if (D * (N + 1) * (int64_t) sizeof(float) > INT32_MAX) {
        refuse(clip_printf_string("%s: %lld positions of width %lld do not fit the encoder\n", fn,
                                  (long long) (N + 1), (long long) D));
    }

    for (const clip_layer & l : ctx.layers) {
        check_tensor(l.k_w, "attn_k.weight", ROLE_MATRIX, { D, D }, fn);
        check_tensor(l.k_b, "attn_k.bias", ROLE_VECTOR, { D }, fn);
        check_tensor(l.q_w, "attn_q.weight", ROLE_MATRIX, { D, D }, fn);
        check_tensor(l.q_b, "attn_q.bias", ROLE_VECTOR, { D }, fn);
        check_tensor(l.v_w, "attn_v.weight", ROLE_MATRIX, { D, D }, fn);
        check_tensor(l.v_b, "attn_v.bias", ROLE_VECTOR, { D }, fn);
        check_tensor(l.o_w, "attn_out.weight", ROLE_MATRIX, { D, D }, fn);
        check_tensor(l.o_b, "attn_out.bias", ROLE_VECTOR, { D }, fn);
        check_tensor(l.ln_1_w, "ln1.weight", ROLE_VECTOR, { D }, fn);
        check_tensor(l.ln_1_b, "ln1.bias", ROLE_VECTOR, { D }, fn);
        // F comes from the matrix itself, not from n_intermediate. ffn_down_w leads from D to F
        // and ffn_up_w from F back to D.
        const int64_t F = l.ffn_down_w->ne[1];
        check_tensor(l.ffn_down_w, "ffn_down.weight", ROLE_MATRIX, { D, F }, fn);
        check_tensor(l.ffn_down_b, "ffn_down.bias", ROLE_VECTOR, { F }, fn);
        check_tensor(l.ffn_up_w, "ffn_up.weight", ROLE_MATRIX, { F, D }, fn);
        check_tensor(l.ffn_up_b, "ffn_up.bias", ROLE_VECTOR, { D }, fn);
        check_tensor(l.ln_2_w, "ln2.weight", ROLE_VECTOR, { D }, fn);
        check_tensor(l.ln_2_b, "ln2.bias", ROLE_VECTOR, { D }, fn);
    }

    // E0 stays 0 when mm_0_w is null; for the MLP kinds check_tensor then refuses the missing
    // tensor before it compares shapes.
    const int64_t E0 = ctx.mm_0_w != nullptr ? ctx.mm_0_w->ne[1] : 0;
    if (ctx.proj_type == PROJECTOR_MLP || ctx.proj_type == PROJECTOR_MLP_NORMED) {
        check_tensor(ctx.mm_0_w, "mm.0.weight", ROLE_MATRIX, { D, E0 }, fn);
        check_tensor(ctx.mm_0_b, "mm.0.bias", ROLE_VECTOR, { E0 }, fn);
    }
    switch (ctx.proj_type) {
        case PROJECTOR_MLP: {
            // Arguments are evaluated before check_tensor runs, so mm_2_w, which the loader lets
            // be absent, needs its own null test here. The next line can read it without one,
            // because this call does not return for a null.
            check_tensor(ctx.mm_2_w, "mm.2.weight", ROLE_MATRIX, { E0, ctx.mm_2_w ? ctx.mm_2_w->ne[1] : 0 }, fn);
            check_tensor(ctx.mm_2_b, "mm.2.bias", ROLE_VECTOR, { ctx.mm_2_w->ne[1] }, fn);
            break;
        }
        case PROJECTOR_MLP_NORMED: {
            check_tensor(ctx.mm_1_w, "mm.1.weight", ROLE_VECTOR, { E0 }, fn);
            check_tensor(ctx.mm_1_b, "mm.1.bias", ROLE_VECTOR, { E0 }, fn);
            check_tensor(ctx.mm_3_w, "mm.3.weight", ROLE_MATRIX, { E0, ctx.mm_3_w ? ctx.mm_3_w->ne[1] : 0 }, fn);
            const int64_t E = ctx.mm_3_w->ne[1];
            check_tensor(ctx.mm_3_b, "mm.3.bias", ROLE_VECTOR, { E }, fn);
            check_tensor(ctx.mm_4_w, "mm.4.weight", ROLE_VECTOR, { E }, fn);
            check_tensor(ctx.mm_4_b, "mm.4.bias", ROLE_VECTOR, { E }, fn);
            break;
        }
        case PROJECTOR_LDP: {
            const int64_t C = check_ldp_mlp(ctx, D, fn);
            check_mobile_block(ctx.mb_block_1, 1, C, fn);
            check_mobile_block(ctx.mb_block_2, 2, C, fn);
            break;
        }
        case PROJECTOR_LDPV2: {
            const int64_t C = check_ldp_mlp(ctx, D, fn);
            check_tensor(ctx.mm_model_peg_0_w, "mm.model.peg.0.weight", ROLE_KERNEL, { 3, 3, 1, C }, fn);
            check_tensor(ctx.mm_model_peg_0_b, "mm.model.peg.0.bias", ROLE_VECTOR, { C }, fn);
            break;
        }
        default:
            // the loader refuses every other kind before its tensors are read
            CLIP_ASSERT(false);
    }
}

} // namespace CLIP_NS
