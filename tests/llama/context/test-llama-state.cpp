// Context state: images in buffers and session files restore contexts that
// continue with the same logits, their size bound holds for any cell layout,
// and every refused image (truncated, tampered, from another model or cache
// layout) leaves the context as it was. The images are read back here from
// their documented layout, not through the library.

#include "llama-test-util.h"

#include "llama-context.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

using namespace llama_test;

namespace {

enum { FLOAT32 = 6 };

// Each entry names a file that a test later opens through fixture(), together with the
// hyperparameters in which it differs. An entry without overrides, f32.gguf, is the model that the
// images are taken from and mostly restored into.
json configs() {
    json c = json::array();
    c.push_back({{"name", "f32.gguf"}});
    c.push_back({{"name", "three-layers.gguf"}, {"n_layer", 3}});
    // 1e-10 from the model's epsilon is the same model; 1e-6 is another
    c.push_back({{"name", "eps-near.gguf"}, {"rms_eps", 1e-5 + 1e-10}});
    c.push_back({{"name", "eps-far.gguf"}, {"rms_eps", 1.1e-5}});
    return c;
}

// This runs during static initialisation, before any test body. GoogleTest takes ownership of the
// environment, so the pointer must not be deleted here.
const auto * const g_env = ::testing::AddGlobalTestEnvironment(new FixtureFiles(configs));

// These three constants feed the expected sizes below, so they have to agree with the fixture
// models. The three-layer model deliberately breaks N_LAYER.
constexpr int N_VOCAB = 320;
constexpr int N_LAYER = 2;
constexpr int N_EMBD_KV = 32; // 2 key-value heads of 16

using Bytes = std::vector<uint8_t>;

// The contexts of these tests: 128 cells in four sequences with an F16
// cache and the seed, as edit leaves them.
llama_context_params params(uint32_t seed, const std::function<void(llama_context_params &)> & edit = {}) {
    llama_context_params p = llama_context_default_params();
    p.n_ctx     = 128;
    p.seed      = seed;
    p.n_seq_max = 4;
    p.type_k    = GGML_TYPE_F16;
    p.type_v    = GGML_TYPE_F16;
    // An empty std::function tests false, and calling it would throw. The edit runs last, so
    // whatever it sets wins over the defaults above.
    if (edit) {
        edit(p);
    }
    return p;
}

// The result lies in 1..319, so token 0 is not produced. Since 319 = 11 * 29, the tokens of one
// salt repeat every 11 positions: token_at(0, 1) and token_at(11, 1) are both 14. The salt shifts
// the whole run, which gives sequences different contents.
llama_token token_at(int i, int salt) {
    return 1 + (i * 29 + salt * 13) % (N_VOCAB - 1);
}

// Decodes n tokens of a sequence from pos0 on, in one batch; the last one
// outputs.
void feed(llama_context * ctx, int n, llama_pos pos0, llama_seq_id seq, int salt = 0) {
    Batch b(n, 1);
    for (int i = 0; i < n; ++i) {
        // Just the last token asks for logits, so after this batch the context holds one output,
        // filed under batch position n - 1.
        b.add(token_at(i, salt), pos0 + i, {seq}, i == n - 1);
    }
    // An ASSERT returns from this function alone, and is allowed here because it is void. The
    // calling test goes on after a failure.
    ASSERT_EQ(llama_decode(ctx, b), 0);
}

// The logits after one more token at pos in seq.
std::vector<float> next_logits(llama_context * ctx, llama_pos pos, llama_seq_id seq) {
    // This decode adds a cell to the cache and replaces the held outputs. An image or older logits
    // that a test still needs must therefore be taken before this call.
    Batch b(1, 1);
    // A function that returns a value can't use ASSERT, so a failed decode is recorded and the
    // pointer test below turns missing logits into an empty vector.
    EXPECT_EQ(llama_decode(ctx, b.add(77, pos, {seq}, true)), 0);
    const float * p = llama_get_logits_ith(ctx, 0);
    return p ? std::vector<float>(p, p + N_VOCAB) : std::vector<float>();
}

// The size function gives an upper bound while the data function returns the bytes it wrote.
// Cutting the buffer to that count lets two images be compared with ==, without the unused tail.
Bytes image_of(llama_context * ctx) {
    Bytes out(llama_state_get_size(ctx));
    const size_t n = llama_state_get_data(ctx, out.data());
    EXPECT_GT(n, 0u);
    EXPECT_LE(n, out.size());
    out.resize(n);
    return out;
}

// The fields of a state image, read by its layout: u64 rng size and text,
// u64 n_outputs and i32 positions, u64 logits count and floats, u64
// embedding count and floats, u64 cache bytes, u32 kv_head, kv_size, kv_used,
// the cache bytes, and per cell i32 pos, u64 count and i32 ids.
struct Image {
    // The values come with the offset at which each was found, so that a test can overwrite one
    // field of a copy and leave the rest of the image intact.
    uint64_t rng_size = 0, n_outputs = 0, logits_size = 0, embd_size = 0, kv_buf_size = 0;
    uint32_t kv_head = 0, kv_size = 0, kv_used = 0;
    size_t off_rng_size = 0, off_n_outputs = 0, off_output_pos = 0, off_logits_size = 0, off_embd_size = 0,
           off_kv_buf_size = 0, off_kv_head = 0, off_cells = 0;
    struct Cell {
        int32_t pos;
        std::vector<int32_t> seqs;
        // Start of the cell's record: the position is at offset, the id count at offset + 4 and
        // the first id at offset + 12.
        size_t offset;
    };
    std::vector<Cell> cells;
    size_t end = 0;
};

// The generator text has any length, so the fields after it may be unaligned. Copying with memcpy
// avoids a misaligned read, and the value is taken in the host's byte order.
template <typename T> T get(const Bytes & b, size_t off) {
    T v;
    EXPECT_LE(off + sizeof(T), b.size());
    memcpy(&v, b.data() + off, sizeof(T));
    return v;
}

template <typename T> void put(Bytes & b, size_t off, T v) {
    memcpy(b.data() + off, &v, sizeof(T));
}

// Each variable part shifts all that follows, so the offsets have to be found by walking the image
// in order. With a generator text of R bytes and nothing decoded, n_outputs is at 8 + R, the
// logits count at 16 + R, the embedding count at 24 + R, the cache bytes at 32 + R, kv_head at 40
// + R, and the image ends at 52 + R.
Image parse(const Bytes & b) {
    Image im;
    size_t o        = 0;
    im.off_rng_size = o;
    im.rng_size     = get<uint64_t>(b, o);
    o += 8 + im.rng_size;
    im.off_n_outputs = o;
    im.n_outputs     = get<uint64_t>(b, o);
    o += 8;
    im.off_output_pos = o;
    o += 4 * im.n_outputs;
    im.off_logits_size = o;
    im.logits_size     = get<uint64_t>(b, o);
    o += 8 + 4 * im.logits_size;
    im.off_embd_size = o;
    im.embd_size     = get<uint64_t>(b, o);
    o += 8 + 4 * im.embd_size;
    im.off_kv_buf_size = o;
    im.kv_buf_size     = get<uint64_t>(b, o);
    im.off_kv_head     = o + 8;
    im.kv_head         = get<uint32_t>(b, o + 8);
    im.kv_size         = get<uint32_t>(b, o + 12);
    im.kv_used         = get<uint32_t>(b, o + 16);
    // 20 is the u64 byte count and the three u32 fields, which sit before the cache bytes.
    o += 20 + im.kv_buf_size;
    im.off_cells = o;
    // There are kv_head records, not kv_size: the cells past the head are not in the image. A cell
    // below the head that is empty still has its 12-byte record.
    for (uint32_t i = 0; i < im.kv_head; ++i) {
        Image::Cell c;
        c.offset          = o;
        c.pos             = get<int32_t>(b, o);
        const uint64_t ns = get<uint64_t>(b, o + 4);
        o += 12;
        for (uint64_t k = 0; k < ns; ++k, o += 4) {
            c.seqs.push_back(get<int32_t>(b, o));
        }
        im.cells.push_back(c);
    }
    im.end = o;
    return im;
}

void write_file(const std::string & path, const Bytes & b) {
    FILE * f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // An empty vector may have a null data pointer, so the write is skipped. The file is still
    // created with no bytes, which the "empty" session case needs.
    if (!b.empty()) {
        ASSERT_EQ(fwrite(b.data(), 1, b.size(), f), b.size());
    }
    fclose(f);
}

Bytes read_file(const std::string & path) {
    Bytes b;
    FILE * f = fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr);
    // EXPECT does not leave the function, so the null handle has to be caught here before fread
    // gets it.
    if (f == nullptr) {
        return b;
    }
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        b.insert(b.end(), buf, buf + n);
    }
    fclose(f);
    return b;
}

