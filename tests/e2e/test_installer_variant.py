#!/usr/bin/env python3
"""Stub32.exe choosing between a package's 32-bit and 64-bit installer by
what Wine's WOW64 answer says (a 32-bit prefix: no; a 64-bit prefix: yes),
or refusing with the package's bitness message.

The probe is a 32-bit program, but nothing in the stub looks inside an
installer: packed as the "64-bit installer" it runs in a 64-bit prefix all
the same. Where a package holds both, each is the probe with a marker of
its own appended, and the case reads the marker from the temporary copy
while the probe, asked to show a box, is still running."""

import unittest

from harness.build import built_exe, marked_copy
from harness.cases import SharedPrefixTestCase
from harness.host import shared
from harness.prefixes import DOWNLOADS
from harness.records import read_probe

# A bitness message is shown as stored: no name is put in for %USER%.
BITNESS_MESSAGE = "This setup needs another processor type than this %USER% computer has."
WINDOWS_MESSAGE = "Not on %USER%."

MARKERS = {"32": b"\0variant:32-bit installer", "64": b"\0variant:64-bit installer"}


def setUpModule():
    shared().prepare()


class InstallerVariant(SharedPrefixTestCase):

    PREFIX_KINDS = ("win32", "win64")

    def variant_package(self, installers, *options):
        """A package with the probe as its "32" or "64" installer, or with
        "both", each a marked copy of the probe."""
        probe = built_exe("probe.exe", "PROBE_EXE")
        if installers == "both":
            packed = {f"installer{bits}": marked_copy(
                          probe, marker, self._packages / f"probe{bits}.exe")
                      for bits, marker in MARKERS.items()}
        else:
            packed = {f"installer{installers}": probe}
        # The probe is a 32-bit program, which Wine starts from the 64-bit slot
        # as well: stubpack takes it there only when told to.
        return self.package("variant", "--bitness-message", BITNESS_MESSAGE,
                            "--windows-message", WINDOWS_MESSAGE, "--unchecked-installers", *options,
                            **packed)

    def run_package(self, kind, package, args=(), version=None, show=False):
        prefix = self.prefix(kind)
        # The template's version (Windows 7) unless a case asks for another.
        prefix.set_windows_version(version or "win7")
        exe = prefix.place(package, DOWNLOADS + "\\setup.exe")
        record = prefix.probe_record("variant")
        copies = []

        def on_box(box):
            # The probe's own box: it is still running, so its copy is there.
            records = read_probe(record)
            if records:
                copies.append(prefix.to_linux(records[-1]["module_path"]).read_bytes())
        env = prefix.probe_env(record, **({"PROBE_SHOW": "1"} if show else {}))
        result = prefix.run(exe, args, env=env, on_box=on_box if show else None)
        return exe, result, record, copies

    def test_only_a_64_bit_installer(self):
        package = self.variant_package("64")
        with self.subTest(windows="64-bit"):
            _, result, record, _ = self.run_package("win64", package)
            self.assertProbeRan(result, record)
        with self.subTest(windows="32-bit"):
            exe, result, record, _ = self.run_package("win32", package)
            self.assertBoxes(result, [(exe, BITNESS_MESSAGE)])
            self.assertEqual(result.exit_code, 216)  # ERROR_EXE_MACHINE_TYPE_MISMATCH
            self.assertEqual(read_probe(record), [])
        with self.subTest(windows="32-bit", also_refused="Windows XP"):
            # The variant is chosen before the version is looked at.
            package_without_xp = self.variant_package(
                "64", "--windows", "win2000,vista,win7,win8,win81,win10,later")
            exe, result, _, _ = self.run_package("win32", package_without_xp, version="winxp")
            self.assertBoxes(result, [(exe, BITNESS_MESSAGE)])
            exe, result, _, _ = self.run_package("win64", package_without_xp, version="winxp")
            self.assertBoxes(result, [(exe, "Not on Windows XP.")])

    def test_32_bit_installer_that_must_not_run_on_64_bit_windows(self):
        package = self.variant_package("32", "--no64-allowed")
        _, result, record, _ = self.run_package("win32", package)
        self.assertProbeRan(result, record)
        for args in ([], ["/32"]):
            with self.subTest(args=args):
                exe, result, record, _ = self.run_package("win64", package, args)
                self.assertBoxes(result, [(exe, BITNESS_MESSAGE)])
                self.assertEqual(read_probe(record), [])

    def test_package_with_both_installers(self):
        package = self.variant_package("both")
        rows = [
            # (prefix, arguments, installer started)
            ("win64", [], "64"),
            ("win64", ["/32"], "32"),
            # "/32" must be a whole argument.
            ("win64", ["/32x"], "64"),
            ("win32", [], "32"),
        ]
        for kind, args, bits in rows:
            with self.subTest(kind=kind, args=args):
                _, result, record, copies = self.run_package(kind, package, args, show=True)
                self.assertEqual([b.caption for b in result.boxes], ["Sample installer"],
                                 result.describe())
                self.assertEqual(result.exit_code, 0)
                self.assertEqual(len(copies), 1)
                self.assertTrue(copies[0].endswith(MARKERS[bits]), copies[0][-40:])
                self.assertEqual(len(read_probe(record)), 1)


if __name__ == "__main__":
    unittest.main()
