// Loading valid models: every weight type, with and without the file
// mapping, split files, the output matrix standing in, expert tensors stacked
// or one per expert, overrides, progress and cancellation, vocabulary-only
// loads, the metadata printout and the model information functions.

#include "llama-test-util.h"

#include <map>

using namespace llama_test;

namespace {

const char * const QUANT_TYPES[] = {"f16", "q4_0", "q4_1", "q5_0", "q5_1", "q8_0"};
// Kept apart from the list above because these types pack 256 values to a block, so a row must be
// a multiple of 256 long. The types above manage with the default widths 64 and 96, as their
// blocks hold 32 values at most.
const char * const K_TYPES[]     = {"q2_k", "q3_k", "q4_k", "q5_k", "q6_k"};

json configs() {
    json configs = json::array();
    // With nothing but a name, the entry takes the writer's defaults. Many expected numbers below
    // rest on that shape: 320 tokens, width 64, feed-forward width 96, 2 layers, 4 heads.
    configs.push_back({{"name", "f32.gguf"}});
    for (const char * t : QUANT_TYPES) {
        configs.push_back({{"name", std::string(t) + ".gguf"}, {"wtype", t}});
    }
    for (const char * t : K_TYPES) {
        // Both widths are raised, since n_embd is the row length of most matrices but n_ff is that
        // of ffn_down. Leaving n_ff at 96 would give ffn_down rows that do not fill a block.
        configs.push_back({{"name", std::string(t) + ".gguf"}, {"wtype", t}, {"n_embd", 256}, {"n_ff", 256}});
    }
    configs.push_back({{"name", "tied.gguf"}, {"output", false}});
    configs.push_back({{"name", "bias.gguf"}, {"biases", true}});
    configs.push_back({{"name", "moe-stacked.gguf"}, {"n_expert", 4}, {"n_expert_used", 2}});
    configs.push_back({{"name", "moe-split.gguf"}, {"n_expert", 4}, {"n_expert_used", 2}, {"experts", "split"}});
    configs.push_back({{"name", "split.gguf"}, {"n_split", 3}});
    // The stated file type 15 disagrees with the q8_0 weights, which lets a test tell a type read
    // from the metadata from one worked out from the tensors.
    configs.push_back({{"name", "ftype.gguf"}, {"file_type", 15}, {"wtype", "q8_0"}});
    configs.push_back({{"name", "minicpm.gguf"}, {"arch", "minicpm"}, {"output", false}});
    // This file is meant to be refused: it carries an output matrix that the architecture does not
    // take.
    configs.push_back({{"name", "minicpm-output.gguf"}, {"arch", "minicpm"}});
    // data offsets on 16 bytes only: no buffer can be laid over them
    configs.push_back({{"name", "align16.gguf"}, {"alignment", 16}, {"n_embd", 68}, {"n_ff", 36}});
configs.push_back({{"name", "v1.gguf"}, {"version", 1}});
configs.push_back({{"name", "v2.gguf"}, {"version", 2}});
    return configs;
}

// Being at namespace scope, the registration runs before main starts the tests, as googletest
// requires. Googletest takes ownership of the environment, so nothing here may delete it.
const auto * const g_env = ::testing::AddGlobalTestEnvironment(new FixtureFiles(configs));

// Returns the raw pointer, which is null when the load fails. Callers hand it to a Model or, where
// a refusal is expected, compare it with null.
llama_model * load(const std::string & name, bool use_mmap = true) {
    llama_model_params p = quiet_params();
    p.use_mmap = use_mmap;
    return llama_load_model_from_file(fixture(name).c_str(), p);
}

// Every tensor the file holds is in the model, with the file's type, shape
// and bytes.
void expect_weights_match_file(const llama_model * model, const std::string & name) {
    // The comparison runs from the file to the model. A tensor that the model holds beyond those
    // listed goes unnoticed here, so a test that cares must check the size of named_tensors
    // itself.
    const json expect = read_json(fixture(name) + ".expect.json");
    std::map<std::string, const ggml_tensor *> by_name;
    for (const auto & [n, t] : model->named_tensors) {
        // emplace keeps the first entry of a repeated name. Names do repeat: a model whose output
        // reuses the embedding lists token_embd.weight twice.
        by_name.emplace(n, t);
    }
    for (const auto & e : expect["tensors"]) {
        const std::string tname = e["name"];
        const auto it = by_name.find(tname);
        // The iterator is used next, so a missing tensor has to stop here. The assertion returns
        // from this helper alone; the calling test goes on, though it is marked as failed.
        ASSERT_NE(it, by_name.end()) << tname;
        const ggml_tensor * t = it->second;
        EXPECT_EQ((int) t->type, (int) e["type"]) << tname;
        for (size_t i = 0; i < 4; ++i) {
            // ggml tensors have four dimensions, while the list may be shorter. Missing ones count
            // as 1, so a listed [64] is compared as 64, 1, 1, 1.
            const int64_t ne = i < e["ne"].size() ? (int64_t) e["ne"][i] : 1;
            EXPECT_EQ(t->ne[i], ne) << tname << " dim " << i;
        }
        // Sixteen hex digits and the terminator. The zero padding matters because the hashes are
        // compared as text: one with a leading zero digit would otherwise come out a character
        // short.
        char hash[17];
        snprintf(hash, sizeof(hash), "%016llx", (unsigned long long) fnv1a64(tensor_bytes(t)));
        EXPECT_EQ(std::string(hash), (std::string) e["fnv"]) << tname;
    }
}

} // namespace

