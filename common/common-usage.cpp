// The help text of the command-line options, with the defaults of the record
// it is given.

#include "common.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace LLAMA_NS {

namespace {

// Help texts start in column 25; forms too long for that stand on a line of
// their own with the text below them.
const size_t HELP_COLUMN = 24;

// Prints one option. "-h, --help" makes a head of 12 characters, so 12 spaces follow and the first
// help line shares its row. The texts go through %s, so a percent sign in them is printed and not
// read as a format.
void entry(const std::string & forms, const std::vector<std::string> & lines) {
    const std::string head = "  " + forms;
    const std::string indent(HELP_COLUMN, ' ');
    size_t first = 0;
    // The strict comparison guarantees at least one space between the forms and the text: a head
    // of 23 characters still fits, one of 24 goes on its own line. An empty list of lines also
    // takes the other branch, since lines[0] would not exist.
    if (head.size() < HELP_COLUMN && !lines.empty()) {
        printf("%s%s%s\n", head.c_str(), std::string(HELP_COLUMN - head.size(), ' ').c_str(), lines[0].c_str());
        // The first line is out already, so the loop starts with the second. In the other branch
        // first stays 0 and the loop prints all of them.
        first = 1;
    } else {
        printf("%s\n", head.c_str());
    }
    for (size_t k = first; k < lines.size(); ++k) {
        printf("%s%s\n", indent.c_str(), lines[k].c_str());
    }
}

// A help line with the values printf puts in it.
std::string F(const char * format, ...) __attribute__((format(printf, 1, 2)));

// Formats in two passes, one to measure and one to write, so no length limit is needed. The format
// attribute on the declaration lets the compiler check the arguments against the format, as it
// does for printf.
std::string F(const char * format, ...) {
    va_list args;
    va_list again;
    va_start(args, format);
    // The first vsnprintf uses up args, so the second pass needs a copy made beforehand. Both
    // lists need their own va_end.
    va_copy(again, args);
    // With no buffer and size 0, vsnprintf just returns the length it would need, without the
    // terminating zero. A negative result means an error and leads to an empty line.
    const int n = vsnprintf(nullptr, 0, format, args);
    std::string line(n > 0 ? (size_t) n : 0, '\0');
    if (n > 0) {
        // The size counts the terminating zero, which falls on the place std::string keeps behind
        // its last character. With n as the size, the last character of the text would be lost.
        vsnprintf(&line[0], (size_t) n + 1, format, again);
    }
    va_end(again);
    va_end(args);
    return line;
}

} // namespace

