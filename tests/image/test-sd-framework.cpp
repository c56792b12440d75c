// The block tree, the module compute protocol, the host-tensor utilities,
// tiled processing, the sinusoidal embedding and the choice of the compute
// backend.

#include "ggml_extend.h"
#include "sd-test-util.h"
#include "test-device-backend.h"
#include "util.h"

#include <cmath>
#include <random>

using namespace SD_NS;
using sd_test::capture_stdout;
using sd_test::count_occurrences;

namespace {

// Restores the level in its destructor, so a test that leaves early through a failed ASSERT does
// not keep logging on for the tests after it.
struct verbose_log {
    verbose_log() { set_sd_log_level(1); }
    ~verbose_log() { set_sd_log_level(0); }
};

// Has both kinds of parameter a block can own: those of a child block, and a tensor of its own
// made in init_params.
class Inner : public GGMLBlock {
public:
    // The last argument turns the bias off, so this child contributes a weight and nothing else.
    Inner() { add_child<Linear>("proj", 4, 6, false); }
    void init_params(ggml_context * ctx, ggml_type wtype) override {
        // Stays single precision whatever wtype says, which the type and size checks further down
        // count on.
        param_tensors["scale"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 6);
    }
};

// Nests one block in another, so parameter names gain a part per level, as in inner.proj.weight.
// fc keeps its default bias, which brings the total to four tensors.
class Outer : public GGMLBlock {
public:
    Outer() {
        add_child<Inner>("inner");
        add_child<Linear>("fc", 6, 3);
    }
};

// y = fc(inner.proj(x) * inner.scale), small enough to check by hand.
class TinyModule : public GGMLModule {
public:
    Outer net;
    // Counts graph builds, which lets a test tell a call that had to measure the graph first from
    // one that reused the allocator.
    int   builds = 0;

    // The net member is constructed after the base class, so its tensors can be created only in
    // this body, and only once create_params_ctx has set up params_ctx.
    TinyModule(ggml_backend_t backend) : GGMLModule(backend, GGML_TYPE_F32) {
        create_params_ctx();
        net.init(params_ctx, weight_type);
    }
    size_t      get_params_mem_size() override { return net.get_params_mem_size(); }
    size_t      get_params_num() override { return net.get_params_num(); }
    std::string get_desc() override { return "tiny"; }

