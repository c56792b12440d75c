// The element type of every quantized weight: the default of the file type,
// raised or lowered by the weight's role, its layer and the model's shape;
// the mixed file types (Small, Medium, Large, the i-quant mixes) exist only
// through these rules. The steps run in a fixed order and the first that
// applies decides.

#include "llama-quantize.h"

#include "llama-ftype.h"

#include <cstdio>
#include <stdexcept>

namespace LLAMA_NS {

namespace {

// Number of values in one super-block; a row can be stored in such a type when its length is a
// multiple of this.
constexpr int QK_K = 256;

// Plain substring search, so "ffn_down" also matches a name containing "ffn_down_exps", while a
// part ending in ".weight" leaves out the bias of the same role.
bool contains(const std::string & name, const char * part) {
    return name.find(part) != std::string::npos;
}

// GGML_TYPE_COUNT, one past the last type, marks an override as not given; negative values count
// as not given too.
bool is_type_set(ggml_type type) {
    return type >= 0 && type < GGML_TYPE_COUNT;
}

// Folds the comparisons with ||, so it is true as soon as one listed file type matches.
template <typename... T> bool one_of(llama_ftype ftype, T... values) {
    return ((ftype == values) || ...);
}

// Layers that get more bits: the first and last eighth, and every third in
// between.
bool use_more_bits(int i_layer, int n_layer) {
    // With 32 layers this picks 0 to 3, 28 to 31, and 6, 9, 12 and so on up to 27, which is 16 in
    // total. The divisions are integer: with 4 layers the first part is empty, and layers 2 and 3
    // are picked.
    return i_layer < n_layer / 8 || i_layer >= 7 * n_layer / 8 || (i_layer - n_layer / 8) % 3 == 2;
}

// The storage types built on 256-value super-blocks (Q8_K only ever holds
// products' operands).
bool needs_super_blocks(ggml_type type) {
    // Q8_K has the same block size and would pass the first two tests, so it is ruled out by name.
    return ggml_is_quantized(type) && ggml_blck_size(type) == QK_K && type != GGML_TYPE_Q8_K;
}

// Step 5: a super-block type whose rows do not fit takes its fallback.
ggml_type check_row_length(llama_quantize_state & qs, ggml_type type, const struct ggml_tensor * tensor) {
    // Types with other block sizes pass through untouched and are not counted in either statistic.
    if (!needs_super_blocks(type)) {
        return type;
    }
    // ne[0] is the row length. 4096 is 16 super-blocks and passes; 4544 leaves a remainder of 192
    // and needs the fallback.
    if (tensor->ne[0] % QK_K == 0) {
        ++qs.n_k_quantized;
        return type;
    }
    llama_log_warn("\n\n%s : tensor cols %d x %d are not divisible by %d, required for %s", "llama_tensor_get_type",
                   (int) tensor->ne[0], (int) tensor->ne[1], QK_K, ggml_type_name(type));
    // The type passed needs_super_blocks above, so the lookup yields a real type here and not
    // GGML_TYPE_COUNT. The fallbacks use blocks of 32 values, which fit rows such as 4544 (142
    // blocks).
    const ggml_type fallback = llama_quantize_fallback_type(type);
    llama_log_warn(" - using fallback quantization %s\n", ggml_type_name(fallback));
    ++qs.n_fallback;
    return fallback;
}

} // namespace

// Maps a super-block type to one with smaller blocks, chosen with at least as many bits so that
// quality does not drop: Q4_K becomes Q5_0, for example. Super-block types without their own case
// share IQ4_NL. GGML_TYPE_COUNT means that the type needs no fallback, and callers must not use it
// as a storage type.
ggml_type llama_quantize_fallback_type(ggml_type type) {
    switch (type) {
        case GGML_TYPE_Q4_K: return GGML_TYPE_Q5_0;
        case GGML_TYPE_Q5_K: return GGML_TYPE_Q5_1;
        case GGML_TYPE_Q6_K: return GGML_TYPE_Q8_0;
        default: return needs_super_blocks(type) ? GGML_TYPE_IQ4_NL : GGML_TYPE_COUNT;
    }
}

// Gives the type that the rules below start from. Throws both for a file type without a table row
// and for a row that names no single element type.
ggml_type llama_ftype_default_type(llama_ftype ftype) {
    const llama_ftype_info * row = llama_ftype_find(ftype);
    if (row == nullptr || row->type == GGML_TYPE_COUNT) {
        throw std::runtime_error(llama_format_string("invalid output file type %d\n", (int) ftype));
    }
    return row->type;
}

// Returns the layer of a tensor and the layer count to compare it with. With at most one expert
// the running counter serves as the layer. With more, the counter may not follow the layers, so
// the number is read from the name: "blk.5.ffn_down.3.weight" gives 5 whatever the counter says.
std::pair<int, int> tensor_layer_index(int n_expert, int counter, int n_layer, const std::string & name) {
    if (n_expert <= 1) {
        return {counter, n_layer};
    }
    int i_layer = 0;
    // sscanf returns the number of converted fields, so anything but 1 means that no layer number
    // follows "blk." at the start of the name.
    if (sscanf(name.c_str(), "blk.%d.", &i_layer) != 1) {
        throw std::runtime_error(llama_format_string("Failed to determine layer for tensor %s", name.c_str()));
    }
    // The parsed number comes from the file's tensor names and is checked before it takes part in
    // the layer rules.
    if (i_layer < 0 || i_layer >= n_layer) {
        throw std::runtime_error(llama_format_string("Bad layer %d for tensor %s. Must be in [0, %d)", i_layer,
                                                     name.c_str(), n_layer));
    }
    return {i_layer, n_layer};
}

// Takes the file type's default as new_type and returns the type to store. The counters in qs act
// as layer positions and advance during the call, so call this once per tensor, in layer order,
// with the n_ totals already filled in. A second call for the same tensor would shift the choice
// for later layers.
ggml_type llama_tensor_get_type(llama_quantize_state & qs, ggml_type new_type, const struct ggml_tensor * tensor,
                                llama_ftype ftype) {
    const std::string name = ggml_get_name(tensor);
    const llm_arch arch    = qs.model.arch;
    const LLM_TN tn(arch);

    const llama_hparams & hp = qs.model.hparams;
    const bool falcon        = arch == LLM_ARCH_FALCON;
    // True when at least four query heads share a key/value head, as with 32 heads over 8. The
    // value matrix is then that much smaller, so extra bits for it cost little file size.
    const bool gqa4          = hp.n_gqa() >= 4;
    const bool is_70b        = qs.model.type == MODEL_70B;
    const int n_expert       = (int) hp.n_expert;
    // Turns an expert count of 0 into 1 for the layer lookup; the rules below still test the raw
    // n_expert.
    const int n_expert_layer = n_expert > 1 ? n_expert : 1;

    const ggml_type output_type = qs.params->output_tensor_type;
    const ggml_type embd_type   = qs.params->token_embedding_type;

    // Step 1: the output head (the token embedding when it serves as one).
    if (name == tn(LLM_TENSOR_OUTPUT, "weight") || (!qs.has_output && name == tn(LLM_TENSOR_TOKEN_EMBD, "weight"))) {
        // An override wins over the rules but not over the row check, so it can still end as a
        // fallback type.
        if (is_type_set(output_type)) {
            return check_row_length(qs, output_type, tensor);
        }
        // Returns without going through check_row_length, so a row that does not fit gives no
        // warning here and is not added to n_fallback.
        if (falcon || tensor->ne[0] % QK_K != 0) {
            return GGML_TYPE_Q8_0;
        }
        if (one_of(ftype, LLAMA_FTYPE_MOSTLY_IQ2_XXS, LLAMA_FTYPE_MOSTLY_IQ2_XS, LLAMA_FTYPE_MOSTLY_IQ3_XXS,
                   LLAMA_FTYPE_MOSTLY_IQ1_S, LLAMA_FTYPE_MOSTLY_IQ2_S, LLAMA_FTYPE_MOSTLY_IQ2_M,
                   LLAMA_FTYPE_MOSTLY_IQ1_M)) {
            // The row length was tested just above, so the type can be returned directly; the
            // counter is raised here because check_row_length is skipped.
            ++qs.n_k_quantized;
            return GGML_TYPE_Q5_K;
        }
        // The head keeps more precision than the other weights: a Q4_K default still gives Q6_K.
        if (new_type != GGML_TYPE_Q8_0) {
            ++qs.n_k_quantized;
            return GGML_TYPE_Q6_K;
        }
        return GGML_TYPE_Q8_0;
    }

    // Step 2: the token embedding.
    if (name == "token_embd.weight") {
        // Where the embedding also serves as the head, step 1 has already returned, so this
        // override has no effect on it.
        if (is_type_set(embd_type)) {
            new_type = embd_type;
        } else if (one_of(ftype, LLAMA_FTYPE_MOSTLY_IQ2_XXS, LLAMA_FTYPE_MOSTLY_IQ2_XS, LLAMA_FTYPE_MOSTLY_IQ1_S,
                          LLAMA_FTYPE_MOSTLY_IQ1_M)) {
            new_type = GGML_TYPE_Q2_K;
        } else if (one_of(ftype, LLAMA_FTYPE_MOSTLY_IQ3_XXS, LLAMA_FTYPE_MOSTLY_IQ2_S, LLAMA_FTYPE_MOSTLY_IQ2_M)) {
            new_type = GGML_TYPE_IQ3_S;
        }
        return check_row_length(qs, new_type, tensor);
    }

    // Step 3: the very-low-bit file types.
    if (one_of(ftype, LLAMA_FTYPE_MOSTLY_IQ2_XXS, LLAMA_FTYPE_MOSTLY_IQ2_XS, LLAMA_FTYPE_MOSTLY_IQ1_S,
               LLAMA_FTYPE_MOSTLY_IQ2_S, LLAMA_FTYPE_MOSTLY_IQ2_M, LLAMA_FTYPE_MOSTLY_IQ1_M)) {
        // Splits the group: these two file types get IQ3_S in places where the smaller ones get
        // Q2_K.
        const bool iq2_s_m = one_of(ftype, LLAMA_FTYPE_MOSTLY_IQ2_S, LLAMA_FTYPE_MOSTLY_IQ2_M);
        if (contains(name, "attn_v.weight")) {
            if (gqa4 || n_expert >= 4) {
                new_type = GGML_TYPE_Q4_K;
            } else {
                new_type = iq2_s_m ? GGML_TYPE_IQ3_S : GGML_TYPE_Q2_K;
            }
            // Advanced although this step does not read it, which keeps the count of value weights
            // seen so far correct.
            ++qs.i_attention_wv;
        } else if (contains(name, "attn_k.weight") && n_expert == 8) {
            new_type = GGML_TYPE_Q4_K;
        } else if (contains(name, "ffn_down")) {
            // the plain counter: the name is not parsed here
            if (qs.i_ffn_down < qs.n_ffn_down / 8) {
                // With 32 ffn_down tensors this covers the first 4; the later ones keep the
                // default.
                new_type = iq2_s_m ? GGML_TYPE_IQ3_S : GGML_TYPE_Q2_K;
            }
            ++qs.i_ffn_down;
        } else if (contains(name, "attn_output.weight")) {
            // Without 8 experts, IQ2_XXS and IQ2_XS match none of these branches and keep the
            // default.
            if (n_expert == 8) {
                new_type = GGML_TYPE_Q5_K;
            } else if (one_of(ftype, LLAMA_FTYPE_MOSTLY_IQ1_M, LLAMA_FTYPE_MOSTLY_IQ1_S)) {
                new_type = GGML_TYPE_IQ2_XXS;
            } else if (iq2_s_m) {
                new_type = GGML_TYPE_IQ3_S;
            }
        }
        // Query, ffn_up and other roles not named above arrive here with the default type
        // unchanged.
        return check_row_length(qs, new_type, tensor);
    }

    // Step 4: every other file type, by role.
    if (contains(name, "attn_v.weight")) {
        if (ftype == LLAMA_FTYPE_MOSTLY_Q2_K) {
            new_type = gqa4 ? GGML_TYPE_Q4_K : GGML_TYPE_Q3_K;
        } else if (one_of(ftype, LLAMA_FTYPE_MOSTLY_Q2_K_S, LLAMA_FTYPE_MOSTLY_IQ3_XS, LLAMA_FTYPE_MOSTLY_IQ3_S) &&
                   gqa4) {
            new_type = GGML_TYPE_Q4_K;
        } else if (ftype == LLAMA_FTYPE_MOSTLY_IQ3_XXS) {
            // Read from left to right: head sharing decides first, and the smaller IQ3_XXS is used
            // only when an importance matrix is present.
            new_type = gqa4 ? GGML_TYPE_Q4_K : qs.has_imatrix ? GGML_TYPE_IQ3_XXS : GGML_TYPE_IQ3_S;
        } else if (ftype == LLAMA_FTYPE_MOSTLY_Q3_K_M) {
            // The first two value weights get Q5_K, whatever the number of layers.
            new_type = qs.i_attention_wv < 2 ? GGML_TYPE_Q5_K : GGML_TYPE_Q4_K;
        } else if (ftype == LLAMA_FTYPE_MOSTLY_Q3_K_L) {
            new_type = GGML_TYPE_Q5_K;
        } else if (one_of(ftype, LLAMA_FTYPE_MOSTLY_IQ4_NL, LLAMA_FTYPE_MOSTLY_IQ4_XS) && gqa4) {
            new_type = GGML_TYPE_Q5_K;
        } else if (ftype == LLAMA_FTYPE_MOSTLY_IQ3_M) {
            new_type = GGML_TYPE_Q4_K;
        } else if (one_of(ftype, LLAMA_FTYPE_MOSTLY_Q4_K_M, LLAMA_FTYPE_MOSTLY_Q5_K_M) &&
                   use_more_bits(qs.i_attention_wv, qs.n_attention_wv)) {
            new_type = GGML_TYPE_Q6_K;
        } else if (ftype == LLAMA_FTYPE_MOSTLY_Q4_K_S && qs.i_attention_wv < 4) {
            new_type = GGML_TYPE_Q5_K;
        }
        // Has to follow the chain above, because it raises whatever that chain chose: Q3_K_M on
        // this size gives Q5_K for the later layers too, not Q4_K.
        if (is_70b && (new_type == GGML_TYPE_Q3_K || new_type == GGML_TYPE_Q4_K)) {
            new_type = GGML_TYPE_Q5_K;
        }
        // Raised after the rules have read the position and before the early return below, so
        // models with 8 experts are counted as well.
        ++qs.i_attention_wv;
        // Replaces the choice made above. The test is for exactly 8; models with other expert
        // counts keep the result of the chain.
        if (n_expert == 8) {
            return GGML_TYPE_Q8_0;
        }
        return check_row_length(qs, new_type, tensor);
    }

    if (contains(name, "attn_k.weight")) {
        if (n_expert == 8) {
            return GGML_TYPE_Q8_0;
        }
        // The i-quant mixes save bits on keys here and on queries below, in contrast to the raises
        // for values.
        if (ftype == LLAMA_FTYPE_MOSTLY_IQ3_XS) {
            new_type = GGML_TYPE_IQ3_XXS;
        } else if (ftype == LLAMA_FTYPE_MOSTLY_IQ3_XXS) {
            new_type = GGML_TYPE_IQ2_S;
        }
        return check_row_length(qs, new_type, tensor);
    }

    if (contains(name, "attn_q.weight")) {
        if (ftype == LLAMA_FTYPE_MOSTLY_IQ3_XS) {
            new_type = GGML_TYPE_IQ3_XXS;
        } else if (ftype == LLAMA_FTYPE_MOSTLY_IQ3_XXS) {
            new_type = GGML_TYPE_IQ2_S;
        }
        return check_row_length(qs, new_type, tensor);
    }

    if (contains(name, "ffn_down")) {
        // i is the layer and n the count that the fractions below refer to. For 32 layers, n / 8
        // is 4 and n / 16 is 2; with fewer than 8 layers n / 8 is 0 and the rules for the first
        // eighth select nothing.
        const auto [i, n] = tensor_layer_index(n_expert_layer, qs.i_ffn_down, qs.n_ffn_down, name);
        if (ftype == LLAMA_FTYPE_MOSTLY_Q2_K) {
            new_type = GGML_TYPE_Q3_K;
        } else if (ftype == LLAMA_FTYPE_MOSTLY_Q2_K_S) {
            if (i < n / 8) {
                new_type = GGML_TYPE_Q4_K;
            }
        } else if (ftype == LLAMA_FTYPE_MOSTLY_IQ3_XXS && !qs.has_imatrix) {
            new_type = i < n / 8 ? GGML_TYPE_Q4_K : GGML_TYPE_Q3_K;
        } else if (ftype == LLAMA_FTYPE_MOSTLY_Q3_K_M) {
            if (i < n / 16) {
                new_type = GGML_TYPE_Q5_K;
            } else if (falcon) {
                new_type = use_more_bits(i, n) ? GGML_TYPE_Q4_K : GGML_TYPE_Q3_K;
            } else {
                new_type = GGML_TYPE_Q4_K;
            }
        } else if (ftype == LLAMA_FTYPE_MOSTLY_IQ3_M) {
            // With 8 experts the raised set grows from the first eighth to the whole pattern of
            // use_more_bits.
            if (i < n / 8 || (n_expert == 8 && use_more_bits(i, n))) {
                new_type = GGML_TYPE_Q4_K;
            }
        } else if (ftype == LLAMA_FTYPE_MOSTLY_Q3_K_L) {
            new_type = falcon ? GGML_TYPE_Q4_K : GGML_TYPE_Q5_K;
        } else if (ftype == LLAMA_FTYPE_MOSTLY_Q4_K_M) {
            if (falcon) {
                // For 32 layers, 0 and 1 get Q6_K, 2 and 3 get Q5_K together with the rest of the
                // use_more_bits pattern, and the others get Q4_K.
                new_type = i < n / 16 ? GGML_TYPE_Q6_K : use_more_bits(i, n) ? GGML_TYPE_Q5_K : GGML_TYPE_Q4_K;
            } else if (use_more_bits(i, n)) {
                new_type = GGML_TYPE_Q6_K;
            }
        } else if (ftype == LLAMA_FTYPE_MOSTLY_Q5_K_M) {
            if (use_more_bits(i, n)) {
                new_type = GGML_TYPE_Q6_K;
            }
        } else if (one_of(ftype, LLAMA_FTYPE_MOSTLY_IQ4_NL, LLAMA_FTYPE_MOSTLY_IQ4_XS)) {
            // The early layers are raised only when there is no importance matrix to guide the
            // low-bit types.
            if (i < n / 8 && !qs.has_imatrix) {
                new_type = GGML_TYPE_Q5_K;
            }
        } else if (ftype == LLAMA_FTYPE_MOSTLY_Q4_K_S) {
            if (i < n / 8 && !falcon) {
                new_type = GGML_TYPE_Q5_K;
            }
        } else if (one_of(ftype, LLAMA_FTYPE_MOSTLY_Q4_0, LLAMA_FTYPE_MOSTLY_Q5_0)) {
            // The condition is the reverse of the one for IQ4_NL: without an importance matrix
            // Q4_0 and Q5_0 keep their default here.
            if (i < n / 8 && qs.has_imatrix) {
                new_type = ftype == LLAMA_FTYPE_MOSTLY_Q4_0 ? GGML_TYPE_Q4_1 : GGML_TYPE_Q5_1;
            }
        }
        // Raised after i was taken from it, so the first tensor is position 0.
        ++qs.i_ffn_down;
        return check_row_length(qs, new_type, tensor);
    }

    if (contains(name, "attn_output.weight")) {
        // Tested first, so this architecture skips the branches below and keeps the default for
        // file types other than Q3_K_L.
        if (falcon) {
            if (ftype == LLAMA_FTYPE_MOSTLY_Q3_K_L) {
                new_type = GGML_TYPE_Q4_K;
            }
        } else if (n_expert == 8) {
            // With 8 experts the listed file types share one raised type; those not listed, such
            // as Q5_K_M, keep their default.
            if (one_of(ftype, LLAMA_FTYPE_MOSTLY_Q2_K, LLAMA_FTYPE_MOSTLY_Q3_K_S, LLAMA_FTYPE_MOSTLY_Q3_K_M,
                       LLAMA_FTYPE_MOSTLY_Q4_K_S, LLAMA_FTYPE_MOSTLY_Q4_K_M, LLAMA_FTYPE_MOSTLY_IQ3_XS,
                       LLAMA_FTYPE_MOSTLY_IQ3_XXS, LLAMA_FTYPE_MOSTLY_IQ4_NL, LLAMA_FTYPE_MOSTLY_IQ3_S,
                       LLAMA_FTYPE_MOSTLY_IQ3_M, LLAMA_FTYPE_MOSTLY_IQ4_XS)) {
                new_type = GGML_TYPE_Q5_K;
            }
        } else if (ftype == LLAMA_FTYPE_MOSTLY_Q2_K) {
            new_type = GGML_TYPE_Q3_K;
        } else if (one_of(ftype, LLAMA_FTYPE_MOSTLY_Q3_K_M, LLAMA_FTYPE_MOSTLY_IQ3_M)) {
            new_type = GGML_TYPE_Q4_K;
        } else if (ftype == LLAMA_FTYPE_MOSTLY_Q3_K_L) {
            new_type = GGML_TYPE_Q5_K;
        } else if (ftype == LLAMA_FTYPE_MOSTLY_IQ3_XXS) {
            new_type = GGML_TYPE_IQ3_S;
        }
        return check_row_length(qs, new_type, tensor);
    }

    // The fused matrix is not caught by the earlier query test, since "attn_q.weight" does not
    // occur in "attn_qkv.weight".
    if (contains(name, "attn_qkv.weight")) {
        if (one_of(ftype, LLAMA_FTYPE_MOSTLY_Q3_K_M, LLAMA_FTYPE_MOSTLY_Q3_K_L, LLAMA_FTYPE_MOSTLY_IQ3_M)) {
            new_type = GGML_TYPE_Q4_K;
        } else if (ftype == LLAMA_FTYPE_MOSTLY_Q4_K_M) {
            new_type = GGML_TYPE_Q5_K;
        } else if (ftype == LLAMA_FTYPE_MOSTLY_Q5_K_M) {
            new_type = GGML_TYPE_Q6_K;
        }
        return check_row_length(qs, new_type, tensor);
    }

    if (contains(name, "ffn_gate")) {
        const auto [i, n] = tensor_layer_index(n_expert_layer, qs.i_ffn_gate, qs.n_ffn_gate, name);
        // Lowers the middle of the model: with 32 layers, 4 to 27 drop to IQ3_XXS while the first
        // and last four keep the default.
        if (ftype == LLAMA_FTYPE_MOSTLY_IQ3_XS && i >= n / 8 && i < 7 * n / 8) {
            new_type = GGML_TYPE_IQ3_XXS;
        }
        ++qs.i_ffn_gate;
        return check_row_length(qs, new_type, tensor);
    }

    if (contains(name, "ffn_up")) {
        const auto [i, n] = tensor_layer_index(n_expert_layer, qs.i_ffn_up, qs.n_ffn_up, name);
        if (ftype == LLAMA_FTYPE_MOSTLY_IQ3_XS && i >= n / 8 && i < 7 * n / 8) {
            new_type = GGML_TYPE_IQ3_XXS;
        }
        // Each feed-forward role has its own counter, so the order of the roles within a layer
        // does not matter.
        ++qs.i_ffn_up;
        return check_row_length(qs, new_type, tensor);
    }

    // Tensors that match no role keep the file type's default, still subject to the row check.
    return check_row_length(qs, new_type, tensor);
}

} // namespace LLAMA_NS
