#!/usr/bin/env python3
"""What Windows reads of a package's resources: the version block through
GetFileVersionInfoW and VerQueryValueW (VS_FIXEDFILEINFO and every string)
and the icon group MAINICON at each of its sizes through LoadImageW, read
by a small program of ours under Wine (tools/resinfo.c). Both give exactly
what stubpack was given, and the package still runs its installer."""

import unittest

import icons
from harness.build import build_tool, built_exe
from harness.cases import SharedPrefixTestCase
from harness.host import shared
from harness.prefixes import DOWNLOADS

STUB = DOWNLOADS + "\\setup.exe"
SIZES = (16, 32, 48, 256)
STRINGS = {
    # The company's name is longer than the 28 characters the stub reserves.
    "CompanyName": "Example Software Entwicklungsgesellschaft mbH & Co. KG",
    "FileDescription": "Example Editor setup \u2013 \u0142\u00f3d\u017a, \u65e5\u672c\u8a9e, \U0001F600",
    "FileVersion": "2.4.10.1234",
    "InternalName": "editor-setup",
    "LegalCopyright": "\u00a9 2026 Example Software Ltd. " + "All rights reserved. " * 12,
    "LegalTrademarks": "Example\u2122 is a trademark of Example Software Ltd.",
    "OriginalFilename": "editor-setup.exe",
    "ProductName": "Example Editor",
    "ProductVersion": "2.4",
    "Comments": "Built for the read-back test.",
}
OPTIONS = {"CompanyName": "--company", "FileDescription": "--description",
           "FileVersion": "--file-version", "InternalName": "--internal-name",
           "LegalCopyright": "--copyright", "LegalTrademarks": "--trademarks",
           "OriginalFilename": "--original-filename", "ProductName": "--product-name",
           "ProductVersion": "--product-version", "Comments": "--comments"}


def setUpModule():
    shared().prepare(["win32"])


def read_back(prefix, package, sizes=SIZES):
    """resinfo's lines as {"fixed": [...], "translation": [...],
    "strings": {key: value}, "icons": {size: (id, width, height, bytes)}}."""
    tool = build_tool("resinfo", ["-municode", "-lversion", "-lgdi32"])
    out = prefix.wine(prefix.to_windows(tool), package, *map(str, sizes), timeout=30).stdout.decode()
    facts = {"strings": {}, "icons": {}}
    for line in out.splitlines():
        kind, *fields = line.split()
        text = lambda h: None if h == "-" else bytes.fromhex(h).decode()  # noqa: E731
        if kind == "fixed":
            facts["fixed"] = [int(f, 16) for f in fields]
        elif kind == "translation":
            facts["translation"] = [int(f, 16) for f in fields]
        elif kind == "string":
            facts["strings"][text(fields[0])] = text(fields[1]) if fields[1] != "-" else None
        elif kind == "icon":
            side, image_id, width, height = map(int, fields[:4])
            facts["icons"][side] = (image_id, width, height,
                                    b"" if fields[4] == "-" else bytes.fromhex(fields[4]))
        else:
            facts[kind] = fields
    return facts


class PackageResources(SharedPrefixTestCase):

    def test_windows_reads_back_every_version_field_and_icon_size_and_the_package_runs(self):
        images = [icons.bitmap_image(16, 8, 1), icons.bitmap_image(32, 32, 2),
                  icons.bitmap_image(48, 4, 3), icons.png_image(256, 4)]
        icon = self._packages / "four-sizes.ico"
        icon.write_bytes(icons.ico(images))
        options = [x for key, value in STRINGS.items() for x in (OPTIONS[key], value)]
        package = self.package("resources", *options, "--icon", icon,
                               installer32=built_exe("probe.exe", "PROBE_EXE"))
        prefix = self.prefix()
        prefix.place(package, STUB)
        facts = read_back(prefix, STUB)

        self.assertEqual(facts.get("fixed"), [0x00020004, 0x000A04D2, 0x00020004, 0x00000000,
                                              0x3F, 0, 4, 1], facts)
        self.assertEqual(facts.get("translation"), [0x0409, 1252])
        self.assertEqual(facts["strings"], STRINGS)
        for side, image in zip(SIZES, images):
            with self.subTest(size=side):
                image_id, width, height, data = facts["icons"][side]
                self.assertEqual((width, height), (side, side))
                self.assertEqual(data, image, "the image Windows picks for %d px" % side)

        record = prefix.probe_record("resources")
        result = prefix.run(STUB, env=prefix.probe_env(record))
        self.assertProbeRan(result, record)

    def test_a_string_not_given_is_none_of_the_stubs(self):
        # Windows finds only what the author gave: none of the stub's own
        # text ("Setup", its comment), with a few strings or none at all.
        rows = [
            ("two strings and the file version",
             ["--product-name", "Example Editor", "--file-version", "2.4"],
             [0x00020004, 0, 0x00010000, 0], {"ProductName": "Example Editor", "FileVersion": "2.4"}),
            ("no string", [], [0x00010000, 0, 0x00010000, 0], {}),
        ]
        prefix = self.prefix()
        probe = built_exe("probe.exe", "PROBE_EXE")
        for what, options, fixed, strings in rows:
            with self.subTest(what):
                package = self.package("some-strings", *options, installer32=probe)
                prefix.place(package, STUB)
                facts = read_back(prefix, STUB, (32,))
                self.assertEqual(facts.get("fixed"), fixed + [0x3F, 0, 4, 1], facts)
                self.assertEqual(facts.get("translation"), [0x0409, 1252])
                self.assertEqual(facts["strings"], {key: strings.get(key) for key in STRINGS})

    def test_the_stub_as_built_reads_back_its_own_values(self):
        prefix = self.prefix()
        prefix.place(built_exe("Stub32.exe", "STUB32_EXE"), STUB)
        facts = read_back(prefix, STUB, (32,))
        self.assertEqual(facts.get("fixed")[:4], [0x00010000, 0, 0x00010000, 0], facts)
        self.assertEqual(facts["strings"]["ProductName"], "Setup Package Builder")
        self.assertEqual(facts["strings"]["InternalName"], "Setup")
        image_id, width, height, data = facts["icons"][32]
        self.assertEqual((width, height), (32, 32))
        self.assertEqual(len(data), 40 + 4 * 256 + 32 * 32 + 4 * 32)


if __name__ == "__main__":
    unittest.main()
