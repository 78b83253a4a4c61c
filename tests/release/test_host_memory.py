"""stubsim and stubpack on a computer that cannot hold what a run holds.

The simulated Windows answers for its own memory; the computer running the
simulation holds the stub's blocks and the simulated disk. When it has too
little, the release stubsim says so in one line and gives no outcome: no
crash, no made-up out-of-memory end of the stub, no worker left behind. The
limit is set on the address space of the stubsim process (and so of every
worker it forks), well below what the run holds. stubpack packs within it
an installer larger than the limit, and names the limit when its encoder
does not fit.
"""
import resource
import subprocess
import unittest

from test_release import PROBE, RELEASE_BUILD, STUB, STUBSIM, ZerosPackageCase

STUBPACK = RELEASE_BUILD / "tools" / "stubpack" / "stubpack"

LIMIT = 96 * 1024 * 1024  # below the installer alone


def limited():
    resource.setrlimit(resource.RLIMIT_AS, (LIMIT, LIMIT))


def stubsim(*args, limit):
    return subprocess.run([str(STUBSIM), *map(str, args)], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, preexec_fn=limited if limit else None,
                          check=False)


class HostMemory(ZerosPackageCase):
    def test_a_run_the_computer_can_hold_starts(self):
        r = stubsim(self.package, "--no-wow64", limit=False)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Outcome:    start 32", r.stdout)

    def test_a_run_or_matrix_it_cannot_hold_has_no_outcome(self):
        for args in [("--no-wow64",), ("--matrix", "--json")]:
            with self.subTest(args=args):
                r = stubsim(self.package, *args, limit=True)
                self.assertEqual(r.returncode, 5, r.stdout + r.stderr)
                self.assertEqual(r.stdout, "")
                # The limit is this process's, not the computer's: the line says which.
                self.assertRegex(r.stderr, r"^stubsim: this process's address space has too little room "
                                 r"to simulate .*package\.exe \(a run holds about \d+ MiB; \d+ MiB "
                                 r"left\); no outcome\n$")

    def pack(self, name, *options):
        """The release stubpack on the probe with zeros behind it, the
        package's own installer, within the limit; returns the run."""
        installer = self.folder / "setup.exe"
        with open(installer, "wb") as f:
            f.write(PROBE.read_bytes())
            f.truncate(self.installer_mib * 1024 * 1024)
        self.addCleanup(installer.unlink)
        self.addCleanup((self.folder / name).unlink, missing_ok=True)
        return subprocess.run([str(STUBPACK), "--stub", str(STUB), "--installer32", str(installer),
                               "--no64-allowed", *options, "-o", str(self.folder / name)],
                              capture_output=True, text=True, stdin=subprocess.DEVNULL,
                              preexec_fn=limited, check=False)

    def test_packing_holds_neither_the_installer_nor_the_package_whole(self):
        # 128 MiB in 96 MiB of address space: read, packed and written as streams.
        r = self.pack("streamed.exe", "--preset", "0")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")
        self.assertEqual((self.folder / "streamed.exe").read_bytes(), self.package.read_bytes())

    def test_packing_it_cannot_hold_names_the_limit(self):
        r = self.pack("too-large.exe", "--dict", "1536M")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertRegex(r.stderr, r"^stubpack: out of memory while packing: the LZMA encoder needs \d+ MiB "
                         r"for a dictionary of 1536 MiB, and this process's address space has \d+ MiB "
                         r"left; a smaller --dict needs less\n$")
        self.assertEqual([p.name for p in self.folder.iterdir() if p.name.startswith("too-large")], [])


if __name__ == "__main__":
    unittest.main()
