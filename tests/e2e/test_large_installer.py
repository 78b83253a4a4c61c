#!/usr/bin/env python3
"""Installers held whole in memory: a large one in the 64-bit prefix lands
above 2 GiB, where only a large-address aware program gets memory, and its
copy is still the installer byte for byte; a package whose sizes ask for
more memory than there is ends abnormally, with no box and nothing left.

The large installer is the probe followed by zeros, so that it packs to
almost nothing and only the unpacked installer counts. Under Wine the free
space below 2 GiB lies in pieces of less than 1,100 MiB (between the exe's
heap, Wine's own reservations and the DLLs), so a block of 1,100 MiB can
only be had above it. The larger cases (1.5 GiB, and incompressible
installers) are measured by bench/scale (scripts/bench.sh --scale)."""

import re
import unittest
import zlib

from harness.build import built_exe
from harness.cases import SharedPrefixTestCase
from harness.host import shared
from harness.prefixes import DOWNLOADS
from harness.records import read_probe

STUB = DOWNLOADS + "\\setup.exe"
MIB = 1 << 20
# Not a whole number of the stream's 128 KiB steps, as real installers are.
LARGE = 1100 * MIB + 17 * 1024
STATUS_NO_MEMORY_LOW_BYTE = 0x17  # 0xC0000017; wine passes on the low 8 bits

VIEW = re.compile(r"View: (0x[0-9a-f]+) - (0x[0-9a-f]+) \(valloc\)")


def setUpModule():
    shared().prepare(["win32", "win64"])


def blocks(stderr, at_least):
    """The address ranges of the reservations of at_least bytes that
    WINEDEBUG=+virtual showed, as (first, last) pairs."""
    found = set()
    for line in stderr.splitlines():
        m = VIEW.search(line)
        if m:
            first, last = int(m.group(1), 16), int(m.group(2), 16)
            if last - first + 1 >= at_least:
                found.add((first, last))
    return sorted(found)


class LargeInstaller(SharedPrefixTestCase):

    PREFIX_KINDS = ("win32", "win64")

    def test_a_large_installer_lies_above_2_gib_and_is_copied_byte_for_byte(self):
        installer = self._packages / "large-installer.exe"
        probe = built_exe("probe.exe", "PROBE_EXE").read_bytes()
        crc = zlib.crc32(probe)
        with open(installer, "wb") as f:
            f.write(probe)
            zeros = bytes(MIB)
            left = LARGE - len(probe)
            while left:
                piece = zeros[:min(left, MIB)]
                f.write(piece)
                crc = zlib.crc32(piece, crc)
                left -= len(piece)
        self.addCleanup(installer.unlink, missing_ok=True)
        # The fastest preset: zeros pack to almost nothing at any effort.
        package = self.package("large", "--preset", "0", installer32=installer)
        self.addCleanup(package.unlink, missing_ok=True)
        installer.unlink()

        prefix = self.prefix("win64")
        prefix.set_windows_version("win10")
        prefix.place(package, STUB)
        temp_before = prefix.temp_files()
        record = prefix.probe_record("large")
        result = prefix.run(STUB, env=prefix.probe_env(record), timeout=240, debug="+virtual")
        probe_ran = self.assertProbeRan(result, record)
        self.assertEqual(int(probe_ran["module_size"]), LARGE)
        self.assertEqual(probe_ran["module_crc32"], "%08x" % crc)
        self.assertEqual(prefix.temp_files(), temp_before)
        # The unpacked stream's one reservation, above 2 GiB.
        found = blocks(result.stderr, LARGE)
        self.assertTrue(found, "no reservation for the whole installer in the +virtual trace")
        self.assertTrue(all(first >= 0x80000000 for first, last in found),
                        [(hex(a), hex(b)) for a, b in found])

    def test_sizes_beyond_the_memory_end_abnormally_with_nothing_left(self):
        # Packed data of a small installer, with an unpacked size that asks
        # for nearly all of 2 GiB in one piece: no Windows has it for a
        # 32-bit program.
        probe = built_exe("probe.exe", "PROBE_EXE")
        package = self.package("too-large", "--set", "installer32.unpackedSize=2147000000",
                               installer32=probe)
        for kind in ("win32", "win64"):
            with self.subTest(kind=kind):
                prefix = self.prefix(kind)
                prefix.set_windows_version("win10")
                prefix.place(package, STUB)
                temp_before = prefix.temp_files()
                record = prefix.probe_record("too-large")
                result = prefix.run(STUB, env=prefix.probe_env(record))
                self.assertBoxes(result, [])
                self.assertEqual(result.exit_code, STATUS_NO_MEMORY_LOW_BYTE, result.describe())
                self.assertEqual(read_probe(record), [])
                self.assertEqual(prefix.temp_files(), temp_before)
                self.assertEqual(sorted(p.name for p in prefix.to_linux(DOWNLOADS).iterdir()),
                                 ["setup.exe"])


if __name__ == "__main__":
    unittest.main()
