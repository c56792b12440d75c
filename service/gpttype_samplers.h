#pragma once

// The service's samplers: the candidates of one step, biases and the
// grammar filter, then mirostat or the ordered chain, and the draw.

#include "gpttype_adapter.h"

#include <random>
#include <vector>

struct llama_grammar;

// Chosen and leading candidates of the last draw (debug mode 1).
extern std::vector<llama_token_data> top_picks;

// The id drawn from the logits of one step. The chain draws with rng;
// mirostat draws through the runtime's own, with the loaded context's
// generator (which a request seeds with its seed), or, for a model of the
// older containers (no current context), through the older runtimes'
// arithmetic with rng; one mu for the process, set to 2 * tau by the first
// mirostat draw.
int SampleLogits(const float * logits, int n_ctx, int n_vocab, int rep_pen_range, float rep_pen,
                 float presence_penalty, float top_k, float top_a, float top_p, float min_p, float typical_p,
                 float tfs, float temp, std::mt19937 & rng, int mirostat, float mirostat_tau, float mirostat_eta,
                 const std::vector<samplers> & sampler_order, llama_grammar * grammar, float dynatemp_range,
                 float dynatemp_exponent, float smoothing);

void sample_top_a(llama_token_data_array * candidates, float a, size_t min_keep);
void sample_rep_pen(int n_ctx, int rep_pen_range, float rep_pen, float presence_penalty,
                    llama_token_data_array * candidates_p);
void sample_temperature(llama_token_data_array * candidates_p, float temp, float smoothing_factor);
int sample_token(llama_token_data_array * candidates, std::mt19937 & rng);
int sample_token_mirostat(llama_context * ctx, int n_vocab, llama_token_data_array * candidates, std::mt19937 & rng,
                          float tau, float eta, int m, float * mu);
int sample_token_mirostat_v2(llama_context * ctx, llama_token_data_array * candidates, std::mt19937 & rng, float tau,
                             float eta, float * mu);

// The grammar of a request, its candidate filter and the acceptance of a
// drawn id.
void BuildGrammarFromText(const std::string & gammarstr);
void sample_grammar(FileFormat file_format, int32_t n_vocab, llama_token_data_array * candidates,
                    const llama_grammar * grammar);
// False when the grammar cannot take the id (no candidate was allowed).
bool GrammarAcceptToken(FileFormat file_format, int32_t n_vocab, llama_grammar * grammar, llama_token token);
