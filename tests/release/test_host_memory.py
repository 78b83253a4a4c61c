"""stubsim on a computer that cannot hold what a run holds.

The simulated Windows answers for its own memory; the computer running the
simulation holds the stub's blocks and the simulated disk. When it has too
little, the release stubsim says so in one line and gives no outcome: no
crash, no made-up out-of-memory end of the stub, no worker left behind. The
limit is set on the address space of the stubsim process (and so of every
worker it forks), well below what the run holds.
"""
import resource
import subprocess
import unittest

from test_release import STUBSIM, ZerosPackageCase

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
                self.assertRegex(r.stderr, r"^stubsim: this computer has too little free memory "
                                 r"to simulate .*package\.exe \(a run holds about \d+ MiB\); "
                                 r"no outcome\n$")


if __name__ == "__main__":
    unittest.main()