// A context with something in every part of the image: two sequences, the
// logits of the last batch.
void fill(llama_context * ctx) {
    // Sequence 0 gets positions 0 to 8, sequence 1 positions 0 to 4, and sequence 0 then 9 to 11.
    // That makes 17 cells, and the next position of sequence 0 is 12. The last batch has three
    // tokens, so its output is at batch position 2.
    feed(ctx, 9, 0, 0, 1);
    feed(ctx, 5, 0, 1, 2);
    feed(ctx, 3, 9, 0, 3);
}

} // namespace

TEST(LlamaState, RestoredContextsContinueWithTheSameLogits) {
    Model model(fixture("f32.gguf"));
    ASSERT_NE(model.m, nullptr);
    TempDir dir;
    const std::string session = dir / "session.bin";

    Context a(model, params(7));
    ASSERT_NE(a.c, nullptr);
    fill(a);
    // The logits are copied out because they live in the context, and the next_logits call below
    // overwrites them.
    const std::vector<float> last(llama_get_logits_ith(a, -1), llama_get_logits_ith(a, -1) + N_VOCAB);
    const Bytes img = image_of(a);
    const std::vector<llama_token> tokens = {5, 6, 7, 8};
    ASSERT_TRUE(llama_state_save_file(a, session.c_str(), tokens.data(), tokens.size()));
    // Taken after the image and the session file, since this decode adds position 12 to the
    // context. Taken earlier, the saved states would already hold that cell.
    const std::vector<float> want = next_logits(a, 12, 0);

    // a buffer, the unbounded entry and a session file, each into a fresh
    // context with another seed
    for (int way = 0; way < 3; ++way) {
        SCOPED_TRACE(way);
        // The seed differs from that of the source, so equal generators below can come only from
        // the restored state and not from equal starting points.
        Context b(model, params(99));
        if (way == 0) {
            EXPECT_EQ(llama_state_set_data_sized(b, img.data(), img.size()), img.size());
        } else if (way == 1) {
            Bytes padded = img;
            padded.resize(llama_state_get_size(b)); // the old entry may read up to the bound
            // The return value is the number of bytes used, which is the size of the image and not
            // of the padded buffer.
            EXPECT_EQ(llama_set_state_data(b, padded.data()), img.size());
        } else {
            // The capacity of 8 is larger than the 4 saved tokens. The count comes back
            // separately, and the vector is cut to it before the comparison.
            std::vector<llama_token> got(8);
            size_t n_got = 0;
            ASSERT_TRUE(llama_state_load_file(b, session.c_str(), got.data(), got.size(), &n_got));
            got.resize(n_got);
            EXPECT_EQ(got, tokens);
        }
        EXPECT_TRUE(b.c->rng == a.c->rng);
        // the outputs of the last batch come back
        const float * restored = llama_get_logits_ith(b, -1);
        ASSERT_NE(restored, nullptr);
        EXPECT_EQ(std::vector<float>(restored, restored + N_VOCAB), last);
        // 9 + 5 + 3 tokens were fed, each taking one cell. Sequence 1 ends at position 4.
        EXPECT_EQ(llama_get_kv_cache_used_cells(b), 17);
        EXPECT_EQ(llama_kv_cache_seq_pos_max(b, 1), 4);
        // Exact equality is expected because the restored cells keep their indices, so the same
        // sums run in the same order. This has to come last: the decode replaces the restored
        // outputs checked above.
        EXPECT_EQ(next_logits(b, 12, 0), want);
    }
}

