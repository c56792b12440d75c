#!/usr/bin/env python3
"""Writes the seed corpus of the zip fuzz target: archives Python's zipfile
writes (stored, deflated, folders, links, odd names, ZIP64 end records) and
known-bad ones that the reader must refuse or fail to read (end records,
counts, offsets and sizes that disagree with the bytes, overlapping
entries, damaged data)."""

import os
import stat
import struct
import zipfile
import zlib

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, "corpus")
os.makedirs(out, exist_ok=True)


def build(entries, **kw):
    path = os.path.join(out, ".tmp.zip")
    with zipfile.ZipFile(path, "w", **kw) as z:
        for e in entries:
            z.writestr(*e) if isinstance(e, tuple) else e(z)
    data = open(path, "rb").read()
    os.remove(path)
    return bytearray(data)


def put(name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes(data))


def unix(name, mode, data):
    info = zipfile.ZipInfo(name, (2020, 1, 1, 0, 0, 0))
    info.create_system = 3
    info.external_attr = mode << 16
    return (info, data)


def raw_name(name, data):
    info = zipfile.ZipInfo("x")
    info.filename = name
    return (info, data)


def cd_offset(data):
    end = data.rfind(b"PK\x05\x06")
    return end, struct.unpack_from("<I", data, end + 16)[0]


def records(data):
    end, p = cd_offset(data)
    found = []
    while data[p:p + 4] == b"PK\x01\x02":
        n, m, k = struct.unpack_from("<HHH", data, p + 28)
        found.append(p)
        p += 46 + n + m + k
    return found


deflated = zipfile.ZIP_DEFLATED
text = b"lantern zip corpus " * 40
mixed = build([("stored.txt", b"plain bytes"), ("deflated.txt", text, deflated), ("folder/", b""),
               ("folder/inner.bin", bytes(range(256)) * 8, deflated), ("empty", b"")])
put("ok-mixed.zip", mixed)
put("ok-links.zip", build([unix("target", stat.S_IFREG | 0o644, b"t"), unix("good", stat.S_IFLNK | 0o777, b"target"),
                           unix("bad", stat.S_IFLNK | 0o777, b"../../etc"), unix("setuid", stat.S_IFREG | 0o4755, b"s")]))
put("ok-names.zip", build([raw_name("../../up", b"u"), raw_name("/abs/path", b"a"), raw_name("a//b\\c", b"b"),
                           raw_name("n" * 600, b"long")]))
put("ok-empty.zip", build([]))

# The same archive with ZIP64 end records before the classic one.
end, cd = cd_offset(mixed)
cd_size, count = struct.unpack_from("<I", mixed, end + 12)[0], len(records(mixed))
z64 = struct.pack("<IQHHIIQQQQ", 0x06064b50, 44, 0x031E, 45, 0, 0, count, count, cd_size, cd)
loc = struct.pack("<IIQI", 0x07064b50, 0, end, 1)
put("ok-zip64-end.zip", mixed[:end] + z64 + loc + mixed[end:])
bad64 = bytearray(mixed[:end] + z64 + loc + mixed[end:])
struct.pack_into("<Q", bad64, end + 56 + 8, 1 << 40)
put("bad-zip64-locator-outside.zip", bad64)
bad64 = bytearray(mixed[:end] + z64 + loc + mixed[end:])
bad64[end] ^= 0xFF
put("bad-zip64-record-signature.zip", bad64)


def mutate(name, fn, base=mixed):
    data = bytearray(base)
    fn(data)
    put(name, data)


recs = records(mixed)
end, cd = cd_offset(mixed)
mutate("bad-truncated-end.zip", lambda d: d.__delitem__(slice(len(d) - 5, None)))
mutate("bad-count-too-large.zip", lambda d: struct.pack_into("<HH", d, end + 8, 0xFFFF, 0xFFFF))
mutate("bad-cd-offset-past-end.zip", lambda d: struct.pack_into("<I", d, end + 16, len(d)))
mutate("bad-cd-size-huge.zip", lambda d: struct.pack_into("<I", d, end + 12, 0x7FFFFFFF))
mutate("bad-multi-disk.zip", lambda d: struct.pack_into("<H", d, end + 4, 1))
mutate("bad-overlap.zip", lambda d: struct.pack_into("<I", d, recs[1] + 42, struct.unpack_from("<I", d, recs[0] + 42)[0]))
mutate("bad-stored-sizes-differ.zip", lambda d: struct.pack_into("<I", d, recs[0] + 24, 1 << 20))
mutate("bad-deflate-ratio.zip", lambda d: struct.pack_into("<I", d, recs[1] + 24, 1 << 31))
mutate("bad-name-past-cd.zip", lambda d: struct.pack_into("<H", d, recs[4] + 28, 0xFFFF))
mutate("bad-data-past-cd.zip", lambda d: struct.pack_into("<II", d, recs[4] + 20, 1 << 20, 1 << 20))
mutate("bad-zip64-extra-short.zip", lambda d: struct.pack_into("<I", d, recs[0] + 20, 0xFFFFFFFF))
mutate("bad-local-signature.zip", lambda d: d.__setitem__(0, 0x51))
mutate("bad-crc.zip", lambda d: struct.pack_into("<I", d, recs[0] + 16, 0xDEADBEEF))
mutate("bad-encrypted.zip", lambda d: struct.pack_into("<H", d, recs[0] + 8, 1))
mutate("bad-method-bzip2.zip", lambda d: struct.pack_into("<H", d, recs[1] + 10, 12))


def corrupt_deflate(d):
    (lho,) = struct.unpack_from("<I", d, recs[1] + 42)
    n, m = struct.unpack_from("<HH", d, lho + 26)
    for i in range(lho + 30 + n + m + 2, lho + 30 + n + m + 12):
        d[i] ^= 0x5A


mutate("bad-deflate-stream.zip", corrupt_deflate)
# A deflate stream that ends before its declared size, and one that is cut.
short = zlib.compressobj(6, zlib.DEFLATED, -15)
payload = short.compress(b"x" * 1000) + short.flush()
put("bad-deflate-cut.zip", build([("cut.bin", b"x" * 1000, deflated)])[:40 + len(payload) // 2])
