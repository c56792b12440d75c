// Reading the hyperparameters: the keys every architecture shares, then the
// architecture's own keys and its size class, both from one table.

#include "llama-model-load.h"

#include <cstddef>
#include <map>
#include <stdexcept>
#include <vector>

namespace LLAMA_NS {

namespace {

// One architecture key and the field it fills.
struct hparam_key {
    // The kind must agree with the declared type of the field: the offset carries no type, and
    // read_key casts the address to whatever the kind names.
    enum kind_t { U32, F32, BOOL, POOLING };

    llm_kv kv;
    kind_t kind;
    size_t offset; // of the field in llama_hparams
    // Handed to get_key. Where it is false, a file without the key leaves the field at the default
    // from llama_hparams.
    bool required;
};

// Lets a row name its field as plain data, so that one reader serves them all. The macro is
// dropped again once the rows are built.
#define HP_FIELD(field) offsetof(llama_hparams, field)

const hparam_key KEY_LN  = {LLM_KV_ATTENTION_LAYERNORM_EPS, hparam_key::F32, HP_FIELD(f_norm_eps), true};
const hparam_key KEY_RMS = {LLM_KV_ATTENTION_LAYERNORM_RMS_EPS, hparam_key::F32, HP_FIELD(f_norm_rms_eps), true};

// One key and one field in two strengths, since the architectures differ on whether the file may
// omit it: MPT and OLMo take the optional form, DBRX the required one. An omitted clamp stays 0.
const hparam_key KEY_CLAMP_KQV_OPT = {LLM_KV_ATTENTION_CLAMP_KQV, hparam_key::F32, HP_FIELD(f_clamp_kqv), false};
const hparam_key KEY_CLAMP_KQV     = {LLM_KV_ATTENTION_CLAMP_KQV, hparam_key::F32, HP_FIELD(f_clamp_kqv), true};
// Used where the file itself states the bias (MPT). Refact and Bloom get a fixed 8.0 from their
// table entry instead, and Baichuan gets it from a size rule.
const hparam_key KEY_MAX_ALIBI     = {LLM_KV_ATTENTION_MAX_ALIBI_BIAS, hparam_key::F32, HP_FIELD(f_max_alibi_bias), true};
const hparam_key KEY_CAUSAL        = {LLM_KV_ATTENTION_CAUSAL, hparam_key::BOOL, HP_FIELD(causal_attn), true};
const hparam_key KEY_TYPE_COUNT = {LLM_KV_TOKENIZER_TOKEN_TYPE_COUNT, hparam_key::U32, HP_FIELD(n_vocab_type), true};
// BERT may leave the pooling type out and then keeps LLAMA_POOLING_TYPE_NONE; Nomic BERT has to
// state it.
const hparam_key KEY_POOLING_OPT   = {LLM_KV_POOLING_TYPE, hparam_key::POOLING, HP_FIELD(pooling_type), false};
const hparam_key KEY_POOLING       = {LLM_KV_POOLING_TYPE, hparam_key::POOLING, HP_FIELD(pooling_type), true};
const hparam_key KEY_LOGIT_SCALE   = {LLM_KV_LOGIT_SCALE, hparam_key::F32, HP_FIELD(f_logit_scale), true};
// The Mamba sizes. n_embd_k_s() and n_embd_v_s() compute the recurrent state widths from the
// convolution, inner and state sizes, so none of them may be missing.
const hparam_key KEY_SSM_CONV      = {LLM_KV_SSM_CONV_KERNEL, hparam_key::U32, HP_FIELD(ssm_d_conv), true};
const hparam_key KEY_SSM_INNER     = {LLM_KV_SSM_INNER_SIZE, hparam_key::U32, HP_FIELD(ssm_d_inner), true};
const hparam_key KEY_SSM_STATE     = {LLM_KV_SSM_STATE_SIZE, hparam_key::U32, HP_FIELD(ssm_d_state), true};
const hparam_key KEY_SSM_DT_RANK   = {LLM_KV_SSM_TIME_STEP_RANK, hparam_key::U32, HP_FIELD(ssm_dt_rank), true};

#undef HP_FIELD

// One size-class rule: a layer count (ANY for every count), an optional
// condition, the class, and an ALiBi bias the rule also sets (0 for none).
// The first rule that matches decides.
struct size_rule {
    // EXPERTS, EMBD and HEADS compare the rule's value with n_expert, n_embd and n_head.
    // KV_HEADS_ARE_HEADS compares two fields of the model and ignores the value.
    enum cond_t { NONE, EXPERTS, EMBD, HEADS, KV_HEADS_ARE_HEADS };
    static constexpr uint32_t ANY = UINT32_MAX;

