// A command-line host of the generation service: loads a model through the
// exported interface, runs one request on a worker thread and prints its text
// from the main thread as the tokens arrive. Ctrl-C ends the request early
// (a second one ends the program). With --image-model it loads an image
// model instead and writes the picture of the prompt to a PNG file.
//
// Standard output carries the prompt and the generated text only: the
// library's own progress lines, which it writes to standard output, are sent
// to standard error with --verbose and dropped otherwise; its errors always
// reach standard error. Every option is checked, and the grammar parsed,
// before a model is loaded.

#include "cpu-count.h"
#include "grammar-parser.h"
#include "llama.h"
#include "service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// The image service's sampler names, each with the names it also answers
// to; it takes any other name for the first.
const char * const SAMPLERS[][3] = {
    {"euler a", "euler_a", "k_euler_a"},
    {"euler", "k_euler", nullptr},
    {"heun", "k_heun", nullptr},
    {"dpm2", "k_dpm_2", nullptr},
    {"dpm++ 2m", "dpm++ 2m karras", "k_dpmpp_2m"},
    {"lcm", "k_lcm", nullptr},
};

struct options {
    std::string model;
    std::string prompt;
    std::string grammar;
    std::string grammar_file; // empty: no grammar
    std::vector<std::string> stops;
    int n_predict   = 128;
    int ctx_size    = 2048;
    int threads     = 0; // 0: the math cores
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

// The default thread count: more workers than cores only spin against each
// other.
int default_threads() {
    return LLAMA_NS::get_math_cpu_count();
}

int max_threads() {
    const unsigned hw = std::thread::hardware_concurrency();
    return hw > 0 ? (int) hw : INT_MAX;
}

// The names, each group after `lead` and before `sep`.
std::string sampler_names(const char * lead, const char * sep) {
    std::string names;
    for (const auto & s : SAMPLERS) {
        names += names.empty() ? lead : std::string(sep) + lead;
        names += std::string("\"") + s[0] + "\"";
        for (int i = 1; i < 3 && s[i] != nullptr; ++i) {
            names += std::string(i == 1 ? " (also \"" : ", \"") + s[i] + "\"";
        }
        names += s[1] != nullptr ? ")" : "";
    }
    return names;
}

void usage(FILE * to, const char * argv0) {
    std::fprintf(to,
                 "usage: %s -m MODEL [options]\n"
                 "\n"
                 "  -m, --model FILE        model file (GGUF or an older format the library reads)\n"
                 "  -p, --prompt TEXT       prompt; \\n, \\t, \\\\ and \\\" stand for a line break, a tab,\n"
                 "                          a backslash and a double quote (default: empty)\n"
                 "  -f, --file FILE         read the prompt from a file, as it is\n"
                 "  -n, --n-predict N       tokens to generate, at least 1 and less than -c (default: 128)\n"
                 "  -c, --ctx-size N        context length, at least 16 (default: 2048)\n"
                 "  -t, --threads N         threads, 1 to %d (default: %d, the physical cores of this\n"
                 "                          machine, only the performance cores of a hybrid processor)\n"
                 "  -s, --seed N            seed, -1 for one from the clock (default: -1)\n"
                 "      --temp X            temperature, 0 or more; 0 takes the most likely token (default: 0.8)\n"
                 "      --top-k N           keep the N most likely tokens, 0 for all (default: 40)\n"
                 "      --top-p X           nucleus threshold, 0 to 1; 1 for off (default: 0.95)\n"
                 "      --min-p X           minimum probability relative to the most likely, 0 to 1 (default: 0.05)\n"
                 "      --repeat-penalty X  penalty of recent tokens, above 0; 1 for off (default: 1.1)\n"
                 "      --repeat-last-n N   tokens the penalty looks back on, 0 or more (default: 64)\n"
                 "      --stop TEXT         end the text where TEXT appears, escapes as in -p (up to %d times)\n"
                 "      --grammar-file FILE constrain the text by a GBNF grammar\n"
                 "  -v, --verbose           keep the library's load and progress messages\n"
                 "  -h, --help              this text\n"
                 "\n"
                 "image mode: %s --image-model MODEL -p PROMPT [options]\n"
                 "      --image-model FILE  image model (safetensors, GGUF or a diffusers folder)\n"
                 "      --negative TEXT     negative prompt\n"
                 "  -o, --output FILE       PNG file to write (default: out.png)\n"
                 "  -W, --width N           width in pixels, a multiple of 64 up to 2048 (default: 512)\n"
                 "  -H, --height N          height in pixels, a multiple of 64 up to 2048 (default: 512)\n"
                 "      --steps N           sampling steps, 1 to 1000 (default: 20)\n"
                 "      --cfg-scale X       guidance scale (default: 7)\n"
                 "      --sampler NAME      sampler (default: \"euler a\"), one of\n"
                 "%s\n"
                 "  -s, -t, -v as above\n",
                 argv0, max_threads(), default_threads(), SERVICE_MAX_STOP_SEQS, argv0,
                 sampler_names("                            ", "\n").c_str());
}

// A host line on standard error. The library's lines on standard output go
// to standard error too with -v: they are flushed first, so that they come
// before the line that follows from them.
void report(const char * format, ...) __attribute__((format(printf, 1, 2)));
void report(const char * format, ...) {
    std::fflush(stdout);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

// The whole file; false with the reason otherwise. A directory fails here
// (a stream would read it as empty).
bool read_file(const char * path, std::string & out, std::string & why) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    out.clear();
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n == 0) {
            break;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            why = std::strerror(errno);
            close(fd);
            return false;
        }
        out.append(buf, (size_t) n);
    }
    close(fd);
    return true;
}

