// Architecture names, metadata key templates and per-architecture tensor-name
// templates. All tables are built once at library load and only read after.

#include "llama-arch.h"

#include <vector>
#include <map>
#include <utility>

namespace LLAMA_NS {

namespace {

// Translates between enum values and the strings a model file uses, through constant maps keyed by
// enum. Architecture and rope scaling names can be looked up both ways; the reverse direction is a
// linear scan over the same map, so one table serves both. LLM_KEY fills a metadata template with
// the architecture name, and LLM_TN fetches a tensor template through tensor_template and adds
// block number, expert number and suffix. The tensor name map is computed from two smaller tables
// above it, so it must stay below them. A new architecture needs an entry in the name table and in
// the tensor kind table.
const std::map<llm_arch, const char *> llm_arch_name_map = {
    {LLM_ARCH_LLAMA, "llama"},           {LLM_ARCH_FALCON, "falcon"},       {LLM_ARCH_BAICHUAN, "baichuan"},
    {LLM_ARCH_GROK, "grok"},             {LLM_ARCH_GPT2, "gpt2"},           {LLM_ARCH_GPTJ, "gptj"},
    {LLM_ARCH_GPTNEOX, "gptneox"},       {LLM_ARCH_MPT, "mpt"},             {LLM_ARCH_STARCODER, "starcoder"},
    {LLM_ARCH_PERSIMMON, "persimmon"},   {LLM_ARCH_REFACT, "refact"},       {LLM_ARCH_BERT, "bert"},
    {LLM_ARCH_NOMIC_BERT, "nomic-bert"}, {LLM_ARCH_BLOOM, "bloom"},         {LLM_ARCH_STABLELM, "stablelm"},
    {LLM_ARCH_QWEN, "qwen"},             {LLM_ARCH_QWEN2, "qwen2"},         {LLM_ARCH_QWEN2MOE, "qwen2moe"},
    {LLM_ARCH_PHI2, "phi2"},             {LLM_ARCH_PLAMO, "plamo"},         {LLM_ARCH_CODESHELL, "codeshell"},
    {LLM_ARCH_ORION, "orion"},           {LLM_ARCH_INTERNLM2, "internlm2"}, {LLM_ARCH_MINICPM, "minicpm"},
    {LLM_ARCH_GEMMA, "gemma"},           {LLM_ARCH_STARCODER2, "starcoder2"}, {LLM_ARCH_MAMBA, "mamba"},
    {LLM_ARCH_XVERSE, "xverse"},         {LLM_ARCH_COMMAND_R, "command-r"}, {LLM_ARCH_DBRX, "dbrx"},
    {LLM_ARCH_OLMO, "olmo"},             {LLM_ARCH_UNKNOWN, "(unknown)"},
};

// Keys come in two forms. Those with "%s" belong to one architecture and get its name as prefix,
// so "%s.context_length" becomes "llama.context_length". The general, split and tokenizer keys
// have no placeholder and read the same for each architecture, which lets "general.architecture"
// be built before the architecture is known. A template may hold at most one "%s" and no other
// conversion, because LLM_KEY passes exactly one string argument. Each llm_kv value except
// LLM_KV_COUNT has an entry here; a new value without one makes LLM_KEY throw std::out_of_range.
const std::map<llm_kv, const char *> llm_kv_name_map = {
    {LLM_KV_GENERAL_ARCHITECTURE, "general.architecture"},
    {LLM_KV_GENERAL_QUANTIZATION_VERSION, "general.quantization_version"},
    {LLM_KV_GENERAL_ALIGNMENT, "general.alignment"},
    {LLM_KV_GENERAL_NAME, "general.name"},
    {LLM_KV_GENERAL_AUTHOR, "general.author"},
    {LLM_KV_GENERAL_VERSION, "general.version"},
    {LLM_KV_GENERAL_URL, "general.url"},
    {LLM_KV_GENERAL_DESCRIPTION, "general.description"},
    {LLM_KV_GENERAL_LICENSE, "general.license"},
    {LLM_KV_GENERAL_SOURCE_URL, "general.source.url"},
    {LLM_KV_GENERAL_SOURCE_HF_REPO, "general.source.huggingface.repository"},

    {LLM_KV_VOCAB_SIZE, "%s.vocab_size"},
    {LLM_KV_CONTEXT_LENGTH, "%s.context_length"},
    {LLM_KV_EMBEDDING_LENGTH, "%s.embedding_length"},
    {LLM_KV_BLOCK_COUNT, "%s.block_count"},
    {LLM_KV_FEED_FORWARD_LENGTH, "%s.feed_forward_length"},
    {LLM_KV_USE_PARALLEL_RESIDUAL, "%s.use_parallel_residual"},
    {LLM_KV_TENSOR_DATA_LAYOUT, "%s.tensor_data_layout"},
    {LLM_KV_EXPERT_COUNT, "%s.expert_count"},
    {LLM_KV_EXPERT_USED_COUNT, "%s.expert_used_count"},
    {LLM_KV_POOLING_TYPE, "%s.pooling_type"},
    {LLM_KV_LOGIT_SCALE, "%s.logit_scale"},

    {LLM_KV_ATTENTION_HEAD_COUNT, "%s.attention.head_count"},
    {LLM_KV_ATTENTION_HEAD_COUNT_KV, "%s.attention.head_count_kv"},
    {LLM_KV_ATTENTION_MAX_ALIBI_BIAS, "%s.attention.max_alibi_bias"},
    {LLM_KV_ATTENTION_CLAMP_KQV, "%s.attention.clamp_kqv"},
    {LLM_KV_ATTENTION_KEY_LENGTH, "%s.attention.key_length"},
    {LLM_KV_ATTENTION_VALUE_LENGTH, "%s.attention.value_length"},
    {LLM_KV_ATTENTION_LAYERNORM_EPS, "%s.attention.layer_norm_epsilon"},
    {LLM_KV_ATTENTION_LAYERNORM_RMS_EPS, "%s.attention.layer_norm_rms_epsilon"},
    {LLM_KV_ATTENTION_CAUSAL, "%s.attention.causal"},

    {LLM_KV_ROPE_DIMENSION_COUNT, "%s.rope.dimension_count"},
    {LLM_KV_ROPE_FREQ_BASE, "%s.rope.freq_base"},
    {LLM_KV_ROPE_SCALE_LINEAR, "%s.rope.scale_linear"},
    {LLM_KV_ROPE_SCALING_TYPE, "%s.rope.scaling.type"},
    {LLM_KV_ROPE_SCALING_FACTOR, "%s.rope.scaling.factor"},
    {LLM_KV_ROPE_SCALING_ORIG_CTX_LEN, "%s.rope.scaling.original_context_length"},
    {LLM_KV_ROPE_SCALING_FINETUNED, "%s.rope.scaling.finetuned"},

    {LLM_KV_SPLIT_NO, "split.no"},
    {LLM_KV_SPLIT_COUNT, "split.count"},
    {LLM_KV_SPLIT_TENSORS_COUNT, "split.tensors.count"},

    {LLM_KV_SSM_INNER_SIZE, "%s.ssm.inner_size"},
    {LLM_KV_SSM_CONV_KERNEL, "%s.ssm.conv_kernel"},
    {LLM_KV_SSM_STATE_SIZE, "%s.ssm.state_size"},
    {LLM_KV_SSM_TIME_STEP_RANK, "%s.ssm.time_step_rank"},

    {LLM_KV_TOKENIZER_MODEL, "tokenizer.ggml.model"},
    {LLM_KV_TOKENIZER_LIST, "tokenizer.ggml.tokens"},
    {LLM_KV_TOKENIZER_TOKEN_TYPE, "tokenizer.ggml.token_type"},
    {LLM_KV_TOKENIZER_TOKEN_TYPE_COUNT, "tokenizer.ggml.token_type_count"},
    {LLM_KV_TOKENIZER_SCORES, "tokenizer.ggml.scores"},
    {LLM_KV_TOKENIZER_MERGES, "tokenizer.ggml.merges"},
    {LLM_KV_TOKENIZER_BOS_ID, "tokenizer.ggml.bos_token_id"},
    {LLM_KV_TOKENIZER_EOS_ID, "tokenizer.ggml.eos_token_id"},
    {LLM_KV_TOKENIZER_UNK_ID, "tokenizer.ggml.unknown_token_id"},
    {LLM_KV_TOKENIZER_SEP_ID, "tokenizer.ggml.seperator_token_id"},
    {LLM_KV_TOKENIZER_PAD_ID, "tokenizer.ggml.padding_token_id"},
    {LLM_KV_TOKENIZER_CLS_ID, "tokenizer.ggml.cls_token_id"},
    {LLM_KV_TOKENIZER_MASK_ID, "tokenizer.ggml.mask_token_id"},
    {LLM_KV_TOKENIZER_ADD_BOS, "tokenizer.ggml.add_bos_token"},
    {LLM_KV_TOKENIZER_ADD_EOS, "tokenizer.ggml.add_eos_token"},
    {LLM_KV_TOKENIZER_ADD_PREFIX, "tokenizer.ggml.add_space_prefix"},
    {LLM_KV_TOKENIZER_HF_JSON, "tokenizer.huggingface.json"},
    {LLM_KV_TOKENIZER_RWKV, "tokenizer.rwkv.world"},
    {LLM_KV_TOKENIZER_PREFIX_ID, "tokenizer.ggml.prefix_token_id"},
    {LLM_KV_TOKENIZER_SUFFIX_ID, "tokenizer.ggml.suffix_token_id"},
    {LLM_KV_TOKENIZER_MIDDLE_ID, "tokenizer.ggml.middle_token_id"},
    {LLM_KV_TOKENIZER_EOT_ID, "tokenizer.ggml.eot_token_id"},
};

// One template per tensor kind, the same for every architecture that has it.
const std::map<llm_tensor, const char *> llm_tensor_templates = {
    {LLM_TENSOR_TOKEN_EMBD, "token_embd"},
    {LLM_TENSOR_TOKEN_EMBD_NORM, "token_embd_norm"},
    {LLM_TENSOR_TOKEN_TYPES, "token_types"},
    {LLM_TENSOR_POS_EMBD, "position_embd"},
    {LLM_TENSOR_OUTPUT, "output"},
    {LLM_TENSOR_OUTPUT_NORM, "output_norm"},
    {LLM_TENSOR_ROPE_FREQS, "rope_freqs"},
    {LLM_TENSOR_ATTN_Q, "blk.%d.attn_q"},
    {LLM_TENSOR_ATTN_K, "blk.%d.attn_k"},
    {LLM_TENSOR_ATTN_V, "blk.%d.attn_v"},
    {LLM_TENSOR_ATTN_QKV, "blk.%d.attn_qkv"},
    {LLM_TENSOR_ATTN_OUT, "blk.%d.attn_output"},
    {LLM_TENSOR_ATTN_NORM, "blk.%d.attn_norm"},
    {LLM_TENSOR_ATTN_NORM_2, "blk.%d.attn_norm_2"},
    {LLM_TENSOR_ATTN_OUT_NORM, "blk.%d.attn_output_norm"},
    {LLM_TENSOR_ATTN_ROT_EMBD, "blk.%d.attn_rot_embd"},
    {LLM_TENSOR_FFN_GATE_INP, "blk.%d.ffn_gate_inp"},
    {LLM_TENSOR_FFN_GATE_INP_SHEXP, "blk.%d.ffn_gate_inp_shexp"},
    {LLM_TENSOR_FFN_NORM, "blk.%d.ffn_norm"},
    {LLM_TENSOR_FFN_GATE, "blk.%d.ffn_gate"},
    {LLM_TENSOR_FFN_DOWN, "blk.%d.ffn_down"},
    {LLM_TENSOR_FFN_UP, "blk.%d.ffn_up"},
    {LLM_TENSOR_FFN_ACT, "blk.%d.ffn.act"},
    {LLM_TENSOR_FFN_DOWN_EXP, "blk.%d.ffn_down.%d"},
    {LLM_TENSOR_FFN_GATE_EXP, "blk.%d.ffn_gate.%d"},
    {LLM_TENSOR_FFN_UP_EXP, "blk.%d.ffn_up.%d"},
    {LLM_TENSOR_FFN_DOWN_EXPS, "blk.%d.ffn_down_exps"},
    {LLM_TENSOR_FFN_GATE_EXPS, "blk.%d.ffn_gate_exps"},
    {LLM_TENSOR_FFN_UP_EXPS, "blk.%d.ffn_up_exps"},
    {LLM_TENSOR_FFN_DOWN_SHEXP, "blk.%d.ffn_down_shexp"},
    {LLM_TENSOR_FFN_GATE_SHEXP, "blk.%d.ffn_gate_shexp"},
    {LLM_TENSOR_FFN_UP_SHEXP, "blk.%d.ffn_up_shexp"},
    {LLM_TENSOR_ATTN_Q_NORM, "blk.%d.attn_q_norm"},
    {LLM_TENSOR_ATTN_K_NORM, "blk.%d.attn_k_norm"},
    {LLM_TENSOR_LAYER_OUT_NORM, "blk.%d.layer_output_norm"},
    {LLM_TENSOR_SSM_IN, "blk.%d.ssm_in"},
    {LLM_TENSOR_SSM_CONV1D, "blk.%d.ssm_conv1d"},
    {LLM_TENSOR_SSM_X, "blk.%d.ssm_x"},
    {LLM_TENSOR_SSM_DT, "blk.%d.ssm_dt"},
    {LLM_TENSOR_SSM_A, "blk.%d.ssm_a"},
    {LLM_TENSOR_SSM_D, "blk.%d.ssm_d"},
    {LLM_TENSOR_SSM_OUT, "blk.%d.ssm_out"},
};

using tensor_kinds = std::vector<llm_tensor>;

// The tensor kinds each architecture has; a kind outside its list is named
// "__missing__".
const std::map<llm_arch, tensor_kinds> llm_arch_tensor_kinds = {
    {LLM_ARCH_LLAMA,
     {LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_ROPE_FREQS, LLM_TENSOR_ATTN_Q,
      LLM_TENSOR_ATTN_K, LLM_TENSOR_ATTN_V, LLM_TENSOR_ATTN_OUT, LLM_TENSOR_ATTN_NORM, LLM_TENSOR_ATTN_ROT_EMBD,
      LLM_TENSOR_FFN_GATE_INP, LLM_TENSOR_FFN_NORM, LLM_TENSOR_FFN_GATE, LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP,
      LLM_TENSOR_FFN_DOWN_EXP, LLM_TENSOR_FFN_GATE_EXP, LLM_TENSOR_FFN_UP_EXP, LLM_TENSOR_FFN_DOWN_EXPS,
      LLM_TENSOR_FFN_GATE_EXPS, LLM_TENSOR_FFN_UP_EXPS}},
    {LLM_ARCH_FALCON,
     {LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_ATTN_QKV, LLM_TENSOR_ATTN_OUT,
      LLM_TENSOR_ATTN_NORM, LLM_TENSOR_ATTN_NORM_2, LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP}},
    {LLM_ARCH_BAICHUAN,
     {LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_ROPE_FREQS, LLM_TENSOR_ATTN_Q,
      LLM_TENSOR_ATTN_K, LLM_TENSOR_ATTN_V, LLM_TENSOR_ATTN_OUT, LLM_TENSOR_ATTN_NORM, LLM_TENSOR_ATTN_ROT_EMBD,
      LLM_TENSOR_FFN_NORM, LLM_TENSOR_FFN_GATE, LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP}},
    {LLM_ARCH_GROK,
     {LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_ROPE_FREQS, LLM_TENSOR_ATTN_Q,
      LLM_TENSOR_ATTN_K, LLM_TENSOR_ATTN_V, LLM_TENSOR_ATTN_OUT, LLM_TENSOR_ATTN_NORM, LLM_TENSOR_ATTN_OUT_NORM,
      LLM_TENSOR_ATTN_ROT_EMBD, LLM_TENSOR_FFN_GATE_INP, LLM_TENSOR_FFN_NORM, LLM_TENSOR_FFN_DOWN_EXP,
      LLM_TENSOR_FFN_GATE_EXP, LLM_TENSOR_FFN_UP_EXP, LLM_TENSOR_FFN_DOWN_EXPS, LLM_TENSOR_FFN_GATE_EXPS,
      LLM_TENSOR_FFN_UP_EXPS, LLM_TENSOR_LAYER_OUT_NORM}},
    {LLM_ARCH_GPT2,
     {LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_POS_EMBD, LLM_TENSOR_OUTPUT, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_ATTN_QKV,
      LLM_TENSOR_ATTN_OUT, LLM_TENSOR_ATTN_NORM, LLM_TENSOR_FFN_NORM, LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP}},
    {LLM_ARCH_GPTJ, {LLM_TENSOR_TOKEN_EMBD}},
    {LLM_ARCH_GPTNEOX,
     {LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_ATTN_QKV, LLM_TENSOR_ATTN_OUT,
      LLM_TENSOR_ATTN_NORM, LLM_TENSOR_FFN_NORM, LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP}},
    {LLM_ARCH_MPT,
     {LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_POS_EMBD, LLM_TENSOR_OUTPUT, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_ATTN_QKV,
      LLM_TENSOR_ATTN_OUT, LLM_TENSOR_ATTN_NORM, LLM_TENSOR_FFN_NORM, LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP,
      LLM_TENSOR_FFN_ACT, LLM_TENSOR_ATTN_Q_NORM, LLM_TENSOR_ATTN_K_NORM}},
    {LLM_ARCH_STARCODER,
     {LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_POS_EMBD, LLM_TENSOR_OUTPUT, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_ATTN_QKV,
      LLM_TENSOR_ATTN_OUT, LLM_TENSOR_ATTN_NORM, LLM_TENSOR_FFN_NORM, LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP}},
    {LLM_ARCH_PERSIMMON,
     {LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_ATTN_QKV, LLM_TENSOR_ATTN_OUT,
      LLM_TENSOR_ATTN_NORM, LLM_TENSOR_ATTN_ROT_EMBD, LLM_TENSOR_FFN_NORM, LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP,
      LLM_TENSOR_ATTN_Q_NORM, LLM_TENSOR_ATTN_K_NORM}},
    {LLM_ARCH_REFACT,
     {LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_ATTN_Q, LLM_TENSOR_ATTN_K,
      LLM_TENSOR_ATTN_V, LLM_TENSOR_ATTN_OUT, LLM_TENSOR_ATTN_NORM, LLM_TENSOR_FFN_NORM, LLM_TENSOR_FFN_GATE,
      LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP}},
    {LLM_ARCH_BERT,
     {LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_TOKEN_EMBD_NORM, LLM_TENSOR_TOKEN_TYPES, LLM_TENSOR_POS_EMBD,
      LLM_TENSOR_ATTN_Q, LLM_TENSOR_ATTN_K, LLM_TENSOR_ATTN_V, LLM_TENSOR_ATTN_OUT, LLM_TENSOR_ATTN_OUT_NORM,
      LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP, LLM_TENSOR_LAYER_OUT_NORM}},
    {LLM_ARCH_NOMIC_BERT,
     {LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_TOKEN_EMBD_NORM, LLM_TENSOR_TOKEN_TYPES, LLM_TENSOR_ATTN_QKV,
      LLM_TENSOR_ATTN_OUT, LLM_TENSOR_ATTN_OUT_NORM, LLM_TENSOR_FFN_GATE, LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP,
      LLM_TENSOR_LAYER_OUT_NORM}},
    {LLM_ARCH_BLOOM,
     {LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_TOKEN_EMBD_NORM, LLM_TENSOR_OUTPUT, LLM_TENSOR_OUTPUT_NORM,
      LLM_TENSOR_ATTN_QKV, LLM_TENSOR_ATTN_OUT, LLM_TENSOR_ATTN_NORM, LLM_TENSOR_FFN_NORM, LLM_TENSOR_FFN_DOWN,
      LLM_TENSOR_FFN_UP}},
    {LLM_ARCH_STABLELM,
     {LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_ROPE_FREQS, LLM_TENSOR_ATTN_Q,
      LLM_TENSOR_ATTN_K, LLM_TENSOR_ATTN_V, LLM_TENSOR_ATTN_OUT, LLM_TENSOR_ATTN_NORM, LLM_TENSOR_FFN_NORM,
      LLM_TENSOR_FFN_GATE, LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP, LLM_TENSOR_ATTN_Q_NORM, LLM_TENSOR_ATTN_K_NORM}},
    {LLM_ARCH_QWEN,
     {LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_ROPE_FREQS, LLM_TENSOR_ATTN_QKV,
      LLM_TENSOR_ATTN_OUT, LLM_TENSOR_ATTN_NORM, LLM_TENSOR_FFN_NORM, LLM_TENSOR_FFN_GATE, LLM_TENSOR_FFN_DOWN,
      LLM_TENSOR_FFN_UP}},
    {LLM_ARCH_QWEN2,
     {LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_ATTN_Q, LLM_TENSOR_ATTN_K,
      LLM_TENSOR_ATTN_V, LLM_TENSOR_ATTN_OUT, LLM_TENSOR_ATTN_NORM, LLM_TENSOR_FFN_NORM, LLM_TENSOR_FFN_GATE,
      LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP}},
    {LLM_ARCH_QWEN2MOE,
     {LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_ATTN_Q, LLM_TENSOR_ATTN_K,
      LLM_TENSOR_ATTN_V, LLM_TENSOR_ATTN_OUT, LLM_TENSOR_ATTN_NORM, LLM_TENSOR_FFN_GATE_INP,
      LLM_TENSOR_FFN_GATE_INP_SHEXP, LLM_TENSOR_FFN_NORM, LLM_TENSOR_FFN_DOWN_EXPS, LLM_TENSOR_FFN_GATE_EXPS,
      LLM_TENSOR_FFN_UP_EXPS, LLM_TENSOR_FFN_DOWN_SHEXP, LLM_TENSOR_FFN_GATE_SHEXP, LLM_TENSOR_FFN_UP_SHEXP}},
    {LLM_ARCH_PHI2,
     {LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_ATTN_Q, LLM_TENSOR_ATTN_K,
      LLM_TENSOR_ATTN_V, LLM_TENSOR_ATTN_QKV, LLM_TENSOR_ATTN_OUT, LLM_TENSOR_ATTN_NORM, LLM_TENSOR_FFN_DOWN,
      LLM_TENSOR_FFN_UP}},
    {LLM_ARCH_PLAMO,
     {LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_ROPE_FREQS, LLM_TENSOR_ATTN_Q,
      LLM_TENSOR_ATTN_K, LLM_TENSOR_ATTN_V, LLM_TENSOR_ATTN_OUT, LLM_TENSOR_ATTN_NORM, LLM_TENSOR_ATTN_ROT_EMBD,
      LLM_TENSOR_FFN_GATE, LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP}},
    {LLM_ARCH_CODESHELL,
     {LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_ROPE_FREQS, LLM_TENSOR_ATTN_Q,
      LLM_TENSOR_ATTN_K, LLM_TENSOR_ATTN_V, LLM_TENSOR_ATTN_QKV, LLM_TENSOR_ATTN_OUT, LLM_TENSOR_ATTN_NORM,
      LLM_TENSOR_ATTN_ROT_EMBD, LLM_TENSOR_FFN_NORM, LLM_TENSOR_FFN_GATE, LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP}},
    {LLM_ARCH_ORION,
     {LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_ROPE_FREQS, LLM_TENSOR_ATTN_Q,
      LLM_TENSOR_ATTN_K, LLM_TENSOR_ATTN_V, LLM_TENSOR_ATTN_OUT, LLM_TENSOR_ATTN_NORM, LLM_TENSOR_ATTN_ROT_EMBD,
      LLM_TENSOR_FFN_NORM, LLM_TENSOR_FFN_GATE, LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP}},
    {LLM_ARCH_INTERNLM2,
     {LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_ATTN_Q, LLM_TENSOR_ATTN_K,
      LLM_TENSOR_ATTN_V, LLM_TENSOR_ATTN_OUT, LLM_TENSOR_ATTN_NORM, LLM_TENSOR_FFN_NORM, LLM_TENSOR_FFN_GATE,
      LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP}},
    {LLM_ARCH_MINICPM,
     {LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_ROPE_FREQS, LLM_TENSOR_ATTN_Q,
      LLM_TENSOR_ATTN_K, LLM_TENSOR_ATTN_V, LLM_TENSOR_ATTN_OUT, LLM_TENSOR_ATTN_NORM, LLM_TENSOR_ATTN_ROT_EMBD,
      LLM_TENSOR_FFN_GATE_INP, LLM_TENSOR_FFN_NORM, LLM_TENSOR_FFN_GATE, LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP,
      LLM_TENSOR_FFN_DOWN_EXP, LLM_TENSOR_FFN_GATE_EXP, LLM_TENSOR_FFN_UP_EXP}},
    {LLM_ARCH_GEMMA,
     {LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_ATTN_Q, LLM_TENSOR_ATTN_K, LLM_TENSOR_ATTN_V,
      LLM_TENSOR_ATTN_OUT, LLM_TENSOR_ATTN_NORM, LLM_TENSOR_FFN_NORM, LLM_TENSOR_FFN_GATE, LLM_TENSOR_FFN_DOWN,
      LLM_TENSOR_FFN_UP}},
    {LLM_ARCH_STARCODER2,
     {LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_ROPE_FREQS, LLM_TENSOR_ATTN_Q,
      LLM_TENSOR_ATTN_K, LLM_TENSOR_ATTN_V, LLM_TENSOR_ATTN_OUT, LLM_TENSOR_ATTN_NORM, LLM_TENSOR_ATTN_ROT_EMBD,
      LLM_TENSOR_FFN_NORM, LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP}},
    {LLM_ARCH_MAMBA,
     {LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_ATTN_NORM, LLM_TENSOR_SSM_IN,
      LLM_TENSOR_SSM_CONV1D, LLM_TENSOR_SSM_X, LLM_TENSOR_SSM_DT, LLM_TENSOR_SSM_A, LLM_TENSOR_SSM_D,
      LLM_TENSOR_SSM_OUT}},
    {LLM_ARCH_XVERSE,
     {LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_ROPE_FREQS, LLM_TENSOR_ATTN_Q,
      LLM_TENSOR_ATTN_K, LLM_TENSOR_ATTN_V, LLM_TENSOR_ATTN_OUT, LLM_TENSOR_ATTN_NORM, LLM_TENSOR_ATTN_ROT_EMBD,
      LLM_TENSOR_FFN_NORM, LLM_TENSOR_FFN_GATE, LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP}},
    {LLM_ARCH_COMMAND_R,
     {LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_ATTN_Q, LLM_TENSOR_ATTN_K, LLM_TENSOR_ATTN_V,
      LLM_TENSOR_ATTN_OUT, LLM_TENSOR_ATTN_NORM, LLM_TENSOR_FFN_GATE, LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP,
      LLM_TENSOR_ATTN_Q_NORM, LLM_TENSOR_ATTN_K_NORM}},
    {LLM_ARCH_DBRX,
     {LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_ATTN_QKV, LLM_TENSOR_ATTN_OUT,
      LLM_TENSOR_ATTN_NORM, LLM_TENSOR_ATTN_OUT_NORM, LLM_TENSOR_FFN_GATE_INP, LLM_TENSOR_FFN_DOWN_EXPS,
      LLM_TENSOR_FFN_GATE_EXPS, LLM_TENSOR_FFN_UP_EXPS}},
    {LLM_ARCH_OLMO,
     {LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT, LLM_TENSOR_ATTN_Q, LLM_TENSOR_ATTN_K, LLM_TENSOR_ATTN_V,
      LLM_TENSOR_ATTN_OUT, LLM_TENSOR_FFN_GATE, LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP}},
    {LLM_ARCH_UNKNOWN, {LLM_TENSOR_TOKEN_EMBD}},
};

// Joins the kind list of each architecture with the shared templates. For LLM_ARCH_GPTJ, whose
// list holds only LLM_TENSOR_TOKEN_EMBD, the result is a map with the single entry "token_embd".
// Placeholders such as "%d" are copied as they are and filled in later by LLM_TN. Because the
// templates are shared, a changed template changes the tensor name for all architectures that list
// the kind.
std::map<llm_arch, std::map<llm_tensor, std::string>> build_tensor_name_map() {
    std::map<llm_arch, std::map<llm_tensor, std::string>> out;
    for (const auto & [arch, kinds] : llm_arch_tensor_kinds) {
        // Indexing creates the inner map even for an empty kind list, so a listed architecture is
        // found later and merely lacks its tensors.
        auto & names = out[arch];
        for (llm_tensor kind : kinds) {
            // A kind listed twice just stores the same template again. A kind without a template
            // makes at() throw, and since this runs while a namespace-scope constant is
            // initialized, the exception ends the program at load instead of leaving a gap to be
            // found later.
            names[kind] = llm_tensor_templates.at(kind);
        }
    }
    return out;
}

// Objects at namespace scope are initialized in the order they are defined within a source file.
// This definition therefore has to follow llm_tensor_templates and llm_arch_tensor_kinds; moved
// above them, it would read maps that are not yet constructed. For the same reason, static
// initializers in other source files must not ask for tensor names, as their order relative to
// this one is not fixed.
const std::map<llm_arch, std::map<llm_tensor, std::string>> llm_tensor_name_map = build_tensor_name_map();

// LLAMA_ROPE_SCALING_TYPE_UNSPECIFIED has no entry on purpose of lookup: it is the answer for text
// that matches nothing, and it cannot be turned back into a name.
const std::map<llama_rope_scaling_type, const char *> llama_rope_scaling_type_names = {
    {LLAMA_ROPE_SCALING_TYPE_NONE, "none"},
    {LLAMA_ROPE_SCALING_TYPE_LINEAR, "linear"},
    {LLAMA_ROPE_SCALING_TYPE_YARN, "yarn"},
};

// Grouped by result: no rotary embedding first, then the NORM kind, then the NEOX kind.
// LLM_ARCH_UNKNOWN is the one llm_arch value left out. An architecture added to the enum but not
// here is treated as having no rotary embedding, without any error, so a new one that uses RoPE
// must be entered.
const std::map<llm_arch, enum llama_rope_type> llm_arch_rope_types = {
    {LLM_ARCH_GPT2, LLAMA_ROPE_TYPE_NONE},      {LLM_ARCH_GPTJ, LLAMA_ROPE_TYPE_NONE},
    {LLM_ARCH_GPTNEOX, LLAMA_ROPE_TYPE_NONE},   {LLM_ARCH_MPT, LLAMA_ROPE_TYPE_NONE},
    {LLM_ARCH_REFACT, LLAMA_ROPE_TYPE_NONE},    {LLM_ARCH_BLOOM, LLAMA_ROPE_TYPE_NONE},
    {LLM_ARCH_MAMBA, LLAMA_ROPE_TYPE_NONE},

    {LLM_ARCH_LLAMA, LLAMA_ROPE_TYPE_NORM},     {LLM_ARCH_BAICHUAN, LLAMA_ROPE_TYPE_NORM},
    {LLM_ARCH_STARCODER, LLAMA_ROPE_TYPE_NORM}, {LLM_ARCH_PLAMO, LLAMA_ROPE_TYPE_NORM},
    {LLM_ARCH_CODESHELL, LLAMA_ROPE_TYPE_NORM}, {LLM_ARCH_ORION, LLAMA_ROPE_TYPE_NORM},
    {LLM_ARCH_INTERNLM2, LLAMA_ROPE_TYPE_NORM}, {LLM_ARCH_MINICPM, LLAMA_ROPE_TYPE_NORM},
    {LLM_ARCH_XVERSE, LLAMA_ROPE_TYPE_NORM},    {LLM_ARCH_COMMAND_R, LLAMA_ROPE_TYPE_NORM},
    {LLM_ARCH_OLMO, LLAMA_ROPE_TYPE_NORM},

    {LLM_ARCH_FALCON, LLAMA_ROPE_TYPE_NEOX},    {LLM_ARCH_GROK, LLAMA_ROPE_TYPE_NEOX},
    {LLM_ARCH_PERSIMMON, LLAMA_ROPE_TYPE_NEOX}, {LLM_ARCH_BERT, LLAMA_ROPE_TYPE_NEOX},
    {LLM_ARCH_NOMIC_BERT, LLAMA_ROPE_TYPE_NEOX}, {LLM_ARCH_STABLELM, LLAMA_ROPE_TYPE_NEOX},
    {LLM_ARCH_QWEN, LLAMA_ROPE_TYPE_NEOX},      {LLM_ARCH_QWEN2, LLAMA_ROPE_TYPE_NEOX},
    {LLM_ARCH_QWEN2MOE, LLAMA_ROPE_TYPE_NEOX},  {LLM_ARCH_PHI2, LLAMA_ROPE_TYPE_NEOX},
    {LLM_ARCH_GEMMA, LLAMA_ROPE_TYPE_NEOX},     {LLM_ARCH_STARCODER2, LLAMA_ROPE_TYPE_NEOX},
    {LLM_ARCH_DBRX, LLAMA_ROPE_TYPE_NEOX},
};

} // namespace

// The pointer refers to a string literal, so it stays valid for the whole run and must not be
// freed. LLM_ARCH_UNKNOWN is in the table and gives "(unknown)" instead of throwing.
const char * llm_arch_name(llm_arch arch) {
    return llm_arch_name_map.at(arch);
}

// Walks the name table in enum order. The names are all different, so at most one entry can match
// and the order does not affect the result. "command-r" gives LLM_ARCH_COMMAND_R, while
// "command_r" and "Command-R" match nothing.
llm_arch llm_arch_from_name(const std::string & name) {
    for (const auto & [arch, arch_name] : llm_arch_name_map) {
        // With a std::string on the left this compares characters, not pointers.
        if (name == arch_name) {
            return arch;
        }
    }
    // The text "(unknown)" gives this value as well, through its own table entry, so the result
    // does not tell the two cases apart. A caller has to test for it before relying on the
    // architecture.
    return LLM_ARCH_UNKNOWN;
}

// The same scan as in llm_arch_from_name, over three entries: "yarn" gives
// LLAMA_ROPE_SCALING_TYPE_YARN, while "YaRN" or an empty string falls through to the end.
llama_rope_scaling_type llama_rope_scaling_type_from_string(const std::string & name) {
    for (const auto & [type, type_name] : llama_rope_scaling_type_names) {
        if (name == type_name) {
            return type;
        }
    }
    // This differs from LLAMA_ROPE_SCALING_TYPE_NONE, which is returned only for the explicit text
    // "none", so a caller can tell an unrecognized value from scaling that was switched off.
    return LLAMA_ROPE_SCALING_TYPE_UNSPECIFIED;
}

// Not a full inverse of llama_rope_scaling_type_from_string: the UNSPECIFIED value which that
// function returns for unmatched text throws here, so check for it first. The returned literal
// lives for the whole run.
const char * llama_rope_scaling_type_name(llama_rope_scaling_type type) {
    return llama_rope_scaling_type_names.at(type);
}

enum llama_rope_type llm_arch_rope_type(llm_arch arch) {
    const auto it = llm_arch_rope_types.find(arch);
    // find() is used in place of at() so that an absent architecture yields a value, not an
    // exception. LLM_ARCH_UNKNOWN takes this path.
    return it == llm_arch_rope_types.end() ? LLAMA_ROPE_TYPE_NONE : it->second;
}

// Always passes the architecture name to the formatter. With LLM_ARCH_FALCON, LLM_KV_BLOCK_COUNT
// gives "falcon.block_count". A template without "%s", such as "general.name", leaves the argument
// unused, which printf formatting allows, so no separate case is needed. With LLM_ARCH_UNKNOWN a
// prefixed key comes out as "(unknown).block_count", so prefixed keys are only useful once the
// architecture has been recognized.
std::string LLM_KEY::operator()(llm_kv kv) const {
    return llama_format_string(llm_kv_name_map.at(kv), llm_arch_name_map.at(arch));
}

namespace {

// The template of a kind for an architecture, or null when it lacks the kind.
const std::string * tensor_template(llm_arch arch, llm_tensor tensor) {
    // at() throws std::out_of_range for an architecture outside the table, whereas a missing kind
    // is an ordinary result. Each llm_arch value has an entry, LLM_ARCH_UNKNOWN included, though
    // that one knows only LLM_TENSOR_TOKEN_EMBD.
    const auto & names = llm_tensor_name_map.at(arch);
    const auto it = names.find(tensor);
    // The pointer leads into the constant name map, which is not changed after it is built, so
    // callers can use it without copying. A non-null result says only that the kind is listed:
    // LLM_ARCH_PHI2 lists both the joint ATTN_QKV and the separate Q, K and V.
    return it == names.end() ? nullptr : &it->second;
}

} // namespace

// For tensors that exist once per model: LLM_TENSOR_OUTPUT_NORM with "weight" gives
// "output_norm.weight". The dot is added here, so the suffix is passed without one. Nothing is
// formatted, so a per-block kind would keep its literal "%d"; those kinds need an overload that
// takes bid.
std::string LLM_TN::operator()(llm_tensor tensor, const std::string & suffix) const {
    const std::string * tmpl = tensor_template(arch, tensor);
    if (tmpl == nullptr) {
        // The suffix is left off, so all absent tensors share this one text. LLM_ARCH_GEMMA has no
        // LLM_TENSOR_OUTPUT, for example, and asking for it with "weight" gives just
        // "__missing__". Compare with exactly this string to detect the case, and do not use it as
        // a unique key.
        return "__missing__";
    }
    return *tmpl + "." + suffix;
}

// For per-block names that carry no suffix: in LLM_ARCH_LLAMA, LLM_TENSOR_ATTN_ROT_EMBD with bid 2
// gives "blk.2.attn_rot_embd". bid is printed as it is, without a range check against the number
// of blocks. A template without "%d" simply ignores it.
std::string LLM_TN::operator()(llm_tensor tensor, int bid) const {
    const std::string * tmpl = tensor_template(arch, tensor);
    if (tmpl == nullptr) {
        return "__missing__";
    }
    return llama_format_string(tmpl->c_str(), bid);
}

// The usual form for a layer's weights: LLM_TENSOR_ATTN_Q, "weight" and bid 3 give
// "blk.3.attn_q.weight". It also suits the stacked expert kinds, whose templates have a single
// "%d". The per-expert kinds have two and must go through the overload with xid, because
// formatting them here would read an argument that was not passed.
std::string LLM_TN::operator()(llm_tensor tensor, const std::string & suffix, int bid) const {
    const std::string * tmpl = tensor_template(arch, tensor);
    if (tmpl == nullptr) {
        return "__missing__";
    }
    // The suffix is joined on after formatting, so a percent sign in it is plain text and not a
    // conversion.
    return llama_format_string(tmpl->c_str(), bid) + "." + suffix;
}

// For the kinds with one tensor per expert, such as "blk.%d.ffn_down.%d". The argument order is
// fixed by the template, block first and expert second: bid 3 and xid 5 with "weight" give
// "blk.3.ffn_down.5.weight", and swapping them would name another tensor without any error.
std::string LLM_TN::operator()(llm_tensor tensor, const std::string & suffix, int bid, int xid) const {
    const std::string * tmpl = tensor_template(arch, tensor);
    if (tmpl == nullptr) {
        return "__missing__";
    }
    // Both numbers are passed as int to match "%d". A template with only one placeholder uses bid
    // and ignores xid.
    return llama_format_string(tmpl->c_str(), bid, xid) + "." + suffix;
}

} // namespace LLAMA_NS