TEST(LlamaLoad, EveryWeightTypeWithAndWithoutMapping) {
    std::vector<std::string> names = {"f32"};
    names.insert(names.end(), std::begin(QUANT_TYPES), std::end(QUANT_TYPES));
    names.insert(names.end(), std::begin(K_TYPES), std::end(K_TYPES));
    for (const std::string & n : names) {
        for (bool use_mmap : {true, false}) {
            // The same assertions run for 12 types in two modes, 24 loads in all; the trace adds
            // the type and mode to a failure message.
            SCOPED_TRACE(n + (use_mmap ? " mmap" : " read"));
            Model model(load(n + ".gguf", use_mmap));
            ASSERT_NE(model.get(), nullptr);
            expect_weights_match_file(model.get(), n + ".gguf");
            // Three tensors outside the layers (embedding, output norm, output) and nine in each
            // of the two layers: two norms, four attention matrices and three feed-forward
            // matrices. 3 + 2 * 9 = 21.
            EXPECT_EQ(model->named_tensors.size(), 21u);
            // host weights lie in the mapping, which the model keeps
            EXPECT_EQ(model->weight_mappings.empty(), !use_mmap);
            for (ggml_backend_buffer_t buf : model->weight_bufs) {
                EXPECT_STREQ(ggml_backend_buffer_name(buf), "CPU");
            }
        }
    }
}

