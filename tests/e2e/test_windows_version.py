#!/usr/bin/env python3
"""The Windows version gate of Stub32.exe against the versions Wine
reports: each version refused by a package that leaves it out, with the
package's message naming it, and let through by one that allows it alone.

Wine 8.1 and 10 report 6.3 and 10.0 only to a program whose manifest
declares them (a program without reports 6.2), so the 8.1 and 10 rows
also prove the stub's manifest. All rows run in a 32-bit prefix: a 64-bit
one refuses the versions before XP."""

import unittest

from harness.build import built_exe
from harness.cases import SharedPrefixTestCase
from harness.host import shared
from harness.prefixes import DOWNLOADS
from harness.records import read_probe

# stubpack's names of the versions the gate tells apart.
ALL_VERSIONS = "win95 win98 winme nt4 win2000 winxp vista win7 win8 win81 win10 later".split()

# Both placeholders, the upper-case one twice; "%User%" is no placeholder.
MESSAGE = "Setup cannot continue on %USER%.  %USER% is not supported (%user%); %User% stays."

CURRENT_VERSION = "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion"
SERVICE_PACK = "HKLM\\System\\CurrentControlSet\\Control\\Windows"


def shown(name):
    return f"Setup cannot continue on {name}.  {name} is not supported ({name}); %User% stays."


def setUpModule():
    shared().prepare(["win32"])


class WindowsVersionGate(SharedPrefixTestCase):

    def windows_package(self, allowed, *options):
        probe = built_exe("probe.exe", "PROBE_EXE")
        # No Windows at all is a defect stubpack makes only when told to.
        windows = ["--windows", ",".join(allowed)] if allowed else ["--set", "supportedWindows=0"]
        return self.package("gate", *windows, "--windows-message", MESSAGE, *options, installer32=probe)

    def run_package(self, package, version, args=()):
        """Runs package as C:\\Downloads\\setup.exe on that Wine version (None:
        leave it as set); returns the exe's path, the result and the probe's
        records."""
        prefix = self.prefix()
        if version is not None:
            prefix.set_windows_version(version)
        exe = prefix.place(package, DOWNLOADS + "\\setup.exe")
        record = prefix.probe_record("gate")
        result = prefix.run(exe, args, env=prefix.probe_env(record))
        return exe, result, record

    def assertRefusedWith(self, package, version, name):
        exe, result, record = self.run_package(package, version)
        self.assertBoxes(result, [(exe, shown(name))])
        self.assertEqual(result.exit_code, 1654 & 0xFF)  # ERROR_INSTALL_REJECTED
        self.assertEqual(read_probe(record), [])

    def assertRuns(self, package, version):
        _, result, record = self.run_package(package, version)
        self.assertProbeRan(result, record)

    def test_each_version_is_named_when_left_out_and_runs_when_allowed(self):
        rows = [
            # (Wine's version, stubpack's name, name shown)
            ("win98", "win98", "Windows 98"),        # 4.10, platform 1
            ("nt40", "nt4", "Windows NT 4"),         # 4.0, platform 2
            ("win2k", "win2000", "Windows 2000"),    # 5.0: bit 4 clear, whatever the service pack
            ("winxp", "winxp", "Windows XP"),
            ("vista", "vista", "Windows Vista"),
            ("win7", "win7", "Windows 7"),
            ("win8", "win8", "Windows 8"),
            ("win81", "win81", "Windows 8.1"),
            ("win10", "win10", "Windows 10"),
        ]
        for version, bit, name in rows:
            with self.subTest(version=version, allowed=False):
                others = [v for v in ALL_VERSIONS if v != bit]
                self.assertRefusedWith(self.windows_package(others), version, name)
            with self.subTest(version=version, allowed=True):
                self.assertRuns(self.windows_package([bit]), version)

    def test_windows_xp_message_shows_the_name_for_every_placeholder(self):
        exe, result, _ = self.run_package(self.windows_package(["win2000", "vista"]), "winxp")
        self.assertBoxes(result, [(exe, "Setup cannot continue on Windows XP.  Windows XP is "
                                        "not supported (Windows XP); %User% stays.")])

    def test_windows_2000_service_pack_rule(self):
        # Wine's win2k is 5.0 with service pack 4.
        self.assertRuns(self.windows_package(["win2000", "winxp"]), "win2k")
        # Other service packs only through the registry values from which
        # Wine takes its version when none is set.
        prefix = self.prefix()
        prefix.set_windows_version(None)
        self.addCleanup(prefix.reg_import, {
            CURRENT_VERSION: {"CurrentVersion": "6.1", "CurrentBuildNumber": "7601",
                              "CSDVersion": "Service Pack 1"},
            SERVICE_PACK: {"CSDVersion": 0x100}})
        rows = [
            # (service pack, allowed versions, name shown or None when it runs)
            (3, ["win2000", "winxp"], "Windows 2000 Service Pack 3"),
            (0, ["win2000", "winxp"], "Windows 2000 (no Service Pack)"),
            # Windows 98 allowed too: no service-pack test at all.
            (0, ["win98", "win2000"], None),
        ]
        for service_pack, allowed, name in rows:
            with self.subTest(service_pack=service_pack, allowed=allowed):
                prefix.reg_import({
                    CURRENT_VERSION: {"CurrentVersion": "5.0", "CurrentBuildNumber": "2195",
                                      "CSDVersion": f"Service Pack {service_pack}"
                                      if service_pack else ""},
                    # Wine's service-pack number: major in the high byte.
                    SERVICE_PACK: {"CSDVersion": service_pack << 8}})
                package = self.windows_package(allowed)
                if name is None:
                    self.assertRuns(package, None)
                else:
                    self.assertRefusedWith(package, None, name)

    def test_windows_10_release_rule(self):
        prefix = self.prefix()
        self.addCleanup(prefix.reg_delete, CURRENT_VERSION, "ReleaseId")
        rows = [
            # (ReleaseId or None for none, allowed range, name shown or None when it runs)
            ("1809", "1903-65535", "Windows 10 1809 (October 2018 Update)"),
            # Not in the stub's table: named by the stored text.
            ("1909", "0-1903", "Windows 10 1909"),
            ("1909", "1909-1909", None),
            # Without the value no release is refused.
            (None, "1-1", None),
        ]
        for release, window, name in rows:
            with self.subTest(release=release, range=window):
                if release is None:
                    prefix.reg_delete(CURRENT_VERSION, "ReleaseId")
                else:
                    prefix.reg_add(CURRENT_VERSION, "ReleaseId", release)
                package = self.windows_package(ALL_VERSIONS, "--win10-range", window)
                if name is None:
                    self.assertRuns(package, "win10")
                else:
                    self.assertRefusedWith(package, "win10", name)


if __name__ == "__main__":
    unittest.main()
