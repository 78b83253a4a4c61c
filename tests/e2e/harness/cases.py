"""The bases of the end-to-end test cases: one whose prefixes are its own
test's, and one whose prefixes the whole class shares."""

import shutil
import tempfile
import unittest
import zlib
from pathlib import Path

from .build import HarnessError, make_package
from .host import shared
from .prefixes import DOWNLOADS
from .records import read_probe


class WineTestCase(unittest.TestCase):
    """A test case whose prefixes come from the process's shared host and
    are closed when the test ends, passed or not."""

    def new_prefix(self, kind="win32"):
        prefix = shared().new_prefix(kind)
        self.addCleanup(prefix.close)
        return prefix

    def assertBoxes(self, result, expected):
        """The run showed exactly these (caption, text) boxes, in order, and
        nothing crashed in its prefix meanwhile."""
        self.assertEqual(result.crashes, [], result.describe())
        self.assertFalse(result.timed_out, result.describe())
        self.assertEqual([(b.caption, b.text) for b in result.boxes], list(expected),
                         result.describe())


class SharedPrefixTestCase(WineTestCase):
    """Cases that share one prefix of each kind in PREFIX_KINDS for the
    whole class, since a prefix copy and its first Wine start cost more
    than most runs. A case takes its prefix with prefix(); whatever it
    adds to the temp and download folders is removed when it ends, so the
    cases stay independent of their order."""

    PREFIX_KINDS = ("win32",)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls._prefixes = {}
        cls._packages = Path(tempfile.mkdtemp(prefix=f"packages-{cls.__name__}-",
                                              dir=shared().runs_dir))
        try:
            for kind in cls.PREFIX_KINDS:
                cls._prefixes[kind] = shared().new_prefix(kind)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        errors = []
        for prefix in cls._prefixes.values():
            try:
                prefix.close()
            except HarnessError as e:
                errors.append(e)
        cls._prefixes = {}
        shutil.rmtree(cls._packages, ignore_errors=True)
        super().tearDownClass()
        if errors:
            raise errors[0]

    def prefix(self, kind="win32", folders=(DOWNLOADS,)):
        """The class's prefix of that kind; the temp folder and folders are
        put back as they are now when the case ends."""
        prefix = self._prefixes[kind]
        for folder in (prefix.temp_windows, *folders):
            self.addCleanup(prefix.remove_new, folder, prefix.listing(folder))
        return prefix

    def package(self, name, *options, **installers):
        """A package built by make_package into the class's own folder;
        built once for each name and set of options and installers."""
        key = repr((options, sorted(installers.items()))).encode()
        path = self._packages / f"{name}-{zlib.crc32(key):08x}.exe"
        if not path.exists():
            make_package(path, *options, **installers)
        return path

    def assertProbeRan(self, result, record):
        """The run showed no box, exited 0 and the probe recorded exactly
        one start that ended; returns that record."""
        self.assertBoxes(result, [])
        self.assertEqual(result.exit_code, 0, result.describe())
        records = read_probe(record)
        self.assertEqual(len(records), 1, records)
        self.assertIn("ended", records[0], records)
        return records[0]