TEST(LlamaLoad, MetadataPrintout) {
    // The capture has to exist before the load, because the printout is written while the model
    // loads.
    LogCapture log;
    Model model(load("f32.gguf"));
    ASSERT_NE(model.get(), nullptr);
    // Several values follow from others: n_rot is 64 / 4 = 16, n_gqa is 4 / 2 = 2, and the key and
    // value widths are 16 * 2 = 32. The weights add up to 102720 parameters, and at 4 bytes each
    // to 410880 bytes, or 0.39 MiB.
    const char * const lines[] = {
        "llm_load_print_meta: format           = GGUF V3 (latest)\n",
        "llm_load_print_meta: arch             = llama\n",
        "llm_load_print_meta: vocab type       = SPM\n",
        "llm_load_print_meta: n_vocab          = 320\n",
        "llm_load_print_meta: n_merges         = 0\n",
        "llm_load_print_meta: n_ctx_train      = 256\n",
        "llm_load_print_meta: n_embd           = 64\n",
        "llm_load_print_meta: n_head           = 4\n",
        "llm_load_print_meta: n_head_kv        = 2\n",
        "llm_load_print_meta: n_layer          = 2\n",
        "llm_load_print_meta: n_rot            = 16\n",
        "llm_load_print_meta: n_embd_head_k    = 16\n",
        "llm_load_print_meta: n_embd_head_v    = 16\n",
        "llm_load_print_meta: n_gqa            = 2\n",
        "llm_load_print_meta: n_embd_k_gqa     = 32\n",
        "llm_load_print_meta: n_embd_v_gqa     = 32\n",
        "llm_load_print_meta: f_norm_eps       = 0.0e+00\n",
        "llm_load_print_meta: f_norm_rms_eps   = 1.0e-05\n",
        "llm_load_print_meta: f_clamp_kqv      = 0.0e+00\n",
        "llm_load_print_meta: f_max_alibi_bias = 0.0e+00\n",
        "llm_load_print_meta: f_logit_scale    = 0.0e+00\n",
        "llm_load_print_meta: n_ff             = 96\n",
        "llm_load_print_meta: n_expert         = 0\n",
        "llm_load_print_meta: n_expert_used    = 0\n",
        "llm_load_print_meta: causal attn      = 1\n",
        "llm_load_print_meta: pooling type     = 0\n",
        "llm_load_print_meta: rope type        = 0\n",
        "llm_load_print_meta: rope scaling     = linear\n",
        "llm_load_print_meta: freq_base_train  = 10000.0\n",
        "llm_load_print_meta: freq_scale_train = 1\n",
        "llm_load_print_meta: n_yarn_orig_ctx  = 256\n",
        "llm_load_print_meta: rope_finetuned   = unknown\n",
        "llm_load_print_meta: ssm_d_conv       = 0\n",
        "llm_load_print_meta: ssm_d_inner      = 0\n",
        "llm_load_print_meta: ssm_d_state      = 0\n",
        "llm_load_print_meta: ssm_dt_rank      = 0\n",
        "llm_load_print_meta: model type       = ?B\n",
        "llm_load_print_meta: model ftype      = all F32 (guessed)\n",
        "llm_load_print_meta: model params     = 102.72 K\n",
        "llm_load_print_meta: model size       = 0.39 MiB (32.00 BPW) \n",
        "llm_load_print_meta: general.name     = tiny llama\n",
        "llm_load_print_meta: BOS token        = 1 '<s>'\n",
        "llm_load_print_meta: EOS token        = 2 '</s>'\n",
        "llm_load_print_meta: UNK token        = 0 '<unk>'\n",
        "llm_load_print_meta: LF token         = 13 '<0x0A>'\n",
    };
    // The lines are joined and compared as one block, so a line that is added, dropped or moved
    // within the printout fails the test, not just a changed value.
    std::string expected;
    for (const char * l : lines) {
        expected += l;
    }
    const size_t start = log.all.find("llm_load_print_meta: format");
    // Must stop the test on a miss: substr throws when it is given npos as its start.
    ASSERT_NE(start, std::string::npos) << log.all;
    EXPECT_EQ(log.all.substr(start, expected.size()), expected);
    // after the printout: the placement reports of a machine without a GPU
    EXPECT_NE(log.all.find("llm_load_tensors: offloaded 0/3 layers to GPU\n"), std::string::npos);
    EXPECT_NE(log.all.find("llm_load_tensors:        CPU buffer size =     0.39 MiB\n"), std::string::npos);
    EXPECT_EQ(log.errors, "");
}

TEST(LlamaLoad, StatedAndGuessedFileType) {
    Model stated(load("ftype.gguf"));
    ASSERT_NE(stated.get(), nullptr);
    // The type stated in the file wins over the q8_0 weights and carries no guessed flag.
    EXPECT_EQ(stated->ftype, LLAMA_FTYPE_MOSTLY_Q4_K_M);

    Model guessed(load("q8_0.gguf"));
    ASSERT_NE(guessed.get(), nullptr);
    // The guess is recorded as a flag bit on top of the type. Code that compares ftype with a
    // plain type has to mask that bit first.
    EXPECT_EQ(guessed->ftype, (llama_ftype) (LLAMA_FTYPE_MOSTLY_Q8_0 | LLAMA_FTYPE_GUESSED));
    char desc[128];
    llama_model_desc(guessed.get(), desc, sizeof(desc));
    EXPECT_STREQ(desc, "llama ?B Q8_0 (guessed)");
}