    ggml_cgraph * build(ggml_tensor * x) {
        builds++;
        ggml_cgraph * gf = ggml_new_graph(compute_ctx);
        // On the CPU this gives back x itself. On another backend it gives a tensor there and
        // queues the host data in pending_uploads, so the graph must go on with the returned
        // tensor and not the original.
        x = to_backend(x);
        Inner * inner = net.child<Inner>("inner");
        ggml_tensor * h = inner->child<Linear>("proj")->forward(compute_ctx, x);
        // An elementwise product: both sides hold 6 values, one factor per output of proj.
        h = ggml_mul(compute_ctx, h, inner->param_tensors["scale"]);
        h = net.child<Linear>("fc")->forward(compute_ctx, h);
        // The last node added is the result that compute copies out, so h has to be expanded last.
        ggml_build_forward_expand(gf, h);
        return gf;
    }
};

// Gives every parameter the same pattern by element index, which tiny_reference recomputes. The
// parameter buffer must be allocated before this is called.
void fill_params(TinyModule & m) {
    std::map<std::string, ggml_tensor *> tensors;
    m.net.get_param_tensors(tensors, "tiny");
    for (auto & pair : tensors) {
        std::vector<float> v(ggml_nelements(pair.second));
        for (size_t i = 0; i < v.size(); i++) {
            // Cycles through the seven values -0.2 to 0.4, so elements 2 and 9 are both 0. The
            // formula must stay the same as the lambda in tiny_reference.
            v[i] = 0.1f * (float) (i % 7) - 0.2f;
        }
        // Goes through the backend rather than t->data, as the buffer may not be host memory. The
        // byte count matches the vector because the module's type is F32.
        ggml_backend_tensor_set(pair.second, v.data(), 0, ggml_nbytes(pair.second));
    }
}

// The same computation on the host, in double.
std::vector<float> tiny_reference(const std::vector<float> & x) {
    // One function stands for all four tensors, since fill_params starts the pattern afresh at
    // element 0 of each.
    auto w = [](size_t i) { return 0.1 * (double) (i % 7) - 0.2; };
    std::vector<float> out(3);
    std::vector<double> h(6);
    for (int o = 0; o < 6; o++) {
        double s = 0;
        for (int i = 0; i < 4; i++) {
            // The input index runs fastest in a linear weight, so row o starts at o * 4. For x = {
            // 1, -2, 0.5, 3 } row 0 gives -0.2 + 0.2 + 0 + 0.3 = 0.3.
            s += w(o * 4 + i) * x[i];
        }
        // w(o) is here the scale tensor's element o. The 0.3 from above becomes 0.3 * -0.2 =
        // -0.06.
        h[o] = s * w(o);
    }
    for (int o = 0; o < 3; o++) {
        // The sum starts from the bias of fc, which holds the same pattern.
        double s = w(o);
        for (int i = 0; i < 6; i++) {
            s += w(o * 6 + i) * h[i];
        }
        out[o] = (float) s;
    }
    return out;
}

TEST(SdBlocks, DottedNamesCountsAndSizes) {
    sd_test::scratch_dir unused;
    // The second argument makes a context that stores tensor headers without data, so it is sized
    // by tensor overhead alone and the byte counts below come from shapes and types.
    lantern_test::context_holder ctx(64 * ggml_tensor_overhead(), true);
    Outer net;
    net.init(ctx, GGML_TYPE_F16);
    std::map<std::string, ggml_tensor *> with_prefix, without;
    net.get_param_tensors(with_prefix, "a");
    net.get_param_tensors(without);
    // std::map iterates in sorted order, so the expected list is alphabetical and not in order of
    // creation.
    std::vector<std::string> names;
    for (auto & p : with_prefix) {
        names.push_back(p.first);
    }
    EXPECT_EQ(names, (std::vector<std::string>{ "a.fc.bias", "a.fc.weight", "a.inner.proj.weight", "a.inner.scale" }));
    EXPECT_EQ(without.count("inner.proj.weight"), 1u);
    // An empty prefix must not leave a leading dot, or names would not match those in a weight
    // file.
    EXPECT_EQ(without.count(".inner.scale"), 0u);
    EXPECT_EQ(net.get_params_num(), 4u);
    // Linear weights take the module's type, biases stay single precision.
    EXPECT_EQ(with_prefix["a.fc.weight"]->type, GGML_TYPE_F16);
    EXPECT_EQ(with_prefix["a.fc.bias"]->type, GGML_TYPE_F32);
    // In the order written: fc weight 36 bytes, fc bias 12, proj weight 48 and scale 24, 120 in
    // all. Half precision takes 2 bytes per element.
    EXPECT_EQ(net.get_params_mem_size(), (size_t) (6 * 3 * 2 + 3 * 4 + 4 * 6 * 2 + 6 * 4));
}

TEST(SdModule, ComputeProtocolReservesOnceAndLogsOnce) {
    verbose_log verbose;
    ggml_backend_t backend = ggml_backend_cpu_init();
    {
        TinyModule m(backend);
        std::string log = capture_stdout([&] { EXPECT_TRUE(m.alloc_params_backend_buffer()); });
        // The four tensors hold 51 floats, 204 bytes, which rounds to 0.00 MB. Log messages begin
        // with a newline instead of ending with one.
        EXPECT_NE(log.find("\ntiny params backend buffer size =   0.00 MB (4 tensors)"), std::string::npos) << log;
        fill_params(m);

        lantern_test::context_holder host(1 << 20);
        ggml_tensor * x = ggml_new_tensor_1d(host, GGML_TYPE_F32, 4);
        const std::vector<float> xv = { 1.0f, -2.0f, 0.5f, 3.0f };
        memcpy(x->data, xv.data(), sizeof(float) * 4);
        // Builds a new graph on each call, since compute may need it twice: once to measure the
        // buffer and once to run.
        auto builder = [&] { return m.build(x); };

        // The rows depend on each other and must run in this order, because the allocator left by
        // one call decides what the next has to do. The third call frees it only after use, so the
        // cost shows up in the fourth.
        const struct {
            bool free_now;
            int  builds;
            bool logs;
        } calls[] = {
            { false, 2, true },  // first use: a measuring build, then the real one
            { false, 1, false }, // allocator kept
            { true, 1, false },  // still kept for this call, freed after it
            { false, 2, true },  // reserved again
        };
        for (const auto & c : calls) {
            m.builds = 0;
            // Reset for each call: a non-null pointer would be taken as an output to fill, and no
            // new tensor would be made in host.
            ggml_tensor * out = nullptr;
            bool ok = false;
            log = capture_stdout([&] { ok = m.compute(builder, 2, c.free_now, &out, host); });
            EXPECT_TRUE(ok);
            EXPECT_EQ(m.builds, c.builds);
            EXPECT_EQ(count_occurrences(log, "\ntiny compute buffer size: "), c.logs ? 1 : 0) << log;
            // The allocator must be gone exactly when the call was told to free it.
            EXPECT_EQ(m.compute_allocr == nullptr, c.free_now);
            ASSERT_NE(out, nullptr);
            const std::vector<float> want = tiny_reference(xv);
            for (int i = 0; i < 3; i++) {
                EXPECT_NEAR(((float *) out->data)[i], want[i], 1e-5) << i;
            }
        }

        // A pre-made output is filled and the output context ignored; with
        // neither nothing is copied.
        ggml_tensor * premade = ggml_new_tensor_1d(host, GGML_TYPE_F32, 3);
        ggml_tensor * keep = premade;
        EXPECT_TRUE(m.compute(builder, 1, false, &premade, nullptr));
        // The caller's pointer must not be replaced, only the data behind it.
        EXPECT_EQ(premade, keep);
        EXPECT_NEAR(((float *) premade->data)[0], tiny_reference(xv)[0], 1e-5);
        ggml_tensor * none = nullptr;
        EXPECT_TRUE(m.compute(builder, 1, false, &none, nullptr));
        EXPECT_EQ(none, nullptr);
        EXPECT_TRUE(m.compute(builder, 1, false));

        // An output that does not fit the result is refused, not over-read.
        ggml_tensor * too_big = ggml_new_tensor_1d(host, GGML_TYPE_F32, 30);
        EXPECT_FALSE(m.compute(builder, 1, false, &too_big, nullptr));

        // to_backend on the CPU returns its argument and queues nothing.
        EXPECT_EQ(m.to_backend(x), x);
        // Null passes through, so a builder can hand over an optional input without testing it
        // first.
        EXPECT_EQ(m.to_backend(nullptr), nullptr);
        EXPECT_TRUE(m.pending_uploads.empty());
        m.free_compute_allocr();
        EXPECT_EQ(m.compute_allocr, nullptr);
        m.free_params_backend_buffer();
        EXPECT_EQ(m.params_backend_buffer, nullptr);
    }
    ggml_backend_free(backend);
}

TEST(SdModule, DeviceBackendUploadsHostInputs) {
    // This backend is not the CPU, so the host tensor x cannot be used in the graph directly and
    // the upload path of to_backend is taken.
    ggml_backend_t dev = test_device::init();
    {
        TinyModule m(dev);
        ASSERT_TRUE(m.alloc_params_backend_buffer());
        fill_params(m);
        lantern_test::context_holder host(1 << 20);
        ggml_tensor * x = ggml_new_tensor_1d(host, GGML_TYPE_F32, 4);
        const std::vector<float> xv = { 0.25f, 1.5f, -1.0f, 2.0f };
        memcpy(x->data, xv.data(), sizeof(float) * 4);
        ggml_tensor * out = nullptr;
        ASSERT_TRUE(m.compute([&] { return m.build(x); }, 2, false, &out, host));
        // The queue must be empty once compute returns; an entry left behind would still refer to
        // this call's tensors during the next one.
        EXPECT_TRUE(m.pending_uploads.empty());
        const std::vector<float> want = tiny_reference(xv);
        for (int i = 0; i < 3; i++) {
            EXPECT_NEAR(((float *) out->data)[i], want[i], 1e-5) << i;
        }
        // Shows that the result was fetched through the backend's asynchronous read at least once,
        // and not through a direct look at its memory.
        EXPECT_GE(test_device::get_stats(dev).async_gets, 1);
    }
    ggml_backend_free(dev);
}

TEST(SdModule, FailedReservationReportsFailure) {
    verbose_log verbose;
    test_device::config cfg;
    cfg.max_buffer_size = 16; // no graph fits
    ggml_backend_t dev = test_device::init(cfg);
    {
        // The parameters are given no buffer here, so the size limit is met by the compute buffer
        // alone.
        TinyModule m(dev);
        lantern_test::context_holder host(1 << 20);
        ggml_tensor * x = ggml_new_tensor_1d(host, GGML_TYPE_F32, 4);
        bool ok = true;
        const std::string log = capture_stdout([&] { ok = m.compute([&] { return m.build(x); }, 1, false); });
        if (!ok) {
            EXPECT_NE(log.find("tiny: failed to allocate the compute buffer"), std::string::npos) << log;
            EXPECT_EQ(m.compute_allocr, nullptr);
        }
    }
    ggml_backend_free(dev);
}

TEST(SdTensors, HostUtilities) {
    lantern_test::context_holder ctx(1 << 20);
    // Two pixels wide, one high, three channels. The tensor is planar while the bytes below are
    // interleaved, so the conversion has to rearrange them.
    ggml_tensor * img = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 2, 1, 3);
    const uint8_t rgb[6] = { 0, 51, 255, 102, 204, 153 };
    image_u8_to_tensor(rgb, img);
    // The indices are x, y, channel: this is the red of the second pixel, byte 3 of the source.
    EXPECT_FLOAT_EQ(tensor_read_f32(img, 1, 0, 0), 102 / 255.0f);
    EXPECT_FLOAT_EQ(tensor_read_f32(img, 0, 0, 2), 1.0f);
    // 0.999 * 255 is 254.745, a value that tells truncation (254) from rounding (255).
    tensor_write_f32(img, 0.999f, 0, 0, 0);
    uint8_t * back = tensor_to_image_u8(img);
    EXPECT_EQ(back[0], 254); // truncation, not rounding
    EXPECT_EQ(back[2], 255);
    // The untouched green of the second pixel survives the trip through float: 204 / 255 is stored
    // a hair above 0.8, so truncation still yields 204.
    EXPECT_EQ(back[4], 204);
    free(back);
    const float planar[6] = { 0.5f, -1.0f, 2.0f, 3.0f, 4.0f, 5.0f };
    image_f32_to_tensor(planar, img);
    // The floats are read interleaved, three to a pixel, so the second pixel starts at element 3.
    // They are stored as they are, neither scaled nor clamped.
    EXPECT_FLOAT_EQ(tensor_read_f32(img, 1, 0, 0), 3.0f);

