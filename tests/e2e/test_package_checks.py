#!/usr/bin/env python3
"""Stub32.exe refusing incomplete and damaged package files before it
unpacks anything, and letting a whole one through to its installer.

The packages come from stubpack around the probe installer; each defect
is made on a package that is otherwise whole, so that the box shown can
only come from that defect."""

import unittest

from harness.boxes import DAMAGED_PACKAGE, TRUNCATED_PACKAGE
from harness.build import built_exe, describe_package
from harness.cases import SharedPrefixTestCase
from harness.host import shared
from harness.prefixes import DOWNLOADS
from harness.records import read_probe, without_own_folder

HEADER_SIZE = 70
EXPECTED_CRC_AT = 128 + 8     # the locator's expectedCrc field


def setUpModule():
    shared().prepare(["win32"])


class PackageChecks(SharedPrefixTestCase):

    def good(self):
        probe = built_exe("probe.exe", "PROBE_EXE")
        path = self.package("good", installer32=probe)
        return path, describe_package(path)

    def assertRefused(self, package, text):
        """The run shows exactly one box with text, captioned with the
        package's path, exits with the code of its check (ERROR_CRC 23 for a
        damaged package, ERROR_HANDLE_EOF 38 for a cut one), and nothing
        reaches the disk."""
        prefix = self.prefix()
        exe = prefix.place(package, DOWNLOADS + "\\setup.exe")
        record = prefix.probe_record("refused")
        temp_before = prefix.temp_files()
        result = prefix.run(exe, env=prefix.probe_env(record))
        self.assertBoxes(result, [(exe, text)])
        self.assertEqual(result.exit_code, {DAMAGED_PACKAGE: 23, TRUNCATED_PACKAGE: 38}[text])
        self.assertEqual(prefix.temp_files(), temp_before)
        self.assertEqual(prefix.listing(DOWNLOADS), ["setup.exe"])
        self.assertEqual(read_probe(record), [])

    def test_whole_package_passes_to_its_installer(self):
        package, fields = self.good()
        # The defaults that the defects below rely on: the CRC block runs
        # from the header to the end of the file, and the file is exactly
        # as long as the locator asks.
        self.assertEqual(fields["headerOffset"] + fields["crcLength"], fields["fileLength"])
        self.assertEqual(fields["expectedFileSize"], fields["fileLength"])
        probe = built_exe("probe.exe", "PROBE_EXE")
        forms = [
            ("as stubpack makes it", package),
            # The decoder stops at the installer's size: a marker after the
            # last byte and bytes after the packed data play no part.
            ("with an end marker", self.package("marker", "--end-marker", installer32=probe)),
            ("with bytes after the packed data",
             self.package("garbage", "--append-garbage", 100, installer32=probe)),
            ("with both", self.package("both", "--end-marker", "--append-garbage", 7,
                                       installer32=probe)),
        ]
        for what, path in forms:
            with self.subTest(package=what):
                prefix = self.prefix()
                exe = prefix.place(path, DOWNLOADS + "\\setup.exe")
                record = prefix.probe_record("whole")
                result = prefix.run(exe, env=prefix.probe_env(record))
                self.assertProbeRan(result, record)
                copy = prefix.temp_windows.rstrip("\\") + "\\setup.exe"
                self.assertEqual(without_own_folder(read_probe(record)[0]["module_path"]),
                                 copy)

    def test_file_cut_inside_the_crc_block_is_a_truncated_package(self):
        probe = built_exe("probe.exe", "PROBE_EXE")
        _, f = self.good()
        header = f["headerOffset"]
        data = f["installer32.dataOffset"]
        cases = [
            # (what is cut, stubpack options)
            ("the last byte", ["--truncate", "-1"]),
            ("inside the header", ["--truncate", header + 10]),
            ("right after the header", ["--truncate", header + HEADER_SIZE]),
            ("halfway through the packed installer",
             ["--truncate", data + f["installer32.packedSize"] // 2]),
            # The length test comes first: these bytes would also fail the CRC.
            ("the message texts", ["--truncate", f["bitnessMessage.textOffset"] + 1]),
            # Detached mode measures the file against detachedSize instead.
            ("the last byte, detached", ["--detached", "--truncate", "-1"]),
        ]
        for what, options in cases:
            with self.subTest(cut=what):
                self.assertRefused(self.package("cut", *options, installer32=probe),
                                   TRUNCATED_PACKAGE)

    def test_one_flipped_bit_is_a_damaged_package(self):
        probe = built_exe("probe.exe", "PROBE_EXE")
        _, f = self.good()
        header = f["headerOffset"]
        cases = [
            # (where, OFFSET:BIT)
            ("LZMA properties, first header byte", f"{header}:0"),
            # A change the later stages would accept: only the CRC sees it.
            ("supportedWindows", f"{header + 5}:0"),
            ("the installer's packedSize", f"{header + 22}:3"),
            ("middle of the packed installer",
             f"{f['installer32.dataOffset'] + f['installer32.packedSize'] // 2}:7"),
            ("last byte of the file, in a message", f"{f['fileLength'] - 1}:1"),
            ("the stored CRC itself", f"{EXPECTED_CRC_AT}:4"),
        ]
        for where, flip in cases:
            with self.subTest(flipped=where):
                self.assertRefused(self.package("flipped", "--flip-bit", flip, installer32=probe),
                                   DAMAGED_PACKAGE)


if __name__ == "__main__":
    unittest.main()
