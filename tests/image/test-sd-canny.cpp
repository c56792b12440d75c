// The Canny edge map: whole pictures against a numpy rendition, the
// thinning table at its quantisation borders, the hysteresis pass, the frame,
// the inverse, and pictures without gradient, large pictures and unusable arguments.

#include "canny.h"
#include "ggml_extend.h"
#include "sd-test-util.h"
#include "stable-diffusion.h"

#include <cmath>
#include <fstream>

using namespace SD_NS;

namespace {

struct picture {
    int                  w, h;
    std::vector<uint8_t> rgb;
    picture(int w, int h, uint8_t fill = 0) : w(w), h(h), rgb((size_t) w * h * 3, fill) {}
    void set(int x, int y, uint8_t v) {
        for (int k = 0; k < 3; k++) {
            rgb[((size_t) y * w + x) * 3 + k] = v;
        }
    }
    uint8_t at(const uint8_t * img, int x, int y, int k = 0) const { return img[((size_t) y * w + x) * 3 + k]; }
};

struct canny_args {
    float high = 0.08f, low = 0.08f, weak = 0.8f, strong = 1.0f;
    bool  inverse = false;
};

// The edge map through the exported function, which takes a malloc'd copy.
std::vector<uint8_t> run_canny(const picture & p, const canny_args & a) {
    uint8_t * in = (uint8_t *) malloc(p.rgb.size());
    memcpy(in, p.rgb.data(), p.rgb.size());
    uint8_t * out = preprocess_canny(in, p.w, p.h, a.high, a.low, a.weak, a.strong, a.inverse);
    EXPECT_NE(out, nullptr);
    if (out == nullptr) {
        free(in);
        return {};
    }
    std::vector<uint8_t> bytes(out, out + p.rgb.size());
    free(out);
    return bytes;
}

std::vector<uint8_t> run_oracle(const picture & p, const canny_args & a) {
    sd_test::scratch_dir dir;
    const std::string in = dir.file("in.bin"), out = dir.file("out.bin");
    std::ofstream(in, std::ios::binary).write((const char *) p.rgb.data(), (std::streamsize) p.rgb.size());
    auto g9 = [](double v) {
        char s[32];
        snprintf(s, sizeof(s), "%.9g", v);
        return std::string(s);
    };
    sd_test::run_oracle("canny_ref.py", out,
                        { in, std::to_string(p.w), std::to_string(p.h), g9(a.high), g9(a.low), g9(a.weak),
                          g9(a.strong), a.inverse ? "1" : "0" });
    std::ifstream f(out, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A step from black to white between columns (or rows), with one mid-grey
// line on the step so that the gradient has a single strict maximum.
picture step(int w, int h, bool vertical, int at) {
    picture p(w, h);
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            const int c = vertical ? x : y;
            p.set(x, y, c < at ? 0 : c == at ? 128 : 255);
        }
    }
    return p;
}

bool in_frame(const picture & p, int x, int y) {
    return x <= 2 || x >= p.w - 2 || y <= 2 || y >= p.h - 2;
}

TEST(SdCanny, StepEdgesMatchNumpyAndAreThinned) {
    const struct {
        const char * name;
        bool         vertical;
    } cases[] = { { "0 degrees (vertical step)", true }, { "90 degrees (horizontal step)", false } };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        const picture p = step(32, 28, c.vertical, 13);
        canny_args a;
        const std::vector<uint8_t> got = run_canny(p, a);
        ASSERT_EQ(got, run_oracle(p, a));
        // One line of 255 on the step and nothing else, apart from the band
        // next to the right and bottom frame, where the zero padding of the
        // blur meets the bright side.
        for (int y = 0; y < p.h; y++) {
            for (int x = 0; x < p.w; x++) {
                const uint8_t v = p.at(got.data(), x, y);
                EXPECT_TRUE(p.at(got.data(), x, y, 1) == v && p.at(got.data(), x, y, 2) == v);
                if (in_frame(p, x, y)) {
                    EXPECT_EQ(v, 0) << x << "," << y;
                } else if (x != p.w - 3 && y != p.h - 3) {
                    EXPECT_EQ(v, (c.vertical ? x : y) == 13 ? 255 : 0) << x << "," << y;
                }
            }
        }
        a.inverse = true;
        const std::vector<uint8_t> inv = run_canny(p, a);
        ASSERT_EQ(inv, run_oracle(p, a));
        for (size_t i = 0; i < got.size(); i++) {
            ASSERT_EQ((int) inv[i], 255 - got[i]) << i;
        }
    }
}

