#pragma once

// The steps of loading a model, in the order the load pipeline runs them.

#include "llama-model-loader.h"
#include "llama-model.h"

namespace LLAMA_NS {

void llm_load_arch(llama_model_loader & ml, llama_model & model);
void llm_load_hyperparams(llama_model_loader & ml, llama_model & model);
void llm_load_vocab(llama_model_loader & ml, llama_model & model);
void llm_load_print_meta(llama_model_loader & ml, llama_model & model);

// False when the progress callback cancelled the load.
bool llm_load_tensors(llama_model_loader & ml, llama_model & model, int n_gpu_layers, enum llama_split_mode split_mode,
                      int main_gpu, const float * tensor_split, bool use_mlock,
                      llama_progress_callback progress_callback, void * progress_callback_user_data);

std::string llama_file_type_name(llama_ftype ftype);

} // namespace LLAMA_NS
