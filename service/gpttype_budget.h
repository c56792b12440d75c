#pragma once

// The token budget of the running request, which an abort from another
// thread cuts: the tokens it may still draw, and what was left unused when
// it was stopped. Every change holds both counts together, so that no
// interleaving of the generating thread and an abort loses a token or counts
// one twice.

// A new request: n_predict tokens left, none unused.
void budget_start(int n_predict);

// Tokens the request may still draw; 0 once it is stopped.
int budget_left();

// One token drawn. The budget never goes below 0: a token drawn after a stop
// emptied the budget (an abort that came after the loop's test) was
// generated all the same and no longer counts as unused.
void budget_take();

// Stops the request (a stop rule, or an abort): the budget left becomes the
// unused count. Only the first stop of a request records it.
void budget_stop();

// Tokens the request has drawn out of its n_predict.
int budget_drawn(int n_predict);
