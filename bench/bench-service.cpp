// What the generation service costs per token: tokens per second of
// `generate` on a LLaMA-shaped random model beside a plain loop of
// `llama_decode` and a greedy pick over the logits on the same model,
// context and threads. The service runs greedy (its loop alone) and with
// its default samplers (repetition penalty, top-k, top-a, tail-free,
// typical, top-p with min-p, temperature).
//
//   bench-service [--layers N] [--tokens N] [--threads N] [--keep DIR]

#include "llama.h"
#include "service.h"

#include "bench-model.h"
#include "bench-util.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

// The divisor of every per-token figure here, so it must not be 0; main accepts 1 to 900 before
// either loop runs.
int g_tokens = 128;
int g_rounds = 3;

// Seconds per generated token of the plain loop.
double raw_loop(const std::string & path, int nth) {
    llama_model_params mp = llama_model_default_params();
    // Returning true lets the load go on, since false would cancel it; having a callback also
    // replaces the library's own progress dots.
    mp.progress_callback  = [](float, void *) { return true; };
    llama_model * model   = llama_load_model_from_file(path.c_str(), mp);
    if (model == nullptr) {
        fprintf(stderr, "cannot load %s\n", path.c_str());
        exit(1);
    }
    llama_context_params cp = llama_context_default_params();
    // Has to hold one position per generated token, and equals the service's ctx_size so that both
    // sides work with the same context.
    cp.n_ctx                = 1024;
    cp.n_threads            = (uint32_t) nth;
    cp.n_threads_batch      = (uint32_t) nth;
    llama_context * ctx     = llama_new_context_with_model(model, cp);
    const int n_vocab       = llama_n_vocab(model);

    const double t = bench::best_time(g_rounds, [&] {
        // Each run decodes at positions from 0 again, so the cells of the run before must go
        // first, or they would still be attended to.
        llama_kv_cache_clear(ctx);
        llama_token tok = llama_token_bos(model);
        for (int i = 0; i < g_tokens; ++i) {
            // One token goes in at position i and its successor is picked from the result: with
            // 128 tokens that is 128 decodes at positions 0 to 127. The model is loaded outside
            // the timed lambda.
            if (llama_decode(ctx, llama_batch_get_one(&tok, 1, i, 0)) != 0) {
                exit(1);
            }
            const float * logits = llama_get_logits(ctx);
            // The offset of the largest logit is the token id; on a tie the lowest id wins.
            tok                  = (llama_token) (std::max_element(logits, logits + n_vocab) - logits);
        }
    });
    llama_free(ctx);
    llama_free_model(model);
    return t / g_tokens;
}

// The units differ: the wall figure is in seconds, the service's own in milliseconds, so only the
// first is scaled by 1e3 when printed.
struct service_figures {
    double wall_s_per_token;
    float reported_ms_per_token;
};

// Needs the model already loaded by load_model. Keeps the fastest round, and ends the process if a
// request fails.
service_figures service_loop(bool greedy) {
    // The copies below read SERVICE_MAX_IMAGES and SERVICE_MAX_STOP_SEQS entries from this array,
    // so it must be at least as long as the larger of them.
    const char * empty[16];
    for (const char *& e : empty) {
        e = "";
    }
    generation_inputs in{};
    in.seed           = 7;
    in.prompt         = "";
    in.memory_text    = "";
    in.ctx_size       = 1024;
    in.n_predict      = g_tokens;
    in.temperature    = 0.7f;
    // Greedy leaves a single candidate, so the temperature of 0.7 set for both runs cannot change
    // the pick; top_p 1, min_p 0 and penalty 1 are the neutral values.
    in.top_k          = greedy ? 1 : 40;
    in.top_p          = greedy ? 1.0f : 0.92f;
    in.min_p          = greedy ? 0.0f : 0.05f;
    in.typical_p      = 1.0f;
    in.tfs_z          = 1.0f;
    in.repeat_penalty = greedy ? 1.0f : 1.1f;
    in.repeat_last_n  = 64;
    in.mirostat_tau   = 5.0f;
    in.mirostat_eta   = 0.1f;
    // The time is divided by g_tokens, not by a count the service returns, so an early end of text
    // would make the cost per token look too low.
    in.allow_eos      = false;
    in.stream_tokens  = true;
    in.grammar        = "";
    in.quiet          = true;
    std::copy(empty, empty + SERVICE_MAX_IMAGES, in.images);
    std::copy(empty, empty + SERVICE_MAX_STOP_SEQS, in.stop_sequence);

    service_figures f{1e30, 0};
    for (int r = 0; r < g_rounds; ++r) {
        const double t0             = bench::now_s();
        const generation_outputs out = generate(in);
        const double t              = (bench::now_s() - t0) / g_tokens;
        if (out.status != 1) {
            fprintf(stderr, "the request failed\n");
            exit(1);
        }
        if (t < f.wall_s_per_token) {
            // Read straight after the round that set the new minimum, so both figures describe the
            // same request.
            f = {t, get_last_eval_time()};
        }
    }
    return f;
}

} // namespace

