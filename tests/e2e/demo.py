#!/usr/bin/env python3
"""Shows what the stub does, under Wine in a virtual display: runs each
scene, prints what a user would see and what happened on disk, and saves a
screenshot of every message box under the output folder.

    demo.py --stub build/win32/Stub32.exe --probe build/win32/probe.exe
            --stubpack build/host/tools/stubpack/stubpack
            --stubsim build/host/tools/stubsim/stubsim --out build/demo

A scene is a function that takes a `Demo` and a fresh prefix of the kind
its SCENES row names (None: the --kind given); add one to SCENES for each
new thing to show."""

import argparse
import html
import os
import struct
import subprocess
import sys
import tempfile
import time
import zlib
from pathlib import Path

import browser
import icons
import signing
import test_package_resources
import test_progress_window
from harness.build import (BUILD_DIR, SOURCE_ROOT, describe_package, make_package, marked_copy,
                           stubpack_exe, stubsim_exe)
from harness.host import shared
from harness.prefixes import DOWNLOADS
from harness.records import read_probe
from harness.templates import KINDS, wine_version


class Demo:
    def __init__(self, host, stub, probe, out):
        self.host = host
        self.stub = stub
        self.probe = probe
        self.out = out
        self.shots = []
        self.work = Path(tempfile.mkdtemp(prefix="demo-", dir=host.runs_dir))

    def say(self, text=""):
        print(text, flush=True)

    def run(self, prefix, exe, args=(), shot_name="box", while_shown=None, **kwargs):
        """Runs exe, printing each box and saving a screenshot of it;
        while_shown(box), if given, is called while the box is still up."""
        def on_box(box):
            self.say(f"  message box  caption: {box.caption}")
            text = box.text or ""
            self.say("               text:    " + text.replace("\n", "\n                        "))
            time.sleep(0.3)          # let the box finish painting
            path = self.out / f"{shot_name}-{len(self.shots) + 1}.png"
            self.host.display.screenshot(path)
            self.shots.append(path)
            self.say(f"               screenshot: {path}")
            if while_shown:
                while_shown(box)
        line = " ".join(f'"{a}"' if " " in a else a for a in [exe, *args])
        self.say(f"  running      {line}")
        result = prefix.run(exe, args, on_box=on_box, **kwargs)
        if result.timed_out:
            self.say("  the program did not end in time and was stopped")
        else:
            self.say(f"  exit code    {result.exit_code}")
        return result


def scene_bare_stub(demo, prefix):
    """The stub exactly as the build leaves it, without a package."""
    exe = prefix.place(demo.stub, DOWNLOADS + "\\setup.exe")
    temp_before = prefix.temp_files()
    result = demo.run(prefix, exe, shot_name="bare-stub")
    added = sorted(set(prefix.temp_files()) - set(temp_before))
    demo.say(f"  temp folder  {prefix.temp_windows}: "
             + (", ".join(added) + " added" if added else "nothing added"))
    return len(result.boxes) == 1 and result.exit_code == 11  # ERROR_BAD_FORMAT: no package


# Appended to the two copies of the sample installer in the package, so
# that the copy on disk shows which of them the stub chose.
VARIANT_MARKERS = {"32-bit": b"\0sample installer, 32-bit variant",
                   "64-bit": b"\0sample installer, 64-bit variant"}
SAMPLE_ARGS = ["/s", "D:\\my files"]
SAMPLE_EXIT = 3


def sample_package(demo):
    """A package around the sample installer, with both variants: built
    once, by stubpack, like any package of a product."""
    package = demo.work / "sample-setup.exe"
    if not package.exists():
        installers = {f"installer{bits[:2]}": marked_copy(
                          demo.probe, marker, demo.work / f"sample-{bits}.exe")
                      for bits, marker in VARIANT_MARKERS.items()}
        make_package(package, "--windows", "winxp,vista,win7,win8,win81,win10,later",
                     "--windows-message", "This sample needs Windows XP or later, "
                     "not %USER%.", "--unchecked-installers",  # the sample is 32-bit
                     stub=demo.stub, **installers)
    return package


