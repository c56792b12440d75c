// Images in generation requests: a projector loaded with the model (and the
// refusals of a wrong width or a broken file), a request with an image
// against the same rows fed by hand through the runtime, images that fail
// to decode or do not fit the context, and a repeated request.

#include "service-test-util.h"

#include "llava.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#ifndef CLIP_FIXTURE
#error "CLIP_FIXTURE names the projector fixture writer"
#endif

using namespace service_test;

namespace {

// The fixture writer fills this directory during Projectors::SetUp, so the paths built from it
// name real files only once that has run.
std::string projector_dir() {
    return std::string(SERVICE_MODELS) + "/projectors";
}

std::string projector(const std::string & name) {
    return projector_dir() + "/" + name;
}

// Runs once before the first test: it describes three projectors in a JSON file and has the Python
// fixture writer create them. A fatal failure here keeps GoogleTest from running the tests, which
// would otherwise fail one by one on absent files.
class Projectors : public ::testing::Environment {
    void SetUp() override {
        // rows 64 wide like the language model's, one grid projector, and
        // one 48 wide
        const std::string cfg = std::string(SERVICE_MODELS) + "/projectors.json";
        {
            // The stream lives in its own block so that it is flushed and closed before the writer
            // process opens the file.
            std::ofstream f(cfg);
            f << R"([{"name": "flat.gguf", "n_embd_out": 64},
                     {"name": "grid.gguf", "n_embd_out": 64, "pinpoints": [28, 56, 56, 28, 56, 56],
                      "merge_type": "spatial_unpad", "seed": 2},
                     {"name": "narrow.gguf", "seed": 3}])";
        }
        const lantern_test::process_result run = lantern_test::run_process({LANTERN_PYTHON, CLIP_FIXTURE, cfg, projector_dir()});
        ASSERT_TRUE(run.ok()) << run;
    }
};

// GoogleTest takes ownership of the environment. The variable exists only to have the registration
// run during static initialization, ahead of the tests.
const auto * env = ::testing::AddGlobalTestEnvironment(new Projectors);

