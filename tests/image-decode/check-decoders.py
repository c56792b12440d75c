#!/usr/bin/env python3
"""The shared library decodes images with libpng and libjpeg: it imports
their readers and, of stb_image, nothing but the writer (no stbi_load*,
stbi_info* or any other stbi_ function that reads images)."""

import subprocess
import sys

out = subprocess.run(["nm", "-D", "--undefined-only", sys.argv[1]], capture_output=True, text=True,
                     check=True).stdout
imports = {line.split()[-1].split("@")[0] for line in out.splitlines() if line.strip()}
stb = sorted(n for n in imports if n.startswith("stbi_"))
readers = [n for n in stb if not n.startswith("stbi_write_")]
missing = [n for n in ("png_create_read_struct", "png_read_row", "jpeg_read_header", "jpeg_read_scanlines")
           if n not in imports]
if readers or missing:
    print("stb_image readers imported:", *readers)
    print("decoder functions not imported:", *missing)
    sys.exit(1)
print("stb_image imports:", *stb)