TEST(LlamaLoad, OutputFallsBackToTokenEmbedding) {
    Model model(load("tied.gguf"));
    ASSERT_NE(model.get(), nullptr);
    ASSERT_NE(model->output, nullptr);
    // The output is a tensor of its own with the same contents, not a second pointer to the
    // embedding.
    EXPECT_NE(model->output, model->tok_embd);
    EXPECT_EQ(tensor_bytes(model->output), tensor_bytes(model->tok_embd));
    int count = 0;
    for (const auto & [name, t] : model->named_tensors) {
        // The comparison adds 1 for each match. Both tensors keep the name they have in the file,
        // hence two matches.
        count += name == "token_embd.weight";
    }
    EXPECT_EQ(count, 2);
    // the second tensor reads the same file bytes: counted once
    Model untied(load("f32.gguf"));
    const uint64_t embd_bytes = ggml_nbytes(model->tok_embd);
    // The tied model is smaller by exactly one embedding: 320 * 64 values of 4 bytes are 81920
    // bytes, so 410880 becomes 328960.
    EXPECT_EQ(llama_model_size(model.get()) + embd_bytes, llama_model_size(untied.get()));
    EXPECT_EQ(llama_model_n_params(model.get()) + (uint64_t) ggml_nelements(model->tok_embd),
              llama_model_n_params(untied.get()));
}

TEST(LlamaLoad, OptionalAttentionBiases) {
    Model with(load("bias.gguf"));
    Model without(load("f32.gguf"));
    ASSERT_NE(with.get(), nullptr);
    ASSERT_NE(without.get(), nullptr);
    for (int il = 0; il < 2; ++il) {
        EXPECT_NE(with->layers[il].bq, nullptr);
        EXPECT_NE(with->layers[il].bk, nullptr);
        EXPECT_NE(with->layers[il].bv, nullptr);
        EXPECT_NE(with->layers[il].bo, nullptr);
        // A bias that the file lacks leaves a null pointer and the load still succeeds, so users
        // of a layer must test these fields before use.
        EXPECT_EQ(without->layers[il].bq, nullptr);
        EXPECT_EQ(without->layers[il].bo, nullptr);
    }
    expect_weights_match_file(with.get(), "bias.gguf");
}

TEST(LlamaLoad, ExpertTensorsStackedOrOnePerExpert) {
    Model stacked(load("moe-stacked.gguf"));
    ASSERT_NE(stacked.get(), nullptr);
    EXPECT_FALSE(stacked->weight_mappings.empty());
    EXPECT_NE(stacked->layers[0].ffn_gate_inp, nullptr);
    // The third dimension counts the experts, here and in the merged case below.
    EXPECT_EQ(stacked->layers[0].ffn_gate_exps->ne[2], 4);
    expect_weights_match_file(stacked.get(), "moe-stacked.gguf");

    for (bool use_mmap : {true, false}) {
        Model merged(load("moe-split.gguf", use_mmap));
        ASSERT_NE(merged.get(), nullptr);
        // merged tensors are filled by reading: no buffer over the mapping
        EXPECT_TRUE(merged->weight_mappings.empty());
        const auto & layer = merged->layers[1];
        ASSERT_NE(layer.ffn_down_exps, nullptr);
        // For one expert ffn_down maps the feed-forward width 96 to the embedding width 64; the
        // four experts are stacked behind each other in dimension 2.
        EXPECT_EQ(layer.ffn_down_exps->ne[0], 96);
        EXPECT_EQ(layer.ffn_down_exps->ne[1], 64);
        EXPECT_EQ(layer.ffn_down_exps->ne[2], 4);
        // This passes for merged weights because the names in the file, one per expert, remain in
        // named_tensors as views into the stack.
        expect_weights_match_file(merged.get(), "moe-split.gguf");
        // expert x of the stack is the file's tensor of expert x
        const std::vector<uint8_t> all = tensor_bytes(layer.ffn_down_exps);
        // nb[2] is the distance in bytes from one expert to the next. For F32 it is 96 * 64 * 4 =
        // 24576, so expert 2 covers bytes 49152 up to 73728.
        const size_t slice = layer.ffn_down_exps->nb[2];
        for (int x = 0; x < 4; ++x) {
            const ggml_tensor * view = llama_get_model_tensor(merged.get(), ("blk.1.ffn_down." + std::to_string(x) + ".weight").c_str());
            ASSERT_NE(view, nullptr);
            const std::vector<uint8_t> part(all.begin() + x * slice, all.begin() + (x + 1) * slice);
            EXPECT_EQ(part, tensor_bytes(view)) << x;
        }
        // views are not counted again
        Model dense(load("moe-stacked.gguf"));
        EXPECT_EQ(llama_model_n_params(merged.get()), llama_model_n_params(dense.get()));
    }
}

