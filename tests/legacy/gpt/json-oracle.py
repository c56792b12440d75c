"""The entries the flat JSON reader gives for a JSON file of string keys and
integer values written by Python's json module (as the GPT-2 encoder files
are): each key as written, with only \\u0120, \\u010a and \\" decoded.
Prints one line per entry: the key in hex, a space, the value.
    json-oracle.py FILE"""

import json
import sys

with open(sys.argv[1], encoding="utf-8") as f:
    entries = json.load(f)
for key, value in entries.items():
    written = json.dumps(key)[1:-1]  # the key's text between its quotes
    written = written.replace("\\u0120", " ").replace("\\u010a", "\n").replace('\\"', '"')
    print(written.encode("utf-8").hex(), value)
