#!/usr/bin/env python3
"""The shell way of the launch under Wine, with the stub's test build
(Stub32-admin-double.exe): its administrator answer comes from a test
double in the Win32 layer, set by STUB_TEST_ADMINISTRATOR, since Wine's user
is always an administrator. Everything else is the product's code, so the
installer goes through the real ShellExecuteExA: with the verb and the
parameters of the launch decision, no current folder, waited for, and its
copy deleted. Wine's +exec trace shows the verb."""

import unittest

from harness.build import built_exe
from harness.cases import SharedPrefixTestCase
from harness.host import shared
from harness.prefixes import DOWNLOADS
from harness.records import OWN_FOLDER, read_lines, read_probe, without_own_folder
from harness.winelog import shell_verbs

STUB = DOWNLOADS + "\\setup.exe"


def setUpModule():
    shared().prepare(["win32"])


class ShellWay(SharedPrefixTestCase):

    def double_exe(self):
        return built_exe("Stub32-admin-double.exe", "STUB32_ADMIN_DOUBLE_EXE")

    def run_double(self, version, args, elevation, administrator, prefix=None, **settings):
        prefix = prefix or self.prefix(folders=(DOWNLOADS,))
        prefix.set_windows_version(version)
        package = self.package("shell", "--elevation", elevation, "--test-build-stub", stub=self.double_exe(),
                               installer32=built_exe("probe.exe", "PROBE_EXE"))
        prefix.place(package, STUB)
        record = prefix.probe_record("shell")
        temp_before = prefix.temp_files()
        env = prefix.probe_env(record, STUB_TEST_ADMINISTRATOR="1" if administrator else "0",
                               **settings)
        result = prefix.run(STUB, args, cwd="C:\\", env=env, debug="+exec")
        self.assertProbeRan(result, record)
        [probe] = read_probe(record)
        # Waited for (the probe ended before the stub) and its copy deleted.
        self.assertEqual(prefix.temp_files(), temp_before)
        return prefix, probe, shell_verbs(result.stderr)

    def test_decision_rows_of_a_standard_user(self):
        rows = [
            # (Windows, arguments, elevationMode, verb, what follows the package path)
            ("win10", [], 0, "open", " /noadmin"),
            ("vista", [], 1, "open", " /noadmin"),
            ("win10", ["/s"], 2, "open", " /s /noadmin"),
            ("win10", ["/S"], 1, "runas", " /S"),
            ("vista", ["/SILENT"], 1, "runas", " /SILENT"),
            ("win10", ["/silent"], 0, "open", " /silent"),
            ("win10", ["/s"], 3, "open", " /s"),
        ]
        for version, args, elevation, verb, tail in rows:
            with self.subTest(version=version, args=args, elevation=elevation):
                prefix, probe, verbs = self.run_double(version, args, elevation, False)
                copy = prefix.temp_windows.rstrip("\\") + "\\setup.exe"
                self.assertRegex(probe["module_path"], OWN_FOLDER)
                self.assertEqual(without_own_folder(probe["module_path"]), copy)
                self.assertEqual(without_own_folder(probe["command_line"]),
                                 f'"{copy}" "{STUB}"{tail}')
                # No folder handed on: the probe stays where the stub started.
                self.assertEqual(probe["current_folder"], "C:\\")
                self.assertEqual(verbs[:1], [verb], verbs)

    def test_a_shell32_planted_beside_the_stub_is_not_loaded(self):
        # shell32 is loaded only on this way, at run time. On Vista the stub
        # leaves the DLL search as it is, so only the full path keeps the
        # planted copy out.
        prefix = self.prefix(folders=(DOWNLOADS,))
        mark, settings = prefix.plant_dll("shell32.dll", DOWNLOADS)
        _, probe, verbs = self.run_double("vista", [], 1, False, prefix=prefix, **settings)
        self.assertEqual(verbs[:1], ["open"], verbs)
        self.assertEqual(read_lines(mark), [], "the planted shell32.dll was loaded")

    def test_an_administrator_takes_the_create_process_way(self):
        prefix, probe, verbs = self.run_double("win10", ["/s"], 1, True)
        copy = prefix.temp_windows.rstrip("\\") + "\\setup.exe"
        self.assertEqual(without_own_folder(probe["command_line"]), f'"{copy}" "{STUB}" /s')
        self.assertEqual(probe["current_folder"], DOWNLOADS)
        self.assertEqual(verbs, [])


if __name__ == "__main__":
    unittest.main()