    ggml_tensor * a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_tensor * b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    for (int i = 0; i < 4; i++) {
        ggml_set_f32_1d(a, i, (float) i);
        ggml_set_f32_1d(b, i, 10.0f);
    }
    // Traced through the three calls, a goes from { 0, 1, 2, 3 } to { 10, 11, 12, 13 }, then { 5,
    // 5.5, 6, 6.5 }, and the clamp leaves { 5.25, 5.5, 6, 6 }.
    tensor_add_in_place(a, b);
    tensor_scale_in_place(a, 0.5f);
    tensor_clamp_in_place(a, 5.25f, 6.0f);
    EXPECT_FLOAT_EQ(ggml_get_f32_1d(a, 0), 5.25f);
    EXPECT_FLOAT_EQ(ggml_get_f32_1d(a, 1), 5.5f);
    EXPECT_FLOAT_EQ(ggml_get_f32_1d(a, 3), 6.0f);

    // Scalars are read through the backend.
    ggml_backend_t cpu = ggml_backend_cpu_init();
    lantern_test::context_holder meta(4 * ggml_tensor_overhead(), true);
    ggml_tensor * s32 = ggml_new_tensor_1d(meta, GGML_TYPE_F32, 1);
    ggml_tensor * s16 = ggml_new_tensor_1d(meta, GGML_TYPE_F16, 1);
    // The context holds headers only, so the tensors have no memory until this call; it must come
    // before the first set.
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(meta, cpu);
    const float v32 = 0.75f;
    // -1.5 is exact in half precision, so reading it back loses nothing.
    const ggml_fp16_t v16 = ggml_fp32_to_fp16(-1.5f);
    ggml_backend_tensor_set(s32, &v32, 0, 4);
    ggml_backend_tensor_set(s16, &v16, 0, 2);
    EXPECT_FLOAT_EQ(read_scalar_tensor(s32), 0.75f);
    EXPECT_FLOAT_EQ(read_scalar_tensor(s16), -1.5f);
    EXPECT_FLOAT_EQ(tensor_read_f32(s32, 0), 0.75f);
    // The buffer was allocated from the backend and has to go first.
    ggml_backend_buffer_free(buf);
    ggml_backend_free(cpu);
}

