// LOCAL ONLY, not committed: stands in until the tokenizer branch merges.
#include "llama-vocab.h"
#include <stdexcept>
namespace LLAMA_NS {
bool use_older_tokenizer = false;
std::vector<llama_token> llama_tokenize_impl(const llama_vocab &, std::string, bool, bool) {
    throw std::runtime_error("tokenizer not merged yet");
}
}
