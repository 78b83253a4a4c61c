#!/usr/bin/env python3
"""The post-link layout step on made-up PE files: what it must produce from
GNU ld's layout, and every file it must refuse, loudly and without touching it.

Usage: test_pelayout.py PATH/TO/pelayout [unittest options]
"""

import os
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peimage  # noqa: E402

PELAYOUT = None  # set by main()
DOS_STUB = bytes(range(0x40, 0x80))  # stands for ld's 64-byte DOS program


def make_pe(lfanew=0x80, sections=6, size_of_headers=0x400, first_raw=None, magic=0x10B,
            directories=None, after_table=b"", checksum=0x1234ABCD):
    """A PE32 file laid out as GNU ld writes it, section data in 0x200 blocks."""
    first_raw = size_of_headers if first_raw is None else first_raw
    dirs = [(0, 0)] * 16
    for index, value in (directories or {}).items():
        dirs[index] = value
    optional = struct.pack("<HBBIIIIIIIIIHHHHHHIIIIHHIIIIII", magic, 2, 40, 0x200 * sections, 0,
                           0, 0x1000, 0x1000, 0x2000, 0x400000, 0x1000, 0x200, 4, 0, 0, 0, 4,
                           0, 0, 0x1000 * (sections + 1), size_of_headers, checksum, 2, 0x140,
                           0x200000, 0x1000, 0x100000, 0x1000, 0, 16)
    optional += b"".join(struct.pack("<II", *d) for d in dirs)
    assert len(optional) == 224
    coff = struct.pack("<HHIIIHH", 0x14C, sections, 0, 0, 0, len(optional), 0x30E)
    table = b""
    for i in range(sections):
        table += struct.pack("<8sIIIIIIHHI", b".s%d" % i, 0x200, 0x1000 * (i + 1), 0x200,
                             first_raw + 0x200 * i, 0, 0, 0, 0, 0x40000040)
    headers = b"PE\0\0" + coff + optional + table + after_table
    dos = bytearray(0x40)
    dos[0:2] = b"MZ"
    struct.pack_into("<I", dos, 0x3C, lfanew)
    data = bytearray(bytes(dos) + DOS_STUB)
    data += bytes(max(0, lfanew - len(data)))
    data = data[:lfanew] + headers
    data += bytes(first_raw - len(data)) if len(data) < first_raw else b""
    data = data[:first_raw]
    for i in range(sections):
        data += bytes([0xA0 + i]) * 0x200
    return bytes(data)


def run(data):
    """Runs the step on a copy of data; returns (exit code, stderr, new bytes)."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "Stub32.exe")
        with open(path, "wb") as f:
            f.write(data)
        result = subprocess.run([PELAYOUT, path], capture_output=True, text=True)
        with open(path, "rb") as f:
            after = f.read()
        leftovers = sorted(set(os.listdir(folder)) - {"Stub32.exe"})
        if leftovers:
            raise AssertionError("left behind: %s" % leftovers)
        return result.returncode, result.stderr, after


class LaysOut(unittest.TestCase):
    def test_moves_the_headers_of_ld_output_to_256(self):
        before = make_pe()
        code, err, after = run(before)
        self.assertEqual(code, 0, err)
        self.assertEqual(len(after), len(before))
        pe = peimage.PeImage(after)
        self.assertEqual(pe.e_lfanew, 256)
        self.assertEqual(after[0x40:0x80], DOS_STUB, "DOS stub kept")
        self.assertEqual(after[128:256], bytes(128), "locator area free")
        span = pe.headers_end - 256
        moved = bytearray(before[0x80:0x80 + span])
        struct.pack_into("<I", moved, 4 + 20 + 64, 0)
        self.assertEqual(after[256:256 + span], bytes(moved), "headers moved, checksum cleared")
        self.assertEqual(pe.checksum, 0)
        self.assertEqual(after[pe.headers_end:0x400], bytes(0x400 - pe.headers_end))
        self.assertEqual(after[0x400:], before[0x400:], "section data untouched")

    def test_headers_that_end_exactly_at_the_first_section_fit(self):
        # 256 + 24 + 224 + 40 * 13 = 1024
        code, err, after = run(make_pe(sections=13, size_of_headers=0x400))
        self.assertEqual(code, 0, err)
        self.assertEqual(peimage.PeImage(after).e_lfanew, 256)

    def test_own_output_is_accepted_again_unchanged(self):
        _, _, once = run(make_pe())
        code, err, twice = run(once)
        self.assertEqual(code, 0, err)
        self.assertEqual(twice, once)

    def test_headers_right_after_the_mz_header_move_too(self):
        code, err, after = run(make_pe(lfanew=0x40))
        self.assertEqual(code, 0, err)
        self.assertEqual(peimage.PeImage(after).e_lfanew, 256)
        self.assertEqual(after[0x40:256], bytes(256 - 0x40), "no stale header copy left")


class Refuses(unittest.TestCase):
    CASES = [
        # (what is wrong, file, words the message must contain)
        ("three sections in 0x200 bytes of headers, as ld writes them",
         make_pe(sections=3, size_of_headers=0x200), "no longer fit"),
        ("one section too many for SizeOfHeaders",
         make_pe(sections=14, size_of_headers=0x400, first_raw=0x600), "no longer fit"),
        ("first section's data starts inside the header area",
         make_pe(sections=2, size_of_headers=0x400, first_raw=0x200), "no longer fit"),
        ("a certificate directory (a signed file)",
         make_pe(directories={peimage.DIR_SECURITY: (0x3000, 0x100)}), "signed"),
        ("bound imports inside the header area",
         make_pe(directories={11: (0x2F0, 0x20)}), "header area"),
        ("data right after the section table",
         make_pe(after_table=b"\x01\x02\x03\x04"), "non-zero bytes"),
        ("a PE32+ image", make_pe(magic=0x20B), "not a PE32"),
        ("PE header past the locator area", make_pe(lfanew=0xC0), "PE header at"),
        ("no MZ signature", b"ZM" + make_pe()[2:], "not an MZ"),
        ("no PE signature", make_pe()[:0x80] + b"XX" + make_pe()[0x82:], "no PE signature"),
        ("cut inside the section table", make_pe()[:0x100], "ends inside"),
    ]

    def test_refuses_files_it_cannot_lay_out(self):
        for what, data, words in self.CASES:
            with self.subTest(what):
                code, err, after = run(data)
                self.assertNotEqual(code, 0)
                self.assertIn("pelayout:", err)
                self.assertIn(words, err)
                self.assertEqual(after, data, "file changed although refused")

    def test_missing_file(self):
        result = subprocess.run([PELAYOUT, "/nonexistent/Stub32.exe"], capture_output=True,
                                text=True)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("cannot open", result.stderr)


def main():
    global PELAYOUT
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    PELAYOUT = sys.argv.pop(1)
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