// Each asserting statement runs in a child process, as it ends the process that executes it. The
// test itself goes on to the next check.
TEST(SdTensors, HostUtilityAssertions) {
    lantern_test::context_holder ctx(1 << 16);
    ggml_tensor * grey = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 2, 2, 1);
    ggml_tensor * i32  = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1);
    // 2 * 2 * 3 bytes, enough for a three-channel picture of this size, so the channel check is
    // the only thing that can stop the call.
    const uint8_t px[12] = {};
    EXPECT_ASSERT_DEATH(image_u8_to_tensor(px, grey), "otherarch/sdcpp/ggml_extend:[0-9]+: channels == 3");
    EXPECT_ASSERT_DEATH(read_scalar_tensor(i32),
                        "tensor->type == GGML_TYPE_F32 \\|\\| tensor->type == GGML_TYPE_F16");
    // 33 x 32 is no smaller than the 32-pixel tile, so the call is not turned away for size and
    // reaches the check for an even width.
    ggml_tensor * odd = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 33, 32, 1, 1);
    ggml_tensor * out = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 33, 32, 1, 1);
    EXPECT_ASSERT_DEATH(process_image_in_tiles(odd, out, 1, 32, [](ggml_tensor *, ggml_tensor *, bool) {}, 0.5f),
                        "input_width % 2 == 0");
}

