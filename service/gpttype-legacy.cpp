// The dispatch to the runtimes of the older containers, and the state the
// GPT families and RWKV share.

#include "gpttype_legacy.h"

// Read by LegacyTokenize and LegacyTokenText for the families that uses_legacy_vocab accepts; the
// LLAMA family goes through its own tokenizer functions instead.
gpt_vocab legacy_vocab;
// LegacyLogits hands out a pointer into this vector, so the pointer holds only until the vector is
// resized or gpttype_unload_legacy clears it.
std::vector<float> legacy_logits;
size_t legacy_mem_per_token = 0;

namespace {

// the families that tokenize with legacy_vocab
bool uses_legacy_vocab(FileFormat format) {
    // The choice is made by exclusion, so a family added later, and FF_FAMILY_NONE too, counts as
    // using legacy_vocab until it is named here.
    const FileFormatFamily family = FileFormatFamilyOf(format);
    return family != FF_FAMILY_LLAMA && family != FF_FAMILY_GGUF;
}

} // namespace

ModelLoadStatus gpttype_load_legacy(const load_model_inputs & inputs, FileFormat format,
                                    const legacy_load_settings & settings) {
    switch (FileFormatFamilyOf(format)) {
        case FF_FAMILY_LLAMA: return legacy_llama_load(inputs, format, settings);
        case FF_FAMILY_GPTJ:
        case FF_FAMILY_GPT2:
        case FF_FAMILY_NEOX:
        case FF_FAMILY_MPT: return legacy_gpt_load(inputs, format, settings);
        case FF_FAMILY_RWKV: return legacy_rwkv_load(inputs, format, settings);
        case FF_FAMILY_GGUF:
        case FF_FAMILY_NONE: break;
    }
    // GGUF and unrecognized formats leave the switch and end here; GGUF models are loaded by
    // gpttype_load_model before this dispatch is reached.
    return MODEL_LOAD_FAIL;
}

// Takes no format, so it calls the unload of all three runtimes, whichever of them holds a model.
void gpttype_unload_legacy() {
    legacy_llama_unload();
    legacy_gpt_unload();
    legacy_rwkv_unload();
    legacy_logits.clear();
    legacy_mem_per_token = 0;
}

bool LegacyTokenize(const std::string & text, std::vector<int32_t> & out, FileFormat format, bool add_bos) {
    if (!uses_legacy_vocab(format)) {
        // Only this path receives add_bos, and only here can the result be false.
        return legacy_llama_tokenize(text, out, format, add_bos);
    }
    // these vocabularies have no start token
    out = gpt_tokenize(legacy_vocab, text);
    return true;
}

std::string LegacyTokenText(int32_t id, FileFormat format) {
    if (!uses_legacy_vocab(format)) {
        return legacy_llama_token_text(id, format);
    }
    // an id without an entry reads as an empty text
    return legacy_vocab.id_to_token[id];
}

// want_logits reaches the RWKV path alone; the other families are evaluated without being told
// whether the caller needs the logits.
bool LegacyEval(FileFormat format, const std::vector<int32_t> & tokens, int32_t n_past, int n_threads,
                bool want_logits) {
    switch (FileFormatFamilyOf(format)) {
        case FF_FAMILY_LLAMA: return legacy_llama_eval(format, tokens, n_past, n_threads);
        case FF_FAMILY_GPTJ:
        case FF_FAMILY_GPT2:
        case FF_FAMILY_NEOX:
        case FF_FAMILY_MPT: return legacy_gpt_eval(format, tokens, n_past, n_threads);
        case FF_FAMILY_RWKV: return legacy_rwkv_eval(format, tokens, n_past, n_threads, want_logits);
        case FF_FAMILY_GGUF:
        case FF_FAMILY_NONE: break;
    }
    return false;
}

float * LegacyLogits(FileFormat format, size_t * count) {
    // The LLAMA path sets count itself; the other formats share legacy_logits, so before an
    // evaluation has filled it the count is 0.
    if (FileFormatFamilyOf(format) == FF_FAMILY_LLAMA) {
        return legacy_llama_logits(format, count);
    }
    *count = legacy_logits.size();
    return legacy_logits.data();
}

void LegacyPrepareRequest(FileFormat format, std::vector<int32_t> & prompt_tokens) {
    // Only RWKV gets to change the prompt before a request; for other formats prompt_tokens stays
    // as it was passed.
    if (FileFormatFamilyOf(format) == FF_FAMILY_RWKV) {
        legacy_rwkv_prepare_request(prompt_tokens);
    }
}