int main(int argc, char ** argv) {
    bench::shape s;
    s.n_layer       = 4;
    std::string dir = "/tmp";
    bool keep       = false;
    int nth         = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
            nth = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--layers") == 0 && i + 1 < argc) {
            s.n_layer = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--tokens") == 0 && i + 1 < argc) {
            g_tokens = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--keep") == 0 && i + 1 < argc) {
            dir  = argv[++i];
            keep = true;
        } else {
            fprintf(stderr, "usage: %s [--layers N] [--tokens N] [--threads N] [--keep DIR]\n", argv[0]);
            return 2;
        }
    }
    // atoi gives 0 for text that is not a number, so such values are refused here too. The upper
    // limit keeps a run inside the 1024-position contexts.
    if (s.n_layer < 1 || g_tokens < 1 || g_tokens > 900) {
        fprintf(stderr, "layers must be at least 1 and tokens 1 to 900\n");
        return 2;
    }
    llama_backend_init();
    llama_log_set(bench::quiet_log, nullptr);
    // Covers a missing --threads as well as zero, negative or non-numeric values.
    if (nth < 1) {
        nth = (int) std::thread::hardware_concurrency();
    }

    // The layer count is the only part of the shape an option can change, so having it in the name
    // stops a kept 4-layer file from being reused for 8 layers.
    const std::string path = dir + "/bench-service-q8_0-" + std::to_string(s.n_layer) + ".gguf";
    struct stat st;
    // Without --keep the file is written every time; with it, only when stat finds none, and an
    // existing file is used as it is.
    if ((!keep || stat(path.c_str(), &st) != 0) && !bench::write_model(path, s, GGML_TYPE_Q8_0, nth)) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }
    if (!bench::cache_afresh(path)) {
        fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
    }

    // Runs to completion and frees its model before the service loads its own, so the two are not
    // in memory together.
    const double raw = raw_loop(path, nth);

    load_model_inputs li{};
    const char * empty[16];
    for (const char *& e : empty) {
        e = "";
    }
    li.threads         = nth;
    li.blas_threads    = nth;
    li.ctx_size        = 1024;
    li.executable_path = "";
    // Borrowed from path, which lives until main returns.
    li.model_filename  = path.c_str();
    li.lora_filename   = "";
    li.lora_base       = "";
    li.mmproj_filename = "";
    li.use_mmap        = true;
    li.vulkan_devices  = "";
    li.blas_batch_size = 512;
    li.debug_mode      = -1;
    std::copy(empty, empty + SERVICE_MAX_BANNED_TOKENS, li.banned_tokens);
    // the service reports its load on standard output: keep the table apart
    fflush(stdout);
    if (!load_model(li)) {
        fprintf(stderr, "the service cannot load %s\n", path.c_str());
        return 1;
    }
    const service_figures greedy   = service_loop(true);
    const service_figures sampling = service_loop(false);
    // Both service runs are over by now; on POSIX systems a file that is still mapped can lose its
    // name while its data stays readable.
    if (!keep) {
        remove(path.c_str());
    }

    printf("\n\nllama shape: n_embd %lld, n_ff %lld, %lld layers, vocabulary %lld, Q8_0; %d threads; %d tokens\n",
           (long long) s.n_embd, (long long) s.n_ff, (long long) s.n_layer, (long long) s.n_vocab, nth, g_tokens);
    printf("%-30s %10s %10s %12s %22s\n", "loop", "ms/token", "tokens/s", "cost/token", "service's own ms/token");
    printf("%-30s %10.2f %10.1f %12s %22s\n", "llama_decode + greedy pick", raw * 1e3, 1.0 / raw, "-", "-");
    // Both labels decay to const char *, which gives the pairs one type, as the braced list
    // requires.
    for (const auto & row : {std::make_pair("service, greedy", greedy), std::make_pair("service, default samplers", sampling)}) {
        // The cost is the extra time relative to the plain loop: 20 ms raw and 21 ms through the
        // service print as 5.0%, and a faster service gives a negative figure.
        printf("%-30s %10.2f %10.1f %11.1f%% %22.1f\n", row.first, row.second.wall_s_per_token * 1e3,
               1.0 / row.second.wall_s_per_token, 100.0 * (row.second.wall_s_per_token - raw) / raw,
               row.second.reported_ms_per_token);
    }
    llama_backend_free();
    return 0;
}