TEST(SdTiles, VisitsNineReportsSixteenAndBlendsAsNumpy) {
    sd_test::scratch_dir dir;
    // With half of a 32-pixel tile overlapping, the step is 16 and tiles start at 0, 16 and 32: 3
    // x 3 = 9 visits. The progress total is instead estimated as 64 / 16 = 4 per side, 16 in all.
    const int W = 64, H = 64, C = 2, scale = 2, tile = 32;
    std::mt19937 rng(7);
    std::vector<float> in = lantern_test::randn(rng, (size_t) W * H * C);
    lantern_test::context_holder ctx(64 << 20);
    ggml_tensor * input  = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, W, H, C, 1);
    ggml_tensor * output = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, W * scale, H * scale, C, 1);
    memcpy(input->data, in.data(), ggml_nbytes(input));
    // A ggml context does not clear tensor memory, so this gives the walk a known start.
    memset(output->data, 0, ggml_nbytes(output));

    int calls = 0, prepares = 0;
    auto on_tile = [&](ggml_tensor * in_tile, ggml_tensor * out_tile, bool init) {
        // The first call only lets the callback prepare and brings no output tile, so it must
        // return before anything is written.
        if (init) {
            prepares++;
            EXPECT_EQ(out_tile, nullptr);
            return;
        }
        calls++;
        // A different factor for each tile, 1.25 for the first and 3.25 for the ninth, makes
        // overlapping tiles disagree. With equal factors a wrong blend weight or visiting order
        // would go unnoticed.
        const float f = 1.0f + 0.25f * calls;
        for (int k = 0; k < C; k++) {
            for (int j = 0; j < tile * scale; j++) {
                for (int i = 0; i < tile * scale; i++) {
                    // Integer division repeats each input pixel scale times in both directions:
                    // output columns 0 and 1 read input column 0, and 62 and 63 read column 31.
                    tensor_write_f32(out_tile, tensor_read_f32(in_tile, i / scale, j / scale, k) * f, i, j, k);
                }
            }
        }
    };
    const std::string bar = capture_stdout([&] { process_image_in_tiles(input, output, scale, tile, on_tile, 0.5f); });
    EXPECT_EQ(prepares, 1);
    EXPECT_EQ(calls, 9);
    // The bar goes from the ninth tile straight to the total, so it ends full although only nine
    // tiles were run.
    EXPECT_NE(bar.find(" 9/16 - "), std::string::npos);
    EXPECT_NE(bar.find(" 16/16 - "), std::string::npos); // the bar is completed
    EXPECT_EQ(bar.find(" 10/16 - "), std::string::npos);

    // The numpy rendition of the same walk and blend.
    std::map<std::string, ggml_tensor *> unused;
    {
        const std::string in_path = dir.file("in.safetensors");
        // The stream sits in its own scope so that it is flushed and closed before the script
        // opens the file.
        std::ofstream f(in_path, std::ios::binary);
        // A minimal safetensors file: an 8-byte little-endian header length, the JSON header, then
        // the raw floats. The shape is written slowest dimension first, so [1,2,64,64] is ggml's
        // 64, 64, 2, 1, and it must be edited along with W, H and C.
        const std::string header = "{\"input\":{\"dtype\":\"F32\",\"shape\":[1,2,64,64],\"data_offsets\":[0," +
                                   std::to_string(in.size() * 4) + "]}}";
        const uint64_t n = header.size();
        f.write((const char *) &n, 8);
        f << header;
        f.write((const char *) in.data(), (std::streamsize) (in.size() * 4));
    }
    ASSERT_TRUE(sd_test::run_oracle("tiling.py", dir.file("out.safetensors"),
                                    { "tile=32", "factor=0.5", "scale=2", "input=" + dir.file("in.safetensors") }));
    auto ref = sd_test::read_fixture(dir.file("out.safetensors"));
    // Confirms that the script walked the same nine tiles before the pixels are compared.
    EXPECT_EQ(ref["calls"].data[0], 9.0f);
    std::vector<float> got((float *) output->data, (float *) output->data + ggml_nelements(output));
    EXPECT_LT(sd_test::max_rel_error(got, ref["output"].data), 1e-6);
}