// An uncompressed 8-bit RGB PNG of nx x ny pixels from a simple pattern;
// zlib's stored blocks need no compressor.
std::vector<uint8_t> png_image(int nx, int ny) {
    // PNG fields and zlib's closing checksum are stored most significant byte first.
    auto be32 = [](std::vector<uint8_t> & v, uint32_t x) {
        for (int s = 24; s >= 0; s -= 8) {
            v.push_back((uint8_t) (x >> s));
        }
    };
    // The bitwise CRC-32 that PNG asks for. The term 0u - (c & 1u) is all ones when the low bit is
    // set and zero otherwise, so it applies the polynomial without a branch.
    auto crc = [](const uint8_t * p, size_t n) {
        uint32_t c = 0xffffffffu;
        for (size_t i = 0; i < n; ++i) {
            c ^= p[i];
            for (int k = 0; k < 8; ++k) {
                c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
            }
        }
        return c ^ 0xffffffffu;
    };
    std::vector<uint8_t> raw;
    for (int y = 0; y < ny; ++y) {
        // Each row starts with a filter byte, and 0 means the pixels are stored unfiltered. A 40 x
        // 30 image thus gives 30 * (1 + 3 * 40) = 3630 raw bytes.
        raw.push_back(0);
        for (int x = 0; x < nx; ++x) {
            // The casts wrap modulo 256, so larger images stay valid: at x = 59 the blue value 255
            // - 295 = -40 becomes 216.
            raw.push_back((uint8_t) (x * 7 + y * 3));
            raw.push_back((uint8_t) (x * y));
            raw.push_back((uint8_t) (255 - x * 5));
        }
    }
    std::vector<uint8_t> z = { 0x78, 0x01 };
    // A stored block has a 16-bit length, hence steps of 65535 bytes. The test off == 0 lets empty
    // data still produce the one final block a deflate stream needs.
    for (size_t off = 0; off < raw.size() || off == 0; off += 65535) {
        const size_t n = std::min<size_t>(65535, raw.size() - off);
        // Bit 0 marks the last block, and the zero type bits above it mean stored. The rest of the
        // byte is padding, because the length must start on a byte boundary.
        z.push_back(off + n >= raw.size() ? 1 : 0);
        // The length goes low byte first, followed by its complement as a check: 3630 is 0x0E2E
        // and gives 2E 0E D1 F1.
        z.push_back((uint8_t) n);
        z.push_back((uint8_t) (n >> 8));
        z.push_back((uint8_t) ~n);
        z.push_back((uint8_t) (~n >> 8));
        z.insert(z.end(), raw.begin() + off, raw.begin() + off + n);
    }
    // Adler-32 over the uncompressed bytes, not over the blocks. The sum a starts at 1, and both
    // sums are kept modulo 65521.
    uint32_t a = 1, b = 0;
    for (uint8_t c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    be32(z, (b << 16) | a);

    std::vector<uint8_t> png = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n' };
    // The length counts the body alone, while the CRC covers the four type letters and the body.
    // That is why the two are joined in k first.
    auto chunk = [&](const char * kind, const std::vector<uint8_t> & body) {
        be32(png, (uint32_t) body.size());
        std::vector<uint8_t> k(kind, kind + 4);
        k.insert(k.end(), body.begin(), body.end());
        png.insert(png.end(), k.begin(), k.end());
        be32(png, crc(k.data(), k.size()));
    };
    std::vector<uint8_t> ihdr;
    be32(ihdr, (uint32_t) nx);
    be32(ihdr, (uint32_t) ny);
    // Eight bits per channel and colour type 2 (RGB), then the standard compression, filter method
    // and no interlacing.
    ihdr.insert(ihdr.end(), { 8, 2, 0, 0, 0 });
    chunk("IHDR", ihdr);
    chunk("IDAT", z);
    chunk("IEND", {});
    return png;
}

// Turns three bytes into four characters. Missing bytes of the last group count as zero and their
// characters become '=': the single byte "M" gives "TQ==".
std::string base64(const std::vector<uint8_t> & bytes) {
    static const char * abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const uint32_t v = (uint32_t) bytes[i] << 16 | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0) |
                           (i + 2 < bytes.size() ? bytes[i + 2] : 0);
        out += abc[v >> 18 & 63];
        out += abc[v >> 12 & 63];
        out += i + 1 < bytes.size() ? abc[v >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? abc[v & 63] : '=';
    }
    return out;
}

struct Loaded {
    bool ok = false;
    std::string out;
    std::string err;
};

Loaded load_with(const std::string & proj, int ctx_size = 256) {
    LoadRequest lr("spm.gguf", ctx_size);
    // The record keeps only the pointer, which is good for the load because proj outlives this
    // call.
    lr.in.mmproj_filename = proj.c_str();
    Loaded l;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    l.ok  = lr.load();
    l.err = testing::internal::GetCapturedStderr();
    l.out = testing::internal::GetCapturedStdout();
    return l;
}

// Greedy, without penalties, so that the text depends on the logits alone;
// holds the texts its record points to.
struct ImageRequest {
    // Declared before r and never changed after construction, since r.in.images points into these
    // strings.
    std::vector<std::string> images;
    Request r;

    ImageRequest(const std::string & prompt, std::vector<std::string> texts, int n_predict)
        : images(std::move(texts)), r(prompt, n_predict) {
        r.greedy();
        r.in.repeat_penalty = 1.0f;
        // by_hand skips the end-of-stream token in the same way, so both sides choose from the
        // same candidates.
        r.in.allow_eos      = false;
        for (size_t i = 0; i < images.size(); ++i) {
            r.in.images[i] = images[i].c_str();
        }
    }
    // The record in a copy would still point to the strings of the original. Declaring this also
    // leaves the type without an implicit move.
    ImageRequest(const ImageRequest &) = delete;
};

// Captures standard output only. A test that wants standard error starts that capture itself
// around the call.
Result run_quiet(const Request & r, std::string * out = nullptr) {
    testing::internal::CaptureStdout();
    const Result res = run(r);
    const std::string o = testing::internal::GetCapturedStdout();
    if (out != nullptr) {
        *out = o;
    }
    return res;
}

