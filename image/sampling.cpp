// The sampling loop: the denoiser step with classifier-free guidance and the
// eight samplers.
#define SD_SOURCE SD_SOURCE_PREFIX "stable-diffusion"
#include "stable-diffusion-impl.h"

#include "control.h"
#include "util.h"

#include <cmath>
#include <cstring>

// The two tables run in parallel: entry 4 is "DPM++ (2s)" here and "dpm++2s_a" below. A sampler
// that is added, removed or moved needs the same change at the same position in both.
const char * sampling_methods_str[] = { "Euler A", "Euler", "Heun", "DPM2", "DPM++ (2s)", "DPM++ (2M)",
                                        "modified DPM++ (2M)", "LCM" };
const char * sample_method_str[]    = { "euler_a", "euler", "heun", "dpm2", "dpm++2s_a", "dpm++2m", "dpm++2mv2", "lcm" };

namespace SD_NS {

// Equal types are copied as raw bytes, so both tensors must have the same shape. Differing types
// go through a one-node ggml graph that converts the values. If the context for that graph cannot
// be made, the failure is only logged and dst keeps its old contents.
void copy_tensor_values(ggml_tensor * dst, ggml_tensor * src) {
    if (dst->type == src->type) {
        for (int i = 0; i < GGML_MAX_DIMS; i++) {
            // The strides are set before the copy because ggml_nbytes(dst) works out the byte
            // count from them; the bytes then keep the layout they had in src.
            dst->nb[i] = src->nb[i];
        }
        memcpy(dst->data, src->data, ggml_nbytes(dst));
        return;
    }
    // This context holds only the graph, its tensor headers and the work buffer; the values are
    // written straight into dst's own memory.
    ggml_init_params params = { 10 * 1024 * 1024, nullptr, false };
    ggml_context * ctx = ggml_init(params);
    if (ctx == nullptr) {
        log_message("ggml_init() failed");
        return;
    }
    ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, ggml_cpy(ctx, src, dst));
    ggml_graph_compute_with_ctx(ctx, gf, 1);
    ggml_free(ctx);
}

// Evaluates the model once and leaves the result in out. The control net runs first, since its
// outputs are an input of the diffusion model. A hint requires a control_net, which sample()
// checks before its first evaluation. False means that out must not be used.
bool StableDiffusionGGML::run_model(ggml_tensor * x, ggml_tensor * timesteps, ggml_tensor * context,
                                    ggml_tensor * c_concat, ggml_tensor * y, ggml_tensor * control_hint,
                                    float control_strength, ggml_tensor * out) {
    std::vector<ggml_tensor *> controls;
    if (control_hint != nullptr) {
        if (!control_net->compute(n_threads, x, control_hint, timesteps, context, y)) {
            return false;
        }
        controls = control_net->control_outputs;
    }
    // When model_fn is set it stands in for diffusion_model, which may then be null. It receives
    // neither the control outputs nor the strength.
    if (model_fn) {
        return model_fn(x, timesteps, context, c_concat, y, out);
    }
    if (diffusion_model == nullptr) {
        return false;
    }
    return diffusion_model->compute(n_threads, x, timesteps, context, c_concat, y, -1, controls, control_strength,
                                    &out);
}