TEST(LlamaLoad, MinicpmMultipliesByTheEmbedding) {
    Model model(load("minicpm.gguf"));
    ASSERT_NE(model.get(), nullptr);
    // Null is the expected state for this architecture, in contrast to the llama file without an
    // output matrix, where a second tensor is made.
    EXPECT_EQ(model->output, nullptr);

    LogCapture log;
    // The file holds 21 tensors but the model asks for 20. The leftover makes the load fail
    // instead of being ignored silently.
    EXPECT_EQ(load("minicpm-output.gguf"), nullptr);
    EXPECT_NE(log.errors.find("done_getting_tensors: wrong number of tensors; expected 21, got 20"), std::string::npos)
        << log.errors;
}

TEST(LlamaLoad, SplitFiles) {
    const std::string first = fixture("split-00001-of-00003.gguf");
    for (bool use_mmap : {true, false}) {
        llama_model_params p = quiet_params();
        p.use_mmap = use_mmap;
        // Only the first part is named; the loader finds the other two itself. The expectations
        // for all parts are in one list under the unsplit name.
        Model model(llama_load_model_from_file(first.c_str(), p));
        ASSERT_NE(model.get(), nullptr);
        expect_weights_match_file(model.get(), "split.gguf");
        if (use_mmap) {
            // One mapping for each part, all of which have to stay alive as long as the weights
            // that lie in them.
            EXPECT_EQ(model->weight_mappings.size(), 3u);
        }
    }
}

TEST(LlamaLoad, ProgressReachesOneAndCancels) {
    // State handed to the callback through its user data pointer. answer is what the callback
    // returns: true lets the load continue, false cancels it.
    struct Seen {
        std::vector<float> values;
        bool answer;
    };
    // The lambda captures nothing, because only then does it convert to the plain function pointer
    // that the parameters take.
    auto cb = [](float progress, void * ud) {
        auto * s = (Seen *) ud;
        s->values.push_back(progress);
        return s->answer;
    };

    Seen ok{{}, true};
    llama_model_params p = llama_model_default_params();
    p.progress_callback           = cb;
    p.progress_callback_user_data = &ok;
    Model model(llama_load_model_from_file(fixture("f32.gguf").c_str(), p));
    ASSERT_NE(model.get(), nullptr);
    ASSERT_EQ(ok.values.size(), 22u); // once per tensor and 1.0 at the end
    // The first report comes before any tensor data is counted, which is why 21 tensors give 22
    // values from 0 to 1.
    EXPECT_EQ(ok.values.front(), 0.0f);
    EXPECT_EQ(ok.values.back(), 1.0f);
    EXPECT_TRUE(std::is_sorted(ok.values.begin(), ok.values.end()));

    LogCapture log;
    Seen stop{{}, false};
    // p still holds the same callback; just the state behind it changes.
    p.progress_callback_user_data = &stop;
    EXPECT_EQ(llama_load_model_from_file(fixture("f32.gguf").c_str(), p), nullptr);
    // A false answer takes effect at once, with no further reports. The load returns null, yet
    // cancelling is logged as information and not as an error.
    EXPECT_EQ(stop.values.size(), 1u);
    EXPECT_NE(log.all.find("llama_load_model_from_file: cancelled model load\n"), std::string::npos);
    EXPECT_EQ(log.errors, "");
}

TEST(LlamaLoad, DefaultProgressPrintsDots) {
    LogCapture log;
    Model model(llama_load_model_from_file(fixture("f32.gguf").c_str(), llama_model_default_params()));
    ASSERT_NE(model.get(), nullptr);
    // one dot per report whose whole percentage rose (at most one per
    // tensor and the final 100 %), then the line ends
    const size_t dots = log.all.find("..");
    ASSERT_NE(dots, std::string::npos);
    const size_t end = log.all.find_first_not_of('.', dots);
    EXPECT_GE(end - dots, 2u);
    // Of the 22 reports the first stands at 0 percent and cannot raise the percentage, which
    // leaves 21 that can print a dot.
    EXPECT_LE(end - dots, 21u);
    EXPECT_EQ(log.all[end], '\n');
}

