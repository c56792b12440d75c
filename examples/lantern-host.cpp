// A command-line host of the generation service: loads a model through the
// exported interface, runs one request on a worker thread and prints its text
// from the main thread as the tokens arrive. Ctrl-C ends the request early
// (a second one ends the program). With --image-model it loads an image
// model instead and writes the picture of the prompt to a PNG file.
//
// Standard output carries the prompt and the generated text only: the
// library's own progress lines, which it writes to standard output, are sent
// to standard error with --verbose and dropped otherwise; its errors always
// reach standard error.

#include "llama.h"
#include "service.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

void on_interrupt(int) {
    if (g_interrupted) {
        std::_Exit(130);
    }
    g_interrupted = 1;
}

struct options {
    std::string model;
    std::string prompt;
    std::string grammar;
    std::vector<std::string> stops;
    int n_predict   = 128;
    int ctx_size    = 2048;
    int threads     = 0; // 0: the hardware's count, less one
    int seed        = -1;
    int top_k       = 40;
    float temp      = 0.8f;
    float top_p     = 0.95f;
    float min_p     = 0.05f;
    float rep_pen   = 1.1f;
    int rep_last_n  = 64;
    bool verbose    = false;
    // image mode
    std::string image_model;
    std::string negative;
    std::string output  = "out.png";
    std::string sampler = "euler a";
    int width           = 512;
    int height          = 512;
    int steps           = 20;
    float cfg_scale     = 7.0f;
};

void usage(const char * argv0) {
    std::fprintf(stderr,
                 "usage: %s -m MODEL [options]\n"
                 "\n"
                 "  -m, --model FILE        model file (GGUF)\n"
                 "  -p, --prompt TEXT       prompt (default: empty)\n"
                 "  -f, --file FILE         read the prompt from a file\n"
                 "  -n, --n-predict N       tokens to generate (default: 128)\n"
                 "  -c, --ctx-size N        context length (default: 2048)\n"
                 "  -t, --threads N         threads (default: cores less one)\n"
                 "  -s, --seed N            seed, -1 for one from the clock (default: -1)\n"
                 "      --temp X            temperature, 0 for the most likely token (default: 0.8)\n"
                 "      --top-k N           keep the N most likely tokens, 0 for all (default: 40)\n"
                 "      --top-p X           nucleus threshold, 1 for off (default: 0.95)\n"
                 "      --min-p X           minimum relative probability (default: 0.05)\n"
                 "      --repeat-penalty X  penalty of recent tokens, 1 for off (default: 1.1)\n"
                 "      --repeat-last-n N   tokens the penalty looks back on (default: 64)\n"
                 "      --stop TEXT         end the text where TEXT appears (up to %d times)\n"
                 "      --grammar-file FILE constrain the text by a grammar\n"
                 "  -v, --verbose           keep the library's load and progress messages\n"
                 "  -h, --help              this text\n"
                 "\n"
                 "image mode: %s --image-model MODEL -p PROMPT [options]\n"
                 "      --image-model FILE  image model (safetensors, GGUF or a diffusers folder)\n"
                 "      --negative TEXT     negative prompt\n"
                 "  -o, --output FILE       PNG file to write (default: out.png)\n"
                 "  -W, --width N           width in pixels (default: 512)\n"
                 "  -H, --height N          height in pixels (default: 512)\n"
                 "      --steps N           sampling steps (default: 20)\n"
                 "      --cfg-scale X       guidance scale (default: 7)\n"
                 "      --sampler NAME      sampler (default: \"euler a\")\n"
                 "  -s, -t, -v as above\n",
                 argv0, SERVICE_MAX_STOP_SEQS, argv0);
}

