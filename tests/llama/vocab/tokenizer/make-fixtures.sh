#!/usr/bin/env bash
# Writes the vocabulary fixtures and reference tokenizations of the corpus
# into OUT-DIR: the npm tokenizers of tests/js and two SentencePiece models
# trained with Debian's spm_train. A missing tool is a failure, named, as
# every missing oracle is (scripts/install-deps.sh installs them all).
#   make-fixtures.sh OUT-DIR [PYTHON]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="$1"
python="${2:-/usr/bin/python3}"
corpus="$here/corpus.jsonl"
js="$here/../../../js"

missing=()
[ -d "$js/node_modules/@lenml/tokenizers" ] || missing+=("the npm packages of tests/js (npm install there)")
command -v node >/dev/null || missing+=("node")
command -v spm_train >/dev/null || missing+=("spm_train (Debian package sentencepiece)")
"$python" -c "import sentencepiece" 2>/dev/null || missing+=("sentencepiece for $python (python3-sentencepiece)")
if [ "${#missing[@]}" -gt 0 ]; then
    printf 'missing oracle: %s\n' "${missing[@]}" >&2
    echo "no tokenizer fixtures: scripts/install-deps.sh installs what is missing" >&2
    exit 1
fi

mkdir -p "$out"
(cd "$js" && node make-tokenizer-fixtures.mjs "$corpus" "$out")
common=(--normalization_rule_name=identity --remove_extra_whitespaces=false --hard_vocab_limit=false)
"$python" "$here/../make-spm-fixture.py" "$corpus" "$out" spm-bpe --vocab_size=3000 --byte_fallback=true \
    --character_coverage=0.9995 "${common[@]}"
"$python" "$here/../make-spm-fixture.py" "$corpus" "$out" spm-nobyte --vocab_size=1500 \
    --character_coverage=0.98 --split_digits=true "${common[@]}"
