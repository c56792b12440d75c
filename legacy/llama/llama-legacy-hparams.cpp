#include "llama-legacy-hparams.h"

#include "llama-legacy-util.h"

namespace legacy_llama {

std::string hparams_fault(uint32_t n_vocab, uint32_t n_embd, uint32_t n_mult, uint32_t n_head, uint32_t n_layer) {
    const struct {
        const char * name;
        uint32_t     value;
    } sizes[] = { { "n_vocab", n_vocab }, { "n_embd", n_embd }, { "n_mult", n_mult }, { "n_head", n_head },
                  { "n_layer", n_layer } };
    for (const auto & s : sizes) {
        if (s.value == 0) {
            return llama_util_format("llama: invalid model: %s is 0", s.name);
        }
    }
    if (n_embd % n_head != 0) {
        return llama_util_format("llama: invalid model: n_embd = %u is not a multiple of n_head = %u", n_embd, n_head);
    }
    return std::string();
}

} // namespace legacy_llama
