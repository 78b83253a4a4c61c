#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora with stubpack: small good packages
and one of each defect (corpus-package), command lines (corpus-cmdline),
packed installers cut out of packages (corpus-lzma) and package files for
--describe, a signed one among them (corpus-describe), and stubs with icons
for building (corpus-build), the stub as built among them when given.

usage: make_corpus.py STUBPACK OUTDIR [STUB32_EXE]
"""
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

# Machine bytes of fuzz_package: version row, flags, arguments, placement.
# Rows: 3 NT4, 4 2000 SP0, 7 XP, 9 Vista, 10 Win7, 14 Win10, 15 Win10 1809,
# 25 a failing version query. Flags: 1 WOW64, 2 administrator, 16 starts
# fail, 32 elevation declined, 64 code page 932, 128 C: mapped.
# Arguments: 0 none, 2 "/s", 4 "/S /32", 6 "/temp C:\Other", 7 "/temp
# C:\Missing", 5 "/temp". Placement: 1 no temp path, 4 name taken, 8 UNC.
DEFAULT = bytes([14, 3, 0, 0])
MACHINES = [
    DEFAULT,
    bytes([7, 2, 0, 0]),      # XP, 32-bit, administrator
    bytes([10, 1, 2, 0]),     # Windows 7, 64-bit, standard user, silent
    bytes([9, 0, 0, 4]),      # Vista, standard user, temp name taken
    bytes([15, 3, 4, 8]),     # 1809, /S /32, UNC path
    bytes([4, 0, 6, 0]),      # 2000 without service pack, /temp folder
    bytes([25, 195, 7, 1]),   # no version, 932, mapped C:, /temp missing
    bytes([14, 17, 5, 0]),    # starts fail, /temp
    bytes([10, 33, 2, 0]),    # elevation declined, silent
]


def fake_stub():
    # The least that stubpack takes as a stub: a 32-bit GUI program's
    # headers (no sections, so no resources to rewrite) with the PE pointer
    # at 256 and bytes 128 to 151 free, in 512 bytes.
    b = bytearray(512)
    b[0:2] = b"MZ"
    b[0x3C:0x40] = struct.pack("<I", 256)
    b[256:260] = b"PE\0\0"
    b[260:280] = struct.pack("<HHIIIHH", 0x14C, 0, 0, 0, 0, 224, 0x0102)
    struct.pack_into("<H", b, 280, 0x10B)
    struct.pack_into("<IIH", b, 280 + 32, 0x1000, 0x200, 0)
    struct.pack_into("<H", b, 280 + 68, 2)   # the GUI subsystem
    struct.pack_into("<I", b, 280 + 92, 16)  # data directories
    return bytes(b)


def as_program(data, machine):
    # What Windows looks at before it starts a program: "MZ", the PE header's
    # offset, "PE\0\0" and the machine (i386 0x14C, x64 0x8664).
    b = bytearray(data)
    b[0:0x58] = bytes(0x58)
    b[0:2] = b"MZ"
    b[0x3C:0x40] = struct.pack("<I", 0x40)
    b[0x40:0x46] = b"PE\0\0" + struct.pack("<H", machine)
    return bytes(b)


def tiny_pe():
    # A whole 32-bit PE (one section, every data directory) that a signing
    # tool accepts, with the PE header at 256 as the stub has it.
    b = bytearray(0x400)
    b[0:2] = b"MZ"
    b[0x3C:0x40] = struct.pack("<I", 256)
    b[256:260] = b"PE\0\0"
    b[260:280] = struct.pack("<HHIIIHH", 0x14C, 1, 0, 0, 0, 224, 0x0102)
    opt = bytearray(224)
    struct.pack_into("<HBBIIIIII", opt, 0, 0x10B, 1, 0, 0x200, 0, 0, 0x1000, 0x1000, 0x1000)
    struct.pack_into("<III", opt, 28, 0x400000, 0x1000, 0x200)
    struct.pack_into("<HHHHHH", opt, 40, 4, 0, 0, 0, 4, 0)
    struct.pack_into("<IIII", opt, 56, 0x2000, 0x200, 0, 2)
    struct.pack_into("<IIIIII", opt, 72, 0x100000, 0x1000, 0x100000, 0x1000, 0, 16)
    b[280:504] = opt
    b[504:544] = struct.pack("<8sIIIIIIHHI", b".text", 0x200, 0x1000, 0x200, 0x200, 0, 0, 0, 0,
                             0x60000020)
    b[0x200] = 0xC3
    return bytes(b)


def installers():
    small = as_program((b"MZ tiny installer 32-bit; " * 5)[:120], 0x14C)
    mixed = as_program(bytes((i * 7 + (i >> 3)) & 0xFF for i in range(200)) + b"ABCD" * 40, 0x8664)
    return small, mixed


def run(stubpack, args):
    subprocess.run([stubpack] + args, check=True, stdout=subprocess.DEVNULL)


def describe(stubpack, path):
    text = subprocess.run([stubpack, "--describe", path], check=True,
                          capture_output=True, text=True).stdout
    fields = {}
    for line in text.splitlines():
        m = re.match(r"(\S+) = (\S+)", line)
        if m:
            fields[m.group(1)] = m.group(2)
    return fields


def write(folder, name, data):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


PACKAGES = [
    # name, stubpack options (the installers and stub are added)
    ("good-both", ["--i32", "--i64"]),
    ("good-32", ["--i32"]),
    ("good-64", ["--i64"]),
    ("good-no64", ["--i32", "--no64-allowed"]),
    ("good-detached", ["--i32", "--i64", "--detached"]),
    ("good-end-marker", ["--i32", "--i64", "--end-marker"]),
    ("good-garbage", ["--i32", "--append-garbage", "9"]),
    ("good-lc0-lp2-pb0", ["--i32", "--i64", "--lc", "0", "--lp", "2", "--pb", "0"]),
    ("good-elevation1", ["--i32", "--elevation", "1"]),
    ("good-elevation2", ["--i32", "--elevation", "2"]),
    ("good-win10-range", ["--i32", "--win10-range", "1900-2000"]),
    ("good-xp-only", ["--i32", "--windows", "winxp"]),
    ("bad-windows-none", ["--i32", "--set", "supportedWindows=0", "--windows-message",
                          "Needs another Windows than %USER%, %user% or %User%."]),
    ("bad-windows-unicode", ["--i32", "--set", "supportedWindows=0", "--windows-message",
                             "\u00dcber %USER% \u65e5\u672c \U0001F600 %user"]),
    ("bad-bitness", ["--i64", "--bitness-message", "64-bit only %USER%"]),
    ("bad-truncated-1", ["--i32", "--truncate", "-1"]),
    ("bad-truncated-header", ["--i32", "--truncate", "560"]),
    ("bad-flip-header", ["--i32", "--flip-bit", "520:3"]),
    ("bad-flip-packed", ["--i32", "--crc-length", "70", "--flip-bit", "590:5"]),
    ("bad-lzma0-225", ["--i32", "--set", "lzma0=225"]),
    ("bad-dict-top-bit", ["--i32", "--set", "lzma4=0x80"]),
    ("bad-dict-small", ["--i32", "--set", "lzmaProps=5d00020000"]),
    ("bad-unpacked-plus1", ["--i32", "--set", "installer32.unpackedSize=121"]),
    ("bad-unpacked-minus1", ["--i32", "--set", "installer32.unpackedSize=119"]),
    ("bad-unpacked-zero", ["--i32", "--set", "installer32.unpackedSize=0"]),
    ("bad-packed-short", ["--i32", "--set", "installer32.packedSize=5"]),
    ("bad-data-offset", ["--i32", "--set", "installer32.dataOffset=99999"]),
    ("bad-header-offset-zero", ["--i32", "--set", "headerOffset=0"]),
    ("bad-crc-length-zero", ["--i32", "--set", "crcLength=0", "--set", "expectedCrc=0"]),
    ("bad-crc-length-huge", ["--i32", "--set", "crcLength=0x80000001"]),
    ("bad-file-size", ["--i32", "--set", "expectedFileSize=99999"]),
    ("bad-detached-size", ["--i32", "--set", "detachedSize=99999"]),
    ("bad-message-past-end", ["--i32", "--set", "supportedWindows=0",
                              "--set", "windowsMessage.textLength=60000"]),
    ("bad-message-offset", ["--i64", "--set", "bitnessMessage.textOffset=0x80000000"]),
    ("bad-unpacked-huge", ["--i32", "--set", "installer32.unpackedSize=0x7fffffff"]),
]


def package_corpus(stubpack, out, work):
    stub = os.path.join(work, "stub.bin")
    i32 = os.path.join(work, "i32.bin")
    i64 = os.path.join(work, "i64.bin")
    small, mixed = installers()
    for path, data in ((stub, fake_stub()), (i32, small), (i64, mixed)):
        with open(path, "wb") as f:
            f.write(data)
    folder = os.path.join(out, "corpus-package")
    lzma_folder = os.path.join(out, "corpus-lzma")
    for name, options in PACKAGES:
        args = ["--stub", stub, "--dict", "4096"]
        for o in options:
            if o == "--i32":
                args += ["--installer32", i32]
            elif o == "--i64":
                args += ["--installer64", i64]
            else:
                args.append(o)
        target = os.path.join(work, name + ".exe")
        run(stubpack, args + ["-o", target])
        with open(target, "rb") as f:
            package = f.read()
        machines = MACHINES if name == "good-both" else [DEFAULT]
        for i, machine in enumerate(machines):
            write(folder, "%s-m%d" % (name, i), machine + package)
        if name.startswith("good-"):
            lzma_seeds(describe(stubpack, target), package, lzma_folder, name)


def describe_corpus(stubpack, out, work):
    # Packages as --describe reads them: a few from the package corpus, and
    # one on a whole PE, signed with a throwaway certificate, once as signed
    # and once changed after signing.
    folder = os.path.join(out, "corpus-describe")
    source = os.path.join(out, "corpus-package")
    for name in ("good-both-m0", "bad-truncated-1-m0", "bad-message-past-end-m0"):
        with open(os.path.join(source, name), "rb") as f:
            write(folder, name, f.read()[4:])
    stub = os.path.join(work, "pe.bin")
    with open(stub, "wb") as f:
        f.write(tiny_pe())
    small, _ = installers()
    i32 = os.path.join(work, "i32.bin")
    target = os.path.join(work, "pe-package.exe")
    run(stubpack, ["--stub", stub, "--installer32", i32, "--dict", "4096", "-o", target])
    key, cert = os.path.join(work, "key.pem"), os.path.join(work, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", cert, "-days", "2", "-subj", "/CN=Fuzz seed"],
                   check=True, capture_output=True)
    signed = os.path.join(work, "pe-signed.exe")
    subprocess.run(["osslsigncode", "sign", "-certs", cert, "-key", key, "-in", target,
                    "-out", signed], check=True, capture_output=True)
    with open(signed, "rb") as f:
        data = f.read()
    write(folder, "good-signed", data)
    changed = bytearray(data)
    changed[0x400 + 40] ^= 0x10
    write(folder, "bad-changed-after-signing", bytes(changed))


def lzma_seeds(fields, package, folder, name):
    props = bytes.fromhex(fields["lzmaProps"])
    for variant in ("installer32", "installer64"):
        offset = int(fields.get(variant + ".dataOffset", "0"), 0)
        packed = int(fields.get(variant + ".packedSize", "0"), 0)
        unpacked = int(fields.get(variant + ".unpackedSize", "0"), 0)
        if packed == 0 or offset + packed > len(package):
            continue
        data = package[offset:offset + packed]
        tag = "%s-%s" % (name, variant[-2:])
        for delta, suffix in ((0, ""), (1, "-plus1"), (-1, "-minus1")):
            if name != "good-both" and delta:
                continue
            size = struct.pack("<I", max(unpacked + delta, 0))
            write(folder, tag + suffix, props + size + data)


def bigger_lzma(stubpack, out, work):
    # A longer installer, for the stream's growth steps; and dictionary
    # sizes below 4096 and off a multiple of 16.
    stub = os.path.join(work, "stub.bin")
    big = os.path.join(work, "big.bin")
    with open(big, "wb") as f:
        f.write(b"".join(b"section %05d " % i + b"\0" * (i % 97) for i in range(3000)))
    target = os.path.join(work, "big.exe")
    run(stubpack, ["--stub", stub, "--installer32", big, "--unchecked-installers", "--dict", "64K",
                   "-o", target])
    with open(target, "rb") as f:
        package = f.read()
    fields = describe(stubpack, target)
    offset = int(fields["installer32.dataOffset"], 0)
    packed = int(fields["installer32.packedSize"], 0)
    size = struct.pack("<I", int(fields["installer32.unpackedSize"], 0))
    data = package[offset:offset + packed]
    folder = os.path.join(out, "corpus-lzma")
    write(folder, "good-big", bytes.fromhex(fields["lzmaProps"]) + size + data)
    for dictionary in (1000, 4097, 5000, 65535):
        props = bytes([0x5D]) + struct.pack("<I", dictionary)
        write(folder, "dict-%d-big" % dictionary, props + size + data)


COMMAND_LINES = [
    (0, b'"C:\\Downloads\\setup.exe"'),
    (0, b"setup.exe"),
    (0, b'setup.exe /s /32 /temp "C:\\My Folder\\" x'),
    (0, b'setup.exe a"b c"d "" "x y" /TEMP'),
    (0, b'prog name\targ2\t"quoted\targ" ""'),
    (0, b'"setup.exe" /temp C:\\a /32 /temp C:\\b /silent "'),
    (1, b"setup.exe \x82\x22 \x81\" x \x83"),
    (1, b'"C:\\\x83\x5cdl\\setup.exe" /S "\x88\x9f\x20x"'),
    (2, b'"C:\\Downloads\\setup.exe" /silent /temp C:\\Other'),
    (4, b"\\\\server\\share\\setup.exe /s"),
    (8, b"setup.exe /32"),
    (3, b'x "" "" y "a""b"'),
]


def cmdline_corpus(out):
    folder = os.path.join(out, "corpus-cmdline")
    for flags, line in COMMAND_LINES:
        name = hashlib.sha1(bytes([flags]) + line).hexdigest()[:12]
        write(folder, "seed-" + name, bytes([flags]) + line)


def resources_seed(stubpack, out, work, stub_path):
    # A package on the stub as built, with its resources written afresh: a
    # version block of the author's, a manifest description and two icons.
    small, _ = installers()
    i32, icon = os.path.join(work, "r32.bin"), os.path.join(work, "two.ico")
    for path, data in ((i32, small), (icon, ico_file([bitmap(16, 8), bitmap(32, 32)]))):
        with open(path, "wb") as f:
            f.write(data)
    target = os.path.join(work, "resources.exe")
    run(stubpack, ["--stub", stub_path, "--installer32", i32, "--dict", "4096", "--icon", icon,
                   "--file-version", "2.4.1", "--product-name", "Fuzz \u00e9dition",
                   "--manifest-description", "Fuzz & seed", "-o", target])
    with open(target, "rb") as f:
        write(os.path.join(out, "corpus-describe"), "good-resources", f.read())


# --- stubs and icons that once made stubpack read or write out of bounds,
# or multiply its memory; each is refused now, in one line.

def resource_pe(tree, rsrc_raw=None):
    # A 32-bit GUI program of three sections laid out as the stub is: .text,
    # .rsrc holding tree at RVA 0x2000, .reloc last. rsrc_raw: the resource
    # section's raw size, when larger than the tree.
    def align(n, to):
        return (n + to - 1) // to * to
    rsrc_raw = align(max(rsrc_raw or 0, len(tree)), 0x200)
    reloc_rva = 0x2000 + align(rsrc_raw, 0x1000)
    b = bytearray(fake_stub()) + bytes(0x400)  # headers to 0x400, then .text
    struct.pack_into("<H", b, 262, 3)                           # sections
    struct.pack_into("<I", b, 280 + 56, reloc_rva + 0x1000)      # SizeOfImage
    struct.pack_into("<I", b, 280 + 60, 0x400)                   # SizeOfHeaders
    struct.pack_into("<II", b, 280 + 96 + 16, 0x2000, len(tree))  # resources
    struct.pack_into("<II", b, 280 + 96 + 40, reloc_rva, 12)      # relocations
    for i, (name, rva, size, raw, raw_size) in enumerate([
            (b".text", 0x1000, 0x200, 0x400, 0x200),
            (b".rsrc", 0x2000, len(tree), 0x600, rsrc_raw),
            (b".reloc", reloc_rva, 12, 0x600 + rsrc_raw, 0x200)]):
        struct.pack_into("<8sIIII", b, 504 + 40 * i, name, size, rva, raw_size, raw)
    b[0x400] = 0xC3
    b += tree + bytes(rsrc_raw - len(tree))
    b += struct.pack("<IIHH", 0x1000, 12, 0x3010, 0x3020) + bytes(0x200 - 12)
    return bytes(b)


def repeating_tree(n, items, size, name_units=0):
    # n types of n names of items languages, every entry of a level naming
    # the same directory below and every language the same data entry, of
    # size bytes from the section's start (the tree itself). With name_units,
    # every type and name is keyed by one name of that many units.
    names, languages = 16 + 8 * n, 32 + 16 * n
    entry = languages + 16 + 8 * items
    name_at = entry + 16
    tree = bytearray(name_at + (2 + 2 * name_units if name_units else 0))

    def directory(at, count, target, named):
        struct.pack_into("<HH", tree, at + 12, count if named else 0, 0 if named else count)
        for i in range(count):
            key = 0x80000000 | name_at if named else i + 1
            struct.pack_into("<II", tree, at + 16 + 8 * i, key, target)
    directory(0, n, 0x80000000 | names, name_units)
    directory(names, n, 0x80000000 | languages, name_units)
    directory(languages, items, entry, False)
    struct.pack_into("<II", tree, entry, 0x2000, size)
    if name_units:
        struct.pack_into("<H", tree, name_at, name_units)
        tree[name_at + 2:] = (b"N\0" * name_units)
    return bytes(tree)


def multiplying_stubs():
    # 4,096 items holding one 60 KB block (240 MB of copies from a 62 KB
    # file), and the same with every key one name of 28,000 units (1 GB).
    tree = repeating_tree(16, 16, 60 * 1024, 28000)
    return [("multiplying-data", resource_pe(repeating_tree(16, 16, 60 * 1024), 60 * 1024)),
            ("multiplying-names", resource_pe(tree, 60 * 1024))]


def sections_out_of_bounds(stub):
    # The stub as built with its resource section moved inside the headers,
    # or to 4 GiB - 512 (its 32-bit end wrapping to a small number); the
    # section before it is widened to map the resources' addresses to their
    # bytes, so that the tree still reads.
    b = bytes(stub)
    pe = struct.unpack_from("<I", b, 0x3C)[0]
    count = struct.unpack_from("<H", b, pe + 6)[0]
    table = pe + 24 + struct.unpack_from("<H", b, pe + 20)[0]
    headers = [table + 40 * i for i in range(count)]
    rsrc = next((h for h in headers if b[h:h + 5] == b".rsrc"), None)
    if rsrc is None or rsrc == headers[0]:
        return []
    before = rsrc - 40
    rva, raw = struct.unpack_from("<I", b, rsrc + 12)[0], struct.unpack_from("<I", b, rsrc + 20)[0]
    before_raw = struct.unpack_from("<I", b, before + 20)[0]
    if before_raw == 0 or before_raw > raw:
        return []
    widened = bytearray(b)
    struct.pack_into("<II", widened, before + 12, rva - (raw - before_raw),
                     raw - before_raw + struct.unpack_from("<I", b, rsrc + 16)[0])
    seeds = []
    for name, pointer in (("resources-in-headers", 0x40), ("resources-past-4gib", 0xFFFFFE00)):
        moved = bytearray(widened)
        struct.pack_into("<I", moved, rsrc + 20, pointer)
        seeds.append((name, bytes(moved)))
    return seeds


def overlapping_icon(room):
    # Entries that all name one image: each would become a resource of its
    # own copy, some 16 MB from a 33 KB file.
    count = 1000
    image = bytearray(bitmap(32, 32)[:40] + bytes(room - 6 - 16 * count - 40))
    struct.pack_into("<i", image, 8, 64)
    head = struct.pack("<HHH", 0, 1, count)
    entry = struct.pack("<BBBBHHII", 32, 32, 0, 0, 1, 32, len(image), 6 + 16 * count)
    return head + entry * count + bytes(image)


def bounds_seeds(out, stub_path):
    describe = os.path.join(out, "corpus-describe")
    build = os.path.join(out, "corpus-build")

    def piece(b):
        return struct.pack("<H", len(b)) + b
    for name, stub in multiplying_stubs():
        write(describe, name, stub)
        write(build, name, b"\0" + piece(stub))
    if stub_path and os.path.isfile(stub_path):
        with open(stub_path, "rb") as f:
            real = f.read()
        for name, stub in sections_out_of_bounds(real):
            write(build, name, b"\0" + piece(stub))
        room = 65536 - 3 - len(real)
        if room > 6 + 16 * 1000 + 1000:
            write(build, "icon-overlapping", b"\0" + piece(real) + overlapping_icon(room))


def build_corpus(out, stub_path):
    """Seeds of fuzz_build: flags, a 16-bit length and a stub, with flag 1 an
    installer, with flag 4 a message file (each after its length), then an
    icon."""
    folder = os.path.join(out, "corpus-build")
    stubs = [fake_stub(), tiny_pe()]
    if stub_path and os.path.isfile(stub_path):
        with open(stub_path, "rb") as f:
            stubs.append(f.read())
    icon = ico_file([bitmap(16, 8), bitmap(32, 32)])

    def piece(b):
        return struct.pack("<H", len(b)) + b

    def program(machine):
        return as_program(bytes(0x58), machine)

    for i, stub in enumerate(stubs):
        for j, tail in enumerate((b"", icon)):
            write(folder, "seed-%d-%d" % (i, j), b"\0" + piece(stub) + tail)
    stub = stubs[-1]
    extras = [
        ("x86", 1, piece(program(0x14C))),
        ("x64-in-64", 3, piece(program(0x8664))),
        ("x64-in-32", 1, piece(program(0x8664))),
        ("utf8-message", 4, piece("Windows %USER% n\u2019est pas pris en charge.\n".encode())),
        ("utf16-message", 5, piece(program(0x14C)) + piece("\ufeffЭта Windows: %USER%".encode("utf-16-le"))),
    ]
    for name, flags, rest in extras:
        write(folder, "seed-" + name, bytes([flags]) + piece(stub) + rest)


def bitmap(side, bits):
    # A bitmap icon image: header, palette, colour rows, mask rows.
    row, mask_row = (side * bits + 31) // 32 * 4, (side + 31) // 32 * 4
    colours = 1 << bits if bits <= 8 else 0
    return (struct.pack("<IiiHHIIiiII", 40, side, 2 * side, 1, bits, 0, 0, 0, 0, colours, 0)
            + bytes(4 * colours) + bytes(range(256)) * ((row + mask_row) * side // 256 + 1))[
        :40 + 4 * colours + (row + mask_row) * side]


def ico_file(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    at = 6 + 16 * len(images)
    for image in images:
        side, bits = struct.unpack_from("<i", image, 4)[0], struct.unpack_from("<H", image, 14)[0]
        out += struct.pack("<BBBBHHII", side, side, 0, 0, 1, bits, len(image), at)
        at += len(image)
    return out + b"".join(images)


def main():
    stubpack, out = sys.argv[1], sys.argv[2]
    stub_path = sys.argv[3] if len(sys.argv) > 3 else None
    corpora = ("corpus-package", "corpus-cmdline", "corpus-lzma", "corpus-describe", "corpus-build")
    for name in corpora:
        shutil.rmtree(os.path.join(out, name), ignore_errors=True)
    with tempfile.TemporaryDirectory() as work:
        package_corpus(stubpack, out, work)
        bigger_lzma(stubpack, out, work)
        describe_corpus(stubpack, out, work)
        if stub_path and os.path.isfile(stub_path):
            resources_seed(stubpack, out, work, stub_path)
    cmdline_corpus(out)
    build_corpus(out, stub_path)
    bounds_seeds(out, stub_path)
    for name in corpora:
        files = os.listdir(os.path.join(out, name))
        total = sum(os.path.getsize(os.path.join(out, name, f)) for f in files)
        print("%s: %d seeds, %d bytes" % (name, len(files), total))


if __name__ == "__main__":
    main()
