// Scale searches of the k-quants and the weighted legacy blocks: choosing
// the float factors that map a small group of values to integer levels.
// Candidates are compared strictly, so on equal error the earlier one stays.

#include "ggml-quants.h"

#include <math.h>

namespace GGML_NS {

// Fits the float scales, and in one routine a minimum, that turn a short run of values into
// integer levels with little weighted error. The largest magnitude or the range gives a first
// inverse scale; nearby inverse scales or changes to single levels are then tried, and L ends up
// holding the levels that belong to the returned scale. For fixed levels the least squares scale
// is sum(w*x*l) / sum(w*l*l), so several searches carry just these two sums instead of the error.
// Nothing is kept between calls.
float search_scale_positive(int n, int nmax, const float * x, uint8_t * L, const float * w) {
    float max = 0.0f;
    for (int i = 0; i < n; i++) {
        max = max > x[i] ? max : x[i];
    }
    // Without a value above zero there is nothing to divide by. Inputs must not be negative, since
    // a negative level would wrap in uint8_t.
    if (!max) {
        memset(L, 0, n);
        return 0.0f;
    }
    float iscale = nmax / max;
    for (int i = 0; i < n; i++) {
        L[i] = (uint8_t) nearest_even(iscale * x[i]);
    }
    const float scale = 1.0f / iscale;
    float best_mse = 0.0f;
    for (int i = 0; i < n; i++) {
        const float diff = x[i] - scale * L[i];
        best_mse += w[i] * diff * diff;
    }
    // Tries inverse scales around the one that puts max on nmax: for nmax 15 they run from 14.6 /
    // max to 15.4 / max. Only the winning inverse scale is kept; L is rebuilt from it afterwards.
    for (int is = -4; is <= 4; is++) {
        if (is == 0) continue;
        const float iscale_is = (0.1f * is + nmax) / max;
        const float scale_is  = 1.0f / iscale_is;
        float mse = 0.0f;
        for (int i = 0; i < n; i++) {
            int l = nearest_even(iscale_is * x[i]);
            l = l < nmax ? l : nmax;
            const float diff = x[i] - scale_is * l;
            mse += w[i] * diff * diff;
        }
        if (mse < best_mse) {
            best_mse = mse;
            iscale   = iscale_is;
        }
    }
    // The weighted squared error equals sum(w*x*x) - sumlx * sumlx / suml2. Both sums must change
    // together with L, or the refinement compares against a fit that no longer exists.
    float sumlx = 0.0f;
    float suml2 = 0.0f;
    for (int i = 0; i < n; i++) {
        int l = nearest_even(iscale * x[i]);
        l = l < nmax ? l : nmax;
        L[i] = (uint8_t) l;
        sumlx += w[i] * x[i] * l;
        suml2 += w[i] * l * l;
    }
    for (int itry = 0; itry < 5; ++itry) {
        int n_changed = 0;
        for (int i = 0; i < n; ++i) {
            const float wi = w[i];
            // Takes value i out of both sums. slx / sl2 is then the best scale for the other
            // values, and x[i] divided by it is the level to try.
            float slx = sumlx - wi * x[i] * L[i];
            float sl2 = suml2 - wi * L[i] * L[i];
            if (slx > 0 && sl2 > 0) {
                int new_l = nearest_even(x[i] * sl2 / slx);
                new_l = new_l < nmax ? new_l : nmax;
                if (new_l != L[i]) {
                    slx += wi * x[i] * new_l;
                    sl2 += wi * new_l * new_l;
                    // Compares slx * slx / sl2 with sumlx * sumlx / suml2, multiplied out; the
                    // larger one has less error. Sums 6 and 4 against 5 and 3 give 36 * 3 = 108 >
                    // 25 * 4 = 100, so the new level is taken.
                    if (slx * slx * suml2 > sumlx * sumlx * sl2) {
                        L[i]  = (uint8_t) new_l;
                        sumlx = slx;
                        suml2 = sl2;
                        ++n_changed;
                    }
                }
            }
        }
        if (!n_changed) break;
    }
    // Weights that vanish on every non-zero level leave no weighted fit;
    // the levels are those of iscale, so its scale goes with them.
    if (!(suml2 > 0.0f)) {
        return 1.0f / iscale;
    }
    return sumlx / suml2;
}

float search_scale_min(int n, int nmax, const float * x, const float * w, uint8_t * L,
                       float * neg_min, uint8_t * Laux, float rmin, float rdelta, int nstep,
                       bool abs_error) {
    // The first value and weight are read unconditionally, so n must be at least 1.
    float min   = x[0];
    float max   = x[0];
    float sum_w = w[0];
    float sum_x = sum_w * x[0];
    for (int i = 1; i < n; ++i) {
        if (x[i] < min) min = x[i];
        if (x[i] > max) max = x[i];
        const float wi = w[i];
        sum_w += wi;
        sum_x += wi * x[i];
    }
    // neg_min may not be negative, so a run of positive values is fitted from 0: 2..5 uses the
    // range 0..5.
    if (min > 0) min = 0;
    // For finite input this means equal values that are not positive: -3 throughout gives neg_min
    // 3 and scale 0, which decodes to -3 exactly.
    if (max <= min) {
        memset(L, 0, n);
        *neg_min = -min;
        return 0.0f;
    }
    float iscale = nmax / (max - min);
    float scale  = 1.0f / iscale;
    float best_error = 0.0f;
    for (int i = 0; i < n; ++i) {
        const int l = clampi(nearest_even(iscale * (x[i] - min)), 0, nmax);
        L[i] = (uint8_t) l;
        float diff = scale * L[i] + min - x[i];
        diff = abs_error ? fabsf(diff) : diff * diff;
        best_error += w[i] * diff;
    }
    for (int is = 0; is <= nstep; ++is) {
        // min may already be the fitted minimum of an accepted candidate, so later candidates
        // build on earlier ones and the order of steps affects the result.
        iscale = (rmin + rdelta * is + nmax) / (max - min);
        float sum_l = 0.0f, sum_l2 = 0.0f, sum_xl = 0.0f;
        for (int i = 0; i < n; ++i) {
            const int l = clampi(nearest_even(iscale * (x[i] - min)), 0, nmax);
            Laux[i] = (uint8_t) l;
            const float wi = w[i];
            sum_l  += wi * l;
            sum_l2 += wi * l * l;
            sum_xl += wi * l * x[i];
        }
        // Determinant of the normal equations for x = scale * l + min. It vanishes when all
        // weighted values share one level; no unique line exists then and the candidate is
        // skipped.
        const float D = sum_w * sum_l2 - sum_l * sum_l;
        if (D > 0) {
            // With unit weights, x = {-1, 0, 1} and levels {0, 1, 2}: D = 3 * 5 - 3 * 3 = 6, scale
            // = (3 * 2 - 0 * 3) / 6 = 1 and min = (5 * 0 - 3 * 2) / 6 = -1.
            float this_scale = (sum_w * sum_xl - sum_x * sum_l) / D;
            float this_min   = (sum_l2 * sum_x - sum_l * sum_xl) / D;
            // A positive minimum is pinned to 0, and the scale is refitted for a line through the
            // origin.
            if (this_min > 0) {
                this_min   = 0;
                this_scale = sum_xl / sum_l2;
            }
            float cur_error = 0.0f;
            for (int i = 0; i < n; ++i) {
                float diff = this_scale * Laux[i] + this_min - x[i];
                diff = abs_error ? fabsf(diff) : diff * diff;
                cur_error += w[i] * diff;
            }
            if (cur_error < best_error) {
                memcpy(L, Laux, n);
                best_error = cur_error;
                scale = this_scale;
                min   = this_min;
            }
        }
    }
    *neg_min = -min;
    return scale;
}

// Levels of x under iscale, clamped to -nmax..nmax-1, with their weighted
// sums; stores the offset levels when L is given.
static void symmetric_sums(int n, int nmax, const float * x, const float * w, float iscale,
                           uint8_t * L, float * sumlx, float * suml2) {
    float slx = 0.0f;
    float sl2 = 0.0f;
    for (int i = 0; i < n; ++i) {
        // There is one more level below zero than above: nmax 4 gives -4..3, stored as 0..7.
        const int l = clampi(nearest_even(iscale * x[i]), -nmax, nmax - 1);
        if (L) L[i] = (uint8_t) (l + nmax);
        const float wi = w ? w[i] : x[i] * x[i];
        slx += wi * x[i] * l;
        sl2 += wi * l * l;
    }
    *sumlx = slx;
    *suml2 = sl2;
}

float search_scale_symmetric(int n, int nmax, const float * x, uint8_t * L, const float * w) {
    float max  = 0.0f;
    float amax = 0.0f;
    for (int i = 0; i < n; ++i) {
        const float ax = fabsf(x[i]);
        if (ax > amax) {
            amax = ax;
            max  = x[i];
        }
    }
    if (amax < 1e-30f) {
        memset(L, 0, n);
        return 0.0f;
    }
    float sumlx, suml2;
    // The minus sign puts the largest value on -nmax, the end with the extra level. For max 2 and
    // nmax 32 the inverse scale is -16, 2 becomes level -32 (stored as 0), and the scale is near
    // -1/16; callers must accept negative scales.
    symmetric_sums(n, nmax, x, w, -nmax / max, L, &sumlx, &suml2);
    if (!(suml2 > 0.0f)) {
        // Weights that vanish on every non-zero level: fit unweighted. Without
        // weights this means squares that underflow; a zero scale is finite.
        if (w) {
            return search_scale_symmetric(n, nmax, x, L, nullptr);
        }
        sumlx = 0.0f;
        suml2 = 1.0f;
    }
    float scale = sumlx / suml2;
    float best  = scale * sumlx;
    for (int is = -9; is <= 9; ++is) {
        if (is == 0) continue;
        const float iscale = -(nmax + 0.1f * is) / max;
        symmetric_sums(n, nmax, x, w, iscale, nullptr, &sumlx, &suml2);
        if (suml2 > 0 && sumlx * sumlx > best * suml2) {
            // Trials run with a null L. Only a winner is run again to write its levels, so L and
            // scale stay a pair.
            symmetric_sums(n, nmax, x, w, iscale, L, &sumlx, &suml2);
            scale = sumlx / suml2;
            best  = scale * sumlx;
        }
    }
    return scale;
}

float search_scale_symmetric_refined(const float * x, uint8_t * L) {
    const int n    = 16;
    const int nmax = 4;
    float max  = 0.0f;
    float amax = 0.0f;
    for (int i = 0; i < n; ++i) {
        const float ax = fabsf(x[i]);
        if (ax > amax) {
            amax = ax;
            max  = x[i];
        }
    }
    if (!amax) {
        memset(L, 0, n);
        return 0.0f;
    }
    const float iscale = -nmax / max;
    // Levels stay signed while the sums are in use; the offset of nmax is added only when they are
    // stored.
    int l[16];
    float sumlx = 0.0f;
    float suml2 = 0.0f;
    for (int i = 0; i < n; ++i) {
        l[i] = clampi(nearest_even(iscale * x[i]), -nmax, nmax - 1);
        const float w = x[i] * x[i];
        sumlx += w * x[i] * l[i];
        suml2 += w * l[i] * l[i];
    }
    for (int itry = 0; itry < 5; ++itry) {
        int n_changed = 0;
        for (int i = 0; i < n; ++i) {
            const float w = x[i] * x[i];
            float slx = sumlx - w * x[i] * l[i];
            if (slx > 0) {
                float sl2 = suml2 - w * l[i] * l[i];
                const int new_l = clampi(nearest_even(x[i] * sl2 / slx), -nmax, nmax - 1);
                if (new_l != l[i]) {
                    slx += w * x[i] * new_l;
                    sl2 += w * new_l * new_l;
                    if (sl2 > 0 && slx * slx * suml2 > sumlx * sumlx * sl2) {
                        l[i]  = new_l;
                        sumlx = slx;
                        suml2 = sl2;
                        ++n_changed;
                    }
                }
            }
        }
        if (!n_changed) break;
    }
    for (int i = 0; i < n; ++i) {
        L[i] = (uint8_t) (l[i] + nmax);
    }
    // Squares that underflow leave 0/0; a zero scale is finite.
    return suml2 > 0.0f ? sumlx / suml2 : 0.0f;
}

} // namespace GGML_NS