TEST(LlamaState, ImageLayout) {
    Model model(fixture("f32.gguf"));
    ASSERT_NE(model.m, nullptr);
    {
        // nothing decoded: the generator text and 52 bytes of fields
        Context a(model, params(1));
        const Bytes img = image_of(a);
        const Image im  = parse(img);
        // 52 is five u64 fields of 8 bytes (generator size, outputs, logits, embeddings, cache
        // bytes) and three u32 fields of 4 bytes.
        EXPECT_EQ(img.size(), im.rng_size + 52);
        // The terms are unsigned, so one comparison with zero stands for a check of each field.
        EXPECT_EQ(im.n_outputs + im.logits_size + im.embd_size + im.kv_buf_size + im.kv_head + im.kv_used, 0u);
        EXPECT_EQ(im.kv_size, 128u);
    }
    {
        // only cell 9 occupied: ten cell records, nine of them empty
        Context a(model, params(1));
        feed(a, 10, 0, 0);
        // The range is half open: positions 0 to 8 go and position 9 stays, in cell 9.
        ASSERT_TRUE(llama_kv_cache_seq_rm(a, 0, 0, 9));
        const Bytes img = image_of(a);
        const Image im  = parse(img);
        // The head is one past the last occupied cell, so it is 10 although a single cell is in
        // use. Cell and data counts follow the head, not kv_used.
        EXPECT_EQ(im.kv_head, 10u);
        EXPECT_EQ(im.kv_used, 1u);
        EXPECT_EQ(im.end, img.size());
        ASSERT_EQ(im.cells.size(), 10u);
        for (int i = 0; i < 9; ++i) {
            EXPECT_EQ(im.cells[i].pos, -1);
            EXPECT_TRUE(im.cells[i].seqs.empty());
        }
        EXPECT_EQ(im.cells[9].pos, 9);
        EXPECT_EQ(im.cells[9].seqs, std::vector<int32_t>{0});
        // per layer: K of 10 cells (32 values of 2 bytes), V as 32 rows of 10
        EXPECT_EQ(im.kv_buf_size, (uint64_t) N_LAYER * (10 * N_EMBD_KV * 2 + N_EMBD_KV * 10 * 2));
        EXPECT_EQ(im.n_outputs, 1u);
        // The field holds the position in the batch, 9 for the last of ten tokens. Removing cells
        // from the cache does not touch it.
        EXPECT_EQ(get<int32_t>(img, im.off_output_pos), 9);
        EXPECT_EQ(im.logits_size, (uint64_t) N_VOCAB);

        Context b(model, params(2));
        ASSERT_EQ(llama_state_set_data_sized(b, img.data(), img.size()), img.size());
        EXPECT_EQ(b.c->kv_self.cells[9].pos, 9);
        EXPECT_TRUE(b.c->kv_self.cells[9].has_seq_id(0));
        EXPECT_EQ(b.c->kv_self.used, 1u);
        EXPECT_EQ(b.c->kv_self.head, 10u);
        // Index 9 is again the batch position, so this also shows that the mapping from positions
        // to output rows was restored, not just the floats.
        EXPECT_EQ(llama_get_logits_ith(b, 9)[0], llama_get_logits_ith(a, 9)[0]);
    }
}

// Sequence copies put any number of ids in a cell; the bound the size
// function gives must hold for the image, which a buffer of exactly that
// size then takes (the sanitizer build checks the writes).
TEST(LlamaState, SizeBoundHoldsForCellsWithManySequences) {
    Model model(fixture("f32.gguf"));
    ASSERT_NE(model.m, nullptr);
    // One sequence and 32 cells keep the parts that depend on the parameters small, so that the
    // ids copied below outweigh them.
    auto small = [](llama_context_params & p) {
        p.n_seq_max = 1;
        p.n_ctx     = 32;
        p.n_batch   = 32;
    };
    Context a(model, params(3, small));
    ASSERT_NE(a.c, nullptr);
    feed(a, 31, 0, 0);
    constexpr int N_SEQ = 1000;
    // Copying over the whole range adds an id to each occupied cell and uses no new cells. With
    // sequence 0 that makes 1000 ids in each of the 31 cells.
    for (llama_seq_id s = 1; s < N_SEQ; ++s) {
        llama_kv_cache_seq_cp(a, 0, s, -1, -1);
    }
    // The bound has to be asked for after the copies, because it depends on what the cells hold at
    // that moment.
    const size_t bound = llama_state_get_size(a);
    Bytes img(bound);
    const size_t n = llama_state_get_data(a, img.data());
    ASSERT_GT(n, 0u);
    EXPECT_LE(n, bound);
    img.resize(n);
    // n_seq_max ids per cell would not have been room enough
    const Image im = parse(img);
    EXPECT_EQ(im.cells[0].seqs.size(), (size_t) N_SEQ);
    // The last term allows each of 32 cells its 12 fixed bytes and one id, 512 bytes in all. The
    // records really take 31 * (12 + 4 * 1000) = 124372 bytes, which pushes the image past this
    // sum.
    const size_t planned = 65536 + 52 + 4 * 32 + 4 * 32 * N_VOCAB + a.c->kv_self.total_size() + 32 * (12 + 4);
    EXPECT_GT(n, planned);

    Context b(model, params(4, small));
    ASSERT_EQ(llama_state_set_data_sized(b, img.data(), img.size()), n);
    EXPECT_EQ(b.c->kv_self.cells[30].seq_id.size(), (size_t) N_SEQ);
    // The last copied id, 999, sees the same 31 cells as sequence 0, so it can go on at position
    // 31. That token takes the last free cell of the 32.
    EXPECT_EQ(next_logits(b, 31, N_SEQ - 1), next_logits(a, 31, N_SEQ - 1));
}

TEST(LlamaState, RestoreIntoAnotherCacheSize) {
    Model model(fixture("f32.gguf"));
    ASSERT_NE(model.m, nullptr);
    // The 17 cells in use fit both caches, so the different sizes alone must not cause a refusal.
    // The image goes from 256 cells to 64.
    Context a(model, params(5, [](llama_context_params & p) { p.n_ctx = 256; }));
    fill(a);
    const Bytes img = image_of(a);
    const std::vector<float> want = next_logits(a, 12, 0);

    Context b(model, params(5, [](llama_context_params & p) { p.n_ctx = 64; }));
    LogCapture log;
    ASSERT_EQ(llama_state_set_data_sized(b, img.data(), img.size()), img.size());
    // The restore reports the change of size but goes on. The text is searched for in all the
    // captured output, since other messages may surround it.
    EXPECT_NE(log.all.find("llama_state_set_data: state contains 17 KV cells, was saved with kv_size=256, but is "
                           "loaded with kv_size=64 (fine, but different)\n"),
              std::string::npos)
        << log.all;
    // the transposed values land at the stride of the smaller cache
    EXPECT_EQ(next_logits(b, 12, 0), want);
}