    uint32_t n_layer;
    cond_t cond;
    uint32_t value;
    e_model type;
    float alibi_bias;
};

// A rule that looks at the layer count alone.
size_rule L(uint32_t n_layer, e_model type) {
    return {n_layer, size_rule::NONE, 0, type, 0.0f};
}
// A rule with a condition, a bias or both. Baichuan's 40-layer rule passes NONE and 0 just to
// reach the last argument.
size_rule L(uint32_t n_layer, size_rule::cond_t cond, uint32_t value, e_model type, float alibi_bias = 0.0f) {
    return {n_layer, cond, value, type, alibi_bias};
}

// What the table holds for one architecture. The three parts are applied in the order of the
// fields, so a bias from a size rule replaces the architecture's, which in turn replaces one read
// from a key.
struct arch_hparams {
    std::vector<hparam_key> keys; // read in this order
    float alibi_bias;             // set for every file of the architecture (0 for none)
    std::vector<size_rule> sizes;
};

using S = size_rule;

// Built on the first call and then shared. The order of the rules matters: the LLaMA expert rules
// come first, so 32 layers with 8 experts give MODEL_8x7B and not MODEL_7B, and 40 layers with 8
// experts give MODEL_UNKNOWN and not MODEL_13B. Likewise the Qwen2 rule for a width of 1024 must
// precede the plain one for 24 layers. Empty lists, as for GPT-J, read no key and set no class.
const std::map<llm_arch, arch_hparams> & arch_hparams_table() {
    static const std::map<llm_arch, arch_hparams> table = {
        {LLM_ARCH_LLAMA,
         {{KEY_RMS},
          0.0f,
          {L(32, S::EXPERTS, 8, MODEL_8x7B), L(56, S::EXPERTS, 8, MODEL_8x22B), L(S::ANY, S::EXPERTS, 8, MODEL_UNKNOWN),
           L(22, MODEL_1B), L(26, MODEL_3B), L(32, MODEL_7B), L(40, MODEL_13B), L(48, MODEL_34B), L(60, MODEL_30B),
           L(80, S::KV_HEADS_ARE_HEADS, 0, MODEL_65B), L(80, MODEL_70B)}}},
        {LLM_ARCH_FALCON, {{KEY_LN}, 0.0f, {L(32, MODEL_7B), L(60, MODEL_40B)}}},
        {LLM_ARCH_BAICHUAN, {{KEY_RMS}, 0.0f, {L(32, MODEL_7B), L(40, S::NONE, 0, MODEL_13B, 8.0f)}}},
        {LLM_ARCH_GROK, {{KEY_RMS}, 0.0f, {L(64, MODEL_314B)}}},
        {LLM_ARCH_GPT2, {{KEY_LN}, 0.0f, {L(12, MODEL_0_1B), L(24, MODEL_0_4B), L(36, MODEL_0_8B), L(48, MODEL_1_5B)}}},
        {LLM_ARCH_GPTJ, {{}, 0.0f, {}}},
        {LLM_ARCH_GPTNEOX, {{}, 0.0f, {}}},
        {LLM_ARCH_MPT, {{KEY_LN, KEY_CLAMP_KQV_OPT, KEY_MAX_ALIBI}, 0.0f, {L(32, MODEL_7B), L(48, MODEL_30B)}}},
        {LLM_ARCH_STARCODER, {{KEY_LN}, 0.0f, {L(24, MODEL_1B), L(36, MODEL_3B), L(40, MODEL_15B), L(42, MODEL_7B)}}},
        {LLM_ARCH_PERSIMMON, {{KEY_LN}, 0.0f, {L(36, MODEL_8B)}}},
        {LLM_ARCH_REFACT, {{KEY_RMS}, 8.0f, {L(32, MODEL_1B)}}},
        {LLM_ARCH_BERT,
         {{KEY_LN, KEY_CAUSAL, KEY_TYPE_COUNT, KEY_POOLING_OPT},
          0.0f,
          {L(3, MODEL_17M), L(6, MODEL_22M), L(12, S::EMBD, 384, MODEL_33M), L(12, S::EMBD, 768, MODEL_109M),
           L(24, MODEL_335M)}}},
        {LLM_ARCH_NOMIC_BERT,
         {{KEY_LN, KEY_CAUSAL, KEY_TYPE_COUNT, KEY_POOLING}, 0.0f, {L(12, S::EMBD, 768, MODEL_137M)}}},
        {LLM_ARCH_BLOOM,
         {{KEY_LN}, 8.0f, {L(24, MODEL_1B), L(30, S::EMBD, 2560, MODEL_3B), L(30, S::EMBD, 4096, MODEL_7B)}}},
        {LLM_ARCH_STABLELM, {{KEY_LN}, 0.0f, {L(24, MODEL_1B), L(32, MODEL_3B), L(40, MODEL_12B)}}},
        {LLM_ARCH_QWEN, {{KEY_RMS}, 0.0f, {L(32, MODEL_7B), L(40, MODEL_13B)}}},
        {LLM_ARCH_QWEN2,
         {{KEY_RMS},
          0.0f,
          {L(24, S::EMBD, 1024, MODEL_0_5B), L(24, MODEL_1B), L(32, MODEL_7B), L(40, S::HEADS, 20, MODEL_4B),
           L(40, MODEL_13B), L(80, MODEL_70B)}}},
        {LLM_ARCH_QWEN2MOE, {{KEY_RMS}, 0.0f, {L(24, MODEL_A2_7B)}}},
        {LLM_ARCH_PHI2, {{KEY_LN}, 0.0f, {L(24, MODEL_1B), L(32, MODEL_3B)}}},
        {LLM_ARCH_PLAMO, {{KEY_RMS}, 0.0f, {L(40, MODEL_13B)}}},
        {LLM_ARCH_CODESHELL, {{KEY_LN}, 0.0f, {L(42, MODEL_0_1B)}}},
        {LLM_ARCH_ORION, {{KEY_LN}, 0.0f, {L(40, MODEL_14B)}}},
        {LLM_ARCH_INTERNLM2, {{KEY_RMS}, 0.0f, {L(32, MODEL_7B), L(48, MODEL_20B)}}},
        {LLM_ARCH_MINICPM, {{KEY_RMS}, 0.0f, {L(40, MODEL_2B)}}},
        {LLM_ARCH_GEMMA, {{KEY_RMS}, 0.0f, {L(18, MODEL_2B), L(28, MODEL_7B)}}},
        {LLM_ARCH_STARCODER2, {{KEY_LN}, 0.0f, {L(30, MODEL_3B), L(32, MODEL_7B), L(40, MODEL_15B)}}},
        {LLM_ARCH_MAMBA,
         {{KEY_SSM_CONV, KEY_SSM_INNER, KEY_SSM_STATE, KEY_SSM_DT_RANK, KEY_RMS},
          0.0f,
          {L(24, S::EMBD, 768, MODEL_0_1B), L(48, S::EMBD, 1024, MODEL_0_4B), L(48, S::EMBD, 1536, MODEL_0_8B),
           L(48, S::EMBD, 2048, MODEL_1_5B), L(64, S::EMBD, 2560, MODEL_3B)}}},
        {LLM_ARCH_XVERSE, {{KEY_RMS}, 0.0f, {L(32, MODEL_7B), L(40, MODEL_13B), L(80, MODEL_65B)}}},
        {LLM_ARCH_COMMAND_R, {{KEY_LOGIT_SCALE, KEY_LN}, 0.0f, {L(40, MODEL_35B)}}},
        {LLM_ARCH_DBRX, {{KEY_LN, KEY_CLAMP_KQV}, 0.0f, {L(40, MODEL_16x12B)}}},
        {LLM_ARCH_OLMO, {{KEY_LN, KEY_CLAMP_KQV_OPT}, 0.0f, {L(22, MODEL_1B), L(32, MODEL_7B), L(80, MODEL_70B)}}},
    };
    return table;
}

// Fills one field from its key. The cast in each case selects the type that get_key reads into.
void read_key(llama_model_loader & ml, llama_hparams & hparams, const hparam_key & key) {
    // The offset counts bytes, hence the char pointer.
    char * field = (char *) &hparams + key.offset;
    switch (key.kind) {
        case hparam_key::U32: ml.get_key(key.kv, *(uint32_t *) field, key.required); break;
        case hparam_key::F32: ml.get_key(key.kv, *(float *) field, key.required); break;
        case hparam_key::BOOL: ml.get_key(key.kv, *(bool *) field, key.required); break;
        case hparam_key::POOLING: ml.get_key(key.kv, *(enum llama_pooling_type *) field, key.required); break;
    }
}

// Both the layer count and the condition must hold. With 80 layers, 64 heads and 8 KV heads, the
// LLaMA rule for MODEL_65B fails on 8 != 64 and the next one gives MODEL_70B; with 64 KV heads the
// first one matches.
bool rule_matches(const size_rule & rule, const llama_hparams & hp) {
    if (rule.n_layer != size_rule::ANY && rule.n_layer != hp.n_layer) {
        return false;
    }
    switch (rule.cond) {
        case size_rule::NONE: return true;
        case size_rule::EXPERTS: return hp.n_expert == rule.value;
        case size_rule::EMBD: return hp.n_embd == rule.value;
        case size_rule::HEADS: return hp.n_head == rule.value;
        case size_rule::KV_HEADS_ARE_HEADS: return hp.n_head_kv == hp.n_head;
    }
    // Reached only by a condition outside the enum, since each listed one returns above.
    return false;
}

// A broken invariant of the file: the load fails with the check's text.
void require(bool ok, const char * check) {
    if (!ok) {
        throw std::runtime_error(check);
    }
}

} // namespace

// Fills the model's metadata, name, hyperparameters, size class and file type. The shared keys
// must come before the architecture's part, because the size rules compare n_layer, n_embd,
// n_head, n_head_kv and n_expert. Errors are thrown, and whatever was filled by then stays in the
// model.
void llm_load_hyperparams(llama_model_loader & ml, llama_model & model) {
    auto & hparams          = model.hparams;
    const gguf_context * ctx = ml.gguf_meta.get();

    // every scalar pair as text, for the metadata queries
    for (int i = 0; i < gguf_get_n_kv(ctx); i++) {
        const enum gguf_type type = gguf_get_kv_type(ctx, i);
        // An array has no single value to show, and a token list would be very long as text.
        if (type == GGUF_TYPE_ARRAY) {
            continue;
        }
        const char * name = gguf_get_key(ctx, i);
        // Strings have their own accessor in gguf; the other scalars are formatted from their raw
        // bytes according to the type.
        const std::string value = type == GGUF_TYPE_STRING ? std::string(gguf_get_val_str(ctx, i))
                                                           : llama_gguf_value_to_string(type, gguf_get_val_data(ctx, i), 0);
        model.gguf_kv.emplace(name, value);
    }

    ml.get_key(LLM_KV_GENERAL_NAME, model.name, false);

    // without a vocabulary size, the length of the token list
    if (!ml.get_key(LLM_KV_VOCAB_SIZE, hparams.n_vocab, false)) {
        // The key's full name is needed here because the lookup goes to gguf directly: only the
        // length of the array is wanted, not its contents.
        const std::string key = ml.key_builder(LLM_KV_TOKENIZER_LIST);
        const int k = gguf_find_key(ctx, key.c_str());
        // gguf_find_key returns a negative index for a missing key. With neither a size nor a
        // token list there is nothing to take n_vocab from.
        if (k < 0) {
            throw std::runtime_error(llama_format_string("key not found in model: %s", key.c_str()));
        }
        const enum gguf_type type = gguf_get_kv_type(ctx, k);
        // The type is checked before the length is asked for, as only an array has one.
        if (type != GGUF_TYPE_ARRAY) {
            throw std::runtime_error(llama_format_string("key %s has wrong type %s but expected type %s", key.c_str(),
                                                         gguf_type_name(type), gguf_type_name(GGUF_TYPE_ARRAY)));
        }
        hparams.n_vocab = (uint32_t) gguf_get_arr_n(ctx, k);
    }

    ml.get_key(LLM_KV_CONTEXT_LENGTH, hparams.n_ctx_train);
    ml.get_key(LLM_KV_EMBEDDING_LENGTH, hparams.n_embd);
    ml.get_key(LLM_KV_FEED_FORWARD_LENGTH, hparams.n_ff);
    ml.get_key(LLM_KV_ATTENTION_HEAD_COUNT, hparams.n_head);
    ml.get_key(LLM_KV_BLOCK_COUNT, hparams.n_layer);
    // A model without experts omits both counts, and they stay 0.
    ml.get_key(LLM_KV_EXPERT_COUNT, hparams.n_expert, false);
    ml.get_key(LLM_KV_EXPERT_USED_COUNT, hparams.n_expert_used, false);

    // Together these checks leave two cases: both counts are 0, or 0 < n_expert_used <= n_expert
    // <= 60. For example 8 experts with 2 used pass, while 8 with 0 used fail.
    require(hparams.n_expert <= LLAMA_MAX_EXPERTS, "hparams.n_expert <= LLAMA_MAX_EXPERTS");
    require(hparams.n_expert_used <= hparams.n_expert, "hparams.n_expert_used <= hparams.n_expert");
    if (hparams.n_expert > 0) {
        require(hparams.n_expert_used > 0, "hparams.n_expert_used > 0");
    } else {
        require(hparams.n_expert_used == 0, "hparams.n_expert_used == 0");
    }

    // Without a KV head count each head has its own keys and values, so the default must be set
    // before the optional read.
    hparams.n_head_kv = hparams.n_head;
    ml.get_key(LLM_KV_ATTENTION_HEAD_COUNT_KV, hparams.n_head_kv, false);

    // attention graphs divide heads into groups and rows into heads
    const bool has_attention = model.arch != LLM_ARCH_MAMBA;
    // Mamba has no attention heads and may state 0 for them, so the head checks here and below
    // leave it out.
    if (has_attention) {
        if (hparams.n_head == 0) {
            throw std::runtime_error("invalid n_head: 0, the model needs attention heads");
        }
        // The zero test must come first, as the remainder would divide by it. 32 heads with 8 KV
        // heads pass and form groups of 4; 32 with 5 leave a remainder of 2 and are refused.
        if (hparams.n_head_kv == 0 || hparams.n_head % hparams.n_head_kv != 0) {
            throw std::runtime_error(llama_format_string(
                "invalid n_head_kv: %u, it must divide n_head (%u)", hparams.n_head_kv, hparams.n_head));
        }
    }

    hparams.rope_finetuned = false;
    ml.get_key(LLM_KV_ROPE_SCALING_FINETUNED, hparams.rope_finetuned, false);

    // The original context defaults to the training context, which is why this comes after
    // n_ctx_train has been read.
    hparams.n_yarn_orig_ctx = hparams.n_ctx_train;
    ml.get_key(LLM_KV_ROPE_SCALING_ORIG_CTX_LEN, hparams.n_yarn_orig_ctx, false);

    hparams.rope_freq_base_train = 10000.0f;
    ml.get_key(LLM_KV_ROPE_FREQ_BASE, hparams.rope_freq_base_train, false);

    // A file that names no scaling type counts as linear. A name that comes back as UNSPECIFIED
    // fails the load instead of falling back to a default.
    std::string rope_scaling("linear");
    ml.get_key(LLM_KV_ROPE_SCALING_TYPE, rope_scaling, false);
    hparams.rope_scaling_type_train = llama_rope_scaling_type_from_string(rope_scaling);
    require(hparams.rope_scaling_type_train != LLAMA_ROPE_SCALING_TYPE_UNSPECIFIED,
            "hparams.rope_scaling_type_train != LLAMA_ROPE_SCALING_TYPE_UNSPECIFIED");

    // 0 means that no factor was given. The general factor key wins, and the linear one is read
    // only when the first is absent.
    float ropescale = 0.0f;
    if (!ml.get_key(LLM_KV_ROPE_SCALING_FACTOR, ropescale, false)) {
        ml.get_key(LLM_KV_ROPE_SCALE_LINEAR, ropescale, false);
    }
    // The file states how far the context is stretched, while the graphs multiply positions by the
    // inverse: a factor of 4 gives 0.25, and no factor gives 1.
    hparams.rope_freq_scale_train = ropescale == 0.0f ? 1.0f : 1.0f / ropescale;

    // The default for the three widths below, such as 4096 / 32 = 128. The zero test is for Mamba,
    // whose head count may be 0.
    const uint32_t head_width = hparams.n_head == 0 ? 0 : hparams.n_embd / hparams.n_head;

    hparams.n_rot = head_width;
    ml.get_key(LLM_KV_ROPE_DIMENSION_COUNT, hparams.n_rot, false);
    // These two architectures accept no other rotary width than the full head: at a head width of
    // 128, a file that states 64 is refused.
    if (model.arch == LLM_ARCH_LLAMA || model.arch == LLM_ARCH_FALCON) {
        if (hparams.n_rot != head_width) {
            throw std::runtime_error(llama_format_string("invalid n_rot: %u, expected %u", hparams.n_rot, head_width));
        }
    }

    // Key and value widths can be stated separately and need not equal n_embd / n_head.
    hparams.n_embd_head_k = head_width;
    ml.get_key(LLM_KV_ATTENTION_KEY_LENGTH, hparams.n_embd_head_k, false);
    hparams.n_embd_head_v = head_width;
    ml.get_key(LLM_KV_ATTENTION_VALUE_LENGTH, hparams.n_embd_head_v, false);

    // Checked after the optional reads, since a stated width can replace a default of 0. That
    // default arises when n_embd is smaller than n_head, as in 16 / 32 = 0.
    if (has_attention && (hparams.n_embd_head_k == 0 || hparams.n_embd_head_v == 0)) {
        throw std::runtime_error(llama_format_string("invalid head size: keys %u, values %u", hparams.n_embd_head_k,
                                                     hparams.n_embd_head_v));
    }

    // An architecture without an entry keeps its size class and ALiBi bias as they are.
    const auto it = arch_hparams_table().find(model.arch);
    if (it != arch_hparams_table().end()) {
        const arch_hparams & arch = it->second;
        for (const hparam_key & key : arch.keys) {
            read_key(ml, hparams, key);
        }
        if (arch.alibi_bias != 0.0f) {
            hparams.f_max_alibi_bias = arch.alibi_bias;
        }
        // At most one rule applies. If none matches, model.type keeps the value it had.
        for (const size_rule & rule : arch.sizes) {
            if (rule_matches(rule, hparams)) {
                model.type = rule.type;
                // Only a rule that names a bias touches the field. A 40-layer Baichuan gets 8.0
                // here, while the 32-layer one keeps 0 and so needs no KQ positions.
                if (rule.alibi_bias != 0.0f) {
                    hparams.f_max_alibi_bias = rule.alibi_bias;
                }
                break;
            }
        }
    }

    model.ftype = ml.file_type;

    // Has to follow every source of the bias: the file's key, the architecture's entry and the
    // size rule.
    if (hparams.f_max_alibi_bias > 0.0f) {
        hparams.need_kq_pos = true;
    }

    // The rotary layout follows from the architecture alone; no key of the file is consulted.
    hparams.rope_type = llm_arch_rope_type(model.arch);
}

} // namespace LLAMA_NS