TEST(LlamaLoad, VocabularyOnly) {
    llama_model_params p = quiet_params();
    p.vocab_only = true;
    LogCapture log;
    Model model(llama_load_model_from_file(fixture("f32.gguf").c_str(), p));
    ASSERT_NE(model.get(), nullptr);
    EXPECT_TRUE(model->hparams.vocab_only);
    EXPECT_TRUE(model->layers.empty());
    EXPECT_TRUE(model->weight_bufs.empty());
    // The vocabulary is complete even though no weights are loaded; the size, count and lookup
    // functions then answer 0 or null.
    EXPECT_EQ(model->vocab.id_to_token.size(), 320u);
    EXPECT_EQ(llama_model_size(model.get()), 0u);
    EXPECT_EQ(llama_model_n_params(model.get()), 0u);
    EXPECT_EQ(llama_get_model_tensor(model.get(), "token_embd.weight"), nullptr);
    EXPECT_NE(log.all.find("llama_model_load: vocab only - skipping tensors\n"), std::string::npos);
}

TEST(LlamaLoad, MisalignedDataIsReadInsteadOfMapped) {
    Model model(load("align16.gguf", true));
    ASSERT_NE(model.get(), nullptr);
    expect_weights_match_file(model.get(), "align16.gguf");
    // The mapping is kept in this case too, so its presence does not show where the weights are.
    // The addresses have to be compared.
    ASSERT_EQ(model->weight_mappings.size(), 1u);
    const auto * map_begin = (const uint8_t *) model->weight_mappings[0]->addr;
    const auto * map_end   = map_begin + model->weight_mappings[0]->size;
    for (ggml_backend_buffer_t buf : model->weight_bufs) {
        // an allocated buffer, not one laid over the file
        const auto * base = (const uint8_t *) ggml_backend_buffer_get_base(buf);
        // Both ranges exclude their end. For a mapping at 1000 to 2000, a buffer starting at 2000
        // passes, as does one of 100 bytes at 900; with 101 bytes it would overlap.
        EXPECT_TRUE(base >= map_end || base + ggml_backend_buffer_get_size(buf) <= map_begin);
    }
    for (const auto & [name, t] : model->named_tensors) {
        EXPECT_EQ((uintptr_t) t->data % 16, 0u) << name;
    }
}

TEST(LlamaLoad, MemoryLockingDoesNotFailTheLoad) {
    for (bool use_mmap : {true, false}) {
        llama_model_params p = quiet_params();
        p.use_mmap  = use_mmap;
        p.use_mlock = true;
        Model model(llama_load_model_from_file(fixture("f32.gguf").c_str(), p));
        ASSERT_NE(model.get(), nullptr);
        // The lock is held on the mapping if there is one, otherwise on the allocated buffer. The
        // counts say that a lock object exists, not that the system granted the lock.
        EXPECT_EQ(model->locked_mappings.size(), use_mmap ? 1u : 0u);
        EXPECT_EQ(model->locked_bufs.size(), use_mmap ? 0u : 1u);
    }
}

TEST(LlamaLoad, Overrides) {
    std::vector<llama_model_kv_override> ov(4);
    // Fills in key and tag only. The caller then sets the value member that belongs to the tag.
    auto set = [&](int i, const char * key, llama_model_kv_override_type tag) {
        snprintf(ov[i].key, sizeof(ov[i].key), "%s", key);
        ov[i].tag = tag;
    };
    set(0, "llama.context_length", LLAMA_KV_OVERRIDE_TYPE_INT);
    ov[0].int_value = 4096;
    set(1, "llama.context_length", LLAMA_KV_OVERRIDE_TYPE_INT); // the first of a key wins
    // The two values differ so that the check for 4096 shows which entry was used.
    ov[1].int_value = 8;
    set(2, "llama.rope.freq_base", LLAMA_KV_OVERRIDE_TYPE_BOOL); // wrong type: reported, file value used
    ov[2].bool_value = true;
    // The list is passed without a length; an entry with an empty key ends it.
    ov[3].key[0] = 0;

    llama_model_params p = quiet_params();
    p.kv_overrides = ov.data();
    // Overrides act on the metadata, so the tensors need not be loaded to see their effect.
    p.vocab_only   = true;
    LogCapture log;
    Model model(llama_load_model_from_file(fixture("f32.gguf").c_str(), p));
    ASSERT_NE(model.get(), nullptr);
    EXPECT_EQ(model->hparams.n_ctx_train, 4096u);
    EXPECT_EQ(model->hparams.rope_freq_base_train, 10000.0f);
    EXPECT_NE(log.all.find("validate_override: Using metadata override (  int) 'llama.context_length' = 4096\n"),
              std::string::npos)
        << log.all;
    EXPECT_NE(log.warnings.find("validate_override: Warning: Bad metadata override type for key "
                                "'llama.rope.freq_base', expected float but got bool\n"),
              std::string::npos)
        << log.warnings;

    // a string key cannot be overridden
    set(0, "general.architecture", LLAMA_KV_OVERRIDE_TYPE_INT);
    // Moves the end of the list up to entry 1, so that entry 0 is the only override left. The
    // vector is not resized, and p.kv_overrides still points to it.
    ov[1].key[0] = 0;
    LogCapture log2;
    // Unlike the wrong type for a number above, which gives a warning, this makes the whole load
    // fail.
    EXPECT_EQ(llama_load_model_from_file(fixture("f32.gguf").c_str(), p), nullptr);
    EXPECT_NE(log2.errors.find("Unsupported attempt to override string type for metadata key general.architecture"),
              std::string::npos)
        << log2.errors;
}

