"""Python's zipfile (and struct, for the byte layout) as the oracle of the zip
layer, in both directions.

    zip_oracle.py OUT make KIND      write the fixture archive KIND to OUT
    zip_oracle.py OUT read ARCHIVE   what zipfile reads from ARCHIVE, as JSON
    zip_oracle.py OUT layout ARCHIVE the records of ARCHIVE walked with struct

Fixtures: "mixed" (stored, deflated, a folder, a name in UTF-8, an upper-case
name), "five" (five stored entries), "links" (entries made on Unix with the
link mode, named and targeted as the argument list says), "names" (names to
be normalised on extraction), "modes" (permission bits with set-user-ID)."""

import json
import stat
import struct
import sys
import warnings
import zipfile

# Duplicate names are written on purpose.
warnings.simplefilter("ignore")

out, command = sys.argv[1], sys.argv[2]


def payload(n, seed):
    # Compressible but not constant.
    return bytes(((i * seed) >> 3) & 0xFF for i in range(n))


def unix_entry(name, mode):
    info = zipfile.ZipInfo(name, date_time=(2020, 1, 2, 3, 4, 6))
    info.create_system = 3
    info.external_attr = mode << 16
    return info


def make(kind, path):
    if kind == "mixed":
        with zipfile.ZipFile(path, "w") as z:
            z.writestr(zipfile.ZipInfo("stored.bin", (2021, 5, 6, 7, 8, 10)), payload(5000, 7))
            z.writestr("deflated.txt", b"lantern " * 4000, compress_type=zipfile.ZIP_DEFLATED)
            z.writestr("folder/", b"")
            z.writestr("folder/inner.dat", payload(70000, 13), compress_type=zipfile.ZIP_DEFLATED)
            z.writestr("caf\u00e9.txt", "cr\u00e8me".encode())
            z.writestr("UPPER/CASE.TXT", b"upper")
            z.writestr("empty", b"")
    elif kind == "five":
        with zipfile.ZipFile(path, "w") as z:
            for i in range(5):
                z.writestr("entry%d.bin" % i, payload(100 + 37 * i, i + 3))
    elif kind == "links":
        # argv: pairs of name and target; a target "-" makes a plain file.
        pairs = sys.argv[4:]
        with zipfile.ZipFile(path, "w") as z:
            for name, target in zip(pairs[0::2], pairs[1::2]):
                if target == "-":
                    z.writestr(unix_entry(name, stat.S_IFREG | 0o644), b"data of " + name.encode())
                else:
                    z.writestr(unix_entry(name, stat.S_IFLNK | 0o777), target.encode())
    elif kind == "names":
        with zipfile.ZipFile(path, "w") as z:
            for name in sys.argv[4:]:
                # zipfile itself would clean these names; the raw name goes in.
                info = zipfile.ZipInfo("placeholder")
                info.filename = name
                info.orig_filename = name
                z.writestr(info, b"content of " + name.encode())
    elif kind in ("reordered", "z64offsets"):
        # Five stored entries whose central directory lists them last first,
        # or gives the offsets of the last three through ZIP64 fields.
        make("five", path)
        data = bytearray(open(path, "rb").read())
        end = data.rfind(b"PK\x05\x06")
        cd_size, cd_ofs = struct.unpack_from("<II", data, end + 12)
        recs, p = [], cd_ofs
        while p < cd_ofs + cd_size:
            n, m, k = struct.unpack_from("<HHH", data, p + 28)
            recs.append(bytearray(data[p:p + 46 + n + m + k]))
            p += 46 + n + m + k
        if kind == "reordered":
            recs.reverse()
        else:
            for r in recs[2:]:
                (lho,) = struct.unpack_from("<I", r, 42)
                struct.pack_into("<I", r, 42, 0xFFFFFFFF)
                n, m = struct.unpack_from("<HH", r, 28)
                r[46 + n:46 + n] = struct.pack("<HHQ", 1, 8, lho)
                struct.pack_into("<H", r, 30, m + 12)
        cd = b"".join(recs)
        tail = bytearray(data[end:])
        struct.pack_into("<I", tail, 12, len(cd))
        open(path, "wb").write(data[:cd_ofs] + cd + tail)
    elif kind == "modes":
        with zipfile.ZipFile(path, "w") as z:
            z.writestr(unix_entry("setuid", stat.S_IFREG | 0o4755), b"x")
            z.writestr(unix_entry("private", stat.S_IFREG | 0o600), b"y")
    else:
        raise SystemExit("unknown fixture " + kind)