// A position shift not yet applied to the keys is applied before the image
// is taken, so that the restored cache is what the next decode would see.
TEST(LlamaState, PendingShiftIsInTheImage) {
    Model model(fixture("f32.gguf"));
    ASSERT_NE(model.m, nullptr);
    Context a(model, params(6));
    feed(a, 10, 0, 0);
    // Positions 0 to 2 are removed, then 3 to 9 are moved down by 3 to become 0 to 6. The next
    // free position is therefore 7.
    ASSERT_TRUE(llama_kv_cache_seq_rm(a, 0, 0, 3));
    llama_kv_cache_seq_add(a, 0, 3, -1, -3);
    // The image must be taken before next_logits, as a decode applies the pending shift itself and
    // would leave nothing for this test to check.
    const Bytes img = image_of(a);
    const std::vector<float> want = next_logits(a, 7, 0);

    Context b(model, params(6));
    ASSERT_EQ(llama_state_set_data_sized(b, img.data(), img.size()), img.size());
    EXPECT_EQ(next_logits(b, 7, 0), want);
}

// Every prefix of an image and every tampered field is refused, and the
// context keeps exactly what it held.
TEST(LlamaState, RefusedImagesLeaveTheContextUnchanged) {
    Model model(fixture("f32.gguf"));
    Model three(fixture("three-layers.gguf"));
    ASSERT_NE(model.m, nullptr);
    ASSERT_NE(three.m, nullptr);

    Context src(model, params(8));
    fill(src);
    const Bytes img = image_of(src);
    const Image im  = parse(img);

    Context dst(model, params(9));
    // The destination holds other tokens in another sequence, so a partial restore would show up
    // as a difference from its earlier image.
    feed(dst, 4, 0, 2, 5);
    const Bytes before = image_of(dst);
    auto unchanged = [&](const char * what) {
        // Comparing whole images covers the generator, the outputs, the cache data and the cell
        // records at once. It runs after a group of refusals, so a change made by any of them is
        // seen.
        EXPECT_EQ(image_of(dst), before) << what;
    };

    LogCapture log;
    // The full length is left out, as that image is valid. ASSERT stops at the first wrongly
    // accepted prefix, whose restore would make the later results meaningless.
    for (size_t n = 0; n < img.size(); ++n) {
        ASSERT_EQ(llama_state_set_data_sized(dst, img.data(), n), 0u) << n;
    }
    unchanged("prefixes");

    struct Case {
        const char * what;
        std::function<void(Bytes &)> edit;
        // A part of the expected error text. It ties the refusal to the edited field, since a
        // return of 0 alone could come from some other check.
        const char * reason;
    };
    const Image::Cell & c0 = im.cells[0];
    // Each edit changes one field and leaves the length as it was. The image has 17 cells and one
    // output, so kv_head - 1 gives the 16 in the message, and 5 * 320 = 1600 logits are whole rows
    // but too many for one output. The values 128 and 129 lie just past the limits: a batch
    // position of at most 127 and a cache of 128 cells.
    const Case cases[] = {
        {"generator size", [&](Bytes & b) { put<uint64_t>(b, im.off_rng_size, 70000); }, "generator text of 70000 bytes"},
        {"generator text", [&](Bytes & b) { memcpy(b.data() + 8, "x", 1); }, "does not parse"},
        {"output count", [&](Bytes & b) { put<uint64_t>(b, im.off_n_outputs, 1u << 20); }, "more than the batch size"},
        {"output position", [&](Bytes & b) { put<int32_t>(b, im.off_output_pos, 128); }, "batch position 128"},
        {"negative output position", [&](Bytes & b) { put<int32_t>(b, im.off_output_pos, -1); }, "batch position -1"},
        {"logits size", [&](Bytes & b) { put<uint64_t>(b, im.off_logits_size, 5 * N_VOCAB); }, "1600 logits"},
        {"embeddings without a buffer", [&](Bytes & b) { put<uint64_t>(b, im.off_embd_size, 1); }, "1 embedding"},
        {"cache bytes", [&](Bytes & b) { put<uint64_t>(b, im.off_kv_buf_size, im.kv_buf_size + 2); }, "cache data"},
        {"cells beyond the cache", [&](Bytes & b) { put<uint32_t>(b, im.off_kv_head, 129); }, "129 cells"},
        {"fewer cells than the data", [&](Bytes & b) { put<uint32_t>(b, im.off_kv_head, im.kv_head - 1); },
         "cache data for 16 cells"},
        {"sequence count", [&](Bytes & b) { put<uint64_t>(b, c0.offset + 4, 1ull << 40); }, "a cell's sequences"},
        {"negative sequence", [&](Bytes & b) { put<int32_t>(b, c0.offset + 12, -3); }, "holds sequence -3"},
        {"negative position", [&](Bytes & b) { put<int32_t>(b, c0.offset, -2); }, "at position -2"},
    };
    for (const Case & c : cases) {
        // The edits work on a fresh copy, so they do not add up from case to case.
        Bytes bad = img;
        c.edit(bad);
        // Without this, a reason logged by an earlier case could satisfy the search for this one.
        log.errors.clear();
        EXPECT_EQ(llama_state_set_data_sized(dst, bad.data(), bad.size()), 0u) << c.what;
        EXPECT_NE(log.errors.find(std::string("llama_state_set_data: state image refused: ")), std::string::npos);
        EXPECT_NE(log.errors.find(c.reason), std::string::npos) << c.what << ": " << log.errors;
    }
    unchanged("tampered fields");

    // another cache type, and another model, give cache data of another size
    Context f32_cache(model, params(8, [](llama_context_params & p) { p.type_k = GGML_TYPE_F32; p.type_v = GGML_TYPE_F32; }));
    fill(f32_cache);
    const Bytes img_f32 = image_of(f32_cache);
    EXPECT_EQ(llama_state_set_data_sized(dst, img_f32.data(), img_f32.size()), 0u);
    Context other(three, params(8));
    fill(other);
    const Bytes img_three = image_of(other);
    EXPECT_EQ(llama_state_set_data_sized(dst, img_three.data(), img_three.size()), 0u);
    unchanged("other layouts");

    // the image itself is still good
    EXPECT_EQ(llama_state_set_data_sized(dst, img.data(), img.size()), img.size());
}

