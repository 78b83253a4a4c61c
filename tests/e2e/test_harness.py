#!/usr/bin/env python3
"""The harness itself under Wine: that it reads message boxes exactly as
shown, gets the exit code, never hangs on a program that does not end,
pictures one window or the whole display, and that the probe installer
records what it received. Every later end-to-end test relies on these."""

import struct
import tempfile
import time
import unittest
from pathlib import Path

from harness.build import HarnessError, build_tool, built_exe
from harness.cases import WineTestCase
from harness.host import shared
from harness.records import read_probe
from harness.templates import KINDS


def hexed(text):
    return text.encode("utf-8").hex()


def png_size(path):
    """(width, height) of a PNG file, from its header."""
    head = Path(path).read_bytes()[:24]
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        raise AssertionError(f"{path} is no PNG")
    return struct.unpack(">II", head[16:24])


# (caption, text) pairs shown in one run; None for the caption is "@self",
# the program's own path, as the stub captions its boxes.
BOXES = [
    (None, "two  blanks, \"quotes\", back\\slash, tab\tand\nnew line."),
    ("zweite Ä €", "Ä € é ü 😀 and \u0001 control"),
    # Longer than the +msgbox log keeps: read back from the window.
    ("long", "An error occurred.  " * 25 + "End."),
    ("empty text", ""),
]


class MessageBoxes(WineTestCase):

    def test_boxes_are_read_in_order_and_exit_code_is_low_byte(self):
        for kind in KINDS:
            with self.subTest(kind=kind):
                prefix = self.new_prefix(kind)
                exe = prefix.place(build_tool("boxes", ["-mwindows", "-lshell32"]))
                args = ["-exit", "300"]
                for caption, text in BOXES:
                    args += ["@self" if caption is None else hexed(caption), hexed(text)]
                result = prefix.run(exe, args)
                self.assertBoxes(result, [(exe if c is None else c, t) for c, t in BOXES])
                self.assertEqual(result.exit_code, 300 & 0xFF)

    def test_a_crash_is_reported_as_a_crash_of_the_program_and_never_as_a_box(self):
        for kind in KINDS:
            with self.subTest(kind=kind):
                prefix = self.new_prefix(kind)
                exe = prefix.place(build_tool("boxes", ["-mwindows", "-lshell32"]),
                                   "C:\\Downloads\\crashing.exe")
                result = prefix.run(exe, ["-crash", "1", hexed("before"), hexed("the crash")])
                self.assertEqual([(b.caption, b.text) for b in result.boxes],
                                 [("before", "the crash")], result.describe())
                self.assertEqual([c.program for c in result.crashes], [exe], result.describe())
                self.assertIn(f"CRASH of {exe}", result.describe())
                with self.assertRaises(AssertionError):
                    self.assertBoxes(result, [("before", "the crash")])
                # The next run of the prefix does not report it again.
                again = prefix.run(exe, [hexed("after"), hexed("it")])
                self.assertBoxes(again, [("after", "it")])

    def test_program_that_never_ends_is_stopped_at_the_timeout(self):
        prefix = self.new_prefix()
        exe = prefix.place(build_tool("boxes", ["-mwindows", "-lshell32"]))
        started = time.monotonic()
        result = prefix.run(exe, ["-sleep", "600000"], timeout=3)
        self.assertTrue(result.timed_out)
        self.assertIsNone(result.exit_code)
        self.assertLess(time.monotonic() - started, 20)
        # The prefix is still usable afterwards.
        again = prefix.run(exe, ["-exit", "7", hexed("after"), hexed("timeout")])
        self.assertBoxes(again, [("after", "timeout")])
        self.assertEqual(again.exit_code, 7)


class Screenshots(WineTestCase):

    def test_a_box_is_pictured_alone_by_its_caption_and_the_display_whole(self):
        prefix = self.new_prefix()
        exe = prefix.place(build_tool("boxes", ["-mwindows", "-lshell32"]))
        display = shared().display
        out = Path(tempfile.mkdtemp(prefix="screenshots-", dir=shared().runs_dir))
        sizes = {}

        def on_box(box):
            sizes["box"] = png_size(display.screenshot(out / "box.png", caption=box.caption))
            sizes["display"] = png_size(display.screenshot(out / "display.png"))
        result = prefix.run(exe, [hexed("pictured"), hexed("a box on its own")], on_box=on_box)
        self.assertBoxes(result, [("pictured", "a box on its own")])
        self.assertEqual(sizes["display"], (1024, 768))
        width, height = sizes["box"]
        self.assertTrue(0 < width < 1024 and 0 < height < 768, sizes)
        # Once the box is gone, no window bears its caption.
        with self.assertRaises(HarnessError):
            display.screenshot(out / "gone.png", caption="pictured", timeout=0)


class Probe(WineTestCase):
    """The stand-in installer that the launch tests put into packages."""

    def test_probe_records_its_start_and_exits_with_the_code_asked_for(self):
        probe_exe = built_exe("probe.exe", "PROBE_EXE")
        prefix = self.new_prefix()
        exe = prefix.place(probe_exe, "C:\\Program Files\\probe dir\\probe.exe")
        out = prefix.temp_dir / "probe.txt"
        before = prefix.temp_files()
        result = prefix.run(exe, ["plain", "with space", "/s"], cwd="C:\\users",
                            env={"PROBE_OUT": prefix.to_windows(out), "PROBE_EXIT": "42",
                                 "PROBE_DELAY_MS": "200"})
        self.assertBoxes(result, [])
        self.assertEqual(result.exit_code, 42)
        self.assertEqual(prefix.temp_files(), sorted(before + ["probe.txt"]))
        [record] = read_probe(out)
        # Wine builds the command line from the Unix arguments, quoting
        # those with blanks.
        self.assertEqual(record["command_line"],
                         '"C:\\Program Files\\probe dir\\probe.exe" plain "with space" /s')
        self.assertEqual(record["current_folder"], "C:\\users")
        self.assertEqual(record["module_path"], exe)
        self.assertEqual(record["ended"], "42")


if __name__ == "__main__":
    unittest.main()