// The start token, the image's rows and the prompt's tokens fed through the
// runtime, then n greedy tokens (never the end of stream) as text.
std::string by_hand(const std::string & proj, const std::vector<uint8_t> & png, const std::string & prompt, int n) {
    llama_model_params mp = llama_model_default_params();
    mp.progress_callback  = [](float, void *) { return true; };
    llama_model * model   = llama_load_model_from_file(model_path("spm.gguf").c_str(), mp);
    EXPECT_NE(model, nullptr);
    llama_context_params cp = llama_context_default_params();
    // The same size as the default of load_with, so that both runs work in equal contexts.
    cp.n_ctx                = 256;
    llama_context * ctx     = llama_new_context_with_model(model, cp);
    clip_context * clip     = nullptr;
    llava_image_embed * embed = nullptr;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    clip  = clip_model_load(proj.c_str(), 0);
    embed = clip ? llava_image_embed_make_with_bytes(clip, 2, png.data(), (int) png.size()) : nullptr;
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_NE(embed, nullptr);
    // A projector that fails to load and an image that fails to decode both arrive here as null.
    // The expectation above has already recorded the failure.
    if (embed == nullptr) {
        return "";
    }

    // Room for one token per byte and eight more: 19 slots for "the tea ate".
    std::vector<llama_token> tokens(prompt.size() + 8);
    tokens.resize(llama_tokenize(model, prompt.c_str(), (int) prompt.size(), tokens.data(), (int) tokens.size(),
                                 true, true));
    const llama_token bos = llama_token_bos(model);
    // The tokenizer was asked for a start token, but the image's rows belong between that token
    // and the text. It is removed here and fed on its own below.
    if (!tokens.empty() && tokens[0] == bos) {
        tokens.erase(tokens.begin());
    }
    int n_past = 0;
    llama_token first = bos;
    // The start token takes position 0 and n_past becomes 1, where the image begins.
    // llava_eval_image_embed then moves n_past past the rows it fed, so the prompt follows
    // directly.
    EXPECT_EQ(llama_decode(ctx, llama_batch_get_one(&first, 1, n_past++, 0)), 0);
    EXPECT_TRUE(llava_eval_image_embed(ctx, embed, 512, &n_past));
    EXPECT_EQ(llama_decode(ctx, llama_batch_get_one(tokens.data(), (int) tokens.size(), n_past, 0)), 0);
    n_past += (int) tokens.size();

    std::string text;
    const int n_vocab = llama_n_vocab(model);
    const llama_token eos = llama_token_eos(model);
    for (int i = 0; i < n; ++i) {
        const float * logits = llama_get_logits(ctx);
        // The value -1 means nothing is chosen yet. The strict comparison below keeps the lowest
        // id on a tie.
        llama_token best = -1;
        for (llama_token t = 0; t < n_vocab; ++t) {
            if (t != eos && (best < 0 || logits[t] > logits[best])) {
                best = t;
            }
        }
        char piece[64];
        // The piece is not null-terminated, so its length is passed on. A negative length, for a
        // piece that does not fit, adds nothing.
        const int len = llama_token_to_piece(model, best, piece, sizeof(piece));
        text.append(piece, len > 0 ? len : 0);
        EXPECT_EQ(llama_decode(ctx, llama_batch_get_one(&best, 1, n_past++, 0)), 0);
    }
    llava_image_embed_free(embed);
    clip_free(clip);
    // The context goes before the model it was made from.
    llama_free(ctx);
    llama_free_model(model);
    return text;
}

} // namespace

TEST(ServiceImages, TheProjectorLoadsWithTheModelOrTheLoadFails) {
    // Only flat.gguf has rows as wide as the model's 64, and missing.gguf is absent from the
    // fixture's list. The empty message of the good case is found in whatever was printed, so that
    // check then always holds.
    const struct {
        std::string proj;
        bool ok;
        const char * message;
    } cases[] = {
        { projector("flat.gguf"), true, "" },
        { projector("narrow.gguf"), false,
          "gpttype_load_model: mmproj embedding mismatch (48 and 64)! Make sure you use the correct mmproj file!\n" },
        { projector("missing.gguf"), false, "gpttype_load_model: error: failed to load mmproj model!\n" },
    };
    for (const auto & c : cases) {
        const Loaded l = load_with(c.proj);
        EXPECT_EQ(l.ok, c.ok) << c.proj << "\n" << l.err;
        // The attempt is announced in all three cases, before the outcome is known.
        EXPECT_NE(l.out.find("\nAttempting to apply Multimodal Projector: " + c.proj + "\n"), std::string::npos);
        EXPECT_NE(l.err.find(c.message), std::string::npos) << l.err;
    }
}