TEST(LlamaState, SessionFiles) {
    Model model(fixture("f32.gguf"));
    Model near(fixture("eps-near.gguf"));
    Model far(fixture("eps-far.gguf"));
    ASSERT_NE(model.m, nullptr);
    ASSERT_NE(near.m, nullptr);
    ASSERT_NE(far.m, nullptr);
    TempDir dir;
    const std::string path = dir / "s.bin";

    Context a(model, params(10));
    fill(a);
    const std::vector<llama_token> tokens = {1, 2, 3};
    ASSERT_TRUE(llama_save_session_file(a, path.c_str(), tokens.data(), tokens.size()));
    const Bytes file = read_file(path);
    // The image is taken after the save, so its equality with the file's contents also shows that
    // saving left the state alone.
    const Bytes img  = image_of(a);
    // magic, version, the 120-byte record, the token count and tokens, then
    // the image
    ASSERT_EQ(file.size(), 132 + 12 + img.size());
    EXPECT_EQ(get<uint32_t>(file, 0), 0x6767736eu);
    EXPECT_EQ(get<uint32_t>(file, 4), 5u);
    // The record is the raw struct, from byte 8 up to byte 128. A change to the size of
    // llama_hparams would move the token count and all that follows.
    EXPECT_EQ(memcmp(file.data() + 8, &model.m->hparams, sizeof(llama_hparams)), 0);
    EXPECT_EQ(get<uint32_t>(file, 128), 3u);
    // The third token: 132 + 2 * 4 = 140.
    EXPECT_EQ(get<int32_t>(file, 140), 3);
    EXPECT_EQ(Bytes(file.begin() + 144, file.end()), img);

    // no tokens: the image at offset 132
    {
        const std::string empty = dir / "empty.bin";
        ASSERT_TRUE(llama_state_save_file(a, empty.c_str(), nullptr, 0));
        const Bytes e = read_file(empty);
        EXPECT_EQ(get<uint32_t>(e, 128), 0u);
        EXPECT_EQ(Bytes(e.begin() + 132, e.end()), img);
    }

    std::vector<llama_token> got(16);
    // A starting value that no file here holds, so that the 3 expected below must have been
    // written by the load.
    size_t n_got = 99;
    {
        // an epsilon 1e-10 away is the same model
        Context b(near, params(11));
        EXPECT_TRUE(llama_state_load_file(b, path.c_str(), got.data(), got.size(), &n_got));
        EXPECT_EQ(n_got, 3u);
    }

    Context dst(model, params(12));
    feed(dst, 4, 0, 2, 5);
    const Bytes before = image_of(dst);
    {
        LogCapture log;
        Context b(far, params(11));
        EXPECT_FALSE(llama_state_load_file(b, path.c_str(), got.data(), got.size(), &n_got));
        EXPECT_NE(log.all.find("llama_state_load_file_internal : model hparams didn't match from session file!\n"),
                  std::string::npos);
    }
    {
        LogCapture log;
        // The file has three tokens and the caller offers room for two. The load must fail and
        // leave dst alone, which the comparison after all the cases checks.
        EXPECT_FALSE(llama_state_load_file(dst, path.c_str(), got.data(), 2, &n_got));
        EXPECT_NE(log.errors.find("token count in session file exceeded capacity! 3 > 2"), std::string::npos);
    }
    struct Case {
        const char * what;
        Bytes bytes;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}});
    // The first 144 bytes are the header and all the tokens, so reading fails only when the image
    // is reached.
    cases.push_back({"header only", Bytes(file.begin(), file.begin() + 144)});
    cases.push_back({"one byte short", Bytes(file.begin(), file.end() - 1)});
    cases.push_back({"cut in the cache data", Bytes(file.begin(), file.begin() + file.size() / 2)});
    Bytes longer = file;
    // The image in this file is complete, so it is the extra byte alone that must cause the
    // refusal.
    longer.push_back(0);
    cases.push_back({"a byte after the image", longer});
    Bytes magic = file;
    // Flipping one bit is enough to make the magic differ. Like the version below, it is edited in
    // a copy, so each case has a single fault.
    magic[0] ^= 1;
    cases.push_back({"magic", magic});
    Bytes version = file;
    version[4] = 4;
    cases.push_back({"version", version});
    for (const Case & c : cases) {
        const std::string p = dir / "bad.bin";
        // The same path is used for each case, and opening it for writing empties it first, so no
        // bytes of a longer case remain.
        write_file(p, c.bytes);
        LogCapture log;
        EXPECT_FALSE(llama_state_load_file(dst, p.c_str(), got.data(), got.size(), &n_got)) << c.what;
        EXPECT_FALSE(log.errors.empty()) << c.what;
    }
    EXPECT_FALSE(llama_state_load_file(dst, (dir / "missing.bin").c_str(), got.data(), got.size(), &n_got));
    // One comparison covers the token capacity failure, all the damaged files and the missing
    // file.
    EXPECT_EQ(image_of(dst), before);

    EXPECT_TRUE(llama_load_session_file(dst, path.c_str(), got.data(), got.size(), &n_got));
    // A successful load replaces the whole state, so the image of dst now equals that of the
    // source, including its generator and outputs.
    EXPECT_EQ(image_of(dst), img);
}