// A textured picture with weak, strong and below-threshold pixels: numpy's
// bytes, and faint grey where thinned magnitudes stay under the low
// threshold.
TEST(SdCanny, TexturedPictureMatchesNumpy) {
    picture p(40, 36);
    for (int y = 0; y < p.h; y++) {
        for (int x = 0; x < p.w; x++) {
            const double v = 127.5 + 60 * sin(x * 0.45) * cos(y * 0.3) + 50 * ((x / 9 + y / 7) % 2);
            p.set(x, y, (uint8_t) v);
        }
    }
    const struct {
        canny_args a;
        bool       faint; // thinned pixels under the low threshold remain
    } settings[] = { { {}, false }, { { 0.5f, 0.5f, 0.5f, 1.0f, false }, true }, { { 0.2f, 0.1f, 0.8f, 1.0f, true }, false } };
    for (const auto & setting : settings) {
        const canny_args & a = setting.a;
        const std::vector<uint8_t> got  = run_canny(p, a);
        const std::vector<uint8_t> want = run_oracle(p, a);
        ASSERT_EQ(got.size(), want.size());
        int differ = 0, faint = 0;
        for (size_t i = 0; i < got.size(); i++) {
            differ += got[i] != want[i];
            faint += got[i] > 0 && got[i] < 200;
        }
        // Summation order may flip a pixel that sits on a threshold.
        EXPECT_LE(differ, 3 * 3) << a.high << " " << a.low;
        if (setting.faint) {
            EXPECT_GT(faint, 20);
        }
    }
}

// Thinning compares along the quantised direction; the borders 22.5 and
// 157.5 degrees belong to the diagonal and to the horizontal neighbours.
TEST(SdCanny, ThinningDirectionTable) {
    lantern_test::context_holder ctx(1 << 20);
    ggml_tensor * G = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 3);
    ggml_tensor * D = ggml_dup_tensor(ctx, G);
    ggml_tensor * R = ggml_dup_tensor(ctx, G);
    // The float direction whose angle (as the thinning computes it) is the
    // given number of degrees exactly.
    auto radians_for = [](float degrees) {
        float d = (float) (degrees * M_PI / 180.0);
        for (int i = 0; i < 64; i++) {
            const float angle = (float) (d * 180.0f / M_PI);
            if (angle == degrees) {
                break;
            }
            d = nextafterf(d, angle < degrees ? INFINITY : -INFINITY);
        }
        return d;
    };
    const struct {
        float degrees;
        int   qx, qy, rx, ry; // the two neighbours compared
    } rows[] = {
        { 0.0f, 2, 1, 0, 1 },     { 22.4f, 2, 1, 0, 1 },    { 22.5f, 2, 0, 0, 2 },  { 45.0f, 2, 0, 0, 2 },
        { 67.5f, 1, 0, 1, 2 },    { 90.0f, 1, 0, 1, 2 },    { 112.5f, 0, 0, 2, 2 }, { 157.4f, 0, 0, 2, 2 },
        { 157.5f, 2, 1, 0, 1 },   { 180.0f, 2, 1, 0, 1 },   { -90.0f, 1, 0, 1, 2 }, { -45.0f, 0, 0, 2, 2 },
    };
    for (const auto & row : rows) {
        SCOPED_TRACE(row.degrees);
        ggml_set_f32(D, radians_for(row.degrees));
        // The centre survives exactly when it is at least both compared
        // neighbours; each neighbour in turn is made larger.
        for (int nx = 0; nx < 3; nx++) {
            for (int ny = 0; ny < 3; ny++) {
                if (nx == 1 && ny == 1) {
                    continue;
                }
                ggml_set_f32(G, 0.5f);
                tensor_write_f32(G, 0.6f, nx, ny);
                ggml_set_f32(R, -1.0f);
                non_max_supression(R, G, D);
                const bool compared = (nx == row.qx && ny == row.qy) || (nx == row.rx && ny == row.ry);
                EXPECT_EQ(tensor_read_f32(R, 1, 1), compared ? 0.0f : 0.5f) << nx << "," << ny;
                // Only the interior is written.
                EXPECT_EQ(tensor_read_f32(R, 0, 0), -1.0f);
            }
        }
    }
}

