#!/usr/bin/env python3
"""Every dynamic symbol the shared library defines must carry one of the
public prefixes; anything else leaked through the hidden-visibility build."""

import subprocess
import sys

PREFIXES = ("ggml_", "gguf_", "llamafile_", "llama_", "rwkv_", "clip_", "llava_", "sd_", "zip_")
# exported names of the runtime that carry no prefix (C++ functions by their
# demangled names)
NAMES = ("printcache", "use_older_tokenizer", "decode_utf8")
# the flat JSON reader of the GPT-family runtimes
NAMES += ("json_parse",)
# the tokenizer of the oldest LLaMA files, on a second-generation context
NAMES += ("legacy_llama_v2_tokenize",)
# the RWKV vocabulary readers and the byte alphabet
NAMES += ("read_rwkv_vocab", "read_rwkv_world_vocab", "special")
# the RWKV runtime's per-thread error state
NAMES += ("global_last_error", "global_print_errors")
# the importance hook of the third-generation tensor library
NAMES += ("g_imatrix_collect_v3",)
# the layout switch of the second-generation tensor library
NAMES += ("quants_unshuffled", "SetQuantsUnshuffled", "GetQuantsUnshuffled")
# the legacy-layout q4_3 converter of the second generation's GPU offload
# (CUDA builds only)
NAMES += ("dequantize_row_q4_3_cuda",)
# exported names of the image stack that carry no prefix (lantern.map lists
# the same)
NAMES += ("convert", "model_version_to_str", "merges_utf8_c_str", "unused_tensors", "open_clip_to_hf_clip_model",
          "open_clip_to_hk_clip_resblock", "vae_decoder_name_map", "suffix_conversion_underline",
          "suffix_conversion_dot", "self_attn_names", "sampling_methods_str", "sample_method_str",
          "schedule_str", "rng_type_to_str", "new_sd_ctx", "free_sd_ctx", "txt2img", "img2img", "img2vid",
          "interpolate", "resize_sd_image_f32_t", "normalize_sd_image_f32_t", "means", "stds", "modes_str",
          "total_img_gens", "new_upscaler_ctx", "upscale", "free_upscaler_ctx", "preprocess_canny")
# the generation service's host interface and exported state
NAMES += ("load_model", "generate", "token_count", "new_token", "get_stream_count", "has_finished",
          "get_pending_output", "abort_generate", "get_last_eval_time", "get_last_process_time",
          "get_last_token_count", "get_last_seed", "get_total_gens", "get_total_img_gens", "get_last_stop_reason",
          "generated_tokens", "generation_finished", "last_eval_time", "last_process_time", "last_token_count",
          "last_seed", "total_gens", "last_stop_reason", "grammar", "parsed_grammar", "executable_path",
          "lora_filename", "lora_base", "mmproj_filename", "platformenv", "deviceenv", "vulkandeviceenv")

out = subprocess.run(["nm", "-D", "--defined-only", sys.argv[1]], capture_output=True, text=True, check=True).stdout
names = [parts[2] for parts in (line.split() for line in out.splitlines()) if len(parts) >= 3]
# a C++ function counts by its demangled name up to its parameter list
mangled = [n for n in names if n.startswith("_Z")]
demangled = subprocess.run(["c++filt"], input="\n".join(mangled), capture_output=True, text=True,
                           check=True).stdout.splitlines() if mangled else []
shown = dict(zip(mangled, (d.split("(")[0] for d in demangled)))
bad = []
count = 0
for name in names:
    count += 1
    plain = shown.get(name, name).replace("[abi:cxx11]", "")
    if not plain.startswith(PREFIXES) and plain not in NAMES:
        bad.append(name if plain == name else "%s (%s)" % (plain, name))
if bad:
    print("symbols exported without a public prefix:")
    for n in bad:
        print("  " + n)
    sys.exit(1)
print("%d exported symbols, all with public prefixes" % count)
