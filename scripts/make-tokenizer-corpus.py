#!/usr/bin/env python3
"""Assembles the tokenizer test corpus from texts Debian ships: message
translations (gettext catalogues) in many scripts, a licence text, emoji
test sequences, C headers and Python sources, service and block tables.
One JSON string per line; a record may hold newlines and tabs.

Rerun from the repository root:
    /usr/bin/python3 scripts/make-tokenizer-corpus.py > tests/llama/vocab/tokenizer/corpus.jsonl
With --all every catalogue message is taken (several MB, for the tokenizer
benchmark; not committed).
It needs the packages whose files it reads (see SOURCES); a record whose file
is missing is left out, so compare the count it prints with the committed one.
"""

import gettext
import glob
import json
import os
import sys

LANGUAGES = ["de", "fr", "es", "pl", "cs", "vi", "tr", "ru", "uk", "bg", "el", "ja", "zh_CN", "zh_TW", "ko",
             "ar", "fa", "he", "hi", "th"]
CATALOGUES = ["gtk30", "glib20", "apt", "coreutils", "xkeyboard-config"]
PER_LANGUAGE = 10**9 if "--all" in sys.argv else 80


def catalogue_records():
    out = []
    for lang in LANGUAGES:
        texts = []
        for name in CATALOGUES:
            path = "/usr/share/locale/%s/LC_MESSAGES/%s.mo" % (lang, name)
            if not os.path.exists(path):
                continue
            with open(path, "rb") as f:
                catalog = gettext.GNUTranslations(f)._catalog
            for key in sorted(catalog, key=str):
                value = catalog[key]
                if isinstance(value, str) and key and len(value) >= 8 and value != key:
                    texts.append(value)
        step = max(1, len(texts) // PER_LANGUAGE)
        out.extend(texts[::step][:PER_LANGUAGE])
    return out


def lines_of(path, encoding="utf-8"):
    if not os.path.exists(path):
        return []
    with open(path, encoding=encoding, errors="strict") as f:
        return f.read().split("\n")


def paragraphs(lines, limit, max_lines=6):
    """Runs of consecutive lines joined with their newlines (blank lines and
    indentation kept), cut to at most max_lines lines each."""
    out = []
    i = 0
    while i < len(lines) and len(out) < limit:
        chunk = lines[i:i + 1 + (i % max_lines)]
        i += len(chunk)
        text = "\n".join(chunk)
        if text.strip():
            out.append(text)
    return out


def main():
    records = []
    records += catalogue_records()
    records += [l for l in lines_of("/usr/share/common-licenses/GPL-3") if l.strip()][:200]
    records += paragraphs(lines_of("/usr/share/common-licenses/Apache-2.0"), 60)
    emoji = [l for l in lines_of("/usr/share/unicode/emoji/emoji-test.txt") if l and not l.startswith("#")]
    records += [" ".join(l.split("#", 1)[1].split()) for l in emoji[::20]][:250]
    for header in ["/usr/include/stdio.h", "/usr/include/string.h", "/usr/include/x86_64-linux-gnu/bits/types.h"]:
        records += paragraphs(lines_of(header), 60)
    python = sorted(glob.glob("/usr/lib/python3.11/json/*.py")) + ["/usr/lib/python3.11/textwrap.py"]
    for source in python:
        records += paragraphs(lines_of(source), 30)
    records += [l for l in lines_of("/etc/services") if l and not l.startswith("#")][:120]
    records += [l for l in lines_of("/usr/share/unicode/Blocks.txt") if l and not l.startswith("#")][::3][:100]
    records += [l for l in lines_of("/usr/share/unicode/NamesList.txt") if l.startswith("\t=")][:100]
    # whitespace shapes that texts rarely hold
    records += ["a" + " " * n + "b" for n in (2, 3, 8, 33)]
    records += ["\t\tindented\tby tabs", "trailing spaces   ", "   leading spaces", " ", "\n", "\n\n\nx\n\n",
                "line one\r\nline two\r\n", "1234567890 12,345.67 3.14159 0x1F 1e-9 -42 +7 100%"]
    for r in records:
        sys.stdout.write(json.dumps(r, ensure_ascii=False) + "\n")
    sys.stderr.write("%d records\n" % len(records))


main()
