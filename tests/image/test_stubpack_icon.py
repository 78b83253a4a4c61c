#!/usr/bin/env python3
"""The author's icon in a built package: stubpack --icon on the real
Stub32.exe, every image of the .ico read back from the package's
resources, and the rest of the stub as it was built.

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
            # What Windows looks at before it starts a program: "MZ", the PE
            # header's offset, "PE\0\0" and the machine (i386).
            f.write(b"MZ" + bytes(0x3A) + struct.pack("<I", 0x40) + b"PE\0\0" + struct.pack("<H", 0x14C)
                    + bytes(range(256)) * 20)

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

    def test_the_package_carries_every_image_and_the_rest_of_the_stub_as_built(self):
        images = [icon_image(16, 8, 256, 1), icon_image(32, 4, 16, 2), icon_image(32, 8, 256, 77),
                  icon_image(48, 8, 256, 3)]
        run, out = self.pack(ico(images), "--company", "Example Ltd")
        self.assertEqual(run.returncode, 0, run.stderr)
        before, after = self.resources(EXE), self.resources(out)
        icons = {r.name: r.data for r in after if r.type == peimage.RT_ICON}
        group = next(r.data for r in after if r.type == peimage.RT_GROUP_ICON)
        count = struct.unpack_from("<H", group, 4)[0]
        self.assertEqual(count, len(images))
        for i, image in enumerate(images):
            width, height, colours, _, planes, bits, size, image_id = struct.unpack_from(
                "<BBBBHHIH", group, 6 + 14 * i)
            side = struct.unpack_from("<i", image, 4)[0]
            depth = struct.unpack_from("<H", image, 14)[0]
            self.assertEqual((width, height, colours, planes, bits, size),
                             (side, side, 16 if depth == 4 else 0, 1, depth, len(image)))
            self.assertEqual(icons[image_id], image)
        self.assertEqual(len(icons), len(images))
        # The manifest stays as it is; the code and the imports stay byte for byte.
        kept = lambda rs: [(r.type, r.name, r.language, r.data) for r in rs  # noqa: E731
                           if r.type not in (peimage.RT_ICON, peimage.RT_GROUP_ICON, peimage.RT_VERSION)]
        self.assertEqual(kept(after), kept(before))
        with open(EXE, "rb") as f:
            stub = peimage.PeImage(f.read())
        with open(out, "rb") as f:
            package = peimage.PeImage(f.read())
        def section(pe, name):
            found = next(x for x in pe.sections if x.name == name)
            return found, pe.data[found.raw_pointer:found.raw_pointer + found.raw_size]
        for name in (".text", ".rdata", ".idata", ".reloc"):
            self.assertEqual(section(package, name)[1], section(stub, name)[1], name)
        self.assertEqual([x.name for x in package.sections], [x.name for x in stub.sections])
        self.assertEqual(package.sections[-2].name, ".rsrc", "the resources stay last but the relocations")
        relocations = section(package, ".reloc")[0]
        self.assertEqual(package.directories[5][0], relocations.virtual_address)
        self.assertEqual(package.size_of_image, relocations.virtual_address + 0x1000)
        self.assertEqual(package.directories[2], (section(package, ".rsrc")[0].virtual_address,
                                                  section(package, ".rsrc")[0].virtual_size))

    def test_an_ico_with_an_image_of_no_usable_form_is_refused_and_nothing_written(self):
        compressed = bytearray(icon_image(32, 8, 256, 2))
        compressed[16] = 1
        run, out = self.pack(ico([icon_image(16, 8, 256, 1), bytes(compressed)]))
        self.assertEqual(run.returncode, 1)
        self.assertIn("image 2 of 2 is of no usable form", run.stderr)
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
