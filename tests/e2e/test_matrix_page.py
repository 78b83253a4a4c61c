#!/usr/bin/env python3
"""stubsim --matrix --html in a real browser: Debian's chromium renders the
page headless to a PNG. The page must load without an error and without
fetching anything, and every cell must stand where the matrix (stubsim's
JSON of the same run) puts it: on the line of its Windows row, in the
column of its bitness, rights and silence, painted in the colour of its
outcome and titled with it.

The cells' boxes come from the page's own layout: a copy of the page with a
script of the test's in front reports them through --dump-dom. The colours
are then read from the PNG of the page itself, where each cell's most
frequent colour is its background (its words are white and few)."""

import collections
import json
import os
import subprocess
import tempfile
import unittest
from pathlib import Path

import browser
from harness.build import BUILD_DIR, HarnessError, built_exe, make_package, stubsim_exe

# What each outcome must look like, written down here apart from the page.
COLOURS = [
    # (outcome starts with, contains, colour)
    ("start ", "CreateProcessA", (0x2E, 0x7D, 0x32)),
    ("start ", "", (0x15, 0x65, 0xC0)),
    ("box: windows message", "", (0xEF, 0x6C, 0x00)),
    ("box: bitness message", "", (0x8E, 0x24, 0xAA)),
    ("box: ", "", (0xC6, 0x28, 0x28)),
]

LAYOUT_PROBE = """<script>
var seen = [];
addEventListener("error", function (e) { seen.push(String(e.message || e.type)); }, true);
addEventListener("load", function () {
  function box(e) { var r = e.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; }
  var lines = [].map.call(document.querySelectorAll("table.matrix tr"), function (tr) {
    var head = tr.querySelector("th.windows");
    return {windows: head ? head.textContent : null, top: box(tr)[1],
            cells: [].map.call(tr.querySelectorAll("td"), function (td) {
              return {title: td.title, box: box(td)}; })};
  }).filter(function (l) { return l.cells.length; });
  var out = document.createElement("pre");
  out.id = "layout";
  out.textContent = JSON.stringify({errors: seen, lines: lines,
    resources: performance.getEntriesByType("resource").length,
    width: document.documentElement.scrollWidth, height: document.documentElement.scrollHeight});
  document.body.appendChild(out);
});
</script>"""


def colour_of(outcome):
    for start, contains, colour in COLOURS:
        if outcome.startswith(start) and contains in outcome:
            return colour
    return (0x61, 0x61, 0x61)


class MatrixPage(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        BUILD_DIR.mkdir(parents=True, exist_ok=True)
        cls.dir = Path(tempfile.mkdtemp(prefix="matrix-page-", dir=BUILD_DIR))
        # Only a 64-bit installer, a few Windows allowed, elevation for a
        # silent run: every kind of start and both package messages.
        cls.package = make_package(
            cls.dir / "setup.exe", "--windows", "winxp,win7,win10", "--win10-range", "1809-2009",
            "--elevation", "1", "--unchecked-installers",  # the probe is 32-bit
            installer64=built_exe("probe.exe", "PROBE_EXE"))
        cls.page = cls.dir / "matrix.html"
        run = subprocess.run([str(stubsim_exe()), "--matrix", "--json", "--html", str(cls.page),
                              str(cls.package)], capture_output=True, text=True, check=False)
        if run.returncode:
            raise HarnessError("stubsim: " + run.stderr)
        cls.matrix = json.loads(run.stdout)

        probe = cls.dir / "layout.html"
        probe.write_text(cls.page.read_text(encoding="utf-8").replace("<head>", "<head>" + LAYOUT_PROBE, 1),
                         encoding="utf-8")
        dom = browser.dump_dom(probe)
        start = dom.index('<pre id="layout">') + len('<pre id="layout">')
        text = dom[start:dom.index("</pre>", start)]
        cls.layout = json.loads(text.replace("&lt;", "<").replace("&gt;", ">").replace("&amp;", "&"))
        cls.png = browser.screenshot(cls.page, cls.dir / "matrix.png", 1240,
                                     int(cls.layout["height"]) + 20)
        cls.width, cls.height, cls.pixels = browser.rgb_pixels(cls.png)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["rm", "-rf", str(cls.dir)], check=False)

    def test_the_page_loads_without_an_error_and_fetches_nothing(self):
        self.assertEqual(self.layout["errors"], [])
        self.assertEqual(self.layout["resources"], 0)
        self.assertLessEqual(self.layout["width"], 1240, "no cell is cut off at the right")
        self.assertEqual((self.width, self.height), (1240, int(self.layout["height"]) + 20))

    def test_one_line_per_gate_row_and_its_cells_in_the_matrix_order(self):
        rows = self.matrix["rows"]
        lines = self.layout["lines"]
        self.assertEqual(len(lines), len(rows) // 2)
        for line, (row32, row64) in zip(lines, zip(rows[0::2], rows[1::2])):
            self.assertEqual((row32["bits"], row64["bits"]), (32, 64))
            self.assertEqual(line["windows"], row32["windows"])
            self.assertEqual(row64["windows"], row32["windows"])
            cells = row32["cells"] + row64["cells"]
            self.assertEqual(len(line["cells"]), 8)
            lefts = [c["box"][0] for c in line["cells"]]
            self.assertEqual(lefts, sorted(lefts), line["windows"])
            for cell, shown in zip(cells, line["cells"]):
                self.assertTrue(shown["title"].startswith(cell["outcome"] + "\n"),
                                (line["windows"], cell, shown["title"]))
                self.assertAlmostEqual(shown["box"][1], line["top"], delta=2)
        tops = [line["top"] for line in lines]
        self.assertEqual(tops, sorted(tops))

    def test_each_cell_is_painted_in_the_colour_of_its_outcome(self):
        rows = self.matrix["rows"]
        seen = set()
        for line, (row32, row64) in zip(self.layout["lines"], zip(rows[0::2], rows[1::2])):
            for cell, shown in zip(row32["cells"] + row64["cells"], line["cells"]):
                left, top, width, height = (int(round(v)) for v in shown["box"])
                counts = collections.Counter()
                for y in range(top + 3, top + height - 3):
                    for x in range(left + 3, left + width - 3):
                        at = 3 * (y * self.width + x)
                        counts[self.pixels[at:at + 3]] += 1
                painted = tuple(counts.most_common(1)[0][0])
                self.assertEqual(painted, colour_of(cell["outcome"]),
                                 (line["windows"], cell["outcome"], shown["box"]))
                seen.add(colour_of(cell["outcome"]))
        # The package was made so that the page shows every kind but the fixed boxes.
        self.assertEqual(len(seen), 4, seen)


if __name__ == "__main__":
    unittest.main()
