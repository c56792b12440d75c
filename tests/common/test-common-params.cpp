// The defaults of the parameter record and the processor counts behind its
// default thread count.

#include "common.h"

#include "llama-test-util.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <thread>

using namespace LLAMA_NS;

namespace {

// A default-constructed record is checked with EXPECT macros, so one run reports each changed
// default instead of stopping at the first. Decimal fractions such as 0.1 and 0.95 have no exact
// binary form and are compared within 4 ULPs. Values such as 32 or -1 are compared exactly.
TEST(CommonParams, Defaults) {
    const gpt_params p;
    EXPECT_EQ(p.seed, 0xFFFFFFFFu);
    // This default is computed on the running machine, so it is compared with the function's own
    // result rather than a fixed number.
    EXPECT_EQ(p.n_threads, get_math_cpu_count());
    EXPECT_EQ(p.n_threads_draft, -1);
    EXPECT_EQ(p.n_threads_batch, -1);
    EXPECT_EQ(p.n_threads_batch_draft, -1);
    EXPECT_EQ(p.n_predict, -1);
    EXPECT_EQ(p.n_ctx, 512);
    EXPECT_EQ(p.n_batch, 2048);
    EXPECT_EQ(p.n_ubatch, 512);
    EXPECT_EQ(p.n_keep, 0);
    EXPECT_EQ(p.n_draft, 5);
    EXPECT_EQ(p.n_chunks, -1);
    EXPECT_EQ(p.n_parallel, 1);
    EXPECT_EQ(p.n_sequences, 1);
    EXPECT_FLOAT_EQ(p.p_split, 0.1f);
    EXPECT_EQ(p.n_gpu_layers, -1);
    EXPECT_EQ(p.n_gpu_layers_draft, -1);
    EXPECT_EQ(p.split_mode, LLAMA_SPLIT_MODE_LAYER);
    EXPECT_EQ(p.main_gpu, 0);
    for (float share : p.tensor_split) {
        EXPECT_EQ(share, 0.0f);
    }
    // The quotient is the element count because tensor_split is an array member. The loop above
    // passes for any length, so the size needs this check of its own. Were the member a pointer,
    // the quotient would be 8 / 4 = 2 on a 64-bit platform.
    EXPECT_EQ(sizeof(p.tensor_split) / sizeof(p.tensor_split[0]), 128u);
    EXPECT_EQ(p.grp_attn_n, 1);
    EXPECT_EQ(p.grp_attn_w, 512);
    EXPECT_EQ(p.n_print, -1);
    EXPECT_EQ(p.rope_freq_base, 0.0f);
    EXPECT_EQ(p.rope_freq_scale, 0.0f);
    EXPECT_EQ(p.yarn_ext_factor, -1.0f);
    EXPECT_EQ(p.yarn_attn_factor, 1.0f);
    EXPECT_EQ(p.yarn_beta_fast, 32.0f);
    EXPECT_EQ(p.yarn_beta_slow, 1.0f);
    EXPECT_EQ(p.yarn_orig_ctx, 0);
    EXPECT_EQ(p.defrag_thold, -1.0f);
    EXPECT_EQ(p.cb_eval, nullptr);
    EXPECT_EQ(p.cb_eval_user_data, nullptr);
    EXPECT_EQ(p.numa, GGML_NUMA_STRATEGY_DISABLED);
    EXPECT_EQ(p.rope_scaling_type, LLAMA_ROPE_SCALING_TYPE_UNSPECIFIED);
    EXPECT_EQ(p.pooling_type, LLAMA_POOLING_TYPE_UNSPECIFIED);

    // the service's own sampling block
    EXPECT_EQ(p.top_k, 40);
    EXPECT_FLOAT_EQ(p.top_p, 0.95f);
    // The record holds two sets of sampling defaults that differ: min_p is 0 here but 0.05 in
    // sparams, and repeat_penalty is 1.1 here while penalty_repeat is 1 there. A change to one set
    // does not carry over to the other.
    EXPECT_EQ(p.min_p, 0.0f);
    EXPECT_EQ(p.tfs_z, 1.0f);
    EXPECT_EQ(p.typical_p, 1.0f);
    EXPECT_FLOAT_EQ(p.temp, 0.8f);
    EXPECT_EQ(p.smoothing_factor, 0.0f);
    EXPECT_FLOAT_EQ(p.repeat_penalty, 1.1f);
    EXPECT_EQ(p.repeat_last_n, 64);
    EXPECT_EQ(p.presence_penalty, 0.0f);
    EXPECT_EQ(p.mirostat, 0);
    EXPECT_EQ(p.mirostat_tau, 5.0f);
    EXPECT_FLOAT_EQ(p.mirostat_eta, 0.1f);
    EXPECT_EQ(p.dynatemp_range, 0.0f);
    EXPECT_EQ(p.dynatemp_exponent, 1.0f);

    EXPECT_EQ(p.model, "models/7B/ggml-model-f16.gguf");
    EXPECT_EQ(p.model_alias, "unknown");
    // The list holds addresses, so no string is copied. A failure prints the value but not the
    // field it came from.
    for (const std::string * s : { &p.model_draft, &p.model_url, &p.hf_repo, &p.hf_file, &p.prompt, &p.prompt_file,
                                   &p.path_prompt_cache, &p.input_prefix, &p.input_suffix, &p.logdir,
                                   &p.lookup_cache_static, &p.lookup_cache_dynamic, &p.logits_file, &p.lora_base,
                                   &p.mmproj, &p.image }) {
        EXPECT_EQ(*s, "");
    }
    EXPECT_TRUE(p.antiprompt.empty());
    EXPECT_TRUE(p.kv_overrides.empty());
    EXPECT_TRUE(p.lora_adapter.empty());
    EXPECT_TRUE(p.control_vectors.empty());
    EXPECT_EQ(p.control_vector_layer_start, -1);
    EXPECT_EQ(p.control_vector_layer_end, -1);
    EXPECT_EQ(p.ppl_stride, 0);
    EXPECT_EQ(p.ppl_output_type, 0);
    EXPECT_EQ(p.hellaswag_tasks, 400u);
    EXPECT_EQ(p.winogrande_tasks, 0u);
    EXPECT_EQ(p.multiple_choice_tasks, 0u);

    // the switches that are on by default; every other one is off
    EXPECT_TRUE(p.cont_batching);
    EXPECT_TRUE(p.use_mmap);
    EXPECT_TRUE(p.display_prompt);
    EXPECT_TRUE(p.warmup);
    // The switches are copied into the list, so a failure does not say which one was on. A new
    // switch is covered once it is added here.
    for (bool b : { p.hellaswag, p.winogrande, p.multiple_choice, p.kl_divergence, p.random_prompt, p.use_color,
                    p.interactive, p.chatml, p.prompt_cache_all, p.prompt_cache_ro, p.embedding, p.escape,
                    p.interactive_first, p.multiline_input, p.simple_io, p.input_prefix_bos, p.ignore_eos,
                    p.instruct, p.logits_all, p.use_mlock, p.verbose_prompt, p.infill, p.dump_kv_cache,
                    p.no_kv_offload }) {
        EXPECT_FALSE(b);
    }
    EXPECT_EQ(p.cache_type_k, "f16");
    EXPECT_EQ(p.cache_type_v, "f16");
}

TEST(CommonParams, SamplingDefaults) {
    // The sampling record is copied out by value because the temporary gpt_params is destroyed at
    // the end of this statement.
    const llama_sampling_params s = gpt_params().sparams;
    EXPECT_EQ(s.n_prev, 64);
    EXPECT_EQ(s.n_probs, 0);
    EXPECT_EQ(s.min_keep, 0);
    EXPECT_EQ(s.top_k, 40);
    EXPECT_FLOAT_EQ(s.top_p, 0.95f);
    EXPECT_FLOAT_EQ(s.min_p, 0.05f);
    EXPECT_EQ(s.tfs_z, 1.0f);
    EXPECT_EQ(s.typical_p, 1.0f);
    EXPECT_FLOAT_EQ(s.temp, 0.8f);
    EXPECT_EQ(s.dynatemp_range, 0.0f);
    EXPECT_EQ(s.dynatemp_exponent, 1.0f);
    EXPECT_EQ(s.penalty_last_n, 64);
    EXPECT_EQ(s.penalty_repeat, 1.0f);
    EXPECT_EQ(s.penalty_freq, 0.0f);
    EXPECT_EQ(s.penalty_present, 0.0f);
    EXPECT_EQ(s.mirostat, 0);
    EXPECT_EQ(s.mirostat_tau, 5.0f);
    EXPECT_FLOAT_EQ(s.mirostat_eta, 0.1f);
    EXPECT_FALSE(s.penalize_nl);
    // Joining the elements into one string checks their number and their order together. A sampler
    // that is moved, dropped or added makes the text differ.
    EXPECT_EQ(std::string(s.samplers_sequence.begin(), s.samplers_sequence.end()), "kfypmt");
    EXPECT_EQ(s.grammar, "");
    EXPECT_EQ(s.cfg_negative_prompt, "");
    EXPECT_EQ(s.cfg_scale, 1.0f);
    EXPECT_TRUE(s.logit_bias.empty());
    EXPECT_TRUE(s.penalty_prompt_tokens.empty());
    EXPECT_FALSE(s.use_penalty_prompt_tokens);
}

// A processor tree with one thread-sibling file per listed mask (an empty
// text writes an empty file).
struct CpuTree {
    // dir has to stay above root: members are initialised in declaration order, and root copies
    // dir.path.
    llama_test::TempDir dir;
    const std::string root = dir.path;