// Thresholds, the frame and the one raster pass of hysteresis, against the
// numpy rendition of the same steps on a field of chosen values.
TEST(SdCanny, HysteresisPassAndFrame) {
    lantern_test::context_holder ctx(1 << 20);
    const int W = 12, H = 10;
    ggml_tensor * img = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, W, H);
    std::vector<float> values(W * H);
    uint32_t state = 7;
    for (float & v : values) {
        state = state * 1664525u + 1013904223u;
        const float choices[] = { 0.0f, 0.05f, 0.5f, 0.5f, 0.5f, 1.0f };
        v = choices[(state >> 24) % 6];
    }
    memcpy(img->data, values.data(), values.size() * sizeof(float));
    // max 1: ht 0.8, lt 0.4; 0.5 is weak (0.3), 1 strong (0.9), 0.05 stays.
    threshold_hystersis(img, 0.8f, 0.5f, 0.3f, 0.9f);
    const std::string script = R"(
import sys
import numpy as np
W, H = 12, 10
g = np.frombuffer(open(sys.argv[1], 'rb').read(), dtype=np.float32).reshape(H, W).copy()
ht = np.float32(0.8) * g.max(); lt = ht * np.float32(0.5)
s = g >= ht; w = ~s & (g >= lt)
g[s] = 0.9; g[w] = 0.3
g[:, :3] = 0; g[:3, :] = 0; g[:, W - 2:] = 0; g[H - 2:, :] = 0
for y in range(1, H - 1):
    for x in range(1, W - 1):
        if g[y, x] == np.float32(0.3):
            n = [g[y-1, x+1], g[y, x+1], g[y-1, x], g[y+1, x], g[y-1, x-1], g[y, x-1]]
            g[y, x] = 0.9 if any(v == np.float32(0.9) for v in n) else 0
open(sys.argv[2], 'wb').write(g.astype(np.float32).tobytes())
)";
    const std::vector<uint8_t> want = lantern_test::run_python(script, values.data(), values.size() * sizeof(float));
    ASSERT_EQ(want.size(), values.size() * sizeof(float));
    EXPECT_EQ(memcmp(img->data, want.data(), want.size()), 0);
    int kept_below = 0;
    for (int i = 0; i < W * H; i++) {
        kept_below += ((float *) img->data)[i] == 0.05f;
    }
    EXPECT_GT(kept_below, 0);
}

TEST(SdCanny, FlatPicturesHaveNoEdges) {
    for (uint8_t fill : { 0, 128, 255 }) {
        SCOPED_TRACE((int) fill);
        picture p(24, 20, fill);
        canny_args a;
        for (uint8_t v : run_canny(p, a)) {
            ASSERT_EQ(v, 0);
        }
        a.inverse = true;
        for (uint8_t v : run_canny(p, a)) {
            ASSERT_EQ(v, 255);
        }
    }
}

// Caller weights outside [0, 1] give saturated bytes, not wrapped ones.
TEST(SdCanny, WeightsOutsideTheByteRangeSaturate) {
    const picture p = step(32, 28, true, 13);
    canny_args a;
    a.strong = 3.0f;
    std::vector<uint8_t> out = run_canny(p, a);
    EXPECT_EQ(p.at(out.data(), 13, 10), 255);
    a.strong = -2.0f;
    out = run_canny(p, a);
    EXPECT_EQ(p.at(out.data(), 13, 10), 0);
    a.inverse = true;
    out = run_canny(p, a);
    EXPECT_EQ(p.at(out.data(), 13, 10), 255);
    a.strong = NAN;
    a.inverse = false;
    out = run_canny(p, a);
    EXPECT_EQ(p.at(out.data(), 13, 10), 0);
}

// Pictures beyond the smallest pools (about 327,000 pixels) are processed in
// pools of their own size.
TEST(SdCanny, PicturesLargerThanTheSmallestPools) {
    const picture p = step(700, 520, true, 350);
    const std::vector<uint8_t> out = run_canny(p, {});
    ASSERT_EQ(out.size(), p.rgb.size());
    EXPECT_EQ(p.at(out.data(), 350, 260), 255);
    EXPECT_EQ(p.at(out.data(), 340, 260), 0);
}

TEST(SdCanny, UnusableArgumentsGiveNull) {
    uint8_t * img = (uint8_t *) malloc(12);
    EXPECT_EQ(preprocess_canny(nullptr, 4, 4, 0.1f, 0.1f, 0.8f, 1.0f, false), nullptr);
    EXPECT_EQ(preprocess_canny(img, 0, 4, 0.1f, 0.1f, 0.8f, 1.0f, false), nullptr);
    EXPECT_EQ(preprocess_canny(img, 4, -1, 0.1f, 0.1f, 0.8f, 1.0f, false), nullptr);
    // Refused arguments leave the input with the caller.
    free(img);
    // Tiny pictures have no interior; their map is all frame.
    picture p(2, 1, 200);
    for (uint8_t v : run_canny(p, {})) {
        EXPECT_EQ(v, 0);
    }
}

} // namespace