// Why the path cannot be opened as a model, or empty when it can.
std::string unopenable(const std::string & path, bool folder_allowed) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        return std::strerror(errno);
    }
    if (S_ISDIR(st.st_mode)) {
        return folder_allowed ? "" : "it is a directory, not a model file";
    }
    // (without blocking on a pipe that no one writes yet)
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return std::strerror(errno);
    }
    close(fd);
    return "";
}

// \n, \t, \\ and \" as the characters they stand for; any other backslash
// stays as it is.
std::string unescape(const std::string & s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        const char next = i + 1 < s.size() ? s[i + 1] : '\0';
        if (s[i] == '\\' && (next == 'n' || next == 't' || next == '\\' || next == '"')) {
            out += next == 'n' ? '\n' : next == 't' ? '\t' : next;
            ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool to_int(const char * s, int & out) {
    char * end = nullptr;
    errno = 0;
    const long v = std::strtol(s, &end, 10);
    if (end == s || *end != '\0' || errno != 0 || v < INT_MIN || v > INT_MAX) {
        return false;
    }
    out = (int) v;
    return true;
}

bool to_float(const char * s, float & out) {
    char * end = nullptr;
    out = std::strtof(s, &end);
    return end != s && *end == '\0' && std::isfinite(out);
}

// Parses the command line; 0 to go on, -1 for a finished -h, or the exit
// status. A bad value is named with the option and what it must be.
int parse(int argc, char ** argv, options & o) {
    const int n_max_threads = max_threads();
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            usage(stdout, argv[0]);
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
        // the range of the value, for the message when it is outside
        std::string must;
        auto whole = [&](int & field, long lo, long hi) {
            must = hi == INT_MAX ? "a whole number of at least " + std::to_string(lo)
                                 : "a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
            return to_int(v, field) && field >= lo && field <= hi;
        };
        auto real = [&](float & field, float lo, float hi, const char * text) {
            must = text;
            return to_float(v, field) && field >= lo && field <= hi;
        };
        bool ok = true;
        std::string why;
        if (a == "-m" || a == "--model") {
            o.model = v;
        } else if (a == "-p" || a == "--prompt") {
            o.prompt = unescape(v);
        } else if (a == "-f" || a == "--file") {
            if (!read_file(v, o.prompt, why)) {
                std::fprintf(stderr, "error: cannot read the prompt file '%s': %s\n", v, why.c_str());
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
            ok        = false;
            for (const auto & s : SAMPLERS) {
                for (const char * name : s) {
                    ok = ok || (name != nullptr && o.sampler == name);
                }
            }
            must = "one of " + sampler_names("", ", ");
        } else if (a == "-W" || a == "--width") {
            ok = whole(o.width, 64, 2048) && o.width % 64 == 0;
            must = "a multiple of 64 from 64 to 2048";
        } else if (a == "-H" || a == "--height") {
            ok = whole(o.height, 64, 2048) && o.height % 64 == 0;
            must = "a multiple of 64 from 64 to 2048";
        } else if (a == "--steps") {
            ok = whole(o.steps, 1, 1000);
        } else if (a == "--cfg-scale") {
            ok = real(o.cfg_scale, -INFINITY, INFINITY, "a number");
        } else if (a == "--grammar-file") {
            o.grammar_file = v;
            if (!read_file(v, o.grammar, why)) {
                std::fprintf(stderr, "error: cannot read the grammar file '%s': %s\n", v, why.c_str());
                return 2;
            }
        } else if (a == "--stop") {
            if (o.stops.size() >= SERVICE_MAX_STOP_SEQS) {
                std::fprintf(stderr, "error: at most %d stop texts\n", SERVICE_MAX_STOP_SEQS);
                return 2;
            }
            o.stops.push_back(unescape(v));
        } else if (a == "-n" || a == "--n-predict") {
            ok = whole(o.n_predict, 1, INT_MAX);
        } else if (a == "-c" || a == "--ctx-size") {
            ok = whole(o.ctx_size, 16, INT_MAX);
        } else if (a == "-t" || a == "--threads") {
            ok = whole(o.threads, 1, n_max_threads);
            if (n_max_threads != INT_MAX) {
                must += " (the logical processors of this machine)";
            }
        } else if (a == "-s" || a == "--seed") {
            ok = whole(o.seed, INT_MIN, INT_MAX);
            must = "a whole number";
        } else if (a == "--top-k") {
            ok = whole(o.top_k, 0, INT_MAX);
        } else if (a == "--repeat-last-n") {
            ok = whole(o.rep_last_n, 0, INT_MAX);
        } else if (a == "--temp") {
            ok = real(o.temp, 0.0f, INFINITY, "a number of at least 0");
        } else if (a == "--top-p") {
            ok = real(o.top_p, 0.0f, 1.0f, "a number from 0 to 1");
        } else if (a == "--min-p") {
            ok = real(o.min_p, 0.0f, 1.0f, "a number from 0 to 1");
        } else if (a == "--repeat-penalty") {
            ok = real(o.rep_pen, 0.0f, INFINITY, "a number above 0") && o.rep_pen > 0.0f;
        } else {
            std::fprintf(stderr, "error: unknown option %s\n", a.c_str());
            usage(stderr, argv[0]);
            return 2;
        }
        if (!ok) {
            std::fprintf(stderr, "error: bad value '%s' for %s: it must be %s\n", v, a.c_str(), must.c_str());
            return 2;
        }
    }
    if (o.model.empty() && o.image_model.empty()) {
        std::fprintf(stderr, "error: no model given (-m FILE)\n");
        usage(stderr, argv[0]);
        return 2;
    }
    if (o.n_predict >= o.ctx_size) {
        std::fprintf(stderr, "error: -n %d leaves no room for the prompt in a context of %d tokens: -n must be "
                     "less than -c\n", o.n_predict, o.ctx_size);
        return 2;
    }
    if (o.threads == 0) {
        o.threads = default_threads();
    }
    return 0;
}

// Whether a grammar text holds nothing but blanks and comments.
bool blank_grammar(const std::string & text) {
    bool comment = false;
    for (const char c : text) {
        comment = c == '#' || (comment && c != '\n' && c != '\r');
        if (!comment && c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            return false;
        }
    }
    return true;
}

// Parses the grammar as the service will, which would drop one that cannot
// be used and generate unconstrained text. The parser and the grammar
// runtime print what is wrong themselves.
bool grammar_usable(const options & o) {
    grammar_parser::parse_state state = grammar_parser::parse(o.grammar.c_str());
    const auto root = state.symbol_ids.find("root");
    const char * why = blank_grammar(o.grammar)         ? "it holds no rules"
                       : state.rules.empty()            ? "it does not parse"
                       : root == state.symbol_ids.end() ? "it has no rule named root"
                                                        : nullptr;
    if (why == nullptr) {
        std::vector<const llama_grammar_element *> rules = state.c_rules();
        llama_grammar * g = llama_grammar_init(rules.data(), rules.size(), root->second);
        why = g == nullptr ? "its rules cannot be started" : nullptr;
        llama_grammar_free(g);
    }
    if (why != nullptr) {
        std::fprintf(stderr, "error: the grammar file '%s' cannot be used: %s\n", o.grammar_file.c_str(), why);
        return false;
    }
    return true;
}

// Keeps the runtime's errors and warnings, drops its information lines.
void log_errors_only(enum ggml_log_level level, const char * text, void *) {
    if (level == GGML_LOG_LEVEL_ERROR || level == GGML_LOG_LEVEL_WARN) {
        std::fputs(text, stderr);
    }
}

// Points the library's standard output at fd.
void send_stdout_to(int fd) {
    std::fflush(stdout);
    dup2(fd, STDOUT_FILENO);
}

// The stream for the text, on a copy of standard output; standard output
// itself then goes to quiet_fd.
FILE * take_stdout(int quiet_fd) {
    std::fflush(stdout);
    const int text_fd = dup(STDOUT_FILENO);
    FILE * text = text_fd >= 0 ? fdopen(text_fd, "w") : nullptr;
    if (text == nullptr) {
        return stdout;
    }
    if (quiet_fd >= 0) {
        send_stdout_to(quiet_fd);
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

// The picture's file, opened before the picture is made so that a path that
// cannot be written fails at once. It is not truncated until the picture is
// there, and a file made here goes again when no picture comes.
struct output_file {
    std::string path;
    int fd    = -1;
    bool made = false;

    bool open(const std::string & p, std::string & why) {
        path = p;
        struct stat st;
        made = stat(p.c_str(), &st) != 0;
        fd   = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) {
            why = std::strerror(errno);
        }
        return fd >= 0;
    }

    void drop() {
        close(fd);
        if (made) {
            unlink(path.c_str());
        }
    }

    bool write_all(const std::vector<unsigned char> & bytes, std::string & why) {
        struct stat st;
        bool ok = fstat(fd, &st) == 0 && (!S_ISREG(st.st_mode) || ftruncate(fd, 0) == 0);
        for (size_t done = 0; ok && done < bytes.size();) {
            const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            ok = n > 0;
            done += ok ? (size_t) n : 0;
        }
        if (!ok) {
            why = std::strerror(errno);
        }
        if (close(fd) != 0 && ok) {
            why = std::strerror(errno);
            ok  = false;
        }
        if (!ok && made) {
            unlink(path.c_str());
        }
        return ok;
    }
};

// Image mode: one picture of the prompt, written as a PNG file.
int run_image(const options & o) {
    const std::string problem = unopenable(o.image_model, true);
    if (!problem.empty()) {
        report("error: cannot load the image model '%s': %s\n", o.image_model.c_str(), problem.c_str());
        return 1;
    }
    output_file file;
    std::string why;
    if (!file.open(o.output, why)) {
        report("error: cannot write '%s': %s\n", o.output.c_str(), why.c_str());
        return 2;
    }
    sd_load_model_inputs li{};
    li.model_filename = o.image_model.c_str();
    li.vulkan_devices = "";
    li.threads        = o.threads;
    li.debug_mode     = o.verbose ? 1 : 0;
    if (!sd_load_model(li)) {
        file.drop();
        report("error: cannot load the image model '%s' (the messages above say why)\n", o.image_model.c_str());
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
        file.drop();
        report("error: the image request failed (the messages above say why)\n");
        return 1;
    }
    const std::vector<unsigned char> png = from_base64(out.data);
    if (!file.write_all(png, why)) {
        report("error: cannot write '%s': %s\n", o.output.c_str(), why.c_str());
        return 1;
    }
    report("wrote %s (%zu bytes, %dx%d)\n", o.output.c_str(), png.size(), o.width, o.height);
    return 0;
}

// The program's folder as the service takes it: a prefix that file names
// follow directly, so with its separator (empty for the working folder).
std::string directory_prefix_of(const char * argv0) {
    const std::string p = argv0;
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

// Everything the file holds from its start.
std::string contents_of(FILE * f) {
    std::string text;
    std::rewind(f);
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof(buf), f)) > 0;) {
        text.append(buf, n);
    }
    return text;
}

// Loads the model. The load's standard output is kept aside when it would
// be dropped, since for a file of no format the library knows the reason is
// only printed there.
bool load(const options & o, const load_model_inputs & li, int quiet_fd) {
    const std::string problem = unopenable(o.model, false);
    if (!problem.empty()) {
        report("error: cannot load the model '%s': %s\n", o.model.c_str(), problem.c_str());
        return false;
    }
    FILE * kept = o.verbose || quiet_fd < 0 ? nullptr : std::tmpfile();
    if (kept != nullptr) {
        send_stdout_to(fileno(kept));
    }
    const bool loaded = load_model(li);
    if (kept != nullptr) {
        send_stdout_to(quiet_fd);
    }
    bool unknown = false;
    if (kept != nullptr) {
        unknown = contents_of(kept).find("\nUnknown Model, cannot load.\n") != std::string::npos;
        std::fclose(kept);
    }
    if (!loaded) {
        report(unknown ? "error: cannot load the model '%s': it is not a model file of a format the library reads\n"
                       : "error: cannot load the model '%s' (the messages above say why)\n",
               o.model.c_str());
    }
    return loaded;
}

} // namespace

