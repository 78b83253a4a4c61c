"""The release stubsim's matrix as a process: its progress line and its workers.

A matrix of a package this size takes seconds. On a terminal stubsim shows
how far it is on stderr; into a pipe or a file it writes nothing there, and
its stdout is the same either way.

The matrix forks workers that run cells side by side. When stubsim itself is
killed (a closed terminal, a CI job's timeout, `kill -9`), no worker may go on
running cells for a program that is gone. The test process takes the orphans
as their new parent (a child subreaper), so it can read how each one ended:
killed at once, not ended later by a write into a pipe that nobody reads.
"""
import ctypes
import os
import signal
import subprocess
import time
import unittest
from pathlib import Path

from test_release import STUBSIM, ZerosPackageCase
from terminal import run_on_terminal

PR_SET_CHILD_SUBREAPER = 36
# A matrix this long shows its line (after a second) and counts down in it;
# installers twice as large take about twice as long, up to this size.
LONG_ENOUGH = 2.5
LARGEST_MIB = 1024


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path("/proc", entry, "stat").read_text()
        except OSError:
            continue
        # The parent's pid is the second field after the name in brackets.
        if int(stat[stat.rindex(")") + 2:].split()[1]) == pid:
            found.append(int(entry))
    return found


class Matrix(ZerosPackageCase):
    def test_progress_shows_on_a_terminal_only(self):
        # The line shows only after a second, so the package grows until its
        # matrix takes long enough that the line must show, however quick
        # the machine: this test has no way out but to pass or fail.
        package, mib = self.package, self.installer_mib
        while True:
            command = [str(STUBSIM), "--matrix", str(package)]
            began = time.monotonic()
            piped = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, check=False)
            took = time.monotonic() - began
            self.assertEqual(piped.returncode, 0, piped.stderr)
            self.assertEqual(piped.stderr, b"", "stderr is not a terminal")
            if took >= LONG_ENOUGH:
                break
            self.assertLess(mib, LARGEST_MIB, f"the matrix of a {mib} MiB installer took {took:.1f} s")
            mib *= 2
            package = self.zeros_package(mib, f"package-{mib}.exe")
        shown, stdout, seen = run_on_terminal(command)
        self.assertEqual(shown.returncode, 0, seen)
        self.assertEqual(stdout, piped.stdout, "stdout is the same on a terminal")
        self.assertRegex(seen, rb"\rstubsim: \d+ of 144 cells, about \d+ (s|min) left\x1b\[K")
        # The line is cleared at the end: nothing of it stays on the screen.
        self.assertTrue(seen.endswith(b"\r\x1b[K"), seen[-80:])

    def test_a_killed_matrix_leaves_no_worker_running(self):
        libc = ctypes.CDLL(None, use_errno=True)
        self.assertEqual(libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0,
                         os.strerror(ctypes.get_errno()))
        matrix = subprocess.Popen([str(STUBSIM), "--matrix", str(self.package)],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 120
            while not children(matrix.pid):
                self.assertIsNone(matrix.poll(), "the matrix ended before any worker started")
                self.assertLess(time.monotonic(), deadline, "no worker started")
                time.sleep(0.01)
        finally:
            matrix.kill()
            matrix.wait()
        # Every worker is this process's child now; each must have been
        # killed, none may have run on to the end of its cell.
        ends = []
        while True:
            try:
                pid, status = os.waitpid(-1, 0)
            except ChildProcessError:
                break
            ends.append((pid, status))
        self.assertTrue(ends, "no worker was left to the test process")
        for pid, status in ends:
            with self.subTest(worker=pid):
                self.assertTrue(os.WIFSIGNALED(status), f"exit status {status:#x}")
                self.assertEqual(os.WTERMSIG(status), signal.SIGKILL)


if __name__ == "__main__":
    unittest.main()
