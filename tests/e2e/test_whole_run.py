#!/usr/bin/env python3
"""Whole runs of Stub32.exe under Wine: the temporary copy of the probe
installer, the command line the probe receives, its current folder, the
wait and the deletion of the copy, detached mode, and the two failures of
this part of a run (the copy cannot be written, or cannot be started).

On Wine every run takes the CreateProcessA way: Wine's user is always an
administrator, so from Windows Vista on the administrator test sends the
stub there too, and before Vista it goes there anyway. The shell way
(" /noadmin", "runas", no current folder) is covered by the host tests.
WNetGetUniversalNameA fails for every path on Wine, so the package path
handed on is the local one. Arguments are plain ASCII: Wine garbles
others on their way from the Unix command line."""

import unittest

from harness.boxes import LAUNCH_FAILED, TEMP_COPY_FAILED
from harness.build import built_exe
from harness.cases import SharedPrefixTestCase
from harness.host import shared
from harness.prefixes import DOWNLOADS
from harness.records import own_folder_of, read_lines, read_probe, wait_until, without_own_folder

STUB = DOWNLOADS + "\\setup.exe"


def setUpModule():
    shared().prepare(["win32"])


class WholeRun(SharedPrefixTestCase):

    def probe_package(self, *options):
        return self.package("run", *options, installer32=built_exe("probe.exe", "PROBE_EXE"))

    def run_stub(self, args=(), package=None, exe=STUB, cwd="C:\\", version="win7",
                 folders=(), record=None, **settings):
        """Runs package as exe with args from cwd (not the stub's folder,
        so that the probe's current folder shows where it came from).
        Returns the prefix, the result and the probe's records, read from
        record (a fresh one unless given)."""
        prefix = self.prefix(folders=(exe.rsplit("\\", 1)[0], *folders))
        prefix.set_windows_version(version)
        prefix.place(package or self.probe_package(), exe)
        record = record or prefix.probe_record("run")
        result = prefix.run(exe, args, cwd=cwd, env=prefix.probe_env(record, **settings))
        return prefix, result, read_probe(record)

    def in_temp(self, prefix, name):
        return prefix.temp_windows.rstrip("\\") + "\\" + name

    def assertInOwnFolder(self, actual, expected):
        """actual is expected with the copy's own folder in it, before the
        copy's name: a path, or a command line that starts with it."""
        self.assertIsNotNone(own_folder_of(actual), actual)
        self.assertEqual(without_own_folder(actual), expected)

    def assertRanOnce(self, result, records):
        self.assertBoxes(result, [])
        self.assertEqual(len(records), 1, records)
        self.assertIn("ended", records[0])
        return records[0]

    def test_without_arguments_the_probe_gets_the_package_path_alone(self):
        rows = [
            # (stub's path, PROBE_EXIT)
            (STUB, 7),
            ("C:\\My Downloads\\Setup Program.exe", 255),
        ]
        for exe, code in rows:
            with self.subTest(exe=exe):
                prefix = self.prefix()
                temp_before = prefix.temp_files()
                prefix, result, records = self.run_stub(exe=exe, PROBE_EXIT=code)
                record = self.assertRanOnce(result, records)
                copy = self.in_temp(prefix, exe.rsplit("\\", 1)[1])
                self.assertInOwnFolder(record["command_line"], f'"{copy}" "{exe}"')
                self.assertInOwnFolder(record["module_path"], copy)
                # The stub's folder, not the one it was started from.
                self.assertEqual(record["current_folder"], exe.rsplit("\\", 1)[0])
                # The probe's exit code is the stub's (its low byte, as wine
                # passes it on; tests/e2e/test_exit_codes.py reads it whole).
                self.assertEqual(record["ended"], str(code))
                self.assertEqual(result.exit_code, code & 0xFF)
                # Waited for and deleted.
                self.assertEqual(prefix.temp_files(), temp_before)

    def test_arguments_arrive_in_order_quoted_where_they_hold_a_space(self):
        rows = [
            # (arguments, what follows the quoted package path)
            (["/s", "D:\\my files", "x"], ' /s "D:\\my files" x'),
            # Case kept; the stub's own switches passed on; a tab is no
            # reason to quote.
            (["MiXeD", "/32", "/SILENT", "a\tb"], " MiXeD /32 /SILENT a\tb"),
            # Wine puts an empty argument on the command line as "", which
            # the stub's splitting drops.
            (["a", "", "b"], " a b"),
        ]
        for args, tail in rows:
            with self.subTest(args=args):
                prefix, result, records = self.run_stub(args)
                record = self.assertRanOnce(result, records)
                self.assertInOwnFolder(record["command_line"],
                                       f'"{self.in_temp(prefix, "setup.exe")}" "{STUB}"{tail}')

    def test_temp_switch_chooses_the_folder_of_the_copy(self):
        prefix = self.prefix()
        for folder in ("C:\\tempdir", "C:\\temp dir"):
            prefix.to_linux("C:\\").joinpath(folder[3:]).mkdir(exist_ok=True)
        rows = [
            # (arguments, the copy's path, what follows the package path)
            (["/temp", "C:\\tempdir"], "C:\\tempdir\\setup.exe", " /temp C:\\tempdir"),
            # No second backslash; the switch in any letter case.
            (["/TEMP", "C:\\tempdir\\"], "C:\\tempdir\\setup.exe", " /TEMP C:\\tempdir\\"),
            (["/temp", "C:\\temp dir"], "C:\\temp dir\\setup.exe", ' /temp "C:\\temp dir"'),
            # Last: beside the stub, numbered, since the stub's own name is taken.
            (["/temp"], DOWNLOADS + "\\setup.exe", " /temp"),
            (["/temp", "C:\\tempdir", "/temp"], DOWNLOADS + "\\setup.exe",
             " /temp C:\\tempdir /temp"),
        ]
        for args, copy, tail in rows:
            with self.subTest(args=args):
                prefix, result, records = self.run_stub(args, folders=("C:\\tempdir", "C:\\temp dir"))
                record = self.assertRanOnce(result, records)
                self.assertInOwnFolder(record["module_path"], copy)
                self.assertInOwnFolder(record["command_line"], f'"{copy}" "{STUB}"{tail}')
                self.assertEqual(record["current_folder"], DOWNLOADS)
                self.assertFalse(prefix.to_linux(record["module_path"]).exists(), "the copy was not deleted")
                self.assertFalse(prefix.to_linux(own_folder_of(record["module_path"])).exists(),
                                 "its folder was not deleted")
                self.assertEqual(prefix.listing(DOWNLOADS), ["setup.exe"])

    def test_names_taken_in_the_temp_folder_play_no_part(self):
        prefix = self.prefix()
        temp = prefix.temp_dir
        # Both a file and a folder take a name.
        (temp / "setup.exe").write_bytes(b"an earlier copy")
        (temp / "setup2.exe").mkdir()
        prefix, result, records = self.run_stub()
        record = self.assertRanOnce(result, records)
        # The copy's folder is new: what the temporary folder holds plays no part.
        self.assertInOwnFolder(record["module_path"], self.in_temp(prefix, "setup.exe"))
        self.assertEqual((temp / "setup.exe").read_bytes(), b"an earlier copy")
        self.assertTrue((temp / "setup2.exe").is_dir())

    def test_detached_mode_returns_at_once_and_leaves_the_copy(self):
        package = self.probe_package("--detached")
        # The record is read again below: made once, before the run, since
        # making it anew would remove what the probe wrote so far.
        record = self.prefix().probe_record("detached")
        prefix, result, records = self.run_stub(package=package, record=record,
                                                PROBE_DELAY_MS=3000)
        self.assertBoxes(result, [])
        self.assertEqual(result.exit_code, 0)
        # The stub is gone while the probe still waits to end.
        self.assertFalse(any("ended" in r for r in records), records)
        ended = wait_until(lambda: [r for r in read_probe(record) if "ended" in r], timeout=30)
        self.assertIsNotNone(ended, "the detached probe never ended")
        self.assertEqual(len(ended), 1)
        copy = ended[0]["module_path"]
        self.assertInOwnFolder(copy, self.in_temp(prefix, "setup.exe"))
        self.assertEqual(prefix.to_linux(copy).read_bytes(),
                         built_exe("probe.exe", "PROBE_EXE").read_bytes())

    def test_an_installer_windows_cannot_start_is_left_in_the_temp_folder(self):
        not_a_program = self._packages / "not-a-program.txt"
        not_a_program.write_bytes(b"This is a text file, not a program.\r\n")
        package = self.package("text", "--unchecked-installers", installer32=not_a_program)
        prefix = self.prefix()
        temp_before = prefix.temp_files()
        prefix, result, records = self.run_stub(package=package)
        self.assertBoxes(result, [(STUB, LAUNCH_FAILED)])
        self.assertEqual(result.exit_code, 193)  # ERROR_BAD_EXE_FORMAT, the start's own error
        # The copy stays in its folder, the only thing the run added.
        added = sorted(set(prefix.temp_files()) - set(temp_before))
        self.assertEqual(len(added), 2, added)
        folder, copy = added
        self.assertRegex(folder, r"^[0-9A-F]{16}$")
        self.assertEqual(copy, folder + "/setup.exe")
        self.assertEqual((prefix.temp_dir / copy).read_bytes(), not_a_program.read_bytes())

    def test_a_temp_folder_that_cannot_be_written_leaves_nothing(self):
        rows = [
            # (what, the folder, the create's own error: ERROR_PATH_NOT_FOUND, ERROR_INVALID_NAME)
            ("a file", STUB, 3),
            ("missing", "C:\\no such folder", 3),
            ("not a valid name", "C:\\bad|name", 123),
        ]
        for what, folder, code in rows:
            with self.subTest(folder=what):
                prefix = self.prefix()
                temp_before = prefix.temp_files()
                top_before = {p.name for p in prefix.drive_c.iterdir()}
                prefix, result, records = self.run_stub(["/temp", folder])
                self.assertBoxes(result, [(STUB, TEMP_COPY_FAILED)])
                self.assertEqual(result.exit_code, code)
                self.assertEqual(records, [])
                self.assertEqual(prefix.temp_files(), temp_before)
                self.assertEqual(prefix.listing(DOWNLOADS), ["setup.exe"])
                # Nor anything new at the top of drive C but the folders of
                # the stub and the probe's records.
                self.assertEqual({p.name for p in prefix.drive_c.iterdir()},
                                 top_before | {"Downloads", "records"})

    def test_a_dll_planted_beside_the_stub_is_not_loaded(self):
        # mpr is the DLL the stub loads at run time on every run (for the
        # universal path). On Windows 7 the restricted DLL search keeps the
        # planted copy out as well; on Vista, where the stub leaves the search
        # alone, only the full path does.
        prefix = self.prefix()
        mark, settings = prefix.plant_dll("mpr.dll", DOWNLOADS)
        for version in ("win7", "vista"):
            with self.subTest(version=version):
                prefix, result, records = self.run_stub(version=version, **settings)
                self.assertRanOnce(result, records)
                self.assertEqual(read_lines(mark), [], "the planted mpr.dll was loaded")

    def test_every_windows_version_takes_the_create_process_way(self):
        # Windows XP by the version; Vista and 10 because Wine's user is an
        # administrator. The shell way would add " /noadmin" and pass no
        # current folder, leaving the probe in C:\ where the stub started.
        for version in ("winxp", "vista", "win10"):
            with self.subTest(version=version):
                prefix, result, records = self.run_stub(version=version)
                record = self.assertRanOnce(result, records)
                self.assertInOwnFolder(record["command_line"],
                                       f'"{self.in_temp(prefix, "setup.exe")}" "{STUB}"')
                self.assertEqual(record["current_folder"], DOWNLOADS)


if __name__ == "__main__":
    unittest.main()
