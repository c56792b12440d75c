"""Gradients of small first- and second-generation graphs by torch autograd (float64).

Input (the file sys.argv[1], little endian): int32 case, int32 flag, then
the case's float32 arrays in numpy order (the tensor library's ne reversed);
the output (sys.argv[2]) is the gradients named below, float32, in order.

  0 relu     x (3,5), r (3,5): f = sum(relu(x) r)                    -> dx
  1 mul      x, y, r (3,4): f = sum(x y r)                           -> dx, dy
  2 mul_mat  w (3,4), x (2,4), r (2,3): f = sum((x w^T) r)           -> dw (flag), dx
  3 chain    x, y, r (6): f = sum((x^2 / y - |x|) r) + sum(sqrt(y))   -> dx, dy
  4 softmax  x, r (3,5): f = sum(softmax(x) r) over each row         -> dx
  5 permute  x (4,3,2), r (3,2,4): f = sum(x.permute(1,2,0) r)        -> dx
  6 view/acc x (4,6), b (2,3), r1 (4,6), r2 (2,3): y = x with b added
             at [0:2, 1:4], v = x[1:3, 2:5]; f = sum(y r1) + sum(v r2) -> dx, db
  7 add1     x, r (3,4), b (1): f = sum((x + b) r)                    -> dx, db
"""

import struct
import sys

import numpy as np
import torch

data = open(sys.argv[1], "rb").read()
case, flag = struct.unpack_from("<ii", data, 0)
pos = 8


def arr(*shape, grad=True):
    global pos
    n = int(np.prod(shape))
    a = np.frombuffer(data, dtype=np.float32, count=n, offset=pos).reshape(shape)
    pos += 4 * n
    return torch.tensor(a.astype(np.float64), requires_grad=grad)


if case == 0:
    x, r = arr(3, 5), arr(3, 5, grad=False)
    f = (torch.relu(x) * r).sum()
    wrt = [x]
elif case == 1:
    x, y, r = arr(3, 4), arr(3, 4), arr(3, 4, grad=False)
    f = (x * y * r).sum()
    wrt = [x, y]
elif case == 2:
    w, x, r = arr(3, 4), arr(2, 4), arr(2, 3, grad=False)
    f = ((x @ w.T) * r).sum()
    wrt = [w, x] if flag else [x]
elif case == 3:
    x, y, r = arr(6), arr(6), arr(6, grad=False)
    f = ((x * x / y - x.abs()) * r).sum() + torch.sqrt(y).sum()
    wrt = [x, y]
elif case == 4:
    x, r = arr(3, 5), arr(3, 5, grad=False)
    f = (torch.softmax(x, dim=1) * r).sum()
    wrt = [x]
elif case == 5:
    x, r = arr(4, 3, 2), arr(3, 2, 4, grad=False)
    f = (x.permute(1, 2, 0) * r).sum()
    wrt = [x]
elif case == 7:
    x, b, r = arr(3, 4), arr(1), arr(3, 4, grad=False)
    f = ((x + b) * r).sum()
    wrt = [x, b]
else:
    x, b = arr(4, 6), arr(2, 3)
    r1, r2 = arr(4, 6, grad=False), arr(2, 3, grad=False)
    y = x.clone()
    y[0:2, 1:4] = y[0:2, 1:4] + b
    f = (y * r1).sum() + (x[1:3, 2:5] * r2).sum()
    wrt = [x, b]

grads = torch.autograd.grad(f, wrt)
out = np.concatenate([g.detach().numpy().astype(np.float32).ravel() for g in grads])
open(sys.argv[2], "wb").write(out.tobytes())
