"""stubsim's matrix workers end with the program that started them.

The matrix forks workers that run cells side by side. When stubsim itself is
killed (a closed terminal, a CI job's timeout, `kill -9`), no worker may go on
running cells for a program that is gone. The test process takes the orphans
as their new parent (a child subreaper), so it can read how each one ended:
killed at once, not ended later by a write into a pipe that nobody reads.
"""
import ctypes
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from test_release import PROBE, RELEASE_BUILD, SCRATCH, STUB

STUBPACK = RELEASE_BUILD / "tools" / "stubpack" / "stubpack"
STUBSIM = RELEASE_BUILD / "tools" / "stubsim" / "stubsim"

PR_SET_CHILD_SUBREAPER = 36
INSTALLER_MIB = 128  # long enough a cell that the workers are caught running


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


class Workers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        SCRATCH.mkdir(parents=True, exist_ok=True)
        cls.folder = Path(tempfile.mkdtemp(prefix="workers-", dir=SCRATCH))
        installer = cls.folder / "setup.exe"
        with open(installer, "wb") as f:
            f.write(PROBE.read_bytes())
            f.truncate(INSTALLER_MIB * 1024 * 1024)
        cls.package = cls.folder / "package.exe"
        subprocess.run([str(STUBPACK), "--stub", STUB, "--installer32", installer,
                        "--no64-allowed", "--preset", "0", "-o", cls.package],
                       check=True, capture_output=True)
        installer.unlink()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, True)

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