// Returns a new tensor in work_ctx, or nullptr on bad arguments or a failed evaluation. x_t is
// left unchanged, but noise is scaled in place, so a caller cannot reuse it as unit noise. The
// tensors made here stay in work_ctx until its owner frees it.
ggml_tensor * StableDiffusionGGML::sample(ggml_context * work_ctx, ggml_tensor * x_t, ggml_tensor * noise,
                                          ggml_tensor * c, ggml_tensor * c_concat, ggml_tensor * c_vector,
                                          ggml_tensor * uc, ggml_tensor * uc_concat, ggml_tensor * uc_vector,
                                          ggml_tensor * control_hint, float control_strength, float min_cfg,
                                          float cfg_scale, sample_method_t method, const std::vector<float> & sigmas) {
    // The cast to unsigned lets one comparison refuse negative values too: -1 becomes 4294967295.
    if ((unsigned) method >= N_SAMPLE_METHODS) {
        log_message("Attempting to sample with nonexisting sample method %i", (int) method);
        return nullptr;
    }
    if (sigmas.empty()) {
        return nullptr;
    }
    // run_model() uses control_net without a check whenever a hint is given, so this combination
    // has to stop here.
    if (control_hint != nullptr && control_net == nullptr) {
        log_message("a control image needs a ControlNet, and this context has none");
        return nullptr;
    }
    // Step i goes from sigmas[i] to sigmas[i + 1], so 21 sigmas make 20 steps. The empty case has
    // already returned, otherwise the subtraction would wrap around. A single sigma gives no steps
    // and returns the scaled start.
    const size_t steps = sigmas.size() - 1;
    ggml_tensor * x = ggml_dup_tensor(work_ctx, x_t);
    copy_tensor_values(x, x_t);
    ggml_tensor * noised_input = ggml_dup_tensor(work_ctx, x_t);
    // At a scale of 1 the guidance formula reduces to the conditioned output, so the second
    // evaluation would change nothing.
    const bool has_unconditioned = cfg_scale != 1.0f && uc != nullptr;
    // A video latent with a minimum scale of its own takes the conditioned
    // output alone, so the unconditioned pass would be thrown away.
    const bool cond_only = has_unconditioned && min_cfg != cfg_scale && x_t->ne[3] != 1;

    // With noise, the start is x_t + noise * sigmas[0]. Without it, x_t itself is taken as the
    // noise and scaled.
    if (noise != nullptr) {
        tensor_scale_in_place(noise, sigmas[0]);
        tensor_add_in_place(x, noise);
    } else {
        tensor_scale_in_place(x, sigmas[0]);
    }
    ggml_tensor * out_cond   = ggml_dup_tensor(work_ctx, x);
    ggml_tensor * out_uncond = has_unconditioned ? ggml_dup_tensor(work_ctx, x) : nullptr;
    ggml_tensor * denoised   = ggml_dup_tensor(work_ctx, x);
    const int64_t ne = ggml_nelements(x);
    // denoise() returns nothing and reports a failure through this flag. Each sampler tests it
    // after a call, because denoised then still holds older values, and leaves its loop so that
    // the cleanup below still runs.
    bool failed = false;

    // Writes denoised for input at sigma; step is 1-based, negative for an
    // evaluation that reports no progress.
    auto denoise = [&](ggml_tensor * input, float sigma, int step) {
        if (failed) {
            return;
        }
        if (step == 1) {
            pretty_progress(0, (int) steps, 0);
        }
        const int64_t t0 = ggml_time_us();
        const std::vector<float> scaling = denoiser->get_scalings(sigma);
        float c_skip = 1.0f, c_out, c_in;
        // Three scalings are c_skip, c_out and c_in; otherwise the list is c_out and c_in, and
        // c_skip stays 1.
        if (scaling.size() == 3) {
            c_skip = scaling[0], c_out = scaling[1], c_in = scaling[2];
        } else {
            c_out = scaling[0], c_in = scaling[1];
        }
        const float t = denoiser->schedule->sigma_to_timestep(sigma);
        // The model wants one timestep for each entry of the fourth dimension, all equal here. A
        // new tensor is taken from work_ctx at each evaluation, so the room needed there grows
        // with the number of steps.
        ggml_tensor * timesteps = ggml_new_tensor_1d(work_ctx, GGML_TYPE_F32, x->ne[3]);
        for (int64_t i = 0; i < x->ne[3]; i++) {
            ((float *) timesteps->data)[i] = t;
        }
        // The scaling is done on a copy because the unscaled input is needed again for the c_skip
        // term and by the sampler.
        copy_tensor_values(noised_input, input);
        tensor_scale_in_place(noised_input, c_in);
        if (!run_model(noised_input, timesteps, c, c_concat, c_vector, control_hint, control_strength, out_cond) ||
            (has_unconditioned && !cond_only &&
             !run_model(noised_input, timesteps, uc, uc_concat, uc_vector, control_hint, control_strength,
                        out_uncond))) {
            failed = true;
            return;
        }
        const float * vec_in   = (const float *) input->data;
        const float * vec_cond = (const float *) out_cond->data;
        float *       vec_d    = (float *) denoised->data;
        const int     n        = (int) ggml_nelements(out_cond);
        for (int j = 0; j < n; j++) {
            if (!has_unconditioned || cond_only) {
                vec_d[j] = vec_in[j] * c_skip + vec_cond[j] * c_out;
            } else {
                const float * vec_uncond = (const float *) out_uncond->data;
                // Guidance moves from the unconditioned output through the conditioned one: with
                // 0.2, 0.5 and a scale of 7 the result is 0.2 + 7 * 0.3 = 2.3.
                const float   v = vec_uncond[j] + cfg_scale * (vec_cond[j] - vec_uncond[j]);
                vec_d[j] = vec_in[j] * c_skip + v * c_out;
            }
        }
        const int64_t t1 = ggml_time_us();
        if (step > 0) {
            pretty_progress(step, (int) steps, (t1 - t0) / 1000000.f);
        }
    };

    // These pointers stay valid for the whole loop, while vD's contents are replaced by each
    // denoise() call. Anything that reads vD therefore uses the latest evaluation.
    float * vx = (float *) x->data;
    const float * vD = (const float *) denoised->data;
    // Splits sigma_next so that up² + down² = sigma_next². From 2 to 1, up is sqrt(1 * 3 / 4) =
    // 0.866 and down is sqrt(1 - 0.75) = 0.5. A sigma_next of 0 gives 0 for both.
    auto ancestral = [](float sigma, float sigma_next, float * up, float * down) {
        *up   = std::min(sigma_next, sqrtf(sigma_next * sigma_next * (sigma * sigma - sigma_next * sigma_next) /
                                           (sigma * sigma)));
        *down = sqrtf(sigma_next * sigma_next - *up * *up);
    };
    // Each draw advances the shared generator, so adding, dropping or reordering draws changes the
    // image that a seed gives.
    auto draw = [&](ggml_tensor * n) { fill_tensor_with_randn(n, rng); };
    // d = (src - D) / sigma and out = in + d * dt, element by element.
    auto derivative = [&](float * vd, const float * vsrc, float sigma) {
        for (int64_t j = 0; j < ne; j++) {
            vd[j] = (vsrc[j] - vD[j]) / sigma;
        }
    };
    // vout may be the same array as vin, since element j depends on element j alone. The samplers
    // also use this to add noise, with the noise as vd and its sigma as dt.
    auto euler_step = [&](float * vout, const float * vin, const float * vd, float dt) {
        for (int64_t j = 0; j < ne; j++) {
            vout[j] = vin[j] + vd[j] * dt;
        }
    };

    switch (method) {
        case EULER_A:
        case DPMPP2S_A: {
            // Both step down to sigma_down and add fresh noise of sigma_up:
            // Euler ancestral with one Euler step, DPM++ (2S) with a second
            // evaluation at the midpoint in log sigma.
            ggml_tensor * noise_t = ggml_dup_tensor(work_ctx, x);
            ggml_tensor * d       = ggml_dup_tensor(work_ctx, x);
            ggml_tensor * x2      = ggml_dup_tensor(work_ctx, x);
            float * vd = (float *) d->data;
            float * vx2 = (float *) x2->data;
            const float * vn = (const float *) noise_t->data;
            for (size_t i = 0; i < steps && !failed; i++) {
                const float sigma = sigmas[i], sigma_next = sigmas[i + 1];
                denoise(x, sigma, (int) i + 1);
                if (failed) {
                    break;
                }
                float sigma_up, sigma_down;
                ancestral(sigma, sigma_next, &sigma_up, &sigma_down);
                // A sigma_down of 0 has no finite logarithm, so DPM++ (2S) takes the Euler step
                // there as well. That step gives x + (x - D) / sigma * (0 - sigma) = D.
                if (method == EULER_A || sigma_down == 0) {
                    derivative(vd, vx, sigma);
                    euler_step(vx, vx, vd, sigma_down - sigma);
                } else {
                    // Time is the negative log of sigma, so s is the geometric mean of both ends.
                    // From 2 to 0.5, h is 1.386, s is 0 and the midpoint sigma is 1; x2 becomes
                    // 0.5 * x + 0.5 * D.
                    const float t = -logf(sigma), t_next = -logf(sigma_down);
                    const float h = t_next - t, s = t + 0.5f * h;
                    for (int64_t j = 0; j < ne; j++) {
                        vx2[j] = (expf(-s) / expf(-t)) * vx[j] - (expf(-h * 0.5f) - 1) * vD[j];
                    }
                    // This replaces D with the estimate at the midpoint. The full step below
                    // starts again from x, not x2; in the same example it gives 0.25 * x + 0.75 *
                    // D.
                    denoise(x2, expf(-s), (int) i + 1);
                    if (failed) {
                        break;
                    }
                    for (int64_t j = 0; j < ne; j++) {
                        vx[j] = (expf(-t_next) / expf(-t)) * vx[j] - (expf(-h) - 1) * vD[j];
                    }
                }
                // No noise is added once sigma reaches 0, as no later step would remove it.
                if (sigma_next > 0) {
                    draw(noise_t);
                    euler_step(vx, vx, vn, sigma_up);
                }
            }
            break;
        }
        case EULER: {
            ggml_tensor * d = ggml_dup_tensor(work_ctx, x);
            float * vd = (float *) d->data;
            for (size_t i = 0; i < steps && !failed; i++) {
                const float sigma = sigmas[i];
                denoise(x, sigma, (int) i + 1);
                if (failed) {
                    break;
                }
                // From sigma 4 to 3 the step is x - (x - D) / 4, a quarter of the way to D.
                derivative(vd, vx, sigma);
                euler_step(vx, vx, vd, sigmas[i + 1] - sigma);
            }
            break;
        }
        case HEUN:
        case DPM2: {
            // Both correct an Euler step with a second evaluation: Heun at
            // the next sigma (averaging the slopes), DPM2 at the geometric
            // midpoint. Heun reports progress only for its second one.
            ggml_tensor * d  = ggml_dup_tensor(work_ctx, x);
            ggml_tensor * x2 = ggml_dup_tensor(work_ctx, x);
            float * vd = (float *) d->data;
            float * vx2 = (float *) x2->data;
            for (size_t i = 0; i < steps && !failed; i++) {
                const float sigma = sigmas[i], sigma_next = sigmas[i + 1];
                denoise(x, sigma, method == HEUN ? -((int) i + 1) : (int) i + 1);
                if (failed) {
                    break;
                }
                derivative(vd, vx, sigma);
                const float dt = sigma_next - sigma;
                // The second evaluation needs a sigma above 0: Heun would divide by it and DPM2
                // would take its logarithm. The plain Euler step ends exactly on D.
                if (sigma_next == 0) {
                    euler_step(vx, vx, vd, dt);
                    continue;
                }
                // For DPM2 from 4 to 1 this is 2, the geometric mean.
                const float sigma_2 = method == HEUN ? sigma_next : expf(0.5f * (logf(sigma) + logf(sigma_next)));
                euler_step(vx2, vx, vd, sigma_2 - sigma);
                denoise(x2, sigma_2, (int) i + 1);
                if (failed) {
                    break;
                }
                // vD now belongs to x2, so d2 is the slope at sigma_2. Both methods apply the full
                // dt from the original x; DPM2 uses d2 alone.
                for (int64_t j = 0; j < ne; j++) {
                    const float d2 = (vx2[j] - vD[j]) / sigma_2;
                    if (method == HEUN) {
                        vd[j] = (vd[j] + d2) * 0.5f;
                        vx[j] = vx[j] + vd[j] * dt;
                    } else {
                        vx[j] = vx[j] + d2 * dt;
                    }
                }
            }
            break;
        }
        // Both reach second order with one evaluation per step by extrapolating from the previous
        // step's D.
        case DPMPP2M:
        case DPMPP2Mv2: {
            ggml_tensor * old_denoised = ggml_dup_tensor(work_ctx, x);
            float * vold = (float *) old_denoised->data;
            for (size_t i = 0; i < steps && !failed; i++) {
                const float sigma = sigmas[i], sigma_next = sigmas[i + 1];
                denoise(x, sigma, (int) i + 1);
                if (failed) {
                    break;
                }
                const float t = -logf(sigma), t_next = -logf(sigma_next);
                const float h = t_next - t;
                const float a = sigma_next / sigma;
                // The first step has no earlier D. At sigma_next 0, h is infinite, so a is 0, b is
                // -1 and x becomes D; the other branch would divide by r = 0.
                if (i == 0 || sigma_next == 0) {
                    const float b = expf(-h) - 1.0f;
                    for (int64_t j = 0; j < ne; j++) {
                        vx[j] = a * vx[j] - b * vD[j];
                    }
                } else {
                    // With sigmas 4, 2, 1 both log steps are 0.693, so r is 1 and denoised_d is
                    // 1.5 * D - 0.5 * old D.
                    const float h_last = t - -logf(sigmas[i - 1]);
                    float r, b;
                    if (method == DPMPP2M) {
                        r = h_last / h;
                        b = expf(-h) - 1.0f;
                    } else {
                        // Dividing the larger step by the smaller keeps r at 1 or more, so the old
                        // D weighs at most 0.5. Steps of 1 and 0.5 give r = 2 and b = exp(-0.75) -
                        // 1 = -0.528.
                        const float h_min = std::min(h_last, h), h_max = std::max(h_last, h);
                        r = h_max / h_min;
                        b = expf(-((h_max + h_min) * 0.5f)) - 1.0f;
                    }
                    for (int64_t j = 0; j < ne; j++) {
                        const float denoised_d = (1.0f + 1.0f / (2.0f * r)) * vD[j] - (1.0f / (2.0f * r)) * vold[j];
                        vx[j] = a * vx[j] - b * denoised_d;
                    }
                }
                // A copy is needed because the next denoise() writes over the same buffer, and it
                // must come after vold's last use in this step.
                memcpy(vold, vD, (size_t) ne * sizeof(float));
            }
            break;
        }
        case LCM: {
            ggml_tensor * noise_t = ggml_dup_tensor(work_ctx, x);
            const float * vn = (const float *) noise_t->data;
            for (size_t i = 0; i < steps && !failed; i++) {
                const float sigma = sigmas[i], sigma_next = sigmas[i + 1];
                denoise(x, sigma, (int) i + 1);
                if (failed) {
                    break;
                }
                // The estimate itself becomes x and is then noised up to sigma_next; at a
                // sigma_next of 0 it is the result.
                memcpy(vx, vD, (size_t) ne * sizeof(float));
                if (sigma_next > 0) {
                    draw(noise_t);
                    euler_step(vx, vx, vn, sigma_next);
                }
            }
            break;
        }
        default:
            break;
    }
    // Success and failure both pass here. The control outputs feed the diffusion model, so they
    // are released only after the last evaluation. x lives in work_ctx and is not affected.
    if (control_net != nullptr) {
        control_net->free_outputs();
        control_net->free_compute_allocr();
    }
    if (diffusion_model != nullptr) {
        diffusion_model->free_compute_allocr();
    }
    if (failed) {
        log_message("sampling failed: a model evaluation did not complete");
        return nullptr;
    }
    return x;
}

} // namespace SD_NS