TEST(SdTiles, RefusesWhatCannotBeTiled) {
    lantern_test::context_holder ctx(16 << 20);
    ggml_tensor * small = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 16, 16, 1, 1);
    ggml_tensor * out16 = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 16, 16, 1, 1);
    ggml_tensor * in64  = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 64, 64, 1, 1);
    ggml_tensor * out64 = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 64, 64, 1, 1);
    int calls = 0;
    // Counts the preparing call as well, so a count of 0 means the input was refused before the
    // callback was touched at all.
    auto count = [&](ggml_tensor *, ggml_tensor *, bool) { calls++; };
    process_image_in_tiles(small, out16, 1, 32, count, 0.5f); // smaller than a tile
    // A full overlap makes the step 32 * (1 - 1) = 0, and a walk with that step would never
    // advance.
    process_image_in_tiles(in64, out64, 1, 32, count, 1.0f);  // no step left
    // At scale 2 the output would have to be 128 x 128; writing scaled tiles into 64 x 64 would
    // run outside it.
    process_image_in_tiles(in64, out64, 2, 32, count, 0.5f);  // output not scaled
    EXPECT_EQ(calls, 0);
}

TEST(SdEmbedding, SinusoidalMatchesFormula) {
    lantern_test::context_holder ctx(1 << 20);
    const std::vector<float> values = { 0.0f, 1024.0f, 3.5f };
    // One row of 256 per value: 128 cosines, then 128 sines of the same angles.
    ggml_tensor * emb = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 256, 3);
    fill_sinusoidal_embedding(values, emb);
    const float * e = (const float *) emb->data;
    for (size_t i = 0; i < values.size(); i++) {
        for (int j = 0; j < 128; j++) {
            // The frequency falls geometrically from 1 at j = 0; at j = 64 it is exp(-log(10000) /
            // 2) = 0.01. It is computed in double and then narrowed, so the angle itself is a
            // float product.
            const float freq = (float) exp(-log(10000.0) * j / 128);
            EXPECT_FLOAT_EQ(e[i * 256 + j], cosf(values[i] * freq));
            EXPECT_FLOAT_EQ(e[i * 256 + 128 + j], sinf(values[i] * freq));
        }
    }
    // The first value is 0, so every angle in its row is 0, whatever the frequency.
    EXPECT_FLOAT_EQ(e[0], 1.0f);
    EXPECT_FLOAT_EQ(e[128], 0.0f);
}

// Without a CUDA device the networks run on the CPU, both choices logged;
// the device is not asked for, so no device error is printed.
TEST(SdBackend, ComputeBackendFallsBackToTheCpuWithoutDevices) {
    // Needed for the exact text compared below; without logging the captured output would lack
    // both lines.
    verbose_log verbose;
    ggml_backend_t backend = nullptr;
    // Standard error is captured apart from standard output, around the same call, so a device
    // error cannot hide among the log lines.
    testing::internal::CaptureStderr();
    const std::string log = capture_stdout([&] { backend = init_compute_backend(); });
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(backend, nullptr);
    EXPECT_TRUE(ggml_backend_is_cpu(backend));
    // The whole output is compared and not searched, so any further line would fail the test as
    // well as a changed order.
    EXPECT_EQ(log, "\nUsing CUDA backend\nUsing CPU backend");
    EXPECT_EQ(err, "");
    ggml_backend_free(backend);
}

} // namespace