def scene_package(demo, prefix):
    """A whole run of a package holding a 32-bit and a 64-bit installer:
    the sample installer shows in a box what it received."""
    package = sample_package(demo)
    fields = describe_package(package)
    demo.say(f"  package      {package.name}, {fields['fileLength']} bytes, made by stubpack: "
             f"the stub ({fields['headerOffset']} bytes) and a setup package with")
    for bits in ("32", "64"):
        demo.say(f"               a {bits}-bit installer, {fields[f'installer{bits}.unpackedSize']} "
                 f"bytes, LZMA-packed to {fields[f'installer{bits}.packedSize']}")
    demo.say(f"  Windows      {prefix.kind[3:]}-bit (Wine {prefix.kind} prefix)")
    exe = prefix.place(package, DOWNLOADS + "\\setup.exe")
    record = prefix.probe_record("demo")
    seen = {}

    def while_shown(box):
        # The installer is running: its copy is on disk now.
        records = read_probe(record)
        if box.caption != "Sample installer" or not records:
            return
        seen.update(records[-1])
        copy = prefix.to_linux(seen["module_path"])
        seen["bytes"] = copy.read_bytes() if copy.exists() else b""
    temp_before = prefix.temp_files()
    result = demo.run(prefix, exe, SAMPLE_ARGS, shot_name=f"installer-{prefix.kind}",
                      while_shown=while_shown,
                      env=prefix.probe_env(record, PROBE_SHOW=1, PROBE_EXIT=SAMPLE_EXIT))
    if not seen:
        demo.say("  the installer did not start")
        return False
    chosen = next((bits for bits, marker in VARIANT_MARKERS.items()
                   if seen["bytes"].endswith(marker)), "neither")
    ended = (read_probe(record) or [{}])[-1].get("ended")
    gone = not prefix.to_linux(seen["module_path"]).exists()
    demo.say("  what happened, step by step:")
    demo.say(f"    1. variant chosen        the {chosen} installer")
    demo.say(f"    2. temporary copy        {seen['module_path']} ({len(seen['bytes'])} bytes, "
             f"there while the installer ran)")
    demo.say(f"    3. installer started     command line {seen['command_line']}")
    demo.say(f"                             current folder {seen['current_folder']}")
    demo.say(f"    4. installer ended       exit code {ended} (the stub ended with "
             f"{result.exit_code}: it passes it on, its low byte as wine shows it)")
    demo.say(f"    5. copy deleted          {'yes' if gone else 'no'}; temp folder "
             + ("as before" if prefix.temp_files() == temp_before else "changed"))
    expected = "64-bit" if prefix.kind == "win64" else "32-bit"
    return (chosen == expected and ended == str(SAMPLE_EXIT) and gone and
            result.exit_code == SAMPLE_EXIT & 0xFF)


# ---- the package author's path ------------------------------------------------

AUTHOR_FIELDS = {"--company": "Example Software Ltd", "--description": "Example Editor setup",
                 "--product-name": "Example Editor", "--file-version": "2.4.1.0",
                 "--product-version": "2.4", "--copyright": "(c) 2026 Example Software Ltd",
                 "--manifest-description": "Example Editor setup"}
ICON_SIZES = (16, 32, 48, 256)


