/*
 * Builds load and generation records with defaults that tests override field by field, then passes
 * them to the service and copies back the answer. LoadRequest and Request each pair a plain
 * record, in, with the strings its pointers refer to, so the object must outlive the call that
 * reads it. A test loads a model first, then gives a Request to run, which returns a Result that
 * owns its text. Setters of Request return the object, so calls can be chained.
 */
#pragma once

// Records of the generation service filled as a host would, and the model
// files the service tests share (written by the runtime's fixture writer
// before the tests run).

#include "service.h"
#include "test-temp-dir.h"

#include <string>
#include <vector>

#ifndef SERVICE_MODELS
#error "SERVICE_MODELS names the folder of the fixture models"
#endif

namespace service_test {

inline std::string model_path(const std::string & name) {
    return std::string(SERVICE_MODELS) + "/" + name;
}

// Holds the texts the record points to.
struct LoadRequest {
    std::string model;
    std::vector<std::string> banned;
    load_model_inputs in{};

    explicit LoadRequest(const std::string & name, int ctx_size = 256) : model(model_path(name)) {
        in.threads         = 2;
        in.blas_threads    = 2;
        in.ctx_size        = ctx_size;
        in.executable_path = "";
        in.model_filename  = model.c_str();
        in.lora_filename   = "";
        in.lora_base       = "";
        in.mmproj_filename = "";
        in.use_mmap        = true;
        in.context_shift   = true;
        in.vulkan_devices  = "";
        in.blas_batch_size = 512;
        in.debug_mode      = -1;
        // in{} leaves these pointers null; each slot gets an empty string instead, and ban
        // overwrites the first ones.
        for (const char *& t : in.banned_tokens) {
            t = "";
        }
    }
    void ban(const std::vector<std::string> & texts) {
        banned = texts;
        // Texts past SERVICE_MAX_BANNED_TOKENS stay in banned but never reach the record.
        for (size_t i = 0; i < banned.size() && i < SERVICE_MAX_BANNED_TOKENS; ++i) {
            in.banned_tokens[i] = banned[i].c_str();
        }
    }
    bool load() { return load_model(in); }
};

// A copy's in still points to the strings of the object it was copied from: after changing the
// copy's prompt, set in.prompt again.
struct Request {
    std::string prompt;
    std::string grammar;
    std::vector<std::string> stops;
    generation_inputs in{};

    explicit Request(const std::string & text, int n_predict = 8) : prompt(text) {
        in.seed           = 42;
        in.prompt         = prompt.c_str();
        in.memory_text    = "";
        in.ctx_size       = 256;
        in.n_predict      = n_predict;
        in.temperature    = 0.8f;
        in.top_k          = 40;
        in.top_p          = 0.95f;
        in.typical_p      = 1.0f;
        in.tfs_z          = 1.0f;
        in.repeat_penalty = 1.1f;
        in.repeat_last_n  = 64;
        in.mirostat_tau   = 5.0f;
        in.mirostat_eta   = 0.1f;
        in.allow_eos      = true;
        in.stream_tokens  = true;
        in.grammar        = "";
        in.quiet          = true;
        for (const char *& s : in.images) {
            s = "";
        }
        for (const char *& s : in.stop_sequence) {
            s = "";
        }
        for (logit_bias & b : in.logit_biases) {
            // Zeroed slots would name token 0; -1 names no token.
            b = {-1, 0.0f};
        }
    }
    Request & stop(const std::vector<std::string> & texts) {
        stops = texts;
        for (size_t i = 0; i < stops.size() && i < SERVICE_MAX_STOP_SEQS; ++i) {
            in.stop_sequence[i] = stops[i].c_str();
        }
        return *this;
    }
    Request & with_grammar(const std::string & text) {
        grammar    = text;
        in.grammar = grammar.c_str();
        return *this;
    }
    // The slot isn't checked against the array, and a second call on the same slot replaces the
    // first.
    Request & bias(int slot, int token, float value) {
        in.logit_biases[slot] = {token, value};
        return *this;
    }
    // Greedy: the most likely token every time.
    Request & greedy() {
        in.top_k = 1;
        return *this;
    }
};

struct Result {
    int status = 0;
    bool has_text = false;
    std::string text;
};

inline Result run(const Request & r) {
    const generation_outputs out = generate(r.in);
    Result res;
    res.status   = out.status;
    // Keeps a null text apart from an empty one, since text is "" for both.
    res.has_text = out.text != nullptr;
    res.text     = out.text ? out.text : "";
    return res;
}

} // namespace service_test