namespace {

// The header and per-layer fields of a sequence image, read by its layout:
// u32 size_t size, cell count, layer count and values per cell; i32
// positions; per layer i32 K type, u64 K row size and the rows; then per
// layer i32 V type, u64 V element size and the columns.
struct SeqImage {
    // Unlike a context image this has no generator, outputs, cell indices or sequence ids, so the
    // cells can go into any sequence and any place in the cache.
    uint32_t size_t_size = 0, cell_count = 0, n_layer = 0, v_n = 0;
    std::vector<int32_t> pos;
    std::vector<size_t> off_k_type, off_v_type; // per layer
    size_t end = 0;
};

// All the K blocks come before the first V block, hence two loops. For 8 cells and two F16 layers
// the positions end at 16 + 32 = 48 and each block takes 12 + 512 = 524 bytes, so the K blocks
// start at 48 and 572, the V blocks at 1096 and 1620, and the image ends at 2144.
SeqImage parse_seq(const Bytes & b) {
    SeqImage im;
    im.size_t_size = get<uint32_t>(b, 0);
    im.cell_count  = get<uint32_t>(b, 4);
    im.n_layer     = get<uint32_t>(b, 8);
    im.v_n         = get<uint32_t>(b, 12);
    size_t o       = 16;
    for (uint32_t i = 0; i < im.cell_count; ++i, o += 4) {
        im.pos.push_back(get<int32_t>(b, o));
    }
    for (uint32_t il = 0; il < im.n_layer; ++il) {
        im.off_k_type.push_back(o);
        o += 12 + im.cell_count * get<uint64_t>(b, o + 4);
    }
    for (uint32_t il = 0; il < im.n_layer; ++il) {
        im.off_v_type.push_back(o);
        // The cast makes the product 64 bits wide from its first factor. Two uint32_t values would
        // be multiplied in 32 bits and could wrap.
        o += 12 + (size_t) im.cell_count * im.v_n * get<uint64_t>(b, o + 4);
    }
    im.end = o;
    return im;
}

Bytes seq_image_of(llama_context * ctx, llama_seq_id seq) {
    Bytes out(llama_state_seq_get_size(ctx, seq));
    // For a sequence the size is exact and not a bound, so no cutting is needed as in image_of.
    EXPECT_EQ(llama_state_seq_get_data(ctx, out.data(), seq), out.size());
    return out;
}

// Sequences 0 and 1 in one batch: sequence 1 takes every other cell.
void interleave(llama_context * ctx, int n) {
    Batch b(2 * n, 1);
    for (int i = 0; i < 2 * n; ++i) {
        // Token i goes to sequence i % 2 at position i / 2. In an empty cache, sequence 1 thus
        // gets cells 1, 3, 5 and so on, with positions 0, 1, 2.
        b.add(token_at(i, 4), i / 2, {i % 2}, i == 2 * n - 1);
    }
    ASSERT_EQ(llama_decode(ctx, b), 0);
}

std::vector<std::pair<uint32_t, llama_pos>> cells_of(llama_context * ctx, llama_seq_id seq) {
    std::vector<std::pair<uint32_t, llama_pos>> out;
    // The scan runs in cell order, so the pairs show both where the cells are and whether their
    // positions rise along the cache.
    for (uint32_t i = 0; i < ctx->kv_self.size; ++i) {
        if (ctx->kv_self.cells[i].has_seq_id(seq)) {
            out.emplace_back(i, ctx->kv_self.cells[i].pos);
        }
    }
    return out;
}

} // namespace

TEST(LlamaSeqState, ScatteredSequenceContinuesInAnotherId) {
    Model model(fixture("f32.gguf"));
    ASSERT_NE(model.m, nullptr);
    Context a(model, params(20));
    interleave(a, 8);
    ASSERT_EQ(cells_of(a, 1).size(), 8u);
    // The second cell of sequence 1 has index 3, which confirms that the sequence is scattered
    // before its image is taken.
    EXPECT_EQ(cells_of(a, 1)[1].first, 3u);

    const Bytes img = seq_image_of(a, 1);
    // per layer: the type and size fields, 8 K rows of 32 halves, 32 value
    // columns of 8 halves
    EXPECT_EQ(img.size(), 16u + 4 * 8 + N_LAYER * (24 + 8 * (N_EMBD_KV * 2 + 2 * N_EMBD_KV)));
    const SeqImage im = parse_seq(img);
    EXPECT_EQ(im.size_t_size, 8u);
    EXPECT_EQ(im.cell_count, 8u);
    EXPECT_EQ(im.n_layer, (uint32_t) N_LAYER);
    EXPECT_EQ(im.v_n, (uint32_t) N_EMBD_KV);
    EXPECT_EQ(im.pos, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(get<int32_t>(img, im.off_k_type[0]), (int32_t) GGML_TYPE_F16);
    EXPECT_EQ(get<uint64_t>(img, im.off_k_type[0] + 4), (uint64_t) N_EMBD_KV * 2);
    EXPECT_EQ(get<uint64_t>(img, im.off_v_type[1] + 4), 2u);
    EXPECT_EQ(im.end, img.size());
    const std::vector<float> want = next_logits(a, 8, 1);

    Context b(model, params(21));
    // Five cells are taken first, so the restored block has to start at cell 5 and its indices
    // differ from those in the source.
    feed(b, 5, 0, 0, 9);
    ASSERT_EQ(llama_state_seq_set_data_sized(b, img.data(), img.size(), 3), img.size());
    // one block after what the cache held, positions in their order
    const auto cells = cells_of(b, 3);
    ASSERT_EQ(cells.size(), 8u);
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(cells[i], std::make_pair(5 + i, (llama_pos) i));
        // The cells belong to the destination id alone. The source id, 1, is not carried over.
        EXPECT_EQ(b.c->kv_self.cells[5 + i].seq_id.size(), 1u);
    }
    EXPECT_EQ(llama_get_kv_cache_used_cells(b), 13);

    // the attention sums run over other cell indices: the bound of
    // sequences sharing a batch (measured: 2e-7)
    const std::vector<float> got = next_logits(b, 8, 3);
    ASSERT_EQ(got.size(), want.size());
    float scale = 0, diff = 0;
    for (size_t j = 0; j < want.size(); ++j) {
        // The largest difference is measured against the largest logit, so the limit is relative
        // and logits near zero do not upset it.
        scale = std::max(scale, std::fabs(want[j]));
        diff  = std::max(diff, std::fabs(got[j] - want[j]));
    }
    EXPECT_LT(diff / scale, 2e-4);
    // The most likely token must also be the same, which the bound on the difference alone does
    // not promise when two logits are close.
    EXPECT_EQ(std::max_element(got.begin(), got.end()) - got.begin(),
              std::max_element(want.begin(), want.end()) - want.begin());
}