bool read_file(const std::string & path, std::string & out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

bool to_int(const char * s, int & out) {
    char * end = nullptr;
    const long v = std::strtol(s, &end, 10);
    if (end == s || *end != '\0' || v < -2147483647L || v > 2147483647L) {
        return false;
    }
    out = (int) v;
    return true;
}

bool to_float(const char * s, float & out) {
    char * end = nullptr;
    out = std::strtof(s, &end);
    return end != s && *end == '\0';
}

// Returns 0 to go on, or the exit status.
int parse(int argc, char ** argv, options & o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            usage(argv[0]);
            return -1;
        }
        if (a == "-v" || a == "--verbose") {
            o.verbose = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "error: %s needs a value (or is unknown)\n", a.c_str());
            return 2;
        }
        const char * v = argv[++i];
        bool ok = true;
        if (a == "-m" || a == "--model") {
            o.model = v;
        } else if (a == "-p" || a == "--prompt") {
            o.prompt = v;
        } else if (a == "-f" || a == "--file") {
            if (!read_file(v, o.prompt)) {
                std::fprintf(stderr, "error: cannot read the prompt file '%s'\n", v);
                return 2;
            }
        } else if (a == "--image-model") {
            o.image_model = v;
        } else if (a == "--negative") {
            o.negative = v;
        } else if (a == "-o" || a == "--output") {
            o.output = v;
        } else if (a == "--sampler") {
            o.sampler = v;
        } else if (a == "-W" || a == "--width") {
            ok = to_int(v, o.width);
        } else if (a == "-H" || a == "--height") {
            ok = to_int(v, o.height);
        } else if (a == "--steps") {
            ok = to_int(v, o.steps);
        } else if (a == "--cfg-scale") {
            ok = to_float(v, o.cfg_scale);
        } else if (a == "--grammar-file") {
            if (!read_file(v, o.grammar)) {
                std::fprintf(stderr, "error: cannot read the grammar file '%s'\n", v);
                return 2;
            }
        } else if (a == "--stop") {
            if (o.stops.size() >= SERVICE_MAX_STOP_SEQS) {
                std::fprintf(stderr, "error: at most %d stop texts\n", SERVICE_MAX_STOP_SEQS);
                return 2;
            }
            o.stops.push_back(v);
        } else if (a == "-n" || a == "--n-predict") {
            ok = to_int(v, o.n_predict);
        } else if (a == "-c" || a == "--ctx-size") {
            ok = to_int(v, o.ctx_size);
        } else if (a == "-t" || a == "--threads") {
            ok = to_int(v, o.threads);
        } else if (a == "-s" || a == "--seed") {
            ok = to_int(v, o.seed);
        } else if (a == "--top-k") {
            ok = to_int(v, o.top_k);
        } else if (a == "--repeat-last-n") {
            ok = to_int(v, o.rep_last_n);
        } else if (a == "--temp") {
            ok = to_float(v, o.temp);
        } else if (a == "--top-p") {
            ok = to_float(v, o.top_p);
        } else if (a == "--min-p") {
            ok = to_float(v, o.min_p);
        } else if (a == "--repeat-penalty") {
            ok = to_float(v, o.rep_pen);
        } else {
            std::fprintf(stderr, "error: unknown option %s\n", a.c_str());
            usage(argv[0]);
            return 2;
        }
        if (!ok) {
            std::fprintf(stderr, "error: bad value '%s' for %s\n", v, a.c_str());
            return 2;
        }
    }
    if (o.model.empty() && o.image_model.empty()) {
        std::fprintf(stderr, "error: no model given (-m FILE)\n");
        usage(argv[0]);
        return 2;
    }
    if (o.n_predict < 1 || o.ctx_size < 16) {
        std::fprintf(stderr, "error: -n must be at least 1 and -c at least 16\n");
        return 2;
    }
    if (o.threads <= 0) {
        const unsigned hw = std::thread::hardware_concurrency();
        o.threads = hw > 1 ? (int) hw - 1 : 1;
    }
    return 0;
}

// Keeps the runtime's errors and warnings, drops its information lines.
void log_errors_only(enum ggml_log_level level, const char * text, void *) {
    if (level == GGML_LOG_LEVEL_ERROR || level == GGML_LOG_LEVEL_WARN) {
        std::fputs(text, stderr);
    }
}

