// Tensor-name conversion between the file dialects and the internal names.

#include "model.h"

#include <gtest/gtest.h>

using namespace SD_NS;

namespace {

// Each row is a name as a file spells it and the internal name wanted for it. Rows whose two sides
// are equal matter as well: they show that internal names, and names that no rule covers, pass
// through unchanged, so converting twice does no harm to them.
TEST(SdNames, ConvertTensorNameTable) {
    // UNet numbering in the rows: a down block's layer j goes to input block 3 * i + j + 1, so
    // down_blocks.2.resnets.1 is 6 + 1 + 1 = 8, and its downsampler goes to 3 * (i + 1). Up blocks
    // go to 3 * i + j, so up_blocks.3.resnets.2 is 11. The VAE decoder counts its up blocks
    // backwards, 3 - i, while the encoder keeps its order. LoRA names have only the part before
    // the first dot converted, which is why lora_nodot stays as it is.
    const std::pair<const char *, const char *> cases[] = {
        { "unet.time_embedding.linear_1.weight", "model.diffusion_model.time_embed.0.weight" },
        { "unet.time_embedding.linear_2.bias", "model.diffusion_model.time_embed.2.bias" },
        { "unet.conv_in.weight", "model.diffusion_model.input_blocks.0.0.weight" },
        { "unet.conv_out.bias", "model.diffusion_model.out.2.bias" },
        { "unet.conv_norm_out.weight", "model.diffusion_model.out.0.weight" },
        { "unet.down_blocks.1.attentions.0.proj_in.weight", "model.diffusion_model.input_blocks.4.1.proj_in.weight" },
        { "unet.down_blocks.2.resnets.1.conv1.weight", "model.diffusion_model.input_blocks.8.0.in_layers.2.weight" },
        { "unet.down_blocks.0.attentions.1.transformer_blocks.0.attn1.to_q.weight",
          "model.diffusion_model.input_blocks.2.1.transformer_blocks.0.attn1.to_q.weight" },
        { "unet.down_blocks.0.downsamplers.0.conv.weight", "model.diffusion_model.input_blocks.3.0.op.weight" },
        { "unet.mid_block.resnets.1.time_emb_proj.weight", "model.diffusion_model.middle_block.2.emb_layers.1.weight" },
        { "unet.mid_block.attentions.0.norm.bias", "model.diffusion_model.middle_block.1.norm.bias" },
        { "unet.up_blocks.0.upsamplers.0.conv.weight", "model.diffusion_model.output_blocks.2.1.conv.weight" },
        { "unet.up_blocks.1.upsamplers.0.conv.weight", "model.diffusion_model.output_blocks.5.2.conv.weight" },
        { "unet.up_blocks.3.resnets.2.conv_shortcut.weight", "model.diffusion_model.output_blocks.11.0.skip_connection.weight" },
        { "vae.decoder.up_blocks.0.resnets.2.conv_shortcut.weight", "first_stage_model.decoder.up.3.block.2.nin_shortcut.weight" },
        { "vae.decoder.mid_block.attentions.0.to_out.0.weight", "first_stage_model.decoder.mid.attn_1.proj_out.weight" },
        { "vae.decoder.mid_block.resnets.1.norm1.weight", "first_stage_model.decoder.mid.block_2.norm1.weight" },
        { "vae.decoder.conv_norm_out.bias", "first_stage_model.decoder.norm_out.bias" },
        { "vae.decoder.up_blocks.1.upsamplers.0.conv.weight", "first_stage_model.decoder.up.2.upsample.conv.weight" },
        { "vae.encoder.down_blocks.3.resnets.0.norm1.weight", "first_stage_model.encoder.down.3.block.0.norm1.weight" },
        { "vae.encoder.down_blocks.0.downsamplers.0.conv.bias", "first_stage_model.encoder.down.0.downsample.conv.bias" },
        { "vae.post_quant_conv.weight", "first_stage_model.post_quant_conv.weight" },
        { "te.text_model.final_layer_norm.weight", "cond_stage_model.transformer.text_model.final_layer_norm.weight" },
        { "te.text_model.encoder.layers.11.mlp.fc2.weight",
          "cond_stage_model.transformer.text_model.encoder.layers.11.mlp.fc2.weight" },
        { "text_model.embeddings.token_embedding.weight", "text_model.embeddings.token_embedding.weight" },
        { "control_model.time_embed.0.weight", "time_embed.0.weight" },
        { "lora_te_text_model_encoder_layers_0_self_attn_k_proj.lora_down.weight",
          "lora.cond_stage_model_transformer_text_model_encoder_layers_0_self_attn_k_proj.lora_down.weight" },
        { "lora_unet_down_blocks_0_attentions_0_proj_in.lora_up.weight",
          "lora.model_diffusion_model_input_blocks_1_1_proj_in.lora_up.weight" },
        { "lora_unet_foo.alpha", "lora.unet_foo.alpha" },
        { "lora_nodot", "lora_nodot" },
        { "first_stage_model.decoder.mid.attn_1.to_out.0.weight", "first_stage_model.decoder.mid.attn_1.proj_out.weight" },
        { "first_stage_model.decoder.mid.attn_1.to_q.bias", "first_stage_model.decoder.mid.attn_1.q.bias" },
        { "cond_stage_model.model.transformer.resblocks.3.mlp.c_fc.weight",
          "cond_stage_model.transformer.text_model.encoder.layers.3.mlp.fc1.weight" },
        { "conditioner.embedders.1.model.ln_final.weight",
          "cond_stage_model.1.transformer.text_model.final_layer_norm.weight" },
        { "conditioner.embedders.0.open_clip.model.token_embedding.weight",
          "cond_stage_model.transformer.text_model.embeddings.token_embedding.weight" },
        { "conditioner.embedders.0.transformer.text_model.final_layer_norm.bias",
          "cond_stage_model.transformer.text_model.final_layer_norm.bias" },
        { "cond_stage_model.model.visual.transformer.resblocks.0.ln_1.bias",
          "cond_stage_model.transformer.visual_model.encoder.layers.0.layer_norm1.bias" },
        { "cond_stage_model.model.transformer.resblocks.7.attn.in_proj_bias",
          "cond_stage_model.transformer.text_model.encoder.layers.7.attn.in_proj_bias" },
        { "cond_stage_model.transformer.text_model.encoder.layers.0.self_attn.k_proj.weight",
          "cond_stage_model.transformer.text_model.encoder.layers.0.self_attn.k_proj.weight" },
        { "cond_stage_model.model.transformer.resblocks.2", "cond_stage_model.model.transformer.resblocks.2" },
        { "model.diffusion_model.out.2.weight", "model.diffusion_model.out.2.weight" },
    };
    // The source name is printed on a mismatch, as the rows have no other label.
    for (const auto & c : cases) {
        EXPECT_EQ(convert_tensor_name(c.first), c.second) << c.first;
    }
    // The same block arithmetic with '_' as the separator: block 0, attention 0 gives input block
    // 3 * 0 + 0 + 1 = 1, and the attention is sub-layer 1 there. Called directly, the function
    // adds no "lora." in front; that is the work of convert_tensor_name.
    EXPECT_EQ(convert_diffusers_name_to_compvis("unet_down_blocks_0_attentions_0_proj_in", '_'),
              "model_diffusion_model_input_blocks_1_1_proj_in");
    // '.' in a pattern is a wildcard, and digits too long for an int do not
    // stop the process.
    EXPECT_EQ(convert_diffusers_name_to_compvis("unetXconv_in", '.'), "model.diffusion_model.input_blocks.0.0");
    // The expected number shows the bound on the index: 300000001 is 3 * 100000000 + 0 + 1, so the
    // oversized block number counts as 100000000. The product still fits an int.
    EXPECT_EQ(convert_tensor_name("unet.down_blocks.99999999999999999999.resnets.0.conv1.weight"),
              "model.diffusion_model.input_blocks.300000001.0.in_layers.2.weight");
    // No rule matches this name, so it must come back whole. Its length is the point: a matcher
    // that recurses once per character could run out of stack on 100000 of them.
    const std::string long_name = "vae." + std::string(100000, 'x') + ".weight";
    EXPECT_EQ(convert_tensor_name(long_name), long_name);
}

TEST(SdNames, UnusedTensors) {
    // The list is matched by prefix: a name that merely begins with an entry, such as this one,
    // counts as unused too.
    EXPECT_TRUE(is_unused_tensor("betas_extra"));
    EXPECT_TRUE(is_unused_tensor("model_ema.num_updates"));
    EXPECT_TRUE(is_unused_tensor("denoiser.sigmas"));
    // A new entry in the list must not be a prefix of names like these two, or a tensor that is
    // wanted would be dropped.
    EXPECT_FALSE(is_unused_tensor("alphas_cumprod"));
    EXPECT_FALSE(is_unused_tensor("model.diffusion_model.out.2.weight"));
    int n = 0;
    // The list ends with a null pointer, which is what this walk relies on. The count leaves the
    // terminator out.
    while (unused_tensors[n] != nullptr) {
        n++;
    }
    EXPECT_EQ(n, 24);
    // The sizes pin the rename tables, so an entry lost or added by accident is noticed even where
    // no row of the conversion table uses it.
    EXPECT_EQ(open_clip_to_hf_clip_model.size(), 13u);
    EXPECT_EQ(open_clip_to_hk_clip_resblock.size(), 10u);
    EXPECT_EQ(vae_decoder_name_map.size(), 8u);
    // Checks a position, not just membership: index 5 has to be the bias of the v projection.
    EXPECT_STREQ(self_attn_names[5], "self_attn.v_proj.bias");
}

TEST(SdNames, PreprocessWidensAndSplits) {
    // Builds a header record as it would come from a file, with its data at byte 100. That offset
    // comes back in the check of the split below. The number of dimensions is the length of the
    // list.
    auto record = [](const std::string & name, std::vector<int64_t> ne) {
        TensorStorage t(name, GGML_TYPE_F32, ne.data(), (int) ne.size(), 0, 100);
        return t;
    };
    std::vector<TensorStorage> out;
    // Results are appended to out, so the four calls leave four records in call order. The name is
    // converted and the shape widened in one go: the { 512, 512 } linear weight becomes a 1x1
    // convolution kernel, { 1, 1, 512, 512 }. The one-dimensional norm weight keeps its shape.
    preprocess_tensor(record("first_stage_model.decoder.mid.attn_1.to_out.0.weight", { 512, 512 }), out);
    preprocess_tensor(record("first_stage_model.decoder.mid.attn_1.norm.weight", { 512 }), out);
    preprocess_tensor(record("model.diffusion_model.input_blocks.1.1.proj_in.weight", { 1, 1, 320, 320 }), out);
    preprocess_tensor(record("model.diffusion_model.input_blocks.1.1.proj_out.weight", { 320, 320 }), out);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].to_string(), "first_stage_model.decoder.mid.attn_1.proj_out.weight | f32 | 4 [1, 1, 512, 512, 1]");
    EXPECT_EQ(out[1].to_string(), "first_stage_model.decoder.mid.attn_1.norm.weight | f32 | 1 [512, 1, 1, 1, 1]");
    EXPECT_EQ(out[2].n_dims, 4);
    // A record that already has four dimensions must not be widened again; ones put in front a
    // second time would push 320 out of this place.
    EXPECT_EQ(out[2].ne[2], 320);
    EXPECT_EQ(out[3].to_string(), "model.diffusion_model.input_blocks.1.1.proj_out.weight | f32 | 4 [1, 1, 320, 320, 1]");

    out.clear();
    TensorStorage fused = record("cond_stage_model.model.transformer.resblocks.0.attn.in_proj_weight", { 1024, 3072 });
    // The record's type stays F32 while its values take 2 bytes each in the file. The split has to
    // go by the size in the file, not by the type.
    fused.is_bf16 = true;
    preprocess_tensor(fused, out);
    ASSERT_EQ(out.size(), 3u);
    const char * names[] = { "q", "k", "v" };
    for (int i = 0; i < 3; i++) {
        // The fused matrix of 1024 x 3072 yields three of 1024 x 1024 in the order q, k, v. Each
        // gets its own converted name, with attn.in_proj_weight replaced by a separate projection.
        EXPECT_EQ(out[i].name, std::string("cond_stage_model.transformer.text_model.encoder.layers.0.self_attn.") +
                                   names[i] + "_proj.weight");
        EXPECT_EQ(out[i].ne[1], 1024);
        // Thirds of the bytes in the file: BF16 splits at 2-byte values.
        EXPECT_EQ(out[i].offset, 100u + (size_t) i * 1024 * 1024 * 2);
    }
}

} // namespace
