// Tensor-name conversion: the diffusers, OpenCLIP, LoRA, ControlNet and VAE
// dialects of weight files onto the internal names.
#define SD_SOURCE SD_SOURCE_PREFIX "model"
#include "model.h"

#include "util.h"

#include <cstring>
#include <regex>

// These are matched as prefixes, not whole names, so an entry such as "model_ema.diffusion_model"
// drops the whole subtree below it, and a new short entry can swallow tensors that are needed.
// "alphas_cumprod_prev" is spelled in full and leaves plain "alphas_cumprod" alone. The nullptr at
// the end stops the scan and must stay last.
const char * unused_tensors[] = {
    "betas",
    "alphas_cumprod_prev",
    "sqrt_alphas_cumprod",
    "sqrt_one_minus_alphas_cumprod",
    "log_one_minus_alphas_cumprod",
    "sqrt_recip_alphas_cumprod",
    "sqrt_recipm1_alphas_cumprod",
    "posterior_variance",
    "posterior_log_variance_clipped",
    "posterior_mean_coef1",
    "posterior_mean_coef2",
    "cond_stage_model.transformer.text_model.embeddings.position_ids",
    "cond_stage_model.model.logit_scale",
    "cond_stage_model.model.text_projection",
    "conditioner.embedders.0.transformer.text_model.embeddings.position_ids",
    "conditioner.embedders.0.model.logit_scale",
    "conditioner.embedders.1.model.logit_scale",
    "model.diffusion_model.time_embedding.cond_proj.weight",
    "unet.time_embedding.cond_proj.weight",
    "model_ema.decay",
    "model_ema.num_updates",
    "model_ema.diffusion_model",
    "embedding_manager",
    "denoiser.sigmas",
    nullptr,
};

// Keys are compared whole, after convert_open_clip_to_hf_clip has cut off the embedder prefix.
// Values carry no "cond_stage_model." because the same function puts it back.
const std::unordered_map<std::string, std::string> open_clip_to_hf_clip_model = {
    { "model.ln_final.bias", "transformer.text_model.final_layer_norm.bias" },
    { "model.ln_final.weight", "transformer.text_model.final_layer_norm.weight" },
    { "model.positional_embedding", "transformer.text_model.embeddings.position_embedding.weight" },
    { "model.token_embedding.weight", "transformer.text_model.embeddings.token_embedding.weight" },
    { "model.text_projection", "transformer.text_model.text_projection" },
    { "model.visual.class_embedding", "transformer.visual_model.embeddings.class_embedding" },
    { "model.visual.conv1.weight", "transformer.visual_model.embeddings.patch_embedding.weight" },
    { "model.visual.ln_post.bias", "transformer.visual_model.post_layernorm.bias" },
    { "model.visual.ln_post.weight", "transformer.visual_model.post_layernorm.weight" },
    { "model.visual.ln_pre.bias", "transformer.visual_model.pre_layernorm.bias" },
    { "model.visual.ln_pre.weight", "transformer.visual_model.pre_layernorm.weight" },
    { "model.visual.positional_embedding", "transformer.visual_model.embeddings.position_embedding.weight" },
    { "model.visual.proj", "transformer.visual_model.visual_projection" },
};

// Holds what follows the block index in a resblock name. The fused attn.in_proj_weight and
// attn.in_proj_bias are absent on purpose: one such tensor becomes three, which a rename cannot
// express, so preprocess_tensor handles them.
const std::unordered_map<std::string, std::string> open_clip_to_hk_clip_resblock = {
    { "attn.out_proj.bias", "self_attn.out_proj.bias" },
    { "attn.out_proj.weight", "self_attn.out_proj.weight" },
    { "ln_1.bias", "layer_norm1.bias" },
    { "ln_1.weight", "layer_norm1.weight" },
    { "ln_2.bias", "layer_norm2.bias" },
    { "ln_2.weight", "layer_norm2.weight" },
    { "mlp.c_fc.bias", "mlp.fc1.bias" },
    { "mlp.c_fc.weight", "mlp.fc1.weight" },
    { "mlp.c_proj.bias", "mlp.fc2.bias" },
    { "mlp.c_proj.weight", "mlp.fc2.weight" },
};