// The stream for the text, on a copy of standard output; standard output
// itself then goes to standard error or nowhere.
FILE * take_stdout(bool verbose) {
    std::fflush(stdout);
    const int text_fd = dup(STDOUT_FILENO);
    FILE * text = text_fd >= 0 ? fdopen(text_fd, "w") : nullptr;
    if (text == nullptr) {
        return stdout;
    }
    const int sink = verbose ? dup(STDERR_FILENO) : open("/dev/null", O_WRONLY);
    if (sink >= 0) {
        dup2(sink, STDOUT_FILENO);
        close(sink);
    }
    return text;
}

// Standard base64 to bytes, up to the first character outside the alphabet.
std::vector<unsigned char> from_base64(const char * text) {
    std::vector<unsigned char> out;
    uint32_t acc = 0;
    int bits     = 0;
    for (const char * c = text; *c; ++c) {
        const char * alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const char * at       = std::strchr(alphabet, *c);
        if (at == nullptr) {
            break;
        }
        acc = (acc << 6) | (uint32_t) (at - alphabet);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back((unsigned char) (acc >> bits));
        }
    }
    return out;
}

// Image mode: one picture of the prompt, written as a PNG file.
int run_image(const options & o) {
    sd_load_model_inputs li{};
    li.model_filename = o.image_model.c_str();
    li.vulkan_devices = "";
    li.threads        = o.threads;
    li.debug_mode     = o.verbose ? 1 : 0;
    if (!sd_load_model(li)) {
        std::fprintf(stderr, "error: cannot load the image model '%s' (the messages above say why)\n",
                     o.image_model.c_str());
        return 1;
    }
    sd_generation_inputs gi{};
    gi.prompt          = o.prompt.c_str();
    gi.negative_prompt = o.negative.c_str();
    gi.init_image_b64  = "";
    gi.cfg_scale       = o.cfg_scale;
    gi.sample_steps    = o.steps;
    gi.width           = o.width;
    gi.height          = o.height;
    gi.seed            = o.seed;
    gi.sample_method   = o.sampler.c_str();
    gi.quiet           = false; // a progress line per step
    const sd_generation_outputs out = sd_generate(gi);
    if (out.status != 1 || out.data == nullptr) {
        std::fprintf(stderr, "error: the image request failed (the messages above say why)\n");
        return 1;
    }
    const std::vector<unsigned char> png = from_base64(out.data);
    FILE * f                             = std::fopen(o.output.c_str(), "wb");
    const bool written = f != nullptr && std::fwrite(png.data(), 1, png.size(), f) == png.size();
    if (f != nullptr && std::fclose(f) != 0) {
        std::fprintf(stderr, "error: cannot write '%s'\n", o.output.c_str());
        return 1;
    }
    if (!written) {
        std::fprintf(stderr, "error: cannot write '%s'\n", o.output.c_str());
        return 1;
    }
    std::fprintf(stderr, "wrote %s (%zu bytes, %dx%d)\n", o.output.c_str(), png.size(), o.width, o.height);
    return 0;
}

// The program's folder as the service takes it: a prefix that file names
// follow directly, so with its separator (empty for the working folder).
std::string directory_prefix_of(const char * argv0) {
    const std::string p = argv0;
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

} // namespace

