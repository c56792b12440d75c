#pragma once

// The fields of the optimizer records as the v3 public header names them,
// for the shared optimizer sources compiled under the v3 names (after
// ggml-v3-build.h; ggml/v3/CMakeLists.txt). Each maps one token of those
// sources, field or local alike, to one other, so the code means the same.

#define past                    past_window
#define delta                   past_delta
#define n_gradient_accumulation n_accum_steps
#define sched                   schedule
#define decay                   weight_decay
#define decay_min_ndim          decay_min_dims
#define eps_f                   loss_eps
#define eps_g                   grad_eps
#define gclip                   grad_clip
#define max_linesearch          max_line_search
#define linesearch              line_search
#define pf                      past_losses
#define fx_best                 best_loss
#define fx_prev                 prev_loss
#define lmal                    mem_alpha
#define lmys                    mem_ys
#define lms                     mem_s
#define lmy                     mem_y
