#!/usr/bin/env python3
"""The temporary copy against a racing process under Wine: another program
of the same user (tools/racer.c) opens the copy for writing as soon as it
can and writes itself over it, so that the stub would start it in place of
the installer, elevated on the "runas" way. The stub holds the copy from
its write to the start, reading and sharing reading only, and compares it
with the installer in memory first; so in every run either the installer
starts or the run ends with the temp-copy box, and the racer is never
started. Each way of starting is tried several times, since the race is
won or lost anew each time.

The shell ways take the stub's test build (Stub32-admin-double.exe), whose
administrator answer comes from STUB_TEST_ADMINISTRATOR: Wine's user is
always an administrator."""

import re
import shutil
import subprocess
import unittest

from harness.boxes import TEMP_COPY_FAILED
from harness.build import build_tool, built_exe
from harness.cases import SharedPrefixTestCase
from harness.host import shared
from harness.prefixes import DOWNLOADS
from harness.records import read_lines, read_probe, wait_until

STUB = DOWNLOADS + "\\setup.exe"
RACER = "C:\\racing\\racer.exe"
RUNS_PER_WAY = 4


def setUpModule():
    shared().prepare(["win32"])


class CopyRace(SharedPrefixTestCase):

    def start_racer(self, prefix, copy, run):
        """The racer, trying to write copy; returns its process and mark file
        once it reports that it is trying."""
        mark = prefix.probe_record(f"racer-{run}")
        proc = subprocess.Popen(["wine", RACER, "--race", copy, prefix.to_windows(mark), "60000"],
                                cwd=prefix.drive_c, env=prefix.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)
        self.addCleanup(self.stop_racer, proc)
        if not wait_until(lambda: "ready" in read_lines(mark), timeout=30):
            self.fail("the racer did not start")
        return proc, mark

    @staticmethod
    def stop_racer(proc):
        if proc.poll() is None:
            proc.kill()
        proc.wait()

    def test_the_racer_is_never_started(self):
        probe = built_exe("probe.exe", "PROBE_EXE")
        double = built_exe("Stub32-admin-double.exe", "STUB32_ADMIN_DOUBLE_EXE")
        ways = [
            # (way, stub, stubpack options, arguments, administrator answer)
            ("CreateProcessA", None, (), [], "1"),
            ("shell, open", double, ("--test-build-stub",), [], "0"),
            ("shell, runas", double, ("--test-build-stub", "--elevation", "1"), ["/s"], "0"),
            ("detached", None, ("--detached",), [], "1"),
        ]
        prefix = self.prefix(folders=(DOWNLOADS, "C:\\racing"))
        prefix.set_windows_version("win10")
        prefix.place(build_tool("racer"), RACER)
        # The copy's own folder is drawn anew each run: the racer tries every
        # folder in the temporary folder.
        copy = prefix.temp_windows.rstrip("\\") + "\\*\\setup.exe"
        outcomes = {}
        for number, (way, stub, options, args, administrator) in enumerate(ways):
            package = self.package("race", *options, stub=stub, installer32=probe)
            for attempt in range(RUNS_PER_WAY):
                with self.subTest(way=way, attempt=attempt):
                    # Records of their own: a detached installer of the run
                    # before may still be ending.
                    run = f"{number}-{attempt}"
                    prefix.place(package, STUB)
                    for left in prefix.temp_dir.iterdir():  # a detached run's copy and folder
                        if re.fullmatch(r"[0-9A-F]{16}", left.name):
                            shutil.rmtree(left, ignore_errors=True)
                    record = prefix.probe_record(f"race-{run}")
                    started = prefix.probe_record(f"racer-started-{run}")
                    racer, mark = self.start_racer(prefix, copy, run)
                    env = prefix.probe_env(record, RACER_MARK=prefix.to_windows(started),
                                           STUB_TEST_ADMINISTRATOR=administrator)
                    result = prefix.run(STUB, args, cwd="C:\\", env=env)
                    self.stop_racer(racer)
                    self.assertEqual(read_lines(started), [], f"{way}: the racer was started")
                    # A racer that holds the copy open for writing makes the
                    # reopen fail (ERROR_SHARING_VIOLATION, 32); one that wrote
                    # and let go, the compare (ERROR_FILE_INVALID, 1006: its low
                    # byte, as wine passes it on).
                    self.assertIn(result.exit_code, (32, 1006 & 0xFF) if result.boxes else (0,),
                                  result.describe())
                    # Detached, the installer may still be starting.
                    records = (wait_until(lambda: read_probe(record), timeout=10) or []
                               if not result.boxes else read_probe(record))
                    if result.boxes:
                        self.assertBoxes(result, [(STUB, TEMP_COPY_FAILED)])
                        self.assertEqual(records, [], result.describe())
                        outcome = "box"
                    else:
                        self.assertBoxes(result, [])
                        self.assertEqual(len(records), 1, records)
                        outcome = "installer"
                    wrote = "wrote" in read_lines(mark)
                    key = (way, outcome, "racer wrote" if wrote else "racer refused")
                    outcomes[key] = outcomes.get(key, 0) + 1
        for key, count in sorted(outcomes.items()):
            print("  %-16s %-10s %-14s %d" % (*key, count))


if __name__ == "__main__":
    unittest.main()