def read(path):
    with zipfile.ZipFile(path) as z:
        bad = z.testzip()
        entries = []
        for info in z.infolist():
            data = z.read(info)
            entries.append({"name": info.filename, "size": info.file_size, "comp_size": info.compress_size,
                            "crc": info.CRC, "method": info.compress_type, "offset": info.header_offset,
                            "external_attr": info.external_attr, "flag_bits": info.flag_bits,
                            "extra": info.extra.hex(), "data": data.hex(), "is_dir": info.is_dir()})
        return {"bad": bad, "entries": entries}


def layout(path):
    data = open(path, "rb").read()
    end = data.rfind(b"PK\x05\x06")
    result = {"size": len(data), "end_offset": end}
    (entries, cd_size, cd_ofs) = struct.unpack("<HII", data[end + 10:end + 20])
    result["end"] = {"entries": entries, "cd_size": cd_size, "cd_offset": cd_ofs}
    if end >= 20 and data[end - 20:end - 16] == b"PK\x06\x07":
        (rec_ofs,) = struct.unpack("<Q", data[end - 12:end - 4])
        rec = data[rec_ofs:rec_ofs + 56]
        (sig, size, made, need, disk, cd_disk, n_disk, n, cdsz, cdofs) = struct.unpack("<IQHHIIQQQQ", rec)
        result["zip64"] = {"offset": rec_ofs, "signature": sig, "record_size": size, "entries": n,
                           "cd_size": cdsz, "cd_offset": cdofs, "locator_offset": end - 20,
                           "record_end": rec_ofs + 56}
    cd_ofs = result.get("zip64", {}).get("cd_offset", cd_ofs)
    count = result.get("zip64", {}).get("entries", entries)
    central, local = [], []
    p = cd_ofs
    for _ in range(count):
        (sig, made, need, flags, method, t, d, crc, csize, usize, nlen, xlen, clen, disk, iattr, eattr,
         lho) = struct.unpack("<IHHHHHHIIIHHHHHII", data[p:p + 46])
        name = data[p + 46:p + 46 + nlen].decode("utf-8", "replace")
        extra = data[p + 46 + nlen:p + 46 + nlen + xlen]
        central.append({"name": name, "flags": flags, "method": method, "crc": crc, "comp_size": csize,
                        "size": usize, "external_attr": eattr, "offset": lho, "extra": extra.hex(),
                        "made_by": made})
        p += 46 + nlen + xlen + clen
        (lsig, lneed, lflags, lmethod, lt, ld, lcrc, lcsize, lusize, lnlen, lxlen) = struct.unpack(
            "<IHHHHHIIIHH", data[lho:lho + 30])
        data_ofs = lho + 30 + lnlen + lxlen
        desc = data[data_ofs + csize:data_ofs + csize + 24]
        local.append({"signature": lsig, "need": lneed, "flags": lflags, "method": lmethod, "crc": lcrc,
                      "comp_size": lcsize, "size": lusize, "extra": data[lho + 30 + lnlen:data_ofs].hex(),
                      "descriptor": desc.hex()})
    result["central"] = central
    result["local"] = local
    return result


if command == "make":
    make(sys.argv[3], out)
else:
    result = read(sys.argv[3]) if command == "read" else layout(sys.argv[3])
    with open(out, "w") as f:
        json.dump(result, f)