    // Mask i becomes <root>/cpu<i>/topology/thread_siblings, the layout that
    // PhysicalCoresOfThisMachine reads under /sys/devices/system/cpu. Numbering starts at 0 and
    // has no gaps, and an empty list leaves the root without processors.
    explicit CpuTree(const std::vector<std::string> & masks) {
        for (size_t i = 0; i < masks.size(); ++i) {
            const std::string cpu = root + "/cpu" + std::to_string(i);
            // mkdir creates one level at a time and ofstream creates no folders, hence the order:
            // processor folder, topology folder, file.
            mkdir(cpu.c_str(), 0755);
            mkdir((cpu + "/topology").c_str(), 0755);
            // The temporary stream is flushed and closed at the end of the statement, so the file
            // is complete before anything counts it. The text is written as given, which lets a
            // case leave out the line end.
            std::ofstream(cpu + "/topology/thread_siblings") << masks[i];
        }
    }
};

// Threads of one core share a mask, so the count is that of distinct masks: 03, 0c, 30 and c0 each
// appear twice among eight processors and give 4.
TEST(CommonParams, PhysicalCoresFromSiblingMasks) {
    struct Case {
        std::vector<std::string> masks;
        // This number decides only when no mask was read. Three masks with 16 threads still give
        // 3, while no masks give 16 / 2 = 8. The division drops the remainder, so 5 threads give
        // 2, fewer than the 4 that 4 threads give.
        unsigned                 hardware_threads;
        int                      want;
    };
    const Case cases[] = {
        // 8 logical processors, two per core
        { { "03\n", "03\n", "0c\n", "0c\n", "30\n", "30\n", "c0\n", "c0\n" }, 8, 4 },
        { { "01", "02", "04" }, 16, 3 }, // one thread per core, no line end
        // no sibling file: half the hardware threads above 4
        { {}, 16, 8 },
        { {}, 5, 2 },
        { {}, 4, 4 },
        { {}, 3, 3 },
        { {}, 0, 4 }, // unknown
        // a file that yields no line counts nothing
        { { "" }, 16, 8 },
    };
    for (const Case & c : cases) {
        CpuTree tree(c.masks);
        EXPECT_EQ(count_physical_cores(tree.root, c.hardware_threads), c.want)
            << c.masks.size() << " masks, " << c.hardware_threads << " threads";
    }
    // the numbering stops at the first processor without a folder
    CpuTree gap({ "03", "03", "0c" });
    // cpu0 to cpu2 exist, cpu3 does not, and cpu4 carries a third distinct mask. The expected 2
    // shows that cpu4 is not reached: stepping over the gap would give 3, and falling back to the
    // thread count would give 32.
    const std::string after = gap.root + "/cpu4";
    mkdir(after.c_str(), 0755);
    mkdir((after + "/topology").c_str(), 0755);
    std::ofstream(after + "/topology/thread_siblings") << "30";
    EXPECT_EQ(count_physical_cores(gap.root, 64), 2);
}

// The count is worked out a second time from the live system files and compared with the
// function's result, so the test needs no knowledge of the machine it runs on.
TEST(CommonParams, PhysicalCoresOfThisMachine) {
    std::set<std::string> masks;
    for (int i = 0;; ++i) {
        std::ifstream f("/sys/devices/system/cpu/cpu" + std::to_string(i) + "/topology/thread_siblings");
        std::string line;
        // This is the loop's only exit, and it follows the same rule as the gap case above: the
        // first processor whose file cannot be opened ends the numbering.
        if (!f.is_open()) {
            break;
        }
        // An empty file yields no line and adds no mask, but the loop goes on. getline drops the
        // line end, so equal masks compare equal.
        if (std::getline(f, line)) {
            masks.insert(line);
        }
    }
    // Without any mask the function falls back to the hardware thread count, and there is nothing
    // here to compare that with. Just the lower bounds below are then checked.
    if (!masks.empty()) {
        EXPECT_EQ(get_num_physical_cores(), (int) masks.size());
    }
    EXPECT_GE(get_num_physical_cores(), 1);
    EXPECT_GE(get_math_cpu_count(), 1);
}

// The probe is passed in as a callback, so made-up processors can be walked. A performance core
// advances the walk by 2 and an efficiency core by 1: P P P P E E E E is probed at 0, 2, 4, 5, 6
// and 7 and gives 2.
TEST(CommonParams, PerformanceCoresOfAHybridProcessor) {
    const uint32_t P = 0x40, E = 0x20;
    struct Case {
        std::vector<uint32_t> core_types; // per logical processor
        int                   want;
    };
    const Case cases[] = {
        // two performance cores of two threads, then four efficiency cores
        { { P, P, P, P, E, E, E, E }, 2 },
        { { E, E, P, P }, 1 },
        { { E, E, E }, 0 },
        { { P, P, P }, 2 }, // an odd count: the last one is a core of its own
        { {}, 0 },
    };
    for (const Case & c : cases) {
        std::vector<int> visited;
        // The callback records the order of the probes. Its at() throws for an index past the
        // table, so a walk that runs too far fails the test instead of reading stray memory.
        const int n = count_performance_cores((int) c.core_types.size(), [&](int cpu, uint32_t * type) {
            visited.push_back(cpu);
            *type = c.core_types.at((size_t) cpu);
            return true;
        });
        EXPECT_EQ(n, c.want);
        // the second thread of a performance core is never probed
        for (size_t k = 1; k < visited.size(); ++k) {
            // The step is set by the type of the processor probed before it. For P P P the visits
            // are 0 and 2, so the one step checked is 2.
            const int step = visited[k] - visited[k - 1];
            EXPECT_EQ(step, c.core_types[(size_t) visited[k - 1]] == E ? 1 : 2);
        }
    }
    // a processor that cannot be probed gives up the count
    EXPECT_LT(count_performance_cores(4, [](int cpu, uint32_t * type) {
                  *type = 0x40;
                  // Processor 0 answers as a performance core, the walk steps to 2, and the probe
                  // fails there. The core counted so far must be dropped, since a result of 1
                  // would not be below 0.
                  return cpu < 2;
              }),
              0);
}

TEST(CommonParams, MathCpuCountKeepsTheThreadAffinity) {
    cpu_set_t before;
    // The mask is needed for the restore at the end, so a failure here stops the test. The pthread
    // calls return an error number directly, hence the comparison with 0.
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof(before), &before), 0);
    // narrow the affinity first, so that a restore to "all processors" would
    // show
    cpu_set_t narrow;
    CPU_ZERO(&narrow);
    int first = -1;
    // The first processor the thread may already use is taken, not simply number 0, because a
    // container or taskset may exclude that one and a mask without any permitted processor is
    // refused.
    for (int i = 0; i < CPU_SETSIZE; ++i) {
        if (CPU_ISSET(i, &before)) {
            first = i;
            break;
        }
    }
    ASSERT_GE(first, 0);
    CPU_SET(first, &narrow);
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof(narrow), &narrow), 0);

    EXPECT_GE(get_math_cpu_count(), 1);

    cpu_set_t after;
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof(after), &after), 0);
    EXPECT_TRUE(CPU_EQUAL(&after, &narrow));
    // The tests share one process, so the original mask is put back. Otherwise later tests on this
    // thread, and threads started from it, would stay on a single processor.
    pthread_setaffinity_np(pthread_self(), sizeof(before), &before);
}

} // namespace