// Whole names including the .weight or .bias ending, for files that already use the
// first_stage_model prefix but keep diffusers names inside the middle attention block. Names
// starting with "vae" take the pattern route and the suffix tables instead.
const std::unordered_map<std::string, std::string> vae_decoder_name_map = {
    { "first_stage_model.decoder.mid.attn_1.to_k.bias", "first_stage_model.decoder.mid.attn_1.k.bias" },
    { "first_stage_model.decoder.mid.attn_1.to_k.weight", "first_stage_model.decoder.mid.attn_1.k.weight" },
    { "first_stage_model.decoder.mid.attn_1.to_out.0.bias", "first_stage_model.decoder.mid.attn_1.proj_out.bias" },
    { "first_stage_model.decoder.mid.attn_1.to_out.0.weight",
      "first_stage_model.decoder.mid.attn_1.proj_out.weight" },
    { "first_stage_model.decoder.mid.attn_1.to_q.bias", "first_stage_model.decoder.mid.attn_1.q.bias" },
    { "first_stage_model.decoder.mid.attn_1.to_q.weight", "first_stage_model.decoder.mid.attn_1.q.weight" },
    { "first_stage_model.decoder.mid.attn_1.to_v.bias", "first_stage_model.decoder.mid.attn_1.v.bias" },
    { "first_stage_model.decoder.mid.attn_1.to_v.weight", "first_stage_model.decoder.mid.attn_1.v.weight" },
};

// Outer key is the block kind captured by the pattern, inner key the entire remainder after the
// block index. This table serves keys flattened with underscores, so "to_out_0" is one suffix here
// while the dotted table spells it "to_out.0". A mapping added to one table normally needs its
// twin in the other.
const std::unordered_map<std::string, std::unordered_map<std::string, std::string>> suffix_conversion_underline = {
    { "attentions",
      { { "to_k", "k" }, { "to_q", "q" }, { "to_v", "v" }, { "to_out_0", "proj_out" }, { "group_norm", "norm" } } },
    { "resnets",
      { { "conv1", "in_layers_2" },
        { "conv2", "out_layers_3" },
        { "norm1", "in_layers_0" },
        { "norm2", "out_layers_0" },
        { "time_emb_proj", "emb_layers_1" },
        { "conv_shortcut", "skip_connection" } } },
};

const std::unordered_map<std::string, std::unordered_map<std::string, std::string>> suffix_conversion_dot = {
    { "attentions",
      { { "to_k", "k" }, { "to_q", "q" }, { "to_v", "v" }, { "to_out.0", "proj_out" }, { "group_norm", "norm" } } },
    { "resnets",
      { { "conv1", "in_layers.2" },
        { "conv2", "out_layers.3" },
        { "norm1", "in_layers.0" },
        { "norm2", "out_layers.0" },
        { "time_emb_proj", "emb_layers.1" },
        { "conv_shortcut", "skip_connection" } } },
};

// The order is a contract with preprocess_tensor, which indexes by f * 3 + i: the three weights
// first, then the three biases, each in the order q, k, v of the split parts.
const char * self_attn_names[] = {
    "self_attn.q_proj.weight", "self_attn.k_proj.weight", "self_attn.v_proj.weight",
    "self_attn.q_proj.bias",   "self_attn.k_proj.bias",   "self_attn.v_proj.bias",
};

