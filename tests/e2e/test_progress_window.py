#!/usr/bin/env python3
"""The progress window under Wine: a package of more than 256 MiB works for
seconds, and the window shows with the author's caption (outside the ANSI
code page) while it does, a screenshot of it is saved, and it is gone before
the probe installer's box appears; a silent run of the same package shows no
window at all.

The installer is the probe, 48 MiB of bytes that do not compress (the slow
part of the decoding) and 256 MiB of zeros."""

import os
import threading
import time
import unittest

from harness.build import built_exe
from harness.cases import SharedPrefixTestCase
from harness.host import shared
from harness.prefixes import DOWNLOADS
from harness.records import read_probe

STUB = DOWNLOADS + "\\setup.exe"
MIB = 1 << 20
# Outside code page 1252, which the prefix's ANSI calls use: only the wide
# calls show it whole.
CAPTION = "Einrichtung \u0141\u00f3d\u017a \u2713"
LINE = "Bitte warten \u2026"


def setUpModule():
    shared().prepare(["win32"])


def write_slow_installer(path, probe):
    """The probe, 48 MiB that do not compress and 256 MiB of zeros, at path;
    returns its size."""
    with open(path, "wb") as f:
        f.write(probe)
        f.write(os.urandom(48 * MIB))
        zeros = bytes(MIB)
        for _ in range(256):
            f.write(zeros)
    return path.stat().st_size


class WindowWatcher(threading.Thread):
    """Polls the display for the one window of a caption: when it was first
    and last seen, and a screenshot of it taken once."""

    def __init__(self, caption, shot, display=None):
        super().__init__(daemon=True)
        self.display = display or shared().display
        self.caption, self.shot = caption, shot
        self.first = self.last = None
        self.shot_taken = False
        self.error = None
        self._halt = threading.Event()

    def visible(self):
        return any(name == self.caption for _, name in self.display.windows())

    def run(self):
        try:
            while not self._halt.is_set():
                if self.visible():
                    now = time.monotonic()
                    self.first = self.first or now
                    self.last = now
                    if not self.shot_taken:
                        time.sleep(0.2)  # let it paint
                        self.display.screenshot(self.shot, caption=self.caption, timeout=1)
                        self.shot_taken = True
                time.sleep(0.05)
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.error = e

    def stop(self):
        self._halt.set()
        self.join(10)


class ProgressWindow(SharedPrefixTestCase):

    PREFIX_KINDS = ("win32",)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        installer = cls._packages / "slow-installer.exe"
        cls.installer_size = write_slow_installer(installer,
                                                  built_exe("probe.exe", "PROBE_EXE").read_bytes())
        cls.installer = installer

    def slow_package(self):
        return self.package("slow", "--preset", "0", "--progress-caption", CAPTION,
                            "--progress-text", LINE, installer32=self.installer)

    def run_watched(self, name, args=()):
        prefix = self.prefix("win32")
        prefix.set_windows_version("win10")
        prefix.place(self.slow_package(), STUB)
        record = prefix.probe_record(name)
        shot = self._packages / f"{name}-window.png"
        watcher = WindowWatcher(CAPTION, shot)
        boxes_seen = []

        def on_box(box):
            boxes_seen.append((time.monotonic(), watcher.visible(), box.caption))

        watcher.start()
        try:
            result = prefix.run(STUB, args, env=prefix.probe_env(record, PROBE_SHOW=1),
                                timeout=240, on_box=on_box)
        finally:
            watcher.stop()
        self.assertIsNone(watcher.error)
        return result, record, watcher, boxes_seen, shot

    def test_a_long_run_shows_the_window_until_the_installer_starts(self):
        result, record, watcher, boxes_seen, shot = self.run_watched("shown")
        self.assertEqual(result.exit_code, 0, result.describe())
        runs = read_probe(record)
        self.assertEqual(len(runs), 1, runs)
        self.assertEqual(int(runs[0]["module_size"]), self.installer_size)
        self.assertIsNotNone(watcher.first, "no window named %r appeared: %s"
                             % (CAPTION, result.describe()))
        self.assertTrue(shot.exists() and shot.stat().st_size > 1000, "no screenshot")
        # The probe's box, the one box of the run, came when the window was gone.
        self.assertEqual(len(boxes_seen), 1, result.describe())
        box_time, window_then, caption = boxes_seen[0]
        self.assertNotEqual(caption, CAPTION)
        self.assertFalse(window_then, "the window was still there when the installer's box came")
        self.assertLess(watcher.last, box_time)

    def test_a_silent_run_shows_no_window(self):
        result, record, watcher, boxes_seen, _ = self.run_watched("silent", ["/s"])
        self.assertEqual(result.exit_code, 0, result.describe())
        self.assertEqual(len(read_probe(record)), 1)
        self.assertIsNone(watcher.first, "a window showed in a silent run")


if __name__ == "__main__":
    unittest.main()
