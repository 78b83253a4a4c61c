"""The release stubpack as a process packing an installer that takes seconds.

On a terminal it shows one line on stderr, how far it is and the time left,
and clears it at the end; into a pipe or a file it writes nothing there. The
package is the same bytes either way.
"""
import random
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from test_release import PROBE, RELEASE_BUILD, SCRATCH, STUB
from terminal import run_on_terminal

STUBPACK = RELEASE_BUILD / "tools" / "stubpack" / "stubpack"
INSTALLER_MIB = 24  # random bytes: some seconds at preset 1


class Packing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        SCRATCH.mkdir(parents=True, exist_ok=True)
        cls.folder = Path(tempfile.mkdtemp(prefix=cls.__name__ + "-", dir=SCRATCH))
        cls.installer = cls.folder / "setup.exe"
        probe = PROBE.read_bytes()
        cls.installer.write_bytes(probe + random.Random(24).randbytes(INSTALLER_MIB * 1024 * 1024 - len(probe)))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, True)

    def command(self, output):
        return [str(STUBPACK), "--stub", str(STUB), "--installer32", str(self.installer), "--no64-allowed",
                "--preset", "1", "-o", str(self.folder / output)]

    def test_progress_shows_on_a_terminal_only(self):
        began = time.monotonic()
        piped = subprocess.run(self.command("piped.exe"), stdin=subprocess.DEVNULL, capture_output=True,
                               check=False)
        took = time.monotonic() - began
        self.assertEqual(piped.returncode, 0, piped.stderr)
        self.assertEqual((piped.stdout, piped.stderr), (b"", b""), "stderr is not a terminal")
        if took < 1.5:
            self.skipTest(f"packing took {took:.1f} s; a line shows only after a second")
        shown, _, seen = run_on_terminal(self.command("shown.exe"))
        self.assertEqual(shown.returncode, 0, seen)
        self.assertRegex(seen, rb"\rstubpack: packing, \d+ % of 24 MiB, about \d+ s left\x1b\[K")
        # The line is cleared at the end: nothing of it stays on the screen.
        self.assertTrue(seen.endswith(b"\r\x1b[K"), seen[-80:])
        self.assertEqual((self.folder / "shown.exe").read_bytes(), (self.folder / "piped.exe").read_bytes())


if __name__ == "__main__":
    unittest.main()