def author_icon():
    """An .ico of a quill on a blue page at 16, 32, 48 and 256 pixels (the
    largest a PNG), 8 bits per pixel and 256 colours below that."""
    def image(side, draw):
        palette, pixels = [(0, 0, 0)], []
        for y in range(side - 1, -1, -1):          # bitmaps are stored bottom-up
            for x in range(side):
                colour = draw(x, y)
                if colour not in palette:
                    palette.append(colour)
                pixels.append(palette.index(colour))
        palette += [(0, 0, 0)] * (256 - len(palette))
        header = struct.pack("<IiiHHIIiiII", 40, side, 2 * side, 1, 8, 0, 0, 0, 0, 256, 0)
        return (header + b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in palette)
                + bytes(pixels) + bytes(side * ((side + 31) // 32 * 4)))  # the and-mask rows

    def pen(side):                                 # a quill on a blue page, at any size
        def draw(x, y):
            x, y = x * 32 // side, y * 32 // side
            if 6 <= x <= 25 and 3 <= y <= 28:
                if abs((x - 6) - (28 - y) * 0.7) < 1.5 and y > 8:
                    return (250, 200, 40)
                return (40 + 16 * (y // 4), 90 + 16 * (x // 4), 200)
            return (240, 240, 240)
        return draw
    images = [image(side, pen(side)) for side in ICON_SIZES[:-1]]
    images.append(png_of_icon(image(ICON_SIZES[-1], pen(ICON_SIZES[-1]))))
    return icons.ico(images)


def png_of_icon(image):
    """An 8-bit icon image (palette, bottom-up rows, and-mask) as a PNG, so
    that a page can show it as Explorer would; a PNG image as it is."""
    if image.startswith(b"\x89PNG"):
        return image
    side = struct.unpack_from("<i", image, 4)[0]
    colours = struct.unpack_from("<I", image, 32)[0] or 256
    palette = image[40:40 + 4 * colours]
    pixels = image[40 + 4 * colours:40 + 4 * colours + side * side]
    mask_at = 40 + 4 * colours + side * side
    mask_row = (side + 31) // 32 * 4
    rows = b""
    for y in range(side):
        stored = side - 1 - y
        rows += b"\0"
        for x in range(side):
            i = pixels[stored * side + x]
            clear = image[mask_at + stored * mask_row + x // 8] >> (7 - x % 8) & 1
            b, g, r = palette[4 * i:4 * i + 3]
            rows += bytes((r, g, b, 0 if clear else 255))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def properties_page(package, facts, out):
    """A page like Explorer's properties of the file: its icon at every size
    and its version block, as Windows read them back (facts of
    test_package_resources.read_back: GetFileVersionInfoW and LoadImageW)."""
    fixed = facts["fixed"]

    def dotted(high, low):
        return "%d.%d.%d.%d" % (high >> 16, high & 0xFFFF, low >> 16, low & 0xFFFF)
    images = ""
    for side, (_, width, height, data) in sorted(facts["icons"].items()):
        icon_png = out.with_name(f"{out.stem}.icon{side}.png")
        icon_png.write_bytes(png_of_icon(data))
        shown = min(side, 64)
        images += (f'<figure><img src="{icon_png.name}" width="{shown}" height="{shown}" alt="icon">'
                   f"<figcaption>{width} x {height}</figcaption></figure>")
    rows = "".join(f"<tr><td>{html.escape(key)}</td><td>{html.escape(value or '')}</td></tr>"
                   for key, value in facts["strings"].items())
    out.write_text(f"""<!DOCTYPE html><html><head><meta charset="utf-8"><style>
body {{ font: 13px sans-serif; margin: 0; background: #f0f0f0; }}
.window {{ width: 420px; margin: 12px; background: #fff; border: 1px solid #999; padding: 14px; }}
h1 {{ font-size: 14px; font-weight: normal; display: flex; align-items: center; gap: 12px; }}
h1 {{ margin: 0 0 8px 0; }} figure {{ margin: 0; text-align: center; font-size: 11px; color: #555; }}
.icons {{ display: flex; align-items: flex-end; gap: 14px; margin-bottom: 10px; }}
td {{ padding: 2px 10px 2px 0; vertical-align: top; }} td:first-child {{ color: #555; }}
</style></head><body><div class="window"><h1>{html.escape(package.name)} Properties: Details,
as Windows reads them</h1><div class="icons">{images}</div><table>
<tr><td>File version (numeric)</td><td>{dotted(fixed[0], fixed[1])}</td></tr>
<tr><td>Product version (numeric)</td><td>{dotted(fixed[2], fixed[3])}</td></tr>{rows}
<tr><td>Size</td><td>{package.stat().st_size:,} bytes</td></tr></table></div></body></html>
""", encoding="utf-8")
    return out


def tool(*cmd):
    return subprocess.run([str(c) for c in cmd], capture_output=True, text=True, check=False)


def scene_author(demo, prefix):
    """From the built stub to a signed setup.exe with an own icon and
    version fields, checked on every Windows by stubsim, then run."""
    work, ok = demo.work / "author", True
    work.mkdir(exist_ok=True)
    icon = work / "editor.ico"
    icon.write_bytes(author_icon())
    unsigned = work / "editor-setup-unsigned.exe"
    fields = [x for pair in AUTHOR_FIELDS.items() for x in pair]
    make_package(unsigned, "--icon", icon, *fields, "--windows",
                 "winxp,vista,win7,win8,win81,win10,later", stub=demo.stub,
                 installer32=demo.probe)
    demo.say(f"  1. pack       stubpack --icon {icon.name} (16, 32, 48, 256 px) --product-name "
             f"--product-version ... : {unsigned.name}, {unsigned.stat().st_size} bytes")
    key, cert = work / "key.pem", work / "cert.pem"
    made = signing.make_certificate(key, cert, "/CN=Example Software Ltd (throwaway)")
    package = work / "editor-setup.exe"
    package.unlink(missing_ok=True)
    signed = signing.sign(key, cert, "Example Editor", unsigned, package)
    if made.returncode or signed.returncode:
        demo.say("  signing failed: " + (made.stderr + signed.stderr).strip())
        return False
    demo.say(f"  2. sign       osslsigncode sign (a throwaway certificate): {package.name}, "
             f"{package.stat().st_size} bytes")
    verified = signing.verify(cert, package)
    ok = verified.returncode == 0 and ok
    demo.say(f"  3. verify     osslsigncode verify: {'Succeeded' if verified.returncode == 0 else 'FAILED'}")
    described = tool(stubpack_exe(), "--describe", package).stdout
    signature = next((line.split(" = ", 1)[1] for line in described.splitlines()
                      if line.startswith("signature = ")), "none")
    ok = "not changed after signing" in signature and ok
    demo.say(f"  4. describe   stubpack --describe: signature {signature}")
    page = demo.out / "matrix.html"
    matrix = tool(stubsim_exe(), "--matrix", "--html", page, package)
    ok = matrix.returncode == 0 and ok
    lines = [l for l in matrix.stdout.splitlines()[2:] if l.strip()]
    demo.say(f"  5. check      stubsim --matrix --html: {len(lines) // 2} Windows rows x 32/64-bit x "
             f"admin or not x silent or not, {page}")
    shot = browser.screenshot(page, demo.out / "matrix.png", 1240, 1000)
    demo.shots.append(shot)
    demo.say(f"               rendered by chromium: {shot}")
    exe = prefix.place(package, DOWNLOADS + "\\editor-setup.exe")
    facts = test_package_resources.read_back(prefix, exe, ICON_SIZES)
    shown = facts["strings"]
    ok = (shown.get("ProductName") == AUTHOR_FIELDS["--product-name"]
          and shown.get("ProductVersion") == AUTHOR_FIELDS["--product-version"]
          and all(facts["icons"][side][1:3] == (side, side) for side in ICON_SIZES) and ok)
    properties = properties_page(package, facts, demo.work / "properties.html")
    shot = browser.screenshot(properties, demo.out / "properties.png", 520, 560)
    demo.shots.append(shot)
    demo.say(f"  6. look       its icons and version block as Windows reads them back "
             f"(GetFileVersionInfoW, LoadImageW): {shot}")
    record = prefix.probe_record("author")
    before = prefix.temp_files()
    result = demo.run(prefix, exe, shot_name="author-installer",
                      env=prefix.probe_env(record, PROBE_SHOW=1))
    ran = len(read_probe(record)) == 1 and prefix.temp_files() == before
    demo.say(f"  7. ship       the signed package ran its installer under Wine and removed "
             f"its copy: {'yes' if ran else 'no'}")
    return ok and ran and result.exit_code == 0


def scene_progress(demo, prefix):
    installer = demo.work / "large-installer.exe"
    size = test_progress_window.write_slow_installer(installer, demo.probe.read_bytes())
    package = make_package(demo.work / "large.exe", "--preset", "0", "--progress-caption",
                           "Large product setup", "--progress-text",
                           "Preparing to install, please wait...", installer32=installer)
    installer.unlink()
    demo.say(f"  a package of a {size >> 20} MiB installer, which takes a few seconds to prepare")
    prefix.set_windows_version("win10")
    prefix.place(package, DOWNLOADS + "\\large.exe")
    shot = demo.out / "progress-window.png"
    watcher = test_progress_window.WindowWatcher("Large product setup", shot, demo.host.display)
    record = prefix.probe_record("progress")
    watcher.start()
    try:
        result = demo.run(prefix, DOWNLOADS + "\\large.exe", shot_name="progress-installer",
                          env=prefix.probe_env(record, PROBE_SHOW=1), timeout=240,
                          not_boxes={"Large product setup"})
    finally:
        watcher.stop()
    shown = watcher.first is not None
    if shown:
        demo.shots.append(shot)
        demo.say(f"  the progress window showed for {watcher.last - watcher.first:.1f} s, "
                 f"gone before the installer's box; screenshot: {shot}")
    else:
        demo.say("  no progress window showed")
    return shown and result.exit_code == 0 and len(read_probe(record)) == 1


SCENES = [
    ("A bare Stub32.exe, run from a download folder", None, scene_bare_stub),
    ("A package with both installers, on 64-bit Windows", "win64", scene_package),
    ("The same package on 32-bit Windows", "win32", scene_package),
    ("The package author's path: icon, version fields, signature, matrix", "win64",
     scene_author),
    ("A large package: the progress window while it prepares", "win32", scene_progress),
]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--stub", type=Path, default=SOURCE_ROOT / "build/win32/Stub32.exe")
    parser.add_argument("--out", type=Path, default=SOURCE_ROOT / "build/demo")
    parser.add_argument("--probe", type=Path, default=SOURCE_ROOT / "build/win32/probe.exe",
                        help="the sample installer")
    parser.add_argument("--stubpack", type=Path,
                        help="the package builder (default: $STUBPACK, else the host build's)")
    parser.add_argument("--stubsim", type=Path,
                        help="the simulator (default: $STUBSIM, else the host build's)")
    parser.add_argument("--kind", choices=KINDS, default="win32",
                        help="the prefix of the bare-stub scene")
    args = parser.parse_args(argv)
    if args.stubpack:
        os.environ["STUBPACK"] = str(args.stubpack)
    if args.stubsim:
        os.environ["STUBSIM"] = str(args.stubsim)
    for path in (args.stub, args.probe, stubpack_exe(), stubsim_exe()):
        if not path.is_file():
            print(f"demo: {path} is missing", file=sys.stderr)
            return 2
    args.out.mkdir(parents=True, exist_ok=True)
    for old in args.out.glob("*.png"):
        old.unlink()

    host = shared()
    print(f"Wine {wine_version()}, virtual display {host.display.name}, "
          f"Windows prefixes made once under {BUILD_DIR}/templates", flush=True)
    host.prepare(sorted({kind or args.kind for _, kind, _ in SCENES}))
    demo = Demo(host, args.stub, args.probe, args.out)
    ok = True
    for number, (title, kind, scene) in enumerate(SCENES, 1):
        print(f"\n{number}. {title}", flush=True)
        with host.new_prefix(kind or args.kind) as prefix:
            ok = scene(demo, prefix) and ok
    print(f"\n{len(demo.shots)} screenshot(s) in {args.out}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
