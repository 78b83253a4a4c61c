#!/usr/bin/env python3
"""The contract suite of the Windows services on the real Win32 layer: the
same checks that the host build runs on the simulation, here in a console
program of ours under Wine, in both kinds of prefix."""

import unittest

from harness.build import built_exe
from harness.cases import WineTestCase
from harness.host import shared
from harness.prefixes import DOWNLOADS
from harness.templates import KINDS

CURRENT_VERSION = r"HKLM\Software\Microsoft\Windows NT\CurrentVersion"


def setUpModule():
    shared().prepare()


class Contract(WineTestCase):

    def test_win32_layer_keeps_the_contract(self):
        program = built_exe("contract.exe", "CONTRACT_EXE")
        for kind in KINDS:
            with self.subTest(kind=kind):
                prefix = self.new_prefix(kind)
                prefix.reg_add(CURRENT_VERSION, "StubContract", "0123456789")
                exe = prefix.place(program, DOWNLOADS + "\\contract.exe")
                args = ["--wow64"] if kind != "win32" else []
                result = prefix.run(exe, args, timeout=60)
                output = result.stdout.decode("latin-1") if isinstance(result.stdout, bytes) else result.stdout
                self.assertBoxes(result, [])
                failures = [line for line in output.splitlines() if line.startswith("FAIL")]
                self.assertEqual(failures, [], output)
                self.assertIn(" passed, 0 failed", output)
                self.assertEqual(result.exit_code, 0, output)


if __name__ == "__main__":
    unittest.main()