// Prints to standard output. Values marked as defaults come from params where the text is
// formatted, so the caller decides what is shown; the calls in the parser pass a fresh record for
// that reason. Other defaults are fixed words and have to be edited by hand. This list is separate
// from the parser's option table, so a new option needs an entry in both.
void gpt_print_usage(int /*argc*/, char ** argv, const gpt_params & params) {
    const llama_sampling_params & sparams = params.sparams;

    std::string sampler_names;
    std::string sampler_letters;
    // Builds the default sequence in the two notations the parser reads: names joined by ';' for
    // --samplers and bare letters for --sampling-seq. Top-k followed by min-p gives top_k;min_p in
    // the first.
    for (const llama_sampler_type type : sparams.samplers_sequence) {
        if (!sampler_names.empty()) {
            sampler_names += ';';
        }
        sampler_names += sampler_type_to_name_string(type);
        // The enumerator's value is the letter itself, the same fact sampler_types_from_chars
        // relies on.
        sampler_letters += (char) type;
    }

    printf("\n");
    // The program name is the one use made of argv, so its first entry must be a valid string.
    printf("usage: %s [options]\n", argv[0]);
    printf("\n");
    printf("options:\n");
    entry("-h, --help", { "show this help message and exit" });
    entry("--version", { "show version and build info" });
    entry("-i, --interactive", { "run in interactive mode" });
    entry("--interactive-first", { "run in interactive mode and wait for input right away" });
    entry("-ins, --instruct", { "run in instruction mode" });
    entry("-cml, --chatml", { "run in chatml mode (use with ChatML-compatible models)" });
    // The doubled backslash is C++ spelling; the user sees a single one between the quotes.
    entry("--multiline-input", { "allows you to write or paste multiple lines without ending each in '\\'" });
    entry("-r PROMPT, --reverse-prompt PROMPT", {
        "halt generation at PROMPT, return control in interactive mode",
        "(can be specified more than once for multiple prompts).",
    });
    entry("--color", { "colorise output to distinguish prompt and user input from generations" });
    // The -1 fits the parser, which reads the seed as unsigned and turns -1 into the largest
    // 32-bit value.
    entry("-s SEED, --seed SEED", { "RNG seed (default: -1, use random seed for < 0)" });
    // Shows the count held in the record. The parser replaces a given value of 0 or less by the
    // number of hardware threads.
    entry("-t N, --threads N", { F("number of threads to use during generation (default: %d)", params.n_threads) });
    entry("-tb N, --threads-batch N", {
        "number of threads to use during batch and prompt processing (default: same as --threads)" });
    entry("-td N, --threads-draft N", { "number of threads to use during generation (default: same as --threads)" });
    entry("-tbd N, --threads-batch-draft N", {
        "number of threads to use during batch and prompt processing (default: same as --threads-draft)" });
    entry("-p PROMPT, --prompt PROMPT", { "prompt to start generation with (default: empty)" });
    // These are the escapes process_escapes decodes, so a change there belongs here too. The
    // backslashes are doubled for C++ and come out single.
    entry("-e, --escape", { "process prompt escapes sequences (\\n, \\r, \\t, \\', \\\", \\\\, \\xHH)" });
    entry("--prompt-cache FNAME", { "file to cache prompt state for faster startup (default: none)" });
    entry("--prompt-cache-all", {
        "if specified, saves user input and generations to cache as well.",
        "not supported with --interactive or other interactive options",
    });
    entry("--prompt-cache-ro", { "if specified, uses the prompt cache but does not update it." });
    entry("--random-prompt", { "start with a randomized prompt." });
    entry("--in-prefix-bos", { "prefix BOS to user inputs, preceding the `--in-prefix` string" });
    entry("--in-prefix STRING", { "string to prefix user inputs with (default: empty)" });
    entry("--in-suffix STRING", { "string to suffix after user inputs with (default: empty)" });
    entry("-f FNAME, --file FNAME", { "prompt file to start generation." });
    entry("-bf FNAME, --binary-file FNAME", { "binary file containing multiple choice tasks." });
    entry("-n N, --n-predict N", {
        F("number of tokens to predict (default: %d, -1 = infinity, -2 = until context filled)", params.n_predict) });
    // The 0 stands for a size taken from the model, so it is a meaningful value and not a missing
    // one.
    entry("-c N, --ctx-size N", { F("size of the prompt context (default: %d, 0 = loaded from model)", params.n_ctx) });
    entry("-b N, --batch-size N", { F("logical maximum batch size (default: %d)", params.n_batch) });
    entry("-ub N, --ubatch-size N", { F("physical maximum batch size (default: %d)", params.n_ubatch) });
    // Two lines, because the list of names can get long; it is the text assembled at the top of
    // this function, in a form that can be passed back to --samplers.
    entry("--samplers", {
        "samplers that will be used for generation in the order, separated by ';'",
        F("(default: %s)", sampler_names.c_str()),
    });
    entry("--sampling-seq", { F("simplified sequence for samplers that will be used (default: %s)", sampler_letters.c_str()) });
    entry("--top-k N", { F("top-k sampling (default: %d, 0 = disabled)", sparams.top_k) });
    // Float members are shown with one decimal, so the figure is rounded: 0.95 would appear as 0.9
    // or 1.0 and not in full. The casts spell out the promotion to double that a variadic call
    // makes anyway.
    entry("--top-p N", { F("top-p sampling (default: %.1f, 1.0 = disabled)", (double) sparams.top_p) });
    entry("--min-p N", { F("min-p sampling (default: %.1f, 0.0 = disabled)", (double) sparams.min_p) });
    entry("--tfs N", { F("tail free sampling, parameter z (default: %.1f, 1.0 = disabled)", (double) sparams.tfs_z) });
    entry("--typical N", {
        F("locally typical sampling, parameter p (default: %.1f, 1.0 = disabled)", (double) sparams.typical_p) });
    // The special values are passed on as they are: the parser stores -1 without replacing it by a
    // context size.
    entry("--repeat-last-n N", {
        F("last n tokens to consider for penalize (default: %d, 0 = disabled, -1 = ctx_size)", sparams.penalty_last_n) });
    entry("--repeat-penalty N", {
        F("penalize repeat sequence of tokens (default: %.1f, 1.0 = disabled)", (double) sparams.penalty_repeat) });
    entry("--presence-penalty N", {
        F("repeat alpha presence penalty (default: %.1f, 0.0 = disabled)", (double) sparams.penalty_present) });
    entry("--frequency-penalty N", {
        F("repeat alpha frequency penalty (default: %.1f, 0.0 = disabled)", (double) sparams.penalty_freq) });
    entry("--dynatemp-range N", {
        F("dynamic temperature range (default: %.1f, 0.0 = disabled)", (double) sparams.dynatemp_range) });
    entry("--dynatemp-exp N", { F("dynamic temperature exponent (default: %.1f)", (double) sparams.dynatemp_exponent) });
    // The number picks the version, so the last line explains the values as well as the default.
    entry("--mirostat N", {
        "use Mirostat sampling.",
        "Top K, Nucleus, Tail Free and Locally Typical samplers are ignored if used.",
        F("(default: %d, 0 = disabled, 1 = Mirostat, 2 = Mirostat 2.0)", sparams.mirostat),
    });
    entry("--mirostat-lr N", { F("Mirostat learning rate, parameter eta (default: %.1f)", (double) sparams.mirostat_eta) });
    entry("--mirostat-ent N", { F("Mirostat target entropy, parameter tau (default: %.1f)", (double) sparams.mirostat_tau) });
    // The examples follow the form parse_logit_bias expects, with the sign directly between id and
    // number. It is required even for a positive bias.
    entry("-l TOKEN_ID(+/-)BIAS, --logit-bias TOKEN_ID(+/-)BIAS", {
        "modifies the likelihood of a token appearing in the completion,",
        "i.e. `--logit-bias 15043+1` to increase the likelihood of token 15043,",
        "or `--logit-bias 15043-1` to decrease it",
    });
    entry("--grammar GRAMMAR", { "GBNF grammar to constrain generations" });
    entry("--grammar-file FNAME", { "file to read the grammar from" });
    entry("--cfg-negative-prompt PROMPT", { "negative prompt to use for guidance. (default: empty)" });
    entry("--cfg-negative-prompt-file FNAME", { "negative prompt file to use for guidance. (default: empty)" });
    // Uses %f and so shows six decimals, for example 1.000000, unlike the one decimal of its
    // neighbours.
    entry("--cfg-scale N", { F("strength of guidance (default: %f, 1.0 = disable)", (double) sparams.cfg_scale) });
    // The words in braces are the ones the parser's list accepts, and it compares them exactly.
    // The same holds for --pooling below.
    entry("--rope-scaling {none,linear,yarn}", {
        "RoPE frequency scaling method, defaults to linear unless specified by the model" });
    entry("--rope-scale N", { "RoPE context scaling factor, expands context by a factor of N" });
    entry("--rope-freq-base N", { "RoPE base frequency, used by NTK-aware scaling (default: loaded from model)" });
    // The inverse of --rope-scale: a scale of 4 there equals 0.25 here, and both options write the
    // same member.
    entry("--rope-freq-scale N", { "RoPE frequency scaling factor, expands context by a factor of 1/N" });
    entry("--yarn-orig-ctx N", { "YaRN: original context size of model (default: 0 = model training context size)" });
    entry("--yarn-ext-factor N", {
        "YaRN: extrapolation mix factor (default: -1.0 = from the model, 0.0 = full interpolation)" });
    entry("--yarn-attn-factor N", { "YaRN: scale sqrt(t) or attention magnitude (default: 1.0)" });
    entry("--yarn-beta-slow N", { F("YaRN: high correction dim or alpha (default: %.1f)", (double) params.yarn_beta_slow) });
    entry("--yarn-beta-fast N", { F("YaRN: low correction dim or beta (default: %.1f)", (double) params.yarn_beta_fast) });
    entry("--pooling {none,mean,cls}", { "pooling type for embeddings, use model default if unspecified" });
    entry("-dt N, --defrag-thold N", {
        F("KV cache defragmentation threshold (default: %.1f, < 0 - disabled)", (double) params.defrag_thold) });
    entry("--ignore-eos", { "ignore end of stream token and continue generating (implies --logit-bias EOS-inf)" });
    entry("--penalize-nl", { "penalize newline tokens" });
    entry("--temp N", { F("temperature (default: %.1f)", (double) sparams.temp) });
    entry("--all-logits", { "return logits for all tokens in the batch (default: disabled)" });
    entry("--hellaswag", { "compute HellaSwag score over random tasks from datafile supplied with -f" });
    // The task counts are size_t, hence %zu; %d would read the wrong width on 64-bit systems.
    entry("--hellaswag-tasks N", {
        F("number of tasks to use when computing the HellaSwag score (default: %zu)", params.hellaswag_tasks) });
    entry("--winogrande", { "compute Winogrande score over random tasks from datafile supplied with -f" });
    entry("--winogrande-tasks N", {
        F("number of tasks to use when computing the Winogrande score (default: %zu)", params.winogrande_tasks) });
    entry("--multiple-choice", { "compute multiple choice score over random tasks from datafile supplied with -f" });
    entry("--multiple-choice-tasks N", {
        F("number of tasks to use when computing the multiple choice score (default: %zu)",
          params.multiple_choice_tasks) });
    // The base is a file name that the parser keeps in logits_file, the same member
    // --save-all-logits writes.
    entry("--kl-divergence", { "computes KL-divergence to logits provided via --kl-divergence-base" });
    entry("--keep N", { F("number of tokens to keep from the initial prompt (default: %d, -1 = all)", params.n_keep) });
    entry("--draft N", { F("number of tokens to draft for speculative decoding (default: %d)", params.n_draft) });
    entry("--chunks N", { F("max number of chunks to process (default: %d, -1 = all)", params.n_chunks) });
    entry("-np N, --parallel N", { F("number of parallel sequences to decode (default: %d)", params.n_parallel) });
    entry("-ns N, --sequences N", { F("number of sequences to decode (default: %d)", params.n_sequences) });
    entry("-ps N, --p-split N", { F("speculative decoding split probability (default: %.1f)", (double) params.p_split) });
    entry("-cb, --cont-batching", { "enable continuous batching (a.k.a dynamic batching) (default: disabled)" });
    entry("--mmproj MMPROJ_FILE", { "path to a multimodal projector file" });
    entry("--image IMAGE_FILE", { "path to an image file. use with multimodal models" });
    // Asks the runtime and not the record, so the help leaves the option out where the platform
    // cannot do it. The parser takes --mlock and --no-mmap regardless of these checks.
    if (llama_supports_mlock()) {
        entry("--mlock", { "force system to keep model in RAM rather than swapping or compressing" });
    }
    if (llama_supports_mmap()) {
        entry("--no-mmap", { "do not memory-map model (slower load but may reduce pageouts if not using mlock)" });
    }
    // The three names must match the words in the parser's list for this option.
    entry("--numa TYPE", {
        "attempt optimizations that help on some NUMA systems",
        "  - distribute: spread execution evenly over all nodes",
        "  - isolate: only spawn threads on CPUs on the node that execution started on",
        "  - numactl: use the CPU map provided by numactl",
        "if run without this previously, it is recommended to drop the system page cache before using this",
    });
    // Shown just by builds that can offload. In other builds the parser still takes -ngl and
    // -ngld, stores the number and prints a warning.
    if (llama_supports_gpu_offload()) {
        entry("-ngl N, --n-gpu-layers N", { "number of layers to store in VRAM" });
        entry("-ngld N, --n-gpu-layers-draft N", { "number of layers to store in VRAM for the draft model" });
        entry("-sm SPLIT_MODE, --split-mode SPLIT_MODE", {
            "how to split the model across multiple GPUs, one of:",
            "  - none: use one GPU only",
            "  - layer (default): split layers and KV across GPUs",
            "  - row: split rows across GPUs",
        });
        // The parser also takes '/' as a separator, so 3/1 means the same as 3,1.
        entry("-ts SPLIT, --tensor-split SPLIT", {
            "fraction of the model to offload to each GPU, comma-separated list of proportions, e.g. 3,1" });
        entry("-mg i, --main-gpu i", {
            "the GPU to use for the model (with split-mode = none),",
            F("or for intermediate results and KV (with split-mode = row) (default: %d)", params.main_gpu),
        });
    }
    entry("--verbose-prompt", {
        F("print a verbose prompt before generation (default: %s)", params.verbose_prompt ? "true" : "false") });
    // The member says whether the prompt is shown and the option suppresses it, so the value is
    // negated: display_prompt being true is printed as a default of false.
    entry("--no-display-prompt", {
        F("don't print prompt at generation (default: %s)", !params.display_prompt ? "true" : "false") });
    entry("-gan N, --grp-attn-n N", { F("group-attention factor (default: %d)", params.grp_attn_n) });
    // %.1f needs a floating-point argument, and the cast provides one whatever the member's type
    // is; a width of 512 prints as 512.0.
    entry("-gaw N, --grp-attn-w N", { F("group-attention width (default: %.1f)", (double) params.grp_attn_w) });
    entry("-dkvc, --dump-kv-cache", { "verbose print of the KV cache" });
    entry("-nkvo, --no-kv-offload", { "disable KV offload" });
    // The pointer from c_str is used during this call alone, since F returns a finished string of
    // its own.
    entry("-ctk TYPE, --cache-type-k TYPE", { F("KV cache data type for K (default: %s)", params.cache_type_k.c_str()) });
    entry("-ctv TYPE, --cache-type-v TYPE", { F("KV cache data type for V (default: %s)", params.cache_type_v.c_str()) });
    entry("--simple-io", { "use basic IO for better compatibility in subprocesses and limited consoles" });
    // The remark on --no-mmap describes what the parser does: both adapter options set use_mmap to
    // false.
    entry("--lora FNAME", { "apply LoRA adapter (implies --no-mmap)" });
    entry("--lora-scaled FNAME S", { "apply LoRA adapter with user defined scaling S (implies --no-mmap)" });
    entry("--lora-base FNAME", { "optional model to use as a base for the layers modified by the LoRA adapter" });
    entry("--control-vector FNAME", { "add a control vector" });
    entry("--control-vector-scaled FNAME S", { "add a control vector with user defined scaling S" });
    entry("--control-vector-layer-range START END", {
        "layer range to apply the control vector(s) to, start and end inclusive" });
    entry("-m FNAME, --model FNAME", { F("model path (default: %s)", params.model.c_str()) });
    entry("-md FNAME, --model-draft FNAME", { "draft model for speculative decoding" });
    entry("-mu MODEL_URL, --model-url MODEL_URL", { "model download url (default: unused)" });
    entry("-hfr REPO, --hf-repo REPO", { "Hugging Face model repository (default: unused)" });
    // When a repository is given without this option, gpt_params_parse_ex fills the file name in
    // from the model path.
    entry("-hff FILE, --hf-file FILE", { "Hugging Face model file (default: unused)" });
    // The parser adds a final '/' when it is missing, so the user may leave it out.
    entry("-ld LOGDIR, --logdir LOGDIR", { "path under which to save YAML logs (no logging if unset)" });
    entry("-lcs FNAME, --lookup-cache-static FNAME", {
        "path to static lookup cache to use for lookup decoding (not updated by generation)" });
    entry("-lcd FNAME, --lookup-cache-dynamic FNAME", {
        "path to dynamic lookup cache to use for lookup decoding (updated by generation)" });
    // The types are the prefixes parse_kv_override knows. In the example the key ends at the '=',
    // bool selects the type, and the value must be true or false in full.
    entry("--override-kv KEY=TYPE:VALUE", {
        "advanced option to override model metadata by key. may be specified multiple times.",
        "types: int, float, bool. example: --override-kv tokenizer.ggml.add_bos_token=bool:false",
    });
    entry("-ptc N, --print-token-count N", { F("print token count every N tokens (default: %d)", params.n_print) });
    printf("\n");
}

#undef F

} // namespace LLAMA_NS
