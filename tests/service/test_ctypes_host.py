"""The Python host of the README, run as a reader would: its structures are
held to the records' byte layouts (every field's offset), then it loads a
model and streams a request through the shared library.

    test_ctypes_host.py README.md LIBRARY.so MODEL.gguf
"""
import ctypes
import subprocess
import sys
import tempfile

# Offsets of the host records, field by field.
LOAD_OFFSETS = {
    "threads": 0x00, "blas_threads": 0x04, "ctx_size": 0x08, "no_kv_offload": 0x0C, "use_mul_mat_q": 0x0D,
    "split_by_row": 0x0E, "executable_path": 0x10, "model_filename": 0x18, "lora_filename": 0x20,
    "lora_base": 0x28, "mmproj_filename": 0x30, "use_mmap": 0x38, "use_mlock": 0x39, "smart_context": 0x3A,
    "context_shift": 0x3B, "opencl_info": 0x3C, "cuda_main_device": 0x40, "vulkan_devices": 0x48,
    "blas_batch_size": 0x50, "debug_mode": 0x54, "force_version": 0x58, "gpu_layers": 0x5C,
    "rope_freq_scale": 0x60, "rope_freq_base": 0x64, "banned_tokens": 0x68, "tensor_split": 0xE8,
}
GEN_OFFSETS = {
    "seed": 0x000, "prompt": 0x008, "memory_text": 0x010, "images": 0x018, "ctx_size": 0x038,
    "n_predict": 0x03C, "temperature": 0x040, "top_k": 0x044, "top_a": 0x048, "top_p": 0x04C,
    "min_p": 0x050, "typical_p": 0x054, "tfs_z": 0x058, "repeat_penalty": 0x05C, "repeat_last_n": 0x060,
    "presence_penalty": 0x064, "mirostat": 0x068, "mirostat_eta": 0x06C, "mirostat_tau": 0x070,
    "sampler_order": 0x074, "sampler_len": 0x090, "allow_eos": 0x094, "stop_sequence": 0x098,
    "stream_tokens": 0x118, "grammar": 0x120, "keep_grammar_state": 0x128, "quiet": 0x129,
    "dynatemp_range": 0x12C, "dynatemp_exponent": 0x130, "smoothing": 0x134, "logit_biases": 0x138,
}


def readme_host(readme):
    text = open(readme, encoding="utf-8").read()
    start = text.index("<!-- ctypes host -->\n```python\n") + len("<!-- ctypes host -->\n```python\n")
    return text[start:text.index("```\n", start)]


def main():
    readme, lib, model = sys.argv[1:4]
    code = readme_host(readme)
    host = {"__name__": "readme_host"}
    exec(compile(code, "README host", "exec"), host)
    for cls, table, size in ((host["LoadInputs"], LOAD_OFFSETS, 296), (host["GenInputs"], GEN_OFFSETS, 440)):
        assert ctypes.sizeof(cls) == size, (cls.__name__, ctypes.sizeof(cls))
        names = [f[0] for f in cls._fields_]
        assert names == list(table), (cls.__name__, names)
        for name, offset in table.items():
            assert getattr(cls, name).offset == offset, (cls.__name__, name, getattr(cls, name).offset, offset)

    with tempfile.NamedTemporaryFile("w", suffix=".py") as f:
        f.write(code)
        f.flush()
        run = subprocess.run([sys.executable, f.name, lib, model, "the tea"], capture_output=True, timeout=300)
    assert run.returncode == 0, (run.returncode, run.stderr.decode(errors="replace"))
    # the library's own load lines come first; the streamed text ends the output
    assert run.stdout.endswith(b"\n"), run.stdout[-200:]
    print("the README host matches the record layouts and streamed a request")


if __name__ == "__main__":
    main()