TEST(ServiceImages, ARequestWithAnImageGivesTheTextOfItsRowsFedByHand) {
    const std::vector<uint8_t> png = png_image(40, 30);
    for (const char * proj : { "flat.gguf", "grid.gguf" }) {
        ASSERT_TRUE(load_with(projector(proj)).ok);
        const ImageRequest ir("the tea ate", { base64(png) }, 8);
        const Request & r = ir.r;
        std::string out;
        const Result res = run_quiet(r, &out);
        ASSERT_EQ(res.status, 1) << proj << out;
        // The prompt, the image and the count of 8 tokens must match those of the request, or the
        // texts would differ for reasons unrelated to the image.
        EXPECT_EQ(res.text, by_hand(projector(proj), png, "the tea ate", 8)) << proj;

        // the same request again reuses the context that holds the image
        const Result again = run_quiet(r);
        EXPECT_EQ(again.status, 1);
        EXPECT_EQ(again.text, res.text) << proj;
    }
}

TEST(ServiceImages, ImagesThatDoNotDecodeAreSkipped) {
    ASSERT_TRUE(load_with(projector("flat.gguf")).ok);
    const std::vector<uint8_t> png = png_image(40, 30);
    // The six bytes are valid base64 but no image. They come first, so the test also shows that a
    // failed image does not stop the one after it.
    const ImageRequest ir("the tea ate", { base64({ 1, 2, 3, 4, 5, 6 }), base64(png) }, 6);
    const Request & with_junk = ir.r;
    std::string out;
    testing::internal::CaptureStderr();
    const Result res = run_quiet(with_junk, &out);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(res.status, 1);
    EXPECT_NE(out.find("\nError: Clip image 0 failed to load!"), std::string::npos) << out;
    // The expected text is made from the good image alone, so the failed one must leave no rows
    // behind.
    EXPECT_EQ(res.text, by_hand(projector("flat.gguf"), png, "the tea ate", 6));
}

// A grid image of 20 rows does not fit a context of 18 and is left out; the
// other image of 12 rows is fed alone.
TEST(ServiceImages, AnExcludedImageIsNotFed) {
    ASSERT_TRUE(load_with(projector("grid.gguf"), 18).ok);
    const std::vector<uint8_t> wide   = png_image(60, 20); // 2 x 1 tiles: 12 rows
    const std::vector<uint8_t> square = png_image(50, 50); // 2 x 2 tiles: 20 rows
    // Of the 18 positions the first image leaves 6 for the text and the prediction. The second
    // needs 20, more than the whole context.
    ImageRequest ir("the", { base64(wide), base64(square) }, 1);
    Request & r = ir.r;
    // The request carries a context size of its own, set here to match the load.
    r.in.ctx_size = 18;
    std::string out;
    testing::internal::CaptureStderr();
    const Result res = run_quiet(r, &out);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(res.status, 1) << err;
    EXPECT_NE(out.find("Warning: LLAVA Image excluded"), std::string::npos) << out;
    EXPECT_EQ(err.find("mismatch"), std::string::npos) << err;
}

// 12 rows fit a context of 14 but leave no room for the prediction and the
// margin: no image is placed, the text is generated without it.
TEST(ServiceImages, ImagesThatCrowdTheContextAreIgnored) {
    ASSERT_TRUE(load_with(projector("grid.gguf"), 14).ok);
    ImageRequest ir("the", { base64(png_image(60, 20)) }, 1);
    // With 12 of 14 positions taken by the image, only 2 would remain for everything else.
    ir.r.in.ctx_size = 14;
    std::string out;
    testing::internal::CaptureStderr();
    const Result res = run_quiet(ir.r, &out);
    const std::string err = testing::internal::GetCapturedStderr();
    // Dropping the image is a warning and not a failure, so the request still succeeds.
    EXPECT_EQ(res.status, 1) << err;
    EXPECT_NE(out.find("\nWarning: Too many LLaVA tokens, max context exceeded! They will be ignored!\n"),
              std::string::npos)
        << out;
}
