/*
 * Exports the fixed special ids of both generations through C functions that take no context, so
 * the answers do not depend on a loaded model.
 */
#include "llama-legacy-vocab.h"
#include "llama-v2.h"
#include "llama-v3.h"

extern "C" {

llama_v2_token llama_v2_token_bos(void) { return legacy_llama::k_token_bos; }
llama_v2_token llama_v2_token_eos(void) { return legacy_llama::k_token_eos; }
llama_v2_token llama_v2_token_nl(void) { return legacy_llama::k_token_nl; }

llama_v3_token llama_v3_token_bos(void) { return legacy_llama::k_token_bos; }
llama_v3_token llama_v3_token_eos(void) { return legacy_llama::k_token_eos; }
llama_v3_token llama_v3_token_nl(void) { return legacy_llama::k_token_nl; }

}
