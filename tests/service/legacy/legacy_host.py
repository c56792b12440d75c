"""A ctypes host of the generation service for the older model files: it
loads a model through the exported load_model with the README's host
records, runs greedy requests (top-k 1, no repetition or presence penalty)
and compares every streamed piece and the returned text with what an oracle
expects. Exit status 0 when all match, 1 otherwise.

    legacy_host.py LIBRARY MODEL PROMPT N EXPECTED [options]

A PROMPT that starts with "@" names a file whose bytes are the prompt.
EXPECTED holds the pieces of the N tokens the oracle generates, one per
line, each written as hexadecimal bytes (write_pieces below writes it); an
end-of-stream piece may end the list early. Options:

    --ctx N               context of the load and of the requests (512)
    --request-ctx N       context of the requests alone
    --force-version V     load_model_inputs.force_version
    --executable-path D   load_model_inputs.executable_path
    --lora FILE           load_model_inputs.lora_filename (--lora-base FILE)
    --no-eos              requests with allow_eos false
    --threads N           load_model_inputs.threads and blas_threads (2)
    --first-fails FILE    load FILE first; that load must fail
    --then PROMPT N EXPECTED   a further request after the first (repeatable)
"""
import argparse
import ctypes as C
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(here))
import test_ctypes_host  # noqa: E402

README = os.path.join(here, "..", "..", "..", "README.md")


def write_pieces(path, pieces):
    """The expectation file: one token's bytes per line, in hexadecimal."""
    with open(path, "w") as f:
        for piece in pieces:
            f.write(piece.hex() + "\n")


def read_pieces(path):
    with open(path) as f:
        return [bytes.fromhex(line.strip()) for line in f if line.strip() != ""]


def host_records():
    """LoadInputs, GenInputs and GenOutputs as the README's host defines them."""
    scope = {"__name__": "readme_host"}
    exec(compile(test_ctypes_host.readme_host(README), "README host", "exec"), scope)
    return scope["LoadInputs"], scope["GenInputs"], scope["GenOutputs"]


class Service:
    def __init__(self, lib_path):
        self.LoadInputs, self.GenInputs, gen_outputs = host_records()
        lib = C.CDLL(lib_path)
        lib.load_model.argtypes, lib.load_model.restype = [self.LoadInputs], C.c_bool
        lib.generate.argtypes, lib.generate.restype = [self.GenInputs], gen_outputs
        lib.new_token.argtypes, lib.new_token.restype = [C.c_int], C.c_char_p
        lib.get_stream_count.restype = C.c_int
        lib.get_last_token_count.restype = C.c_int
        self.lib = lib
        self.keep = []  # the texts the records point to

    def text(self, s):
        b = s.encode() if isinstance(s, str) else s
        self.keep.append(b)
        return b

    def load(self, model, args):
        empty = [b""] * 16
        rec = self.LoadInputs(threads=args.threads, blas_threads=args.threads, ctx_size=args.ctx,
                              executable_path=self.text(args.executable_path), model_filename=self.text(model),
                              lora_filename=self.text(args.lora), lora_base=self.text(args.lora_base),
                              mmproj_filename=b"", use_mmap=True, vulkan_devices=b"", blas_batch_size=512,
                              debug_mode=-1, force_version=args.force_version,
                              banned_tokens=(C.c_char_p * 16)(*empty))
        return self.lib.load_model(rec)

    def greedy(self, prompt, n, ctx, allow_eos):
        empty = [b""] * 16
        req = self.GenInputs(seed=42, prompt=self.text(prompt), memory_text=b"", ctx_size=ctx, n_predict=n,
                             temperature=0.7, top_k=1, top_p=1.0, typical_p=1.0, tfs_z=1.0, repeat_penalty=1.0,
                             repeat_last_n=64, allow_eos=allow_eos, stream_tokens=True, grammar=b"", quiet=True,
                             images=(C.c_char_p * 4)(*empty[:4]), stop_sequence=(C.c_char_p * 16)(*empty))
        out = self.lib.generate(req)
        pieces = [self.lib.new_token(i) for i in range(self.lib.get_stream_count())]
        return out.status, out.text, pieces


def prompt_bytes(prompt):
    if prompt.startswith("@"):
        with open(prompt[1:], "rb") as f:
            return f.read()
    return prompt.encode()


def check_request(service, prompt, n, expected_path, args):
    want = read_pieces(expected_path)
    prompt = prompt_bytes(prompt)
    status, text, pieces = service.greedy(prompt, int(n), args.request_ctx or args.ctx, not args.no_eos)
    problems = []
    if status != 1 or text is None:
        problems.append("the request failed (status %d)" % status)
    else:
        if pieces != want:
            problems.append("pieces %r, the oracle's %r" % (pieces, want))
        if text != b"".join(want):
            problems.append("text %r, the oracle's %r" % (text, b"".join(want)))
        if service.lib.get_last_token_count() != len(want):
            problems.append("%d tokens counted, %d expected" % (service.lib.get_last_token_count(), len(want)))
    for p in problems:
        print("%s: %r: %s" % (os.path.basename(expected_path), prompt, p), file=sys.stderr)
    return not problems


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("library")
    ap.add_argument("model")
    ap.add_argument("prompt")
    ap.add_argument("n")
    ap.add_argument("expected")
    ap.add_argument("--ctx", type=int, default=512)
    ap.add_argument("--request-ctx", type=int, default=0)
    ap.add_argument("--force-version", type=int, default=0)
    ap.add_argument("--executable-path", default="")
    ap.add_argument("--lora", default="")
    ap.add_argument("--lora-base", default="")
    ap.add_argument("--no-eos", action="store_true")
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--first-fails", default="")
    ap.add_argument("--then", nargs=3, action="append", default=[], metavar=("PROMPT", "N", "EXPECTED"))
    args = ap.parse_args(argv)

    service = Service(args.library)
    if args.first_fails and service.load(args.first_fails, args):
        print("%s loaded, but its load must fail" % args.first_fails, file=sys.stderr)
        return 1
    if not service.load(args.model, args):
        print("cannot load %s" % args.model, file=sys.stderr)
        return 1
    ok = True
    for prompt, n, expected in [(args.prompt, args.n, args.expected)] + args.then:
        ok = check_request(service, prompt, n, expected, args) and ok
    print("%s: %s" % (os.path.basename(args.model), "every request as the oracle's" if ok else "MISMATCH"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