namespace SD_NS {

// The regular-expression engine recurses once per matched character; names
// this long cannot name a tensor anyway (128-byte names), so they are never
// matched.
static const size_t max_pattern_input = 1024;

bool is_unused_tensor(const std::string & name) {
    for (int i = 0; unused_tensors[i] != nullptr; i++) {
        if (starts_with(name, unused_tensors[i])) {
            return true;
        }
    }
    return false;
}

// Swaps the embedder prefix for the internal one, then renames the remainder by whole-name lookup
// or by resblock. For example, "conditioner.embedders.1.model.transformer.resblocks.3.ln_1.weight"
// becomes "cond_stage_model.1.transformer.text_model.encoder.layers.3.layer_norm1.weight". A
// remainder no table knows is kept, but still gets the new prefix.
std::string convert_open_clip_to_hf_clip(const std::string & name) {
    std::string prefix;
    std::string rest;
    // Must be tested before the shorter "conditioner.embedders.0." prefix, which would match too
    // and leave "open_clip." in the remainder, where no lookup would find it. The substr offsets
    // are the prefix lengths (34, 24, 17) and must change together with the strings.
    if (starts_with(name, "conditioner.embedders.0.open_clip.")) {
        prefix = "cond_stage_model.";
        rest   = name.substr(34);
    } else if (starts_with(name, "conditioner.embedders.0.")) {
        prefix = "cond_stage_model.";
        rest   = name.substr(24);
    } else if (starts_with(name, "conditioner.embedders.1.")) {
        prefix = "cond_stage_model.1.";
        rest   = name.substr(24);
    } else if (starts_with(name, "cond_stage_model.")) {
        prefix = "cond_stage_model.";
        rest   = name.substr(17);
    } else {
        return name;
    }

    auto model = open_clip_to_hf_clip_model.find(rest);
    if (model != open_clip_to_hf_clip_model.end()) {
        rest = model->second;
    }

    const std::pair<const char *, const char *> resblocks[] = {
        { "model.transformer.resblocks.", "transformer.text_model.encoder.layers." },
        { "model.visual.transformer.resblocks.", "transformer.visual_model.encoder.layers." },
    };
    // At most one entry takes effect: once a name is rewritten it begins with "transformer.",
    // which neither source prefix matches. The same holds for a name already replaced by the
    // whole-name lookup above.
    for (const auto & rb : resblocks) {
        if (!starts_with(rest, rb.first)) {
            continue;
        }
        const std::string r   = rest.substr(strlen(rb.first));
        const size_t      dot = r.find('.');
        if (dot == std::string::npos) {
            continue;
        }
        const std::string idx    = r.substr(0, dot);
        const std::string suffix = r.substr(dot + 1);
        // The fused projections move to the new layer path but keep their ending, since
        // preprocess_tensor recognises them by it when it splits them into q, k and v.
        if (suffix == "attn.in_proj_weight" || suffix == "attn.in_proj_bias") {
            rest = rb.second + idx + "." + suffix;
        } else {
            auto it = open_clip_to_hk_clip_resblock.find(suffix);
            if (it != open_clip_to_hk_clip_resblock.end()) {
                rest = rb.second + idx + "." + it->second;
            }
        }
    }
    return prefix + rest;
}

std::string convert_vae_decoder_name(const std::string & name) {
    auto it = vae_decoder_name_map.find(name);
    return it != vae_decoder_name_map.end() ? it->second : name;
}

// An unknown kind or suffix comes back unchanged. Deeper parts, such as those inside transformer
// blocks, rely on this to pass through with only their block path rewritten.
static std::string suffix_lookup(
    const std::unordered_map<std::string, std::unordered_map<std::string, std::string>> & table,
    const std::string & kind, const std::string & suffix) {
    auto k = table.find(kind);
    if (k != table.end()) {
        auto s = k->second.find(suffix);
        if (s != k->second.end()) {
            return s->second;
        }
    }
    return suffix;
}

// The pattern with every %c replaced by the separator ('.' stays a wildcard).
static std::string with_sep(const char * pattern, char sep) {
    std::string out;
    for (const char * p = pattern; *p; p++) {
        // Output names are built with this function as well as patterns, so both sides of a rule
        // follow the same separator. A '%' not followed by 'c' is copied as it is.
        if (p[0] == '%' && p[1] == 'c') {
            out += sep;
            p++;
        } else {
            out += *p;
        }
    }
    return out;
}

// The whole key has to match, not just a part of it. The groups in m point into key, so the
// caller's string must outlive their use; do not pass a temporary. The expression is compiled anew
// on each call.
static bool match(const std::string & key, const char * pattern, char sep, std::smatch & m) {
    return std::regex_match(key, m, std::regex(with_sep(pattern, sep)));
}

// A \d+ group as a number; names come from files, so a run of digits too
// long for an int saturates instead of throwing.
static int to_int(const std::string & digits) {
    long long v = 0;
    for (char c : digits) {
        // The cap also keeps the callers' index arithmetic within int: the largest sum, 3 *
        // 100000000 + 100000000 + 1, is still below the int limit.
        v = std::min(v * 10 + (c - '0'), 100000000LL);
    }
    return (int) v;
}

// Tries the patterns from top to bottom and returns on the first match, so specific rules must
// stay above the catch-all ones for "te" and "vae". seq is the separator of both the key and the
// result: '_' for LoRA keys, '.' for ordinary tensor names. Callers cut off the parameter ending
// (".weight") first; the suffix lookups and the sampler patterns ending in "conv" would fail with
// it attached. A key that fits no rule is returned unchanged.
std::string convert_diffusers_name_to_compvis(const std::string & key, char seq) {
    if (key.size() > max_pattern_input) {
        return key;
    }
    const auto & table = seq == '_' ? suffix_conversion_underline : suffix_conversion_dot;
    const std::string s(1, seq);
    auto fmt = [&](const char * pattern) { return with_sep(pattern, seq); };
    std::smatch m;

    if (match(key, "unet%cconv_in(.*)", seq, m)) {
        return fmt("model%cdiffusion_model%cinput_blocks%c0%c0") + m[1].str();
    }
    // With '.' as separator, the second %c becomes a wildcard and so also matches the underscore
    // in "unet.conv_out"; with '_' it matches it literally. Escaping the dot in with_sep would
    // break this rule for dotted names.
    if (match(key, "unet%cconv%cout(.*)", seq, m)) {
        return fmt("model%cdiffusion_model%cout%c2") + m[1].str();
    }
    if (match(key, "unet%cconv_norm_out(.*)", seq, m)) {
        return fmt("model%cdiffusion_model%cout%c0") + m[1].str();
    }
    // Layers numbered from 1 land on even positions: linear_1 gives 0 and linear_2 gives 2.
    if (match(key, "unet%ctime_embedding%clinear_(\\d+)(.*)", seq, m)) {
        return fmt("model%cdiffusion_model%ctime_embed%c") + std::to_string(2 * to_int(m[1]) - 2) + m[2].str();
    }
    // Nested block numbers become one running index, three per down block, with 0 already taken by
    // conv_in. down_blocks.1.attentions.0 gives 3 * 1 + 0 + 1 = 4, so input_blocks.4.1; the last
    // number is 1 for attention and 0 for a resnet.
    if (match(key, "unet%cdown_blocks%c(\\d+)%c(attentions|resnets)%c(\\d+)%c(.+)", seq, m)) {
        const std::string kind = m[2];
        return fmt("model%cdiffusion_model%cinput_blocks%c") + std::to_string(3 * to_int(m[1]) + to_int(m[3]) + 1) +
               s + (kind == "attentions" ? "1" : "0") + s + suffix_lookup(table, kind, m[4]);
    }
    // The middle block is the sequence resnet, attention, resnet: resnets 0 and 1 go to positions
    // 0 and 2, and attention goes to 1 whatever its own index.
    if (match(key, "unet%cmid_block%c(attentions|resnets)%c(\\d+)%c(.+)", seq, m)) {
        const std::string kind = m[1];
        return fmt("model%cdiffusion_model%cmiddle_block%c") +
               (kind == "attentions" ? std::string("1") : std::to_string(2 * to_int(m[2]))) + s +
               suffix_lookup(table, kind, m[3]);
    }
    // Same scheme as the down blocks but without the offset of 1, as no input convolution precedes
    // them here: up_blocks.1.resnets.2 gives output_blocks.5.0.
    if (match(key, "unet%cup_blocks%c(\\d+)%c(attentions|resnets)%c(\\d+)%c(.+)", seq, m)) {
        const std::string kind = m[2];
        return fmt("model%cdiffusion_model%coutput_blocks%c") + std::to_string(3 * to_int(m[1]) + to_int(m[3])) + s +
               (kind == "attentions" ? "1" : "0") + s + suffix_lookup(table, kind, m[4]);
    }
    // The downsampler takes the third index of its group, after the two layers: down_blocks.0
    // gives input_blocks.3.0.op.
    if (match(key, "unet%cdown_blocks%c(\\d+)%cdownsamplers%c0%cconv", seq, m)) {
        return fmt("model%cdiffusion_model%cinput_blocks%c") + std::to_string(3 * to_int(m[1]) + 3) + s + "0" + s +
               "op";
    }
    // The upsampler joins the group's last index instead of getting one of its own, so its
    // position depends on what comes before it. Block 0 uses position 1 (output_blocks.2.1.conv),
    // later blocks position 2, after the resnet and attention (up_blocks.1 gives
    // output_blocks.5.2.conv).
    if (match(key, "unet%cup_blocks%c(\\d+)%cupsamplers%c0%cconv", seq, m)) {
        const int g1 = to_int(m[1]);
        return fmt("model%cdiffusion_model%coutput_blocks%c") + std::to_string(3 * g1 + 2) + s +
               (g1 > 0 ? "2" : "1") + s + "conv";
    }
    if (match(key, "te%ctext_model%cencoder%clayers%c(\\d+)%c(.+)", seq, m)) {
        return fmt("cond_stage_model%ctransformer%ctext_model%cencoder%clayers%c") + m[1].str() + s + m[2].str();
    }
    if (match(key, "te%ctext_model(.*)", seq, m)) {
        return fmt("cond_stage_model%ctransformer%ctext_model") + m[1].str();
    }
    if (match(key, "vae%c(.*)%cconv_norm_out(.*)", seq, m)) {
        return fmt("first_stage_model%c") + m[1].str() + s + "norm_out" + m[2].str();
    }
    // Indexes shift from 0-based to 1-based: resnets.0 becomes mid.block_1 and attentions.0
    // becomes mid.attn_1. Only attention suffixes go through the table; its resnet entries are
    // UNet names, and the VAE keeps conv1, norm1 and the like.
    if (match(key, "vae%c(.*)%cmid_block%c(attentions|resnets)%c(\\d+)%c(.+)", seq, m)) {
        const std::string kind = m[2];
        const bool attn = kind == "attentions";
        return fmt("first_stage_model%c") + m[1].str() + s + "mid" + s + (attn ? "attn" : "block") + "_" +
               std::to_string(to_int(m[3]) + 1) + s + (attn ? suffix_lookup(table, kind, m[4]) : m[4].str());
    }
    // The VAE calls this layer nin_shortcut where the UNet tables say skip_connection, so the
    // shared table cannot be used for it.
    auto shortcut = [](std::string v) { return v == "conv_shortcut" ? std::string("nin_shortcut") : v; };
    // The two schemes count up blocks in opposite directions over four levels: up_blocks.0 becomes
    // up.3 and up_blocks.3 becomes up.0. Down blocks keep their number. The upsampler rule below
    // must use the same mirroring, or a level's parts would be separated.
    if (match(key, "vae%c(.*)%cup_blocks%c(\\d+)%cresnets%c(\\d+)%c(.+)", seq, m)) {
        return fmt("first_stage_model%c") + m[1].str() + s + "up" + s + std::to_string(3 - to_int(m[2])) + s +
               "block" + s + m[3].str() + s + shortcut(m[4]);
    }
    if (match(key, "vae%c(.*)%cdown_blocks%c(\\d+)%cdownsamplers%c0%cconv", seq, m)) {
        return fmt("first_stage_model%c") + m[1].str() + s + "down" + s + std::to_string(to_int(m[2])) + s +
               "downsample" + s + "conv";
    }
    if (match(key, "vae%c(.*)%cdown_blocks%c(\\d+)%cresnets%c(\\d+)%c(.+)", seq, m)) {
        return fmt("first_stage_model%c") + m[1].str() + s + "down" + s + std::to_string(to_int(m[2])) + s +
               "block" + s + m[3].str() + s + shortcut(m[4]);
    }
    if (match(key, "vae%c(.*)%cup_blocks%c(\\d+)%cupsamplers%c0%cconv", seq, m)) {
        return fmt("first_stage_model%c") + m[1].str() + s + "up" + s + std::to_string(3 - to_int(m[2])) + s +
               "upsample" + s + "conv";
    }
    // Catch-all for VAE parts that need just the new prefix. It would match the keys of the rules
    // above too, so it has to come last among them.
    if (match(key, "vae%c(.*)", seq, m)) {
        return fmt("first_stage_model%c") + m[1].str();
    }
    return key;
}

// Picks a dialect by prefix; a name that fits none is returned as it came. The result is not fed
// back in, so each branch has to produce the final internal name by itself.
std::string convert_tensor_name(const std::string & name) {
    if (starts_with(name, "cond_stage_model.") || starts_with(name, "conditioner.embedders.")) {
        return convert_open_clip_to_hf_clip(name);
    }
    if (starts_with(name, "first_stage_model.decoder")) {
        return convert_vae_decoder_name(name);
    }
    if (starts_with(name, "control_model.")) {
        return name.substr(name.find('.') + 1);
    }
    if (starts_with(name, "lora_")) {
        // Splits at the first dot, because the module path before it is flattened with underscores
        // and the rest names the LoRA part.
        // "lora_unet_mid_block_attentions_0_proj_in.lora_down.weight" becomes
        // "lora.model_diffusion_model_middle_block_1_proj_in.lora_down.weight".
        const size_t pos = name.find('.');
        if (pos == std::string::npos) {
            return name;
        }
        const std::string k = convert_diffusers_name_to_compvis(name.substr(5, pos - 5), '_');
        if (k.empty()) {
            return name;
        }
        return "lora." + k + "." + name.substr(pos + 1);
    }
    // These prefixes are loose, and "te" in particular catches unrelated names. That does no harm:
    // a key no pattern matches comes back unchanged and is joined again to the same name.
    if (starts_with(name, "unet") || starts_with(name, "vae") || starts_with(name, "te")) {
        // Splits at the last dot, unlike the LoRA branch, since the module path itself is dotted
        // and just the final weight or bias must come off.
        const size_t pos = name.rfind('.');
        if (pos == std::string::npos) {
            return name;
        }
        const std::string k = convert_diffusers_name_to_compvis(name.substr(0, pos), '.');
        if (k.empty()) {
            return name;
        }
        return k + "." + name.substr(pos + 1);
    }
    return name;
}

// Appends one record to processed, or three for a fused CLIP attention projection. The record is
// taken by value because its shape and name are changed here.
void preprocess_tensor(TensorStorage tensor_storage, std::vector<TensorStorage> & processed) {
    const std::string name = convert_tensor_name(tensor_storage.name);
    // Shape fixes test the converted name, so tensors from diffusers files are caught under the
    // same rule as those already using internal names.
    if (starts_with(name, "model.diffusion_model.") &&
        (ends_with(name, "proj_in.weight") || ends_with(name, "proj_out.weight"))) {
        tensor_storage.widen_to_4d();
    }
    // Applies to the whole attention block of the VAE, in encoder and decoder alike, biases and
    // norm included.
    if (starts_with(name, "first_stage_model.") && name.find("attn_1") != std::string::npos) {
        tensor_storage.widen_to_4d();
    }
    tensor_storage.name = name;

    const bool clip = name.find("cond_stage_model") != std::string::npos;
    const char * fused[] = { "attn.in_proj_weight", "attn.in_proj_bias" };
    for (int f = 0; f < 2; f++) {
        // Limited to text-encoder names; a fused projection elsewhere stays in one piece. For
        // "cond_stage_model.transformer.text_model.encoder.layers.0.attn.in_proj_bias", f is 1 and
        // part 2 takes entry 1 * 3 + 2 = 5, giving the same layer path with
        // "self_attn.v_proj.bias".
        if (clip && ends_with(name, fused[f])) {
            const std::string prefix = name.substr(0, name.find(fused[f]));
            std::vector<TensorStorage> parts = tensor_storage.split_outer(3);
            for (int i = 0; i < 3; i++) {
                parts[i].name = prefix + self_attn_names[f * 3 + i];
                processed.push_back(parts[i]);
            }
            // Leaving here keeps the fused original out of the list, so its data is not registered
            // a second time beside its three parts.
            return;
        }
    }
    processed.push_back(tensor_storage);
}

} // namespace SD_NS
