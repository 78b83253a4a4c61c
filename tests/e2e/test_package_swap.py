#!/usr/bin/env python3
"""Attacks of another process of the same user around the temporary copy.

It renames the running package and puts another package, whole and with a
valid CRC, at its name before the stub opens its own file: the other
package's installer must never start. tools/swapstart.c wins that race every
time: it starts the package suspended, moves its file away, copies the other
package to its name and lets it run.

It plants a version.dll in the temporary folder, where the copy used to lie:
the installer, which loads version.dll by its name (the probe with
PROBE_LOAD), must take the system's."""

import unittest

from harness.boxes import DAMAGED_PACKAGE
from harness.build import build_tool, built_exe
from harness.cases import SharedPrefixTestCase
from harness.host import shared
from harness.prefixes import DOWNLOADS
from harness.records import own_folder_of, read_lines, read_probe

STUB = DOWNLOADS + "\\setup.exe"
STARTER = "C:\\launcher\\exitcode.exe"


def setUpModule():
    shared().prepare(["win32"])


class PackageSwap(SharedPrefixTestCase):

    def test_another_package_put_at_the_name_is_never_started(self):
        probe = built_exe("probe.exe", "PROBE_EXE")
        # Another package of the same installer: what would start is the
        # attacker's package, whatever its installer.
        other = self.package("swap-other", "--elevation", "2", installer32=probe)
        for number, options in enumerate(([], ["--detached"])):
            with self.subTest(options=options):
                genuine = self.package("swap-genuine", *options, installer32=probe)
                prefix = self.prefix(folders=(DOWNLOADS, "C:\\launcher"))
                prefix.set_windows_version("win10")
                prefix.place(genuine, STUB)
                prefix.place(other, DOWNLOADS + "\\other.exe")
                prefix.place(build_tool("exitcode"), STARTER)
                noted = prefix.probe_record("swap")
                record = prefix.probe_record("swap-probe")
                result = prefix.run(STARTER, [prefix.to_windows(noted), "--swap",
                                              f"{DOWNLOADS}\\moved{number}.exe", DOWNLOADS + "\\other.exe",
                                              "--", STUB],
                                    cwd="C:\\", env=prefix.probe_env(record), timeout=60)
                lines = noted.read_text().splitlines()
                self.assertIn("swapped=1", lines, "the starter could not swap the files")
                self.assertBoxes(result, [(STUB, DAMAGED_PACKAGE)])
                # ERROR_INVALID_IMAGE_HASH: the file opened is not the image.
                self.assertIn("exit=577", lines)
                self.assertEqual(read_probe(record), [], "an installer was started")


class PlantedDll(SharedPrefixTestCase):

    def test_a_dll_planted_in_the_temp_folder_is_not_loaded(self):
        probe = built_exe("probe.exe", "PROBE_EXE")
        double = built_exe("Stub32-admin-double.exe", "STUB32_ADMIN_DOUBLE_EXE")
        ways = [
            # (way, package, arguments, administrator answer)
            ("CreateProcessA", self.package("dll-plain", installer32=probe), [], "1"),
            ("shell, runas", self.package("dll-runas", "--test-build-stub", "--elevation", "1",
                                          stub=double, installer32=probe), ["/s"], "0"),
        ]
        prefix = self.prefix()
        prefix.set_windows_version("win10")
        # A load by name beside the planted copy takes it: plant_dll shows so.
        mark, settings = prefix.plant_dll("version.dll", prefix.temp_windows.rstrip("\\"))
        for way, package, args, administrator in ways:
            with self.subTest(way=way):
                prefix.place(package, STUB)
                record = prefix.probe_record("dll-" + way.split(",")[0])
                result = prefix.run(STUB, args, cwd="C:\\",
                                    env=prefix.probe_env(record, PROBE_LOAD="version.dll",
                                                         STUB_TEST_ADMINISTRATOR=administrator,
                                                         **settings))
                self.assertBoxes(result, [])
                records = read_probe(record)
                self.assertEqual(len(records), 1, records)
                self.assertIsNotNone(own_folder_of(records[0]["module_path"]))
                self.assertEqual(read_lines(mark), [], f"{way}: the planted DLL was loaded")


if __name__ == "__main__":
    unittest.main()
