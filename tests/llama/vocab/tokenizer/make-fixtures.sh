#!/usr/bin/env bash
# Writes the vocabulary fixtures and reference tokenizations of the corpus
# into OUT-DIR: the npm tokenizers of tests/js (when installed) and two
# SentencePiece models trained with Debian's spm_train (when installed).
#   make-fixtures.sh OUT-DIR [PYTHON]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="$1"
python="${2:-/usr/bin/python3}"
corpus="$here/corpus.jsonl"
js="$here/../../../js"
mkdir -p "$out"
if [ -d "$js/node_modules/@lenml/tokenizers" ]; then
    (cd "$js" && node make-tokenizer-fixtures.mjs "$corpus" "$out")
else
    echo "tests/js is not installed: no npm tokenizer fixtures"
fi
if command -v spm_train >/dev/null && "$python" -c "import sentencepiece" 2>/dev/null; then
    common=(--normalization_rule_name=identity --remove_extra_whitespaces=false --hard_vocab_limit=false)
    "$python" "$here/../make-spm-fixture.py" "$corpus" "$out" spm-bpe --vocab_size=3000 --byte_fallback=true \
        --character_coverage=0.9995 "${common[@]}"
    "$python" "$here/../make-spm-fixture.py" "$corpus" "$out" spm-nobyte --vocab_size=1500 \
        --character_coverage=0.98 --split_digits=true "${common[@]}"
else
    echo "spm_train or python3-sentencepiece missing: no SentencePiece fixtures"
fi
