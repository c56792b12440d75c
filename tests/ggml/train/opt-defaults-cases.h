#pragma once

// The optimizer defaults every generation has, checked once: the settings
// records name their fields in each generation's words, so before including
// this a test maps them (current name first):
//   OPT_PAST            past / delta_window
//   OPT_NO_IMPROVEMENT  max_no_improvement / no_improvement_limit
//   OPT_PRINT_FORWARD   print_forward_graph / dump_forward_graph
//   OPT_PRINT_BACKWARD  print_backward_graph / dump_backward_graph
//   OPT_ADAM_ITERATIONS adam.n_iter / adam.iterations
//   OPT_ADAM_EPS        adam.eps / adam.epsilon
//   OPT_ADAM_EPS_F      adam.eps_f / adam.cost_tolerance
//   OPT_ADAM_EPS_G      adam.eps_g / adam.gradient_tolerance
//   OPT_LBFGS_M         lbfgs.m / lbfgs.memory
//   OPT_LBFGS_ITERATIONS lbfgs.n_iter / lbfgs.iterations
//   OPT_LBFGS_MAX_LINESEARCH lbfgs.max_linesearch / lbfgs.max_line_search
//   OPT_LBFGS_EPS       lbfgs.eps / lbfgs.epsilon
//   OPT_LBFGS_FTOL      lbfgs.ftol / lbfgs.sufficient_decrease
//   OPT_LBFGS_WOLFE     lbfgs.wolfe / lbfgs.curvature
//   OPT_LBFGS_LINESEARCH lbfgs.linesearch / lbfgs.line_search

#include <gtest/gtest.h>

namespace lantern_test {

// a and l are the defaults of Adam and L-BFGS; each fills its own method's
// settings and leaves the other's zero.
template <class P, class Type, class Search>
void expect_shared_opt_defaults(const P & a, const P & l, Type adam, Type lbfgs, Search armijo, Search wolfe) {
    EXPECT_EQ(a.type, adam);
    EXPECT_EQ(a.n_threads, 1);
    EXPECT_EQ(a.OPT_PAST, 0);
    EXPECT_EQ(a.delta, 1e-5f);
    EXPECT_EQ(a.OPT_NO_IMPROVEMENT, 100);
    EXPECT_TRUE(a.OPT_PRINT_FORWARD);
    EXPECT_TRUE(a.OPT_PRINT_BACKWARD);
    EXPECT_EQ(a.OPT_ADAM_ITERATIONS, 10000);
    EXPECT_EQ(a.adam.alpha, 0.001f);
    EXPECT_EQ(a.adam.beta1, 0.9f);
    EXPECT_EQ(a.adam.beta2, 0.999f);
    EXPECT_EQ(a.OPT_ADAM_EPS, 1e-8f);
    EXPECT_EQ(a.OPT_ADAM_EPS_F, 1e-5f);
    EXPECT_EQ(a.OPT_ADAM_EPS_G, 1e-3f);
    EXPECT_EQ(a.OPT_LBFGS_M, 0);
    EXPECT_EQ(a.OPT_LBFGS_ITERATIONS, 0);
    EXPECT_EQ(a.OPT_LBFGS_MAX_LINESEARCH, 0);
    EXPECT_EQ(a.OPT_LBFGS_EPS, 0.0f);
    EXPECT_EQ(a.OPT_LBFGS_FTOL, 0.0f);
    EXPECT_EQ(a.OPT_LBFGS_WOLFE, 0.0f);
    EXPECT_EQ(a.lbfgs.min_step, 0.0f);
    EXPECT_EQ(a.lbfgs.max_step, 0.0f);
    EXPECT_EQ(a.OPT_LBFGS_LINESEARCH, armijo);

    EXPECT_EQ(l.type, lbfgs);
    EXPECT_EQ(l.n_threads, 1);
    EXPECT_EQ(l.delta, 1e-5f);
    EXPECT_EQ(l.OPT_NO_IMPROVEMENT, 0);
    EXPECT_TRUE(l.OPT_PRINT_FORWARD);
    EXPECT_EQ(l.OPT_LBFGS_M, 6);
    EXPECT_EQ(l.OPT_LBFGS_ITERATIONS, 100);
    EXPECT_EQ(l.OPT_LBFGS_MAX_LINESEARCH, 20);
    EXPECT_EQ(l.OPT_LBFGS_EPS, 1e-5f);
    EXPECT_EQ(l.OPT_LBFGS_FTOL, 1e-4f);
    EXPECT_EQ(l.OPT_LBFGS_WOLFE, 0.9f);
    EXPECT_EQ(l.lbfgs.min_step, 1e-20f);
    EXPECT_EQ(l.lbfgs.max_step, 1e20f);
    EXPECT_EQ(l.OPT_LBFGS_LINESEARCH, wolfe);
    EXPECT_EQ(l.OPT_ADAM_ITERATIONS, 0);
    EXPECT_EQ(l.adam.alpha, 0.0f);
    EXPECT_EQ(l.adam.beta1, 0.0f);
    EXPECT_EQ(l.adam.beta2, 0.0f);
    EXPECT_EQ(l.OPT_ADAM_EPS, 0.0f);
    EXPECT_EQ(l.OPT_ADAM_EPS_F, 0.0f);
    EXPECT_EQ(l.OPT_ADAM_EPS_G, 0.0f);
}

} // namespace lantern_test