TEST(LlamaSeqState, RestoreReplacesTheDestination) {
    Model model(fixture("f32.gguf"));
    ASSERT_NE(model.m, nullptr);
    Context a(model, params(22));
    interleave(a, 8);
    const Bytes img = seq_image_of(a, 1);

    Context b(model, params(23));
    // Sequence 3 is the destination and loses its 4 cells. Sequence 2 must keep its 3, so the
    // total goes from 7 to 8 + 3 = 11.
    feed(b, 4, 0, 3, 1);
    feed(b, 3, 0, 2, 2);
    ASSERT_EQ(llama_state_seq_set_data_sized(b, img.data(), img.size(), 3), img.size());
    EXPECT_EQ(cells_of(b, 3).size(), 8u);
    EXPECT_EQ(cells_of(b, 2).size(), 3u);
    EXPECT_EQ(llama_get_kv_cache_used_cells(b), 11);

    // a sequence without cells: the fields alone, and restoring it empties
    // the destination
    const Bytes empty = seq_image_of(a, 7);
    // 16 + 2 * 24 = 64 bytes with a cell count of 0. As the image is not empty, a return of its
    // size can be told from the 0 that means refusal.
    EXPECT_EQ(empty.size(), 16u + 24 * N_LAYER);
    ASSERT_EQ(llama_state_seq_set_data_sized(b, empty.data(), empty.size(), 3), empty.size());
    EXPECT_TRUE(cells_of(b, 3).empty());
    EXPECT_EQ(llama_get_kv_cache_used_cells(b), 3);

    // in a full cache the destination's own cells make the room
    Context full(model, params(24, [](llama_context_params & p) { p.n_ctx = 32; }));
    // All 32 cells belong to sequence 1, so the 8 cells needed are found only if that sequence's
    // own cells count as free. Afterwards it holds just the restored 8.
    feed(full, 32, 0, 1);
    ASSERT_EQ(llama_state_seq_set_data_sized(full, img.data(), img.size(), 1), img.size());
    EXPECT_EQ(cells_of(full, 1).size(), 8u);
}

TEST(LlamaSeqState, RefusedImagesLeaveTheCacheUnchanged) {
    Model model(fixture("f32.gguf"));
    Model three(fixture("three-layers.gguf"));
    ASSERT_NE(model.m, nullptr);
    ASSERT_NE(three.m, nullptr);
    Context a(model, params(30));
    interleave(a, 8);
    const Bytes img   = seq_image_of(a, 1);
    const SeqImage im = parse_seq(img);

    Context dst(model, params(31));
    feed(dst, 6, 0, 3, 1);
    const Bytes before = image_of(dst);
    auto unchanged = [&](const char * what) { EXPECT_EQ(image_of(dst), before) << what; };

    LogCapture log;
    for (size_t n = 0; n < img.size(); ++n) {
        ASSERT_EQ(llama_state_seq_set_data_sized(dst, img.data(), n, 3), 0u) << n;
    }
    unchanged("prefixes");

    struct Case {
        const char * what;
        std::function<void(Bytes &)> edit;
        std::string message;
    };
    const std::string fn = "llama_state_seq_set_data: ";
    // In the mismatch messages the context's value comes first and the image's second, as in (2 !=
    // 3) for the layers. Offset 20 is the second position, 16 + 4, and is therefore reported as
    // cell 1.
    const Case cases[] = {
        {"size_t size", [](Bytes & b) { put<uint32_t>(b, 0, 4); }, fn + "size_t size mismatch\n"},
        {"layers", [](Bytes & b) { put<uint32_t>(b, 8, 3); }, fn + "mismatched n_layer (2 != 3)\n"},
        {"value width", [](Bytes & b) { put<uint32_t>(b, 12, 64); }, fn + "mismatched n_embd_v_gqa (32 != 64)\n"},
        {"cells beyond the cache", [](Bytes & b) { put<uint32_t>(b, 4, 129); }, fn + "129 cells do not fit a cache of 128\n"},
        {"negative position", [](Bytes & b) { put<int32_t>(b, 20, -1); }, fn + "cell 1 at position -1\n"},
        {"key type", [&](Bytes & b) { put<int32_t>(b, im.off_k_type[1], 0); },
         fn + "mismatched key type (1 != 0, layer 1)\n"},
        {"key row size", [&](Bytes & b) { put<uint64_t>(b, im.off_k_type[0] + 4, 66); },
         fn + "mismatched key row size (64 != 66, layer 0)\n"},
        {"value type", [&](Bytes & b) { put<int32_t>(b, im.off_v_type[0], 8); },
         fn + "mismatched value type (1 != 8, layer 0)\n"},
        {"value element size", [&](Bytes & b) { put<uint64_t>(b, im.off_v_type[1] + 4, 4); },
         fn + "mismatched value element size (2 != 4, layer 1)\n"},
    };
    for (const Case & c : cases) {
        Bytes bad = img;
        c.edit(bad);
        log.errors.clear();
        EXPECT_EQ(llama_state_seq_set_data_sized(dst, bad.data(), bad.size(), 3), 0u) << c.what;
        // The whole error text is compared here, so a second message for the same image would fail
        // the test as well.
        EXPECT_EQ(log.errors, c.message) << c.what;
    }
    unchanged("tampered fields");

    // another cache type, another model, a negative id, no room
    Context f32_cache(model, params(32, [](llama_context_params & p) { p.type_k = GGML_TYPE_F32; p.type_v = GGML_TYPE_F32; }));
    interleave(f32_cache, 8);
    const Bytes img_f32 = seq_image_of(f32_cache, 1);
    log.errors.clear();
    EXPECT_EQ(llama_state_seq_set_data_sized(dst, img_f32.data(), img_f32.size(), 3), 0u);
    // Both layers differ in type, but the check stops at the first one, so layer 0 is named and
    // layer 1 is not.
    EXPECT_EQ(log.errors, fn + "mismatched key type (1 != 0, layer 0)\n");

    Context other(three, params(33));
    interleave(other, 8);
    const Bytes img_three = seq_image_of(other, 1);
    // The layer count in the header already differs, 3 against 2, although each layer has the same
    // shape.
    EXPECT_EQ(llama_state_seq_set_data_sized(dst, img_three.data(), img_three.size(), 3), 0u);

    log.errors.clear();
    EXPECT_EQ(llama_state_seq_set_data_sized(dst, img.data(), img.size(), -1), 0u);
    EXPECT_EQ(log.errors, fn + "negative sequence id\n");
    EXPECT_EQ(llama_state_seq_get_size(dst, -1), 0u);
    // With a negative id the call has to return 0 without writing, as it is given no buffer.
    EXPECT_EQ(llama_state_seq_get_data(dst, nullptr, -1), 0u);
    unchanged("other layouts and ids");

    Context full(model, params(34, [](llama_context_params & p) { p.n_ctx = 32; }));
    // 28 of 32 cells are in use, so 4 are free and 8 are needed. Destination 2 has no cells of its
    // own that could be given up, unlike the full cache in the test above.
    feed(full, 28, 0, 0);
    const Bytes full_before = image_of(full);
    log.errors.clear();
    EXPECT_EQ(llama_state_seq_set_data_sized(full, img.data(), img.size(), 2), 0u);
    EXPECT_EQ(log.errors, fn + "failed to find available cells in kv cache\n");
    EXPECT_EQ(image_of(full), full_before);

    // the legacy entry reads up to the largest image of the context
    Bytes padded = img;
    // The image is 2144 bytes, but this entry gets no length. The buffer is sized for a sequence
    // filling all 128 cells: 16 + 512 + 2 * (24 + 128 * 128) = 33344 bytes. The call changes dst,
    // so it comes after the last comparison.
    padded.resize(16 + 4 * 128 + N_LAYER * (24 + 128 * (N_EMBD_KV * 2 + 2 * N_EMBD_KV)));
    EXPECT_EQ(llama_state_seq_set_data(dst, padded.data(), 3), img.size());
}