TEST(LlamaLoad, ModelInformation) {
    Model model(load("f32.gguf"));
    ASSERT_NE(model.get(), nullptr);
    EXPECT_EQ(llama_n_vocab(model.get()), 320);
    EXPECT_EQ(llama_n_ctx_train(model.get()), 256);
    EXPECT_EQ(llama_n_embd(model.get()), 64);
    EXPECT_EQ(llama_n_layer(model.get()), 2);
    EXPECT_EQ(llama_vocab_type(model.get()), LLAMA_VOCAB_TYPE_SPM);
    EXPECT_EQ(llama_rope_type(model.get()), LLAMA_ROPE_TYPE_NORM);
    EXPECT_EQ(llama_rope_freq_scale_train(model.get()), 1.0f);

    char buf[64];
    // The result is the full length of the value without its terminator, as with snprintf,
    // whatever the buffer can hold.
    EXPECT_EQ(llama_model_meta_val_str(model.get(), "general.name", buf, sizeof(buf)), 10);
    EXPECT_STREQ(buf, "tiny llama");
    // With size 0 nothing may be written, but the length is still returned, so a caller can ask
    // for it first and allocate length + 1 bytes.
    EXPECT_EQ(llama_model_meta_val_str(model.get(), "general.name", buf, 0), 10);
    char small[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(llama_model_meta_val_str(model.get(), "general.name", small, sizeof(small)), 10);
    // Four bytes hold three characters and the terminator. A result of 10, not below the size 4,
    // is how the caller learns of the cut.
    EXPECT_STREQ(small, "tin");
    EXPECT_EQ(llama_model_meta_val_str(model.get(), "llama.context_length", buf, sizeof(buf)), 3);
    EXPECT_STREQ(buf, "256");
    // arrays are not in the text map
    EXPECT_EQ(llama_model_meta_val_str(model.get(), "tokenizer.ggml.tokens", buf, sizeof(buf)), -1);
    // A failed lookup also empties the buffer, so the 256 from the call before does not linger.
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(llama_model_meta_val_str(model.get(), nullptr, buf, sizeof(buf)), -1);

    const int n = llama_model_meta_count(model.get());
    EXPECT_EQ(n, 11); // the 14 pairs of the file less its three arrays
    for (int i = 0; i < n; ++i) {
        char key[128];
        char val[128];
        ASSERT_GT(llama_model_meta_key_by_index(model.get(), i, key, sizeof(key)), 0);
        // A key cannot be empty but a value may be, hence the weaker bound.
        ASSERT_GE(llama_model_meta_val_str_by_index(model.get(), i, val, sizeof(val)), 0);
        char again[128];
        llama_model_meta_val_str(model.get(), key, again, sizeof(again));
        EXPECT_STREQ(val, again) << key;
    }
    // Valid indexes run from 0 to n - 1; n itself and negative ones give -1.
    EXPECT_EQ(llama_model_meta_key_by_index(model.get(), n, buf, sizeof(buf)), -1);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(llama_model_meta_val_str_by_index(model.get(), -1, buf, sizeof(buf)), -1);

    EXPECT_EQ(llama_model_desc(model.get(), buf, sizeof(buf)), (int) strlen("llama ?B all F32 (guessed)"));
    EXPECT_STREQ(buf, "llama ?B all F32 (guessed)");

    const json expect = read_json(fixture("f32.gguf") + ".expect.json");
    uint64_t n_params = 0;
    for (const auto & e : expect["tensors"]) {
        // Starts at 1 because the listed dimensions are multiplied; a list of [64, 96] adds 6144
        // parameters.
        uint64_t ne = 1;
        for (const auto & d : e["ne"]) {
            ne *= (uint64_t) d;
        }
        n_params += ne;
    }
    EXPECT_EQ(llama_model_n_params(model.get()), n_params);
    EXPECT_EQ(llama_model_size(model.get()), n_params * 4);

    // The lookup returns the very tensor the layer uses, not a copy. The name must match in full,
    // including the .weight ending.
    EXPECT_EQ(llama_get_model_tensor(model.get(), "blk.1.ffn_up.weight"), model->layers[1].ffn_up);
    EXPECT_EQ(llama_get_model_tensor(model.get(), "blk.1.ffn_up"), nullptr);
    EXPECT_EQ(llama_get_model_tensor(model.get(), nullptr), nullptr);
}

TEST(LlamaLoad, OlderContainerVersions) {
    const std::pair<const char *, const char *> versions[] = {
        {"v1.gguf", "llm_load_print_meta: format           = GGUF V1 (support until nov 2023)\n"},
        {"v2.gguf", "llm_load_print_meta: format           = GGUF V2\n"},
    };
    for (const auto & [name, line] : versions) {
        LogCapture log;
        Model model(load(name));
        ASSERT_NE(model.get(), nullptr) << log.errors;
        EXPECT_NE(log.all.find(line), std::string::npos) << name;
        expect_weights_match_file(model.get(), name);
    }
}

// Without a GPU every request to offload keeps the layers on the host, in
// every split mode, and the reports say what really happened.
TEST(LlamaLoad, OffloadRequestsWithoutAGpu) {
    // A negative count, none, both layers, both layers plus the output (the 3 in the 0/3 report),
    // and more than the model has.
    const int gpu_layers[] = {-5, 0, 2, 3, 99};
    const llama_split_mode modes[] = {LLAMA_SPLIT_MODE_NONE, LLAMA_SPLIT_MODE_LAYER, LLAMA_SPLIT_MODE_ROW};
    const float shares[LLAMA_MAX_DEVICES] = {0};
    for (int n_gpu_layers : gpu_layers) {
        for (llama_split_mode mode : modes) {
            SCOPED_TRACE(std::to_string(n_gpu_layers) + " layers, split mode " + std::to_string((int) mode));
            llama_model_params p = quiet_params();
            p.n_gpu_layers = n_gpu_layers;
            p.split_mode   = mode;
            // An index without a device behind it; the load has to succeed all the same.
            p.main_gpu     = 7;
            p.tensor_split = shares;
            LogCapture log;
            Model model(llama_load_model_from_file(fixture("f32.gguf").c_str(), p));
            ASSERT_NE(model.get(), nullptr) << log.errors;
            // The model records the layers really offloaded, not the number requested.
            EXPECT_EQ(model->n_gpu_layers, 0);
            for (const auto & lb : model->layer_bufts) {
                EXPECT_EQ(lb.matrix_buft, ggml_backend_cpu_buffer_type());
                EXPECT_EQ(lb.plain_buft, ggml_backend_cpu_buffer_type());
            }
            EXPECT_EQ(model->output_buft.matrix_buft, ggml_backend_cpu_buffer_type());
            EXPECT_NE(log.all.find("llm_load_tensors: offloaded 0/3 layers to GPU\n"), std::string::npos);
            EXPECT_EQ(log.all.find("offloading non-repeating layers"), std::string::npos);
            // The notice appears exactly when offloading was asked for: with 2, 3 and 99, but not
            // with 0 or -5.
            EXPECT_EQ(log.all.find("no GPU device found") != std::string::npos, n_gpu_layers > 0);
            expect_weights_match_file(model.get(), "f32.gguf");
        }
    }
}

TEST(LlamaLoad, FreeNullDoesNothing) {
    // There is nothing to assert; the test passes if the call returns.
    llama_free_model(nullptr);
}