int main(int argc, char ** argv) {
    // the library's lines reach standard error whole and in order (with -v
    // and in image mode standard output goes there)
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

    options o;
    const int rc = parse(argc, argv, o);
    if (rc != 0) {
        return rc < 0 ? 0 : rc;
    }
    if (!o.grammar_file.empty() && !grammar_usable(o)) {
        return 2;
    }

    if (!o.image_model.empty()) {
        // the image service's progress lines are the program's progress;
        // standard output stays free of them
        send_stdout_to(STDERR_FILENO);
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

    const int quiet_fd = o.verbose ? STDERR_FILENO : open("/dev/null", O_WRONLY | O_CLOEXEC);
    FILE * out = take_stdout(quiet_fd);
    if (!o.verbose) {
        llama_log_set(log_errors_only, nullptr);
    }
    if (!load(o, li, quiet_fd)) {
        return 1;
    }

    // The service keeps the end of a prompt that does not fit beside the
    // budget, with the start token in front.
    const int n_prompt = token_count(o.prompt.c_str()).count;
    if (n_prompt + o.n_predict > o.ctx_size) {
        report("note: the prompt is %d tokens, more than the context of %d holds beside -n %d: the %d at its end are "
               "kept\n",
               n_prompt, o.ctx_size, o.n_predict, o.ctx_size - o.n_predict);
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
        report("error: the request failed (the messages above say why)\n");
        return 1;
    }

    static const char * const reasons[] = {"token budget used or aborted", "end of text", "stop text"};
    const int reason = get_last_stop_reason();
    const int n      = get_last_token_count();
    const float pt   = get_last_process_time(); // ms per prompt token
    const float et   = get_last_eval_time();    // ms per generated token
    report("\n%d tokens; prompt %.1f ms/token, generation %.1f ms/token (%.1f tokens/s); seed %d; ended by %s\n", n,
           pt, et, et > 0 ? 1000.0f / et : 0.0f, get_last_seed(),
           reason >= 0 && reason <= 2 ? reasons[reason] : "nothing");
    return g_interrupted ? 130 : 0;
}
