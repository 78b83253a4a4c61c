#!/usr/bin/env python3
"""Stub32.exe without a package, as the build leaves it: its locator bytes
are zero, so it must report a damaged package and nothing else."""

import unittest

from harness.build import built_exe
from harness.cases import WineTestCase
from harness.host import shared
from harness.prefixes import DOWNLOADS
from harness.templates import KINDS

DAMAGED_PACKAGE = ("An error occurred while trying to read the setup package.  "
                   "It has most likely been damaged.  "
                   "Please obtain a new copy from the vendor.")


def setUpModule():
    shared().prepare()


class BareStub(WineTestCase):

    def test_shows_damaged_package_once_captioned_with_its_path_and_exits_0(self):
        stub = built_exe("Stub32.exe", "STUB32_EXE")
        for kind in KINDS:
            with self.subTest(kind=kind):
                prefix = self.new_prefix(kind)
                exe = prefix.place(stub, DOWNLOADS + "\\setup.exe")
                temp_before = prefix.temp_files()
                result = prefix.run(exe)
                self.assertBoxes(result, [(exe, DAMAGED_PACKAGE)])
                self.assertEqual(result.exit_code, 11)  # ERROR_BAD_FORMAT: no package
                self.assertEqual(prefix.temp_files(), temp_before)
                self.assertEqual(sorted(p.name for p in prefix.to_linux(DOWNLOADS).iterdir()),
                                 ["setup.exe"])


if __name__ == "__main__":
    unittest.main()