int main(int argc, char ** argv) {
    options o;
    const int rc = parse(argc, argv, o);
    if (rc != 0) {
        return rc < 0 ? 0 : rc;
    }

    if (!o.image_model.empty()) {
        // the image service's progress lines are the program's progress;
        // standard output stays free of them
        std::fflush(stdout);
        dup2(STDERR_FILENO, STDOUT_FILENO);
        return run_image(o);
    }

    const std::string exe_dir = directory_prefix_of(argv[0]);

    load_model_inputs li{};
    li.threads         = o.threads;
    li.blas_threads    = o.threads;
    li.ctx_size        = o.ctx_size;
    li.executable_path = exe_dir.c_str();
    li.model_filename  = o.model.c_str();
    li.lora_filename   = "";
    li.lora_base       = "";
    li.mmproj_filename = "";
    li.use_mmap        = true;
    li.context_shift   = true;
    li.vulkan_devices  = "";
    li.blas_batch_size = 512;
    li.debug_mode      = o.verbose ? 1 : -1;
    li.gpu_layers      = 0;
    for (const char *& t : li.banned_tokens) {
        t = "";
    }

    FILE * out = take_stdout(o.verbose);
    if (!o.verbose) {
        llama_log_set(log_errors_only, nullptr);
    }
    if (!load_model(li)) {
        std::fprintf(stderr, "error: cannot load the model '%s' (the messages above say why)\n", o.model.c_str());
        return 1;
    }

    generation_inputs gi{};
    gi.seed              = o.seed;
    gi.prompt            = o.prompt.c_str();
    gi.memory_text       = "";
    gi.ctx_size          = o.ctx_size;
    gi.n_predict         = o.n_predict;
    gi.temperature       = o.temp;
    gi.top_k             = o.top_k;
    gi.top_p             = o.top_p;
    gi.min_p             = o.min_p;
    gi.typical_p         = 1.0f;
    gi.tfs_z             = 1.0f;
    gi.repeat_penalty    = o.rep_pen;
    gi.repeat_last_n     = o.rep_last_n;
    gi.mirostat_eta      = 0.1f;
    gi.mirostat_tau      = 5.0f;
    gi.sampler_len       = 0; // the service's own order
    gi.allow_eos         = true;
    gi.stream_tokens     = true;
    gi.grammar           = o.grammar.c_str();
    gi.quiet             = !o.verbose;
    gi.dynatemp_exponent = 1.0f;
    for (const char *& img : gi.images) {
        img = "";
    }
    for (size_t i = 0; i < SERVICE_MAX_STOP_SEQS; ++i) {
        gi.stop_sequence[i] = i < o.stops.size() ? o.stops[i].c_str() : "";
    }
    for (logit_bias & b : gi.logit_biases) {
        b.token_id = -1;
    }

    std::signal(SIGINT, on_interrupt);

    std::atomic<bool> done{false};
    generation_outputs result{};
    std::thread worker([&] {
        result = generate(gi);
        done   = true;
    });

    std::fputs(o.prompt.c_str(), out);
    std::fflush(out);
    int shown = 0;
    auto drain = [&] {
        for (const int n = get_stream_count(); shown < n; ++shown) {
            const char * piece = new_token(shown);
            if (piece != nullptr) {
                std::fputs(piece, out);
            }
        }
        std::fflush(out);
    };
    // The budget is set only once the prompt has been read, and an abort
    // before that is lost: keep asking until the request ends.
    while (!done) {
        if (g_interrupted) {
            abort_generate();
        }
        drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    worker.join();
    drain();
    std::fputc('\n', out);
    std::fflush(out);

    if (result.status != 1) {
        std::fprintf(stderr, "error: the request failed (the messages above say why)\n");
        return 1;
    }

    static const char * const reasons[] = {"token budget used or aborted", "end of text", "stop text"};
    const int reason = get_last_stop_reason();
    const int n      = get_last_token_count();
    const float pt   = get_last_process_time(); // ms per prompt token
    const float et   = get_last_eval_time();    // ms per generated token
    std::fprintf(stderr, "\n%d tokens; prompt %.1f ms/token, generation %.1f ms/token (%.1f tokens/s); seed %d; ended by %s\n",
                 n, pt, et, et > 0 ? 1000.0f / et : 0.0f, get_last_seed(),
                 reason >= 0 && reason <= 2 ? reasons[reason] : "nothing");
    return g_interrupted ? 130 : 0;
}
