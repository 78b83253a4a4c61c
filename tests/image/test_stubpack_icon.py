#!/usr/bin/env python3
"""The author's icon in a built package: stubpack --icon on the real
Stub32.exe, read back from the package's resources.

Usage: test_stubpack_icon.py PATH/TO/Stub32.exe PATH/TO/stubpack [unittest options]
"""

import os
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peimage  # noqa: E402

EXE = STUBPACK = None  # set by main()


def icon_image(side, bits, colours, seed):
    """A bitmap icon image: header, palette, colour rows, mask rows."""
    row = (side * bits + 31) // 32 * 4
    mask_row = (side + 31) // 32 * 4
    header = struct.pack("<IiiHHIIiiII", 40, side, 2 * side, 1, bits, 0,
                         (row + mask_row) * side, 0, 0, colours, 0)
    palette = bytes((seed + i * 5) & 0xFF for i in range(4 * colours))
    pixels = bytes((seed * 13 + i * 7) & 0xFF for i in range((row + mask_row) * side))
    return header + palette + pixels


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    at = 6 + 16 * len(images)
    for image in images:
        side, bits = struct.unpack_from("<i", image, 4)[0], struct.unpack_from("<H", image, 14)[0]
        out += struct.pack("<BBBBHHII", side % 256, side % 256, 0, 0, 1, bits, len(image), at)
        at += len(image)
    return out + b"".join(images)


class StubpackIcon(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="stubpack-icon-")
        self.addCleanup(self.dir.cleanup)
        self.installer = os.path.join(self.dir.name, "installer.exe")
        with open(self.installer, "wb") as f:
            f.write(b"MZ" + bytes(range(256)) * 20)

    def pack(self, icon_bytes, *extra):
        icon = os.path.join(self.dir.name, "author.ico")
        out = os.path.join(self.dir.name, "setup.exe")
        with open(icon, "wb") as f:
            f.write(icon_bytes)
        run = subprocess.run([STUBPACK, "--stub", EXE, "--installer32", self.installer,
                              "--icon", icon, *extra, "-o", out],
                             capture_output=True, text=True, check=False)
        return run, out

    @staticmethod
    def resources(path):
        with open(path, "rb") as f:
            return peimage.PeImage(f.read()).resources()

    def test_the_package_carries_the_given_image_in_the_reserved_place(self):
        wanted = icon_image(32, 8, 256, 77)
        run, out = self.pack(ico([icon_image(16, 8, 256, 1), icon_image(32, 4, 16, 2), wanted,
                                  icon_image(48, 8, 256, 3)]), "--company", "Example Ltd")
        self.assertEqual(run.returncode, 0, run.stderr)
        before, after = self.resources(EXE), self.resources(out)
        icons = [r for r in after if r.type == peimage.RT_ICON]
        self.assertEqual(len(icons), 1)
        self.assertEqual(icons[0].data, wanted)
        # The group and every other resource but the version text stay as they are.
        kept = lambda rs: [(r.type, r.name, r.language, r.data) for r in rs  # noqa: E731
                           if r.type not in (peimage.RT_ICON, peimage.RT_VERSION)]
        self.assertEqual(kept(after), kept(before))
        with open(EXE, "rb") as f:
            stub = f.read()
        with open(out, "rb") as f:
            package = f.read()
        changed = [i for i in range(len(stub)) if stub[i] != package[i] and not 128 <= i < 152]
        image_at = package.find(wanted)
        version_at = package.find("Example Ltd".encode("utf-16-le"))
        for i in changed:
            self.assertTrue(image_at <= i < image_at + len(wanted) or
                            version_at <= i < version_at + 2 * 28, "byte %d changed" % i)

    def test_an_ico_without_the_form_is_refused_and_nothing_written(self):
        run, out = self.pack(ico([icon_image(16, 8, 256, 1), icon_image(32, 4, 16, 2)]))
        self.assertEqual(run.returncode, 1)
        self.assertIn("32 x 32 image with 8 bits per pixel", run.stderr)
        self.assertEqual(run.stderr.count("\n"), 1, run.stderr)
        self.assertFalse(os.path.exists(out))


def main():
    global EXE, STUBPACK
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    EXE, STUBPACK = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])


if __name__ == "__main__":
    main()
