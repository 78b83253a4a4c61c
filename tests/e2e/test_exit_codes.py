#!/usr/bin/env python3
"""The stub's exit code under Wine, read whole by a small launcher
(tools/exitcode.c: wine itself passes on only the low 8 bits): the probe
installer's own code on the CreateProcessA way (Stub32.exe, Wine's user being
an administrator) and on the shell way (the test build with its administrator
answer set to no); the codes of a damaged, a cut and a refused package after
their boxes; a run on a window station that nobody sees, which ends without
a box; and a package whose author keeps every run at 0."""

import unittest

from harness.boxes import DAMAGED_PACKAGE, TRUNCATED_PACKAGE
from harness.build import build_tool, built_exe
from harness.cases import SharedPrefixTestCase
from harness.host import shared
from harness.prefixes import DOWNLOADS
from harness.records import read_probe

STUB = DOWNLOADS + "\\setup.exe"
LAUNCHER = "C:\\launcher\\exitcode.exe"


def setUpModule():
    shared().prepare(["win32"])


class ExitCodes(SharedPrefixTestCase):

    def probe_package(self, *options):
        return self.package("codes", *options, installer32=built_exe("probe.exe", "PROBE_EXE"))

    def damaged(self, package, name):
        """A copy of package with one bit of its last byte (a message, inside
        the CRC block) flipped."""
        data = bytearray(package.read_bytes())
        data[-1] ^= 0x08
        path = package.with_name(name)
        path.write_bytes(bytes(data))
        return path

    def run_launched(self, package, exe=STUB, station=None, version="win10", **settings):
        """Runs package as exe through the launcher; returns the run's result
        (the launcher's), what the launcher recorded and the probe's records."""
        prefix = self.prefix(folders=(DOWNLOADS, "C:\\launcher"))
        prefix.set_windows_version(version)
        prefix.place(package, exe)
        prefix.place(build_tool("exitcode"), LAUNCHER)
        noted = prefix.probe_record("launcher")
        record = prefix.probe_record("codes")
        args = [prefix.to_windows(noted)]
        if station:
            args += ["--station", station]
        result = prefix.run(LAUNCHER, [*args, "--timeout", "20000", "--", exe],
                            cwd="C:\\", env=prefix.probe_env(record, **settings), timeout=60)
        lines = dict(line.split("=", 1) if "=" in line else (line, "")
                     for line in noted.read_text().splitlines()) if noted.exists() else {}
        return result, lines, read_probe(record)

    def test_the_installers_code_is_the_runs_on_both_ways(self):
        double = built_exe("Stub32-admin-double.exe", "STUB32_ADMIN_DOUBLE_EXE")
        ways = [
            ("CreateProcessA", self.probe_package(), {}),
            ("shell", self.package("codes-shell", "--test-build-stub", installer32=built_exe("probe.exe", "PROBE_EXE"),
                                   stub=double), {"STUB_TEST_ADMINISTRATOR": "0"}),
        ]
        for way, package, settings in ways:
            for code in (0, 1603, 3010, 2147943987):
                with self.subTest(way=way, code=code):
                    result, noted, records = self.run_launched(package, PROBE_EXIT=code, **settings)
                    self.assertBoxes(result, [])
                    self.assertEqual(len(records), 1, records)
                    self.assertEqual(records[0]["ended"], str(code))
                    self.assertEqual(records[0]["command_line"].endswith(" /noadmin"), way == "shell",
                                     records[0]["command_line"])
                    self.assertEqual(noted.get("exit"), str(code), noted)

    def test_failures_end_with_their_codes_after_the_box(self):
        good = self.probe_package()
        rows = [
            ("damaged", self.damaged(good, "damaged.exe"), "win10", DAMAGED_PACKAGE, 23),
            ("cut short", self.package("codes-cut", "--truncate", "-1",
                                       installer32=built_exe("probe.exe", "PROBE_EXE")),
             "win10", TRUNCATED_PACKAGE, 38),
            ("Windows refused", self.package("codes-refused", "--windows", "winxp",
                                             "--windows-message", "Not on %USER%.",
                                             installer32=built_exe("probe.exe", "PROBE_EXE")),
             "win7", "Not on Windows 7.", 1654),
        ]
        for what, package, version, text, code in rows:
            with self.subTest(what):
                result, noted, records = self.run_launched(package, version=version)
                self.assertBoxes(result, [(STUB, text)])
                self.assertEqual(records, [])
                self.assertEqual(noted.get("exit"), str(code), noted)

    def test_a_run_where_nobody_sees_a_box_ends_without_one(self):
        good = self.probe_package()
        damaged = self.damaged(good, "damaged-unseen.exe")
        result, noted, records = self.run_launched(damaged, station="unseen")
        self.assertEqual(noted.get("station_flags"), "0", "Wine made the station visible")
        self.assertNotIn("timeout", noted, "the run waited in a box nobody can see")
        self.assertBoxes(result, [])
        self.assertEqual(noted.get("exit"), "23", noted)
        self.assertEqual(records, [])
        # A good package there still starts its installer and passes its code on.
        result, noted, records = self.run_launched(good, station="unseen-good", PROBE_EXIT=3010)
        self.assertEqual(len(records), 1, records)
        self.assertEqual(noted.get("exit"), "3010", noted)

    def test_the_authors_flag_keeps_every_run_at_zero(self):
        flagged = self.probe_package("--exit-code-zero")
        rows = [
            ("a failed installation", flagged, [], {"PROBE_EXIT": 1603}),
            ("a damaged package", self.damaged(flagged, "damaged-flagged.exe"), [(STUB, DAMAGED_PACKAGE)], {}),
        ]
        for what, package, boxes, settings in rows:
            with self.subTest(what):
                result, noted, records = self.run_launched(package, **settings)
                self.assertBoxes(result, boxes)
                self.assertEqual(noted.get("exit"), "0", noted)


if __name__ == "__main__":
    unittest.main()