TEST(LlamaSeqState, SequenceFiles) {
    Model model(fixture("f32.gguf"));
    Model three(fixture("three-layers.gguf"));
    ASSERT_NE(model.m, nullptr);
    ASSERT_NE(three.m, nullptr);
    TempDir dir;
    const std::string path = dir / "seq.bin";

    Context a(model, params(40));
    interleave(a, 8);
    const std::vector<llama_token> tokens = {9, 8, 7, 6, 5};
    const size_t size = llama_state_seq_save_file(a, path.c_str(), 1, tokens.data(), tokens.size());
    const Bytes file  = read_file(path);
    const Bytes img   = seq_image_of(a, 1);
    // The save returns the size of the whole file, header and tokens included, and the load below
    // returns the same count. Here that is 12 + 20 + 2144 = 2176 bytes.
    ASSERT_EQ(size, file.size());
    ASSERT_EQ(file.size(), 12 + 4 * tokens.size() + img.size());
    EXPECT_EQ(get<uint32_t>(file, 0), 0x67677371u);
    EXPECT_EQ(get<uint32_t>(file, 4), 1u);
    EXPECT_EQ(get<uint32_t>(file, 8), 5u);
    EXPECT_EQ(Bytes(file.begin() + 32, file.end()), img);
    EXPECT_EQ(llama_state_seq_save_file(a, path.c_str(), -2, nullptr, 0), 0u);
    // The file is written again after the refused save, so the loads below find a complete one
    // whatever that call did to the path.
    ASSERT_EQ(llama_state_seq_save_file(a, path.c_str(), 1, tokens.data(), tokens.size()), size);

    Context b(model, params(41));
    std::vector<llama_token> got(8);
    size_t n_got = 0;
    ASSERT_EQ(llama_state_seq_load_file(b, path.c_str(), 2, got.data(), got.size(), &n_got), file.size());
    got.resize(n_got);
    EXPECT_EQ(got, tokens);
    EXPECT_EQ(cells_of(b, 2).size(), 8u);

    Context dst(model, params(42));
    feed(dst, 6, 0, 3, 1);
    const Bytes before = image_of(dst);
    // The vector was cut to the 5 tokens read. It gets its room of 8 back, so that the cases below
    // fail for their own reason and not for lack of capacity.
    got.resize(8);
    struct Case {
        const char * what;
        Bytes bytes;
        const char * message;
    };
    std::vector<Case> cases;
    Bytes longer = file;
    longer.push_back(1);
    cases.push_back({"a byte after the image", longer, "1 bytes after the sequence image"});
    cases.push_back({"one byte short", Bytes(file.begin(), file.end() - 1), "failed to restore sequence state"});
    // 12 header bytes and 20 token bytes are all there, so the failure comes from the missing
    // image. The next case stops at byte 20, after two of the five tokens.
    cases.push_back({"tokens only", Bytes(file.begin(), file.begin() + 32), "failed to restore sequence state"});
    cases.push_back({"cut in the tokens", Bytes(file.begin(), file.begin() + 20), "unexpectedly reached end of file"});
    Bytes magic = file;
    // On a little-endian host byte 3 is the highest one, which turns 67677371 into the 00677371 of
    // the message.
    magic[3] = 0;
    cases.push_back({"magic", magic, "unknown (magic, version) for sequence state file: 00677371, 00000001"});
    Bytes version = file;
    version[4] = 2;
    cases.push_back({"version", version, "unknown (magic, version)"});
    const std::string three_path = dir / "three.bin";
    {
        // The context lives just long enough to write a well-formed file. The refusal it causes
        // comes from the layer count and not from damage.
        Context c3(three, params(43));
        interleave(c3, 8);
        ASSERT_GT(llama_state_seq_save_file(c3, three_path.c_str(), 1, nullptr, 0), 0u);
    }
    cases.push_back({"another model", read_file(three_path), "mismatched n_layer (2 != 3)"});
    for (const Case & c : cases) {
        const std::string p = dir / "bad.bin";
        write_file(p, c.bytes);
        LogCapture log;
        EXPECT_EQ(llama_state_seq_load_file(dst, p.c_str(), 3, got.data(), got.size(), &n_got), 0u) << c.what;
        EXPECT_NE(log.errors.find(c.message), std::string::npos) << c.what << ": " << log.errors;
    }
    {
        LogCapture log;
        // The file holds 5 tokens and the caller says there is room for 4, although the vector is
        // larger. The stated capacity is what counts.
        EXPECT_EQ(llama_state_seq_load_file(dst, path.c_str(), 3, got.data(), 4, &n_got), 0u);
        EXPECT_NE(log.errors.find("llama_state_seq_load_file_internal: token count in sequence state file exceeded "
                                  "capacity! 5 > 4\n"),
                  std::string::npos);
    }
    // The single comparison covers all the refused loads above. They aimed at sequence 3, the one
    // dst already holds, so freeing the destination before checking the file would show here.
    EXPECT_EQ(image_of(dst), before);
}
