"""The matrix product in float64 on the dequantized weights: dst[b, n, m] =
sum_k w[b, m, k] * x[b, n, k], and beside it sum_k |w[b, m, k] * x[b, n, k]|
(the scale of the product's rounding). Input: int32 M, N, K, B, then w
(B*M*K float32) and x (B*N*K float32). Output: dst, then the magnitudes
(B*N*M float32 each)."""

import struct
import sys

import numpy as np

data = open(sys.argv[1], "rb").read()
M, N, K, B = struct.unpack_from("<iiii", data, 0)
w = np.frombuffer(data, dtype=np.float32, count=B * M * K, offset=16).reshape(B, M, K).astype(np.float64)
x = np.frombuffer(data, dtype=np.float32, count=B * N * K, offset=16 + 4 * B * M * K).reshape(B, N, K)
x = x.astype(np.float64)
dst = np.einsum("bmk,bnk->bnm", w, x)
mag = np.einsum("bmk,bnk->bnm", np.abs(w), np.abs(x))
open(sys.argv[2], "wb").write(dst.astype(np.float32).tobytes() + mag.astype(np.float32).tobytes())
